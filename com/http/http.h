// The HTTP front end: the embedded server (civetweb), its one request
// callback with the route table, and the functions that write whole answers
// (the page response, the error page, the not-found page).
//
// Every route but "/stop" lies under the address prefix, the text of
// global_server_addr_prefix read afresh for every request; runs of "/" in it
// are collapsed and a trailing "/" dropped, so that "/vimo/" and "/vimo"
// name the same routes. Every answer is HTTP/1.0 without Content-Length and
// the connection closes after it.
#ifndef VIMO_COM_HTTP_HTTP_H
#define VIMO_COM_HTTP_HTTP_H

#include <civetweb.h>

#include <string>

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
  };

  // Publishes the handlers' record and starts the server on
  // global_network_port, at the address listeningPorts gives for
  // global_network_addr, with 300 worker threads. A server that cannot
  // start is logged at level 3; the process goes on without one.
  Http(Core* core, Config2* config, Repository2* repository);
  // Stops the server and waits for its threads (and so for the requests
  // being answered).
  ~Http() override;
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  bool running() const { return ctx != nullptr; }

 private:
  mg_context* ctx = nullptr;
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

// The server's "listening_ports" for the instance's address and port: an
// IPv4 or IPv6 literal or "localhost" (with or without "http://", a port,
// which is ignored, or a trailing "/") gives that address only, "ADDR:PORT"
// ("localhost" is 127.0.0.1, IPv6 in brackets); a host name or an empty
// address gives the port alone: every address.
std::string listeningPorts(const std::string& address, const std::string& port);

// The reason phrase of a status: the table of the service, "Status <code>"
// for codes outside it.
std::string reasonPhrase(int status);

// The address prefix of config, normalised (see above); "" when none.
std::string addressPrefix(const Config2* config);
// The home page's address: the prefix, or "/" when it is empty.
std::string homeLocation(const Config2* config);

// Writes all the bytes to the connection; a closed connection loses them.
void writeAll(mg_connection* conn, const std::string& bytes);

// One complete answer with an XHTML 1.1 page. Title, body and head text are
// written as given (callers escape what they take from a request); an empty
// title or body becomes the reason phrase. Statuses 301, 302 and 303 carry
// the Location line, also when it is empty; a location holding CR or LF is
// refused (500 without a Location line).
void show_response(mg_connection* conn, int status, const std::string& title, const std::string& body,
                   const std::string& location, const std::string& htmlhead);

// The block most pages put at the top of their body.
std::string html_bodyheader(const std::string& title, bool logo);

// The error page: status code, title message, the message in the body.
void show_error(mg_connection* conn, int code, const std::string& message);

// The not-found page, status 404.
void show_not_found(mg_connection* conn);

}  // namespace vimo4

#endif
