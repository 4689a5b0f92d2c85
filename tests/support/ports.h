// Loopback ports for the servers a test starts.
#ifndef VIMO_TESTS_SUPPORT_PORTS_H
#define VIMO_TESTS_SUPPORT_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vimo4_test {

// A free TCP port on loopback, kept for this process until it ends: the
// port stays bound (SO_REUSEADDR, never listening), so no other process or
// test picks it meanwhile, while a server of this test (or a child it
// starts) that binds it with SO_REUSEADDR, as the HTTP server does, can
// still listen there. A connection to it is refused until such a server
// listens.
inline int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  return ntohs(addr.sin_port);  // fd stays open until the process ends
}

// The local address of the socket listening on port, as /proc/net/tcp
// ("0100007F" 127.0.0.1, "00000000" every address) or /proc/net/tcp6
// (kIpv6Loopback for ::1) writes it; "" when none listens there.
inline std::string listeningAddress(int port, const char* table = "/proc/net/tcp") {
  std::ifstream in(table);
  std::string line;
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      return local.substr(0, local.size() - 5);
  }
  return "";
}

// A loopback port whose listen queue is full: connecting to it hangs.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(fd_, 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(filler_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  }
  ~FullListener() {
    close(filler_);
    close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

inline constexpr char kIpv6Loopback[] = "00000000000000000000000001000000";

}  // namespace vimo4_test

#endif
