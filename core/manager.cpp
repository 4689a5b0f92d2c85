#include "core/manager.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/local_search.h"
#include "core/prepare.h"
#include "core/quelt.h"
#include "core/repository2.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_recover.h"
#include "src/ivf/ivf_save.h"
#include "src/ivf/read_file.h"
#include "tools/log.h"
#include "tools/settings.h"
#include "tools/string.h"
#include "tools/xml.h"

namespace vimo4 {

Manager* Manager::_singleton = nullptr;

namespace {

const char kXhtmlNs[] = "http://www.w3.org/1999/xhtml";

std::string param(Config2* config, const char* key) {
  std::string value;
  config->getParam(key, value);
  return value;
}

// Leading and trailing white space removed: how result ids and expected
// addresses are compared.
std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The elements path selects in a parsed document, in document order.
std::vector<xmlNodePtr> select(xmlXPathContextPtr ctx, const char* path) {
  std::vector<xmlNodePtr> nodes;
  xml_get_keys(ctx, path, nodes);
  return nodes;
}

std::string textOf(xmlNodePtr node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string s = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return s;
}

std::string attributeOf(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, BAD_CAST name);
  std::string s = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return s;
}

// A parsed ground-truth document with its XPath context (XHTML bound to the
// prefix "xmlns"); empty when the text is refused or does not parse.
struct GtDocument {
  xmlDocPtr doc = nullptr;
  xmlXPathContextPtr ctx = nullptr;
  explicit GtDocument(const std::string& text) {
    doc = xml_read_untrusted(text);
    if (doc == nullptr) return;
    ctx = xmlXPathNewContext(doc);
    if (ctx != nullptr) xmlXPathRegisterNs(ctx, BAD_CAST "xmlns", BAD_CAST kXhtmlNs);
  }
  ~GtDocument() {
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
  }
  bool ok() const { return ctx != nullptr; }
};

// The upload's writer: the index file, version 3.
void write_index(void* ivf, void* stream) {
  ivf_save_to_file(static_cast<ivf_t*>(ivf), static_cast<FILE*>(stream));
}

// The directory of the commit log, probs.txt and descs/: the directory of
// the local copy, or the working directory.
std::string instanceDirectory(const std::string& descpath) {
  std::vector<char> buf(descpath.begin(), descpath.end());
  buf.push_back('\0');
  return dirname(buf.data());
}

}  // namespace

Manager::Manager() {
  vimoDataClient = new VimoDataClient();
  config = new Config2(vimoDataClient);
  repository = new Repository2(config);
}

Manager::~Manager() {
  delete vimoDataClient;
  delete config;
  delete repository;
}

bool Manager::fail(const std::string& why) {
  error = why;
  return false;
}

bool Manager::loadInstance(const std::string& demoUri, bool lookForRessource) {
  // Without a data_server setting the credential goes to the configuration
  // document's own origin.
  adoptDataServerOrigin(demoUri);
  std::string text;
  if (!vimoDataClient->getStr(demoUri, text, 0))
    return fail("cannot read the configuration document " + demoUri);
  if (!config->load(text, lookForRessource)) {
    return fail(lookForRessource ? "cannot load the configuration document " + demoUri +
                                       " or the image feed it names"
                                 : "cannot load the configuration document " + demoUri);
  }
  return true;
}

bool Manager::prepareStore() {
  // The instance directory (commit log, probs.txt, descs/) belongs to one
  // process at a time.
  std::string why;
  std::string dir = instanceDirectory(repository->getIvf()->getdescpath());
  repository->makeDir(dir);
  if (!instanceLock.acquire(dir, why)) return fail(why);
  if (!repository->create(why)) return fail(why.empty() ? "cannot prepare the working store" : why);
  return true;
}

bool Manager::fetchCodebook(const std::string& codebookUri) {
  RawData data;
  if (!vimoDataClient->getRaw(codebookUri, data, 0)) return fail("cannot read the codebook " + codebookUri);
  repository->setCodebook(&data);
  if (repository->getCodebook() == nullptr) return fail("the codebook " + codebookUri + " does not parse");
  return true;
}

bool Manager::loadIndex(bool useLocalCopy) {
  Ivf* ivf = repository->getIvf();
  std::string descpath = ivf->getdescpath();
  read_file_t rf = {nullptr, descpath.c_str()};
  std::string localCopy = param(config, "global_local_ivf_copy");
  if (useLocalCopy && !localCopy.empty()) {
    FILE* f = fopen(localCopy.c_str(), "rb");
    if (f != nullptr) {
      vimo4_log(7, "vimo4::Manager::start", nullptr, 0, "Getting ivf from local file!");
      rf.fdptr = f;
      ivf_t* index = static_cast<ivf_t*>(ivf_read_from_file(&rf));
      fclose(f);
      // A copy that does not read is a failed load: serving the empty index
      // instead would let a later save overwrite the real one.
      if (index == nullptr) return fail("cannot read the index from the local copy " + localCopy);
      ivf->set(index);
      return true;
    }
  }
  std::string ivfUri = param(config, "rsc_ivf_uri");
  if (ivfUri.empty()) return true;
  void* index = nullptr;
  if (!vimoDataClient->getPiped(ivfUri, ivf_read_from_file, &index, &rf, 0))
    return fail("cannot download the index " + ivfUri);
  if (index == nullptr) return fail("the index " + ivfUri + " does not read");
  vimo4_log(5, "vimo4::Manager::start", nullptr, 0, "IVF downloaded");
  ivf->set(static_cast<ivf_t*>(index));
  return true;
}

bool Manager::createNew(std::string ressourceUri, std::string name, std::string provider, std::string& uri) {
  adoptDataServerOrigin(ressourceUri);
  if (!config->setDemoName(name) || !config->setDemoProvider(provider) || !config->setDemoVersion("1.0"))
    return fail("the name or the provider cannot be held by a configuration document");
  std::string text;
  config->dump(text);
  if (!vimoDataClient->postStr(ressourceUri, "vimo_config", "text/xml", text, uri, 0))
    return fail("cannot create the configuration document in " + ressourceUri);
  return true;
}

bool Manager::getAllParams(std::string demoUri, std::map<std::string, std::string>& params) {
  if (!loadInstance(demoUri, false)) return false;
  return config->getAllParams(params);
}

bool Manager::getParam(std::string demoUri, std::string paramName, std::string& paramValue) {
  if (!loadInstance(demoUri, false)) return false;
  config->getParam(paramName, paramValue);
  return true;
}

bool Manager::setParam(std::string demoUri, std::string paramName, std::string paramValue) {
  if (!loadInstance(demoUri, false)) return false;
  if (!config->setParam(paramName, paramValue))
    return fail("the parameter " + paramName + " is unknown or refuses the value \"" + paramValue + "\"");
  std::string text;
  config->dump(text);
  if (!vimoDataClient->updStr(demoUri, text, 0)) return fail("cannot write the configuration document " + demoUri);
  return true;
}

bool Manager::buildCluster(std::string) { return true; }

bool Manager::buildIvf(std::string demoUri) {
  if (!loadInstance(demoUri, true)) return false;
  if (!prepareStore()) return false;
  std::vector<std::string> images;
  config->getImageUriList(images);
  for (const std::string& uri : images) {
    vimo4_log(5, "upload_image", nullptr, 0, "uri = %s", uri.c_str());
    RawData image;
    if (!vimoDataClient->getRaw(uri, image, 0)) return fail("cannot read the image " + uri);
    int32_t vimoId = 0;
    repository->addImage(&image, uri, vimoId);
  }
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) return fail("the configuration names no codebook (rsc_cluster_uri)");
  if (!fetchCodebook(codebookUri)) return false;

  std::unique_ptr<Prepare> prepare(new Prepare(config, repository));
  if (!prepare->img2desc() || !prepare->desc2vws() || !prepare->buildIvf())
    return fail("the index could not be built");

  std::string ivfUri = param(config, "rsc_ivf_uri");
  bool newAddress = ivfUri.empty();
  if (newAddress) ivfUri = param(config, "rsc_ressource_name_ivf_uri") + "/" + uuid();

  // The upload holds the wrapper's lock for as long as it reads the index,
  // so that nothing served meanwhile frees or changes it; the commit log goes
  // only once the upload is confirmed.
  Ivf* wrapper = repository->getIvf();
  bool uploaded;
  {
    Ivf::ReadLock lock(*wrapper);
    ivf_t* index = nullptr;
    wrapper->get(&index);
    if (index == nullptr) return fail("the index could not be built");
    vimo4_log(5, "vimo4::saveCallbackPost", nullptr, 0, "PUTting IVF");
    uploaded = vimoDataClient->putPiped(ivfUri, write_index, index);
    if (uploaded) ivf_recover_clean(index->descpath, index->commitlogpath);
  }
  prepare.reset();
  if (!uploaded) return fail("cannot upload the index to " + ivfUri);
  // The document names the new address only once the index is there.
  if (newAddress) {
    config->setParam("rsc_ivf_uri", ivfUri);
    std::string text;
    config->dump(text);
    if (!vimoDataClient->updStr(demoUri, text, 0))
      return fail("cannot write the configuration document " + demoUri);
  }
  return true;
}

bool Manager::start(std::string demoUri, std::string ip, std::string port) {
  if (!loadInstance(demoUri, false)) return false;
  config->setDemoUri(demoUri);
  if (!ip.empty()) config->setParam("global_network_addr", ip);
  if (!port.empty()) config->setParam("global_network_port", port);
  if (!prepareStore()) return false;
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) vimo4_log(2, "vimo4::Manager::start", nullptr, 0, "No cluster available");
  if (!fetchCodebook(codebookUri)) return false;
  if (!loadIndex(true)) return false;
  Core core(config, repository, true);
  core.run();
  return true;
}

bool Manager::score(std::string demoUri, std::string gtRessourceUri, std::string gtRessourceResultUri) {
  if (!loadInstance(demoUri, false)) return false;
  config->setDemoUri(demoUri);
  if (!prepareStore()) return false;
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) return fail("the configuration names no codebook (rsc_cluster_uri)");
  if (!fetchCodebook(codebookUri)) return false;
  if (param(config, "rsc_ivf_uri").empty()) return fail("the configuration names no index (rsc_ivf_uri)");
  if (!loadIndex(false)) return false;

  std::unique_ptr<Core> core(new Core(config, repository, false));
  std::string listText;
  if (!vimoDataClient->getStr(gtRessourceUri, listText, 0))
    return fail("cannot read the ground truth " + gtRessourceUri);
  GtDocument list(listText);
  if (!list.ok()) return fail("the ground truth " + gtRessourceUri + " does not parse");

  struct Pair {
    std::string query, expected, request;
  };
  std::vector<Pair> pairs;
  for (xmlNodePtr a : select(list.ctx, "/xmlns:html/xmlns:body/xmlns:ul/xmlns:li/xmlns:a")) {
    std::string requestUri = trimmed(textOf(a));
    std::string requestText;
    if (!vimoDataClient->getStr(requestUri, requestText, 0)) continue;
    GtDocument request(requestText);
    if (!request.ok()) return fail("the request document " + requestUri + " does not parse");
    std::vector<xmlNodePtr> queries = select(request.ctx, "/xmlns:html/xmlns:body/xmlns:img");
    if (queries.size() != 1) continue;
    std::string query = attributeOf(queries[0], "src");
    for (xmlNodePtr img : select(request.ctx, "/xmlns:html/xmlns:body/xmlns:ul/xmlns:li/xmlns:img"))
      pairs.push_back({query, attributeOf(img, "src"), requestUri});
  }

  std::list<LocalSearchItem> items;
  for (const Pair& p : pairs) {
    items.emplace_back();
    items.back().setImageUri(p.query);
  }
  LocalSearch search(config, repository, core.get());
  search.processImageList(items);

  std::ostringstream rows;
  int hits = 0;
  auto item = items.begin();
  for (const Pair& p : pairs) {
    ivf_result_list_t* res = item->getResult();
    std::string best;
    if (res != nullptr && res->size > 0 && res->data[0]->id != nullptr) best = res->data[0]->id;
    bool hit = res != nullptr && res->size > 0 && trimmed(best) == trimmed(p.expected);
    if (hit) hits++;
    std::string request = xml_escape(p.request);
    std::string query = xml_escape(p.query);
    std::string found = xml_escape(best);
    rows << "      <tr><td><a href=\"" << request << "\">" << request << "</a></td></tr>\n"
         << "      <tr style='background-color: " << (hit ? "green" : "red") << ";'>\n"
         << "        <td><a href='" << query << "'><img src='" << query << "/thumb' /></a></td>\n"
         << "        <td><a href='" << found << "'><img src='" << found << "/thumb' /></a></td>\n"
         << "      </tr>\n";
    ivf_result_list_delete(res);
    item->setResult(nullptr);
    ++item;
  }
  float scoreValue = pairs.empty() ? 0.0f : static_cast<float>(hits) / static_cast<float>(pairs.size());
  std::ostringstream report;
  report << "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
         << "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
         << "  <head>\n    <title>Test</title>\n  </head>\n  <body>\n"
         << "    <p>Score = " << scoreValue << "</p>\n"
         << "    <table>\n"
         << rows.str() << "    </table>\n  </body>\n</html>\n";
  std::string text = report.str();
  if (!vimoDataClient->updStr(gtRessourceResultUri, text, 0))
    return fail("cannot write the score report to " + gtRessourceResultUri);
  return true;
}

Quelt* Manager::newquelt(std::string demoUri) {
  if (!loadInstance(demoUri, false)) return nullptr;
  config->setDemoUri(demoUri);
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) vimo4_log(2, "vimo4::Manager::start", nullptr, 0, "No cluster available");
  if (!fetchCodebook(codebookUri)) return nullptr;
  return new Quelt(config, repository);
}

bool Manager::getServerUriFromDemoUri(std::string demoUri, std::string& serverUri) {
  std::vector<std::string> pieces;
  stringSplit(demoUri, '/', pieces);
  size_t n = pieces.size();
  serverUri = n > 0 ? pieces[0] : "";
  for (size_t i = 1; n >= 4 && i + 2 < n; ++i) serverUri += "/" + pieces[i];
  return true;
}

bool Manager::getImageUuidFromImageUri(std::string imageUri, std::string& imageUuid) {
  std::vector<std::string> pieces;
  stringSplit(imageUri, '/', pieces);
  imageUuid = pieces.empty() ? "" : pieces.back();
  return true;
}

}  // namespace vimo4
