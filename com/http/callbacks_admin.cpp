#include "com/http/callbacks.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "com/http/handler_support.h"
#include "com/http/pages.h"
#include "com/http/request.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/ivf_store.h"
#include "core/repository2.h"
#include "tools/log.h"

namespace vimo4 {

void saveCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  VimoDataClient client;
  std::string demoUri, address;
  info->config->getDemoUri(demoUri);
  // A stop while the index is still being sent abandons the upload: nothing
  // is stored and the client is told so. Once its last byte is sent the save
  // is finished and answered as any other (the process waits for it).
  Core* core = info->core;
  IvfStore::Saved saved = IvfStore(info->config, info->repository, &client)
                              .save(demoUri, true, address, IvfStore::PendingLog::Remove,
                                    [core] { return core != nullptr && core->stopRequested(); });
  if (saved == IvfStore::Saved::Abandoned) {
    vimo4_log(4, "vimo4::saveCallbackPost", nullptr, 0,
              "saving abandoned: the instance is stopping (index not saved, configuration not saved)");
    show_error(conn, 503, "Service Unavailable", rawPrefix,
               "The instance is stopping: the index was not saved.");
    return;
  }
  if (saved != IvfStore::Saved::Done) {
    vimo4_log(3, "vimo4::saveCallbackPost", nullptr, 0, "saving failed (index %s, configuration %s)",
              saved == IvfStore::Saved::DocumentFailed ? "saved" : "not saved", "not saved");
    show_error(conn, 500, "VIMO server error !", rawPrefix);
    return;
  }
  vimo4_log(5, "ivf_save", nullptr, 0, "ivf and config saved");
  redirectHome(conn, info);
}

void saveLocalCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  const char* section = "vimo4::saveLocalCallbackPost";
  std::string path;
  info->config->getParam("global_local_ivf_copy", path);
  if (path.empty()) {
    show_error(conn, 501, "VIMO server error !", rawPrefix);
    vimo4_log(3, section, nullptr, 0, "Problem while saving ivf locally to %s", path.c_str());
    return;
  }
  VimoDataClient client;
  int error = 0;
  if (!IvfStore(info->config, info->repository, &client).saveLocal(path, &error)) {
    vimo4_log(3, section, nullptr, 0, "Problem while saving ivf locally to %s%s%s", path.c_str(),
              error != 0 ? ": " : "", error != 0 ? strerror(error) : "");
    // No room for the copy: told as such, as for a change that cannot be
    // recorded.
    const bool full = error == ENOSPC || error == EDQUOT || error == EIO;
    show_error(conn, full ? 507 : 500, full ? "Insufficient Storage" : "VIMO server error !", rawPrefix);
    return;
  }
  vimo4_log(5, section, nullptr, 0, "Saving ivf locally OK to %s", path.c_str());
  redirectHome(conn, info);
}

void reloadCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  const char* section = "vimo4::reloadCallbackPost";
  Config2* config = info->config;
  VimoDataClient client;
  std::string demoUri, document;
  config->getDemoUri(demoUri);
  if (!client.getStr(demoUri, document, 0)) {
    vimo4_log(3, section, nullptr, 0, "the configuration document cannot be downloaded");
    show_error(conn, 500, "VIMO server error !", rawPrefix);
    return;
  }
  if (!config->load(document, false)) {
    vimo4_log(3, section, nullptr, 0, "the configuration document cannot be read");
    show_error(conn, 500, "VIMO server error !", rawPrefix);
    return;
  }
  std::string address;
  config->getParam("rsc_ivf_uri", address);
  // The current index keeps serving until the new one is read in full.
  IvfStore::Read read = IvfStore(config, info->repository, &client).download(address);
  if (read == IvfStore::Read::TransferFailed || read == IvfStore::Read::Unreadable) {
    if (read == IvfStore::Read::Unreadable) vimo4_log(3, section, nullptr, 0, "the index cannot be read");
    show_error(conn, 500, "VIMO server error !", rawPrefix);
    return;
  }
  redirectHome(conn, info);
}

void configCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  MultipartList form;
  if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 500, "Vimo server error !", rawPrefix)) return;
  static const struct {
    const char* field;
    const char* key;
  } kFields[] = {{"shortlist_size", "kernel_shortlist_size"},
                 {"xslt_uri", "rsc_ressource_name_xslt_uri"},
                 {"log_xslt_uri", "rsc_ressource_name_log_xslt_uri"},
                 {"log_request_uri", "rsc_ressource_name_log_request_uri"},
                 {"log_request_image_uri", "rsc_ressource_name_log_request_image_uri"}};
  // The values are copied: the copies count with the body until the answer.
  long long copied = 0;
  for (const auto& f : kFields) copied += static_cast<long long>(strlen(form.lastTextValue(f.field)));
  if (!countBodyCopy(copied)) {
    show_busy(conn);
    return;
  }
  // One change: a refused value (a stylesheet that cannot be fetched or
  // compiled included) leaves every parameter and the stylesheets in use as
  // they were. The page and the log line name the key and why, never the
  // client's value: they stay short and plain.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& f : kFields) values.emplace_back(f.key, form.lastTextValue(f.field));
  std::string why, key;
  if (!info->config->setParams(values, ValueOrigin::Client, &why, &key)) {
    std::string field;
    for (const auto& f : kFields)
      if (key == f.key) field = f.field;
    const std::string line = key + " (form field " + field + ") refuses the value: it " + why + "; nothing changed";
    vimo4_log(4, "vimo4::configCallbackPost", nullptr, 0, "%s", line.c_str());
    show_error(conn, 500, "Vimo server error !", rawPrefix, line);
    return;
  }
  vimo4_log(5, "config_applied", nullptr, 0, "config applied");
  redirectHome(conn, info);
}

void clearCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  int logError = 0;
  if (!info->repository->getIvf()->clearRecorded(&logError)) {
    const bool full = logError == ENOSPC || logError == EDQUOT || logError == EIO;
    show_error(conn, full ? 507 : 500, full ? "Insufficient Storage" : "VIMO server error !",
               addressPrefix(info->config));
    return;
  }
  std::string prefix = escapeAttr(addressPrefix(info->config));
  std::string body = html_bodyheader("VIMO: clear database", false) + "    <div class=\"vimo-info\">\n" +
                     homeAndListLinks(prefix, "VIMO4 entry list") +
                     "      <span class=\"status\">SUCCESS</span>\n"
                     "      <p>The database has been successfully cleared.</p>\n    </div>\n";
  show_response(conn, 200, "VIMO: clear database", body, "", "");
}


void statsCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  Ivf* ivf = info->repository->getIvf();
  // Written in pieces: a lock that is never granted leaves the page cut
  // where it waits.
  writeAll(conn, pageHead(PageFrame()) + statsPageStart(ivf->getNbRO(), ivf->getNbRW()));
  ivf->lockRO();
  ivf->unlockRO();
  writeAll(conn, kStatsPageMiddle);
  ivf->lockRW();
  ivf->unlockRW();
  writeAll(conn, statsPageEnd(addressPrefix(info->config)));
}

}  // namespace vimo4
