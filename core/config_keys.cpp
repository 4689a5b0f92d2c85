/*
 * Keeps one constant table with a row per configuration key and does the reading, checking,
 * writing and defaulting of values by visiting those rows. A row holds an accessor that turns a
 * set of record pointers into a pointer to the key's field, so the functions need no code per key.
 * Setting a parameter is strict: the whole text must read as a number and pass the row's check
 * before the field changes. Loading from a document is lenient and refuses just numbers the field
 * cannot hold. Apart from setDefaults, the functions that take records dereference the field, so
 * the caller must supply the record of the key's group.
 */
#include "core/config_keys.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <type_traits>
#include <utility>

namespace vimo4 {
namespace config_keys {

namespace {

// The record type of each group.
template <class C>
struct RecordOf;
// The four specialisations tie a record type to its group and to its pointer in Records. The
// primary template has no definition, so a member of any other class cannot be used in a row.
template <>
struct RecordOf<VimoConfig> {
  static constexpr Group group = Group::Demo;
  // Null when the caller left this record out; fieldAt passes that on as a null field.
  static VimoConfig* in(const Records& r) { return r.demo; }
};
template <>
struct RecordOf<VimoConfigGlobal> {
  static constexpr Group group = Group::Global;
  static VimoConfigGlobal* in(const Records& r) { return r.global; }
};
template <>
struct RecordOf<VimoConfigKernel> {
  static constexpr Group group = Group::Kernel;
  static VimoConfigKernel* in(const Records& r) { return r.kernel; }
};
template <>
struct RecordOf<VimoConfigRessources> {
  static constexpr Group group = Group::Ressources;
  static VimoConfigRessources* in(const Records& r) { return r.ressources; }
};

// The class and the type of a member pointer (only used unevaluated).
template <class T, class C>
C classOf(T C::*);
template <class T, class C>
T typeOf(T C::*);

// Only a member of type T of one of the four records.
template <auto M, class T>
using FieldOf = std::enable_if_t<std::is_same_v<decltype(typeOf(M)), T>>;

// The accessor of the member M: its type is that of the member, so storing
// it in an Accessor of another type does not compile.
template <auto M>
auto* fieldAt(const Records& r) {
  auto* record = RecordOf<decltype(classOf(M))>::in(r);
  // The null test must come first: applying a member pointer to a null record is undefined
  // behaviour. setDefaults relies on the null result to skip the rows of other groups.
  return record != nullptr ? &(record->*M) : nullptr;
}

// Takes the group from the member pointer itself, so a row cannot name a group that disagrees with
// its field.
template <auto M>
constexpr Group groupOf() {
  return RecordOf<decltype(classOf(M))>::group;
}

// Where a key sits in the document. A pointer that does not apply is null: a heading has neither
// class nor caption, a span has no caption.
struct Place {
  Element element;
  const char* cls;
  const char* caption;
};
constexpr Place heading() { return Place{Element::Heading, nullptr, nullptr}; }
constexpr Place span(const char* cls) { return Place{Element::Span, cls, nullptr}; }
constexpr Place link(const char* cls, const char* caption) { return Place{Element::Link, cls, caption}; }

// Both bounds are inclusive: atLeast(1) accepts 1, and upTo(2) accepts 0, 1 and 2.
constexpr IntCheck atLeast(int32_t bound) { return IntCheck{IntCheck::AtLeast, bound}; }
constexpr IntCheck upTo(int32_t bound) { return IntCheck{IntCheck::UpTo, bound}; }
// The bound is a filler here; passes does not look at it for this rule.
constexpr IntCheck scaleSet() { return IntCheck{IntCheck::ScaleSet, 0}; }

template <auto M, class = FieldOf<M, std::string>>
constexpr KeyDesc textKey(const char* key, Place p, const char* def, const char* fallback = nullptr,
                          TextCheck check = TextCheck::Any) {
  // fieldAt<M> is stored as a plain function pointer, which lets the whole table be a compile-time
  // constant.
  return KeyDesc{key, groupOf<M>(), p.element, p.cls, p.caption, TextKey{&fieldAt<M>, def, fallback, check}};
}

// The fallback is an optional and not a reserved number because 0 is a real one:
// kernel_ivf_geo_div_y defaults to 1 and falls back to 0. The bound applies neither to the default
// nor to the fallback.
template <auto M, class = FieldOf<M, int32_t>>
constexpr KeyDesc intKey(const char* key, Place p, int32_t def, IntCheck check,
                         std::optional<int32_t> fallback = std::nullopt, IntRead read = IntRead::Strtol) {
  return KeyDesc{key, groupOf<M>(), p.element, p.cls, p.caption, IntKey{&fieldAt<M>, def, fallback, check, read}};
}

// There is no fallback parameter: for a bool or float key, setLoadFallback gives the default.
template <auto M, class = FieldOf<M, bool>>
constexpr KeyDesc boolKey(const char* key, Place p, bool def) {
  return KeyDesc{key, groupOf<M>(), p.element, p.cls, p.caption, BoolKey{&fieldAt<M>, def}};
}

// Negative numbers are refused unless the row asks for FloatCheck::None, as kernel_text_filter_var
// does.
template <auto M, class = FieldOf<M, float>>
constexpr KeyDesc floatKey(const char* key, Place p, float def, FloatCheck check = FloatCheck::NonNegative) {
  return KeyDesc{key, groupOf<M>(), p.element, p.cls, p.caption, FloatKey{&fieldAt<M>, def, check}};
}

using D = VimoConfig;
using G = VimoConfigGlobal;
using K = VimoConfigKernel;
using R = VimoConfigRessources;

// Every key in document order: name, element, default, check, load fallback
// where it differs from the default. The bounds are those setParam applies;
// a document's values are taken unchecked.
constexpr KeyDesc kKeys[] = {
    textKey<&D::demoName>("demo_name", heading(), "", "__No_Name__"),
    textKey<&D::demoProvider>("demo_provider", span("provider"), "", "__No_Name__"),
    textKey<&D::demoVersion>("demo_version", span("version"), "", "1.0"),

    intKey<&G::nbThreads>("global_nb_threads", span("nb_threads"), 1, atLeast(1)),
    boolKey<&G::useGpu>("global_use_gpu", span("use_gpu"), false),
    textKey<&G::networkAddr>("global_network_addr", span("network_addr"), "localhost"),
    intKey<&G::networkPort>("global_network_port", span("network_port"), 8080, atLeast(0)),
    textKey<&G::serverAddr>("global_server_addr", span("server_addr"), "http://localhost", ""),
    textKey<&G::serverAddrPrefix>("global_server_addr_prefix", span("server_addr_prefix"), ""),
    textKey<&G::tempDirPath>("global_temp_dir_path", span("temp_dir_path"), "/tmp/vimo_manager"),
    textKey<&G::localIvfCopy>("global_local_ivf_copy", span("local_ivf_copy"), ""),

    intKey<&K::imageInScale>("kernel_image_in_scale", span("image_in_scale"), 1, scaleSet()),
    intKey<&K::imageInMaxWidth>("kernel_image_in_max_width", span("image_in_max_width"), 0, atLeast(0)),
    floatKey<&K::pyramidScaleFactor>("kernel_pyramid_scale_factor", span("pyramid_scale_factor"), 1.2f),
    intKey<&K::pyramidMinSize>("kernel_pyramid_min_size", span("pyramid_min_size"), 20, atLeast(20), 1),
    textKey<&K::detectorType>("kernel_detector_type", span("detector_type"), "harris", nullptr,
                              TextCheck::Detector),
    floatKey<&K::detectorThreshold>("kernel_detector_threshold", span("detector_threshold"), 500.0f),
    intKey<&K::selectorMaxDesc>("kernel_selector_max_desc", span("selector_max_desc"), -1, atLeast(-1)),
    intKey<&K::normalisationOri>("kernel_normalisation_ori", span("normalisation_ori"), 2, upTo(2)),
    intKey<&K::normalisationAff>("kernel_normalisation_aff", span("normalisation_aff"), 0, upTo(1)),
    floatKey<&K::descriptorScaleOne>("kernel_descriptor_scale_one", span("descriptor_scale_one"), 16.0f),
    floatKey<&K::descriptorT>("kernel_descriptor_T", span("descriptor_T"), 0.002f),
    intKey<&K::clusterType>("kernel_cluster_type", span("cluster_type"), 0, upTo(1)),
    intKey<&K::clusterSize1>("kernel_cluster_size_1", span("cluster_size_1"), 10000, atLeast(1)),
    intKey<&K::clusterSize2>("kernel_cluster_size_2", span("cluster_size_2"), 0, atLeast(0)),
    intKey<&K::clusterNbIter>("kernel_cluster_nb_iter", span("cluster_nb_iter"), 20, atLeast(1)),
    intKey<&K::shortlistSize>("kernel_shortlist_size", span("shortlist_size"), 10, atLeast(1)),
    intKey<&K::ivfHeT>("kernel_ivf_he_t", span("ivf_he_t"), 64, upTo(64)),
    intKey<&K::ivfHeW>("kernel_ivf_he_w", span("ivf_he_w"), 3, atLeast(0)),
    floatKey<&K::ivfHeVar>("kernel_ivf_he_var", span("ivf_he_var"), 16.0f),
    intKey<&K::ivfNormType>("kernel_ivf_norm_type", span("ivf_norm_type"), 2, upTo(2)),
    // 2 is the default and answers no result list; kept for stored configurations.
    intKey<&K::ivfQueryType>("kernel_ivf_query_type", span("ivf_query_type"), 2, upTo(2)),
    intKey<&K::ivfWgcType>("kernel_ivf_wgc_type", span("ivf_wgc_type"), 0x50545, atLeast(0)),
    floatKey<&K::ivfScaleW>("kernel_ivf_scale_w", span("ivf_scale_w"), 0.06f),
    // The index knows geo type 0 only and stops the process on any other, so
    // 1 and 2 are refused here.
    intKey<&K::ivfGeoType>("kernel_ivf_geo_type", span("ivf_geo_type"), 0, upTo(0)),
    intKey<&K::ivfGeoDivX>("kernel_ivf_geo_div_x", span("ivf_geo_div_x"), 1, atLeast(1)),
    intKey<&K::ivfGeoDivY>("kernel_ivf_geo_div_y", span("ivf_geo_div_y"), 1, atLeast(1), 0),
    boolKey<&K::geomEnable>("kernel_geom_enable", span("geom_enable"), true),
    intKey<&K::geomPosThreshHamming>("kernel_geom_pos_thresh_hamming", span("geom_pos_thresh_hamming"), 22,
                                     atLeast(0)),
    // The two bin-size keys are named for the opposite cells of the Hough
    // vote; their readers know it, and stored configurations use the names.
    floatKey<&K::geomBinSizeAngle>("kernel_geom_bin_size_angle", span("geom_bin_size_angle"), 1.7917595f),  // ln 6
    floatKey<&K::geomBinSizeScale>("kernel_geom_bin_size_scale", span("geom_bin_size_scale"), 0.17453292f),  // pi/18
    floatKey<&K::geomBinSizeTransX>("kernel_geom_bin_size_trans_x", span("geom_bin_size_trans_x"), 80.0f),
    floatKey<&K::geomBinSizeTransY>("kernel_geom_bin_size_trans_y", span("geom_bin_size_trans_y"), 80.0f),
    floatKey<&K::geomPosErrorInAffine>("kernel_geom_pos_error_in_affine", span("geom_pos_error_in_affine"),
                                       25.0f),
    floatKey<&K::geomDistinctTolerance>("kernel_geom_distinct_tolerance", span("geom_distinct_tolerance"),
                                        15.0f),
    intKey<&K::geomMinMatchBeforeAffine>("kernel_geom_min_match_before_affine",
                                         span("geom_min_match_before_affine"), 3, atLeast(0), std::nullopt,
                                         IntRead::Cut),
    intKey<&K::geomMinMatchAfterAffine>("kernel_geom_min_match_after_affine", span("geom_min_match_after_affine"),
                                        3, atLeast(0), std::nullopt, IntRead::Cut),
    floatKey<&K::textFilterVar>("kernel_text_filter_var", span("textFilterVar"), 0.8f, FloatCheck::None),

    textKey<&R::ressourceNameImageUri>("rsc_ressource_name_image_uri",
                                       link("ressource_name_image_uri", "RESSOURCE_NAME_IMAGE_URI"), ""),
    textKey<&R::vimoImageXPath>("rsc_vimo_image_xpath", span("vimo_image_xpath"), "//xmlns:img[@class=\"vimo\"]",
                                ""),
    textKey<&R::vimoExampleXPath>("rsc_vimo_example_xpath", span("vimo_example_xpath"), ""),
    textKey<&R::ressourceNameClusterUri>("rsc_ressource_name_cluster_uri",
                                         link("ressource_name_cluster_uri", "RESSOURCE_NAME_CLUSTER_URI"), ""),
    textKey<&R::clusterUri>("rsc_cluster_uri", link("cluster_uri", "CLUSTER"), ""),
    textKey<&R::ressourceNameIvfUri>("rsc_ressource_name_ivf_uri",
                                     link("ressource_name_ivf_uri", "RESSOURCE_NAME_IVF_URI"), ""),
    textKey<&R::ivfUri>("rsc_ivf_uri", link("ivf_uri", "IVF"), ""),
    textKey<&R::ressourceNameXsltUri>("rsc_ressource_name_xslt_uri",
                                      link("ressource_name_xslt_uri", "RESSOURCE_NAME_XSLT_URI"), ""),
    textKey<&R::ressourceNameLogXsltUri>("rsc_ressource_name_log_xslt_uri",
                                         link("ressource_name_log_xslt_uri", "RESSOURCE_NAME_LOG_XSLT_URI"), ""),
    textKey<&R::ressourceNameLogRequestUri>(
        "rsc_ressource_name_log_request_uri",
        link("ressource_name_log_request_uri", "RESSOURCE_NAME_LOG_REQUEST_URI"), ""),
    textKey<&R::ressourceNameLogRequestImageUri>(
        "rsc_ressource_name_log_request_image_uri",
        link("ressource_name_log_request_image_uri", "RESSOURCE_NAME_LOG_REQUEST_IMAGE_URI"), ""),
};

// Adding or removing a row means changing this number too, so a row lost in an edit stops the
// build.
static_assert(sizeof kKeys / sizeof kKeys[0] == 59, "one row per key");

// A row whose kind, check and field disagree does not compile.
template <auto M, class Check, class = void>
struct IsIntRow : std::false_type {};
// Chosen when the intKey call would compile for this field and check. When it would not,
// substitution fails quietly and the false primary template stays, so a forbidden row can be
// tested without breaking the build.
template <auto M, class Check>
struct IsIntRow<M, Check, std::void_t<decltype(intKey<M>("k", span("c"), 0, std::declval<Check>()))>>
    : std::true_type {};
template <auto M, class Check, class = void>
struct IsFloatRow : std::false_type {};
template <auto M, class Check>
struct IsFloatRow<M, Check, std::void_t<decltype(floatKey<M>("k", span("c"), 0.0f, std::declval<Check>()))>>
    : std::true_type {};
// The positive asserts give the negative ones their meaning: if the probing call were malformed
// for some other reason, every negative assert would hold by itself.
static_assert(IsIntRow<&K::shortlistSize, IntCheck>::value, "an int field with an int check");
static_assert(!IsIntRow<&K::pyramidScaleFactor, IntCheck>::value, "a float field is no int key");
static_assert(!IsIntRow<&K::shortlistSize, FloatCheck>::value, "an int key takes no float check");
static_assert(IsFloatRow<&K::pyramidScaleFactor, FloatCheck>::value, "a float field with a float check");
static_assert(!IsFloatRow<&K::shortlistSize, FloatCheck>::value, "an int field is no float key");
static_assert(!IsFloatRow<&K::pyramidScaleFactor, IntCheck>::value, "a float key takes no int check");

// Calls the visitor that fits the kind of the key.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// C++17 does not deduce the template arguments of an aggregate without this guide.
template <class... F>
Overload(F...) -> Overload<F...>;

// How a number text reads for setParam.
enum class Reading { Number, NotNumber, NotWhole, OutOfRange, NotFinite };

// True for an empty string as well, so it serves both for a blank text and for what follows a
// number. The cast matters because isspace is undefined for negative char values, which UTF-8
// bytes can be.
bool onlyBlanks(const char* p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// The whole text as one finite double (blanks around it allowed; an empty
// text is 0). A number past the double range reads as not finite.
Reading readReal(const std::string& text, double& value) {
  const char* s = text.c_str();
  // strtod stops at the first NUL, so without this test "12", a NUL and more bytes would pass as
  // 12.
  if (std::strlen(s) != text.size()) return Reading::NotNumber;  // a NUL byte inside
  if (onlyBlanks(s)) {
    value = 0;
    return Reading::Number;
  }
  char* end = nullptr;
  value = std::strtod(s, &end);
  // No digits consumed, or something other than blanks left over: "12px" stops at the p and is
  // refused, "12 " is accepted.
  if (end == s || !onlyBlanks(end)) return Reading::NotNumber;
  // strtod turns 1e999 into infinity and also accepts the words inf and nan; all of these end here
  // as NotFinite. A number too small for a double is still finite and passes.
  return std::isfinite(value) ? Reading::Number : Reading::NotFinite;
}

// The whole text as one whole number in the int32 range: decimal digits, or
// a number with a fraction or exponent whose value is whole.
Reading readWhole(const std::string& text, int32_t& value) {
  const char* s = text.c_str();
  if (std::strlen(s) != text.size()) return Reading::NotNumber;
  // An empty text counts as 0, so whether it is accepted depends on the key: atLeast(0) takes it
  // and atLeast(1) refuses it.
  if (onlyBlanks(s)) {
    value = 0;
    return Reading::Number;
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look out of range.
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (end != s && onlyBlanks(end)) {
    // Compared as long long before the cast: 3000000000 is read without error but does not fit the
    // field.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return Reading::OutOfRange;
    value = static_cast<int32_t>(v);
    return Reading::Number;
  }
  // Just a fraction or an exponent is worth a second reading as a double. "2.5e1" stops at the
  // point, reads as 25 and is accepted. "0x10" stops at the x and is refused here, although strtod
  // would read it as 16; inf and nan are refused here too.
  if (*end != '.' && *end != 'e' && *end != 'E') return Reading::NotNumber;
  double d = 0;
  const Reading real = readReal(text, d);
  if (real == Reading::NotFinite) return Reading::OutOfRange;  // 1e999
  if (real != Reading::Number) return real;
  // The range test precedes the cast because converting a double outside the int32 range is
  // undefined. It also precedes the whole-number test, so 2147483647.5 is reported as out of range
  // and not as a fraction.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return Reading::OutOfRange;
  if (d != std::trunc(d)) return Reading::NotWhole;
  value = static_cast<int32_t>(d);
  return Reading::Number;
}

// A finite number cut toward zero to an int32.
Reading readCut(const std::string& text, int32_t& value) {
  double d = 0;
  const Reading real = readReal(text, d);
  if (real != Reading::Number) return real;
  // The limits lie one further out than the int32 range and are exclusive, because the fraction is
  // dropped afterwards: 2147483647.9 becomes 2147483647 and -2147483648.9 becomes -2147483648.
  if (!(d > -2147483649.0 && d < 2147483648.0)) return Reading::OutOfRange;
  value = static_cast<int32_t>(d);
  return Reading::Number;
}

// Whether a finite double rounds to a finite float: below FLT_MAX and half
// its last place (from there on it rounds to infinity).
bool fitsSingle(double d) { return std::fabs(d) < 0x1.ffffffp127; }

// A finite number that stays finite in single precision.
Reading readSingle(const std::string& text, float& value) {
  double d = 0;
  const Reading real = readReal(text, d);
  if (real != Reading::Number) return real;
  // Tested on the double, before the cast: 1e39 is a finite double but has no finite float.
  if (!fitsSingle(d)) return Reading::OutOfRange;
  value = static_cast<float>(d);
  return Reading::Number;
}

// The texts have no subject, like those of boundText, so that one can be put in front. A
// successful reading gives an empty text.
const char* readingText(Reading r, bool isFloat) {
  switch (r) {
    case Reading::Number:
      break;
    case Reading::NotNumber:
      return "is not a number";
    case Reading::NotWhole:
      return "is not a whole number";
    case Reading::OutOfRange:
      return isFloat ? "is out of the range of a 32-bit float" : "is out of the range of a 32-bit integer";
    case Reading::NotFinite:
      return "is not a finite number";
  }
  return "";
}

// The stream keeps its default of six significant digits, so 0.17453292 becomes 0.174533 and 500
// stays 500. The classic locale keeps the decimal point and leaves out digit grouping, whatever
// the global C++ locale is.
std::string floatText(float f) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << static_cast<double>(f);
  return os.str();
}

bool passes(const IntCheck& check, int32_t candidate) {
  switch (check.rule) {
    case IntCheck::AtLeast:
      return candidate >= check.bound;
    case IntCheck::UpTo:
      // One unsigned comparison tests both ends: -1 becomes 4294967295 and fails against any
      // bound. This needs a bound that is not negative.
      return static_cast<uint32_t>(candidate) <= static_cast<uint32_t>(check.bound);
    case IntCheck::ScaleSet:
      return candidate == 1 || candidate == 2 || candidate == 4 || candidate == 8;
  }
  return false;
}

// Each text is the negation of the matching rule in passes, so the two switches must change
// together.
std::string boundText(const IntCheck& check) {
  switch (check.rule) {
    case IntCheck::AtLeast:
      return "is below " + std::to_string(check.bound);
    case IntCheck::UpTo:
      return "is not between 0 and " + std::to_string(check.bound);
    case IntCheck::ScaleSet:
      return "is not 1, 2, 4 or 8";
  }
  return "";
}

// Returns false in every case, so that a caller can give the reason and fail in one return
// statement. A null why drops the reason.
bool refuse(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// A number of a document that its field cannot hold: not finite, or (for an
// int) outside the int32 range, as strtod reads it.
bool documentNumberFits(const std::string& text, bool isFloat) {
  // Just the leading number counts, in keeping with readInt and readFloat: "12px" is judged as 12,
  // and a text without a number is 0 and fits.
  const double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return false;
  if (isFloat) return fitsSingle(d);
  // As in readCut, the limits allow for the fraction: 2147483647.9 fits because readInt stops at
  // the point.
  return d > -2147483649.0 && d < 2147483648.0;
}

}  // namespace

// The table has static storage, so pointers to its rows stay valid for the whole run and are not
// to be freed.
const KeyDesc* KeyTable::begin() const { return kKeys; }
const KeyDesc* KeyTable::end() const { return kKeys + sizeof kKeys / sizeof kKeys[0]; }

// A linear search with an exact, case-sensitive match; null when no row has the name.
const KeyDesc* findKey(const std::string& key) {
  for (const KeyDesc& d : kKeys) {
    if (key == d.key) return &d;
  }
  return nullptr;
}

// Compares with the name written in the table: renaming that row without this literal would make
// the test false for every key, with no compile error. The same holds for isLogXsltKey.
bool isXsltKey(const KeyDesc& d) { return std::strcmp(d.key, "rsc_ressource_name_xslt_uri") == 0; }
bool isLogXsltKey(const KeyDesc& d) { return std::strcmp(d.key, "rsc_ressource_name_log_xslt_uri") == 0; }

// Reads the leading digits and ignores the rest: "12px" gives 12, "3.7" gives 3 and a text without
// digits gives 0.
int32_t readInt(const std::string& text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);
  // Keeps the low 32 bits. Where long has 64 bits, 4294967297 would give 1, which is why
  // setFromDocument tests the range before it calls this.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

float readFloat(const std::string& text) { return static_cast<float>(std::strtod(text.c_str(), nullptr)); }

// The value a float has after a trip through its text form: a stored 0.17453292 is written as
// 0.174533 and comes back as the float nearest to that.
float paramFloat(float stored) { return readFloat(floatText(stored)); }

// The result is a copy, not a reference into the record. Floats have six significant digits here,
// while documentForm writes six decimals: 0.002 is "0.002" here and "0.002000" there.
std::string textForm(const KeyDesc& d, const Records& r) {
  return std::visit(Overload{
                        [&](const TextKey& k) { return *k.field(r); },
                        [&](const IntKey& k) { return std::to_string(*k.field(r)); },
                        [&](const BoolKey& k) { return std::string(*k.field(r) ? "1" : "0"); },
                        [&](const FloatKey& k) { return floatText(*k.field(r)); },
                    },
                    d.value);
}

std::string documentForm(const KeyDesc& d, const Records& r) {
  // Large enough for every float: the largest has 39 digits before the point, and the sign, the
  // point and six decimals follow.
  char buf[128];
  return std::visit(Overload{
                        [&](const TextKey& k) { return *k.field(r); },
                        [&](const IntKey& k) {
                          std::snprintf(buf, sizeof buf, "%d", *k.field(r));
                          return std::string(buf);
                        },
                        [&](const BoolKey& k) { return std::string(*k.field(r) ? "1" : "0"); },
                        [&](const FloatKey& k) {
                          std::snprintf(buf, sizeof buf, "%f", static_cast<double>(*k.field(r)));
                          return std::string(buf);
                        },
                    },
                    d.value);
}

// Each branch reads into a local, checks it and stores it last, so a refused text leaves the field
// as it was. For kernel_shortlist_size, "1e1" reads as 10, passes atLeast(1) and is stored, while
// "0" is refused with "is below 1". On success why is not touched.
bool setFromText(const KeyDesc& d, const std::string& text, const Records& r, std::string* why) {
  return std::visit(Overload{
                        [&](const TextKey& k) {
                          // Checked at this point because a stored text is later written into the
                          // document, which has no way to carry such characters.
                          if (!isDocumentText(text))
                            return refuse(why, "is not text a document can hold (invalid UTF-8 or a control character)");
                          if (k.check == TextCheck::Detector && text != "harris" && text != "harris_laplace" &&
                              text != "hessian")
                            return refuse(why, "is not harris, harris_laplace or hessian");
                          *k.field(r) = text;
                          return true;
                        },
                        [&](const IntKey& k) {
                          int32_t candidate = 0;
                          // A key with IntRead::Cut accepts a fraction and drops it, so "3.7"
                          // stores 3; with any other int key the same text is refused as not
                          // whole. The check then sees the cut value: "-0.5" becomes 0 and passes
                          // atLeast(0).
                          const Reading read =
                              k.read == IntRead::Cut ? readCut(text, candidate) : readWhole(text, candidate);
                          if (read != Reading::Number) return refuse(why, readingText(read, false));
                          if (!passes(k.check, candidate)) return refuse(why, boundText(k.check));
                          *k.field(r) = candidate;
                          return true;
                        },
                        [&](const BoolKey& k) {
                          int32_t candidate = 0;
                          const Reading read = readWhole(text, candidate);
                          if (read != Reading::Number) return refuse(why, readingText(read, false));
                          // The unsigned cast refuses negative numbers along with those above 1.
                          // "1.0" is accepted as true, an empty text as false, and the word true
                          // is refused as not a number.
                          if (static_cast<uint32_t>(candidate) > 1u) return refuse(why, "is not 0 or 1");
                          *k.field(r) = candidate != 0;
                          return true;
                        },
                        [&](const FloatKey& k) {
                          float candidate = 0;
                          const Reading read = readSingle(text, candidate);
                          if (read != Reading::Number) return refuse(why, readingText(read, true));
                          // The candidate is finite by now, so the comparison need not allow for
                          // NaN. Negative zero is not below 0 and passes.
                          if (k.check == FloatCheck::NonNegative && candidate < 0.0f) return refuse(why, "is below 0");
                          *k.field(r) = candidate;
                          return true;
                        },
                    },
                    d.value);
}

// The row's check is not applied: 70 loads into kernel_ivf_he_t although setFromText stops at 64.
// A text key accepts whatever it is given.
bool setFromDocument(const KeyDesc& d, const std::string& text, const Records& r, std::string* why) {
  const bool fits = std::visit(Overload{
                                   [&](const TextKey&) { return true; },
                                   [&](const IntKey&) { return documentNumberFits(text, false); },
                                   [&](const BoolKey&) { return documentNumberFits(text, false); },
                                   [&](const FloatKey&) { return documentNumberFits(text, true); },
                               },
                               d.value);
  if (!fits) {
    const bool isFloat = std::holds_alternative<FloatKey>(d.value);
    // A number that does not fit gives the default, not the load fallback: for
    // kernel_pyramid_min_size "nan" stores 20, while a missing element gives 1. The field is
    // therefore set even when the result is false.
    std::visit([&](const auto& k) { *k.field(r) = k.def; }, d.value);
    return refuse(why, isFloat ? "is not a finite 32-bit float" : "is not a finite number in the 32-bit integer range");
  }
  // Runs after the range test, so readInt and readFloat have no overflow to deal with. For a bool
  // key any whole part other than 0 means true.
  std::visit(Overload{
                 [&](const TextKey& k) { *k.field(r) = text; },
                 [&](const IntKey& k) { *k.field(r) = readInt(text); },
                 [&](const BoolKey& k) { *k.field(r) = readInt(text) != 0; },
                 [&](const FloatKey& k) { *k.field(r) = readFloat(text); },
             },
             d.value);
  return true;
}

void setLoadFallback(const KeyDesc& d, const Records& r) {
  std::visit(Overload{
                 [&](const TextKey& k) { *k.field(r) = k.fallback != nullptr ? k.fallback : k.def; },
                 [&](const IntKey& k) { *k.field(r) = k.fallback.value_or(k.def); },
                 [&](const BoolKey& k) { *k.field(r) = k.def; },
                 [&](const FloatKey& k) { *k.field(r) = k.def; },
             },
             d.value);
}

void setDefaults(const Records& r) {
  for (const KeyDesc& d : kKeys) {
    std::visit(
        [&](const auto& k) {
          // The constructors pass one record and leave the others null, so this test skips the
          // rows of the other three groups.
          if (auto* f = k.field(r)) *f = k.def;
        },
        d.value);
  }
}

// Decodes the UTF-8 by hand and accepts the characters that XML 1.0 allows. An empty text is
// accepted; a NUL byte is refused as a control character.
bool isDocumentText(const std::string& text) {
  // The smallest code point that needs a sequence of the given length, indexed by len. The first
  // two entries are 0 because a single byte cannot be overlong.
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
      // The mask keeps the payload bits of the lead byte. For C3 A9 this gives 3, and the loop
      // below makes it 3 * 64 + 0x29 = 0xE9.
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      // A continuation byte in lead position, or a byte from F8 upward, starts no sequence.
      return false;
    }
    // Stops before the loop reads past the end when the last sequence is cut short. The
    // subtraction cannot wrap because i is below n here.
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // No overlong forms, no surrogates; tab, line feed, carriage return and
    // U+0020 upward, without U+FFFE and U+FFFF.
    if (cp < kMinimum[len]) return false;
    // The upper limit is needed because four bytes can encode up to 0x1FFFFF: F4 90 80 80 gives
    // 0x110000 and is refused.
    const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                    (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) return false;
    i += len;
  }
  return true;
}

}  // namespace config_keys

// The records start with every default of the key table.

Config2::VimoConfig::VimoConfig() { config_keys::setDefaults(config_keys::Records{this, nullptr, nullptr, nullptr}); }

// The table is a compile-time constant, so a record with static storage in another source file
// also gets its defaults, whatever the order of initialisation. A member without a row is not set
// here.
Config2::VimoConfigGlobal::VimoConfigGlobal() {
  config_keys::setDefaults(config_keys::Records{nullptr, this, nullptr, nullptr});
}

Config2::VimoConfigKernel::VimoConfigKernel() {
  config_keys::setDefaults(config_keys::Records{nullptr, nullptr, this, nullptr});
}

Config2::VimoConfigRessources::VimoConfigRessources() {
  config_keys::setDefaults(config_keys::Records{nullptr, nullptr, nullptr, this});
}

}  // namespace vimo4
