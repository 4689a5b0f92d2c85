#include "com/http/request.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

using Clock = std::chrono::steady_clock;

// The bytes of the bodies being received (and not yet answered), all
// requests together.
std::atomic<long long> bodiesReceiving{0};

}  // namespace

struct AnsweredRequest::State {
  std::mutex mutex;
  std::condition_variable answered;
  Clock::time_point deadline;
  bool done = false;      // answer has returned
  bool reading = false;   // a read of the body is under way
  bool cut = false;       // the body's time ran out: its reading side is ended
  bool bodyRead = false;  // the whole body was read
  bool refused = false;   // the body was refused unread (too long, too many)
  long long counted = 0;  // bytes counted in bodiesReceiving
};

namespace {

// The largest body that is read away when its request was answered without
// it.
constexpr long long kDiscardedBodyMax = 1 << 20;

// The request being answered on this thread; null outside a request.
thread_local AnsweredRequest::State* answering = nullptr;

// Counts n more bytes of body for the request; false (nothing counted) when
// that would pass kMaxBodiesReceiving.
bool countBody(AnsweredRequest::State* state, long long n) {
  if (state == nullptr || n <= 0) return true;
  long long now = bodiesReceiving.load();
  do {
    if (now + n > kMaxBodiesReceiving) return false;
  } while (!bodiesReceiving.compare_exchange_weak(now, now + n));
  std::lock_guard<std::mutex> lock(state->mutex);
  state->counted += n;
  return true;
}

void uncountBody(AnsweredRequest::State* state, long long n) {
  if (state == nullptr || n <= 0) return;
  bodiesReceiving -= n;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->counted -= n;
}

}  // namespace

// The connection's socket is the one whose local port is the server's and
// whose peer is the client.
void stopReading(const mg_request_info* ri) {
  if (ri == nullptr) return;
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

AnsweredRequest::AnsweredRequest(mg_connection* conn) : conn_(conn), state_(new State) {
  state_->deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
}

AnsweredRequest::~AnsweredRequest() { delete state_; }

void AnsweredRequest::answer(void (*answer)(mg_connection*)) {
  answering = state_;
  answer(conn_);
  const mg_request_info* ri = mg_get_request_info(conn_);
  bool hasBody = ri != nullptr && (ri->content_length > 0 || (ri->content_length < 0 && isChunked(ri)));
  bool unread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    unread = hasBody && !state_->bodyRead && !state_->cut && !state_->refused;
  }
  // A small body the answer did not need (a refused form) is read away, in
  // its time, so that the client reads the answer rather than a reset
  // connection; a large or refused one is not waited for.
  if (unread && ri->content_length > 0 && ri->content_length <= kDiscardedBodyMax) {
    RawData discarded;
    readRequestBody(conn_, ri, discarded);
  }
  answering = nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (hasBody && !state_->bodyRead && !state_->cut) stopReading(ri);
  bodiesReceiving -= state_->counted;
  state_->counted = 0;
  state_->done = true;
  state_->answered.notify_all();
}

void AnsweredRequest::waitAnswered() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->answered.wait_until(lock, state_->deadline, [this] { return state_->done; })) return;
  // Past the deadline: a body still being read is cut short; the answer
  // itself may take as long as it needs.
  while (!state_->done) {
    if (state_->reading && !state_->cut) {
      state_->cut = true;
      stopReading(mg_get_request_info(conn_));
    }
    state_->answered.wait_for(lock, std::chrono::milliseconds(100), [this] { return state_->done; });
  }
}

namespace {

// The body into out, counted `copies` times against kMaxBodiesReceiving:
// once for its bytes, and once more for each copy its reader makes of them
// (see readMultipartRequest). The buffer is allocated once for a body of
// known length; a chunked one grows by what each read brings.
BodyRead readBody(mg_connection* conn, const mg_request_info* request_info, RawData& out, long long copies) {
  const char* section = "vimo4::readRequestBody";
  out.clear();
  AnsweredRequest::State* state = answering;
  long long announced = request_info->content_length;
  auto refuse = [state](BodyRead why) {
    if (state != nullptr) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->refused = true;
    }
    return why;
  };
  if (announced > kMaxRequestBody) return refuse(BodyRead::TooLong);
  bool chunked = announced < 0 && isChunked(request_info);
  // Without a length the server hands over no body.
  if (announced == 0 || (announced < 0 && !chunked)) {
    if (state != nullptr) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->bodyRead = true;
    }
    return BodyRead::Ok;
  }
  if (!chunked && !countBody(state, announced * copies)) {
    vimo4_log(4, section, nullptr, 0, "too many request bodies at once: a body of %lld bytes refused", announced);
    return refuse(BodyRead::Busy);
  }
  size_t want = chunked ? kMaxRequestBody + 1 : static_cast<size_t>(announced);
  if (!chunked) {
    out.data = static_cast<unsigned char*>(malloc(want));
    if (out.data == nullptr) {
      vimo4_log(3, section, nullptr, 0, "no memory for a request body of %zu bytes: refused", want);
      return refuse(BodyRead::Busy);
    }
  }
  const size_t step = 1 << 20;
  while (out.size < want) {
    size_t have = out.size;
    size_t ask = want - have < step ? want - have : step;
    if (chunked && !countBody(state, static_cast<long long>(ask) * copies)) {
      vimo4_log(4, section, nullptr, 0, "too many request bodies at once: a chunked body refused after %zu bytes",
                have);
      out.clear();
      return refuse(BodyRead::Busy);
    }
    if (chunked) {
      unsigned char* grown = static_cast<unsigned char*>(realloc(out.data, have + ask));
      if (grown == nullptr) {
        vimo4_log(3, section, nullptr, 0, "no memory for a chunked request body: refused after %zu bytes", have);
        out.clear();
        return refuse(BodyRead::Busy);
      }
      out.data = grown;
    }
    bool inTime = true;
    if (state != nullptr) {
      std::lock_guard<std::mutex> lock(state->mutex);
      inTime = !state->cut && Clock::now() < state->deadline;
      state->reading = inTime;
      if (!inTime && !state->cut) {
        state->cut = true;
        stopReading(request_info);
      }
    }
    int n = -1;
    if (inTime) {
      n = mg_read(conn, out.data + have, ask);
      out.size = have + (n > 0 ? static_cast<size_t>(n) : 0);
    }
    bool cut = false;
    if (state != nullptr) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->reading = false;
      cut = state->cut;
    }
    if (chunked) uncountBody(state, (static_cast<long long>(ask) - (n > 0 ? n : 0)) * copies);
    if (cut) {
      vimo4_log(4, section, nullptr, 0, "the request body did not arrive within %d ms: cut after %zu bytes",
                kRequestTimeoutMs, out.size);
      out.clear();
      return BodyRead::Cut;
    }
    if (n < 0) {
      vimo4_log(4, section, nullptr, 0, "reading the request body failed after %zu bytes", out.size);
      stopReading(request_info);
      out.clear();
      return BodyRead::Cut;
    }
    if (n == 0 && chunked) break;
    // The server hands over what was asked unless the client stopped
    // sending (its request time-out) or closed.
    if (!chunked && static_cast<size_t>(n) < ask) {
      vimo4_log(4, section, nullptr, 0, "the request body ended after %zu of %zu bytes", out.size, want);
      stopReading(request_info);
      out.clear();
      return BodyRead::Cut;
    }
  }
  if (chunked && out.size > static_cast<size_t>(kMaxRequestBody)) {
    out.clear();
    return refuse(BodyRead::TooLong);
  }
  if (chunked && out.size > 0) {
    // The room the last read did not fill is given back.
    unsigned char* fitted = static_cast<unsigned char*>(realloc(out.data, out.size));
    if (fitted != nullptr) out.data = fitted;
  }
  if (out.size == 0) out.clear();
  if (state != nullptr) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->bodyRead = true;
  }
  return BodyRead::Ok;
}

}  // namespace

BodyRead readRequestBody(mg_connection* conn, const mg_request_info* request_info, RawData& out) {
  return readBody(conn, request_info, out, 1);
}

FormRead readMultipartRequest(mg_connection* conn, const mg_request_info* request_info, MultipartList& form) {
  std::string type = requestContentType(request_info);
  if (type.compare(0, 19, "multipart/form-data") != 0) return FormRead::NotMultipart;
  size_t eq = type.find('=');
  std::string delimiter = "--" + (eq != std::string::npos ? type.substr(eq + 1) : type);
  // The body is counted twice while it is read: its bytes, and room for the
  // parts copied from them (records that hold more than the body, when
  // names and file names repeat what they share, count what they hold over
  // it before they are made).
  RawData body;
  switch (readBody(conn, request_info, body, 2)) {
    case BodyRead::Ok: break;
    case BodyRead::TooLong: return FormRead::TooLong;
    case BodyRead::Cut: return FormRead::Cut;
    case BodyRead::Busy: return FormRead::Busy;
  }
  AnsweredRequest::State* state = answering;
  const long long size = static_cast<long long>(body.size);
  long long counted = 2 * size;
  long long held = 0;
  bool busy = false;
  bool parsed = parseMultipartForm(reinterpret_cast<const char*>(body.data), static_cast<int>(body.size),
                                   delimiter.c_str(), form.parts, [&](size_t bytes) {
                                     long long over = static_cast<long long>(bytes) - size;
                                     if (over > 0) {
                                       if (!countBody(state, over)) {
                                         busy = true;
                                         return false;
                                       }
                                       counted += over;
                                     }
                                     held = static_cast<long long>(bytes);
                                     return true;
                                   });
  // Once the body is gone, what the parts hold stays counted until the
  // request is answered; a refused form holds nothing.
  body.clear();
  uncountBody(state, counted - (parsed ? held : 0));
  if (busy) {
    vimo4_log(4, "vimo4::readMultipartRequest", nullptr, 0,
              "too many request bodies at once: a form whose parts hold more than its body refused");
    return FormRead::Busy;
  }
  return parsed ? FormRead::Parsed : FormRead::TooManyParts;
}

bool countBodyCopy(long long bytes) {
  if (countBody(answering, bytes)) return true;
  vimo4_log(4, "vimo4::countBodyCopy", nullptr, 0, "too many request bodies at once: a copy of %lld bytes refused",
            bytes);
  return false;
}

void show_too_long(mg_connection* conn, const std::string& prefix) {
  show_error(conn, 413, "Request Entity Too Large", prefix);
}

void show_busy(mg_connection* conn) { show_response(conn, 503, "", "", "", ""); }

}  // namespace vimo4
