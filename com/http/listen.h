// Where the HTTP server listens: the instance's address (global_network_addr)
// read as an operator may write it, and the IPv6 listener that carries
// connections to an address the embedded server cannot listen on itself
// (the installed server has no IPv6 support).
#ifndef VIMO_COM_HTTP_LISTEN_H
#define VIMO_COM_HTTP_LISTEN_H

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vimo4 {

// The numeric addresses (IPv4 dotted or IPv6 text) a host name resolves
// to; empty when it does not resolve.
using NameResolver = std::function<std::vector<std::string>(const std::string& name)>;

// The system's resolver (getaddrinfo).
std::vector<std::string> resolveName(const std::string& name);

struct ListenAddress {
  enum class Kind { Every, V4, V6 };
  Kind kind = Kind::Every;
  std::string host;     // V4: "127.0.0.1"; V6: "::1" (with "%scope" where given); Every: ""
  std::string failure;  // why the address gives no place to listen (kind and host then mean nothing)
};

// The address the server listens on for an instance address, read as a URL
// whose scheme may be left out. Blanks around it, a scheme ("http://",
// "https://"), a port (the port is always global_network_port) and a path
// or trailing "/" are left out, and IPv6 brackets removed (an IPv6 literal
// may also be written without them). Every form of an IPv4 literal
// ("127.1", "127.000.000.001", "0x7f.1", "2130706433") and every IPv6
// literal gives that address only (an IPv4-mapped IPv6 literal its IPv4
// address); "localhost", a name under ".localhost", "ip6-localhost" and
// "ip6-loopback" (a trailing "." ignored) are loopback without asking the
// resolver; any other name gives the first IPv4 address it resolves to
// (else its first IPv6 one). Only an empty address (or a scheme alone) and
// the unspecified address written as such ("0.0.0.0", "::", "[::]") give
// every address; the unspecified address written any other way ("0",
// "0x0", "000.000.000.000", "::ffff:0:0", "0::", "::%1") is a failure, as
// are an address that does not parse ("[::1", "[::1]x", a port that is not
// a number, blanks inside), a name that does not resolve and a name that
// resolves to the unspecified address.
ListenAddress listenAddress(const std::string& address, const NameResolver& resolve = resolveName);

// A listening port as an operator writes it: a decimal number from 0 to
// 65535 (blanks around it allowed; no sign, fraction or other base). False
// for anything else.
bool listenPort(const std::string& text, int& port);

// Where a server on port listens, as logs and messages name it:
// "127.0.0.1:8080", "[::1]:8080", or the port alone for every address.
std::string listeningPorts(const ListenAddress& where, const std::string& port);

// The same as the server's failures name it: "every address, port 8080"
// for every address.
std::string listeningPlace(const ListenAddress& where, const std::string& port);

// Whether a server could listen on where (no failure) and port now: binds
// a socket there as the server does, then closes it. "" when it can (port
// 0 always can), else the system's reason ("Address already in use").
// Asked before a run starts anything, so that a port another process holds
// ends it before it writes; the server's own bind still decides.
std::string listenProbe(const ListenAddress& where, int port);

// How many connections the server takes at once, so that every descriptor
// they need stays below the process's open-file limit: a listener that
// finds none left to accept with would find the pending connection still
// there at once, again and again. The server's workers and its connection
// queue hold one connection each, and a worker's request may open one more
// (a download, a file); an IPv6 relay holds two (its client and its
// connection to the server, whose other end is a worker's); a reserve is
// kept for the process's own files. At most kMaxWorkers workers and
// Ipv6Listener::kMaxConnections relays, at least one of each. Under a limit
// too low for that reserve, the queue shrinks so that everything still fits
// beside the few descriptors a serving process holds (kLowLimitFiles): the
// server's own listener retries at once when it cannot accept. Under a
// limit too low for a queue of one, queue is 0: the server cannot serve.
struct ConnectionBounds {
  static constexpr int kMaxWorkers = 300;
  static constexpr int kConnectionQueue = 20;
  static constexpr int kReservedFiles = 128;
  static constexpr int kLowLimitFiles = 16;
  int workers = kMaxWorkers;
  int relays = 0;  // 0 without IPv6 relay
  int queue = kConnectionQueue;
};
ConnectionBounds connectionBounds(long openFiles, bool ipv6);
// The process's open-file limit (its soft limit; a large number for none).
long openFileLimit();
// "" when the open-file limit leaves room for a server's connections (see
// ConnectionBounds), else why not.
std::string connectionRoom(bool ipv6);

// Listens on an IPv6 address and relays every connection it accepts, byte
// for byte in both directions, to a port of 127.0.0.1 (where the embedded
// server listens), until either side closes. At most maxConnections (see
// start) are relayed at once; the others wait in the listening queue. When
// no descriptor is left to accept with, the listener waits for a relay to
// end, or about 100 ms, before it tries again.
class Ipv6Listener {
 public:
  static constexpr int kMaxConnections = 512;

  Ipv6Listener() = default;
  // Stops accepting, closes the connections still open and waits for them.
  ~Ipv6Listener();
  Ipv6Listener(const Ipv6Listener&) = delete;
  Ipv6Listener& operator=(const Ipv6Listener&) = delete;

  // Binds and listens on [host]:port (port 0: a free port the system
  // chooses). "" when it listens, else why not (the system's text).
  std::string open(const std::string& host, int port);
  // The port it listens on (after open).
  int port() const { return boundPort; }
  // Starts accepting; each connection is relayed to 127.0.0.1:innerPort,
  // at most maxConnections (1 to kMaxConnections) at once.
  bool start(int innerPort, int maxConnections = kMaxConnections);
  // Stops accepting new connections; those accepted go on.
  void stopAccepting();
  // Stops accepting, ends every connection still open and waits for them.
  void finish();

 private:
  static void* acceptThread(void* self);
  static void* relayThread(void* arg);
  void acceptLoop();
  void relay(int client);
  bool startThread(void* (*body)(void*), void* arg);

  int listenFd = -1;
  int boundPort = 0;
  int innerPort = 0;
  int maxConnections = kMaxConnections;
  int acceptWake[2] = {-1, -1};  // closing [1] ends the accepting thread
  int relayWake[2] = {-1, -1};   // closing [1] ends every relay thread
  bool accepting = false;
  pthread_t acceptor{};
  std::mutex mutex;
  std::condition_variable idle;
  int threads = 0;         // relay threads still running, under mutex
  bool stopping = false;   // no further connection is accepted, under mutex
};

}  // namespace vimo4

#endif
