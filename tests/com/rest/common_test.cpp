#include "com/rest/common.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vimo4 {
namespace {

// A connected pair of stream sockets: the test writes on one end and the
// helpers read or answer on the other.
class Pair {
 public:
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  ~Pair() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  int ours() const { return fd_[0]; }
  int theirs() const { return fd_[1]; }
  void put(const std::string& bytes) {
    ASSERT_EQ(write(fd_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // No more bytes to come from our side.
  void end() { shutdown(fd_[0], SHUT_WR); }
  // Everything the other end sent, once it has closed.
  std::string drain_from_theirs() {
    close(fd_[1]);
    fd_[1] = -1;
    std::string got;
    char chunk[512];
    for (ssize_t n; (n = read(fd_[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    return got;
  }
  // What is left unread on the other end (our side must have ended).
  std::string rest_at_theirs() {
    std::string got;
    char chunk[512];
    for (ssize_t n; (n = read(fd_[1], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    return got;
  }

 private:
  int fd_[2] = {-1, -1};
};

TEST(RestCommon, CannedAnswers) {
  Pair p501;
  unimplemented(p501.theirs());
  EXPECT_EQ(p501.drain_from_theirs(),
            "HTTP/1.0 501 Method Not Implemented\r\n"
            "Server: vimo_manager/0.1.0\r\n"
            "Content-Type: text/html\r\n"
            "\r\n"
            "<HTML><HEAD><TITLE>Method Not Implemented\r\n"
            "</TITLE></HEAD>\r\n"
            "<BODY><P>HTTP request method not supported.\r\n"
            "</BODY></HTML>\r\n");
  Pair p200;
  headers(p200.theirs());
  EXPECT_EQ(p200.drain_from_theirs(),
            "HTTP/1.0 200 OK\r\nServer: vimo_manager/0.1.0\r\nContent-Type: text/xhtml\r\n\r\n");
}

TEST(RestCommon, GetLine) {
  const struct {
    std::string sent;
    int size;
    int length;
    std::string line, left;
  } cases[] = {
      {"a\r\nnext", 100, 3, "a\r\n", "next"},
      {"a\rb", 100, 2, "a\n", "b"},   // a lone CR becomes LF; b stays
      {"a\r", 100, 2, "a\n", ""},     // CR at the end of the stream
      {"abc\nd", 100, 4, "abc\n", "d"},
      {"\r\n", 100, 2, "\r\n", ""},
      {"", 100, 0, "", ""},           // nothing to receive
      {"tail", 100, 4, "tail", ""},   // the stream ends without LF
      {"abcdef\n", 4, 3, "abc", "def\n"},  // size - 1 bytes at most
      {"ab\r\n", 5, 4, "ab\r\n", ""},
      {"ab\r\nx", 4, 3, "ab\n", "x"},      // one byte left for CR LF: LF
      {"abc\r\n", 4, 3, "abc", "\r\n"},
      {"abc", 1, 0, "", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.sent) << " size " << c.size);
    Pair p;
    p.put(c.sent);
    p.end();
    BoundaryInfo info{};
    // Exactly size bytes: a write past them is caught by AddressSanitizer.
    std::vector<char> buf(c.size, '#');
    EXPECT_EQ(getLine(&info, p.theirs(), buf.data(), c.size), c.length);
    EXPECT_EQ(std::string(buf.data()), c.line);
    EXPECT_EQ(p.rest_at_theirs(), c.left);
  }
}

TEST(RestCommon, GetLineInfo) {
  const struct {
    const char* line;
    const char* command;
    const char* param;
    int colon;
  } cases[] = {
      {"  Content-Type:  text/plain", "Content-Type", "text/plain", 1},
      {"abc", "abc", "", 0},
      {"Host:example.org:8080", "Host", "example.org:8080", 1},
      {"\t X-Empty:", "X-Empty", "", 1},
      {":value", "", "value", 1},
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string command = "old", param = "old";
    EXPECT_EQ(getLineInfo(c.line, command, param), c.colon);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(param, c.param);
  }
  // At most 1023 characters go into each.
  const std::string name(2000, 'n'), value(2000, 'v');
  std::string command, param;
  getLineInfo((name + ": " + value).c_str(), command, param);
  EXPECT_EQ(command, std::string(1023, 'n'));
  std::string line = "k: " + value;
  EXPECT_EQ(getLineInfo(line.c_str(), command, param), 1);
  EXPECT_EQ(param, std::string(1023, 'v'));
}

// Feeds bytes one postGetNewByte at a time; the answers, one digit per byte.
std::string Answers(BoundaryInfo& info, const std::string& bytes, const std::string& boundary,
                    const std::string& boundaryEnd) {
  Pair p;
  p.put(bytes);
  p.end();
  std::string answers;
  for (size_t i = 0; i < bytes.size(); i++) {
    int n = -5;
    char c = 'x';
    answers += static_cast<char>('0' + postGetNewByte(&info, p.theirs(), boundary, boundaryEnd, n, c));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, bytes[i]);
  }
  return answers;
}

TEST(RestCommon, PostGetNewByteSpotsTheBoundary) {
  BoundaryInfo info{};
  info.initialized = false;
  EXPECT_EQ(Answers(info, "ab--x-x--yx--xq", "--x", "--x--"), "000010000000010");
  EXPECT_EQ(info.idx, 15);
  EXPECT_EQ(info.buffer[0], 'q');
  EXPECT_EQ(info.buffer[14], 'a');

  // The closing boundary is spotted too, on the byte that completes it.
  BoundaryInfo end{};
  EXPECT_EQ(Answers(end, "z--x--\r\n", "--x", "--x--"), "00010100");

  // The window holds 255 bytes; a boundary longer than that never matches,
  // and one of exactly 255 does.
  BoundaryInfo full{};
  const std::string long_boundary(300, 'b');
  EXPECT_EQ(Answers(full, std::string(300, 'b'), long_boundary, "--end"), std::string(300, '0'));
  EXPECT_EQ(full.idx, 255);
  BoundaryInfo exact{};
  const std::string answers = Answers(exact, std::string(256, 'b'), std::string(255, 'b'), "--end");
  EXPECT_EQ(answers, std::string(254, '0') + "11");

  // Without boundaries nothing is recorded.
  BoundaryInfo none{};
  EXPECT_EQ(Answers(none, "--x", "", "--x"), "000");
  EXPECT_EQ(none.idx, 0);

  // A failed receive: 0, nothing recorded.
  BoundaryInfo failed{};
  int n = 0;
  char c = 'x';
  EXPECT_EQ(postGetNewByte(&failed, -1, "--x", "--x--", n, c), 0);
  EXPECT_LT(n, 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(failed.idx, 0);
}

}  // namespace
}  // namespace vimo4
