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

namespace vt::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class Fields;

template <class T>
bool decodeValue(const Json& v, T& out, std::string& err);

// Visits the named members of one JSON object.
class Fields {
 public:
  Fields(const Json& obj, std::string& err) : obj_(obj), err_(err) {}

  template <class T>
  Fields& operator()(const char* key, T& out) {
    if (!err_.empty()) return *this;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return *this;
    if (!decodeValue(*it, out, err_) && err_.empty()) err_ = "bad value";
    if (!err_.empty() && err_.find(" for key ") == std::string::npos)
      err_ += std::string(" for key \"") + key + "\"";
    return *this;
  }

 private:
  const Json& obj_;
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
}  // namespace detail

template <class T>
bool decodeValue(const Json& v, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      err = "cannot decode " + std::string(v.type_name()) + " into bool";
      return false;
    }
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      auto n = v.get<int64_t>();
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
      auto n = v.get<uint64_t>();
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
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      err = "cannot decode " + std::string(v.type_name()) + " into string";
      return false;
    }
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (detail::isOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!decodeValue(v, inner, err)) return false;
    out = std::move(inner);
  } else if constexpr (detail::isVector<T>::value) {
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
    for (const auto& e : v) {
      typename T::value_type item{};
      if (!e.is_null() && !decodeValue(e, item, err)) return false;
      result.push_back(std::move(item));
    }
    out = std::move(result);
  } else if constexpr (detail::isStringMap<T>::value) {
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
      if (!it.value().is_null() && !decodeValue(it.value(), item, err)) return false;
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
    Fields f(v, err);
    decodeFields(f, out);
    return err.empty();
  }
  return true;
}

// Outside JSON nested deeper than this is refused as a whole: copying, printing and comparing a
// value recurse once per level, so a small file of brackets could otherwise exhaust a stack.
inline constexpr int maxNesting = 1000;
// Whether text (taken as JSON) opens more than maxNesting arrays and objects inside each other.
bool nestedTooDeep(std::string_view text);
inline constexpr const char* tooDeepError = "JSON nested too deeply";

// Json::parse without exceptions; a discarded value for invalid text and for text nested deeper
// than maxNesting. Every parse of outside text goes through here or parse().
Json parseValue(std::string_view text);

// The decoder's words for text that does not hold a JSON object; parsed is Json::parse's result
// for text without exceptions. Empty when it is an object.
std::string objectDecodeError(std::string_view text, const Json& parsed);

// Parses text and decodes it into a fresh record. Returns an error text, empty on success.
// An empty text or invalid JSON is an error; a top-level null gives the zero record.
template <class T>
std::string decode(std::string_view text, T& out) {
  if (nestedTooDeep(text)) return tooDeepError;
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return objectDecodeError(text, v);
  T fresh{};
  std::string err;
  if (!decodeValue(v, fresh, err)) return err.empty() ? "bad value" : err;
  out = std::move(fresh);
  return {};
}

// Parses text into a JSON value; nullopt when it is not valid JSON or nested too deeply.
std::optional<Json> parse(std::string_view text);

}  // namespace vt::json
