// The in-memory configuration of one instance.
//
// Config2 holds the instance's name, provider and version, its 56 recognition
// and service parameters, the data-server address of its configuration
// document, the list of its reference images and the texts of its two XSLT
// stylesheets. Every parameter has a flat key ("demo_name",
// "global_nb_threads", "kernel_shortlist_size", "rsc_ivf_uri", ... 59 in all);
// the rest of the service reads them only through getParam and changes them
// one at a time through setParam, which checks each value. load and dump
// replace every parameter from a configuration document (XHTML) and write
// them back as one.
//
// Threads: any number of threads may read while others call setParam, load
// or the setters. Readers take a shared lock and copy the value out; writers
// build the new value without the lock (network fetches included) and swap it
// in under the exclusive lock.
#ifndef VIMO_CORE_CONFIG2_H
#define VIMO_CORE_CONFIG2_H

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <pthread.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vimo4 {

class VimoDataClient;

// Where a value handed to Config2::setParam comes from. A stylesheet address
// given by a client of the HTTP service ("/config") is fetched as a
// client-named address (VimoDataClient::getClientStr): http or https only,
// never with the data-server credential, never from a local file of that
// name; addresses given by the operator (command line, configuration
// document) may name a local file.
enum class ValueOrigin { Operator, Client };

// One reference image of the image list.
class VimoImage {
 public:
  VimoImage();
  VimoImage(const std::string& name, const std::string& uri, const std::string& metadata,
            const std::string& ressourceUri);

  // A new li holding an img of class "vimo" (alt = name, src = uri) and a
  // div of class "metadata" holding the metadata. The caller owns it.
  xmlNodePtr buildTree() const;
  // Reads such an li back; false for a null node or any other element child.
  bool load(xmlNodePtr li);

  std::string name;
  std::string uri;
  std::string ressourceUri;
  std::string metadata;
};

class VimoExampleImage {
 public:
  // A new li holding an img of class "vimo_example" (alt = name, src = uri).
  xmlNodePtr buildTree() const;
  // Accepts only img children of class "vimo_example".
  bool load(xmlNodePtr li);

  std::string name;
  std::string uri;
};

class VimoMob {
 public:
  xmlNodePtr buildTree() const { return nullptr; }

  std::list<std::string> time;
  std::list<std::string> city;
};

class VimoGtRequest {
 public:
  xmlNodePtr buildTree() const { return nullptr; }

  std::list<std::string> requestsUri;
  std::list<std::string> templatesUri;
  std::list<std::string> logoUri;
  std::list<VimoMob> Mobs;
};

// A reader/writer lock that lets a waiting writer in before new readers, so
// a steady stream of readers cannot hold a writer off.
class ConfigLock {
 public:
  ConfigLock();
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rwlock;
};

class Config2 {
 public:
  // The parameter records. A new record holds the defaults of the key table
  // (core/config_keys.cpp). The readers (load) take an XPath context on the
  // configuration document with the prefix "xmlns" bound to the XHTML
  // namespace; a missing or repeated element gives the key's load fallback.
  // The writers (buildTree) return a new element that the caller attaches.
  class VimoConfigGlobal {
   public:
    VimoConfigGlobal();
    bool load(xmlXPathContextPtr ctx);
    xmlNodePtr buildTree() const;

    int32_t nbThreads;
    bool useGpu;
    int32_t networkPort;
    std::string networkAddr;
    std::string serverAddr;
    std::string serverAddrPrefix;
    std::string tempDirPath;
    std::string localIvfCopy;
  };

  class VimoConfigKernel {
   public:
    VimoConfigKernel();
    bool load(xmlXPathContextPtr ctx);
    xmlNodePtr buildTree() const;

    int32_t imageInScale;
    int32_t imageInMaxWidth;
    float pyramidScaleFactor;
    int32_t pyramidMinSize;
    std::string detectorType;
    float detectorThreshold;
    int32_t selectorMaxDesc;
    int32_t normalisationOri;
    int32_t normalisationAff;
    float descriptorScaleOne;
    float descriptorT;
    std::string clusterUri;  // no key; read by nothing
    int32_t clusterType;
    int32_t clusterSize1;
    int32_t clusterSize2;
    int32_t clusterNbIter;
    int32_t shortlistSize;
    int32_t ivfHeT;
    int32_t ivfHeW;
    float ivfHeVar;
    int32_t ivfNormType;
    int32_t ivfQueryType;
    int32_t ivfWgcType;
    float ivfScaleW;
    int32_t ivfGeoType;
    int32_t ivfGeoDivX;
    int32_t ivfGeoDivY;
    bool geomEnable;
    int32_t geomPosThreshHamming;
    // The two bin-size keys are named for the opposite cells of the Hough
    // vote; their readers know it, and stored configurations use the names.
    float geomBinSizeAngle;
    float geomBinSizeScale;
    float geomBinSizeTransX;
    float geomBinSizeTransY;
    float geomPosErrorInAffine;
    float geomDistinctTolerance;
    int32_t geomMinMatchBeforeAffine;
    int32_t geomMinMatchAfterAffine;
    float textFilterVar;
  };

  class VimoConfigRessources {
   public:
    VimoConfigRessources();
    bool load(xmlXPathContextPtr ctx);
    xmlNodePtr buildTree() const;

    // Stylesheet refetch: an empty address gives an empty text; otherwise
    // the text is downloaded (no time-out); a failed download empties the
    // text (pages are then not transformed), keeps the address and writes a
    // level-3 line. Always true.
    bool updateXsltContent(VimoDataClient* client, ValueOrigin origin = ValueOrigin::Operator);
    bool updateLogXsltContent(VimoDataClient* client, ValueOrigin origin = ValueOrigin::Operator);

    std::string ressourceNameImageUri;
    std::string vimoImageXPath;
    std::string vimoExampleXPath;
    std::string ressourceNameClusterUri;
    std::string clusterUri;
    std::string ressourceNameIvfUri;
    std::string ivfUri;
    std::string xsltContent;     // no key: the fetched result stylesheet
    std::string logXsltContent;  // no key: the fetched request-log stylesheet
    std::string ressourceNameXsltUri;
    std::string ressourceNameLogXsltUri;
    std::string ressourceNameLogRequestUri;
    std::string ressourceNameLogRequestImageUri;
  };

  class VimoKernelConfig {
   public:
    bool load(xmlXPathContextPtr ctx);
    // The ul of class "vimo_config" with its three li.
    xmlNodePtr buildTree() const;

    VimoConfigGlobal global;
    VimoConfigKernel kernel;
    VimoConfigRessources ressources;
  };

  class VimoConfig {
   public:
    VimoConfig();
    VimoConfig(const VimoConfig&) = delete;
    VimoConfig& operator=(const VimoConfig&) = delete;
    VimoConfig(VimoConfig&&) = default;
    VimoConfig& operator=(VimoConfig&&) = default;

    // The header (name, provider, version) and the three parameter groups.
    bool load(xmlXPathContextPtr ctx);
    // The body element with its description div.
    xmlNodePtr buildTree() const;
    // Empties the image list (releasing its records) and the five maps.
    void clearImages();

    std::string demoName;
    std::string demoProvider;
    std::string demoVersion;
    VimoKernelConfig kernel;
    std::vector<std::unique_ptr<VimoImage>> images;
    std::list<VimoExampleImage> exampleImages;
    std::list<VimoGtRequest> gtRequest;
    std::map<std::string, VimoImage*> imageUriVsImagePtr;
    std::map<std::string, std::string> imageUriVsImageName;
    std::map<std::string, std::string> imageNameVsImageUri;
    std::map<std::string, std::string> imageUriVsImageMetadata;
    std::map<std::string, std::string> ressourceUriVsImageUri;
  };

  // Every parameter at its default. The client is borrowed, never freed; it
  // fetches the stylesheets and the image feed (null: every fetch fails).
  explicit Config2(VimoDataClient* client);
  ~Config2();
  Config2(const Config2&) = delete;
  Config2& operator=(const Config2&) = delete;

  // Replaces the configuration from the document text. false when the text
  // does not parse (the text then goes to standard error) or, with
  // lookForRessource and a feed address, when the image feed cannot be read;
  // the configuration is then left as it was. Otherwise every parameter takes
  // the document's value or its load fallback (no range check), the image
  // list is emptied (and refilled from the feed when asked) and both
  // stylesheets are fetched again from the document's addresses. A feed
  // that is not an Atom feed or names no image is a feed that cannot be
  // read. When the feed fails, why (when given) receives one line saying
  // why.
  bool load(const std::string& document, bool lookForRessource, std::string* why = nullptr);
  // The configuration document of the current parameters. Always true.
  bool dump(std::string& out) const;

  // The three header setters refuse (false, nothing changed) a text that a
  // document cannot hold: invalid UTF-8 or characters outside XML 1.0.
  bool setDemoName(const std::string& name);
  bool setDemoProvider(const std::string& provider);
  bool setDemoVersion(const std::string& version);
  bool setDemoUri(const std::string& uri);
  bool getDemoUri(std::string& uri) const;

  // The parameter as text: ints in decimal, bools as 1 or 0, floats with six
  // significant digits ("%g"), texts as stored. false for an unknown key,
  // value untouched. The typed forms read that text (strtol base 10 with the
  // low 32 bits kept; strtod rounded to single precision; int != 0).
  bool getParam(const std::string& key, std::string& value) const;
  bool getParam(const std::string& key, int32_t& value) const;
  bool getParam(const std::string& key, float& value) const;
  bool getParam(const std::string& key, bool& value) const;

  // Checks and stores one parameter; false (nothing changed) for an unknown
  // key or a refused value. Setting either stylesheet address fetches that
  // stylesheet again; an address (not empty) that cannot be fetched, or,
  // given by a client, whose text does not compile as a stylesheet, is a
  // refused value: the address and the stylesheet in use stay. The typed
  // forms hand "%d", "%f" or "1"/"0" to the text form. What a number key
  // takes: config_keys::setFromText. With why, a refusal says why in a few
  // words ("is not a finite number", "is not a parameter").
  bool setParam(const std::string& key, const std::string& value,
                ValueOrigin origin = ValueOrigin::Operator, std::string* why = nullptr);
  // Several parameters as one change, checked as setParam checks each: all
  // are stored, or (false) none when any key or value is refused; then why
  // says why and refusedKey names the key.
  bool setParams(const std::vector<std::pair<std::string, std::string>>& values,
                 ValueOrigin origin = ValueOrigin::Operator, std::string* why = nullptr,
                 std::string* refusedKey = nullptr);
  bool setParam(const std::string& key, const char* value, ValueOrigin origin = ValueOrigin::Operator);
  bool setParam(const std::string& key, int32_t value);
  bool setParam(const std::string& key, float value);
  bool setParam(const std::string& key, bool value);

  // The records of the global_ and kernel_ keys as they are now, copied
  // under one lock: a reader of several values gets them all from one
  // configuration (core/engine_settings builds its snapshot from them).
  void getParamRecords(VimoConfigGlobal& global, VimoConfigKernel& kernel) const;

  // Sets the entry of every one of the 59 keys to its text form; other
  // entries stay.
  bool getAllParams(std::map<std::string, std::string>& params) const;
  // The addresses of the image list, in order (emptied first).
  bool getImageUriList(std::vector<std::string>& imageUriList) const;
  // The stylesheet texts: false and an empty output while none is held.
  bool getXsltContent(std::string& xsltContent) const;
  bool getLogXsltContent(std::string& logXsltContent) const;
  bool getRessourceUriFromImageUri(const std::string& imageUri, std::string& ressourceUri) const;
  // global_server_addr followed by global_server_addr_prefix. Always true.
  bool getServerUri(std::string& serverUri) const;

 private:
  VimoDataClient* vimoDataClient;
  std::string demoUri;
  VimoConfig config;
  std::string repositoryPath;
  mutable ConfigLock mutex;
};

}  // namespace vimo4

#endif
