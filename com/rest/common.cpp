/*
 * Writes fixed HTTP/1.0 answers straight to a socket and takes requests from it one byte per recv.
 * getLine draws its bytes through postGetNewByte with empty boundaries, so what it reads never
 * enters the boundary window. The window lives in the caller's BoundaryInfo, whose initialized
 * flag must be false before the first call and which must be kept between calls for a match to
 * build up.
 */
#include "com/rest/common.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cctype>
#include <cstring>

namespace vimo4 {

namespace {

const char* const kServer = "Server: vimo_manager/0.1.0\r\n";
const size_t kMaxField = 1023;

// MSG_NOSIGNAL makes a closed peer an error of send instead of a SIGPIPE that would end the
// process.
void send_text(int client, const char* text) { send(client, text, strlen(text), MSG_NOSIGNAL); }

bool window_spells(const BoundaryInfo* info, const std::string& word) {
  // Keeps the zeros of a fresh window from being compared; word must not be empty, or last would
  // wrap.
  if (word.size() > static_cast<size_t>(info->idx)) return false;
  // The oldest of the last word.size() bytes is the word's first.
  const size_t last = word.size() - 1;
  for (size_t i = 0; i < word.size(); i++)
    if (info->buffer[last - i] != word[i]) return false;
  return true;
}

}  // namespace

void unimplemented(int client) {
  send_text(client, "HTTP/1.0 501 Method Not Implemented\r\n");
  send_text(client, kServer);
  send_text(client, "Content-Type: text/html\r\n");
  send_text(client, "\r\n");
  send_text(client, "<HTML><HEAD><TITLE>Method Not Implemented\r\n");
  send_text(client, "</TITLE></HEAD>\r\n");
  send_text(client, "<BODY><P>HTTP request method not supported.\r\n");
  send_text(client, "</BODY></HTML>\r\n");
}

void headers(int client) {
  send_text(client, "HTTP/1.0 200 OK\r\n");
  send_text(client, kServer);
  send_text(client, "Content-Type: text/xhtml\r\n");
  send_text(client, "\r\n");
}

int postGetNewByte(BoundaryInfo* boundaryInfo, int client, std::string boundary, std::string boundaryEnd,
                   int& n, char& c) {
  if (!boundaryInfo->initialized) {
    boundaryInfo->idx = 0;
    memset(boundaryInfo->buffer, 0, sizeof boundaryInfo->buffer);
    boundaryInfo->initialized = true;
  }
  c = 0;
  n = static_cast<int>(recv(client, &c, 1, 0));
  if (n < 0 || boundary.empty() || boundaryEnd.empty()) return 0;
  // Capped at 255 so that the shift below ends at buffer[255].
  if (boundaryInfo->idx < 255) boundaryInfo->idx++;
  memmove(boundaryInfo->buffer + 1, boundaryInfo->buffer, static_cast<size_t>(boundaryInfo->idx));
  boundaryInfo->buffer[0] = c;
  return window_spells(boundaryInfo, boundary) || window_spells(boundaryInfo, boundaryEnd) ? 1 : 0;
}

int getLine(BoundaryInfo* boundaryInfo, int sock, char* buf, int size) {
  if (size < 1) return 0;
  int i = 0;
  while (i < size - 1) {
    int n = 0;
    char c = 0;
    postGetNewByte(boundaryInfo, sock, "", "", n, c);
    if (n <= 0) break;
    if (c == '\r') {
      char next = 0;
      // Peeking leaves the byte after a lone CR queued for the next read.
      const ssize_t peeked = recv(sock, &next, 1, MSG_PEEK);
      if (peeked > 0 && next == '\n') {
        recv(sock, &next, 1, 0);
        // With size 4, a pair at i = 1 fits whole, but at i = 2 only the LF is stored.
        if (i + 2 <= size - 1) buf[i++] = '\r';
      }
      c = '\n';
    }
    buf[i++] = c;
    if (c == '\n') break;
  }
  buf[i] = '\0';
  return i;
}

int getLineInfo(const char* line, std::string& command, std::string& param) {
  // Unsigned, since isspace is undefined for negative char values.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
  while (*p != 0 && isspace(*p)) p++;
  command.clear();
  while (*p != 0 && *p != ':' && command.size() < kMaxField) command += static_cast<char>(*p++);
  int colon = 0;
  // Only the first colon splits: "Host: a:80" gives "Host" and "a:80".
  if (*p == ':') {
    colon = 1;
    p++;
  }
  while (*p != 0 && isspace(*p)) p++;
  param.clear();
  while (*p != 0 && param.size() < kMaxField) param += static_cast<char>(*p++);
  return colon;
}

}  // namespace vimo4
