// Lenient decoding of agent files and server replies into typed records:
//  - keys the record does not list are ignored;
//  - a missing key or a JSON null leaves the field at its zero value;
//  - a value of the wrong JSON type fails the whole decode (1.5 into an integer field included).
// A record opts in by providing   void decodeFields(vt::json::Fields& f, Record& r)
// that names its members:   f("agent_version", r.agentVersion)("connected", r.connected);
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The JSON types' members are compiled once, in json.cpp, instead of in every file that uses
// them: that copy per file cost about a twentieth of a checked build.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace vt::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class Fields;

// Decodes v into out; err says why not (empty for "bad value"). The const form copies what it
// takes; the other takes texts, lists and values over from v, which is left emptied.
template <class T>
bool decodeValue(const Json& v, T& out, std::string& err);
template <class T>
bool decodeValue(Json&& v, T& out, std::string& err);

// Visits the named members of one JSON object.
class Fields {
 public:
  Fields(const Json& obj, std::string& err) : obj_(&obj), err_(err) {}
  // Takes each member over as it is decoded (a key named twice is empty the second time).
  Fields(Json&& obj, std::string& err) : obj_(&obj), owned_(&obj), err_(err) {}

  template <class T>
  Fields& operator()(const char* key, T& out) {
    if (!err_.empty()) return *this;
    if (owned_)
      member(*owned_, key, out);
    else
      member(*obj_, key, out);
    if (!err_.empty() && err_.find(" for key ") == std::string::npos)
      err_ += std::string(" for key \"") + key + "\"";
    return *this;
  }

 private:
  template <class J, class T>
  void member(J& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    bool ok;
    if constexpr (std::is_const_v<J>)
      ok = decodeValue(*it, out, err_);
    else
      ok = decodeValue(std::move(*it), out, err_);
    if (!ok && err_.empty()) err_ = "bad value";
  }

  const Json* obj_;
  Json* owned_ = nullptr;
  std::string& err_;
};

namespace detail {
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T>
struct isStringMap<std::map<std::string, T>> : std::true_type {};

// J is const Json (copy) or Json (take over).
template <class J, class T>
bool decodeFrom(J& v, T& out, std::string& err) {
  constexpr bool take = !std::is_const_v<J>;
  auto inner = [&](auto& e, auto& item) {
    if constexpr (take)
      return decodeValue(std::move(e), item, err);
    else
      return decodeValue(e, item, err);
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      err = "cannot decode " + std::string(v.type_name()) + " into bool";
      return false;
    }
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      auto n = v.template get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) {
          err = "negative number into unsigned field";
          return false;
        }
      }
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        err = "number out of range";
        return false;
      }
      out = static_cast<T>(n);
    } else if (v.is_number_unsigned()) {
      auto n = v.template get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        err = "number out of range";
        return false;
      }
      out = static_cast<T>(n);
    } else {
      err = "cannot decode " + std::string(v.is_number_float() ? "fractional number" : v.type_name()) +
            " into integer";
      return false;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) {
      err = "cannot decode " + std::string(v.type_name()) + " into number";
      return false;
    }
    out = v.template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      err = "cannot decode " + std::string(v.type_name()) + " into string";
      return false;
    }
    if constexpr (take) {
      out = std::move(v.template get_ref<std::string&>());
      // The parser's buffer for a text grows by doubling, to up to twice the text's length; a
      // record keeps its texts for as long as it lives, so a long one is cut to its length.
      if (out.capacity() - out.size() > 4096) out.shrink_to_fit();
    } else {
      out = v.template get<std::string>();
    }
  } else if constexpr (std::is_same_v<T, Json>) {
    if constexpr (take)
      out = std::move(v);
    else
      out = v;
  } else if constexpr (isOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type item{};
    if (!inner(v, item)) return false;
    out = std::move(item);
  } else if constexpr (isVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) {
      err = "cannot decode " + std::string(v.type_name()) + " into list";
      return false;
    }
    T result;
    result.reserve(v.size());
    for (auto& e : v) {
      typename T::value_type item{};
      if (!e.is_null() && !inner(e, item)) return false;
      result.push_back(std::move(item));
    }
    out = std::move(result);
  } else if constexpr (isStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_object()) {
      err = "cannot decode " + std::string(v.type_name()) + " into map";
      return false;
    }
    T result;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      if (!it.value().is_null() && !inner(it.value(), item)) return false;
      result.emplace(it.key(), std::move(item));
    }
    out = std::move(result);
  } else {
    // A record: JSON null leaves it as it is; anything but an object fails.
    if (v.is_null()) return true;
    if (!v.is_object()) {
      err = "cannot decode " + std::string(v.type_name()) + " into object";
      return false;
    }
    if constexpr (take) {
      Fields f(std::move(v), err);
      decodeFields(f, out);
    } else {
      Fields f(v, err);
      decodeFields(f, out);
    }
    return err.empty();
  }
  return true;
}
}  // namespace detail

template <class T>
bool decodeValue(const Json& v, T& out, std::string& err) {
  return detail::decodeFrom(v, out, err);
}

template <class T>
bool decodeValue(Json&& v, T& out, std::string& err) {
  return detail::decodeFrom(v, out, err);
}

// What one decode of outside text may build. A document holding more values (every null, bool,
// number, text, object and list counts once), more bytes of texts, keys and numbers (as they
// stand in the document) or nested deeper than its budget is refused as a whole while it is
// parsed: the parse stops at the first value or byte past the budget, so that a file of tiny
// values ("[{},{},...]") or one long text costs no more than its budget, and what was built
// until then is dropped. The bounds lie far above what the agent's files and the servers'
// replies hold. Depth is bounded because copying, printing and comparing a value recurse once
// per level.
inline constexpr size_t maxValues = 10'000;
inline constexpr size_t maxTextBytes = 512u << 10;
inline constexpr int maxNesting = 1000;
struct Budget {
  size_t values = maxValues;
  size_t textBytes = maxTextBytes;
  int depth = maxNesting;
};
inline constexpr const char* tooDeepError = "JSON nested too deeply";
// The decoder's words for a document over its budget of values, or of text bytes.
std::string tooManyValuesError(size_t budget);
std::string tooMuchTextError(size_t budget);

// What follows the first value of the text: refused (the text must hold one value, as Json::parse
// wants it) or ignored (as a stream read of one value leaves it).
enum class Rest { Refused, Ignored };

// The outcome of one parse of outside text.
struct Parsed {
  Json value = Json(Json::value_t::discarded);  // discarded when the parse failed
  // Empty on success; otherwise "unexpected end of JSON input" (empty text), "invalid JSON",
  // tooDeepError, tooManyValuesError or tooMuchTextError.
  std::string error;
  // The parser's own message for invalid text, as Json::parse would throw it (it quotes the
  // token it stopped at, which may be most of the text); the error itself for the rest.
  std::string parserMessage;
  bool ok() const { return error.empty(); }
};

// The one parser of outside text: every parse of text from a file, a reply or a peer goes through
// here or through parseEvents, which share one budgeted parse (or through parseValue, parse and
// decode, which call parseText).
Parsed parseText(std::string_view text, const Budget& budget = {}, Rest rest = Rest::Refused);

// A reader that takes a document's parts as the parse meets them instead of the document as one
// value: for documents whose value would cost far more memory than the records they decode to.
// A call returns false to stop the parse, with the reason in error.
class Events {
 public:
  virtual ~Events() = default;
  virtual bool value(Json&& v) = 0;           // a null, boolean, number or text
  virtual bool key(std::string&& k) = 0;      // the name of the next member of the open object
  virtual bool open(Json::value_t kind) = 0;  // an object or a list begins
  virtual bool close() = 0;                   // the innermost open object or list ends
  std::string error;
};

// Parses text within the budget as parseText does, handing its parts to events in their place of
// a value. Returns parseText's error for the same text (empty on success), or events.error once a
// call of events stopped the parse.
std::string parseEvents(std::string_view text, const Budget& budget, Events& events,
                        Rest rest = Rest::Refused);

// parseText's value: discarded for text that does not parse within the budget.
Json parseValue(std::string_view text);
// Parses text into a JSON value; nullopt when it does not parse within the budget.
std::optional<Json> parse(std::string_view text);

// The decoder's words for a parse that did not give a JSON object; empty when it did.
std::string objectDecodeError(const Parsed& parsed);

// Decodes a parsed value into a fresh record, taking its texts and values over rather than
// copying them. Returns an error text, empty on success; out is left as it was on failure.
template <class T>
std::string decodeParsed(Json&& v, T& out) {
  T fresh{};
  std::string err;
  if (!decodeValue(std::move(v), fresh, err)) return err.empty() ? "bad value" : err;
  out = std::move(fresh);
  return {};
}

// The same for a whole parse: its error when the text did not parse.
template <class T>
std::string decodeParsed(Parsed&& p, T& out) {
  return p.ok() ? decodeParsed(std::move(p.value), out) : p.error;
}

// Parses text and decodes it into a fresh record. Returns an error text, empty on success.
// An empty text, invalid JSON or a document over the budget is an error; a top-level null gives
// the zero record.
template <class T>
std::string decode(std::string_view text, T& out, const Budget& budget = {}) {
  return decodeParsed(parseText(text, budget), out);
}

// The same for a text the caller gives up: it is freed once parsed, so that a large file and the
// records it decodes to are not held at once.
template <class T>
std::string decodeOwned(std::string&& text, T& out, const Budget& budget = {}) {
  Parsed p = parseText(text, budget);
  std::string().swap(text);
  return decodeParsed(std::move(p), out);
}

}  // namespace vt::json
