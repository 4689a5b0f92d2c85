/* Layers: named groups of the images of an inverted file that a WGC query
 * can be restricted to. Layer 0 is "primary". Names are stored in lower
 * case; lookups are exact. The functions take no lock: they run under the
 * index's write lock, under the caller's exclusion, or on an index no other
 * thread can reach.
 */
#ifndef IVF_LAYER_H
#define IVF_LAYER_H

#include "src/ivf/ivf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _xmlDoc; /* libxml2's xmlDoc: the document to validate */

/* The index of the layer named layernameori in lower case (cut to 1023
 * characters), added with no member when missing. */
int ivf_add_layer(ivf_t *ivf, const char *layernameori);
/* The index of the layer whose stored name equals layername exactly, or -1. */
int ivf_get_layer(ivf_t *ivf, const char *layername);
/* Derives the layers of slot vimoid from its summary and assigns them. */
void ivf_set_doc_layers(ivf_t *ivf, int vimoid, const char *summary);
/* Clears the slot's flag in every layer, then sets it in layer 0 when layers
 * is null (and *size becomes 1), else in each of the *size listed layers. */
void ivf_assign_doc_layers(ivf_t *ivf, int vimoid, int *layers, int *size);
/* The layer ids named by a summary: no syntax is defined, so always null. */
int *readlayers(ivf_t *ivf, char *req, int *len);
/* Validates doc against an XML Schema file (no network access): 1 valid,
 * 0 invalid, -1 schema file unreadable, -2 no parser context, -3 schema does
 * not parse, -4 no validation context. */
int is_valid(struct _xmlDoc *doc, const char *schema_filename);

#ifdef __cplusplus
}
#endif

#endif
