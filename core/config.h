// The older parameter tree: a flat map from slash-separated keys ("a/b/c")
// to text values, kept in an XML file in which each key is a path of nested
// elements below the root.
//
// The file: a root element (named vimo4_config when written; any name is
// read) whose elements without element children each hold one value, keyed
// by the names of the elements from the root's child down to that leaf,
// joined by "/". Elements with element children only carry structure, so a
// value stored at a key that is also the start of a longer key ("a" beside
// "a/b") is written but not read back.
//
// Files are read without network access and without entities: a document
// that declares any entity is refused.
#ifndef VIMO_CORE_CONFIG_H
#define VIMO_CORE_CONFIG_H

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <string>

namespace vimo4 {

class Config {
 public:
  Config();
  // An empty map, then load(fname).
  explicit Config(const char* fname);
  // A copy of conf's map.
  Config(Config& conf);
  ~Config();

  // Replaces the map with the values of the file fname. False, with a
  // level-3 log line and the map unchanged, when the file cannot be read or
  // parsed, has no root element, or declares entities.
  bool load(const char* fname);
  // Writes the map as a parameter file (UTF-8, indented). False, with a
  // level-3 log line, when the file cannot be written, or when a key is not a
  // "/"-separated path of XML names or a value holds text XML cannot carry
  // (invalid UTF-8, control characters other than tab, LF and CR); nothing
  // is written then.
  bool save(const char* fname);
  // Writes "key --> value" per entry, in key order, to standard output,
  // flushing each line. Always true.
  bool print();

  // Present: val = the value, true. Absent: false, val untouched.
  bool getParam(const std::string& key, std::string& val);
  // The value, or "" when absent.
  std::string getStringParam(const std::string& key);
  // strtol of the value in base 10, or 0 when absent.
  int32_t getIntParam(const std::string& key);
  // strtod of the value rounded to single precision, or 0 when absent.
  float getFloatParam(const std::string& key);
  // Adds the entry when absent; replaces the value of a present one only when
  // replaceIfExists. Always true.
  bool setParam(const std::string& key, const std::string& val, bool replaceIfExists);
  // Present: removes it, true. Absent: false.
  bool delParam(const std::string& key);

  // True when node is an element with at least one element child.
  static bool hasChildren(xmlNodePtr node);
  // The reader's step over node and its following siblings: each element
  // without element children becomes an entry (its path below key, its
  // text), and every node's children are read with the path extended by the
  // element's name. The entries go into this configuration's map; params is
  // handed down the recursion. Always true.
  bool parseTree(xmlNodePtr node, std::map<std::string, std::string>& params, const std::string& key);
  // The writer's step for one entry: finds or creates, below node, the
  // elements named by the pieces of key (the first child of that name at
  // each level) and sets the last one's text to val. Always true.
  bool addNode(xmlNodePtr node, const std::string& key, const std::string& val);

 private:
  std::map<std::string, std::string> params;
};

}  // namespace vimo4

#endif
