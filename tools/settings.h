// The program's settings file: the data-server credential and the addresses
// of the outside pages the web interface links to.
//
// The file is "vimo_manager.conf" in the working directory, else
// "/etc/vimo_manager.conf"; neither existing leaves every setting empty.
// Lines are "key = value" (blanks around key and value are dropped); blank
// lines and lines starting with '#' are skipped. Keys: data_server (the data
// server's origin, e.g. http://127.0.0.1:8081), user, password, help_url,
// doc_url, analytics_account, fetch_allow. A file owned by a user other than the one
// running the program (or root), a file that group or others can write, and
// a file that holds a password and that group or others can read are
// refused. The password is never logged or shown.
#ifndef VIMO_TOOLS_SETTINGS_H
#define VIMO_TOOLS_SETTINGS_H

#include <string>
#include <vector>

namespace vimo4 {

struct Settings {
  std::string dataServer;        // origin "scheme://host:port", normalised; empty when unset
  std::string user;
  std::string password;
  std::string helpUrl;
  std::string docUrl;
  std::string analyticsAccount;  // empty: no analytics script
  // The "host:port" pairs that fetches of client-named addresses may reach
  // although they are not public (loopback, private, this machine's): host
  // in lower case, an IPv6 literal in brackets, the port in decimal. From
  // fetch_allow, pairs separated by blanks or commas.
  std::vector<std::string> fetchAllow;
};

// Parses the text of a settings file; name is used in error messages. False
// with error set on a line that is not "key = value", an unknown or repeated
// key, a data_server that is not an http or https origin, or a fetch_allow
// entry that is not "host:port" (port 1 to 65535).
bool parseSettings(const std::string& text, const std::string& name, Settings& out,
                   std::string& error);

// Reads the first of paths that exists. True with out filled from it, or
// with out left empty when none exists; false with error set when the file
// cannot be read, is owned by another user than this process's or root, can
// be written by group or others, does not parse, or holds a password and is
// readable by group or others.
bool loadSettingsFrom(const std::vector<std::string>& paths, Settings& out, std::string& error);

// At start-up, before any thread: loads "vimo_manager.conf", else
// "/etc/vimo_manager.conf", into the process settings. False with error set
// (one line, for standard error) when the file is refused.
bool loadSettings(std::string& error);

// A copy of the process settings.
Settings currentSettings();
// Replaces the process settings (start-up and tests).
void setSettings(const Settings& settings);

// When no data_server is set, makes the origin of uri (the configuration
// document's address) the data server's. False when uri has no http or https
// origin or one was already set.
bool adoptDataServerOrigin(const std::string& uri);

// The origin "scheme://host:port" of an http or https address (scheme and
// host in lower case, the port made explicit); false for anything else.
bool uriOrigin(const std::string& uri, std::string& origin);

// The fetch_allow form of a host (as an address names it, an IPv6 literal
// with or without brackets) and a port: "host:port", host in lower case.
std::string fetchAllowEntry(const std::string& host, long port);
// True when the process settings' fetch_allow lists the host and port.
bool fetchAllowed(const std::string& host, long port);

// True when uri has the data server's origin: the requests that carry the
// credential.
bool isDataServerUri(const std::string& uri);

}  // namespace vimo4

#endif
