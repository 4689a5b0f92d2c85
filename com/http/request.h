// Reading a request: its content type, its body, its multipart form, and
// the bounds every request is answered within.
//
// A body is read whole: up to its Content-Length (a 64-bit number, refused
// above kMaxRequestBody before anything is allocated), or, when it comes
// chunked, to its end (refused once it passes the limit); a request with
// neither has no body. The reads go on until the body is complete, the
// connection ends or the body's time runs out: the whole body must arrive
// within kRequestTimeoutMs of the request's headers, however it trickles.
// A read error, or a body cut short (shorter than its Content-Length, or
// late), leaves no bytes.
//
// The bodies being received at one time, in the whole process, hold at most
// kMaxBodiesReceiving bytes, every copy of them counted: a body announced
// past that (or a chunked one that grows past it) is refused at once, before
// any of it is read, and the bytes of a request's body stay counted until
// the request is answered. A multipart body counts twice while it is read
// and parsed (its bytes and the parts copied from them; parts that hold
// more than the body count all they hold), then for what its parts hold. A
// handler hands a body or a part's content on to the engine without copying
// it (RawData::adopt, std::move, a field's text where its part holds it),
// and counts any copy of it that it makes (countBodyCopy).
#ifndef VIMO_COM_HTTP_REQUEST_H
#define VIMO_COM_HTTP_REQUEST_H

#include <civetweb.h>

#include <string>

#include "com/http/multipart.h"
#include "tools/raw_data.h"

namespace vimo4 {

// The value of the last Content-Type header (names compared without regard
// to case); "" when there is none.
std::string requestContentType(const mg_request_info* request_info);

// How long a client may take over its request line and headers, and over
// its body once the headers are in (the server's "request_timeout_ms").
constexpr int kRequestTimeoutMs = 10000;

// The most bytes of request bodies held at one time, all requests together.
constexpr long long kMaxBodiesReceiving = 512LL * 1024 * 1024;

// What the request being answered on a thread shares with the thread that
// waits for it (the server's worker): when its body must have arrived,
// whether it is being read, and what of it is counted against
// kMaxBodiesReceiving.
class AnsweredRequest {
 public:
  explicit AnsweredRequest(mg_connection* conn);
  ~AnsweredRequest();
  AnsweredRequest(const AnsweredRequest&) = delete;
  AnsweredRequest& operator=(const AnsweredRequest&) = delete;

  // On the answering thread: makes this the request that readRequestBody
  // reads, runs answer, then reads away a body of at most 1 MiB that the
  // answer did not need (within the body's time), or else ends the reading
  // side of the connection when a body was left unread, refused or cut
  // (nothing then waits for the rest of it: the answer closes the
  // connection anyway), gives back the body's bytes and tells the waiting
  // thread.
  void answer(void (*answer)(mg_connection*));
  // On the waiting thread: returns once answer has returned. Past the
  // body's deadline, a body still being read is cut short: the reading side
  // of the connection is ended, so the read returns at once.
  void waitAnswered();

  struct State;

 private:
  mg_connection* conn_;
  State* state_;
};

enum class BodyRead {
  Ok,
  TooLong,  // over kMaxRequestBody: nothing kept
  Cut,      // ended before its length, or past its deadline: nothing kept
  Busy,     // more than kMaxBodiesReceiving at once: nothing read
};
// The request body into out (empty unless Ok), a buffer of exactly its
// size.
BodyRead readRequestBody(mg_connection* conn, const mg_request_info* request_info, RawData& out);

enum class FormRead { NotMultipart, TooLong, Cut, Busy, TooManyParts, Parsed };
// The multipart request reading: NotMultipart (no body read) when the
// content type does not begin with "multipart/form-data"; TooLong, Cut or
// Busy as readRequestBody says; TooManyParts (form left empty) when it holds
// more than kMaxMultipartParts parts; otherwise the parts of the body in
// form.
FormRead readMultipartRequest(mg_connection* conn, const mg_request_info* request_info, MultipartList& form);

// Counts bytes more that the request being answered holds as a copy of its
// body (a form field copied), until it is answered; false (nothing
// counted: answer 503) when that would pass kMaxBodiesReceiving.
bool countBodyCopy(long long bytes);

// The answer to a body over the limit: 413 (the error page, its home link
// under prefix).
void show_too_long(mg_connection* conn, const std::string& prefix);
// The answer to a body refused because too many are being received: 503.
void show_busy(mg_connection* conn);

// Ends the reading side of the request's connection: a read waiting for
// more of the body returns at once, and neither this process nor the server
// reads anything more of it. The answer can still be written.
void stopReading(const mg_request_info* request_info);

}  // namespace vimo4

#endif
