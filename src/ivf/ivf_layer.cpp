/*
 * Keeps the layer table of an index: the names in layers and, at the same position, one membership
 * flag per slot in belongtolayer. Adding an image or changing its summary goes through
 * ivf_set_doc_layers, which asks readlayers for layer ids; it returns null, so
 * ivf_assign_doc_layers puts the slot in layer 0. is_valid stands apart: it works on libxml2
 * documents and touches no index.
 */
#include "src/ivf/ivf_layer.h"

#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_layer";

void *checked_realloc(void *p, size_t bytes) {
  void *q = realloc(p, bytes == 0 ? 1 : bytes);
  if (q == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return q;
}

}  // namespace

int ivf_add_layer(ivf_t *ivf, const char *layernameori) {
  char name[1024];
  size_t len = strnlen(layernameori, sizeof name - 1);
  memcpy(name, layernameori, len);
  name[len] = '\0';
  // Only the letters A to Z are folded, whatever the locale; other bytes, UTF-8 sequences
  // included, stay as they are.
  for (size_t i = 0; i < len; i++)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = (char)(name[i] - 'A' + 'a');

  for (int i = 0; i < ivf->nblayers; i++)
    if (strcmp(ivf->layers[i], name) == 0) return i;

  if (ivf->nblayers >= ivf->nblayers_max) {
    // Grows by about a quarter: 0 becomes 1, 1 becomes 2, 4 becomes 6. Both arrays must grow
    // together, since one index serves both.
    int n = (5 * ivf->nblayers_max + 4) / 4;
    if (n <= ivf->nblayers) n = ivf->nblayers + 1;
    ivf->layers = (char **)checked_realloc(ivf->layers, (size_t)n * sizeof(char *));
    ivf->belongtolayer = (bool **)checked_realloc(ivf->belongtolayer, (size_t)n * sizeof(bool *));
    ivf->nblayers_max = n;
  }
  int idx = ivf->nblayers;
  ivf->layers[idx] = (char *)checked_realloc(NULL, len + 1);
  memcpy(ivf->layers[idx], name, len + 1);
  // The flags cover every allocated slot, not just the used ones, because grow_slots extends each
  // layer from nbvec_max.
  size_t m = ivf->nbvec_max > 0 ? (size_t)ivf->nbvec_max : 1;
  ivf->belongtolayer[idx] = (bool *)checked_realloc(NULL, m * sizeof(bool));
  memset(ivf->belongtolayer[idx], 0, m * sizeof(bool));
  ivf->nblayers++;
  return idx;
}

int ivf_get_layer(ivf_t *ivf, const char *layername) {
  if (layername == NULL) return -1;
  for (int i = 0; i < ivf->nblayers; i++)
    if (strcmp(ivf->layers[i], layername) == 0) return i;
  return -1;
}

int *readlayers(ivf_t *ivf, char *req, int *len) {
  (void)ivf;
  (void)req;
  *len = 0;
  return NULL;
}

void ivf_set_doc_layers(ivf_t *ivf, int vimoid, const char *summary) {
  int len = 0;
  int *layers = readlayers(ivf, (char *)summary, &len);
  ivf_assign_doc_layers(ivf, vimoid, layers, &len);
  free(layers);
}

void ivf_assign_doc_layers(ivf_t *ivf, int vimoid, int *layers, int *size) {
  // The bound is nbvec_max, not nbvec: apply_add assigns the layers of a new slot before it raises
  // nbvec.
  if (vimoid < 0 || vimoid >= ivf->nbvec_max) return;
  for (int i = 0; i < ivf->nblayers; i++) ivf->belongtolayer[i][vimoid] = false;
  if (layers == NULL) {
    if (ivf->nblayers > 0) ivf->belongtolayer[0][vimoid] = true;
    *size = 1;
    return;
  }
  for (int i = 0; i < *size; i++)
    if (layers[i] >= 0 && layers[i] < ivf->nblayers) ivf->belongtolayer[layers[i]][vimoid] = true;
}

int is_valid(xmlDocPtr doc, const char *schema_filename) {
  xmlDocPtr schema_doc = xmlReadFile(schema_filename, NULL, XML_PARSE_NONET);
  if (schema_doc == NULL) return -1;
  int ret;
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewDocParserCtxt(schema_doc);
  if (parser == NULL) {
    ret = -2;
  } else {
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    if (schema == NULL) {
      ret = -3;
    } else {
      xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
      if (valid == NULL) {
        ret = -4;
      } else {
        // A positive result (invalid) and -1 (internal error) both come back as 0.
        ret = xmlSchemaValidateDoc(valid, doc) == 0 ? 1 : 0;
        xmlSchemaFreeValidCtxt(valid);
      }
      xmlSchemaFree(schema);
    }
    xmlSchemaFreeParserCtxt(parser);
  }
  xmlFreeDoc(schema_doc);
  return ret;
}
