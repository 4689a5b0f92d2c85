/*
 * Turns an XHTML text into a configuration and back, and downloads the image feed and stylesheets
 * it names. Reading and writing walk the same key table: elementPath says where a key's element is
 * found and addKeyElement creates it, so the two must change together. readDocument fills the
 * records through their load methods; readImageFeed needs the feed address those left behind and
 * so runs after it. writeDocument collects the nodes of the nested buildTree methods, gives them
 * the XHTML namespace and prints them. Nothing here takes a lock, so the caller must have the
 * configuration to itself or pass a copy.
 */
#include "core/config_document.h"

#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config_keys.h"
#include "tools/log.h"
#include "tools/time.h"
#include "tools/xml.h"

namespace vimo4 {

namespace {

using namespace config_keys;

const char* const kXhtmlNs = "http://www.w3.org/1999/xhtml";
const char* const kAtomNs = "http://www.w3.org/2005/Atom";
// XPath has no default namespace, so each step names the prefix xmlns, which a reader must
// register for kXhtmlNs before it uses this path.
const char* const kDescriptionPath = "/xmlns:html/xmlns:body/xmlns:div[@class=\"vimo_description\"]";

const char* liClass(Group g) {
  switch (g) {
    case Group::Global:
      return "global";
    case Group::Kernel:
      return "kernel";
    case Group::Ressources:
      return "ressources";
    case Group::Demo:
      break;
  }
  return nullptr;
}

// The path of the element that holds a key, for example
// .../xmlns:ul[@class="vimo_config"]/xmlns:li[@class="global"]/xmlns:span[@class="nb_threads"].
std::string elementPath(const KeyDesc& d) {
  std::string path = kDescriptionPath;
  if (d.element == Element::Heading) return path + "/xmlns:h1";
  if (d.group != Group::Demo) {
    path += "/xmlns:ul[@class=\"vimo_config\"]/xmlns:li[@class=\"";
    path += liClass(d.group);
    path += "\"]";
  }
  path += d.element == Element::Link ? "/xmlns:a" : "/xmlns:span";
  path += "[@class=\"";
  path += d.cls;
  path += "\"]";
  return path;
}

// Reads every key of group g into its record of r: the text of a heading or
// span, the href of a link; a missing or repeated element (or a link without
// href) gives the key's load fallback. A number its field cannot hold (not
// finite, or past the 32-bit range: written by hand or by an older version)
// gives the key's default, with a line naming the key.
void loadGroup(xmlXPathContextPtr ctx, Group g, const Records& r) {
  for (const KeyDesc& d : keys()) {
    if (d.group != g) continue;
    const std::string path = elementPath(d);
    std::string text;
    const bool found =
        d.element == Element::Link ? xml_get_link_href(ctx, path, text) : xml_get_key(ctx, path, text);
    if (found) {
      std::string why;
      // textForm runs after setFromDocument, so the log line shows the value the field has been
      // left with.
      if (!setFromDocument(d, text, r, &why))
        vimo4_log(4, "vimo4::Config2::load", nullptr, 0, "%s: the document's value \"%s\" %s; its default %s is used",
                  d.key, vimo4_log_text(text).c_str(), why.c_str(), textForm(d, r).c_str());
    } else {
      setLoadFallback(d, r);
    }
  }
}

xmlNodePtr newElement(const char* name, const char* cls) {
  xmlNodePtr n = xmlNewNode(nullptr, BAD_CAST name);
  if (cls != nullptr) xmlNewProp(n, BAD_CAST "class", BAD_CAST cls);
  return n;
}

// Appends a child element holding text (escaped when written out).
xmlNodePtr addTextChild(xmlNodePtr parent, const char* name, const char* cls, const std::string& text) {
  // xmlNewTextChild takes the text as it is; xmlNewChild would read an ampersand in it as the
  // start of an entity.
  xmlNodePtr n = xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
  if (cls != nullptr) xmlNewProp(n, BAD_CAST "class", BAD_CAST cls);
  return n;
}

void addKeyElement(xmlNodePtr parent, const KeyDesc& d, const Records& r) {
  const std::string value = documentForm(d, r);
  if (d.element == Element::Link) {
    // A link shows its caption and keeps the value in href, the place loadGroup reads it from.
    xmlNodePtr a = addTextChild(parent, "a", d.cls, d.caption);
    xmlNewProp(a, BAD_CAST "href", BAD_CAST value.c_str());
  } else {
    addTextChild(parent, d.element == Element::Heading ? "h1" : "span", d.cls, value);
  }
}

xmlNodePtr buildGroup(Group g, const Records& r) {
  xmlNodePtr li = newElement("li", liClass(g));
  for (const KeyDesc& d : keys()) {
    if (d.group == g) addKeyElement(li, d, r);
  }
  return li;
}

void setNamespace(xmlNodePtr node, xmlNsPtr ns) {
  // Covers node, its following siblings and all elements below them. The nodes are built without a
  // namespace, and one that already has its own keeps it.
  for (xmlNodePtr n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (n->ns == nullptr) xmlSetNs(n, ns);
    setNamespace(n->children, ns);
  }
}

std::string attribute(xmlNodePtr node, const char* name, bool& present) {
  xmlChar* v = xmlGetNoNsProp(node, BAD_CAST name);
  // A missing attribute and an empty one both return an empty string; present tells them apart.
  // libxml2 hands over a fresh copy in v, so it is freed once s holds the text.
  present = v != nullptr;
  if (v == nullptr) return std::string();
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool hasClass(xmlNodePtr node, const char* cls) {
  bool present = false;
  const std::string v = attribute(node, "class", present);
  // The whole attribute must match: class "vimo big" is not taken for "vimo".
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
// The document as a whole

namespace config_document {

// false means that the text did not parse or that no XPath context could be made. A text that
// parses but lacks the expected elements still succeeds, with the load fallback for each key not
// found, because cfg.load reports no failure.
bool readDocument(const std::string& text, Config2::VimoConfig& cfg) {
  xmlDocPtr doc = xml_read_untrusted(text);
  if (doc == nullptr) {
    // One line, escaped: the text is not this program's.
    std::string line = vimo4_escape_controls(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    xmlFreeDoc(doc);
    return false;
  }
  xmlXPathRegisterNs(ctx, BAD_CAST "xmlns", BAD_CAST kXhtmlNs);
  cfg.load(ctx);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return true;
}

// Gives the text as the document has it, before setFromDocument could replace it by a default.
// count tells apart cases that both return false: 0 for a missing element, 2 or more for a
// repeated one.
bool keyText(const std::string& document, const std::string& key, std::string& text, size_t* count) {
  if (count != nullptr) *count = 0;
  const KeyDesc* d = findKey(key);
  if (d == nullptr) return false;
  xmlDocPtr doc = xml_read_untrusted(document);
  if (doc == nullptr) return false;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  bool found = false;
  if (ctx != nullptr) {
    xmlXPathRegisterNs(ctx, BAD_CAST "xmlns", BAD_CAST kXhtmlNs);
    const std::string path = elementPath(*d);
    found = d->element == Element::Link ? xml_get_link_href(ctx, path, text) : xml_get_key(ctx, path, text);
    if (count != nullptr) {
      std::vector<xmlNodePtr> nodes;
      xml_get_keys(ctx, path, nodes);
      *count = nodes.size();
    }
    xmlXPathFreeContext(ctx);
  }
  xmlFreeDoc(doc);
  return found;
}

// Fills the image list from the alternate links of an Atom feed. cfg must already hold the feed
// address, which clearImages leaves alone. Each failure goes through refuse, so it ends with an
// empty list and, when why is given, a reason.
bool readImageFeed(VimoDataClient* client, Config2::VimoConfig& cfg, std::string* why) {
  cfg.clearImages();
  const std::string address = cfg.kernel.ressources.ressourceNameImageUri;
  auto refuse = [&](const std::string& reason) {
    cfg.clearImages();
    if (why != nullptr) *why = reason;
    return false;
  };
  std::string text;
  if (client == nullptr || !client->getStr(address, text, 0)) return refuse("cannot read the image feed " + address);
  xmlDocPtr doc = xml_read_untrusted(text);
  if (doc == nullptr) return refuse("the image feed " + address + " does not parse (it is not an Atom feed)");
  const xmlNode* root = xmlDocGetRootElement(doc);
  // The tests of root and its ns must come before href is read. Comparing the namespace address
  // and not the prefix accepts feed and atom:feed alike.
  if (root == nullptr || root->ns == nullptr || xmlStrcmp(root->ns->href, BAD_CAST kAtomNs) != 0 ||
      xmlStrcmp(root->name, BAD_CAST "feed") != 0) {
    xmlFreeDoc(doc);
    return refuse("the image feed " + address + " is not an Atom feed (its root is not an Atom feed element)");
  }
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    xmlFreeDoc(doc);
    return refuse("cannot read the image feed " + address);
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
    // Each record is allocated on its own, so the pointers in imageUriVsImagePtr survive the
    // growth of images. A feed listing A, B, A gives three records but two map entries, with A
    // pointing at the third.
    cfg.images.push_back(std::make_unique<VimoImage>("", uri, "", ""));
    cfg.imageUriVsImageName[uri] = "";
    cfg.imageUriVsImageMetadata[uri] = "";
    cfg.imageUriVsImagePtr[uri] = cfg.images.back().get();
  }
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  vimo4_log(5, "insert_image", nullptr, -1, "nb images: %d", static_cast<int>(cfg.images.size()));
  if (cfg.images.empty())
    return refuse("the image feed " + address + " lists no image (no entry with an alternate link)");
  return true;
}

bool writeDocument(const Config2::VimoConfig& cfg, std::string& out) {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "html", nullptr);
  xmlDocSetRootElement(doc, root);
  xmlNsPtr ns = xmlNewNs(root, BAD_CAST kXhtmlNs, nullptr);
  xmlSetNs(root, ns);
  xmlAddChild(root, cfg.buildTree());
  setNamespace(root->children, ns);

  xmlChar* buf = nullptr;
  int size = 0;
  // The text is allocated by libxml2 and its length given in size; buf stays null when the dump
  // fails, and out is then left untouched.
  xmlDocDumpFormatMemoryEnc(doc, &buf, &size, "UTF-8", 1);
  xmlFreeDoc(doc);
  if (buf == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
  xmlFree(buf);
  return true;
}

bool fetchStylesheet(VimoDataClient* client, const std::string& address, std::string& text, ValueOrigin origin) {
  // Cleared first, so a failure leaves no older stylesheet behind. setParams relies on the empty
  // address counting as success: it is how a stylesheet is removed.
  text.clear();
  if (address.empty()) return true;
  std::string fetched;
  bool ok = false;
  if (client != nullptr) {
    // A client's address takes the restricted fetch with a size cap, an operator's the plain one.
    ok = origin == ValueOrigin::Client ? client->getClientStr(address, fetched, kClientStylesheetMaxBytes)
                                       : client->getStr(address, fetched, 0);
  }
  // The download goes to fetched first, so whatever a failed one wrote there does not reach text.
  if (ok) text.swap(fetched);
  return ok;
}

}  // namespace config_document

// ---------------------------------------------------------------------------
// Image-list records

VimoImage::VimoImage() = default;

VimoImage::VimoImage(const std::string& name, const std::string& uri, const std::string& metadata,
                     const std::string& ressourceUri)
    : name(name), uri(uri), ressourceUri(ressourceUri), metadata(metadata) {}

// ressourceUri is not written, so load cannot bring it back.
xmlNodePtr VimoImage::buildTree() const {
  xmlNodePtr li = newElement("li", nullptr);
  xmlAddChild(li, imgElement("vimo", name, uri));
  addTextChild(li, "div", "metadata", metadata);
  return li;
}

// Fields are set as the children are met, so a false return can leave the record half filled: an
// img followed by a p sets name and uri, then fails. An li without element children succeeds and
// changes nothing.
bool VimoImage::load(xmlNodePtr li) {
  if (li == nullptr) return false;
  for (xmlNodePtr n = li->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (isElement(n, "img") && hasClass(n, "vimo")) {
      readImg(n, name, uri);
    } else if (isElement(n, "div") && hasClass(n, "metadata")) {
      xmlChar* content = xmlNodeGetContent(n);
      // The content joins the text of nested elements too, so markup inside the div is not kept.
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
    // Several img children are accepted, and later ones overwrite the fields set by earlier ones.
    if (!isElement(n, "img") || !hasClass(n, "vimo_example")) return false;
    readImg(n, name, uri);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parameter records: readers and writers of their part of the document

bool Config2::VimoConfigGlobal::load(xmlXPathContextPtr ctx) {
  // The four Records pointers stand for configuration, global, kernel and ressources, in that
  // order; a loader sets just the one its group uses.
  loadGroup(ctx, Group::Global, Records{nullptr, this, nullptr, nullptr});
  return true;
}

xmlNodePtr Config2::VimoConfigGlobal::buildTree() const {
  // Records holds non-const pointers, hence the cast; nothing called from here may write through
  // it.
  return buildGroup(Group::Global, Records{nullptr, const_cast<VimoConfigGlobal*>(this), nullptr, nullptr});
}

bool Config2::VimoConfigKernel::load(xmlXPathContextPtr ctx) {
  loadGroup(ctx, Group::Kernel, Records{nullptr, nullptr, this, nullptr});
  return true;
}

xmlNodePtr Config2::VimoConfigKernel::buildTree() const {
  return buildGroup(Group::Kernel, Records{nullptr, nullptr, const_cast<VimoConfigKernel*>(this), nullptr});
}

bool Config2::VimoConfigRessources::load(xmlXPathContextPtr ctx) {
  loadGroup(ctx, Group::Ressources, Records{nullptr, nullptr, nullptr, this});
  return true;
}

xmlNodePtr Config2::VimoConfigRessources::buildTree() const {
  return buildGroup(Group::Ressources,
                    Records{nullptr, nullptr, nullptr, const_cast<VimoConfigRessources*>(this)});
}

// fetchStylesheet empties xsltContent before it tries, so a failed fetch cannot leave the former
// stylesheet in use. Unlike setParams with a client's address, this does not test whether the text
// compiles.
bool Config2::VimoConfigRessources::updateXsltContent(VimoDataClient* client, ValueOrigin origin) {
  // Pages are answered untransformed until the stylesheet can be fetched;
  // the address stays, so a later "/save" keeps it in the document.
  if (!config_document::fetchStylesheet(client, ressourceNameXsltUri, xsltContent, origin))
    vimo4_log(3, "vimo4::Config2", nullptr, -1, "the result stylesheet %s cannot be fetched: pages are not transformed",
              vimo4_log_text(ressourceNameXsltUri).c_str());
  return true;
}

bool Config2::VimoConfigRessources::updateLogXsltContent(VimoDataClient* client, ValueOrigin origin) {
  if (!config_document::fetchStylesheet(client, ressourceNameLogXsltUri, logXsltContent, origin))
    vimo4_log(3, "vimo4::Config2", nullptr, -1, "the request-log stylesheet %s cannot be fetched",
              vimo4_log_text(ressourceNameLogXsltUri).c_str());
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
  loadGroup(ctx, Group::Demo, Records{this, nullptr, nullptr, nullptr});
  // The list belonged to the former document; readImageFeed refills it when load is asked to.
  clearImages();
  kernel.load(ctx);
  return true;
}

xmlNodePtr Config2::VimoConfig::buildTree() const {
  xmlNodePtr body = newElement("body", nullptr);
  xmlNodePtr div = newElement("div", "vimo_description");
  xmlAddChild(body, div);
  const Records r{const_cast<VimoConfig*>(this), nullptr, nullptr, nullptr};
  for (const KeyDesc& d : keys()) {
    if (d.group == Group::Demo) addKeyElement(div, d, r);
  }
  std::string now;
  // The time of writing can make two dumps of the same parameters differ; it is stored in no
  // field.
  getCurrentTime(now);
  addTextChild(div, "span", "update", now);
  xmlAddChild(div, kernel.buildTree());
  return body;
}

void Config2::VimoConfig::clearImages() {
  // imageUriVsImagePtr points at the records of images without owning them, so it is emptied
  // before they are freed. exampleImages and gtRequest are not touched.
  imageUriVsImagePtr.clear();
  imageUriVsImageName.clear();
  imageNameVsImageUri.clear();
  imageUriVsImageMetadata.clear();
  ressourceUriVsImageUri.clear();
  images.clear();
}

}  // namespace vimo4
