// Answering HTTP directly on a connected socket, and reading a request line
// by line while watching the bytes for a multipart boundary.
#ifndef VIMO_COM_REST_COMMON_H
#define VIMO_COM_REST_COMMON_H

#include <cstdint>
#include <string>

namespace vimo4 {

// The bytes received last by postGetNewByte, newest first.
struct BoundaryInfo {
  int32_t idx;        // bytes held in buffer, at most 255
  bool initialized;   // false until the first postGetNewByte
  char buffer[256];   // buffer[0] is the newest byte
};

// Sends a 501 "Method Not Implemented" answer with a small HTML page.
void unimplemented(int client);

// Sends the status line and headers of a 200 answer of type text/xhtml, and
// the empty line that ends them.
void headers(int client);

// Receives one byte from client into c (0 first), n = the receive result.
// With n >= 0 and both boundaries non-empty the byte enters the window, and
// the answer is 1 when the bytes received last spell boundary or else
// boundaryEnd; otherwise 0. A boundary longer than the window (255 bytes)
// never matches. The window is set up at the first call for boundaryInfo.
int postGetNewByte(BoundaryInfo* boundaryInfo, int client, std::string boundary, std::string boundaryEnd,
                   int& n, char& c);

// Reads one line from sock into buf, which holds size bytes: at most
// size - 1 bytes and a NUL. The line ends after an LF or when nothing more
// can be received. CR LF is kept as it is, a CR not followed by LF becomes
// LF (the byte after it is left unread); when only one byte is left for a
// CR LF pair it is stored as LF. Returns the number of bytes stored.
int getLine(BoundaryInfo* boundaryInfo, int sock, char* buf, int size);

// Splits a header line "name: value": command = the text before the colon
// (leading blanks skipped), param = the rest after the colon and the blanks
// following it, at most 1023 characters each. 1 when there was a colon,
// else 0 (the whole text is then the command).
int getLineInfo(const char* line, std::string& command, std::string& param);

}  // namespace vimo4

#endif
