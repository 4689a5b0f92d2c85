// The HTTP front end: the embedded server (civetweb) and its one request
// callback with the route table. The pages and the functions that write
// whole answers are in pages.h, the request handlers in callbacks.h.
//
// Every route but "/stop" lies under the address prefix, the text of
// global_server_addr_prefix read afresh for every request; runs of "/" in it
// are collapsed and a trailing "/" dropped, so that "/vimo/" and "/vimo"
// name the same routes. Every answer is HTTP/1.0 without Content-Length and
// the connection closes after it.
#ifndef VIMO_COM_HTTP_HTTP_H
#define VIMO_COM_HTTP_HTTP_H

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "com/http/listen.h"
#include "com/http/pages.h"
#include "core/core.h"

namespace vimo4 {

class Config2;
class Repository2;

class Http : public FrontEnd {
 public:
  // What every request handler gets: the engine, the configuration and the
  // local state, all borrowed.
  struct Info {
    Core* core;
    Config2* config;
    Repository2* repository;
    // The port clients connect to (the IPv6 listener's, when it relays);
    // 0 until the server listens.
    std::atomic<int> port{0};
    // How many requests to routes that change the instance are being
    // answered (see finishAnswers).
    std::mutex answeringMutex{};
    std::condition_variable answered{};
    int answeringChanges = 0;
  };

  // Publishes the handlers' record and starts the server on
  // global_network_port (0: a free port the system chooses), at the address
  // listenAddress gives for global_network_addr, with 300 worker threads
  // and a queue of 20 waiting connections (fewer of both when the open-file
  // limit leaves no room for them: see connectionBounds). An IPv6 address is
  // listened on by an Ipv6Listener that relays to the server on a free port
  // of 127.0.0.1. A server that
  // cannot listen (a port that is not a decimal number from 0 to 65535, an
  // address that does not parse or resolve, a failed bind, an open-file
  // limit with no room for a connection) says why in
  // failure(); whoever started it ends.
  Http(Core* core, Config2* config, Repository2* repository);
  // Stops the server and waits for its threads (and so for the requests
  // being answered).
  ~Http() override;
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  bool running() const { return ctx != nullptr; }
  // "" while it listens; else one line: where and why it cannot.
  std::string failure() const override { return failed; }
  // The port it listens on (0 when it does not).
  int port() const { return servedPort; }
  // Waits until no request to a route that changes the instance is being
  // answered, at most kFinishAnswers: once the server stops, what a handler
  // writes is dropped, so that a client would not learn what was stored.
  // The server goes on serving meanwhile.
  void finishAnswers() override;
  static constexpr std::chrono::seconds kFinishAnswers{150};

 private:
  mg_context* ctx = nullptr;
  std::unique_ptr<Ipv6Listener> ipv6;
  std::string failed;
  int servedPort = 0;
  Core* core;
  Config2* config;
  Repository2* repository;
  Info info;
};

// Makes every Core built afterwards start an Http front end. Called by the
// program's start-up (and by tests) before the first Core.
void installHttpFrontEnd();

// The largest request body read (Content-Length or a chunked body).
constexpr long long kMaxRequestBody = 32LL * 1024 * 1024;

// The address prefix of config, normalised (see above); "" when none.
std::string addressPrefix(const Config2* config);
// The home page's address: the prefix, or "/" when it is empty.
std::string homeLocation(const Config2* config);

}  // namespace vimo4

#endif
