// Runs a program as a real process in a given directory and collects its
// exit status and what it wrote on standard output and standard error.
#ifndef VIMO_TESTS_SUPPORT_PROCESS_H
#define VIMO_TESTS_SUPPORT_PROCESS_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vimo4_test {

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;  // without the service log's lines
};

// text without the lines of the service log (which writes to standard error
// with the local time first), so that what a program says on its own shows.
inline std::string withoutLogLines(const std::string& text) {
  static const std::regex logLine("^[A-Z][a-z]{2} [A-Z][a-z]{2} +[0-9]+ [0-9:]{8} [0-9]{4} : ");
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (!std::regex_search(line, logLine)) out += line;
    at = end;
  }
  return out;
}

inline std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts program with argv[0] = argv0 and the arguments, in dir, with its
// standard input on /dev/null and its output in dir/stdout and dir/stderr;
// before_exec runs in the child. Returns the child's pid (-1 on failure).
inline pid_t startProgram(const std::string& program, const std::string& dir,
                          const std::vector<std::string>& args, const std::string& argv0 = "",
                          const std::function<void()>& before_exec = nullptr) {
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  std::vector<std::string> words{argv0.empty() ? program : argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || chdir(dir.c_str()) != 0) _exit(120);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (before_exec) before_exec();
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  return pid;
}

// The CPU time (user and system) a process has used so far, in seconds,
// from /proc/PID/stat; 0 when it cannot be read.
inline double cpuSeconds(pid_t pid) {
  std::string stat = slurpFile("/proc/" + std::to_string(pid) + "/stat");
  size_t name = stat.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  long ticks = 0;
  // After the name: the state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += atol(field.c_str());
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits for a process started by startProgram and collects its outcome.
inline Outcome finishProgram(pid_t pid, const std::string& dir) {
  Outcome r;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = slurpFile(dir + "/stdout");
  r.err = withoutLogLines(slurpFile(dir + "/stderr"));
  return r;
}

inline Outcome runProgram(const std::string& program, const std::string& dir,
                          const std::vector<std::string>& args, const std::string& argv0 = "",
                          const std::function<void()>& before_exec = nullptr) {
  return finishProgram(startProgram(program, dir, args, argv0, before_exec), dir);
}

}  // namespace vimo4_test

#endif
