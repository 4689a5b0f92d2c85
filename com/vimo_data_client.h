// The data-server client and the generator of resource identifiers. The
// byte buffer it reads into and sends from, RawData, is in tools/raw_data.h.
//
// The data server is an HTTP resource store. Every request uses a transfer
// handle of its own, so one client serves any number of threads at once; the
// client holds only its fixed limits and takes no lock. A request succeeds
// only when the transfer completes with status 200; redirections are not
// followed, only http and https addresses are fetched, and no proxy is taken
// from the environment. The data-server credential (see tools/settings.h) is
// sent with basic authentication, and only to addresses of the data server's
// own origin. Every transfer of an operator's address gives up when it cannot
// connect within the connect time-out or when it moves fewer than
// lowSpeedBytes a second for lowSpeedTime seconds. Time-outs are in seconds;
// 0 or less means none.
//
// Addresses that a client of the HTTP service names (the image address of a
// search, a stylesheet address set through "/config") are fetched with
// getClientUri: never with the credential, never from a local file, never
// to an address that is not public unless the operator allows it, within a
// total time-out and a body cap.
#ifndef VIMO_COM_VIMO_DATA_CLIENT_H
#define VIMO_COM_VIMO_DATA_CLIENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/raw_data.h"

namespace vimo4 {

// What tells one body from another: its length and the SHA-256 of its
// bytes, worked out while it streams through a piped transfer.
struct BodyIdentity {
  uint64_t length = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits; empty: not known

  bool known() const { return !sha256.empty(); }
  // "LENGTH SHA256", as the upload record keeps it.
  std::string text() const;
  bool operator==(const BodyIdentity& o) const { return length == o.length && sha256 == o.sha256; }
  bool operator!=(const BodyIdentity& o) const { return !(*this == o); }
};

class BodyDigest;

// The argument of the upload thread of a piped upload.
struct PipeThreadParam {
  std::vector<std::string*> str;  // one element: the target address
  FILE* fdread = nullptr;         // the pipe's read end: the request body
  int method = 0;                 // not used
  bool resp = false;              // set when the upload was answered with 200
  std::function<bool()> abandon;  // when set and true: the upload is abandoned
  // How the writer ended: 0 still writing, 1 the whole body, -1 it failed
  // (the body is then cut before its end, so that nothing is stored).
  std::atomic<int> written{0};
  // Set once the last byte of the body was handed over: from then on the
  // upload waits for its answer, whatever abandon says.
  std::atomic<bool> complete{false};
  // Set when the server answered with a final status that is no success
  // (300 or more): it said the body was not stored.
  bool refused = false;
  BodyDigest* digest = nullptr;   // the bytes sent, when asked for
};

// Body caps of the fetches of client-named addresses.
const size_t kClientImageMaxBytes = 32u << 20;
const size_t kClientStylesheetMaxBytes = 1u << 20;

class VimoDataClient {
 public:
  // The limits every transfer of this client works within.
  struct Limits {
    long connectTimeout = 30;  // seconds to establish a connection
    long lowSpeedBytes = 1024;  // a transfer slower than this many bytes a second ...
    long lowSpeedTime = 60;     // ... for this many seconds is abandoned
    long clientTimeout = 10;    // total time of a fetch of a client-named address
  };

  VimoDataClient() = default;
  explicit VimoDataClient(const Limits& limits) : limits_(limits) {}
  ~VimoDataClient() = default;

  // GET into data (callers pass an empty one). When that fails and the
  // address has no URL scheme, the regular local file of that name is read
  // instead. For addresses the operator gives (command line, configuration
  // document and what it names); on failure data is left empty.
  bool getRaw(const std::string& entryUri, RawData& data, long timeout);
  // getRaw, then str = the bytes up to the first NUL (all when none). On
  // failure str is untouched.
  bool getStr(const std::string& entryUri, std::string& str, long timeout);

  // Fetches an address that a client of the HTTP service names: a plain GET
  // of an http or https address, without the credential (whatever the
  // address), without redirects, never from a local file, within the total
  // time-out clientTimeout, and refused once the body would exceed maxBytes.
  // False, with a log line, on any failure or status other than 200; data
  // then holds nothing.
  // Only public addresses are reached: every address the name resolves to
  // is checked right before it is connected, and loopback, private (10/8,
  // 172.16/12, 192.168/16, fc00::/7), link-local, unspecified and
  // multicast addresses and every address of this machine are refused,
  // unless the settings' fetch_allow lists the address's host and port (or
  // the address connected and its port). A connection to the port set by
  // setServedPort on an address of this machine is refused whatever
  // fetch_allow says: a client never makes the service call itself.
  bool getClientUri(const std::string& uri, RawData& data, size_t maxBytes);

  // The port this process answers HTTP on (0: none), for getClientUri.
  static void setServedPort(int port);
  // getClientUri, then str = the bytes up to the first NUL (all when none).
  // On failure str is untouched.
  bool getClientStr(const std::string& uri, std::string& str, size_t maxBytes);

  // Creates a resource in the collection ressourceNameUri with a multipart
  // POST of one part "fname" (file name ressourceName, type mimeType);
  // entryUri receives the new resource's address from the reply.
  bool postRaw(const std::string& ressourceNameUri, const std::string& ressourceName,
               const std::string& mimeType, RawData& data, std::string& entryUri, long timeout);
  bool postStr(const std::string& ressourceNameUri, const std::string& ressourceName,
               const std::string& mimeType, std::string& str, std::string& entryUri, long timeout);

  // PUT of the whole buffer (or string, NUL bytes included) to entryUri.
  bool updRaw(const std::string& entryUri, RawData& data, long timeout);
  bool updStr(const std::string& entryUri, std::string& str, long timeout);

  // Piped download: streams the body of a 200 answer through a pipe into
  // read_function, run on a thread of its own with a read_file_t whose
  // stream is the pipe and whose descpath is that of arg (a read_file_t*).
  // *ptr receives the reader's result (null when it failed). Returns the
  // transfer's result: true with *ptr null means the reader failed. The
  // reader may stop early; the rest of the body is then discarded. When
  // received is given it gets the identity of the whole body (on success).
  bool getPiped(const std::string& entryUri, void* (*read_function)(void*), void** ptr, void* arg,
                long timeout, BodyIdentity* received = nullptr);
  // Piped upload: write_function(ptr, stream) runs on the calling thread and
  // its output is sent as a chunked PUT to entryUri; it answers whether it
  // wrote the whole body (when it did not, the body is cut before its end
  // and the upload fails: no part of a body is ever stored). True only when
  // the upload was answered with 200; otherwise what was written is lost.
  // When abandon is given it is asked at least once a second until the last
  // byte of the body has been sent (also while the server is slow to read);
  // once it answers true the connection is closed before the body is
  // complete and the upload fails. After the last byte the upload waits for
  // the server's answer, which says whether the body was stored. When sent
  // is given it gets the identity of the body sent once its last byte was
  // sent and the server did not refuse it: on success, and when no answer
  // came (an answer lost does not say that nothing was stored).
  bool putPiped(const std::string& entryUri, bool (*write_function)(void*, void*), void* ptr,
                std::function<bool()> abandon = nullptr, BodyIdentity* sent = nullptr);

  // DELETE of entryUri.
  bool del(const std::string& entryUri, long timeout);

  // GET; the body is appended to buffer. On failure buffer holds whatever
  // body arrived. Never reads a local file.
  bool get(const std::string& bufferUri, RawData& buffer, long timeout);

 private:
  bool put(const std::string& bufferUri, RawData& buffer, long timeout);
  bool post(const std::string& serverUri, const std::string& ressourceName,
            const std::string& ressourceType, RawData& buffer, std::string& uri, long timeout);
  // GET with the body of a 200 answer written to fdwrite (and, when digest is
  // given, counted in it); nothing of any other answer reaches the stream.
  bool getToFile(const std::string& bufferUri, FILE* fdwrite, long timeout, BodyDigest* digest);
  // Body of the upload thread; ptr is a PipeThreadParam.
  void putFromFile(void* ptr);

  static void* putFromFileThread(void* arg);

  Limits limits_;
};

// A new identifier: 36 lower-case hexadecimal characters in the groups
// 8-4-4-4-12, version digit 4, variant digit 8, 9, a or b.
std::string uuid();

}  // namespace vimo4

#endif
