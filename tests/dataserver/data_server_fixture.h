// Test fixture: a data server on loopback (scripts/dataserver),
// started on an ephemeral port for the lifetime of a DataServer object.
//
//   vimo4::test::DataServer server;                 // user "vimo", password "s3cret"
//   server.seed("/conf/a.xml", text, "text/xml");   // a resource
//   std::string url = server.url("/conf/a.xml");    // http://127.0.0.1:PORT/conf/a.xml
//   server.setSwitch("/conf/a.xml", {.status = 500});
//   auto requests = server.journal();               // what the server received
//
// See README.md beside this file for the server's behaviour and control API.
#ifndef VIMO_TESTS_DATASERVER_DATA_SERVER_FIXTURE_H
#define VIMO_TESTS_DATASERVER_DATA_SERVER_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/timing.h"

#ifndef VIMO_SOURCE_DIR
#error "VIMO_SOURCE_DIR must name the source tree"
#endif

namespace vimo4 {
namespace test {

// One request the server received (control requests are not recorded).
struct DataServerRequest {
  std::string method;
  std::string path;   // without the query string
  std::string query;
  size_t bodyLength = 0;
  std::string bodySha256;  // hex
  bool chunked = false;    // the body came with chunked transfer encoding
  // Every field of the journal line: the above, "h.<lower-case header
  // name>" for each header, and for a POST "part_name", "part_filename",
  // "part_type", "part_length" and "created" (the new resource's address).
  std::map<std::string, std::string> fields;

  bool hasHeader(const std::string& lowerName) const { return fields.count("h." + lowerName) != 0; }
  std::string header(const std::string& lowerName) const { return field("h." + lowerName); }
  std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it != fields.end() ? it->second : std::string();
  }
};

// A switch makes the server answer one path (and method, when set) in a
// chosen way instead of storing or serving the resource.
struct DataServerSwitch {
  std::string method;      // "GET", "PUT", ...; empty: every method
  int status = 0;          // answer this status with body/type (0: normal answer)
  std::string body;        // body of that answer
  std::string type;        // its content type (default text/html)
  std::string location;    // a Location header for it
  double delay = 0;        // seconds to wait before answering
  long truncate = -1;      // GET: announce the whole body, send this many bytes, close
  bool drop = false;       // PUT: store the body, then close the connection unanswered
};

class DataServer {
 public:
  struct Options {
    bool auth = true;  // false: no credential is checked (another host)
    std::string user = "vimo";
    std::string password = "s3cret";
  };

  DataServer() : DataServer(Options()) {}
  explicit DataServer(const Options& options) : options_(options) { start(); }
  ~DataServer() { stop(); }
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // "http://127.0.0.1:PORT"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Stores a resource (bypassing the journal).
  void seed(const std::string& path, const std::string& bytes,
            const std::string& type = "application/octet-stream") {
    expect200("PUT", "/_control/res" + path + "?type=" + encode(type), bytes);
  }
  // The stored bytes of path; false when there is none.
  bool stored(const std::string& path, std::string& bytes) const {
    return control("GET", "/_control/res" + path, "", bytes) == 200;
  }
  void remove(const std::string& path) { expect200("DELETE", "/_control/res" + path, ""); }

  void setSwitch(const std::string& path, const DataServerSwitch& s) {
    std::string q = "path=" + encode(path);
    if (!s.method.empty()) q += "&method=" + encode(s.method);
    if (s.status != 0) q += "&status=" + std::to_string(s.status);
    if (!s.type.empty()) q += "&type=" + encode(s.type);
    if (!s.location.empty()) q += "&location=" + encode(s.location);
    if (s.delay > 0) q += "&delay=" + std::to_string(s.delay);
    if (s.truncate >= 0) q += "&truncate=" + std::to_string(s.truncate);
    if (s.drop) q += "&drop=1";
    expect200("POST", "/_control/switch?" + q, s.body);
  }
  void clearSwitches() { expect200("DELETE", "/_control/switch", ""); }

  std::vector<DataServerRequest> journal() const {
    std::string text;
    if (control("GET", "/_control/journal", "", text) != 200)
      throw std::runtime_error("data server: journal unavailable");
    std::vector<DataServerRequest> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      DataServerRequest r;
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      size_t at = 0;
      while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        std::string item = line.substr(at, sp - at);
        at = sp + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        r.fields[decode(item.substr(0, eq))] = decode(item.substr(eq + 1));
      }
      r.method = r.field("method");
      r.path = r.field("path");
      r.query = r.field("query");
      r.bodyLength = std::strtoul(r.field("body_length").c_str(), nullptr, 10);
      r.bodySha256 = r.field("body_sha256");
      r.chunked = r.field("chunked") == "1";
      out.push_back(r);
    }
    return out;
  }
  void clearJournal() { expect200("DELETE", "/_control/journal", ""); }

  // Ends the server (also done by the destructor).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  void start() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("data server: pipe failed");
    std::string script = std::string(VIMO_SOURCE_DIR) + "/scripts/dataserver";
    // --control: the test-control API below, which the server has only when
    // asked (it answers with the same credential).
    std::vector<std::string> args = {"/usr/bin/python3", script, "--port", "0", "--control"};
    // The credential goes through a pipe the server reads as its credential
    // file (descriptor 3), never on its command line.
    int cred[2] = {-1, -1};
    if (options_.auth) {
      if (pipe(cred) != 0) throw std::runtime_error("data server: pipe failed");
      const std::string line = options_.user + ":" + options_.password + "\n";
      if (write(cred[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("data server: cannot hand over the credential");
      close(cred[1]);
      args.insert(args.end(), {"--credentials", "/dev/fd/3"});
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("data server: fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (cred[0] >= 0) {
        dup2(cred[0], 3);
        if (cred[0] != 3) close(cred[0]);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    if (cred[0] >= 0) close(cred[0]);
    std::string line;
    char c;
    struct pollfd pfd = {out[0], POLLIN, 0};
    while (line.size() < 16) {
      if (poll(&pfd, 1, static_cast<int>(vimo4_test::scaled(std::chrono::seconds(20)).count())) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("data server: did not start");
    }
  }

  void expect200(const std::string& method, const std::string& target, const std::string& body) {
    std::string reply;
    if (control(method, target, body, reply) != 200)
      throw std::runtime_error("data server: control request failed: " + method + " " + target);
  }

  // One HTTP/1.0 request to the server over a plain socket; the status, and
  // the answer's body in reply. 0 when the exchange failed.
  int control(const std::string& method, const std::string& target, const std::string& body,
              std::string& reply) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return 0;
    }
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (options_.auth) req += "Authorization: Basic " + base64(options_.user + ":" + options_.password) + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
      ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        close(fd);
        return 0;
      }
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t head = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || head == std::string::npos) return 0;
    reply = answer.substr(head + 4);
    size_t sp = answer.find(' ');
    return std::atoi(answer.c_str() + sp + 1);
  }

  static std::string encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  static std::string base64(const std::string& s) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(s[i]) << 16;
      if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
      if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
      out += digits[(v >> 18) & 63];
      out += digits[(v >> 12) & 63];
      out += i + 1 < s.size() ? digits[(v >> 6) & 63] : '=';
      out += i + 2 < s.size() ? digits[v & 63] : '=';
    }
    return out;
  }

  Options options_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test
}  // namespace vimo4

#endif
