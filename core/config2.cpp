#include "core/config2.h"

#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "com/vimo_data_client.h"
#include "tools/log.h"
#include "tools/time.h"
#include "tools/xml.h"

namespace vimo4 {

namespace {

const char* const kXhtmlNs = "http://www.w3.org/1999/xhtml";
const char* const kAtomNs = "http://www.w3.org/2005/Atom";
const char* const kDescriptionPath = "/xmlns:html/xmlns:body/xmlns:div[@class=\"vimo_description\"]";

using VimoConfig = Config2::VimoConfig;
using VimoConfigGlobal = Config2::VimoConfigGlobal;
using VimoConfigKernel = Config2::VimoConfigKernel;
using VimoConfigRessources = Config2::VimoConfigRessources;

// The record that holds a key: demo_ keys live in VimoConfig, the others in
// the record of their prefix.
enum class Group { Demo, Global, Kernel, Ressources };

enum class Kind {
  Text,      // stored as given
  Detector,  // one of three detector names
  Int,       // strtol, low 32 bits
  Bool,      // as Int, stored as != 0
  Float,     // strtod rounded to single precision
  Cut        // strtod cut toward zero to an int32
};

enum class Check {
  None,
  AtLeast,     // candidate >= bound (signed)
  UpTo,        // 0 <= candidate <= bound (an unsigned comparison)
  ScaleSet,    // 1, 2, 4 or 8
  NonNegative  // float not below 0 (-0 and NaN pass)
};

enum class Element { Heading, Span, Link };

struct KeyDesc {
  const char* key;
  Group group;
  Kind kind;
  Check check;
  int32_t bound;
  Element element;
  const char* cls;       // class of the element; null for the heading
  const char* caption;   // fixed text of a link
  const char* fallback;  // load fallback when it differs from the default
  void* (*field)(void* record);
};

#define DEMO(m) [](void* r) -> void* { return &static_cast<VimoConfig*>(r)->m; }
#define GLOB(m) [](void* r) -> void* { return &static_cast<VimoConfigGlobal*>(r)->m; }
#define KERN(m) [](void* r) -> void* { return &static_cast<VimoConfigKernel*>(r)->m; }
#define RSC(m) [](void* r) -> void* { return &static_cast<VimoConfigRessources*>(r)->m; }

#define G Group::Global
#define K Group::Kernel
#define R Group::Ressources
#define SPAN Element::Span
#define LINK Element::Link

// Every key in document order. The bounds are those setParam applies.
const KeyDesc kKeys[] = {
    {"demo_name", Group::Demo, Kind::Text, Check::None, 0, Element::Heading, nullptr, nullptr, "__No_Name__",
     DEMO(demoName)},
    {"demo_provider", Group::Demo, Kind::Text, Check::None, 0, SPAN, "provider", nullptr, "__No_Name__",
     DEMO(demoProvider)},
    {"demo_version", Group::Demo, Kind::Text, Check::None, 0, SPAN, "version", nullptr, "1.0",
     DEMO(demoVersion)},

    {"global_nb_threads", G, Kind::Int, Check::AtLeast, 1, SPAN, "nb_threads", nullptr, nullptr, GLOB(nbThreads)},
    {"global_use_gpu", G, Kind::Bool, Check::UpTo, 1, SPAN, "use_gpu", nullptr, nullptr, GLOB(useGpu)},
    {"global_network_addr", G, Kind::Text, Check::None, 0, SPAN, "network_addr", nullptr, nullptr,
     GLOB(networkAddr)},
    {"global_network_port", G, Kind::Int, Check::AtLeast, 0, SPAN, "network_port", nullptr, nullptr,
     GLOB(networkPort)},
    {"global_server_addr", G, Kind::Text, Check::None, 0, SPAN, "server_addr", nullptr, "", GLOB(serverAddr)},
    {"global_server_addr_prefix", G, Kind::Text, Check::None, 0, SPAN, "server_addr_prefix", nullptr, nullptr,
     GLOB(serverAddrPrefix)},
    {"global_temp_dir_path", G, Kind::Text, Check::None, 0, SPAN, "temp_dir_path", nullptr, nullptr,
     GLOB(tempDirPath)},
    {"global_local_ivf_copy", G, Kind::Text, Check::None, 0, SPAN, "local_ivf_copy", nullptr, nullptr,
     GLOB(localIvfCopy)},

    {"kernel_image_in_scale", K, Kind::Int, Check::ScaleSet, 0, SPAN, "image_in_scale", nullptr, nullptr,
     KERN(imageInScale)},
    {"kernel_image_in_max_width", K, Kind::Int, Check::AtLeast, 0, SPAN, "image_in_max_width", nullptr, nullptr,
     KERN(imageInMaxWidth)},
    {"kernel_pyramid_scale_factor", K, Kind::Float, Check::NonNegative, 0, SPAN, "pyramid_scale_factor", nullptr,
     nullptr, KERN(pyramidScaleFactor)},
    {"kernel_pyramid_min_size", K, Kind::Int, Check::AtLeast, 20, SPAN, "pyramid_min_size", nullptr, "1",
     KERN(pyramidMinSize)},
    {"kernel_detector_type", K, Kind::Detector, Check::None, 0, SPAN, "detector_type", nullptr, nullptr,
     KERN(detectorType)},
    {"kernel_detector_threshold", K, Kind::Float, Check::NonNegative, 0, SPAN, "detector_threshold", nullptr,
     nullptr, KERN(detectorThreshold)},
    {"kernel_selector_max_desc", K, Kind::Int, Check::AtLeast, -1, SPAN, "selector_max_desc", nullptr, nullptr,
     KERN(selectorMaxDesc)},
    {"kernel_normalisation_ori", K, Kind::Int, Check::UpTo, 2, SPAN, "normalisation_ori", nullptr, nullptr,
     KERN(normalisationOri)},
    {"kernel_normalisation_aff", K, Kind::Int, Check::UpTo, 1, SPAN, "normalisation_aff", nullptr, nullptr,
     KERN(normalisationAff)},
    {"kernel_descriptor_scale_one", K, Kind::Float, Check::NonNegative, 0, SPAN, "descriptor_scale_one", nullptr,
     nullptr, KERN(descriptorScaleOne)},
    {"kernel_descriptor_T", K, Kind::Float, Check::NonNegative, 0, SPAN, "descriptor_T", nullptr, nullptr,
     KERN(descriptorT)},
    {"kernel_cluster_type", K, Kind::Int, Check::UpTo, 1, SPAN, "cluster_type", nullptr, nullptr,
     KERN(clusterType)},
    {"kernel_cluster_size_1", K, Kind::Int, Check::AtLeast, 1, SPAN, "cluster_size_1", nullptr, nullptr,
     KERN(clusterSize1)},
    {"kernel_cluster_size_2", K, Kind::Int, Check::AtLeast, 0, SPAN, "cluster_size_2", nullptr, nullptr,
     KERN(clusterSize2)},
    {"kernel_cluster_nb_iter", K, Kind::Int, Check::AtLeast, 1, SPAN, "cluster_nb_iter", nullptr, nullptr,
     KERN(clusterNbIter)},
    {"kernel_shortlist_size", K, Kind::Int, Check::AtLeast, 1, SPAN, "shortlist_size", nullptr, nullptr,
     KERN(shortlistSize)},
    {"kernel_ivf_he_t", K, Kind::Int, Check::UpTo, 64, SPAN, "ivf_he_t", nullptr, nullptr, KERN(ivfHeT)},
    {"kernel_ivf_he_w", K, Kind::Int, Check::AtLeast, 0, SPAN, "ivf_he_w", nullptr, nullptr, KERN(ivfHeW)},
    {"kernel_ivf_he_var", K, Kind::Float, Check::NonNegative, 0, SPAN, "ivf_he_var", nullptr, nullptr,
     KERN(ivfHeVar)},
    {"kernel_ivf_norm_type", K, Kind::Int, Check::UpTo, 2, SPAN, "ivf_norm_type", nullptr, nullptr,
     KERN(ivfNormType)},
    // 2 is the default and answers no result list; kept for stored configurations.
    {"kernel_ivf_query_type", K, Kind::Int, Check::UpTo, 2, SPAN, "ivf_query_type", nullptr, nullptr,
     KERN(ivfQueryType)},
    {"kernel_ivf_wgc_type", K, Kind::Int, Check::AtLeast, 0, SPAN, "ivf_wgc_type", nullptr, nullptr,
     KERN(ivfWgcType)},
    {"kernel_ivf_scale_w", K, Kind::Float, Check::NonNegative, 0, SPAN, "ivf_scale_w", nullptr, nullptr,
     KERN(ivfScaleW)},
    // The index knows geo type 0 only and stops the process on any other, so
    // 1 and 2 are refused here.
    {"kernel_ivf_geo_type", K, Kind::Int, Check::UpTo, 0, SPAN, "ivf_geo_type", nullptr, nullptr,
     KERN(ivfGeoType)},
    {"kernel_ivf_geo_div_x", K, Kind::Int, Check::AtLeast, 1, SPAN, "ivf_geo_div_x", nullptr, nullptr,
     KERN(ivfGeoDivX)},
    {"kernel_ivf_geo_div_y", K, Kind::Int, Check::AtLeast, 1, SPAN, "ivf_geo_div_y", nullptr, "0",
     KERN(ivfGeoDivY)},
    {"kernel_geom_enable", K, Kind::Bool, Check::UpTo, 1, SPAN, "geom_enable", nullptr, nullptr,
     KERN(geomEnable)},
    {"kernel_geom_pos_thresh_hamming", K, Kind::Int, Check::AtLeast, 0, SPAN, "geom_pos_thresh_hamming", nullptr,
     nullptr, KERN(geomPosThreshHamming)},
    {"kernel_geom_bin_size_angle", K, Kind::Float, Check::NonNegative, 0, SPAN, "geom_bin_size_angle", nullptr,
     nullptr, KERN(geomBinSizeAngle)},
    {"kernel_geom_bin_size_scale", K, Kind::Float, Check::NonNegative, 0, SPAN, "geom_bin_size_scale", nullptr,
     nullptr, KERN(geomBinSizeScale)},
    {"kernel_geom_bin_size_trans_x", K, Kind::Float, Check::NonNegative, 0, SPAN, "geom_bin_size_trans_x",
     nullptr, nullptr, KERN(geomBinSizeTransX)},
    {"kernel_geom_bin_size_trans_y", K, Kind::Float, Check::NonNegative, 0, SPAN, "geom_bin_size_trans_y",
     nullptr, nullptr, KERN(geomBinSizeTransY)},
    {"kernel_geom_pos_error_in_affine", K, Kind::Float, Check::NonNegative, 0, SPAN, "geom_pos_error_in_affine",
     nullptr, nullptr, KERN(geomPosErrorInAffine)},
    {"kernel_geom_distinct_tolerance", K, Kind::Float, Check::NonNegative, 0, SPAN, "geom_distinct_tolerance",
     nullptr, nullptr, KERN(geomDistinctTolerance)},
    {"kernel_geom_min_match_before_affine", K, Kind::Cut, Check::AtLeast, 0, SPAN,
     "geom_min_match_before_affine", nullptr, nullptr, KERN(geomMinMatchBeforeAffine)},
    {"kernel_geom_min_match_after_affine", K, Kind::Cut, Check::AtLeast, 0, SPAN, "geom_min_match_after_affine",
     nullptr, nullptr, KERN(geomMinMatchAfterAffine)},
    {"kernel_text_filter_var", K, Kind::Float, Check::None, 0, SPAN, "textFilterVar", nullptr, nullptr,
     KERN(textFilterVar)},

    {"rsc_ressource_name_image_uri", R, Kind::Text, Check::None, 0, LINK, "ressource_name_image_uri",
     "RESSOURCE_NAME_IMAGE_URI", nullptr, RSC(ressourceNameImageUri)},
    {"rsc_vimo_image_xpath", R, Kind::Text, Check::None, 0, SPAN, "vimo_image_xpath", nullptr, "",
     RSC(vimoImageXPath)},
    {"rsc_vimo_example_xpath", R, Kind::Text, Check::None, 0, SPAN, "vimo_example_xpath", nullptr, nullptr,
     RSC(vimoExampleXPath)},
    {"rsc_ressource_name_cluster_uri", R, Kind::Text, Check::None, 0, LINK, "ressource_name_cluster_uri",
     "RESSOURCE_NAME_CLUSTER_URI", nullptr, RSC(ressourceNameClusterUri)},
    {"rsc_cluster_uri", R, Kind::Text, Check::None, 0, LINK, "cluster_uri", "CLUSTER", nullptr, RSC(clusterUri)},
    {"rsc_ressource_name_ivf_uri", R, Kind::Text, Check::None, 0, LINK, "ressource_name_ivf_uri",
     "RESSOURCE_NAME_IVF_URI", nullptr, RSC(ressourceNameIvfUri)},
    {"rsc_ivf_uri", R, Kind::Text, Check::None, 0, LINK, "ivf_uri", "IVF", nullptr, RSC(ivfUri)},
    {"rsc_ressource_name_xslt_uri", R, Kind::Text, Check::None, 0, LINK, "ressource_name_xslt_uri",
     "RESSOURCE_NAME_XSLT_URI", nullptr, RSC(ressourceNameXsltUri)},
    {"rsc_ressource_name_log_xslt_uri", R, Kind::Text, Check::None, 0, LINK, "ressource_name_log_xslt_uri",
     "RESSOURCE_NAME_LOG_XSLT_URI", nullptr, RSC(ressourceNameLogXsltUri)},
    {"rsc_ressource_name_log_request_uri", R, Kind::Text, Check::None, 0, LINK, "ressource_name_log_request_uri",
     "RESSOURCE_NAME_LOG_REQUEST_URI", nullptr, RSC(ressourceNameLogRequestUri)},
    {"rsc_ressource_name_log_request_image_uri", R, Kind::Text, Check::None, 0, LINK,
     "ressource_name_log_request_image_uri", "RESSOURCE_NAME_LOG_REQUEST_IMAGE_URI", nullptr,
     RSC(ressourceNameLogRequestImageUri)},
};

#undef DEMO
#undef GLOB
#undef KERN
#undef RSC
#undef G
#undef K
#undef R
#undef SPAN
#undef LINK

const KeyDesc* findKey(const std::string& key) {
  for (const KeyDesc& d : kKeys) {
    if (key == d.key) return &d;
  }
  return nullptr;
}

bool isXsltKey(const KeyDesc& d) { return std::strcmp(d.key, "rsc_ressource_name_xslt_uri") == 0; }
bool isLogXsltKey(const KeyDesc& d) { return std::strcmp(d.key, "rsc_ressource_name_log_xslt_uri") == 0; }

void* groupRecord(VimoConfig& c, Group g) {
  switch (g) {
    case Group::Demo:
      return &c;
    case Group::Global:
      return &c.kernel.global;
    case Group::Kernel:
      return &c.kernel.kernel;
    case Group::Ressources:
      return &c.kernel.ressources;
  }
  return nullptr;
}

int32_t low32(long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v))); }

int32_t readInt(const std::string& text) { return low32(std::strtol(text.c_str(), nullptr, 10)); }

float readFloat(const std::string& text) { return static_cast<float>(std::strtod(text.c_str(), nullptr)); }

// strtod cut toward zero; NaN and numbers outside the int32 range give the
// most negative int32.
int32_t readCut(const std::string& text) {
  double d = std::strtod(text.c_str(), nullptr);
  if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(d);
}

std::string floatText(float f) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << static_cast<double>(f);
  return os.str();
}

// The text form of a stored value.
std::string textForm(const KeyDesc& d, void* f) {
  switch (d.kind) {
    case Kind::Text:
    case Kind::Detector:
      return *static_cast<std::string*>(f);
    case Kind::Int:
    case Kind::Cut:
      return std::to_string(*static_cast<int32_t*>(f));
    case Kind::Bool:
      return *static_cast<bool*>(f) ? "1" : "0";
    case Kind::Float:
      return floatText(*static_cast<float*>(f));
  }
  return std::string();
}

// The value as the document holds it: "%d" for ints and bools, "%f" for
// floats, texts whole.
std::string documentForm(const KeyDesc& d, void* f) {
  char buf[128];
  switch (d.kind) {
    case Kind::Text:
    case Kind::Detector:
      return *static_cast<std::string*>(f);
    case Kind::Int:
    case Kind::Cut:
      std::snprintf(buf, sizeof buf, "%d", *static_cast<int32_t*>(f));
      return buf;
    case Kind::Bool:
      std::snprintf(buf, sizeof buf, "%d", *static_cast<bool*>(f) ? 1 : 0);
      return buf;
    case Kind::Float:
      std::snprintf(buf, sizeof buf, "%f", static_cast<double>(*static_cast<float*>(f)));
      return buf;
  }
  return std::string();
}

// Stores text read the way a document value is read (the load fallbacks).
void storeDocumentText(const KeyDesc& d, void* f, const std::string& text) {
  switch (d.kind) {
    case Kind::Text:
    case Kind::Detector:
      *static_cast<std::string*>(f) = text;
      break;
    case Kind::Int:
    case Kind::Cut:
      *static_cast<int32_t*>(f) = readInt(text);
      break;
    case Kind::Bool:
      *static_cast<bool*>(f) = readInt(text) != 0;
      break;
    case Kind::Float:
      *static_cast<float*>(f) = readFloat(text);
      break;
  }
}

void copyField(const KeyDesc& d, void* dst, void* src) {
  switch (d.kind) {
    case Kind::Text:
    case Kind::Detector:
      *static_cast<std::string*>(dst) = *static_cast<std::string*>(src);
      break;
    case Kind::Int:
    case Kind::Cut:
      *static_cast<int32_t*>(dst) = *static_cast<int32_t*>(src);
      break;
    case Kind::Bool:
      *static_cast<bool*>(dst) = *static_cast<bool*>(src);
      break;
    case Kind::Float:
      *static_cast<float*>(dst) = *static_cast<float*>(src);
      break;
  }
}

std::string elementPath(const KeyDesc& d) {
  std::string path = kDescriptionPath;
  if (d.element == Element::Heading) return path + "/xmlns:h1";
  if (d.group != Group::Demo) {
    const char* li = d.group == Group::Global ? "global" : d.group == Group::Kernel ? "kernel" : "ressources";
    path += "/xmlns:ul[@class=\"vimo_config\"]/xmlns:li[@class=\"";
    path += li;
    path += "\"]";
  }
  path += d.element == Element::Link ? "/xmlns:a" : "/xmlns:span";
  path += "[@class=\"";
  path += d.cls;
  path += "\"]";
  return path;
}

// Reads one key from the document into its field of record; a missing or
// repeated element (or a link without href) gives the load fallback, taken
// from defaults when the key has none of its own.
void loadKey(xmlXPathContextPtr ctx, const KeyDesc& d, void* record, void* defaults) {
  void* f = d.field(record);
  const std::string path = elementPath(d);
  bool found = false;
  if (d.element == Element::Link) {
    std::string v;
    found = xml_get_link_href(ctx, path, v);
    if (found) *static_cast<std::string*>(f) = v;
  } else {
    switch (d.kind) {
      case Kind::Text:
      case Kind::Detector: {
        std::string v;
        found = xml_get_key(ctx, path, v);
        if (found) *static_cast<std::string*>(f) = v;
        break;
      }
      case Kind::Int:
      case Kind::Cut: {
        int v = 0;
        found = xml_get_key(ctx, path, v);
        if (found) *static_cast<int32_t*>(f) = v;
        break;
      }
      case Kind::Bool: {
        bool v = false;
        found = xml_get_key(ctx, path, v);
        if (found) *static_cast<bool*>(f) = v;
        break;
      }
      case Kind::Float: {
        float v = 0.0f;
        found = xml_get_key(ctx, path, v);
        if (found) *static_cast<float*>(f) = v;
        break;
      }
    }
  }
  if (found) return;
  if (d.fallback != nullptr) {
    storeDocumentText(d, f, d.fallback);
  } else {
    copyField(d, f, d.field(defaults));
  }
}

void loadGroup(xmlXPathContextPtr ctx, Group g, void* record, void* defaults) {
  for (const KeyDesc& d : kKeys) {
    if (d.group == g) loadKey(ctx, d, record, defaults);
  }
}

xmlNodePtr newElement(const char* name, const char* cls) {
  xmlNodePtr n = xmlNewNode(nullptr, BAD_CAST name);
  if (cls != nullptr) xmlNewProp(n, BAD_CAST "class", BAD_CAST cls);
  return n;
}

// Appends a child element holding text (escaped when written out).
xmlNodePtr addTextChild(xmlNodePtr parent, const char* name, const char* cls, const std::string& text) {
  xmlNodePtr n = xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
  if (cls != nullptr) xmlNewProp(n, BAD_CAST "class", BAD_CAST cls);
  return n;
}

void addKeyElement(xmlNodePtr parent, const KeyDesc& d, void* record) {
  const std::string value = documentForm(d, d.field(record));
  if (d.element == Element::Link) {
    xmlNodePtr a = addTextChild(parent, "a", d.cls, d.caption);
    xmlNewProp(a, BAD_CAST "href", BAD_CAST value.c_str());
  } else {
    addTextChild(parent, d.element == Element::Heading ? "h1" : "span", d.cls, value);
  }
}

xmlNodePtr buildGroup(Group g, const char* liClass, const void* record) {
  xmlNodePtr li = newElement("li", liClass);
  for (const KeyDesc& d : kKeys) {
    if (d.group == g) addKeyElement(li, d, const_cast<void*>(record));
  }
  return li;
}

void setNamespace(xmlNodePtr node, xmlNsPtr ns) {
  for (xmlNodePtr n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (n->ns == nullptr) xmlSetNs(n, ns);
    setNamespace(n->children, ns);
  }
}

// True when text can be written into the document and read back unchanged:
// well-formed UTF-8 (no overlong forms, no surrogates) made only of XML 1.0
// characters (tab, line feed, carriage return and U+0020 upward, without
// U+FFFE and U+FFFF).
bool isDocumentText(const std::string& text) {
  static const uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMinimum[len]) return false;
    const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                    (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) return false;
    i += len;
  }
  return true;
}

// Downloads a stylesheet into text. An operator's address may name a local
// file; a client's never does. A failed download empties text and address.
void fetchStylesheet(VimoDataClient* client, std::string& address, std::string& text, ValueOrigin origin) {
  if (address.empty()) {
    text.clear();
    return;
  }
  std::string fetched;
  bool ok = false;
  if (client != nullptr) {
    ok = origin == ValueOrigin::Client ? client->getStrRemote(address, fetched, 0)
                                       : client->getStr(address, fetched, 0);
  }
  if (ok) {
    text.swap(fetched);
  } else {
    text.clear();
    address.clear();
  }
}

// Parses text as XML with the parser's defaults; null when it does not parse.
xmlDocPtr parseText(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
}

// Reads the image feed at the configuration's feed address into its (empty)
// image list. False when the feed cannot be downloaded or parsed.
bool readImageFeed(VimoDataClient* client, VimoConfig& cfg) {
  cfg.clearImages();
  std::string text;
  if (client == nullptr || !client->getStr(cfg.kernel.ressources.ressourceNameImageUri, text, 0)) return false;
  xmlDocPtr doc = parseText(text);
  if (doc == nullptr) return false;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    xmlFreeDoc(doc);
    return false;
  }
  xmlXPathRegisterNs(ctx, BAD_CAST "a", BAD_CAST kAtomNs);
  std::vector<xmlNodePtr> links;
  xml_get_keys(ctx, "/a:feed/a:entry/a:link[@rel='alternate']", links);
  for (xmlNodePtr link : links) {
    xmlChar* href = xmlGetNoNsProp(link, BAD_CAST "href");
    if (href == nullptr) {
      vimo4_log(4, "insert_image", nullptr, -1, "alternate link without href skipped (line %ld)",
                xmlGetLineNo(link));
      continue;
    }
    const std::string uri(reinterpret_cast<const char*>(href));
    xmlFree(href);
    cfg.images.push_back(std::make_unique<VimoImage>("", uri, "", ""));
    cfg.imageUriVsImageName[uri] = "";
    cfg.imageUriVsImageMetadata[uri] = "";
    cfg.imageUriVsImagePtr[uri] = cfg.images.back().get();
  }
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  vimo4_log(5, "insert_image", nullptr, -1, "nb images: %d", static_cast<int>(cfg.images.size()));
  return true;
}

std::string attribute(xmlNodePtr node, const char* name, bool& present) {
  xmlChar* v = xmlGetNoNsProp(node, BAD_CAST name);
  present = v != nullptr;
  if (v == nullptr) return std::string();
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool hasClass(xmlNodePtr node, const char* cls) {
  bool present = false;
  const std::string v = attribute(node, "class", present);
  return present && v == cls;
}

bool isElement(xmlNodePtr node, const char* name) { return xmlStrcmp(node->name, BAD_CAST name) == 0; }

// alt and src of an img, each only when present.
void readImg(xmlNodePtr img, std::string& name, std::string& uri) {
  bool present = false;
  std::string v = attribute(img, "alt", present);
  if (present) name = v;
  v = attribute(img, "src", present);
  if (present) uri = v;
}

xmlNodePtr imgElement(const char* cls, const std::string& alt, const std::string& src) {
  xmlNodePtr img = newElement("img", cls);
  xmlNewProp(img, BAD_CAST "alt", BAD_CAST alt.c_str());
  xmlNewProp(img, BAD_CAST "src", BAD_CAST src.c_str());
  return img;
}

}  // namespace

// ---------------------------------------------------------------------------
// Image-list records

VimoImage::VimoImage() = default;

VimoImage::VimoImage(const std::string& name, const std::string& uri, const std::string& metadata,
                     const std::string& ressourceUri)
    : name(name), uri(uri), ressourceUri(ressourceUri), metadata(metadata) {}

xmlNodePtr VimoImage::buildTree() const {
  xmlNodePtr li = newElement("li", nullptr);
  xmlAddChild(li, imgElement("vimo", name, uri));
  addTextChild(li, "div", "metadata", metadata);
  return li;
}

bool VimoImage::load(xmlNodePtr li) {
  if (li == nullptr) return false;
  for (xmlNodePtr n = li->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (isElement(n, "img") && hasClass(n, "vimo")) {
      readImg(n, name, uri);
    } else if (isElement(n, "div") && hasClass(n, "metadata")) {
      xmlChar* content = xmlNodeGetContent(n);
      metadata = content != nullptr ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
    } else {
      return false;
    }
  }
  return true;
}

xmlNodePtr VimoExampleImage::buildTree() const {
  xmlNodePtr li = newElement("li", nullptr);
  xmlAddChild(li, imgElement("vimo_example", name, uri));
  return li;
}

bool VimoExampleImage::load(xmlNodePtr li) {
  if (li == nullptr) return false;
  for (xmlNodePtr n = li->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (!isElement(n, "img") || !hasClass(n, "vimo_example")) return false;
    readImg(n, name, uri);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parameter records: readers and writers of the document

bool Config2::VimoConfigGlobal::load(xmlXPathContextPtr ctx) {
  VimoConfigGlobal defaults;
  loadGroup(ctx, Group::Global, this, &defaults);
  return true;
}

xmlNodePtr Config2::VimoConfigGlobal::buildTree() const { return buildGroup(Group::Global, "global", this); }

bool Config2::VimoConfigKernel::load(xmlXPathContextPtr ctx) {
  VimoConfigKernel defaults;
  loadGroup(ctx, Group::Kernel, this, &defaults);
  return true;
}

xmlNodePtr Config2::VimoConfigKernel::buildTree() const { return buildGroup(Group::Kernel, "kernel", this); }

bool Config2::VimoConfigRessources::load(xmlXPathContextPtr ctx) {
  VimoConfigRessources defaults;
  loadGroup(ctx, Group::Ressources, this, &defaults);
  return true;
}

xmlNodePtr Config2::VimoConfigRessources::buildTree() const {
  return buildGroup(Group::Ressources, "ressources", this);
}

bool Config2::VimoConfigRessources::updateXsltContent(VimoDataClient* client, ValueOrigin origin) {
  fetchStylesheet(client, ressourceNameXsltUri, xsltContent, origin);
  return true;
}

bool Config2::VimoConfigRessources::updateLogXsltContent(VimoDataClient* client, ValueOrigin origin) {
  fetchStylesheet(client, ressourceNameLogXsltUri, logXsltContent, origin);
  return true;
}

bool Config2::VimoKernelConfig::load(xmlXPathContextPtr ctx) {
  global.load(ctx);
  kernel.load(ctx);
  ressources.load(ctx);
  return true;
}

xmlNodePtr Config2::VimoKernelConfig::buildTree() const {
  xmlNodePtr ul = newElement("ul", "vimo_config");
  xmlAddChild(ul, global.buildTree());
  xmlAddChild(ul, kernel.buildTree());
  xmlAddChild(ul, ressources.buildTree());
  return ul;
}

bool Config2::VimoConfig::load(xmlXPathContextPtr ctx) {
  VimoConfig defaults;
  loadGroup(ctx, Group::Demo, this, &defaults);
  clearImages();
  kernel.load(ctx);
  return true;
}

xmlNodePtr Config2::VimoConfig::buildTree() const {
  xmlNodePtr body = newElement("body", nullptr);
  xmlNodePtr div = newElement("div", "vimo_description");
  xmlAddChild(body, div);
  for (const KeyDesc& d : kKeys) {
    if (d.group == Group::Demo) addKeyElement(div, d, const_cast<VimoConfig*>(this));
  }
  std::string now;
  getCurrentTime(now);
  addTextChild(div, "span", "update", now);
  xmlAddChild(div, kernel.buildTree());
  return body;
}

void Config2::VimoConfig::clearImages() {
  imageUriVsImagePtr.clear();
  imageUriVsImageName.clear();
  imageNameVsImageUri.clear();
  imageUriVsImageMetadata.clear();
  ressourceUriVsImageUri.clear();
  images.clear();
}

// ---------------------------------------------------------------------------
// ConfigLock

ConfigLock::ConfigLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ConfigLock::~ConfigLock() { pthread_rwlock_destroy(&rwlock); }

void ConfigLock::lock() { pthread_rwlock_wrlock(&rwlock); }
void ConfigLock::unlock() { pthread_rwlock_unlock(&rwlock); }
void ConfigLock::lock_shared() { pthread_rwlock_rdlock(&rwlock); }
void ConfigLock::unlock_shared() { pthread_rwlock_unlock(&rwlock); }

// ---------------------------------------------------------------------------
// Config2

Config2::Config2(VimoDataClient* client)
    : vimoDataClient(client), repositoryPath("/tmp/vimo_manager") {
  xmlInitParser();
}

Config2::~Config2() = default;

bool Config2::load(const std::string& document, bool lookForRessource) {
  xmlDocPtr doc = parseText(document);
  if (doc == nullptr) {
    std::fwrite(document.data(), 1, document.size(), stderr);
    std::fputc('\n', stderr);
    return false;
  }
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    xmlFreeDoc(doc);
    return false;
  }
  xmlXPathRegisterNs(ctx, BAD_CAST "xmlns", BAD_CAST kXhtmlNs);

  // The new state is built aside and swapped in once complete, so readers
  // never see half a configuration and a failure changes nothing.
  VimoConfig fresh;
  fresh.load(ctx);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);

  if (lookForRessource && !fresh.kernel.ressources.ressourceNameImageUri.empty()) {
    if (!readImageFeed(vimoDataClient, fresh)) return false;
  }
  fresh.kernel.ressources.updateXsltContent(vimoDataClient);
  fresh.kernel.ressources.updateLogXsltContent(vimoDataClient);

  std::unique_lock<ConfigLock> lock(mutex);
  config = std::move(fresh);
  return true;
}

bool Config2::dump(std::string& out) const {
  VimoConfig snapshot;
  {
    std::shared_lock<ConfigLock> lock(mutex);
    snapshot.demoName = config.demoName;
    snapshot.demoProvider = config.demoProvider;
    snapshot.demoVersion = config.demoVersion;
    snapshot.kernel = config.kernel;
  }
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "html", nullptr);
  xmlDocSetRootElement(doc, root);
  xmlNsPtr ns = xmlNewNs(root, BAD_CAST kXhtmlNs, nullptr);
  xmlSetNs(root, ns);
  xmlAddChild(root, snapshot.buildTree());
  setNamespace(root->children, ns);

  xmlChar* buf = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &buf, &size, "UTF-8", 1);
  xmlFreeDoc(doc);
  if (buf == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
  xmlFree(buf);
  return true;
}

bool Config2::setDemoName(const std::string& name) { return setParam("demo_name", name); }

bool Config2::setDemoProvider(const std::string& provider) { return setParam("demo_provider", provider); }

bool Config2::setDemoVersion(const std::string& version) { return setParam("demo_version", version); }

bool Config2::setDemoUri(const std::string& uri) {
  std::unique_lock<ConfigLock> lock(mutex);
  demoUri = uri;
  return true;
}

bool Config2::getDemoUri(std::string& uri) const {
  std::shared_lock<ConfigLock> lock(mutex);
  uri = demoUri;
  return true;
}

bool Config2::getParam(const std::string& key, std::string& value) const {
  const KeyDesc* d = findKey(key);
  if (d == nullptr) return false;
  std::shared_lock<ConfigLock> lock(mutex);
  value = textForm(*d, d->field(groupRecord(const_cast<VimoConfig&>(config), d->group)));
  return true;
}

bool Config2::getParam(const std::string& key, int32_t& value) const {
  std::string text;
  if (!getParam(key, text)) return false;
  value = readInt(text);
  return true;
}

bool Config2::getParam(const std::string& key, float& value) const {
  std::string text;
  if (!getParam(key, text)) return false;
  value = readFloat(text);
  return true;
}

bool Config2::getParam(const std::string& key, bool& value) const {
  std::string text;
  if (!getParam(key, text)) return false;
  value = readInt(text) != 0;
  return true;
}

bool Config2::setParam(const std::string& key, const std::string& value, ValueOrigin origin) {
  const KeyDesc* d = findKey(key);
  if (d == nullptr) return false;

  // Read and check the value without the lock.
  int32_t intValue = 0;
  float floatValue = 0.0f;
  switch (d->kind) {
    case Kind::Text:
      if (!isDocumentText(value)) return false;
      break;
    case Kind::Detector:
      if (value != "harris" && value != "harris_laplace" && value != "hessian") return false;
      break;
    case Kind::Int:
    case Kind::Bool:
      intValue = readInt(value);
      break;
    case Kind::Cut:
      intValue = readCut(value);
      break;
    case Kind::Float:
      floatValue = readFloat(value);
      break;
  }
  switch (d->check) {
    case Check::None:
      break;
    case Check::AtLeast:
      if (intValue < d->bound) return false;
      break;
    case Check::UpTo:
      if (static_cast<uint32_t>(intValue) > static_cast<uint32_t>(d->bound)) return false;
      break;
    case Check::ScaleSet:
      if (intValue != 1 && intValue != 2 && intValue != 4 && intValue != 8) return false;
      break;
    case Check::NonNegative:
      if (floatValue < 0.0f) return false;
      break;
  }

  // A stylesheet address: fetch first, then store address and text together.
  if (isXsltKey(*d) || isLogXsltKey(*d)) {
    std::string address = value;
    std::string text;
    fetchStylesheet(vimoDataClient, address, text, origin);
    std::unique_lock<ConfigLock> lock(mutex);
    VimoConfigRessources& r = config.kernel.ressources;
    if (isXsltKey(*d)) {
      r.ressourceNameXsltUri.swap(address);
      r.xsltContent.swap(text);
    } else {
      r.ressourceNameLogXsltUri.swap(address);
      r.logXsltContent.swap(text);
    }
    return true;
  }

  std::unique_lock<ConfigLock> lock(mutex);
  void* f = d->field(groupRecord(config, d->group));
  switch (d->kind) {
    case Kind::Text:
    case Kind::Detector:
      *static_cast<std::string*>(f) = value;
      break;
    case Kind::Int:
    case Kind::Cut:
      *static_cast<int32_t*>(f) = intValue;
      break;
    case Kind::Bool:
      *static_cast<bool*>(f) = intValue != 0;
      break;
    case Kind::Float:
      *static_cast<float*>(f) = floatValue;
      break;
  }
  return true;
}

bool Config2::setParam(const std::string& key, const char* value, ValueOrigin origin) {
  return setParam(key, std::string(value != nullptr ? value : ""), origin);
}

bool Config2::setParam(const std::string& key, int32_t value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d", value);
  return setParam(key, std::string(buf));
}

bool Config2::setParam(const std::string& key, float value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
  return setParam(key, std::string(buf));
}

bool Config2::setParam(const std::string& key, bool value) { return setParam(key, std::string(value ? "1" : "0")); }

bool Config2::getAllParams(std::map<std::string, std::string>& params) const {
  std::shared_lock<ConfigLock> lock(mutex);
  VimoConfig& c = const_cast<VimoConfig&>(config);
  for (const KeyDesc& d : kKeys) params[d.key] = textForm(d, d.field(groupRecord(c, d.group)));
  return true;
}

bool Config2::getImageUriList(std::vector<std::string>& imageUriList) const {
  std::shared_lock<ConfigLock> lock(mutex);
  imageUriList.clear();
  for (const auto& image : config.images) imageUriList.push_back(image->uri);
  return true;
}

bool Config2::getXsltContent(std::string& xsltContent) const {
  std::shared_lock<ConfigLock> lock(mutex);
  xsltContent = config.kernel.ressources.xsltContent;
  return !xsltContent.empty();
}

bool Config2::getLogXsltContent(std::string& logXsltContent) const {
  std::shared_lock<ConfigLock> lock(mutex);
  logXsltContent = config.kernel.ressources.logXsltContent;
  return !logXsltContent.empty();
}

bool Config2::getRessourceUriFromImageUri(const std::string& imageUri, std::string& ressourceUri) const {
  std::shared_lock<ConfigLock> lock(mutex);
  auto it = config.ressourceUriVsImageUri.find(imageUri);
  if (it == config.ressourceUriVsImageUri.end()) return false;
  ressourceUri = it->second;
  return true;
}

bool Config2::getServerUri(std::string& serverUri) const {
  std::shared_lock<ConfigLock> lock(mutex);
  serverUri = config.kernel.global.serverAddr + config.kernel.global.serverAddrPrefix;
  return true;
}

}  // namespace vimo4
