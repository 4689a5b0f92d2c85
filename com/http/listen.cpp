#include "com/http/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vimo4 {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A numeric address in its usual text form; kind V4 or V6, or Every when
// text is no numeric address.
ListenAddress numeric(const std::string& text) {
  ListenAddress out;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return out;
  char buffer[NI_MAXHOST] = "";
  if (found->ai_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, buffer, sizeof buffer);
      out.kind = ListenAddress::Kind::V4;
    } else if (getnameinfo(found->ai_addr, found->ai_addrlen, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) ==
               0) {
      out.kind = ListenAddress::Kind::V6;
    }
  } else if (found->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, buffer, sizeof buffer);
    out.kind = ListenAddress::Kind::V4;
  }
  freeaddrinfo(found);
  out.host = out.kind == ListenAddress::Kind::Every ? "" : buffer;
  return out;
}

// Whether an address that numeric gave (its host in the usual text form)
// is the unspecified one: a zone ("::%1") does not narrow it (the system
// binds every address).
bool unspecified(const ListenAddress& a) {
  return (a.kind == ListenAddress::Kind::V4 && a.host == "0.0.0.0") ||
         (a.kind == ListenAddress::Kind::V6 && a.host.compare(0, a.host.find('%'), "::") == 0);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The host of an instance address's authority as it is written: after any
// user part, before the port, without IPv6 brackets, lower case. The URL
// parser rewrites IPv4 numbers ("0" reads 0.0.0.0); this is the text
// before it does.
std::string writtenHost(std::string authority) {
  size_t user = authority.rfind('@');
  if (user != std::string::npos) authority.erase(0, user + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    authority = close == std::string::npos ? authority.substr(1) : authority.substr(1, close - 1);
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    authority.erase(authority.find(':'));
  }
  return lower(authority);
}

// The host of an instance address as the URL parser reads it (scheme,
// user, port, path, query and fragment left out; an IPv6 literal without
// brackets, with "%zone" where given), lower case; empty for no host. False
// when the address does not parse: why says what the parser found.
// written is the same host as the address writes it (see writtenHost).
bool hostOf(const std::string& address, std::string& host, std::string& written, std::string& why) {
  host.clear();
  written.clear();
  std::string text = address;
  size_t scheme = text.find("://");
  bool hasScheme = scheme != std::string::npos && scheme > 0 &&
                   std::all_of(text.begin(), text.begin() + static_cast<long>(scheme), [](char c) {
                     return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                   });
  if (!hasScheme) text = "http://" + text;
  size_t rest = hasScheme ? scheme + 3 : 7;
  // No host at all ("http://"): as empty as the empty address.
  if (rest == text.size()) return true;
  // An IPv6 literal written without brackets: the whole authority.
  size_t authorityEnd = text.find_first_of("/?#", rest);
  std::string authority =
      text.substr(rest, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - rest);
  written = writtenHost(authority);
  if (std::count(authority.begin(), authority.end(), ':') > 1 && authority.find('[') == std::string::npos &&
      numeric(authority).kind != ListenAddress::Kind::Every) {
    host = lower(authority);
    return true;
  }
  CURLU* url = curl_url();
  if (url == nullptr) {
    why = "no memory to read it";
    return false;
  }
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_HOST, &part, 0);
  if (rc == CURLUE_OK && part != nullptr) {
    host = part;
    curl_free(part);
    part = nullptr;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      if (curl_url_get(url, CURLUPART_ZONEID, &part, 0) == CURLUE_OK && part != nullptr)
        host += "%" + std::string(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  if (rc == CURLUE_NO_HOST) return true;
  if (rc != CURLUE_OK) {
    why = std::string("does not parse (") + lower(curl_url_strerror(rc)) + ")";
    return false;
  }
  host = lower(host);
  return true;
}

}  // namespace

std::vector<std::string> resolveName(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char buffer[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) == 0)
      out.push_back(buffer);
  }
  freeaddrinfo(found);
  return out;
}

ListenAddress listenAddress(const std::string& address, const NameResolver& resolve) {
  ListenAddress every;
  std::string text = trimmed(address);
  if (text.empty()) return every;
  auto refused = [&address](const std::string& why) {
    ListenAddress out;
    out.failure = "the address \"" + address + "\" " + why;
    return out;
  };
  std::string host, written, why;
  if (!hostOf(text, host, written, why)) return refused(why);
  if (host.empty()) return every;
  ListenAddress literal = numeric(host);
  if (literal.kind != ListenAddress::Kind::Every && unspecified(literal)) {
    // Every address only when it is asked for as such: "0", "0x0",
    // "::ffff:0:0" or "::%1" are more likely slips than that wish.
    if (written == "0.0.0.0" || written == "::") return every;
    return refused("is the unspecified address written otherwise than 0.0.0.0 or :: (only those two forms listen on "
                   "every address)");
  }
  if (literal.kind != ListenAddress::Kind::Every) return literal;

  // A name: the names of loopback are never asked of a name server.
  std::string name = host;
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (name == "localhost" || endsWith(name, ".localhost")) return {ListenAddress::Kind::V4, "127.0.0.1", ""};
  if (name == "ip6-localhost" || name == "ip6-loopback") return {ListenAddress::Kind::V6, "::1", ""};
  std::vector<std::string> addresses = resolve ? resolve(name) : std::vector<std::string>();
  ListenAddress first4, first6;
  for (const std::string& a : addresses) {
    ListenAddress n = numeric(a);
    // Only the unspecified address written as such means every address.
    if (unspecified(n)) return refused("names " + name + ", which resolves to the unspecified address " + n.host);
    if (n.kind == ListenAddress::Kind::V4 && first4.host.empty()) first4 = n;
    if (n.kind == ListenAddress::Kind::V6 && first6.host.empty()) first6 = n;
  }
  if (first4.host.empty() && first6.host.empty()) return refused("names " + name + ", which does not resolve");
  return first4.host.empty() ? first6 : first4;
}

bool listenPort(const std::string& text, int& port) {
  std::string digits = trimmed(text);
  if (digits.empty()) return false;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<int>(value);
  return true;
}

std::string listeningPorts(const ListenAddress& where, const std::string& port) {
  switch (where.kind) {
    case ListenAddress::Kind::V4:
      return where.host + ":" + port;
    case ListenAddress::Kind::V6:
      return "[" + where.host + "]:" + port;
    case ListenAddress::Kind::Every:
      break;
  }
  return port;
}

std::string listeningPlace(const ListenAddress& where, const std::string& port) {
  return where.kind == ListenAddress::Kind::Every ? "every address, port " + port : listeningPorts(where, port);
}

std::string listenProbe(const ListenAddress& where, int port) {
  if (port == 0 || !where.failure.empty()) return "";
  sockaddr_storage at;
  memset(&at, 0, sizeof at);
  socklen_t length = 0;
  const bool v6 = where.kind == ListenAddress::Kind::V6;
  addrinfo* found = nullptr;
  if (v6) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    int rc = getaddrinfo(where.host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) return rc != 0 ? gai_strerror(rc) : "no such address";
    memcpy(&at, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    reinterpret_cast<sockaddr_in6*>(&at)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&at);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (where.kind == ListenAddress::Kind::V4 && inet_pton(AF_INET, where.host.c_str(), &a->sin_addr) != 1)
      return "no such address";
    length = sizeof *a;
  }
  int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerror(errno);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  std::string why;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), length) != 0) why = strerror(errno);
  close(fd);
  return why;
}

ConnectionBounds connectionBounds(long openFiles, bool ipv6) {
  ConnectionBounds b;
  const long available = openFiles - ConnectionBounds::kReservedFiles - ConnectionBounds::kConnectionQueue;
  // Two descriptors per worker; with relays, half of what is left for them.
  const long workers = available / (ipv6 ? 4 : 2);
  b.workers = static_cast<int>(std::max(1L, std::min(workers, static_cast<long>(ConnectionBounds::kMaxWorkers))));
  if (ipv6) {
    const long relays = (available - 2L * b.workers) / 2;
    b.relays = static_cast<int>(std::max(1L, std::min(relays, static_cast<long>(Ipv6Listener::kMaxConnections))));
  }
  // Each worker's connection and its request's file, each relay's two
  // descriptors, and the connection the server holds while its queue is
  // full: what is left below the limit is the queue.
  const long left = openFiles - ConnectionBounds::kLowLimitFiles - 2L * b.workers - 2L * b.relays - 1;
  b.queue = static_cast<int>(std::max(0L, std::min(left, static_cast<long>(ConnectionBounds::kConnectionQueue))));
  return b;
}

long openFileLimit() {
  rlimit files;
  return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? static_cast<long>(files.rlim_cur)
                                                                                  : 1L << 20;
}

std::string connectionRoom(bool ipv6) {
  const long limit = openFileLimit();
  if (connectionBounds(limit, ipv6).queue >= 1) return "";
  return "the open-file limit (" + std::to_string(limit) +
         ") leaves no descriptor for its connections; raise it (ulimit -n)";
}

// The IPv6 listener.

namespace {

// A relay thread's stack: it only copies through a small buffer.
constexpr size_t kRelayStack = 128 * 1024;
// A side that takes nothing for this long is given up.
constexpr int kSendTimeoutSeconds = 30;
// How long the listener waits for a descriptor when it has none.
constexpr int kNoDescriptorWaitMs = 100;

struct RelayArgs {
  Ipv6Listener* listener;
  int client;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void closePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

std::string Ipv6Listener::open(const std::string& host, int port) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return gai_strerror(rc);
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return strerror(errno);
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    freeaddrinfo(found);
    close(fd);
    return strerror(err);
  }
  freeaddrinfo(found);
  sockaddr_in6 bound;
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    int err = errno;
    close(fd);
    return strerror(err);
  }
  listenFd = fd;
  boundPort = ntohs(bound.sin6_port);
  return "";
}

bool Ipv6Listener::startThread(void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, kRelayStack) == 0 && pthread_create(&thread, &attr, body, arg) == 0;
  pthread_attr_destroy(&attr);
  if (ok && body == acceptThread) acceptor = thread;
  if (ok && body != acceptThread) pthread_detach(thread);
  return ok;
}

bool Ipv6Listener::start(int inner, int bound) {
  if (listenFd < 0 || accepting) return false;
  innerPort = inner;
  maxConnections = std::max(1, std::min(bound, kMaxConnections));
  if (pipe2(acceptWake, O_CLOEXEC) != 0) return false;
  if (pipe2(relayWake, O_CLOEXEC) != 0) {
    closePipe(acceptWake);
    return false;
  }
  accepting = startThread(acceptThread, this);
  return accepting;
}

void* Ipv6Listener::acceptThread(void* self) {
  static_cast<Ipv6Listener*>(self)->acceptLoop();
  return nullptr;
}

void Ipv6Listener::acceptLoop() {
  for (;;) {
    // At the bound, connections wait in the listening queue, as they do
    // for the server itself when all its workers are busy.
    {
      std::unique_lock<std::mutex> lock(mutex);
      idle.wait(lock, [this] { return threads < maxConnections || stopping; });
      if (stopping) return;
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {acceptWake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // No descriptor (or memory) to accept with: the connection stays
      // pending, so trying again at once would spin. A relay that ends
      // gives one back; another part of the process may, too.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::unique_lock<std::mutex> lock(mutex);
        const int running = threads;
        idle.wait_for(lock, std::chrono::milliseconds(kNoDescriptorWaitMs),
                      [this, running] { return threads < running || stopping; });
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads++;
    }
    RelayArgs* args = new RelayArgs{this, client};
    if (!startThread(relayThread, args)) {
      delete args;
      close(client);
      std::lock_guard<std::mutex> lock(mutex);
      threads--;
      idle.notify_all();
    }
  }
}

void* Ipv6Listener::relayThread(void* arg) {
  RelayArgs* args = static_cast<RelayArgs*>(arg);
  Ipv6Listener* self = args->listener;
  int client = args->client;
  delete args;
  self->relay(client);
  std::lock_guard<std::mutex> lock(self->mutex);
  self->threads--;
  self->idle.notify_all();
  return nullptr;
}

void Ipv6Listener::relay(int client) {
  int inner = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(innerPort));
  if (inner < 0 || connect(inner, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (inner >= 0) close(inner);
    close(client);
    return;
  }
  timeval timeout = {kSendTimeoutSeconds, 0};
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(inner, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // open[0]: client to server still flowing; open[1]: server to client.
  // The relay ends when the server closes, or on an error of either side.
  bool open[2] = {true, true};
  int from[2] = {client, inner}, into[2] = {inner, client};
  char buffer[16384];
  while (open[0] || open[1]) {
    pollfd fds[3] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? inner : -1, POLLIN, 0},
                     {relayWake[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    bool ended = false;
    for (int side = 0; side < 2 && !ended; ++side) {
      if (!open[side] || fds[side].revents == 0) continue;
      ssize_t n = recv(from[side], buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ended = true;
      } else if (n == 0 && side == 1) {
        // The server closes after its answer: nothing more goes either way.
        ended = true;
      } else if (n == 0) {
        // The client sent all it sends; its answer still comes.
        open[side] = false;
        shutdown(into[side], SHUT_WR);
      } else if (!writeAll(into[side], buffer, static_cast<size_t>(n))) {
        ended = true;
      }
    }
    if (ended) break;
  }
  close(client);
  close(inner);
}

void Ipv6Listener::stopAccepting() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  idle.notify_all();
  if (accepting) {
    close(acceptWake[1]);
    acceptWake[1] = -1;
    pthread_join(acceptor, nullptr);
    accepting = false;
  }
  if (listenFd >= 0) close(listenFd);
  listenFd = -1;
}

void Ipv6Listener::finish() {
  stopAccepting();
  if (relayWake[1] >= 0) {
    close(relayWake[1]);
    relayWake[1] = -1;
  }
  std::unique_lock<std::mutex> lock(mutex);
  idle.wait(lock, [this] { return threads == 0; });
  lock.unlock();
  closePipe(acceptWake);
  closePipe(relayWake);
}

Ipv6Listener::~Ipv6Listener() { finish(); }

}  // namespace vimo4
