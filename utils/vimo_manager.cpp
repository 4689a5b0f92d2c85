// vimo_manager: prepares the process, then runs the sub-command named by its
// first argument.
#include <curl/curl.h>
#include <errno.h>
#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <string>

#include "com/http/http.h"
#include "core/manager.h"
#include "tools/log.h"
#include "tools/settings.h"
#include "utils/command_line.h"

namespace {

// Everything that must be in place before any sub-command runs or any thread
// exists. Ends the process with status 1 when core files cannot be enabled.
void start_up() {
  struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &core) != 0) {
    printf("setrlimit() failed with errno=%s\n", strerror(errno));
    exit(1);
  }
  // Every connection takes a descriptor: the soft limit goes as high as the
  // hard one allows (the server's bounds follow the limit in force).
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
      fprintf(stderr, "vimo_manager: the open-file limit stays as it was: setrlimit() failed with errno=%s\n",
              strerror(errno));
  }
  xmlCheckVersion(20708);
  xmlInitParser();
  srand(time(nullptr));
  curl_global_init(CURL_GLOBAL_ALL);
  // The data-server credential and the outside-page addresses.
  std::string error;
  if (!vimo4::loadSettings(error)) {
    fprintf(stderr, "vimo_manager: %s\n", vimo4_escape_controls(error).c_str());
    exit(1);
  }
  vimo4_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  signal(SIGPIPE, SIG_IGN);
  // The data-server client, the configuration and the working store exist
  // before the sub-command is read.
  vimo4::Manager::getInstance();
  // Every engine this run builds serves HTTP.
  vimo4::installHttpFrontEnd();
}

}  // namespace

int main(int argc, char** argv) {
  start_up();
  int status = vimo4::run_command(argc, argv);
  if (status != 0) return status;
  vimo4::Manager::kill();
  vimo4_log_close();
  return 0;
}
