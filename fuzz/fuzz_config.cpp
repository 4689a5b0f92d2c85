// The configuration document and the image feed from outside, through
// Config2::load. The input is the document, then a zero byte and the feed;
// every "@FEED@" in the document is replaced by the path of a local file
// holding the feed, so that a document naming it as its feed (or as a
// stylesheet) has it read through the data-server client's local-file
// fallback. The process first moves into a network namespace of its own,
// without any interface up: no address a document names can be reached.
#include <curl/curl.h>
#include <libxml/parser.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "fuzz/fuzz_util.h"
#include "tools/log.h"

namespace {

vimo4::VimoDataClient *client;

void quiet(void *, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As root a network namespace alone; otherwise inside a user namespace.
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    perror("fuzz_config: no network namespace of its own, not run");
    exit(1);
  }
  vimo4_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, quiet);
  curl_global_init(CURL_GLOBAL_ALL);
  vimo_fuzz::scratch();
  client = new vimo4::VimoDataClient;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = (const char *)data;
  const char *nul = (const char *)memchr(data, 0, size);
  std::string document(text, nul != nullptr ? (size_t)(nul - text) : size);
  std::string feed = vimo_fuzz::scratch().path("feed.xml");
  if (nul != nullptr)
    vimo_fuzz::write_file(feed, nul + 1, size - document.size() - 1);
  else
    vimo_fuzz::write_file(feed, "", 0);
  for (size_t at = document.find("@FEED@"); at != std::string::npos;
       at = document.find("@FEED@", at + feed.size()))
    document.replace(at, 6, feed);

  vimo4::Config2 config(client);
  if (config.load(document, true)) {
    std::map<std::string, std::string> params;
    config.getAllParams(params);
    std::vector<std::string> images;
    config.getImageUriList(images);
    // What is dumped loads again.
    std::string dumped;
    config.dump(dumped);
    vimo4::Config2 again(nullptr);
    if (!again.load(dumped, false)) abort();
  }
  return 0;
}
