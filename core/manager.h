// The instance manager: carries out the program's sub-commands against the
// data server. It is the process's one owner of the data-server client, the
// instance configuration and the working store.
//
// Every operation returns false on failure, with one line saying why in
// lastError() (for standard error); what the data-server client logs stays
// in the service log.
#ifndef VIMO_CORE_MANAGER_H
#define VIMO_CORE_MANAGER_H

#include <functional>
#include <map>
#include <string>

#include "core/dir_lock.h"
#include "core/ivf_store.h"

namespace vimo4 {

class VimoDataClient;
class Config2;
class Repository2;
class Quelt;

class Manager {
 public:
  static Manager* getInstance() {
    if (_singleton == nullptr) _singleton = new Manager();
    return _singleton;
  }
  static void kill() {
    delete _singleton;
    _singleton = nullptr;
  }

  // Posts a new configuration document (every parameter at its default, the
  // given name and provider, version "1.0") to the collection ressourceUri;
  // uri receives its address.
  bool createNew(std::string ressourceUri, std::string name, std::string provider, std::string& uri);
  // All parameters of the instance as text.
  bool getAllParams(std::string demoUri, std::map<std::string, std::string>& params);
  bool getParam(std::string demoUri, std::string paramName, std::string& paramValue);
  // Sets one parameter (checked) and writes the whole document back.
  bool setParam(std::string demoUri, std::string paramName, std::string paramValue);
  // Does nothing.
  bool buildCluster(std::string demoUri);
  // Builds the instance's index from its image feed and uploads it; the
  // document gets an index address when it has none. Images of the feed
  // that decode but give no features are skipped and counted in
  // lastResult(); any other image that gives no entry, a feed that is not
  // an Atom feed or names no image, and a build without any entry fail
  // before anything is uploaded.
  bool buildIvf(std::string demoUri);
  // Loads the instance and serves it until it is asked to stop. A server
  // that cannot listen ends it (false, the error says where and why).
  // listened (when given) is told once whether the server listens: "" when
  // it does, else that error.
  bool start(std::string demoUri, std::string ip, std::string port,
             const std::function<void(const std::string&)>& listened = nullptr);
  // Searches the ground truth's query images and writes the score report.
  bool score(std::string demoUri, std::string gtRessourceUri, std::string gtRessourceResultUri);
  // A library context on the instance's codebook, or null.
  Quelt* newquelt(std::string demoUri);

  const std::string& lastError() const { return error; }
  // After a successful operation: one line for standard output, or empty
  // when there is nothing to report (build_ivf: the images skipped).
  const std::string& lastResult() const { return result; }

  Config2* getConfig() const { return config; }
  Repository2* getRepository() const { return repository; }
  VimoDataClient* getDataClient() const { return vimoDataClient; }

 private:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fetches and loads the configuration document. False with error set.
  bool loadInstance(const std::string& demoUri, bool lookForRessource);
  // The working store (emptied) and, when useInstanceDirectory, the
  // instance directory, each checked and locked for this process, and then
  // the empty index (laid out in the instance directory); without
  // useInstanceDirectory there is no index until one is read. False with
  // error set.
  bool prepareStore(bool useInstanceDirectory);
  // The codebook from codebookUri into the working store, checked against
  // the configuration. False with error set (a codebook that does not fit
  // stays installed).
  bool fetchCodebook(const std::string& codebookUri);
  // Reads the index to serve from the local copy or the data server into
  // the wrapper, its commit log replayed (the empty index stays when
  // neither is configured).
  bool loadIndex();
  // error from the result of a read of rsc_ivf_uri; true for a read done or
  // nothing to read.
  bool readIndex(IvfStore::Read result);
  bool fail(const std::string& why);
  // The port the HTTP server is to listen on as it was written: given (the
  // command line's) when not empty, else the configuration document's. One
  // that is not a decimal number from 0 to 65535 ends the run: the number
  // stored for it would be another port ("abc" reads as 0, a free port).
  // False with error set.
  bool checkListenPort(const std::string& given);
  // The configured address (global_network_addr) read as the server reads
  // it, and the configured address and port probed: an address that does
  // not parse or resolve, a port another process holds there, or an
  // open-file limit that leaves no room for connections ends the run before
  // it prepares or reads anything, with the server's own line.
  // False with error set.
  bool checkListenAddress();

  bool getServerUriFromDemoUri(std::string demoUri, std::string& serverUri);
  bool getImageUuidFromImageUri(std::string imageUri, std::string& imageUuid);

  VimoDataClient* vimoDataClient;
  Config2* config;
  Repository2* repository;
  std::string error;
  std::string result;
  std::string documentPort;  // the loaded document's text of global_network_port, as written
  size_t documentPorts = 0;  // how many global_network_port elements the document has
  DirLock instanceLock;  // the instance directory, held while in use

  static Manager* _singleton;
};

}  // namespace vimo4

#endif
