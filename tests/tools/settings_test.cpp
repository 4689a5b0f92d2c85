#include "tools/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

TEST(SettingsTest, ParsesKeyValueLines) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parseSettings("# data server\n\n  data_server =  HTTP://Data.Example:8081/ignored/path \n"
                            "user=vimo\npassword = p=ss word \r\nhelp_url = http://h/help\n"
                            "doc_url=\nanalytics_account = UA-1\n",
                            "conf", s, error))
      << error;
  EXPECT_EQ(s.dataServer, "http://data.example:8081");
  EXPECT_EQ(s.user, "vimo");
  EXPECT_EQ(s.password, "p=ss word");
  EXPECT_EQ(s.helpUrl, "http://h/help");
  EXPECT_EQ(s.docUrl, "");
  EXPECT_EQ(s.analyticsAccount, "UA-1");

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"user vimo\n", "conf:1: expected \"key = value\""},
      {"\nusr = vimo\n", "conf:2: unknown key \"usr\""},
      {"user = a\nuser = b\n", "conf:2: key \"user\" given twice"},
      {"data_server = ftp://h/\n", "conf:1: data_server must be an http or https address"},
      {"data_server = /local/path\n", "conf:1: data_server must be an http or https address"},
  };
  for (const auto& b : bad) {
    Settings untouched;
    untouched.user = "kept";
    EXPECT_FALSE(parseSettings(b.text, "conf", untouched, error)) << b.text;
    EXPECT_EQ(error, b.error);
    EXPECT_EQ(untouched.user, "kept");
  }
}

// fetch_allow: host:port pairs separated by blanks or commas, compared in
// one form (host in lower case, IPv6 literals in brackets).
TEST(SettingsTest, FetchAllowListsHostPortPairs) {
  Settings s;
  std::string error;
  ASSERT_TRUE(parseSettings("fetch_allow = 127.0.0.1:8081, LocalHost:80\t[::1]:9000,,images.lan:65535\n", "conf", s,
                            error))
      << error;
  EXPECT_EQ(s.fetchAllow, (std::vector<std::string>{"127.0.0.1:8081", "localhost:80", "[::1]:9000", "images.lan:65535"}));
  ASSERT_TRUE(parseSettings("fetch_allow =\n", "conf", s, error)) << error;
  EXPECT_TRUE(s.fetchAllow.empty());
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "host:8o", ":80", "::1:80", "a/b:80",
                          "user@host:80", "127.0.0.1:+80"}) {
    EXPECT_FALSE(parseSettings(std::string("fetch_allow = ok:1 ") + bad + "\n", "conf", s, error)) << bad;
    EXPECT_EQ(error, std::string("conf:1: fetch_allow entries are host:port pairs (port 1 to 65535), not \"") + bad +
                         "\"");
  }
  Settings saved = currentSettings();
  ASSERT_TRUE(parseSettings("fetch_allow = 127.0.0.1:8081 [::1]:9000 Images.LAN:80\n", "conf", s, error));
  setSettings(s);
  EXPECT_TRUE(fetchAllowed("127.0.0.1", 8081));
  EXPECT_FALSE(fetchAllowed("127.0.0.1", 8082));
  EXPECT_FALSE(fetchAllowed("localhost", 8081));
  EXPECT_TRUE(fetchAllowed("::1", 9000));
  EXPECT_TRUE(fetchAllowed("[::1]", 9000));
  EXPECT_TRUE(fetchAllowed("images.lan", 80));
  setSettings(saved);
}

TEST(SettingsTest, OriginsComparedBySchemeHostAndPort) {
  Settings s;
  ASSERT_TRUE(uriOrigin("http://127.0.0.1:8081", s.dataServer));
  setSettings(s);
  const struct {
    const char* uri;
    bool data;
  } cases[] = {
      {"http://127.0.0.1:8081/conf/a.xml", true},
      {"HTTP://127.0.0.1:8081/", true},
      {"http://127.0.0.1:8082/conf", false},
      {"http://127.0.0.1/conf", false},           // port 80
      {"https://127.0.0.1:8081/conf", false},
      {"http://localhost:8081/conf", false},
      {"http://127.0.0.1:8081@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:8081/", false},
      {"/127.0.0.1:8081/conf", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDataServerUri(c.uri), c.data) << c.uri;

  std::string origin;
  ASSERT_TRUE(uriOrigin("https://Example.org/x", origin));
  EXPECT_EQ(origin, "https://example.org:443");

  // With no data server set, the configuration document's origin is adopted once.
  setSettings(Settings());
  EXPECT_FALSE(isDataServerUri("http://127.0.0.1:8081/conf"));
  EXPECT_FALSE(adoptDataServerOrigin("conf.xml"));
  EXPECT_TRUE(adoptDataServerOrigin("http://store:9000/conf/a.xml"));
  EXPECT_FALSE(adoptDataServerOrigin("http://other:9000/"));
  EXPECT_TRUE(isDataServerUri("http://store:9000/feed"));
  setSettings(Settings());
}

class SettingsFiles : public ::testing::Test {
 protected:
  std::string write(const char* name, const std::string& text, mode_t mode) {
    std::string path = dir_.file(name);
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path.c_str(), mode);
    return path;
  }
  vimo4_test::ScratchDir dir_;
};

TEST_F(SettingsFiles, PasswordFileReadableByOthersIsRefused) {
  const struct {
    mode_t mode;
    const char* text;
    bool ok;
  } cases[] = {
      {0600, "user = u\npassword = secret\n", true},
      {0400, "user = u\npassword = secret\n", true},
      {0640, "user = u\npassword = secret\n", false},
      {0604, "user = u\npassword = secret\n", false},
      {0644, "user = u\nhelp_url = http://h/\n", true},  // no password in it
  };
  for (const auto& c : cases) {
    std::string path = write("vimo_manager.conf", c.text, c.mode);
    Settings s;
    s.user = "kept";
    std::string error;
    EXPECT_EQ(loadSettingsFrom({path}, s, error), c.ok) << std::oct << c.mode;
    if (c.ok) {
      EXPECT_EQ(s.user, "u");
    } else {
      EXPECT_EQ(s.user, "kept");
      EXPECT_NE(error.find("read by group or others"), std::string::npos) << error;
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
  }
}

// Whoever can change the file can point data_server elsewhere and collect
// the credential: a file group or others can write is refused whatever it
// holds.
TEST_F(SettingsFiles, FileOthersCanWriteIsRefused) {
  const struct {
    mode_t mode;
    bool ok;
  } cases[] = {{0600, true}, {0644, true}, {0620, false}, {0602, false}, {0666, false}, {0622, false}};
  for (const auto& c : cases) {
    std::string path = write("vimo_manager.conf", "data_server = http://127.0.0.1:8081\n", c.mode);
    Settings s;
    std::string error;
    EXPECT_EQ(loadSettingsFrom({path}, s, error), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_NE(error.find("can be written by group or others"), std::string::npos) << error;
    }
  }
}

// Files of other users are refused: the program's own user and root may own
// it. Giving files to other users and switching user needs root.
TEST_F(SettingsFiles, FileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const uid_t self = 65534, other = 4242;  // the child runs as self
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const struct {
    uid_t owner;
    bool ok;
  } cases[] = {{0, true}, {self, true}, {other, false}};
  for (const auto& c : cases) {
    std::string path = write("vimo_manager.conf", "help_url = http://h/\n", 0644);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(self) != 0 || setuid(self) != 0) _exit(3);
      Settings s;
      std::string error;
      if (loadSettingsFrom({path}, s, error)) _exit(s.helpUrl == "http://h/" ? 0 : 2);
      _exit(error.find("owned by another user") != std::string::npos ? 1 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.ok ? 0 : 1) << "owner " << c.owner;
  }
  // Root too refuses another user's file.
  std::string path = write("vimo_manager.conf", "help_url = http://h/\n", 0644);
  ASSERT_EQ(chown(path.c_str(), other, other), 0);
  Settings s;
  std::string error;
  EXPECT_FALSE(loadSettingsFrom({path}, s, error));
  EXPECT_NE(error.find("owned by another user (uid 4242)"), std::string::npos) << error;
}

TEST_F(SettingsFiles, FirstExistingFileWins) {
  std::string second = write("etc.conf", "user = second\n", 0600);
  Settings s;
  std::string error;
  ASSERT_TRUE(loadSettingsFrom({dir_.file("absent.conf"), second}, s, error));
  EXPECT_EQ(s.user, "second");
  std::string first = write("first.conf", "user = first\n", 0600);
  ASSERT_TRUE(loadSettingsFrom({first, second}, s, error));
  EXPECT_EQ(s.user, "first");
  ASSERT_TRUE(loadSettingsFrom({dir_.file("absent.conf"), dir_.file("none.conf")}, s, error));
  EXPECT_EQ(s.user, "");
  // A file that exists but does not parse stops the search.
  std::string broken = write("broken.conf", "user\n", 0600);
  EXPECT_FALSE(loadSettingsFrom({broken, second}, s, error));
  EXPECT_FALSE(loadSettingsFrom({dir_.path(), second}, s, error));  // a directory
}

}  // namespace
}  // namespace vimo4
