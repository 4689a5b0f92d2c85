/*
 * Converts between a flat map of slash-separated keys and an XML document, using libxml2 for both
 * directions. Loading parses the file into a tree, then walks it recursively and turns leaf
 * elements into map entries; the tree is freed afterwards and only the map stays. Saving checks
 * the entries first, then rebuilds a tree from them one key at a time and has the library write it
 * out. The getters and setters work on the map alone, so changes reach a file only through save.
 */
#include "core/config.h"

#include <libxml/chvalid.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/log.h"
#include "tools/string.h"

namespace vimo4 {

namespace {

const char* const kRoot = "vimo4_config";

// Entity declarations stop the parse: the file is then refused whole, before
// any reference to them is expanded.
void refuse_entity(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  xmlParserCtxtPtr ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

// Parses the file without network access, DTD loading or entity
// substitution. Null with why set when it cannot be read or parsed or
// declares an entity.
xmlDocPtr read_file(const char* fname, std::string& why) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) {
    why = "out of memory";
    return nullptr;
  }
  bool entity = false;
  // Lends the callback a pointer to this local flag, so the flag must outlive the parse below.
  ctxt->_private = &entity;
  ctxt->sax->entityDecl = refuse_entity;
  xmlDocPtr doc = xmlCtxtReadFile(ctxt, fname, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // The flag is tested before doc because stopping the parse can also leave doc null, and the
  // reason given should then be the entity. xmlFreeDoc accepts null.
  if (entity) {
    xmlFreeDoc(doc);
    doc = nullptr;
    why = "declares entities";
  } else if (doc == nullptr) {
    // The error belongs to ctxt, so its message is copied into why before the context is freed.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    why = e != nullptr && e->message != nullptr ? e->message : "cannot be read";
    while (!why.empty() && why.back() == '\n') why.pop_back();
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

// Whether text is UTF-8 made only of characters an XML 1.0 document can hold.
bool xml_text(const std::string& text) {
  const xmlChar* p = BAD_CAST text.c_str();
  // libxml2 takes int lengths here and in addNode, hence the size limit. An embedded NUL is
  // refused first because xmlCheckUTF8 stops at the first NUL and would not see what follows.
  if (text.size() > static_cast<size_t>(INT32_MAX) || text.find('\0') != std::string::npos ||
      !xmlCheckUTF8(p))
    return false;
  int left = static_cast<int>(text.size());
  while (left > 0) {
    // len goes in as the bytes available and comes out as the bytes used: for a two-byte character
    // with 5 left, it enters as 5, returns as 2, and left becomes 3.
    int len = left;
    const int c = xmlGetUTF8Char(p, &len);
    if (c < 0 || !xmlIsCharQ(c)) return false;
    p += len;
    left -= len;
  }
  return true;
}

// Whether every "/"-separated piece of key can name an element.
bool xml_path(const std::string& key) {
  std::vector<std::string> pieces;
  stringSplit(key, '/', pieces);
  for (const std::string& piece : pieces)
    if (piece.empty() || xmlValidateNCName(BAD_CAST piece.c_str(), 0) != 0) return false;
  return true;
}

}  // namespace

Config::Config() = default;

Config::Config(const char* fname) { load(fname); }

Config::Config(Config& conf) : params(conf.params) {}

Config::~Config() = default;

bool Config::load(const char* fname) {
  if (fname == nullptr) return false;
  std::string why;
  xmlDocPtr doc = read_file(fname, why);
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) {
    if (doc != nullptr) why = "no root element";
    vimo4_log(3, "vimo4::Config::load", nullptr, -1, "%s: %s", fname, why.c_str());
    xmlFreeDoc(doc);
    return false;
  }
  // Cleared only once a root is in hand, so a failed load keeps the old entries. Starting at the
  // root's children keeps the root's name out of the keys: b holding 5 inside a becomes "a/b" =
  // "5".
  params.clear();
  parseTree(root->children, params, "");
  xmlFreeDoc(doc);
  return true;
}

bool Config::save(const char* fname) {
  if (fname == nullptr) return false;
  // All entries are checked before the tree is built, so one bad entry leaves an existing file as
  // it was.
  for (const auto& [key, value] : params) {
    if (!xml_path(key) || !xml_text(value)) {
      vimo4_log(3, "vimo4::Config::save", nullptr, -1,
                "%s: not written: a key is not a path of XML names or its value is not XML text", fname);
      return false;
    }
  }
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST kRoot);
  xmlDocSetRootElement(doc, root);
  // Map order puts "a" before "a/b". This matters because addNode clears the content of the
  // element it sets, which would drop children added earlier.
  for (const auto& [key, value] : params) addNode(root, key, value);
  const int written = xmlSaveFormatFileEnc(fname, doc, "UTF-8", 1);
  xmlFreeDoc(doc);
  if (written < 0) {
    vimo4_log(3, "vimo4::Config::save", nullptr, -1, "%s: cannot be written", fname);
    return false;
  }
  return true;
}

bool Config::print() {
  for (const auto& [key, value] : params) {
    fwrite(key.data(), 1, key.size(), stdout);
    fputs(" --> ", stdout);
    fwrite(value.data(), 1, value.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  return true;
}

bool Config::getParam(const std::string& key, std::string& val) {
  auto it = params.find(key);
  if (it == params.end()) return false;
  val = it->second;
  return true;
}

std::string Config::getStringParam(const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Parsing stops at the first character that does not fit: "12abc" gives 12 and "abc" gives 0, the
// same as an absent key. Use getParam to tell these apart.
int32_t Config::getIntParam(const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? 0 : static_cast<int32_t>(strtol(it->second.c_str(), nullptr, 10));
}

float Config::getFloatParam(const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? 0.0f : static_cast<float>(strtod(it->second.c_str(), nullptr));
}

bool Config::setParam(const std::string& key, const std::string& val, bool replaceIfExists) {
  auto it = params.find(key);
  if (it == params.end())
    params.emplace(key, val);
  else if (replaceIfExists)
    it->second = val;
  return true;
}

bool Config::delParam(const std::string& key) { return params.erase(key) > 0; }

bool Config::hasChildren(xmlNodePtr node) {
  if (node == nullptr) return false;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

bool Config::parseTree(xmlNodePtr node, std::map<std::string, std::string>& params,
                       const std::string& key) {
  for (; node != nullptr; node = node->next) {
    std::string path = key;
    if (node->type == XML_ELEMENT_NODE) {
      const std::string name = reinterpret_cast<const char*>(node->name);
      path = key.empty() ? name : key + "/" + name;
      if (!hasChildren(node)) {
        xmlChar* text = xmlNodeGetContent(node);
        // A repeated path overwrites the earlier value, so the last one in document order wins.
        this->params[path] = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
      }
    }
    // The parser bounds the nesting depth, and so this recursion.
    parseTree(node->children, params, path);
  }
  return true;
}

bool Config::addNode(xmlNodePtr node, const std::string& key, const std::string& val) {
  std::vector<std::string> pieces;
  stringSplit(key, '/', pieces);
  xmlNodePtr cur = node;
  for (const std::string& piece : pieces) {
    // Reuses a matching element so that keys share their parents: after "a/b", the key "a/c" finds
    // a and creates only c.
    xmlNodePtr next = nullptr;
    for (xmlNodePtr c = cur->children; c != nullptr && next == nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST piece.c_str())) next = c;
    if (next == nullptr) next = xmlNewChild(cur, nullptr, BAD_CAST piece.c_str(), nullptr);
    cur = next;
  }
  // A text node: the writer escapes it, so load reads back the same text.
  xmlNodeSetContent(cur, nullptr);
  xmlAddChild(cur, xmlNewTextLen(BAD_CAST val.data(), static_cast<int>(val.size())));
  return true;
}

}  // namespace vimo4
