// A scratch directory for a test: a new empty directory under the system's
// temporary directory, removed with everything in it when the object goes
// (symbolic links inside are removed, never followed). A process that ends
// through exit() with scratch directories still alive (a death test's child,
// a program ended by a fatal log line) removes the ones it made itself, so
// that no run leaves any behind; one made by a parent process is left to it.
#ifndef VIMO_TESTS_SUPPORT_SCRATCH_DIR_H
#define VIMO_TESTS_SUPPORT_SCRATCH_DIR_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace vimo4_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vimo_test_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
      path_ = name.data();
      live(path_, true);
    }
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    live(path_, false);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  // The directories alive in this process, each with the process that made it.
  struct Registry {
    std::mutex lock;
    std::map<std::string, pid_t> paths;
  };
  static Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: used at exit
    return *r;
  }
  static void removeLeftAtExit() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& entry : r.paths) {
      if (entry.second != getpid()) continue;
      std::error_code ignored;
      std::filesystem::remove_all(entry.first, ignored);
    }
    r.paths.clear();
  }
  static void live(const std::string& path, bool alive) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(removeLeftAtExit); });
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (alive) r.paths[path] = getpid();
    else r.paths.erase(path);
  }

  std::string path_;
};

}  // namespace vimo4_test

#endif
