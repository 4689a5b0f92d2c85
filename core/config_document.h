// The configuration document: the XHTML text that holds an instance's
// parameters (read by Config2::load, written by Config2::dump), the image
// feed it may name, and the two stylesheets it names. Used by Config2
// (core/config2); these functions take no lock and work on a configuration
// that the caller alone holds.
#ifndef VIMO_CORE_CONFIG_DOCUMENT_H
#define VIMO_CORE_CONFIG_DOCUMENT_H

#include <string>

#include "core/config2.h"

namespace vimo4 {
namespace config_document {

// Reads the header and every parameter of the document text into cfg and
// empties its image list. A missing or repeated element gives the key's load
// fallback; values are taken unchecked. False when the text is refused (it
// declares entities) or does not parse: the text and a newline then go to
// standard error and cfg is unchanged.
bool readDocument(const std::string& text, Config2::VimoConfig& cfg);

// The text the document holds for one key (the text of its heading or span,
// the href of its link), as written. False when the text does not parse,
// the key is unknown, or its element is missing or repeated; count (when
// given) receives how many elements the document has for the key.
bool keyText(const std::string& document, const std::string& key, std::string& text, size_t* count = nullptr);

// Reads the image feed (an Atom document) at cfg's feed address into cfg's
// emptied image list: the href of every alternate link of an entry, in
// order. False when it cannot be downloaded or parsed, when it is not an
// Atom feed (its root is not the Atom feed element: an RSS feed, an HTML or
// error page), or when it names no image: a build from it would replace
// the stored index with an empty one. why (when given) then receives one
// line that says which, naming the feed's address.
bool readImageFeed(VimoDataClient* client, Config2::VimoConfig& cfg, std::string* why = nullptr);

// The document of cfg, serialised (UTF-8, indented); the update stamp takes
// the current time. False only when the document cannot be built.
bool writeDocument(const Config2::VimoConfig& cfg, std::string& out);

// Downloads a stylesheet into text. An empty address gives an empty text. An
// operator's address may name a local file; a client's is fetched with the
// limits of client addresses and never from a local file. False when the
// download fails: text is then empty. The address is never changed (a
// configuration keeps the address it was given, so that writing it back
// never drops it).
bool fetchStylesheet(VimoDataClient* client, const std::string& address, std::string& text, ValueOrigin origin);

}  // namespace config_document
}  // namespace vimo4

#endif
