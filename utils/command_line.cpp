#include "utils/command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/stop_signal.h"
#include "tools/log.h"

namespace vimo4 {

namespace {

// What a sub-command gets: the program name and the arguments after its name.
struct Invocation {
  const char* prog_name;
  std::vector<std::string> args;
};

// What a sub-command does when it gets fewer arguments than it needs.
enum class WhenMissing { Usage, Nothing };

struct Command {
  const char* name;
  size_t required;  // arguments it needs; optional ones are not counted
  WhenMissing when_missing;
  void (*before_check)();  // runs before the arguments are counted, or null
  int (*run)(const Invocation&);
};

// The address and port of "start": one extra argument is the port, two are
// the address and the port.
struct StartArguments {
  std::string demo_uri;
  std::string ip;
  std::string port;
};

// The one line of a failed sub-command; what it quotes (an address, a
// document's text) never breaks or forges a line.
int fail(const char* command, const char* reason) {
  fprintf(stderr, "vimo_manager: %s %s\n", command, vimo4_escape_controls(reason).c_str());
  return 1;
}

// A failed operation: its one line on standard error, status 1.
int failed(const char* command) {
  return fail(command, ("failed: " + Manager::getInstance()->lastError()).c_str());
}

StartArguments start_arguments(const std::vector<std::string>& args) {
  StartArguments s;
  s.demo_uri = args[0];
  if (args.size() == 2) {
    s.port = args[1];
  } else if (args.size() >= 3) {
    s.ip = args[1];
    s.port = args[2];
  }
  return s;
}

// Later writes to the standard streams are discarded, and no file or socket
// opened later can take one of the descriptors 0, 1 and 2.
bool reopen_std_streams_on_null() {
  fflush(stdout);
  fflush(stderr);
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "vimo_manager: start_deamon cannot open /dev/null: %s\n", strerror(errno));
    return false;
  }
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) dup2(fd, target);
  }
  if (fd > 2) close(fd);
  return true;
}

// Serves the instance until it is asked to stop. A detached run first moves
// its standard streams to the null device, so a failure is logged; it keeps
// a copy of its standard error until its server listens, so that a server
// that cannot listen is still told to whoever started it (one line).
int serve(const char* command, const StartArguments& s, bool detached) {
  int caller = -1;
  if (detached) {
    caller = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (!reopen_std_streams_on_null()) {
      if (caller >= 0) close(caller);
      return 1;
    }
  }
  installStopSignals();
  std::function<void(const std::string&)> listened;
  if (caller >= 0) {
    listened = [command, &caller](const std::string& why) {
      if (!why.empty()) dprintf(caller, "vimo_manager: %s failed: %s\n", command, why.c_str());
      close(caller);
      caller = -1;
    };
  }
  bool served = Manager::getInstance()->start(s.demo_uri, s.ip, s.port, listened);
  if (caller >= 0) close(caller);
  if (!served) {
    vimo4_log(3, "vimo4::Manager::start", nullptr, 0, "%s", Manager::getInstance()->lastError().c_str());
    return failed(command);
  }
  return 0;
}

int run_help(const Invocation& in) {
  print_help(in.prog_name);
  return 0;
}

int run_create_new(const Invocation& in) {
  std::string uri;
  if (!Manager::getInstance()->createNew(in.args[0], in.args[1], in.args[2], uri)) return failed("create_new");
  printf("%s\n", uri.c_str());
  fflush(stdout);
  return 0;
}

int run_get_all_params(const Invocation& in) {
  std::map<std::string, std::string> params;
  if (!Manager::getInstance()->getAllParams(in.args[0], params)) return failed("get_all_params");
  print_params(params);
  return 0;
}

int run_set_param(const Invocation& in) {
  std::string value = in.args.size() > 2 ? in.args[2] : std::string();
  if (!Manager::getInstance()->setParam(in.args[0], in.args[1], value)) return failed("set_param");
  std::map<std::string, std::string> params;
  if (!Manager::getInstance()->getAllParams(in.args[0], params)) return failed("set_param");
  print_params(params);
  return 0;
}

// Building the codebook is not done by this program: nothing to do.
int run_build_cluster(const Invocation& in) {
  Manager::getInstance()->buildCluster(in.args[0]);
  return 0;
}

int run_build_ivf(const Invocation& in) {
  installStopSignals();
  if (!Manager::getInstance()->buildIvf(in.args[0])) return failed("build_ivf");
  const std::string& result = Manager::getInstance()->lastResult();
  if (!result.empty()) {
    printf("%s\n", result.c_str());
    fflush(stdout);
  }
  return 0;
}

int run_start(const Invocation& in) { return serve("start", start_arguments(in.args), false); }

void switch_log_to_syslog() {
  vimo4_log_close();
  vimo4_log_open(LOG_METHOD_SYSLOG, 7, "vimo_manager", LOG_LOCAL1);
}

// Serves from a new session in "/", without standard streams; the process
// does not fork, so it must not lead its process group already.
int run_start_deamon(const Invocation& in) {
  umask(0);
  if (setsid() < 0) {
    int err = errno;
    if (err == EPERM)
      return fail("start_deamon",
                  "cannot start a new session: the process already leads its process group "
                  "(as a command started from an interactive shell does); start it from a "
                  "process that is not a group leader");
    std::string reason = std::string("cannot start a new session: ") + strerror(err);
    return fail("start_deamon", reason.c_str());
  }
  if (chdir("/") != 0) {
    std::string reason = std::string("cannot change to the directory /: ") + strerror(errno);
    return fail("start_deamon", reason.c_str());
  }
  return serve("start_deamon", start_arguments(in.args), true);
}

int run_score(const Invocation& in) {
  installStopSignals();
  if (!Manager::getInstance()->score(in.args[0], in.args[1], in.args[2])) return failed("score");
  return 0;
}

const Command kCommands[] = {
    {"help", 0, WhenMissing::Usage, nullptr, run_help},
    {"create_new", 3, WhenMissing::Usage, nullptr, run_create_new},
    {"get_all_params", 1, WhenMissing::Usage, nullptr, run_get_all_params},
    {"set_param", 2, WhenMissing::Usage, nullptr, run_set_param},
    {"build_cluster", 1, WhenMissing::Usage, nullptr, run_build_cluster},
    {"build_ivf", 1, WhenMissing::Usage, nullptr, run_build_ivf},
    {"start", 1, WhenMissing::Usage, nullptr, run_start},
    {"start_deamon", 1, WhenMissing::Usage, switch_log_to_syslog, run_start_deamon},
    {"score", 3, WhenMissing::Nothing, nullptr, run_score},
};

}  // namespace

void print_help(const char* prog_name) {
  static const char* const lines[][2] = {
      {"create_new <crud_server_uri> <name> <provider>", "Create new vimo_config ressource"},
      {"get_all_params <demo_uri>", "Display all editable params and their values"},
      {"set_param <demo_uri> <param_name> <param_value>", "Set parameter value"},
      {"build_cluster <demo_uri>", "Build cluster of the demo"},
      {"build_ivf <demo_uri> <demo_cluster>", "Build the entire demo"},
      {"start <demo_uri> <server_uri> <server_port>", "Start the demo"},
      {"start_deamon <demo_uri> <server_uri> <server_port>", "Start a deamon version of the demo"},
      {"score <demo_uri> <gt_ressource_uri> <gt_ressource_result_uri>",
       "Get score from gt ressource uri"},
  };
  printf("%s usage:\n", prog_name);
  for (const auto& line : lines) printf("\t %s %-82s%s\n", prog_name, line[0], line[1]);
  fflush(stdout);
}

void print_params(std::map<std::string, std::string> params) {
  for (const auto& entry : params) {
    printf("\t%-42s%s\n", entry.first.c_str(), entry.second.c_str());
    fflush(stdout);
  }
}

int run_command(int argc, char** argv) {
  const char* prog_name = argc > 0 && argv[0] != nullptr ? argv[0] : "vimo_manager";
  if (argc < 2) {
    print_help(prog_name);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (strcmp(argv[1], command.name) != 0) continue;
    if (command.before_check != nullptr) command.before_check();
    Invocation in{prog_name, std::vector<std::string>(argv + 2, argv + argc)};
    if (in.args.size() < command.required) {
      if (command.when_missing == WhenMissing::Usage) print_help(prog_name);
      return 0;
    }
    return command.run(in);
  }
  print_help(prog_name);
  return 0;
}

}  // namespace vimo4
