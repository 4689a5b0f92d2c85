// The table of the 59 configuration keys and the conversions between their
// stored values and their texts. Used by Config2 (core/config2) and by the
// configuration document's reader and writer (core/config_document); the rest
// of the service goes through Config2.
//
// Each key names its field through a typed accessor: an int key can only
// name an int32_t field and take an int check, a float key a float field and
// a float check, and so on, so a key whose kind, check and field disagree does
// not compile.
#ifndef VIMO_CORE_CONFIG_KEYS_H
#define VIMO_CORE_CONFIG_KEYS_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/config2.h"

namespace vimo4 {
namespace config_keys {

using VimoConfig = Config2::VimoConfig;
using VimoConfigGlobal = Config2::VimoConfigGlobal;
using VimoConfigKernel = Config2::VimoConfigKernel;
using VimoConfigRessources = Config2::VimoConfigRessources;

// The record that holds a key's field: the demo_ keys live in VimoConfig, the
// others in the record of their prefix (the li of that class in the
// document).
enum class Group { Demo, Global, Kernel, Ressources };

// The records of one configuration. A group's own reader or writer works on
// its record alone; the others are then null.
struct Records {
  VimoConfig* demo = nullptr;
  VimoConfigGlobal* global = nullptr;
  VimoConfigKernel* kernel = nullptr;
  VimoConfigRessources* ressources = nullptr;

  static Records of(VimoConfig& c) {
    return Records{&c, &c.kernel.global, &c.kernel.kernel, &c.kernel.ressources};
  }
  // For the readers: nothing is written through these.
  static Records of(const VimoConfig& c) { return of(const_cast<VimoConfig&>(c)); }
};

// A field of one record; null when that record is absent.
template <class T>
using Accessor = T* (*)(const Records&);

// Checks of setParam.
struct IntCheck {
  enum Rule {
    AtLeast,  // candidate >= bound (signed)
    UpTo,     // 0 <= candidate <= bound (an unsigned comparison)
    ScaleSet  // 1, 2, 4 or 8
  };
  Rule rule;
  int32_t bound;
};
enum class FloatCheck {
  None,        // stored without any check
  NonNegative  // refused below 0 (-0 and NaN pass)
};
enum class TextCheck {
  Any,      // any text a document can hold
  Detector  // exactly "harris", "harris_laplace" or "hessian"
};
// How setParam reads an int.
enum class IntRead {
  Strtol,  // strtol in base 10, low 32 bits
  Cut      // strtod cut toward zero to an int32 (out of range: INT32_MIN)
};

struct TextKey {
  Accessor<std::string> field;
  const char* def;
  const char* fallback;  // load fallback; null: the default
  TextCheck check;
};
struct IntKey {
  Accessor<int32_t> field;
  int32_t def;
  std::optional<int32_t> fallback;  // load fallback; none: the default
  IntCheck check;
  IntRead read;
};
// A bool key takes 0 or 1.
struct BoolKey {
  Accessor<bool> field;
  bool def;
};
struct FloatKey {
  Accessor<float> field;
  float def;
  FloatCheck check;
};

// The element that holds a key in the document: the heading (h1), a span
// whose text is the value, or a link (a) whose href is the value.
enum class Element { Heading, Span, Link };

struct KeyDesc {
  const char* key;
  Group group;
  Element element;
  const char* cls;      // class of the element; null for the heading
  const char* caption;  // fixed text of a link; null otherwise
  std::variant<TextKey, IntKey, BoolKey, FloatKey> value;
};

// Every key, in document order.
struct KeyTable {
  const KeyDesc* begin() const;
  const KeyDesc* end() const;
};
inline KeyTable keys() { return KeyTable(); }

// The key named exactly key, or null.
const KeyDesc* findKey(const std::string& key);

// The two stylesheet addresses: setting them fetches the stylesheet.
bool isXsltKey(const KeyDesc& d);
bool isLogXsltKey(const KeyDesc& d);

// The text form of the stored value (getParam): ints in decimal, bools as 1
// or 0, floats widened to double with six significant digits ("%g"), texts
// whole.
std::string textForm(const KeyDesc& d, const Records& r);
// The value as the document holds it: "%d" for ints and bools, "%f" for
// floats, texts whole.
std::string documentForm(const KeyDesc& d, const Records& r);

// setParam's rules: reads and checks text for the key; when accepted stores
// it and answers true, otherwise answers false, changes nothing and, with
// why, says why in a few words ("is not a finite number").
//
// A number key takes the whole text as one number, blanks around it allowed,
// or an empty (or blank) text, which reads as 0. An int or bool key takes a
// whole number in the range of a 32-bit integer, in decimal ("12", "-3") or
// with a fraction or exponent that leaves it whole ("3.0", "1e3"); the two
// keys read "as a decimal number cut toward zero" take any finite number
// inside that range and cut it. A float key takes a finite number that stays
// finite in single precision. "12abc", "1.5" (for an int), "1e30" (for an
// int), "nan", "inf" and "1e999" are refused; then each key's own bound.
bool setFromText(const KeyDesc& d, const std::string& text, const Records& r, std::string* why = nullptr);

// Stores a value read from the configuration document, unchecked: an int or
// bool key takes strtol of the text (low 32 bits, a bool being != 0), a float
// key strtod rounded to single precision, a text key the text whole. Only a
// number that the field cannot hold is not stored: an int or bool text whose
// number (as strtod reads it) is not finite or lies outside the 32-bit range,
// a float text that is not finite in single precision. The key's default is
// stored instead and the answer is false, with why saying what was wrong
// (the caller logs it); otherwise true.
bool setFromDocument(const KeyDesc& d, const std::string& text, const Records& r, std::string* why = nullptr);
// Stores the key's load fallback (its default when it has none of its own).
void setLoadFallback(const KeyDesc& d, const Records& r);
// Stores the default of every key whose record is present.
void setDefaults(const Records& r);

// strtol of text in base 10, low 32 bits.
int32_t readInt(const std::string& text);
// strtod of text rounded to single precision.
float readFloat(const std::string& text);
// The value getParam's float form gives for a stored float: the float read
// back from its text form (six significant digits).
float paramFloat(float stored);

// True when text can be written into the document and read back unchanged:
// well-formed UTF-8 made only of XML 1.0 characters.
bool isDocumentText(const std::string& text);

}  // namespace config_keys
}  // namespace vimo4

#endif
