/*
 * Keeps one configuration in memory behind a reader/writer lock so that threads can read it while
 * others change it. A read finds its key in the key table, takes the shared lock and copies the
 * value out as text, which the typed forms then parse. A change goes through setParams, which
 * fetches stylesheets without the lock, checks the other values on a copy under the exclusive
 * lock, and swaps the copy in. load builds a new configuration aside and replaces the old one in a
 * single move.
 */
#include "core/config2.h"

#include <libxml/parser.h>

#include <mutex>
#include <shared_mutex>

#include "core/config_document.h"
#include "core/config_keys.h"
#include "tools/log.h"
#include "tools/xslt.h"

namespace vimo4 {

using config_keys::KeyDesc;
using config_keys::Records;

// ---------------------------------------------------------------------------
// ConfigLock

ConfigLock::ConfigLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind a waiting writer holds back new readers, so a thread that already has the
  // shared lock must not take it again: if a writer queues in between, both wait forever. The
  // typed getParam forms keep to this by calling the text form without holding the lock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ConfigLock::~ConfigLock() { pthread_rwlock_destroy(&rwlock); }

void ConfigLock::lock() { pthread_rwlock_wrlock(&rwlock); }
void ConfigLock::unlock() { pthread_rwlock_unlock(&rwlock); }
void ConfigLock::lock_shared() { pthread_rwlock_rdlock(&rwlock); }
void ConfigLock::unlock_shared() { pthread_rwlock_unlock(&rwlock); }

// ---------------------------------------------------------------------------
// Config2

Config2::Config2(VimoDataClient* client)
    : vimoDataClient(client), repositoryPath("/tmp/vimo_manager") {
  xmlInitParser();
}

Config2::~Config2() = default;

bool Config2::load(const std::string& document, bool lookForRessource, std::string* why) {
  // The new state is built aside, without the lock, and swapped in once
  // complete, so readers never see half a configuration and a failure
  // changes nothing.
  VimoConfig fresh;
  if (!config_document::readDocument(document, fresh)) return false;
  if (lookForRessource && !fresh.kernel.ressources.ressourceNameImageUri.empty()) {
    if (!config_document::readImageFeed(vimoDataClient, fresh, why)) return false;
  }
  // A stylesheet that cannot be fetched does not fail the load: its text is left empty and its
  // address kept.
  fresh.kernel.ressources.updateXsltContent(vimoDataClient);
  fresh.kernel.ressources.updateLogXsltContent(vimoDataClient);

  std::unique_lock<ConfigLock> lock(mutex);
  // The move carries the image records over by pointer, so the addresses in imageUriVsImagePtr
  // stay valid.
  config = std::move(fresh);
  return true;
}

bool Config2::dump(std::string& out) const {
  // VimoConfig cannot be copied because it owns its images, so the four members the document is
  // built from are copied one by one. Building the text then needs no lock.
  VimoConfig snapshot;
  {
    std::shared_lock<ConfigLock> lock(mutex);
    snapshot.demoName = config.demoName;
    snapshot.demoProvider = config.demoProvider;
    snapshot.demoVersion = config.demoVersion;
    snapshot.kernel = config.kernel;
  }
  return config_document::writeDocument(snapshot, out);
}

bool Config2::setDemoName(const std::string& name) { return setParam("demo_name", name); }

bool Config2::setDemoProvider(const std::string& provider) { return setParam("demo_provider", provider); }

bool Config2::setDemoVersion(const std::string& version) { return setParam("demo_version", version); }

bool Config2::setDemoUri(const std::string& uri) {
  std::unique_lock<ConfigLock> lock(mutex);
  // demoUri lies outside config, so it skips the checks of setParam and is neither written by dump
  // nor replaced by load.
  demoUri = uri;
  return true;
}

bool Config2::getDemoUri(std::string& uri) const {
  std::shared_lock<ConfigLock> lock(mutex);
  uri = demoUri;
  return true;
}

bool Config2::getParam(const std::string& key, std::string& value) const {
  const KeyDesc* d = config_keys::findKey(key);
  if (d == nullptr) return false;
  std::shared_lock<ConfigLock> lock(mutex);
  value = config_keys::textForm(*d, Records::of(config));
  return true;
}

void Config2::getParamRecords(VimoConfigGlobal& global, VimoConfigKernel& kernel) const {
  std::shared_lock<ConfigLock> lock(mutex);
  global = config.kernel.global;
  kernel = config.kernel.kernel;
}

bool Config2::getParam(const std::string& key, int32_t& value) const {
  std::string text;
  if (!getParam(key, text)) return false;
  value = config_keys::readInt(text);
  return true;
}

bool Config2::getParam(const std::string& key, float& value) const {
  std::string text;
  if (!getParam(key, text)) return false;
  value = config_keys::readFloat(text);
  return true;
}

bool Config2::getParam(const std::string& key, bool& value) const {
  std::string text;
  if (!getParam(key, text)) return false;
  value = config_keys::readInt(text) != 0;
  return true;
}

bool Config2::setParam(const std::string& key, const std::string& value, ValueOrigin origin, std::string* why) {
  return setParams({{key, value}}, origin, why);
}

// Works in two passes, stylesheet keys first and the others after, and a refusal in either returns
// before config is touched. An empty list succeeds and changes nothing.
bool Config2::setParams(const std::vector<std::pair<std::string, std::string>>& values, ValueOrigin origin,
                        std::string* why, std::string* refusedKey) {
  auto refuse = [&](const std::string& key, const char* because) {
    if (why != nullptr) *why = because;
    if (refusedKey != nullptr) *refusedKey = key;
    return false;
  };
  // The stylesheets first, without the lock: each address is checked,
  // fetched and compiled; a refusal ends the change before anything is
  // stored.
  // The address stays where values holds it (a client's may be long) and
  // is copied only once the change is made.
  struct Stylesheet {
    bool set = false;
    const std::string* address = nullptr;
    std::string text;
  } result, log;
  for (const auto& [key, value] : values) {
    const KeyDesc* d = config_keys::findKey(key);
    // This pass looks up the stylesheet keys and the others alike, which is why the second one
    // uses the result of findKey without a null test.
    if (d == nullptr) return refuse(key, "is not a parameter");
    if (!config_keys::isXsltKey(*d) && !config_keys::isLogXsltKey(*d)) continue;
    if (!config_keys::isDocumentText(value))
      return refuse(key, "is not text a document can hold (invalid UTF-8 or a control character)");
    Stylesheet& s = config_keys::isXsltKey(*d) ? result : log;
    s.set = true;
    // The pointer stays good because values outlives the call. When the same stylesheet key comes
    // twice, the later pair overwrites the earlier address and text, though both are fetched.
    s.address = &value;
    // An empty address counts as fetched with an empty text, so setting one drops the stylesheet
    // in use.
    if (!config_document::fetchStylesheet(vimoDataClient, value, s.text, origin)) {
      vimo4_log(4, "vimo4::Config2::setParam", nullptr, -1, "the stylesheet %s cannot be fetched: refused",
                vimo4_log_text(value).c_str());
      return refuse(key, "names a stylesheet that cannot be fetched");
    }
    // A client's stylesheet must compile before it replaces the one in use;
    // an operator's is taken as fetched (a transform that fails answers its
    // error page).
    if (origin == ValueOrigin::Client && !value.empty() && !xslt_compiles(s.text)) {
      vimo4_log(4, "vimo4::Config2::setParam", nullptr, -1, "the stylesheet %s does not compile: refused",
                vimo4_log_text(value).c_str());
      return refuse(key, "names a stylesheet that does not compile");
    }
  }

  // The other values are checked on a copy of the parameters, which takes
  // the place of the current ones only once every value is accepted.
  std::unique_lock<ConfigLock> lock(mutex);
  // The copy is made under the exclusive lock: were it taken earlier, a change by another thread
  // in the meantime would be overwritten by the swap. Images are left out, since they cannot be
  // copied and stay in config.
  VimoConfig changed;
  changed.demoName = config.demoName;
  changed.demoProvider = config.demoProvider;
  changed.demoVersion = config.demoVersion;
  changed.kernel = config.kernel;
  for (const auto& [key, value] : values) {
    const KeyDesc* d = config_keys::findKey(key);
    if (config_keys::isXsltKey(*d) || config_keys::isLogXsltKey(*d)) continue;
    // Pairs are applied in order, so a repeated key ends with its last value. If the third of
    // three values is refused, the first two were written to changed alone and vanish with it.
    if (!config_keys::setFromText(*d, value, Records::of(changed), why)) {
      if (refusedKey != nullptr) *refusedKey = key;
      return false;
    }
  }
  VimoConfigRessources& r = changed.kernel.ressources;
  if (result.set) {
    r.ressourceNameXsltUri = *result.address;
    r.xsltContent.swap(result.text);
  }
  if (log.set) {
    r.ressourceNameLogXsltUri = *log.address;
    r.logXsltContent.swap(log.text);
  }
  // Swaps and moves of strings allocate nothing, so once begun the exchange cannot stop halfway;
  // images and maps keep their contents.
  config.demoName.swap(changed.demoName);
  config.demoProvider.swap(changed.demoProvider);
  config.demoVersion.swap(changed.demoVersion);
  config.kernel = std::move(changed.kernel);
  return true;
}

// Without this overload a two-argument call with a string literal would pick the bool form, since
// a pointer converts to bool ahead of std::string. A null pointer is passed on as an empty text.
bool Config2::setParam(const std::string& key, const char* value, ValueOrigin origin) {
  return setParam(key, std::string(value != nullptr ? value : ""), origin);
}

bool Config2::setParam(const std::string& key, int32_t value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d", value);
  return setParam(key, std::string(buf));
}

bool Config2::setParam(const std::string& key, float value) {
  char buf[128];
  // Six decimals are written, so 0.25 travels as 0.250000. The largest float has 39 digits before
  // the point, 48 characters with sign and terminator, well inside buf.
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
  return setParam(key, std::string(buf));
}

bool Config2::setParam(const std::string& key, bool value) { return setParam(key, std::string(value ? "1" : "0")); }

bool Config2::getAllParams(std::map<std::string, std::string>& params) const {
  std::shared_lock<ConfigLock> lock(mutex);
  const Records r = Records::of(config);
  for (const KeyDesc& d : config_keys::keys()) params[d.key] = config_keys::textForm(d, r);
  return true;
}

bool Config2::getImageUriList(std::vector<std::string>& imageUriList) const {
  std::shared_lock<ConfigLock> lock(mutex);
  imageUriList.clear();
  for (const auto& image : config.images) imageUriList.push_back(image->uri);
  return true;
}

bool Config2::getXsltContent(std::string& xsltContent) const {
  std::shared_lock<ConfigLock> lock(mutex);
  xsltContent = config.kernel.ressources.xsltContent;
  return !xsltContent.empty();
}

bool Config2::getLogXsltContent(std::string& logXsltContent) const {
  std::shared_lock<ConfigLock> lock(mutex);
  logXsltContent = config.kernel.ressources.logXsltContent;
  return !logXsltContent.empty();
}

bool Config2::getRessourceUriFromImageUri(const std::string& imageUri, std::string& ressourceUri) const {
  std::shared_lock<ConfigLock> lock(mutex);
  auto it = config.ressourceUriVsImageUri.find(imageUri);
  if (it == config.ressourceUriVsImageUri.end()) return false;
  ressourceUri = it->second;
  return true;
}

bool Config2::getServerUri(std::string& serverUri) const {
  std::shared_lock<ConfigLock> lock(mutex);
  // No separator is put between the parts: host:80 and /data give host:80/data, so the slash must
  // come from one of them.
  serverUri = config.kernel.global.serverAddr + config.kernel.global.serverAddrPrefix;
  return true;
}

}  // namespace vimo4
