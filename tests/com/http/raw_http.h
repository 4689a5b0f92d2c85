// A minimal HTTP client for the service's tests: sends the request bytes as
// given over a loopback TCP connection and reads the answer until the server
// closes the connection (every answer of the service is HTTP/1.0 without
// Content-Length). Paths, methods and bodies go out unchanged, so malformed
// and unusual requests can be sent too.
#ifndef VIMO_TESTS_COM_HTTP_RAW_HTTP_H
#define VIMO_TESTS_COM_HTTP_RAW_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/timing.h"

namespace vimo4_test {

struct HttpAnswer {
  bool ok = false;                            // a status line arrived
  std::string raw;                            // every byte received
  std::string statusLine;                     // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  bool has(const std::string& lowerName) const {
    for (const auto& h : headers)
      if (h.first == lowerName) return true;
    return false;
  }
  std::string header(const std::string& lowerName) const {
    for (const auto& h : headers)
      if (h.first == lowerName) return h.second;
    return "";
  }
};

inline HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  size_t end = raw.find("\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return a;
  a.ok = true;
  a.statusLine = raw.substr(0, end);
  size_t sp = a.statusLine.find(' ');
  if (sp != std::string::npos) a.status = std::atoi(a.statusLine.c_str() + sp + 1);
  size_t pos = end + 2;
  while (pos < raw.size()) {
    size_t e = raw.find("\r\n", pos);
    if (e == std::string::npos) break;
    if (e == pos) {
      pos += 2;
      break;
    }
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    a.headers.emplace_back(name, value);
    pos = e + 2;
  }
  a.body = raw.substr(pos < raw.size() ? pos : raw.size());
  return a;
}

// Sends request (whole bytes) and reads until the connection closes; a
// connection silent for timeoutSeconds (scaled, see timing.h) is given up.
inline HttpAnswer rawRequest(int port, const std::string& request, int timeoutSeconds = 60) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv = {scaledSeconds(timeoutSeconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Nothing more comes: a server waiting for the rest of an announced body
    // sees the end at once.
    shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return parseAnswer(raw);
}

// A request with the usual headers: Host, then the extra header lines (each
// ending with CR LF), Content-Length when a body is given.
inline std::string makeRequest(const std::string& method, const std::string& target, int port,
                               const std::string& extraHeaders = "", const std::string* body = nullptr) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                  extraHeaders;
  if (body != nullptr) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  if (body != nullptr) r += *body;
  return r;
}

// One field of a multipart body.
struct FormField {
  std::string name;
  std::string value;
  std::string filename;  // non-empty: a file field
};

inline const std::string& testBoundary() {
  static const std::string b = "----vimoTestBoundary7MA4YWxk";
  return b;
}

inline std::string multipartBody(const std::vector<FormField>& fields) {
  std::string body;
  for (const FormField& f : fields) {
    body += "--" + testBoundary() + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) body += "; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  body += "--" + testBoundary() + "--\r\n";
  return body;
}

inline std::string multipartHeader() {
  return "Content-Type: multipart/form-data; boundary=" + testBoundary() + "\r\n";
}

// A POST of a multipart form.
inline HttpAnswer postForm(int port, const std::string& target, const std::vector<FormField>& fields,
                           const std::string& extraHeaders = "") {
  std::string body = multipartBody(fields);
  return rawRequest(port, makeRequest("POST", target, port, multipartHeader() + extraHeaders, &body));
}

inline HttpAnswer get(int port, const std::string& target, const std::string& extraHeaders = "") {
  return rawRequest(port, makeRequest("GET", target, port, extraHeaders));
}

}  // namespace vimo4_test

#endif
