// Runs the vimo_manager program as a real process and checks what it prints
// and the status it exits with.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"

namespace {

const char kProgram[] = VIMO_BINARY_DIR "/vimo_manager";

using vimo4_test::Outcome;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Runs the program in the temporary directory with argv[0] = argv0;
  // before_exec runs in the child.
  Outcome run(const std::vector<std::string>& args, const std::string& argv0 = kProgram,
              const std::function<void()>& before_exec = nullptr) {
    return vimo4_test::runProgram(kProgram, dir_, args, argv0, before_exec);
  }

  vimo4_test::ScratchDir scratch_;
  const std::string& dir_ = scratch_.path();
};

// The usage text, built here independently of the program's printf padding.
std::string usage(const std::string& prog) {
  const char* const rows[][2] = {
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
  std::string text = prog + " usage:\n";
  for (const auto& row : rows) {
    std::string field = row[0];
    field.append(82 - field.size(), ' ');
    text += "\t " + prog + " " + field + row[1] + "\n";
  }
  return text;
}

// Whether this machine lets a process lift its core-file limit to unlimited
// (tried in a child, so the test process keeps its own limits). Returns 0 or
// the errno of the failure.
int core_limit_error() {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    _exit(setrlimit(RLIMIT_CORE, &unlimited) == 0 ? 0 : errno);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

std::string setrlimit_message(int err) {
  return std::string("setrlimit() failed with errno=") + strerror(err) + "\n";
}

// An address where nothing answers (the discard port of the loopback).
const std::string kNowhere = "http://127.0.0.1:9";

// The one line a failed sub-command ends its standard error with (the service
// log, on standard error too, may come before it).
std::string failed(const std::string& command, const std::string& why) {
  return "vimo_manager: " + command + " failed: " + why + "\n";
}
std::string unreadable(const std::string& command) {
  return failed(command, "cannot read the configuration document " + kNowhere + "/demo");
}

struct Case {
  std::vector<std::string> args;
  int status;
  bool usage_out;  // stdout is the usage text, else empty
  std::string err;
};

TEST_F(ProcessTest, SubCommandsArgumentChecksAndExitStatuses) {
  const std::string none;
  const Case cases[] = {
      {{}, 0, true, none},
      {{"bogus"}, 0, true, none},
      {{"Help"}, 0, true, none},  // names are case-sensitive
      {{"help"}, 0, true, none},
      {{"help", "extra"}, 0, true, none},
      {{"create_new", "http://srv", "name"}, 0, true, none},
      {{"create_new", kNowhere + "/srv", "name", "prov"}, 1, false,
       failed("create_new", "cannot create the configuration document in " + kNowhere + "/srv")},
      {{"get_all_params"}, 0, true, none},
      {{"get_all_params", kNowhere + "/demo"}, 1, false, unreadable("get_all_params")},
      {{"set_param", "http://demo"}, 0, true, none},
      {{"set_param", kNowhere + "/demo", "global_nb_threads"}, 1, false, unreadable("set_param")},
      {{"build_cluster"}, 0, true, none},
      {{"build_cluster", "http://demo"}, 0, false, none},
      {{"build_ivf"}, 0, true, none},
      {{"build_ivf", kNowhere + "/demo", "ignored"}, 1, false, unreadable("build_ivf")},
      {{"start"}, 0, true, none},
      {{"start", kNowhere + "/demo", "8080"}, 1, false, unreadable("start")},
      {{"start_deamon"}, 0, true, none},  // usage is printed after the log moved to syslog
      {{"score", "http://demo", "http://gt"}, 0, false, none},
      {{"score", kNowhere + "/demo", "http://gt", "http://report"}, 1, false, unreadable("score")},
  };
  // Where the limit cannot be lifted every run ends at that first step (the
  // test below covers it) and says nothing about the sub-commands.
  if (int e = core_limit_error()) GTEST_SKIP() << "core-file limit cannot be lifted: " << strerror(e);
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.usage_out ? usage(kProgram) : "");
    EXPECT_EQ(r.err, c.err);
  }
  // No run got as far as an instance directory: none left anything in the
  // directory it ran in.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ::testing::IsSubsetOf({"stderr", "stdout", "vimo_manager.conf"}));
}

TEST_F(ProcessTest, UsageNamesTheProgramAsInvoked) {
  if (int e = core_limit_error()) GTEST_SKIP() << "core-file limit cannot be lifted: " << strerror(e);
  Outcome r = run({"help"}, "vm");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage("vm"));
  // One line checked against a literal: 61-character field, 21 blanks.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\t vm score <demo_uri> <gt_ressource_uri> "
                                          "<gt_ressource_result_uri>" +
                                          std::string(21, ' ') + "Get score from gt ressource uri\n"));
}

// A process that may not raise its core-file hard limit: the limit is lowered
// to 0 and the right to raise limits is dropped before the program starts.
void forbid_core_files() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) == 0) {
    data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
    data[CAP_SYS_RESOURCE / 32].permitted &= ~(1u << (CAP_SYS_RESOURCE % 32));
    data[CAP_SYS_RESOURCE / 32].inheritable &= ~(1u << (CAP_SYS_RESOURCE % 32));
    syscall(SYS_capset, &header, data);
  }
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

TEST_F(ProcessTest, CoreLimitThatCannotBeLiftedEndsTheRunWithStatus1) {
  pid_t pid = fork();
  if (pid == 0) {
    forbid_core_files();
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    _exit(setrlimit(RLIMIT_CORE, &unlimited) == 0 ? 0 : 1);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 1)
    GTEST_SKIP() << "this machine cannot forbid raising the core-file limit";

  Outcome r = run({"help"}, kProgram, forbid_core_files);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, setrlimit_message(EPERM));
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, StartDeamonAsAGroupLeaderExits1WithTheReason) {
  if (int e = core_limit_error()) GTEST_SKIP() << "core-file limit cannot be lifted: " << strerror(e);
  struct Row {
    const char* how;
    void (*make_leader)();
  };
  const Row rows[] = {
      {"process-group leader", [] { setpgid(0, 0); }},
      {"session leader", [] { setsid(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    Outcome r = run({"start_deamon", kNowhere + "/demo", "127.0.0.1", "8080"}, kProgram, row.make_leader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "vimo_manager: start_deamon cannot start a new session: [^\n]*"
                           "process group[^\n]*\n"));
  }
}

// Not a group leader: the new session and the change to "/" succeed and the
// standard streams go to the null device before the instance is loaded, so a
// configuration that cannot be read is reported to syslog only.
TEST_F(ProcessTest, StartDeamonOutsideAGroupLeaderDetachesBeforeLoading) {
  if (int e = core_limit_error()) GTEST_SKIP() << "core-file limit cannot be lifted: " << strerror(e);
  Outcome r = run({"start_deamon", kNowhere + "/demo", "8080"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

// The settings file in the working directory is read at start-up: a password
// that group or others could read stops the run before any sub-command.
TEST_F(ProcessTest, SettingsFileWithAnExposedPasswordIsRefused) {
  if (int e = core_limit_error()) GTEST_SKIP() << "core-file limit cannot be lifted: " << strerror(e);
  const std::string conf = dir_ + "/vimo_manager.conf";
  {
    std::ofstream f(conf);
    f << "data_server = http://127.0.0.1:8081\nuser = u\npassword = secret\n";
  }
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  Outcome r = run({"help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::HasSubstr("vimo_manager.conf"));
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the password must never be shown";

  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  r = run({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage(kProgram));
}

}  // namespace
