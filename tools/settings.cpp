/*
 * Turns "key = value" text into a Settings, keeps one process-wide copy behind a mutex, and
 * answers whether a host and port may be fetched or a URI belongs to the data server. Loading runs
 * from loadSettings through loadSettingsFrom (which file, and who may touch it) and parseSettings
 * to setSettings, so a failed load leaves the current settings as they were. Stored values and
 * later queries go through the same normalisers, fetchAllowEntry and uriOrigin, which is why plain
 * string equality is enough to compare them.
 */
#include "tools/settings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vimo4 {

namespace {

// Guards settings_current. Parsing and normalising happen before it is taken, so it is held only
// for a comparison or a copy.
std::mutex settings_mutex;
Settings settings_current;

// Dropping "\r" lets files with CRLF line ends parse like the others.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads the whole file behind fd.
bool read_all(int fd, std::string& text) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The fetch_allow entries of a value: pairs separated by blanks or commas.
bool parseFetchAllow(const std::string& value, std::vector<std::string>& out, std::string& bad) {
  out.clear();
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find_first_not_of(" \t,", pos);
    if (start == std::string::npos) break;
    size_t end = value.find_first_of(" \t,", start);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(start, end - start);
    pos = end;
    // The last colon separates the port, so a bracketed IPv6 host keeps its own colons. An item
    // without a colon leaves both parts empty and is refused below.
    size_t colon = item.rfind(':');
    std::string host = colon == std::string::npos ? "" : item.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : item.substr(colon + 1);
    bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    // Five digits at most keep strtol far from overflow; the range check then refuses 0 and 65536
    // to 99999. Leading zeros vanish in the entry: "Alpha:080" is stored as "alpha:80".
    bool ok = !host.empty() && !port.empty() && port.size() <= 5 &&
              port.find_first_not_of("0123456789") == std::string::npos &&
              (bracketed || host.find_first_of(":[]/@") == std::string::npos);
    long number = ok ? strtol(port.c_str(), nullptr, 10) : 0;
    if (!ok || number < 1 || number > 65535) {
      bad = item;
      return false;
    }
    out.push_back(fetchAllowEntry(host, number));
  }
  return true;
}

}  // namespace

std::string fetchAllowEntry(const std::string& host, long port) {
  std::string h = lower(host);
  // A bare IPv6 host gets brackets, so both spellings yield the same entry.
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool fetchAllowed(const std::string& host, long port) {
  std::string entry = fetchAllowEntry(host, port);
  std::lock_guard<std::mutex> lock(settings_mutex);
  for (const std::string& allowed : settings_current.fetchAllow)
    if (allowed == entry) return true;
  return false;
}

// Reduces a URI to scheme, host and port, dropping path, query and user information.
// CURLU_DEFAULT_PORT fills in a port the URI omits, so an http URI for host Alpha gives host
// alpha, port 80, with or without an explicit ":80". origin is written only on success.
bool uriOrigin(const std::string& uri, std::string& origin) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, uri.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string s = lower(scheme);
    if (s == "http" || s == "https") {
      origin = s + "://" + lower(host) + ":" + port;
      ok = true;
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return ok;
}

// Fills a local Settings and assigns out only at the end, so an error leaves out untouched.
bool parseSettings(const std::string& text, const std::string& name, Settings& out,
                   std::string& error) {
  Settings s;
  std::vector<std::string> seen;
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    lineno++;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain '=' or '#'.
    size_t eq = line.find('=');
    std::string where = name + ":" + std::to_string(lineno) + ": ";
    if (eq == std::string::npos) {
      error = where + "expected \"key = value\"";
      return false;
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    std::string* field = nullptr;
    if (key == "data_server") field = &s.dataServer;
    else if (key == "user") field = &s.user;
    else if (key == "password") field = &s.password;
    else if (key == "help_url") field = &s.helpUrl;
    else if (key == "doc_url") field = &s.docUrl;
    else if (key == "analytics_account") field = &s.analyticsAccount;
    // Gives fetch_allow an address to recognise it by; the list itself is parsed from value into
    // s.fetchAllow.
    std::string fetchAllow;
    if (key == "fetch_allow") field = &fetchAllow;
    if (field == nullptr) {
      error = where + "unknown key \"" + key + "\"";
      return false;
    }
    for (const std::string& k : seen) {
      if (k == key) {
        error = where + "key \"" + key + "\" given twice";
        return false;
      }
    }
    seen.push_back(key);
    // An empty data_server skips the URI check and is stored empty, which counts as not set.
    if (field == &s.dataServer && !value.empty()) {
      if (!uriOrigin(value, s.dataServer)) {
        error = where + "data_server must be an http or https address";
        return false;
      }
    } else if (field == &fetchAllow) {
      std::string bad;
      if (!parseFetchAllow(value, s.fetchAllow, bad)) {
        error = where + "fetch_allow entries are host:port pairs (port 1 to 65535), not \"" + bad + "\"";
        return false;
      }
    } else {
      *field = value;
    }
  }
  out = s;
  return true;
}

bool loadSettingsFrom(const std::vector<std::string>& paths, Settings& out, std::string& error) {
  // The first path that exists decides: only ENOENT moves on to the next, so a faulty file is
  // reported, not passed over.
  for (const std::string& path : paths) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file test can refuse it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      error = path + ": cannot be read (" + strerror(errno) + ")";
      return false;
    }
    struct stat st;
    std::string text;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_all(fd, text)) {
      close(fd);
      error = path + ": not a readable regular file";
      return false;
    }
    close(fd);
    // Whoever can change the file can send the credential elsewhere (through
    // data_server): only its owner may write it, and the owner is this
    // process's user or root.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
      error = path + ": owned by another user (uid " + std::to_string(st.st_uid) +
              "); it must belong to the user running the program or to root";
      return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      error = path + ": can be written by group or others; make it writable by its owner only "
                     "(chmod go-w)";
      return false;
    }
    Settings s;
    if (!parseSettings(text, path, s, error)) return false;
    // Checked after parsing because it depends on the contents: mode 0644 is accepted without a
    // password and refused with one.
    if (!s.password.empty() && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      error = path + ": holds a password but can be read by group or others; make it readable "
                     "by its owner only (chmod 600)";
      return false;
    }
    out = s;
    return true;
  }
  // No file at all is a success with default settings.
  out = Settings();
  return true;
}

bool loadSettings(std::string& error) {
  Settings s;
  if (!loadSettingsFrom({"vimo_manager.conf", "/etc/vimo_manager.conf"}, s, error)) return false;
  setSettings(s);
  return true;
}

Settings currentSettings() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return settings_current;
}

void setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  settings_current = settings;
}

// Succeeds only while no data server is set. Test and store share one lock, so of two competing
// threads just one wins.
bool adoptDataServerOrigin(const std::string& uri) {
  std::string origin;
  if (!uriOrigin(uri, origin)) return false;
  std::lock_guard<std::mutex> lock(settings_mutex);
  if (!settings_current.dataServer.empty()) return false;
  settings_current.dataServer = origin;
  return true;
}

bool isDataServerUri(const std::string& uri) {
  std::string origin;
  if (!uriOrigin(uri, origin)) return false;
  std::lock_guard<std::mutex> lock(settings_mutex);
  return !settings_current.dataServer.empty() && origin == settings_current.dataServer;
}

}  // namespace vimo4
