#include "com/http/http.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "com/http/callbacks.h"
#include "com/http/pages.h"
#include "com/http/request.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "tools/log.h"
#include "tools/settings.h"

namespace vimo4 {

// The record of the front end being served: written by the constructor
// before the server starts, read by every request.
static std::atomic<Http::Info*> vimo4info{nullptr};

namespace {

// A Core's request for a front end.
std::unique_ptr<FrontEnd> makeHttp(Core* core, Config2* config, Repository2* repository) {
  return std::unique_ptr<FrontEnd>(new Http(core, config, repository));
}

std::string upper(const char* method) {
  std::string m = method != nullptr ? method : "";
  for (char& c : m) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return m;
}

// The request path with runs of "/" collapsed.
std::string collapseSlashes(const char* path) {
  std::string out;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' && !out.empty() && out.back() == '/') continue;
    out += *p;
  }
  return out;
}

// host and port of a "host[:port]" text (port 80 when none is given).
void splitHostPort(const std::string& text, std::string& host, long& port) {
  std::string t = text;
  port = 80;
  size_t colon = t.rfind(':');
  size_t bracket = t.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = strtol(t.c_str() + colon + 1, nullptr, 10);
    t = t.substr(0, colon);
  }
  for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  host = t;
}

// The host of an address as the configuration gives it: scheme, port, path
// and IPv6 brackets left out, lower case.
std::string addressHost(const std::string& address) {
  std::string host = address;
  size_t scheme = host.find("://");
  if (scheme != std::string::npos) host.erase(0, scheme + 3);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host.erase(slash);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.erase(host.find(':'));
  }
  for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return host;
}

bool isIpLiteral(const std::string& host) {
  unsigned char binary[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), binary) == 1 || inet_pton(AF_INET6, host.c_str(), binary) == 1;
}

// Whether a browser may reach the instance under the name of the Host
// header: a page of another site whose name was made to point at this
// machine sends its own name there.
bool knownHost(const char* hostHeader, const Config2* config) {
  if (hostHeader == nullptr) return false;
  std::string host = addressHost(hostHeader);
  if (host.empty()) return false;
  if (host == "localhost" || isIpLiteral(host)) return true;
  if (config == nullptr) return false;
  for (const char* key : {"global_network_addr", "global_server_addr"}) {
    std::string value;
    config->getParam(key, value);
    if (!value.empty() && addressHost(value) == host) return true;
  }
  return false;
}

// Why a browser request may not reach a route that changes the instance;
// empty when it may. A request that carries neither Sec-Fetch-Site nor
// Origin (a script, curl) is not a browser's. A browser's must come from
// the instance's own pages or from the user (Sec-Fetch-Site "same-origin"
// or "none"), under a name of the instance (see knownHost), and an Origin,
// when it is sent, must be the instance's own: http, the host of the Host
// header and the port clients connect to (servedPort; the one the request
// came in on until it is known). A page on another port of the same machine
// is "same-site", not "same-origin".
std::string browserRefusal(const mg_connection* conn, const mg_request_info* ri, const Config2* config,
                           int servedPort) {
  const char* fetchSite = mg_get_header(conn, "Sec-Fetch-Site");
  const char* origin = mg_get_header(conn, "Origin");
  if (fetchSite == nullptr && origin == nullptr) return "";
  const char* hostHeader = mg_get_header(conn, "Host");
  if (!knownHost(hostHeader, config)) return "a host name that is not the instance's";
  if (fetchSite == nullptr || (strcasecmp(fetchSite, "same-origin") != 0 && strcasecmp(fetchSite, "none") != 0))
    return "a request from another site or origin";
  if (origin == nullptr) return "";
  std::string o = origin;
  if (strncasecmp(o.c_str(), "http://", 7) != 0) return "an origin that is not the instance's";
  std::string rest = o.substr(7);
  if (rest.find('/') != std::string::npos) return "an origin that is not the instance's";
  std::string originHost, host;
  long originPort, port;
  splitHostPort(rest, originHost, originPort);
  splitHostPort(hostHeader, host, port);
  if (originHost != host || originPort != (servedPort != 0 ? servedPort : ri->server_port)) return "an origin that is not the instance's";
  return "";
}

// The fixed Atom feed of "/test".
const char kTestFeed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\" xmlns=\"http://www.w3.org/1999/xhtml\""
    " xmlns:openSearch=\"http://a9.com/-/spec/opensearchrss/1.0/\">"
    "  <a:id>urn:uuid:60a76c80-d399-11d9-b93C-0003939e0af6</a:id>"
    "  <a:title>vimo4 atom output</a:title>"
    "  <a:updated>2010-04-19T10:30:00Z</a:updated>"
    "  <a:author>"
    "    <a:name>Instance operator</a:name>"
    "    <a:email>operator@example.org</a:email>"
    "  </a:author>"
    "  <a:entry>"
    "    <a:title>Sample entry</a:title>"
    "    <a:id>urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6a</a:id>"
    "    <a:updated>2010-03-24T10:55:12+01:00</a:updated>"
    "    <a:link rel=\"alternate\" href=\"http://example.org/entries/sample\"/>"
    "    <a:content type=\"xhtml\">"
    "      <div>"
    "        <img src=\"http://example.org/entries/sample-thumbnail.jpg\" alt=\"Sample entry\"/>"
    "        <p>A sample entry of the test feed.</p>"
    "        <a class=\"webview\" href=\"http://example.org/entries/sample\">Suite</a>"
    "      </div>"
    "    </a:content>"
    "  </a:entry>"
    "</a:feed>";

// "/test", GET or POST.
void testCallback(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* /*info*/) {
  writePage(conn, PageFrame{200, "text/html ; charset=\"UTF-8\"", "inline", ""}, kTestFeed);
}

// "/stop", GET.
void stopCallback(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  show_response(conn, 200, "", "", "", "");
  // The main thread, woken by the engine, stops the server, then the engine,
  // then ends the process.
  vimo4_log(5, "vimo4::stopCallback", nullptr, 0, "stop requested");
  if (info != nullptr && info->core != nullptr) info->core->requestStop();
}

// A request handler: writes the whole answer.
using Handler = void (*)(mg_connection*, const mg_request_info*, Http::Info*);

// How a route answers a method it does not take.
enum class Refusal { ErrorPage, PlainPage };

// Where a route's path lies.
enum class Place {
  Home,      // the root path (the prefix itself)
  ToHome,    // "/" or the empty path when they are not the root path
  Prefixed,  // the prefix followed by the path
  Top,       // the path alone, whatever the prefix
};

// One route: where it answers, the name its log lines carry, whether it
// changes the instance (such routes refuse browser requests from other
// sites and origins, see browserRefusal), its
// handlers for GET and POST (null: the method is refused) and how any other
// method is refused.
struct Route {
  Place place;
  const char* path;
  const char* section;
  bool changesState;
  Handler get;
  Handler post;
  Refusal refusal;
};

void homeRoute(mg_connection* conn, const mg_request_info* ri, Http::Info* info) {
  std::string params[4];
  staticCallbackGet(conn, ri, info, false, params);
}

void redirectRoute(mg_connection* conn, const mg_request_info* /*ri*/, Http::Info* info) {
  show_response(conn, 301, "Vimo instance", "", addressPrefix(info->config) + "/", "");
}

// The routes, in the order their paths are tried.
const Route kRoutes[] = {
    {Place::Home, "", "vimo4::staticCallback", false, homeRoute, nullptr, Refusal::ErrorPage},
    {Place::ToHome, "", "vimo4::redirectCallback", false, redirectRoute, nullptr, Refusal::ErrorPage},
    {Place::Prefixed, "/add", "vimo4::addCallback", true, nullptr, addCallbackPost, Refusal::ErrorPage},
    {Place::Prefixed, "/saveLocal", "vimo4::saveLocalCallback", true, nullptr, saveLocalCallbackPost,
     Refusal::ErrorPage},
    {Place::Prefixed, "/save", "vimo4::saveCallback", true, nullptr, saveCallbackPost, Refusal::ErrorPage},
    {Place::Prefixed, "/clear", "vimo4::clearCallback", true, nullptr, clearCallbackPost, Refusal::ErrorPage},
    {Place::Prefixed, "/delete", "vimo4::deleteCallback", true, nullptr, deleteCallbackPost, Refusal::ErrorPage},
    {Place::Prefixed, "/search", "vimo4::searchCallback", false, searchCallbackGet, searchCallbackPost,
     Refusal::ErrorPage},
    {Place::Prefixed, "/config", "vimo4::configCallback", true, nullptr, configCallbackPost, Refusal::ErrorPage},
    {Place::Prefixed, "/list", "vimo4::listCallback", false, listCallbackGet, nullptr, Refusal::ErrorPage},
    {Place::Prefixed, "/reload", "vimo4::reloadCallback", true, nullptr, reloadCallbackPost, Refusal::ErrorPage},
    {Place::Prefixed, "/test", "vimo4::testCallback", false, testCallback, testCallback, Refusal::PlainPage},
    {Place::Top, "/stop", "vimo4::stopCallback", true, stopCallback, nullptr, Refusal::PlainPage},
    {Place::Prefixed, "/stats", "vimo4::statsCallback", false, statsCallbackGet, nullptr, Refusal::ErrorPage},
};

const Route& routeAt(Place place) {
  for (const Route& r : kRoutes)
    if (r.place == place) return r;
  return kRoutes[0];
}

// The route of a request path (runs of "/" collapsed) under the prefix;
// null when none. The root path wins, then the empty path's redirection,
// then the routes' paths, then "/", then the routes' paths with one "/"
// after them.
const Route* findRoute(const std::string& path, const std::string& prefix) {
  if (path == prefix || (path == "/" && prefix.empty()) || (!prefix.empty() && path == prefix + "/"))
    return &routeAt(Place::Home);
  if (path.empty()) return &routeAt(Place::ToHome);
  for (const char* slash : {"", "/"}) {
    for (const Route& r : kRoutes) {
      if (r.place != Place::Prefixed && r.place != Place::Top) continue;
      if (path == (r.place == Place::Top ? std::string() : prefix) + r.path + slash) return &r;
    }
    if (*slash == '\0' && path == "/") return &routeAt(Place::ToHome);
  }
  return nullptr;
}

// The method wrapper of one route: checks the method, runs the handler.
void runRoute(const Route& route, mg_connection* conn, const mg_request_info* ri, Http::Info* info,
              const std::string& prefix) {
  vimo4_log(7, route.section, nullptr, 0, "Start!");
  std::string method = upper(ri->request_method);
  Handler handler = method == "GET" ? route.get : method == "POST" ? route.post : nullptr;
  std::string refusal = route.changesState ? browserRefusal(conn, ri, info->config, info->port.load()) : std::string();
  if (!refusal.empty()) {
    const char* fetchSite = mg_get_header(conn, "Sec-Fetch-Site");
    const char* origin = mg_get_header(conn, "Origin");
    const char* host = mg_get_header(conn, "Host");
    vimo4_log(4, route.section, nullptr, 0,
              "browser request refused (%s): Sec-Fetch-Site \"%s\", Origin \"%s\", Host \"%s\"", refusal.c_str(),
              vimo4_log_text(fetchSite != nullptr ? fetchSite : "").c_str(),
              vimo4_log_text(origin != nullptr ? origin : "").c_str(),
              vimo4_log_text(host != nullptr ? host : "").c_str());
    show_error(conn, 403, "Forbidden", prefix);
  } else if (handler != nullptr) {
    // Counted while it runs: the stop waits for its answer (finishAnswers).
    struct Answering {
      Http::Info* info;
      bool counted;
      ~Answering() {
        if (!counted) return;
        std::lock_guard<std::mutex> lock(info->answeringMutex);
        if (--info->answeringChanges == 0) info->answered.notify_all();
      }
    } answering{info, route.changesState};
    if (answering.counted) {
      std::lock_guard<std::mutex> lock(info->answeringMutex);
      info->answeringChanges++;
    }
    handler(conn, ri, info);
  } else if (route.refusal == Refusal::PlainPage) {
    show_response(conn, 501, "", "", "", "");
  } else {
    show_error(conn, 501, "Not Implemented", prefix);
  }
  vimo4_log(7, route.section, nullptr, 0, "End!");
}

// The route table, run for one request.
void answerRequest(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  Http::Info* info = vimo4info.load();
  if (ri == nullptr || info == nullptr || ri->local_uri_raw == nullptr) {
    show_not_found(conn);
    return;
  }
  std::string prefix = addressPrefix(info->config);
  const Route* route = findRoute(collapseSlashes(ri->local_uri_raw), prefix);
  if (route != nullptr) {
    runRoute(*route, conn, ri, info, prefix);
  } else {
    show_not_found(conn);
  }
}

// The server's worker threads have small stacks (about 100 KiB), too small
// for the XML parser, the stylesheet processor and the HTTP client that the
// handlers run. Each request is therefore answered on a thread of its own
// with a full-size stack, while the worker waits for it.
constexpr size_t kHandlerStack = 8u << 20;

// The allocator arenas of the whole process.
constexpr int kMallocArenas = 4;

// Blocks from this size on (request bodies, the parts and images taken
// from them) are mapped on their own: the memory goes back to the system
// as soon as they are freed, and a chunked body grows without being copied.
// A fixed size: otherwise the allocator raises it after each large block
// freed, up to 32 MiB, and keeps such blocks in its arenas.
constexpr int kMallocMmapThreshold = 1 << 20;

// Bodies from this size on have cost memory that is handed back to the
// system once they are answered.
constexpr long long kTrimAfterBody = 1 << 20;

// Answers the request, then hands back the memory a large body took.
void answerAndTrim(mg_connection* c) {
  answerRequest(c);
  const mg_request_info* ri = mg_get_request_info(c);
  if (ri != nullptr && (ri->content_length >= kTrimAfterBody || mg_get_header(c, "Transfer-Encoding") != nullptr))
    malloc_trim(0);
}

void* answerThread(void* request) {
  static_cast<AnsweredRequest*>(request)->answer(answerAndTrim);
  return nullptr;
}

// The server's request callback: a non-zero answer tells the server that the
// request was answered. The worker waits for the answer, and cuts short a
// body that has not arrived in time.
int event_handler(mg_connection* conn) {
  AnsweredRequest request(conn);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kHandlerStack) == 0 &&
              pthread_create(&thread, &attr, answerThread, &request) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    vimo4_log(3, "http", nullptr, 0, "no thread for a request: answered 503");
    show_response(conn, 503, "", "", "", "");
    stopReading(mg_get_request_info(conn));
    return 1;
  }
  request.waitAnswered();
  pthread_join(thread, nullptr);
  return 1;
}

// What the server says while it starts, kept by the thread that starts it
// (the port set-up runs on that thread): why it cannot listen.
thread_local std::string* serverStartMessages = nullptr;

int keepStartMessage(const mg_connection*, const char* message) {
  if (serverStartMessages == nullptr || message == nullptr) return 0;
  *serverStartMessages += std::string(message) + "\n";
  return 1;
}

// The reason in the server's start messages: the system's text of
// "cannot bind to ADDRESS: N (TEXT)", else its first message.
std::string startFailureReason(const std::string& messages) {
  size_t bind = messages.find("cannot bind to ");
  if (bind != std::string::npos) {
    size_t end = messages.find('\n', bind);
    std::string line = messages.substr(bind, end - bind);
    size_t open = line.rfind('(');
    size_t close = line.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) return line.substr(open + 1, close - open - 1);
    return line;
  }
  std::string first = messages.substr(0, messages.find('\n'));
  return first.empty() ? "the server does not start" : first;
}

}  // namespace

Http::Http(Core* core, Config2* config, Repository2* repository)
    : core(core), config(config), repository(repository), info{core, config, repository} {
  vimo4info.store(&info);

  std::string root, port, prefix, address;
  config->getParam("rsc_ressource_root_path", root);  // no such key: the server serves no files
  config->getParam("global_network_port", port);
  config->getParam("global_network_addr", address);
  prefix = addressPrefix(config);
  ListenAddress where = listenAddress(address);
  auto named = [&where](const std::string& p) { return listeningPlace(where, p); };
  // Whoever started the server reports it and ends.
  auto refuse = [this](const std::string& why) { failed = why; };
  int portNumber = 0;
  if (!listenPort(port, portNumber)) {
    refuse("the HTTP server cannot listen on port \"" + port + "\": it is not a decimal number from 0 to 65535");
    return;
  }
  // An address that does not parse or resolve never falls back to every
  // address.
  if (!where.failure.empty()) {
    refuse("the HTTP server cannot listen on port " + port + ": " + where.failure);
    return;
  }
  // An IPv6 address: this listener takes the connections and the server
  // listens on a free port of 127.0.0.1 behind it.
  std::string listening = listeningPorts(where, port);
  if (where.kind == ListenAddress::Kind::V6) {
    ipv6.reset(new Ipv6Listener());
    std::string why = ipv6->open(where.host, portNumber);
    if (!why.empty()) {
      ipv6.reset();
      refuse("the HTTP server cannot listen on " + named(port) + ": " + why);
      return;
    }
    listening = "127.0.0.1:0";
  }

  // As many connections as the open-file limit leaves room for.
  const long openFiles = openFileLimit();
  ConnectionBounds bounds = connectionBounds(openFiles, ipv6 != nullptr);
  if (bounds.queue < 1) {
    const std::string why = connectionRoom(ipv6 != nullptr);
    ipv6.reset();
    refuse("the HTTP server cannot listen on " + named(port) + ": " + why);
    return;
  }
  if (bounds.workers < ConnectionBounds::kMaxWorkers || (ipv6 && bounds.relays < Ipv6Listener::kMaxConnections) ||
      bounds.queue < ConnectionBounds::kConnectionQueue)
    vimo4_log(4, "http", nullptr, 0,
              "the open-file limit (%ld) leaves room for %d workers%s and %d waiting connections; raise it (ulimit "
              "-n) for more",
              openFiles, bounds.workers,
              ipv6 ? (", " + std::to_string(bounds.relays) + " IPv6 connections").c_str() : "", bounds.queue);

  mg_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.begin_request = event_handler;
  callbacks.log_message = keepStartMessage;
  // Every request goes to the callback, so no document root is given.
  // A client that trickles its request line and headers holds a worker for
  // at most the request time-out; its body has as long again (see
  // AnsweredRequest).
  const std::string timeout = std::to_string(kRequestTimeoutMs);
  const std::string workers = std::to_string(bounds.workers);
  const std::string queue = std::to_string(bounds.queue);
  const char* options[] = {"listening_ports", listening.c_str(), "num_threads", workers.c_str(), "connection_queue",
                           queue.c_str(), "request_timeout_ms", timeout.c_str(), nullptr};
  std::string messages;
  serverStartMessages = &messages;
  ctx = mg_start(&callbacks, nullptr, options);
  serverStartMessages = nullptr;
  mg_server_port ports[4];
  int count = ctx != nullptr ? mg_get_server_ports(ctx, 4, ports) : 0;
  if (ctx == nullptr || count < 1) {
    if (ctx != nullptr) mg_stop(ctx);
    ctx = nullptr;
    ipv6.reset();
    refuse("the HTTP server cannot listen on " + named(port) + ": " + startFailureReason(messages));
    return;
  }
  servedPort = ports[0].port;
  if (ipv6) {
    if (!ipv6->start(ports[0].port, bounds.relays)) {
      mg_stop(ctx);
      ctx = nullptr;
      ipv6.reset();
      refuse("the HTTP server cannot listen on " + named(port) + ": no thread to accept connections");
      return;
    }
    servedPort = ipv6->port();
  }
  VimoDataClient::setServedPort(servedPort);
  info.port = servedPort;
  vimo4_log(5, "http", nullptr, 0, "server http launched on uri: \"%s\", listening on %s", prefix.c_str(),
            named(std::to_string(servedPort)).c_str());
}

void Http::finishAnswers() {
  std::unique_lock<std::mutex> lock(info.answeringMutex);
  if (!info.answered.wait_for(lock, kFinishAnswers, [this] { return info.answeringChanges == 0; }))
    vimo4_log(3, "http", nullptr, 0,
              "%d request(s) that change the instance still unanswered after %lld s: the server stops without "
              "their answers",
              info.answeringChanges, static_cast<long long>(kFinishAnswers.count()));
}

Http::~Http() {
  // The IPv6 listener takes no new connection; the server then answers
  // those it has (and closes them, which ends their relays).
  if (ipv6) ipv6->stopAccepting();
  if (ctx != nullptr) {
    mg_stop(ctx);
    VimoDataClient::setServedPort(0);
  }
  ctx = nullptr;
  ipv6.reset();
  Http::Info* mine = &info;
  vimo4info.compare_exchange_strong(mine, nullptr);
}

void installHttpFrontEnd() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every request runs on a thread of its own: with one allocator arena
    // per thread, the memory of large requests would stay spread over
    // arenas that are never given back. A few arenas are shared instead.
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    mg_init_library(0);
    initStylesheetSecurity();
  });
  Core::setFrontEndFactory(makeHttp);
}

std::string addressPrefix(const Config2* config) {
  std::string raw;
  if (config != nullptr) config->getParam("global_server_addr_prefix", raw);
  std::string out = collapseSlashes(raw.c_str());
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string homeLocation(const Config2* config) {
  std::string prefix = addressPrefix(config);
  return prefix.empty() ? "/" : prefix;
}

}  // namespace vimo4
