#include "core/manager.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <list>
#include <memory>
#include <sstream>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "com/http/listen.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/config_document.h"
#include "core/config_keys.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/ivf_store.h"
#include "core/local_search.h"
#include "core/prepare.h"
#include "core/quelt.h"
#include "core/repository2.h"
#include "core/stop_signal.h"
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

// The directory of the commit log, probs.txt and descs/: the directory of
// the local copy, or the working directory.
std::string instanceDirectory(const std::string& descpath) {
  std::vector<char> buf(descpath.begin(), descpath.end());
  buf.push_back('\0');
  return dirname(buf.data());
}

const char kStopped[] = "the run was stopped before it finished";
const char kDefaultStore[] = "/tmp/vimo_manager";

// "" when the codebook fits the configuration (the checks the library
// context makes when it starts); otherwise one line naming the key to change
// and both values.
std::string codebookMismatch(const codebook_t* codebook, Config2* config, const std::string& uri) {
  const struct {
    const char* key;
    int32_t has;
    int32_t fallback;  // the library context's value when the key is not answered
    const char* before;  // the codebook's value, between these two texts
    const char* after;
  } checks[] = {
      {"kernel_cluster_type", codebook->type, 0, "is of type ", ""},
      {"kernel_cluster_size_1", codebook->size1, 10000, "has ", " visual words"},
      {"kernel_cluster_size_2", codebook->size2, 0, "has ", " coarse cells"},
  };
  for (const auto& c : checks) {
    int32_t configured = c.fallback;
    if (!config->getParam(c.key, configured)) configured = c.fallback;
    if (configured == c.has) continue;
    const std::string has = std::to_string(c.has);
    return std::string(c.key) + " is " + std::to_string(configured) + " but the codebook " + uri + " " +
           c.before + has + c.after + ": set " + c.key + " to " + has +
           " (set_param) or name a codebook that matches it";
  }
  return "";
}

}  // namespace

Manager::Manager() {
  vimoDataClient = new VimoDataClient();
  config = new Config2(vimoDataClient);
  // No index yet: it would lay out its descriptor directory in the working
  // directory, before the configuration names the instance directory and
  // before that directory is checked (prepareStore).
  repository = new Repository2(config, false);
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
  std::string feedError;
  documentPort.clear();
  if (!config->load(text, lookForRessource, &feedError)) {
    // Only build_ivf reads the feed: it builds and uploads nothing then.
    if (!feedError.empty()) return fail(feedError + "; nothing was uploaded");
    return fail("cannot load the configuration document " + demoUri);
  }
  config_document::keyText(text, "global_network_port", documentPort, &documentPorts);
  return true;
}

bool Manager::checkListenPort(const std::string& given) {
  const std::string& text = given.empty() ? documentPort : given;
  int port = 0;
  // Without the key the default port is used; given twice, the document
  // names no port (its reader would take the default, unsaid).
  if (given.empty() && documentPorts == 0) return true;
  if (given.empty() && documentPorts > 1)
    return fail("the HTTP server cannot listen on the port of the configuration: it gives global_network_port " +
                std::to_string(documentPorts) + " times");
  if (listenPort(text, port)) return true;
  return fail("the HTTP server cannot listen on port \"" + vimo4_log_text(text) + "\"" +
              (given.empty() ? " (global_network_port of the configuration)" : "") +
              ": it is not a decimal number from 0 to 65535");
}

bool Manager::checkListenAddress() {
  const std::string port = param(config, "global_network_port");
  ListenAddress where = listenAddress(param(config, "global_network_addr"));
  if (!where.failure.empty()) return fail("the HTTP server cannot listen on port " + port + ": " + where.failure);
  int number = 0;
  if (!listenPort(port, number)) return true;  // refused by checkListenPort already
  std::string why = connectionRoom(where.kind == ListenAddress::Kind::V6);
  if (why.empty()) why = listenProbe(where, number);
  if (!why.empty()) return fail("the HTTP server cannot listen on " + listeningPlace(where, port) + ": " + why);
  return true;
}

bool Manager::prepareStore(bool useInstanceDirectory) {
  std::string why;
  std::string store = param(config, "global_temp_dir_path");
  if (store.empty() || store == kDefaultStore)
    vimo4_log(4, "vimo4::Manager", nullptr, 0,
              "working store %s: global_temp_dir_path is at its default, under /tmp; set it to a "
              "directory of this instance's own",
              kDefaultStore);
  // The instance directory (commit log, probs.txt, descs/) belongs to one
  // process at a time.
  if (useInstanceDirectory) {
    std::string dir = instanceDirectory(repository->getIvf()->getdescpath());
    repository->makeDir(dir);
    if (!instanceLock.acquire(dir, why)) return fail(why);
  }
  // A run that does not own the instance directory (score) writes nothing
  // there: its index is read into the working store.
  if (!repository->create(why, useInstanceDirectory))
    return fail(why.empty() ? "cannot prepare the working store" : why);
  if (useInstanceDirectory)
    removeLeftTemporaries(param(config, "global_local_ivf_copy"),
                          instanceDirectory(repository->getIvf()->getdescpath()));
  return true;
}

bool Manager::fetchCodebook(const std::string& codebookUri) {
  RawData data;
  if (!vimoDataClient->getRaw(codebookUri, data, 0)) return fail("cannot read the codebook " + codebookUri);
  repository->setCodebook(&data);
  if (repository->getCodebook() == nullptr) return fail("the codebook " + codebookUri + " does not parse");
  std::string mismatch = codebookMismatch(repository->getCodebook(), config, codebookUri);
  if (!mismatch.empty()) return fail(mismatch);
  return true;
}

bool Manager::loadIndex() {
  IvfStore store(config, repository, vimoDataClient);
  std::string localCopy = param(config, "global_local_ivf_copy");
  std::string source;
  IvfStore::Read read = store.loadForServing(localCopy, param(config, "rsc_ivf_uri"), source);
  // A copy that does not read is a failed load: serving the empty index
  // instead would let a later save overwrite the real one.
  if (store.sourceIsLocal && read != IvfStore::Read::Done && read != IvfStore::Read::NoSource)
    return fail("cannot read the index from the local copy " + source);
  return readIndex(read);
}

bool Manager::readIndex(IvfStore::Read result) {
  std::string ivfUri = param(config, "rsc_ivf_uri");
  switch (result) {
    case IvfStore::Read::Done:
    case IvfStore::Read::NoSource:
      return true;
    case IvfStore::Read::TransferFailed:
      return fail("cannot download the index " + ivfUri);
    case IvfStore::Read::Unreadable:
      break;
  }
  return fail("the index " + ivfUri + " does not read");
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
  std::string why;
  if (!config->setParam(paramName, paramValue, ValueOrigin::Operator, &why)) {
    if (config_keys::findKey(paramName) == nullptr)
      return fail("there is no parameter " + vimo4_log_text(paramName) + " (get_all_params lists them)");
    return fail("the parameter " + paramName + " refuses the value \"" + vimo4_log_text(paramValue) + "\": it " +
                why);
  }
  std::string text;
  config->dump(text);
  if (!vimoDataClient->updStr(demoUri, text, 0)) return fail("cannot write the configuration document " + demoUri);
  return true;
}

bool Manager::buildCluster(std::string) { return true; }

bool Manager::buildIvf(std::string demoUri) {
  result.clear();
  if (!loadInstance(demoUri, true)) return false;
  // What the build needs is checked before any of it starts.
  if (!checkListenPort("") || !checkListenAddress()) return false;
  if (param(config, "rsc_ivf_uri").empty() && param(config, "rsc_ressource_name_ivf_uri").empty())
    return fail(
        "the configuration names no address for the index: set rsc_ressource_name_ivf_uri to the "
        "collection it is uploaded to (set_param)");
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) return fail("the configuration names no codebook (rsc_cluster_uri)");
  // Without a feed the build would replace the stored index with an empty
  // one.
  if (param(config, "rsc_ressource_name_image_uri").empty())
    return fail("the configuration names no image feed (rsc_ressource_name_image_uri); nothing was uploaded");
  if (!prepareStore(true)) return false;
  if (!fetchCodebook(codebookUri)) return false;

  // The engine and its HTTP server first, so that "/stop" (or a stop
  // signal) ends the run between two images.
  std::unique_ptr<Prepare> prepare(new Prepare(config, repository));
  Core* engine = prepare->getCore();
  if (!engine->frontEndFailure().empty()) return fail(engine->frontEndFailure());
  std::vector<std::string> images;
  config->getImageUriList(images);
  for (const std::string& uri : images) {
    if (engine->stopRequested()) return fail(kStopped);
    vimo4_log(5, "upload_image", nullptr, 0, "uri = %s", vimo4_log_text(uri).c_str());
    RawData image;
    if (!vimoDataClient->getRaw(uri, image, 0)) return fail("cannot read the image " + uri);
    int32_t vimoId = 0;
    repository->addImage(&image, uri, vimoId);
  }
  if (engine->stopRequested()) return fail(kStopped);
  if (!prepare->img2desc() || engine->stopRequested() || !prepare->desc2vws() || engine->stopRequested())
    return fail(engine->stopRequested() ? kStopped : "the index could not be built");
  if (!prepare->buildIvf()) return fail("the index could not be built");
  // An image that could not be read, decoded or indexed would make the
  // uploaded index smaller than the feed: nothing is uploaded then. One that
  // decoded but gave no features (a flat sky, a gradient) is skipped.
  std::vector<std::string> missing, featureless;
  prepare->unindexed(missing, featureless);
  if (!missing.empty())
    return fail(std::to_string(missing.size()) + " of " + std::to_string(images.size()) +
                " images could not be read, decoded or indexed (the first: " + missing.front() +
                "); nothing was uploaded");
  for (const std::string& uri : featureless)
    vimo4_log(3, "build_ivf", nullptr, 0, "the image %s gives no entry (no features): skipped",
              vimo4_log_text(uri).c_str());
  std::string skipped;
  if (!featureless.empty())
    skipped = std::to_string(featureless.size()) + " images gave no entry (no features): the first " +
              featureless.front();
  // A build never replaces a stored index with an empty one.
  if (repository->getIvf()->size() == 0)
    return fail("no image of the feed gave an entry (" + skipped + "); nothing was uploaded");
  if (engine->stopRequested()) return fail(kStopped);

  IvfStore store(config, repository, vimoDataClient);
  std::string ivfUri;
  // The build replaces the index: changes acknowledged against the one it
  // replaces are kept aside, never replayed onto it. "/stop" or a stop
  // signal while the index is being sent abandons the upload: the stored
  // index and the document are left as they were. Once its last byte is
  // sent the data server may have stored it: the save is finished when it
  // did, and the run says that the stop came after.
  IvfStore::Saved saved = store.save(demoUri, false, ivfUri, IvfStore::PendingLog::KeepAside,
                                     [engine] { return engine->stopRequested(); });
  const bool stopped = engine->stopRequested();
  prepare.reset();
  switch (saved) {
    case IvfStore::Saved::Done:
      if (stopped)
        return fail("the run was stopped after its index was stored at " + ivfUri + ": its save was finished");
      result = skipped;
      return true;
    case IvfStore::Saved::Abandoned:
      return fail(kStopped);
    case IvfStore::Saved::NoAddress:
      return fail("the configuration names no address for the index (rsc_ressource_name_ivf_uri)");
    case IvfStore::Saved::NoIndex:
      return fail("the index could not be built");
    case IvfStore::Saved::UploadFailed:
      return fail("cannot upload the index to " + ivfUri);
    case IvfStore::Saved::LogNotAside:
      return fail("the pending commit log of the index it replaces cannot be kept aside in " +
                  repository->getIvf()->getdescpath() + "/temp; nothing was uploaded");
    case IvfStore::Saved::DocumentFailed:
      break;
  }
  return fail("cannot write the configuration document " + demoUri);
}

bool Manager::start(std::string demoUri, std::string ip, std::string port,
                    const std::function<void(const std::string&)>& listened) {
  if (!loadInstance(demoUri, false)) return false;
  config->setDemoUri(demoUri);
  // The address and port are checked before anything starts: a refused one
  // never leaves the configured one in its place. The refusal is a server
  // that cannot listen, told as such.
  std::string refused;
  bool accepted = checkListenPort(port);
  if (accepted && !ip.empty() && !config->setParam("global_network_addr", ip, ValueOrigin::Operator, &refused))
    accepted = fail("the HTTP server cannot listen on the address \"" + vimo4_log_text(ip) + "\": it " + refused);
  if (accepted && !port.empty() && !config->setParam("global_network_port", port, ValueOrigin::Operator, &refused))
    accepted = fail("the HTTP server cannot listen on port \"" + vimo4_log_text(port) + "\": it " + refused);
  if (accepted) accepted = checkListenAddress();
  if (!accepted) {
    if (listened) listened(error);
    return false;
  }
  if (!prepareStore(true)) return false;
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) vimo4_log(2, "vimo4::Manager::start", nullptr, 0, "No cluster available");
  if (!fetchCodebook(codebookUri)) {
    // A codebook that does not fit ends the start before serving, as the
    // library context would (its line names the key to change).
    if (repository->getCodebook() != nullptr) vimo4_log(2, "vimo4::Manager::start", nullptr, 0, "%s", error.c_str());
    return false;
  }
  if (!loadIndex()) return false;
  if (stopSignalled()) return true;
  Core* engine = new Core(config, repository, true);
  std::string why = engine->frontEndFailure();
  if (listened) listened(why);
  if (!why.empty()) {
    delete engine;
    return fail(why);
  }
  engine->run();
  // A kernel busy with one long image must not keep the process for ever:
  // every acknowledged change is in the commit log already.
  if (!runWithin([engine] { delete engine; }, std::chrono::seconds(10))) {
    vimo4_log(3, "vimo4::Manager::start", nullptr, 0,
              "the engine did not stop within 10 s (a task is still running): the process ends without it");
    fflush(nullptr);
    _exit(0);
  }
  return true;
}

bool Manager::score(std::string demoUri, std::string gtRessourceUri, std::string gtRessourceResultUri) {
  if (!loadInstance(demoUri, false)) return false;
  if (!checkListenPort("") || !checkListenAddress()) return false;
  config->setDemoUri(demoUri);
  // The run only searches: the instance directory (commit log, recovery
  // copies) is neither locked nor touched; the index is read in a scratch
  // directory of the working store.
  if (!prepareStore(false)) return false;
  std::string codebookUri = param(config, "rsc_cluster_uri");
  if (codebookUri.empty()) return fail("the configuration names no codebook (rsc_cluster_uri)");
  if (!fetchCodebook(codebookUri)) return false;
  std::string ivfUri = param(config, "rsc_ivf_uri");
  if (ivfUri.empty()) return fail("the configuration names no index (rsc_ivf_uri)");
  IvfStore store(config, repository, vimoDataClient);
  if (!readIndex(store.downloadReadOnly(ivfUri, repository->getProjectPath() + "/index")))
    return false;

  std::unique_ptr<Core> core(new Core(config, repository, false));
  if (!core->frontEndFailure().empty()) return fail(core->frontEndFailure());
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
    if (core->stopRequested()) return fail(kStopped);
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
  bool searched = search.processImageList(items);
  if (core->stopRequested()) {
    for (LocalSearchItem& item : items) ivf_result_list_delete(item.getResult());
    return fail(kStopped);
  }
  if (!searched) {
    for (LocalSearchItem& item : items) ivf_result_list_delete(item.getResult());
    return fail("the searches could not be run");
  }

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
