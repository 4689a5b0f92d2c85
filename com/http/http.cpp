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
#include "com/http/html_escape.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "tools/log.h"
#include "tools/settings.h"

namespace vimo4 {

// The record of the front end being served: written by the constructor
// before the server starts, read by every request.
static std::atomic<Http::Info*> vimo4info{nullptr};

namespace {

const char* const kCrlf = "\r\n";

// The logo of the header block: a small blue square.
const char kLogoPng[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mOQ3vCMJMQwqmFU"
    "w/DVAABm2rEQvzkKBwAAAABJRU5ErkJggg==";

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

// Whether a browser sent the request on behalf of another site's page.
bool crossSite(const mg_connection* conn, const Config2* config) {
  const char* fetchSite = mg_get_header(conn, "Sec-Fetch-Site");
  if (fetchSite != nullptr && strcasecmp(fetchSite, "cross-site") == 0) return true;
  const char* origin = mg_get_header(conn, "Origin");
  const char* hostHeader = mg_get_header(conn, "Host");
  if ((origin != nullptr || fetchSite != nullptr) && !knownHost(hostHeader, config)) return true;
  if (origin == nullptr) return false;
  if (hostHeader == nullptr) return true;
  std::string o = origin;
  size_t scheme = o.find("://");
  if (scheme == std::string::npos) return true;  // "null" and the like
  std::string rest = o.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  std::string originHost, host;
  long originPort, port;
  splitHostPort(rest, originHost, originPort);
  if (strncasecmp(o.c_str(), "https://", 8) == 0 && rest.find(':') == std::string::npos) originPort = 443;
  splitHostPort(hostHeader, host, port);
  return originHost != host || originPort != port;
}

// The routes of the table, in the order they are tried.
enum class Route {
  Static, Redirect, Add, SaveLocal, Save, Clear, Delete, Search, Config, List, Reload, Test, Stop, Stats
};

const char* routeName(Route r) {
  switch (r) {
    case Route::Static: return "vimo4::staticCallback";
    case Route::Redirect: return "vimo4::redirectCallback";
    case Route::Add: return "vimo4::addCallback";
    case Route::SaveLocal: return "vimo4::saveLocalCallback";
    case Route::Save: return "vimo4::saveCallback";
    case Route::Clear: return "vimo4::clearCallback";
    case Route::Delete: return "vimo4::deleteCallback";
    case Route::Search: return "vimo4::searchCallback";
    case Route::Config: return "vimo4::configCallback";
    case Route::List: return "vimo4::listCallback";
    case Route::Reload: return "vimo4::reloadCallback";
    case Route::Test: return "vimo4::testCallback";
    case Route::Stop: return "vimo4::stopCallback";
    case Route::Stats: return "vimo4::statsCallback";
  }
  return "";
}

// Routes that change the instance (and "/stop") refuse cross-site requests.
bool stateChanging(Route r) {
  switch (r) {
    case Route::Add: case Route::SaveLocal: case Route::Save: case Route::Clear:
    case Route::Delete: case Route::Config: case Route::Reload: case Route::Stop:
      return true;
    default:
      return false;
  }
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

void testFeed(mg_connection* conn) {
  std::string out = "HTTP/1.0 200 OK\r\nContent-Disposition: inline\r\n"
                    "Content-Type: text/html ; charset=\"UTF-8\"\r\n\r\n";
  out += kTestFeed;
  writeAll(conn, out);
}

void testCallback(mg_connection* conn, const mg_request_info* request_info, void* /*user_data*/) {
  std::string method = upper(request_info->request_method);
  if (method == "GET" || method == "POST") {
    testFeed(conn);
  } else {
    show_response(conn, 501, "", "", "", "");
  }
}

void stopCallback(mg_connection* conn, const mg_request_info* request_info, void* user_data) {
  std::string method = upper(request_info->request_method);
  if (method != "GET") {
    show_response(conn, 501, "", "", "", "");
    return;
  }
  show_response(conn, 200, "", "", "", "");
  // The main thread, woken by the engine, stops the server, then the engine,
  // then ends the process.
  Http::Info* info = static_cast<Http::Info*>(user_data);
  vimo4_log(5, "vimo4::stopCallback", nullptr, 0, "stop requested");
  if (info != nullptr && info->core != nullptr) info->core->requestStop();
}

// The method wrapper of one route: checks the method, runs the handler.
void runRoute(Route route, mg_connection* conn, const mg_request_info* ri, Http::Info* info) {
  const char* section = routeName(route);
  vimo4_log(7, section, nullptr, 0, "Start!");
  std::string method = upper(ri->request_method);
  if (stateChanging(route) && crossSite(conn, info->config)) {
    show_error(conn, 403, "Forbidden");
  } else {
    switch (route) {
      case Route::Static:
        if (method == "GET") {
          std::string params[4];
          staticCallbackGet(conn, ri, info, false, params);
        } else {
          show_error(conn, 501, "Not Implemented");
        }
        break;
      case Route::Redirect:
        if (method == "GET") {
          show_response(conn, 301, "Vimo instance", "", addressPrefix(info->config) + "/", "");
        } else {
          show_error(conn, 501, "Not Implemented");
        }
        break;
      case Route::Search:
        if (method == "POST") {
          searchCallbackPost(conn, ri, info);
        } else if (method == "GET") {
          searchCallbackGet(conn, ri, info);
        } else {
          show_error(conn, 501, "Not Implemented");
        }
        break;
      case Route::List:
      case Route::Stats: {
        if (method != "GET") {
          show_error(conn, 501, "Not Implemented");
        } else if (route == Route::List) {
          listCallbackGet(conn, ri, info);
        } else {
          statsCallbackGet(conn, ri, info);
        }
        break;
      }
      case Route::Test:
        testCallback(conn, ri, info);
        break;
      case Route::Stop:
        stopCallback(conn, ri, info);
        break;
      default: {
        if (method != "POST") {
          show_error(conn, 501, "Not Implemented");
          break;
        }
        switch (route) {
          case Route::Add: addCallbackPost(conn, ri, info); break;
          case Route::SaveLocal: saveLocalCallbackPost(conn, ri, info); break;
          case Route::Save: saveCallbackPost(conn, ri, info); break;
          case Route::Clear: clearCallbackPost(conn, ri, info); break;
          case Route::Delete: deleteCallbackPost(conn, ri, info); break;
          case Route::Config: configCallbackPost(conn, ri, info); break;
          case Route::Reload: reloadCallbackPost(conn, ri, info); break;
          default: break;
        }
      }
    }
  }
  vimo4_log(7, section, nullptr, 0, "End!");
}

// The route table, run for one request.
void answerRequest(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  Http::Info* info = vimo4info.load();
  if (ri == nullptr || info == nullptr || ri->local_uri_raw == nullptr) {
    show_not_found(conn);
    return;
  }
  std::string path = collapseSlashes(ri->local_uri_raw);
  std::string prefix = addressPrefix(info->config);
  const std::string& root = prefix;

  static const struct {
    const char* name;
    Route route;
  } kRoutes[] = {{"/add", Route::Add},         {"/saveLocal", Route::SaveLocal}, {"/save", Route::Save},
                 {"/clear", Route::Clear},     {"/delete", Route::Delete},       {"/search", Route::Search},
                 {"/config", Route::Config},   {"/list", Route::List},           {"/reload", Route::Reload},
                 {"/test", Route::Test},       {"/stop", Route::Stop},           {"/stats", Route::Stats}};
  auto routePath = [&prefix](Route route, const char* name) {
    return route == Route::Stop ? std::string(name) : prefix + name;
  };

  bool found = false;
  Route route = Route::Static;
  if (path == root || (path.empty() && root == "/") || (path == "/" && root.empty()) ||
      (!prefix.empty() && path == prefix + "/")) {
    found = true;
  } else if (path.empty()) {
    route = Route::Redirect;
    found = true;
  }
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (const auto& r : kRoutes) {
      if (path == routePath(r.route, r.name) + (pass == 1 ? "/" : "")) {
        route = r.route;
        found = true;
        break;
      }
    }
    if (!found && pass == 0 && path == "/") {
      route = Route::Redirect;
      found = true;
    }
  }
  if (found) {
    runRoute(route, conn, ri, info);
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

// Bodies from this size on have cost memory that is handed back to the
// system once they are answered.
constexpr long long kTrimAfterBody = 1 << 20;

void* answerThread(void* conn) {
  mg_connection* c = static_cast<mg_connection*>(conn);
  answerRequest(c);
  const mg_request_info* ri = mg_get_request_info(c);
  if (ri != nullptr && (ri->content_length >= kTrimAfterBody || mg_get_header(c, "Transfer-Encoding") != nullptr))
    malloc_trim(0);
  return nullptr;
}

// The server's request callback: a non-zero answer tells the server that the
// request was answered.
int event_handler(mg_connection* conn) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kHandlerStack) == 0 &&
              pthread_create(&thread, &attr, answerThread, conn) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    vimo4_log(3, "http", nullptr, 0, "no thread for a request: answered 503");
    show_response(conn, 503, "", "", "", "");
    return 1;
  }
  pthread_join(thread, nullptr);
  return 1;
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
  std::string listening = listeningPorts(address, port);

  mg_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.begin_request = event_handler;
  // Every request goes to the callback, so no document root is given.
  // A client that trickles its request line, headers or body holds a worker
  // for at most this long.
  const char* options[] = {"listening_ports", listening.c_str(), "num_threads", "300", "request_timeout_ms",
                           "10000", nullptr};
  ctx = mg_start(&callbacks, nullptr, options);
  if (ctx == nullptr) {
    vimo4_log(3, "http", nullptr, 0, "server http could not listen on %s", listening.c_str());
    return;
  }
  mg_server_port ports[4];
  int count = mg_get_server_ports(ctx, 4, ports);
  if (count > 0) VimoDataClient::setServedPort(ports[0].port);
  vimo4_log(5, "http", nullptr, 0, "server http launched on uri: \"%s\", listening on %s", prefix.c_str(),
            listening.find(':') == std::string::npos ? ("every address, port " + listening).c_str()
                                                     : listening.c_str());
}

Http::~Http() {
  if (ctx != nullptr) {
    mg_stop(ctx);
    VimoDataClient::setServedPort(0);
  }
  ctx = nullptr;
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
    mg_init_library(0);
    initStylesheetSecurity();
  });
  Core::setFrontEndFactory(makeHttp);
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status " + std::to_string(status);
  }
}

std::string listeningPorts(const std::string& address, const std::string& port) {
  std::string host = address;
  if (strncasecmp(host.c_str(), "http://", 7) == 0) host.erase(0, 7);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return port;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.erase(host.find(':'));  // the port comes from global_network_port
  }
  unsigned char binary[sizeof(in6_addr)];
  if (strcasecmp(host.c_str(), "localhost") == 0) return "127.0.0.1:" + port;
  if (inet_pton(AF_INET, host.c_str(), binary) == 1) return host + ":" + port;
  if (inet_pton(AF_INET6, host.c_str(), binary) == 1) return "[" + host + "]:" + port;
  return port;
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

void writeAll(mg_connection* conn, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = mg_write(conn, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void show_response(mg_connection* conn, int status, const std::string& title, const std::string& body,
                   const std::string& location, const std::string& htmlhead) {
  vimo4_log(7, "vimo4::show_response", nullptr, 0, "Start!");
  bool redirect = status == 301 || status == 302 || status == 303;
  if (redirect && location.find_first_of("\r\n") != std::string::npos) {
    vimo4_log(3, "vimo4::show_response", nullptr, 0, "a redirection to an address holding a line end is refused");
    show_response(conn, 500, "", "", "", "");
    return;
  }
  std::string reason = reasonPhrase(status);
  std::string out;
  out.reserve(body.size() + htmlhead.size() + 512);
  out += "HTTP/1.0 " + std::to_string(status) + " " + reason + kCrlf;
  out += std::string("Content-Type: text/html") + kCrlf;
  if (redirect) out += "Location: " + location + kCrlf;
  out += kCrlf;
  out += std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + kCrlf;
  out += std::string("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                     "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">") + kCrlf;
  out += std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\">") + kCrlf;
  out += std::string("  <head>") + kCrlf;
  out += std::string("   <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>") + kCrlf;
  out += "    <title>" + (title.empty() ? reason : title) + "</title>" + kCrlf;
  if (!htmlhead.empty()) out += htmlhead + kCrlf;
  out += std::string("  </head>") + kCrlf;
  out += "  <body>\n";
  out += (body.empty() ? reason : body) + kCrlf;
  out += std::string("  </body>") + kCrlf;
  out += std::string("</html>") + kCrlf;
  writeAll(conn, out);
  vimo4_log(7, "vimo4::show_response", nullptr, 0, "End!");
}

std::string html_bodyheader(const std::string& title, bool logo) {
  std::string out = "    <div class=\"header\" >\n";
  if (logo) {
    out += std::string("      <img src=\"") + kLogoPng + "\" alt=\"VIMO logo\" />\n";
    out += "      <br />\n";
  }
  out += "      <h2>" + title + "</h2>\n";
  out += "    </div>\n";
  out += "    <hr />\n";
  return out;
}

void show_error(mg_connection* conn, int code, const std::string& message) {
  Http::Info* info = vimo4info.load();
  std::string prefix = escapeAttr(addressPrefix(info != nullptr ? info->config : nullptr));
  std::string help = escapeAttr(currentSettings().helpUrl);
  std::string body = html_bodyheader("Vimo: " + message, false);
  body += "    <div class=\"vimo-response\" >\n";
  body += "      <a href=\"" + prefix + "/\" >Back to home page</a>&nbsp;&nbsp;&nbsp;\n";
  body += "      <a href=\"" + help + "\" >FAQ page</a>\n";
  body += "      <br /><br />\n";
  body += "      <span class='status'>FAILED</span>\n";
  body += "      <br />\n";
  body += "      <span class='message'>" + message + "</span>\n";
  body += "   </div>";
  show_response(conn, code, message, body, "", "");
}

void show_not_found(mg_connection* conn) {
  std::string head =
      "<style type=\"text/css\">\n"
      "body { width: 100%; float: left; background-color: #1aa4d3;\n"
      "  background-image: url(\"data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg' width='1' "
      "height='25'%3E%3ClinearGradient id='g' x2='0' y2='1'%3E%3Cstop offset='0' stop-color='%231aa4d3'/%3E%3Cstop "
      "offset='1' stop-color='%231bb1e4'/%3E%3C/linearGradient%3E%3Crect width='1' height='25' fill='url(%23g)'/%3E%3C/svg%3E\");\n"
      "  background-image: -webkit-linear-gradient(top, #1aa4d3, #1bb1e4);\n"
      "  background-image: -moz-linear-gradient(top, #1aa4d3, #1bb1e4);\n"
      "  background-image: -o-linear-gradient(top, #1aa4d3, #1bb1e4);\n"
      "  background-image: linear-gradient(to bottom, #1aa4d3, #1bb1e4);\n"
      "  background-size: 100% 25px; background-repeat: no-repeat; background-position: 0 95px; }\n"
      "#main { font-family: Helvetica, sans-serif; width: 1024px; margin-left: auto; margin-right: auto; }\n"
      "#trait_bleu { width: 100%; float: left; height: 26px; }\n"
      "#submain { margin-top: 75px; clear: both; float: left; width: 100%; }\n"
      "#submain h1 { font-family: 'Open Sans', Arial, sans-serif; font-weight: 200; font-size: 50px; "
      "color: #1AB3E6; text-align: center; margin: 0 0 20px 0; }\n"
      "#submain p { font-family: Helvetica, Arial, sans-serif; font-weight: normal; font-size: 16px; "
      "color: #000; text-align: center; margin: 0 0 20px 0; }\n"
      "p#bg { padding-bottom: 40px; }\n"
      "p#bg img { display: block; margin: 40px auto 0 auto; }\n"
      "</style>\n"
      "<script type=\"text/javascript\">\n";
  std::string account = currentSettings().analyticsAccount;
  if (!account.empty()) {
    // The account goes into a script string: only characters an account
    // identifier holds are kept.
    std::string safe;
    for (char c : account)
      if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') safe += c;
    head +=
        "// <![CDATA[\n"
        "window.dataLayer = window.dataLayer || [];\n"
        "function gtag(){dataLayer.push(arguments);}\n"
        "gtag('js', new Date());\n"
        "gtag('config', '" + safe + "');\n"
        "(function() { var s = document.createElement('script'); s.type = 'text/javascript'; s.async = true;\n"
        "  s.src = 'https://www.googletagmanager.com/gtag/js?id=" + safe + "';\n"
        "  var f = document.getElementsByTagName('script')[0]; f.parentNode.insertBefore(s, f); })();\n"
        "// ]]>\n";
  }
  head += "</script>";
  std::string body =
      "    <div id=\"main\">\n"
      "      <div><a href=\"/en/index.html\"><img id=\"logo\" src=\"" + std::string(kLogoPng) +
      "\" alt=\"VIMO logo\" /></a></div>\n"
      "      <div id=\"trait_bleu\"></div>\n"
      "      <div id=\"submain\">\n"
      "        <h1>404 error</h1>\n"
      "        <p>Something is broken.</p>\n"
      "        <p id=\"bg\">The requested URL <span id=\"url\" class=\"url\"></span><br />was not found on "
      "this serveur.</p>\n"
      "        <img alt=\"404 error\" src=\"" + std::string(kLogoPng) + "\" />\n"
      "      </div>\n"
      "    </div>\n"
      "    <script type=\"text/javascript\">\n"
      "// <![CDATA[\n"
      "window.onload = function() {\n"
      "  var span = document.getElementById('url');\n"
      "  span.appendChild(document.createTextNode(window.location.href));\n"
      "};\n"
      "// ]]>\n"
      "    </script>";
  show_response(conn, 404, "Page not found", body, "", head);
}

}  // namespace vimo4
