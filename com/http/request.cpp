#include "com/http/request.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "com/http/http.h"
#include "tools/log.h"

namespace vimo4 {

std::string requestContentType(const mg_request_info* request_info) {
  std::string type;
  for (int i = 0; i < request_info->num_headers; ++i) {
    const mg_header& h = request_info->http_headers[i];
    if (h.name != nullptr && strcasecmp(h.name, "content-type") == 0) type = h.value != nullptr ? h.value : "";
  }
  return type;
}

namespace {

bool isChunked(const mg_request_info* request_info) {
  for (int i = 0; i < request_info->num_headers; ++i) {
    const mg_header& h = request_info->http_headers[i];
    if (h.name != nullptr && h.value != nullptr && strcasecmp(h.name, "transfer-encoding") == 0 &&
        strcasestr(h.value, "chunked") != nullptr)
      return true;
  }
  return false;
}

// Ends the reading side of the request's connection, so that the server
// does not wait once more for the rest of a body that the client stopped
// sending: its own clean-up reads what remains of the body with the request
// time-out. The connection's socket is the one whose local port is the
// server's and whose peer is the client.
void stopReading(const mg_request_info* ri) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    sockaddr_storage local, peer;
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      continue;
    char address[INET6_ADDRSTRLEN] = "";
    int localPort, peerPort;
    if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
      const sockaddr_in* p = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &p->sin_addr, address, sizeof address);
      peerPort = ntohs(p->sin_port);
      localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
      const sockaddr_in6* p = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &p->sin6_addr, address, sizeof address);
      peerPort = ntohs(p->sin6_port);
      localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    } else {
      continue;
    }
    if (localPort == ri->server_port && peerPort == ri->remote_port && strcmp(address, ri->remote_addr) == 0) {
      shutdown(static_cast<int>(fd), SHUT_RD);
      break;
    }
  }
  closedir(fds);
}

}  // namespace

BodyRead readRequestBody(mg_connection* conn, const mg_request_info* request_info, std::string& out) {
  out.clear();
  long long announced = request_info->content_length;
  if (announced > kMaxRequestBody) return BodyRead::TooLong;
  bool chunked = announced < 0 && isChunked(request_info);
  // Without a length the server hands over no body, however much is asked.
  size_t want = announced >= 0 ? static_cast<size_t>(announced) : chunked ? kMaxRequestBody + 1 : 4096;
  if (announced >= 0) out.reserve(want);
  const size_t step = 1 << 20;
  while (out.size() < want) {
    size_t have = out.size();
    size_t ask = want - have < step ? want - have : step;
    out.resize(have + ask);
    int n = mg_read(conn, &out[have], ask);
    out.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      vimo4_log(4, "vimo4::readRequestBody", nullptr, 0, "reading the request body failed after %zu bytes",
                out.size());
      out.clear();
      return BodyRead::Ok;
    }
    if (n == 0) break;
    // The server hands over what was asked unless the client stopped
    // sending (its request time-out) or closed: asking again would wait a
    // time-out more for each step.
    if (announced >= 0 && static_cast<size_t>(n) < ask) {
      vimo4_log(4, "vimo4::readRequestBody", nullptr, 0, "the request body ended after %zu of %zu bytes",
                out.size(), want);
      stopReading(request_info);
      out.clear();
      return BodyRead::Ok;
    }
  }
  if (chunked && out.size() > static_cast<size_t>(kMaxRequestBody)) {
    out.clear();
    return BodyRead::TooLong;
  }
  return BodyRead::Ok;
}

FormRead readMultipartRequest(mg_connection* conn, const mg_request_info* request_info, MultipartList& form) {
  std::string type = requestContentType(request_info);
  if (type.compare(0, 19, "multipart/form-data") != 0) return FormRead::NotMultipart;
  size_t eq = type.find('=');
  std::string delimiter = "--" + (eq != std::string::npos ? type.substr(eq + 1) : type);
  std::string body;
  if (readRequestBody(conn, request_info, body) == BodyRead::TooLong) return FormRead::TooLong;
  if (!parseMultipartForm(body.data(), static_cast<int>(body.size()), delimiter.c_str(), form.parts))
    return FormRead::TooManyParts;
  return FormRead::Parsed;
}

void show_too_long(mg_connection* conn, const std::string& prefix) {
  show_error(conn, 413, "Request Entity Too Large", prefix);
}

}  // namespace vimo4
