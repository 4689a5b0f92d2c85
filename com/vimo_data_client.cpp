#include "com/vimo_data_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "src/ivf/read_file.h"
#include "tools/log.h"
#include "tools/settings.h"
#include "tools/xml.h"

namespace vimo4 {

// The length and SHA-256 of a body, added to as it streams.
class BodyDigest {
 public:
  BodyDigest() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~BodyDigest() { EVP_MD_CTX_free(ctx_); }
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  void add(const void* data, size_t n) {
    if (n == 0) return;
    length_ += n;
    ok_ = ok_ && EVP_DigestUpdate(ctx_, data, n) == 1;
  }
  // What was added; an unknown identity when the digest could not be made.
  BodyIdentity finish() {
    BodyIdentity out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &size) != 1 || size != 32) return out;
    ok_ = false;  // finished
    static const char kHex[] = "0123456789abcdef";
    out.length = length_;
    for (unsigned int i = 0; i < size; i++) {
      out.sha256 += kHex[md[i] >> 4];
      out.sha256 += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  uint64_t length_ = 0;
  bool ok_ = false;
};

std::string BodyIdentity::text() const { return std::to_string(length) + " " + sha256; }

namespace {

// Error bodies copied to standard error are cut to this many bytes.
const size_t kErrorBodyMax = 4096;

// A body being received: grows geometrically, handed over to a RawData once
// complete.
struct Body {
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  ~Body() { free(data); }
  bool add(const void* ptr, size_t n) {
    if (n > capacity - size) {
      size_t want = capacity < 16384 ? 16384 : capacity;
      while (want - size < n) {
        if (want > SIZE_MAX / 2) return false;
        want *= 2;
      }
      unsigned char* grown = static_cast<unsigned char*>(realloc(data, want));
      if (grown == nullptr) return false;
      data = grown;
      capacity = want;
    }
    memcpy(data + size, ptr, n);
    size += n;
    return true;
  }
  // Appends the body to out (taking the buffer over when out is empty).
  bool moveTo(RawData& out) {
    if (size == 0) return true;
    if (out.data == nullptr) {
      unsigned char* fitted = static_cast<unsigned char*>(realloc(data, size));
      out.data = fitted != nullptr ? fitted : data;
      out.size = size;
      data = nullptr;
      size = capacity = 0;
      return true;
    }
    return out.append(data, size);
  }
};

// Body sink of get: the bytes go to a Body.
size_t callbackRawFnc(char* ptr, size_t size, size_t nmemb, void* userdata) {
  size_t n = size * nmemb;
  return static_cast<Body*>(userdata)->add(ptr, n) ? n : 0;
}

// Body sink of getToFile: only the body of a 200 answer reaches the stream
// (and the digest, when there is one).
struct FileSink {
  CURL* handle;
  FILE* stream;
  BodyDigest* digest;
};

size_t callbackRawFileFnc(char* ptr, size_t size, size_t nmemb, void* userdata) {
  FileSink* sink = static_cast<FileSink*>(userdata);
  long code = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return 0;  // aborts the transfer: an error page is no index
  size_t n = size * nmemb;
  if (sink->digest != nullptr) sink->digest->add(ptr, n);
  size_t written = fwrite(ptr, 1, n, sink->stream);
  if (written < n) vimo4_log(3, "vimo4::callbackRawPipeFnc", nullptr, -1, "Problem writing data to pipe!");
  return written;
}

// Body sink of put, post and del: each chunk up to its first NUL byte.
size_t callbackTextFnc(char* ptr, size_t size, size_t nmemb, void* userdata) {
  size_t n = size * nmemb;
  const void* nul = memchr(ptr, 0, n);
  size_t keep = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - ptr) : n;
  try {
    static_cast<std::string*>(userdata)->append(ptr, keep);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// Request body of put: the RawData from its start.
struct RawReader {
  const RawData* data;
  size_t offset;
};

size_t callbackReadRawFnc(char* buffer, size_t size, size_t nitems, void* userdata) {
  RawReader* r = static_cast<RawReader*>(userdata);
  size_t n = size * nitems;
  size_t left = r->data->size - r->offset;
  if (n > left) n = left;
  if (n > 0) memcpy(buffer, r->data->data + r->offset, n);
  r->offset += n;
  return n;
}

// Request body of putFromFile: the pipe's read end until its end. The end
// of a body whose writer failed is never sent: the transfer is cut instead,
// so that the server stores no part of it. The pipe is read with read(2),
// never through the stream's buffer, and waited on at most a second at a
// time, so that abandon is asked while the writer is slow too.
size_t callbackReadFileFnc(char* buffer, size_t size, size_t nitems, void* userdata) {
  PipeThreadParam* p = static_cast<PipeThreadParam*>(userdata);
  const int fd = fileno(p->fdread);
  ssize_t n;
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    const int r = poll(&ready, 1, 1000);
    if (r < 0 && errno != EINTR) return CURL_READFUNC_ABORT;
    if (r > 0) {
      n = read(fd, buffer, size * nitems);
      if (n >= 0) break;
      if (errno != EINTR && errno != EAGAIN) return CURL_READFUNC_ABORT;
    }
    if (p->abandon && p->abandon()) return CURL_READFUNC_ABORT;
  }
  if (n > 0) {
    if (p->digest != nullptr) p->digest->add(buffer, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  // The writer closes the pipe only once it has said how it ended.
  if (p->written.load() != 1) return CURL_READFUNC_ABORT;
  p->complete.store(true);
  return 0;
}

// Progress function of an upload that may be abandoned: a non-zero answer
// ends the transfer at once. Once the whole body is sent the server may
// have stored it: the answer is waited for.
int abandonWhenAsked(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  PipeThreadParam* p = static_cast<PipeThreadParam*>(clientp);
  if (p->complete.load()) return 0;
  return p->abandon() ? 1 : 0;
}

// Reads a stream to its end, discarding the bytes, so that whoever writes
// into the other end of the pipe never blocks on it.
void drain(FILE* stream) {
  char buf[65536];
  while (fread(buf, 1, sizeof buf, stream) > 0) {
  }
}

// An error body on standard error: one line, its control characters
// escaped, so that no server's answer reads as a line of this program.
void printError(const char* body, size_t n) {
  if (n > kErrorBodyMax) n = kErrorBodyMax;
  std::string line = n > 0 ? vimo4_escape_controls(std::string(body, n)) : std::string();
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
}

// True when the address starts with a URL scheme ("name:" with a letter
// first and letters, digits, "+", "-" or "." after it).
bool hasUrlScheme(const std::string& uri) {
  if (uri.empty() || !isalpha(static_cast<unsigned char>(uri[0]))) return false;
  for (size_t i = 1; i < uri.size(); i++) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    if (c == ':') return true;
    if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Whose address a transfer goes to.
enum class Origin {
  Operator,  // the data server and what the operator names: the credential
             // for the data server's origin, the connect and low-speed limits
  Client     // named by a client of the HTTP service: no credential, a total
             // time-out
};

// The port of this process's HTTP service; 0 when there is none.
std::atomic<int> servedPort{0};

bool isLocalAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    in_addr_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    if ((a >> 24) == 127 || a == INADDR_ANY) return true;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      sockaddr_in v4;
      memset(&v4, 0, sizeof v4);
      v4.sin_family = AF_INET;
      memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return isLocalAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
  } else {
    return false;
  }
  // One of the machine's own interfaces.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // cannot tell: taken as local
  bool local = false;
  for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != address->sa_family) continue;
    if (address->sa_family == AF_INET) {
      local = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    } else {
      local = memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  freeifaddrs(list);
  return local;
}

// Whether an IPv4 address (host order) is one a client-named fetch may
// reach: not "this network" (0/8), private (10/8, 172.16/12, 192.168/16),
// loopback, link-local or multicast.
bool isPublicV4(in_addr_t a) {
  return (a >> 24) != 0 && (a >> 24) != 10 && (a >> 24) != 127 && (a >> 16) != 0xA9FE && (a >> 20) != 0xAC1 &&
         (a >> 16) != 0xC0A8 && (a >> 28) != 0xE;
}

// The same for any address: IPv6 loopback, unspecified, link-local,
// unique-local (fc00::/7) and multicast are not public either, and an
// IPv4-mapped address is judged by its IPv4 address. The machine's own
// addresses are not public whatever their kind.
bool isPublicAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    if (!isPublicV4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr))) return false;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      in_addr_t v4;
      memcpy(&v4, a.s6_addr + 12, 4);
      if (!isPublicV4(ntohl(v4))) return false;
    } else if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
               (a.s6_addr[0] & 0xFE) == 0xFC || IN6_IS_ADDR_MULTICAST(&a)) {
      return false;
    }
  } else {
    return false;
  }
  return !isLocalAddress(address);
}

// Where a client-named fetch was asked to go: the host and port of its
// address, for fetch_allow.
struct ClientTarget {
  std::string host;
  long port = 0;
  bool refused = false;    // an address was refused (and logged)
  bool connected = false;  // an address was allowed
};

// The socket of a client-named fetch: checked once the name is resolved,
// right before each connection, on the very address connected, so that no
// later answer of a name server changes where it goes. Only public
// addresses are reached, and those fetch_allow lists (by the address's host
// and port, or by the address connected and its port); the service's own
// port on this machine never.
curl_socket_t openClientSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  const char* section = "vimo4::VimoDataClient::getClientUri()";
  if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
    vimo4_log(3, section, nullptr, -1, "Refused address: not an IP connection");
    return CURL_SOCKET_BAD;
  }
  const sockaddr* a = &address->addr;
  int to = ntohs(address->family == AF_INET ? reinterpret_cast<const sockaddr_in*>(a)->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  char literal[INET6_ADDRSTRLEN] = "";
  inet_ntop(address->family,
            address->family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr)
                                       : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr),
            literal, sizeof literal);
  ClientTarget* target = static_cast<ClientTarget*>(clientp);
  // One line however many addresses the name has.
  bool logged = target != nullptr && target->refused;
  if (target != nullptr) target->refused = true;  // until the address passes
  int port = servedPort.load();
  if (port != 0 && to == port && isLocalAddress(a)) {
    if (!logged)
      vimo4_log(3, section, nullptr, -1, "Refused address: the service itself (port %d of this machine)", port);
    return CURL_SOCKET_BAD;
  }
  if (!isPublicAddress(a) && !(target != nullptr && fetchAllowed(target->host, target->port)) &&
      !fetchAllowed(literal, to)) {
    if (!logged)
      vimo4_log(3, section, nullptr, -1, "Refused address: %s port %d is not a public address (see fetch_allow)",
                literal, to);
    return CURL_SOCKET_BAD;
  }
  if (target != nullptr) {
    target->refused = logged;
    target->connected = true;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// One transfer handle, with what every request sets: the address (only http
// and https), no redirections, no proxy, no signals, the limits of its
// origin, the credential when that allows it, and the time-out when there is
// one.
class Transfer {
 public:
  Transfer(const std::string& uri, long timeout, const VimoDataClient::Limits& limits,
           Origin origin = Origin::Operator) {
    handle_ = curl_easy_init();
    if (handle_ == nullptr) return;
    url_ = curl_url();
    valid_ = url_ != nullptr && curl_url_set(url_, CURLUPART_URL, uri.c_str(), 0) == CURLUE_OK;
    if (valid_) curl_easy_setopt(handle_, CURLOPT_CURLU, url_);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");  // none, whatever the environment says
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    if (limits.connectTimeout > 0) curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, limits.connectTimeout);
    if (origin == Origin::Client) {
      curl_easy_setopt(handle_, CURLOPT_TIMEOUT, limits.clientTimeout);
      if (valid_) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(url_, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(url_, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
          target_.host = host;
          target_.port = strtol(port, nullptr, 10);
        }
        curl_free(host);
        curl_free(port);
      }
      curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, openClientSocket);
      curl_easy_setopt(handle_, CURLOPT_OPENSOCKETDATA, &target_);
      return;
    }
    if (limits.lowSpeedBytes > 0 && limits.lowSpeedTime > 0) {
      curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
      curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTime);
    }
    if (timeout > 0) curl_easy_setopt(handle_, CURLOPT_TIMEOUT, timeout);
    if (valid_ && isDataServerUri(uri)) {
      Settings s = currentSettings();
      if (!s.user.empty() || !s.password.empty()) {
        curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle_, CURLOPT_USERNAME, s.user.c_str());
        curl_easy_setopt(handle_, CURLOPT_PASSWORD, s.password.c_str());
      }
    }
  }
  ~Transfer() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    if (url_ != nullptr) curl_url_cleanup(url_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }
  // A client-named fetch whose address was refused (the line is logged).
  bool refusedAddress() const { return target_.refused && !target_.connected; }

  // Performs the request: code_ is the HTTP status (0 when none came).
  void perform() {
    result_ = valid_ ? curl_easy_perform(handle_) : CURLE_URL_MALFORMAT;
    code_ = 0;
    if (valid_) curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code_);
  }
  bool ok() const { return result_ == CURLE_OK && code_ == 200; }
  // An answer other than 200 came (as opposed to a failed transfer).
  bool badStatus() const { return code_ != 0 && code_ != 200; }
  long code() const { return code_; }
  CURLcode result() const { return result_; }

 private:
  CURL* handle_ = nullptr;
  CURLU* url_ = nullptr;
  ClientTarget target_;
  bool valid_ = false;
  CURLcode result_ = CURLE_FAILED_INIT;
  long code_ = 0;
};

struct UploadThreadArg {
  VimoDataClient* client;
  PipeThreadParam* param;
};

struct ReaderThreadArg {
  void* (*read_function)(void*);
  read_file_t* file;
  void* result;
};

void* readerThread(void* arg) {
  ReaderThreadArg* a = static_cast<ReaderThreadArg*>(arg);
  a->result = a->read_function(a->file);
  drain(a->file->fdptr);  // the reader may have stopped before the end
  return nullptr;
}

// A pipe with a stream on each end; false (nothing left open) on failure.
bool openPipe(FILE*& rd, FILE*& wr) {
  int fds[2];
  rd = wr = nullptr;
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  rd = fdopen(fds[0], "r");
  if (rd == nullptr) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  wr = fdopen(fds[1], "w");
  if (wr == nullptr) {
    fclose(rd);
    close(fds[1]);
    rd = nullptr;
    return false;
  }
  return true;
}

}  // namespace

bool VimoDataClient::get(const std::string& bufferUri, RawData& buffer, long timeout) {
  Transfer t(bufferUri, timeout, limits_);
  if (t.handle() == nullptr) {
    vimo4_log(3, "vimo4::VimoDataClient::get()", nullptr, -1, "Network could not initialize!");
    return false;
  }
  Body body;
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackRawFnc);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &body);
  t.perform();
  if (t.badStatus()) printError(reinterpret_cast<const char*>(body.data), body.size);
  if (!body.moveTo(buffer)) return false;
  return t.ok();
}

bool VimoDataClient::getRaw(const std::string& entryUri, RawData& data, long timeout) {
  if (get(entryUri, data, timeout)) return true;
  data.clear();
  if (hasUrlScheme(entryUri)) return false;
  vimo4_log(5, "vimo4::VimoDataClient::getRaw()", nullptr, -1, "Reading local file %s",
            vimo4_log_text(entryUri).c_str());
  return data.load(entryUri.c_str());
}

namespace {

// The text rule of getStr: the bytes up to the first NUL byte.
void rawToText(const RawData& raw, std::string& str) {
  try {
    if (raw.data == nullptr) {
      str.clear();
      return;
    }
    const void* nul = memchr(raw.data, 0, raw.size);
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - raw.data)
                              : raw.size;
    str.assign(reinterpret_cast<const char*>(raw.data), n);
  } catch (const std::bad_alloc&) {
    vimo4_log(2, "vimo4::VimoDataClient::getStr", nullptr, -1, "Not enough memory !");
  }
}

}  // namespace

bool VimoDataClient::getStr(const std::string& entryUri, std::string& str, long timeout) {
  RawData raw;
  if (!getRaw(entryUri, raw, timeout)) return false;
  rawToText(raw, str);
  return true;
}

namespace {

// Body sink of getClientUri: a Body that refuses to grow past its cap.
struct CappedBody {
  Body body;
  size_t cap;
  bool over = false;
};

size_t callbackCappedFnc(char* ptr, size_t size, size_t nmemb, void* userdata) {
  CappedBody* b = static_cast<CappedBody*>(userdata);
  size_t n = size * nmemb;
  if (n > b->cap - b->body.size) {
    b->over = true;
    return 0;  // aborts the transfer
  }
  return b->body.add(ptr, n) ? n : 0;
}

// An address as it may appear in a log line.
std::string loggable(const std::string& uri) { return vimo4_log_text(uri); }

bool isHttpUri(const std::string& uri) {
  std::string scheme;
  for (char c : uri) {
    if (c == ':') break;
    scheme += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return hasUrlScheme(uri) && (scheme == "http" || scheme == "https");
}

}  // namespace

bool VimoDataClient::getClientUri(const std::string& uri, RawData& data, size_t maxBytes) {
  const char* section = "vimo4::VimoDataClient::getClientUri()";
  data.clear();
  if (!isHttpUri(uri)) {
    vimo4_log(3, section, nullptr, -1, "Refused address (http and https only): %s", loggable(uri).c_str());
    return false;
  }
  Transfer t(uri, 0, limits_, Origin::Client);
  if (t.handle() == nullptr) {
    vimo4_log(3, section, nullptr, -1, "Network could not initialize!");
    return false;
  }
  CappedBody sink;
  sink.cap = maxBytes;
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackCappedFnc);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(t.handle(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  t.perform();
  if (t.ok()) {
    if (sink.body.moveTo(data)) return true;
    data.clear();
    vimo4_log(3, section, nullptr, -1, "Not enough memory for %s", loggable(uri).c_str());
    return false;
  }
  if (sink.over || t.result() == CURLE_FILESIZE_EXCEEDED)
    vimo4_log(3, section, nullptr, -1, "Answer larger than %zu bytes. Url : %s", maxBytes, loggable(uri).c_str());
  else if (t.badStatus())
    vimo4_log(3, section, nullptr, -1, "Connection error (%ld). Url : %s", t.code(), loggable(uri).c_str());
  else if (!t.refusedAddress())
    vimo4_log(3, section, nullptr, -1, "Socket error (%s). Url : %s", curl_easy_strerror(t.result()),
              loggable(uri).c_str());
  return false;
}

void VimoDataClient::setServedPort(int port) { servedPort.store(port); }

bool VimoDataClient::getClientStr(const std::string& uri, std::string& str, size_t maxBytes) {
  RawData raw;
  if (!getClientUri(uri, raw, maxBytes)) return false;
  rawToText(raw, str);
  return true;
}

bool VimoDataClient::put(const std::string& bufferUri, RawData& buffer, long timeout) {
  const char* section = "vimo4::VimoDataClient::put()";
  Transfer t(bufferUri, timeout, limits_);
  if (t.handle() == nullptr) {
    vimo4_log(3, section, nullptr, -1, "Network could not initialize!");
    return false;
  }
  RawReader reader{&buffer, 0};
  std::string reply;
  curl_easy_setopt(t.handle(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(t.handle(), CURLOPT_READFUNCTION, callbackReadRawFnc);
  curl_easy_setopt(t.handle(), CURLOPT_READDATA, &reader);
  curl_easy_setopt(t.handle(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(buffer.size));
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackTextFnc);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &reply);
  t.perform();
  if (t.ok()) return true;
  printError(reply.data(), reply.size());
  if (t.badStatus())
    vimo4_log(3, section, nullptr, -1, "Connection error (%ld). Url : %s", t.code(), loggable(bufferUri).c_str());
  else
    vimo4_log(3, section, nullptr, -1, "Socket error (%d)!", static_cast<int>(t.result()));
  return false;
}

bool VimoDataClient::updRaw(const std::string& entryUri, RawData& data, long timeout) {
  return put(entryUri, data, timeout);
}

bool VimoDataClient::updStr(const std::string& entryUri, std::string& str, long timeout) {
  RawData raw(-1, str);
  return put(entryUri, raw, timeout);
}

bool VimoDataClient::post(const std::string& serverUri, const std::string& ressourceName,
                          const std::string& ressourceType, RawData& buffer, std::string& uri,
                          long timeout) {
  const char* section = "vimo4::VimoDataClient::post()";
  Transfer t(serverUri, timeout, limits_);
  if (t.handle() == nullptr) {
    vimo4_log(3, section, nullptr, -1, "Network could not initialize!");
    return false;
  }
  curl_mime* form = curl_mime_init(t.handle());
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "fname");
  curl_mime_filename(part, ressourceName.c_str());
  curl_mime_type(part, ressourceType.c_str());
  curl_mime_data(part, buffer.data != nullptr ? reinterpret_cast<const char*>(buffer.data) : "",
                 buffer.size);
  std::string reply;
  curl_easy_setopt(t.handle(), CURLOPT_MIMEPOST, form);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackTextFnc);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &reply);
  t.perform();
  curl_mime_free(form);
  if (!t.ok()) {
    if (t.badStatus()) {
      printError(reply.data(), reply.size());
      vimo4_log(3, section, nullptr, -1, "Connection error (%ld). Url : %s", t.code(), loggable(serverUri).c_str());
    } else {
      vimo4_log(3, section, nullptr, -1, "Socket error!");
    }
    return false;
  }
  // The new-resource reply: exactly one link directly under the body.
  xmlDocPtr doc = xml_read_untrusted(reply);
  if (doc == nullptr) return false;
  bool ok = false;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx != nullptr) {
    xmlXPathRegisterNs(ctx, BAD_CAST "xmlns", BAD_CAST "http://www.w3.org/1999/xhtml");
    ok = xml_get_link_href(ctx, "/xmlns:html/xmlns:body/xmlns:a", uri);
    xmlXPathFreeContext(ctx);
  }
  xmlFreeDoc(doc);
  return ok;
}

bool VimoDataClient::postRaw(const std::string& ressourceNameUri, const std::string& ressourceName,
                             const std::string& mimeType, RawData& data, std::string& entryUri,
                             long timeout) {
  return post(ressourceNameUri, ressourceName, mimeType, data, entryUri, timeout);
}

bool VimoDataClient::postStr(const std::string& ressourceNameUri, const std::string& ressourceName,
                             const std::string& mimeType, std::string& str, std::string& entryUri,
                             long timeout) {
  RawData raw(-1, str);
  return post(ressourceNameUri, ressourceName, mimeType, raw, entryUri, timeout);
}

bool VimoDataClient::del(const std::string& entryUri, long timeout) {
  const char* section = "vimo4::VimoDataClient::del()";
  Transfer t(entryUri, timeout, limits_);
  if (t.handle() == nullptr) {
    vimo4_log(3, section, nullptr, -1, "Network could not initialize!");
    return false;
  }
  std::string reply;
  curl_easy_setopt(t.handle(), CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackTextFnc);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &reply);
  t.perform();
  if (t.ok()) return true;
  if (t.badStatus())
    vimo4_log(3, section, nullptr, -1, "Connection error (%ld). Url : %s", t.code(), loggable(entryUri).c_str());
  else
    vimo4_log(3, section, nullptr, -1, "Socket error!");
  return false;
}

bool VimoDataClient::getToFile(const std::string& bufferUri, FILE* fdwrite, long timeout, BodyDigest* digest) {
  Transfer t(bufferUri, timeout, limits_);
  if (t.handle() == nullptr) {
    vimo4_log(3, "vimo4::VimoDataClient::getPipe()", nullptr, -1, "Network could not initialize!");
    return false;
  }
  FileSink sink{t.handle(), fdwrite, digest};
  curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackRawFileFnc);
  curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &sink);
  t.perform();
  if (t.ok()) return true;
  const char* section = "vimo4::VimoDataClient::get()";
  if (t.badStatus())
    vimo4_log(3, section, nullptr, -1, "Connection error (%ld). Url : %s", t.code(), loggable(bufferUri).c_str());
  else
    vimo4_log(3, section, nullptr, -1, "Socket error 2 : %s !", loggable(bufferUri).c_str());
  return false;
}

void VimoDataClient::putFromFile(void* ptr) {
  PipeThreadParam* p = static_cast<PipeThreadParam*>(ptr);
  const char* section = "vimo4::VimoDataClient::put()";
  const std::string& uri = *p->str[0];
  {
    Transfer t(uri, 0, limits_);
    if (t.handle() == nullptr) {
      vimo4_log(3, section, nullptr, -1, "Network could not initialize!");
    } else {
      std::string reply;
      curl_easy_setopt(t.handle(), CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(t.handle(), CURLOPT_READFUNCTION, callbackReadFileFnc);
      curl_easy_setopt(t.handle(), CURLOPT_READDATA, p);
      curl_easy_setopt(t.handle(), CURLOPT_WRITEFUNCTION, callbackTextFnc);
      curl_easy_setopt(t.handle(), CURLOPT_WRITEDATA, &reply);
      if (p->abandon) {
        curl_easy_setopt(t.handle(), CURLOPT_XFERINFOFUNCTION, abandonWhenAsked);
        curl_easy_setopt(t.handle(), CURLOPT_XFERINFODATA, p);
        curl_easy_setopt(t.handle(), CURLOPT_NOPROGRESS, 0L);
      }
      t.perform();
      if (t.ok()) {
        p->resp = true;
      } else if (p->written.load() == -1) {
        vimo4_log(3, section, nullptr, -1, "Upload cut short: the body could not be written in full. Url : %s",
                  loggable(uri).c_str());
      } else if (t.result() == CURLE_ABORTED_BY_CALLBACK) {
        vimo4_log(3, section, nullptr, -1, "Upload abandoned before it was complete. Url : %s",
                  loggable(uri).c_str());
      } else {
        printError(reply.data(), reply.size());
        // An interim answer ("100 Continue") says nothing of the body.
        p->refused = t.code() >= 300;
        if (t.badStatus())
          vimo4_log(3, section, nullptr, -1, "Connection error (%ld). Url : %s", t.code(), loggable(uri).c_str());
        else
          vimo4_log(3, section, nullptr, -1, "Socket error (%d)!", static_cast<int>(t.result()));
      }
    }
  }
  // The upload may have ended before the writer did: keep reading so that
  // the writer never blocks on a full pipe.
  drain(p->fdread);
}

void* VimoDataClient::putFromFileThread(void* arg) {
  UploadThreadArg* a = static_cast<UploadThreadArg*>(arg);
  a->client->putFromFile(a->param);
  return nullptr;
}

bool VimoDataClient::getPiped(const std::string& entryUri, void* (*read_function)(void*), void** ptr,
                              void* arg, long timeout, BodyIdentity* received) {
  const char* section = "vimo4::VimoDataClient::getPiped";
  vimo4_log(7, section, nullptr, -1, "Start!");
  *ptr = nullptr;
  FILE* rd;
  FILE* wr;
  if (!openPipe(rd, wr)) return false;
  read_file_t file;
  file.fdptr = rd;
  file.descpath = arg != nullptr ? static_cast<read_file_t*>(arg)->descpath : nullptr;
  ReaderThreadArg reader{read_function, &file, nullptr};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, readerThread, &reader) != 0) {
    vimo4_log(3, section, nullptr, -1, "Could not start the pipe reader thread!");
    fclose(wr);
    fclose(rd);
    return false;
  }
  BodyDigest digest;
  bool ok = getToFile(entryUri, wr, timeout, received != nullptr ? &digest : nullptr);
  if (ok && received != nullptr) *received = digest.finish();
  fclose(wr);
  pthread_join(thread, nullptr);
  *ptr = reader.result;
  fclose(rd);
  vimo4_log(7, section, nullptr, -1, "Finish!");
  return ok;
}

bool VimoDataClient::putPiped(const std::string& entryUri, bool (*write_function)(void*, void*), void* ptr,
                              std::function<bool()> abandon, BodyIdentity* sent) {
  FILE* rd;
  FILE* wr;
  if (!openPipe(rd, wr)) return false;
  std::string uri = entryUri;
  PipeThreadParam param;
  param.str.push_back(&uri);
  param.fdread = rd;
  param.resp = false;
  param.abandon = std::move(abandon);
  BodyDigest digest;
  if (sent != nullptr) param.digest = &digest;
  UploadThreadArg arg{this, &param};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, putFromFileThread, &arg) != 0) {
    vimo4_log(3, "vimo4::VimoDataClient::putPiped", nullptr, -1, "Could not start the upload thread!");
    fclose(wr);
    fclose(rd);
    return false;
  }
  // Flushed before the verdict is given, so that a failed flush counts.
  bool whole = write_function(ptr, wr);
  whole = fflush(wr) == 0 && whole;
  param.written.store(whole ? 1 : -1);
  fclose(wr);
  pthread_join(thread, nullptr);
  fclose(rd);
  if ((param.resp || (param.complete.load() && !param.refused)) && sent != nullptr) *sent = digest.finish();
  return param.resp;
}

std::string uuid() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  for (; got < sizeof bytes; got++) bytes[got] = static_cast<unsigned char>(random());
  unsigned int d[8];
  for (int i = 0; i < 8; i++) d[i] = (static_cast<unsigned int>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  char buf[40];
  snprintf(buf, sizeof buf, "%04x%04x-%04x-%04x-%04x-%04x%04x%04x", d[0], d[1], d[2],
           (d[3] & 0x0fff) + 0x4000, (d[4] & 0x3fff) + 0x8000, d[5], d[6], d[7]);
  return buf;
}

}  // namespace vimo4
