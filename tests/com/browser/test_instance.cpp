// A running instance for the browser tests and the load benchmark: a Core
// with its kernels and the HTTP front end on loopback, the synthetic codebook
// of the engine tests and an in-memory configuration whose working store and
// instance directory lie in a scratch directory.
//
//   vimo_test_instance [--kernels N] [--prefix P] [--port N] [--log-level L]
//                      [--help-url U] [--doc-url U] [--fetch-allow "HOST:PORT ..."]
//
// --fetch-allow is the settings' fetch_allow: the loopback servers (a data
// server, a page server) whose addresses a test names to the instance.
//
// Prints "port N" on standard output once the server answers, then serves
// until SIGTERM, SIGINT or SIGHUP (also sent when the parent dies) or a GET
// of "/stop", and stops in order (front end, engine) before it exits 0.
// Exits 1 when the instance cannot be built.
#include <curl/curl.h>
#include <libxml/parser.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "com/http/http.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/repository2.h"
#include "tests/com/http/raw_http.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tools/log.h"
#include "tools/settings.h"

namespace {

struct Options {
  int kernels = 2;
  int port = 0;
  int logLevel = 3;
  std::string prefix;
  std::string helpUrl = "http://127.0.0.1:9/help";
  std::string docUrl = "http://127.0.0.1:9/doc";
  std::string fetchAllow;
};

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--kernels") o.kernels = atoi(v.c_str());
    else if (a == "--port") o.port = atoi(v.c_str());
    else if (a == "--log-level") o.logLevel = atoi(v.c_str());
    else if (a == "--prefix") o.prefix = v;
    else if (a == "--help-url") o.helpUrl = v;
    else if (a == "--doc-url") o.docUrl = v;
    else if (a == "--fetch-allow") o.fetchAllow = v;
    else return false;
  }
  return o.kernels >= 1;
}

// The running engine, for the signal handler: a stop request is one atomic
// store, which a handler may make.
vimo4::Core* volatile running = nullptr;

void stopOnSignal(int) {
  vimo4::Core* core = running;
  if (core != nullptr) core->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    fprintf(stderr, "usage: vimo_test_instance [--kernels N] [--prefix P] [--port N] [--log-level L] "
                    "[--help-url U] [--doc-url U] [--fetch-allow \"HOST:PORT ...\"]\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGHUP);
  signal(SIGPIPE, SIG_IGN);
  xmlInitParser();
  curl_global_init(CURL_GLOBAL_ALL);
  mg_init_library(0);
  vimo4_log_open(LOG_METHOD_STD, options.logLevel, nullptr, 0);

  vimo4::Settings settings;
  std::string error;
  if (!vimo4::parseSettings("fetch_allow = " + options.fetchAllow, "--fetch-allow", settings, error)) {
    fprintf(stderr, "vimo_test_instance: %s\n", error.c_str());
    return 2;
  }
  settings.helpUrl = options.helpUrl;
  settings.docUrl = options.docUrl;
  vimo4::setSettings(settings);

  int status = 0;
  {
    vimo4_test::ScratchDir dir;
    mkdir(dir.file("instance").c_str(), 0755);
    const int port = options.port > 0 ? options.port : vimo4_test::freeLoopbackPort();
    vimo4::VimoDataClient client;
    auto config = std::make_unique<vimo4::Config2>(&client);
    bool ok = config->setParam("kernel_ivf_query_type", static_cast<int32_t>(1)) &&
              config->setParam("kernel_cluster_type", static_cast<int32_t>(0)) &&
              config->setParam("kernel_cluster_size_1", static_cast<int32_t>(vimo4_test::kFixtureWords)) &&
              config->setParam("kernel_cluster_size_2", static_cast<int32_t>(0)) &&
              config->setParam("global_nb_threads", static_cast<int32_t>(options.kernels)) &&
              config->setParam("global_temp_dir_path", dir.file("store")) &&
              config->setParam("global_local_ivf_copy", dir.file("instance/index.bin")) &&
              config->setParam("global_server_addr_prefix", options.prefix) &&
              config->setParam("global_network_port", static_cast<int32_t>(port));
    auto repository = std::make_unique<vimo4::Repository2>(config.get());
    if (!ok || !repository->create(error)) {
      fprintf(stderr, "vimo_test_instance: cannot build the instance: %s\n", error.c_str());
      return 1;
    }
    vimo4::RawData codebook = vimo4_test::codebookRawData();
    repository->setCodebook(&codebook);
    vimo4::installHttpFrontEnd();
    auto core = std::make_unique<vimo4::Core>(config.get(), repository.get(), true);
    if (!vimo4_test::get(port, "/stats").ok) {
      fprintf(stderr, "vimo_test_instance: the server does not answer on port %d\n", port);
      status = 1;
    } else {
      printf("port %d\n", port);
      fflush(stdout);
      running = core.get();
      struct sigaction action = {};
      action.sa_handler = stopOnSignal;
      sigemptyset(&action.sa_mask);
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
      core->run();
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_IGN);
      running = nullptr;
    }
    core.reset();
    repository.reset();
    config.reset();
  }
  curl_global_cleanup();
  vimo4_log_close();
  return status;
}
