// Load on the HTTP service: an instance on loopback (synthetic 64-word
// codebook, the five scene images of the engine fixtures indexed), driven by
// wrk (Debian package) for a few seconds per route.
//
//   http_bench [--seconds S] [--connections C] [--threads T] [--kernels K]
//
// Prints, per route, wrk's request rate and latency distribution.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "com/http/http.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "tests/com/http/raw_http.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

// kernels becomes the instance's global_nb_threads; the other three go into wrk's command line as
// -d, -c and -t.
struct Options {
  int seconds = 5;
  int connections = 16;
  int threads = 2;
  int kernels = 2;
};

std::string wrk(const Options& o, const std::string& url, const std::string& script) {
  // With the defaults and no script this gives wrk --latency -t2 -c16 -d5s, then the quoted URL.
  // The quotes matter because the shell would otherwise interpret the ? in the search URLs.
  // Standard error is merged into the result so that report can show wrk's failure messages.
  std::string command = "wrk --latency -t" + std::to_string(o.threads) + " -c" + std::to_string(o.connections) +
                        " -d" + std::to_string(o.seconds) + "s" + (script.empty() ? "" : " -s '" + script + "'") +
                        " '" + url + "' 2>&1";
  return vimo4_test::run_command(command);
}

// The lines of wrk's report worth keeping.
void report(const std::string& name, const std::string& out) {
  printf("== %s\n", name.c_str());
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then passes out.size() and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // Besides the figures, this keeps the lines on failed connections, socket errors and non-2xx
    // answers, without which a rate made of errors would look like a good one.
    if (line.find("Latency") != std::string::npos || line.find("50%") != std::string::npos ||
        line.find("99%") != std::string::npos || line.find("Requests/sec") != std::string::npos ||
        line.find("requests in") != std::string::npos || line.find("Non-2xx") != std::string::npos ||
        line.find("Socket errors") != std::string::npos || line.find("unable") != std::string::npos)
      printf("%s\n", line.c_str());
  }
  // Each route takes seconds, and redirected output is buffered, so the flush makes a result
  // visible before the next run starts.
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are taken in pairs: an unknown name is skipped with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = atoi(argv[i + 1]);
    if (a == "--seconds") o.seconds = v;
    else if (a == "--connections") o.connections = v;
    else if (a == "--threads") o.threads = v;
    else if (a == "--kernels") o.kernels = v;
  }
  // command -v prints nothing when the program is not found, so empty output means wrk is missing.
  if (vimo4_test::run_command("command -v wrk").empty()) {
    fprintf(stderr, "http_bench: wrk is not installed (Debian package wrk)\n");
    return 1;
  }
  // wrk drops its connections when its time is up; a write to a closed socket would otherwise end
  // this process through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  vimo4_log_open(LOG_METHOD_STD, 4, nullptr, 0);

  // Declared first, so it is destroyed last, after the core, repository and configuration whose
  // paths lie under it.
  vimo4_test::ScratchDir dir;
  int port = vimo4_test::freeLoopbackPort();
  vimo4::VimoDataClient client;
  vimo4::Config2 config(&client);
  // The chain stops at the first refused parameter, and the test below then skips create. The
  // cluster size has to match the fixture codebook installed further down.
  bool ok = config.setParam("kernel_ivf_query_type", static_cast<int32_t>(1)) &&
            config.setParam("kernel_cluster_type", static_cast<int32_t>(0)) &&
            config.setParam("kernel_cluster_size_1", static_cast<int32_t>(vimo4_test::kFixtureWords)) &&
            config.setParam("kernel_cluster_size_2", static_cast<int32_t>(0)) &&
            config.setParam("global_nb_threads", static_cast<int32_t>(o.kernels)) &&
            config.setParam("global_temp_dir_path", dir.path() + "/store") &&
            config.setParam("global_local_ivf_copy", dir.path() + "/instance/index.bin") &&
            config.setParam("global_network_port", static_cast<int32_t>(port));
  vimo4::Repository2 repository(&config);
  std::string error;
  if (!ok || !repository.create(error)) {
    fprintf(stderr, "http_bench: cannot set up the instance: %s\n", error.c_str());
    return 1;
  }
  vimo4::RawData codebook = vimo4_test::codebookRawData();
  repository.setCodebook(&codebook);
  vimo4::installHttpFrontEnd();
  // There is no separate start call: the requests below go to the port right after construction.
  auto core = std::make_unique<vimo4::Core>(&config, &repository, true);

  // The scene's file name is also its entry id, which the /search?id= route below relies on. One
  // failed addition ends the program, as the figures would then describe a smaller index.
  for (const std::string& scene : vimo4_test::fixtureScenes()) {
    vimo4_test::HttpAnswer a = vimo4_test::postForm(
        port, "/add", {{"id", scene, ""}, {"summary", "scene " + scene, ""},
                       {"fname", vimo4_test::readFixtureBytes(scene), scene}});
    if (a.status != 200) {
      fprintf(stderr, "http_bench: adding %s answered %d\n", scene.c_str(), a.status);
      return 1;
    }
  }
  printf("instance: port %d, %d kernels, %d entries; wrk -t%d -c%d -d%ds\n", port, o.kernels,
         repository.getIvf()->size(), o.threads, o.connections, o.seconds);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string searchScript = dir.file("search.lua");
  // The script makes wrk send the image as a raw POST body. The temporary stream is closed at the
  // end of this statement, so the file is complete before wrk reads it.
  std::ofstream(searchScript) << "wrk.method = \"POST\"\n"
                              << "local f = io.open(\"" << vimo4_test::fixtureImagePath("scene1.jpg")
                              << "\", \"rb\")\nwrk.body = f:read(\"*a\")\nf:close()\n"
                              << "wrk.headers[\"Content-Type\"] = \"application/octet-stream\"\n";
  report("GET /test (fixed feed)", wrk(o, base + "/test", ""));
  report("GET / (home page, 100 KB)", wrk(o, base + "/", ""));
  report("GET /list", wrk(o, base + "/list", ""));
  report("GET /search?id=scene3.jpg", wrk(o, base + "/search?id=scene3.jpg", ""));
  // This run and the next differ only in geomfilter, so comparing them shows what verification
  // costs.
  report("POST /search (320x240 JPEG, plain WGC)", wrk(o, base + "/search?geomfilter=0", searchScript));
  report("POST /search (320x240 JPEG, with verification)", wrk(o, base + "/search?geomfilter=1", searchScript));

  // The exit code depends on whether the service still answers after the load, not on the errors
  // wrk counted.
  vimo4_test::HttpAnswer alive = vimo4_test::get(port, "/test");
  core.reset();
  return alive.status == 200 ? 0 : 1;
}
