#include "features/menu/menu_v2_disk_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "services/app.h"

namespace vt {

namespace {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
// A record: a member that is neither a text, a flag, a number nor a list.
template <class T>
constexpr bool isRecord = std::is_class_v<T> && !std::is_same_v<T, std::string> && !IsList<T>::value;

// The longest number (an int64) and the longest time the cache writes.
constexpr size_t kNumberBytes = std::string_view("-9223372036854775808").size();
constexpr size_t kSavedAtBytes = std::string_view("2006-01-02T15:04:05.999999999Z").size();

// What a record costs in the cache besides the texts of its values, nested records included
// (lists of records not: their records count on their own).
struct Shape {
  size_t members = 0;      // each one key and one value
  size_t keyBytes = 0;     // the bytes of the key names
  size_t numberBytes = 0;  // the most bytes its numbers take
  size_t bytes = 0;        // the record written with empty texts and lists, false flags, longest numbers
};

template <class T>
Shape shapeOf() {
  T record{};
  Shape s{.bytes = 2};  // the braces
  visitFields(record, [&s](const char* key, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    const size_t name = std::char_traits<char>::length(key);
    if (s.members > 0) ++s.bytes;  // the comma before the member
    ++s.members;
    s.keyBytes += name;
    s.bytes += name + 3;  // "key":
    if constexpr (std::is_same_v<M, bool>) {
      s.bytes += 5;  // false
    } else if constexpr (std::is_integral_v<M>) {
      s.bytes += kNumberBytes;
      s.numberBytes += kNumberBytes;
    } else if constexpr (isRecord<M>) {
      const Shape inner = shapeOf<M>();
      s.members += inner.members;
      s.keyBytes += inner.keyBytes;
      s.numberBytes += inner.numberBytes;
      s.bytes += inner.bytes;
    } else {
      s.bytes += 2;  // "" or []
    }
  });
  return s;
}

const Shape& cacheShape() {
  static const Shape shape = shapeOf<MenuV2DiskCache>();
  return shape;
}
const Shape& nodeShape() {
  static const Shape shape = shapeOf<menuV2Node>();
  return shape;
}

// Every node costs a reply one value at least, beside the reply's object and its tree's list.
constexpr size_t kMaxNodes = kMenuV2ReplyBudget.values - 2;

// The most bytes a text takes in JSON as nlohmann writes it: a control character as \u00XX at
// most, '"' and '\' after a backslash, everything else as it is.
size_t writtenBytes(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  return n;
}

}  // namespace

void decodeFields(json::Fields& f, MenuV2DiskCache& c) {
  visitFields(c, [&f](const char* key, auto& member) { f(key, member); });
}

size_t menuV2DiskCacheMaxNodes() { return kMaxNodes; }

json::Budget menuV2DiskCacheBudget(std::string_view user) {
  return json::Budget{
      .values = 1 + cacheShape().members + kMaxNodes * (1 + nodeShape().members),
      .textBytes = kMenuV2ReplyBudget.textBytes + cacheShape().keyBytes + cacheShape().numberBytes +
                   kSavedAtBytes + writtenBytes(normalizeMenuV2User(std::string(user))) +
                   kMaxNodes * nodeShape().keyBytes,
      // The cache's object around the reply, and a level to spare.
      .depth = kMenuV2ReplyBudget.depth + 2,
  };
}

// The texts of an accepted reply, values and keys, take at most its budget of text as they stand
// in the reply, escapes included; written again, no text grows (a character escaped in the cache
// was escaped at least as long in the reply: the parser takes no raw control characters), and
// keys the record ignores are dropped. The rest of the cache is its own: every key of every node,
// the record's keys and numbers, the time and the user.
size_t menuV2DiskCacheMaxBytes(std::string_view user) {
  return cacheShape().bytes + kSavedAtBytes + writtenBytes(normalizeMenuV2User(std::string(user))) +
         kMaxNodes * (nodeShape().bytes + 1) + kMenuV2ReplyBudget.textBytes;
}

// ---- Reading: the records are decoded as their objects close, so that no more than the open
// records and the texts of the members seen are held besides them.

namespace {

// One open object or list of the document.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual void key(std::string&&) {}
  virtual void value(json::Json&& v) = 0;
  // A container begins in this one (a list of length elements): the frame that reads it, or none
  // when it is skipped.
  virtual std::unique_ptr<Frame> open(json::Json::value_t kind, size_t length) = 0;
  // The container ends: hands the result to whoever opened it.
  virtual void close() = 0;
};

template <class R>
class RecordFrame;

// Counts the nodes of the whole document.
struct NodeCount {
  size_t nodes = 0;
  std::string error;
  bool add() {
    if (++nodes <= kMaxNodes) return true;
    error = "menu tree holds more than " + std::to_string(kMaxNodes) + " nodes";
    return false;
  }
};

// The error decodeValue gives for a value of this kind where an R belongs.
template <class R>
std::string kindError(json::Json&& v) {
  R item{};
  std::string err;
  if (!json::decodeValue(std::move(v), item, err) && err.empty()) err = "bad value";
  return err;
}

// A list of records: each element decoded as it closes; after the first bad one, as the decoder
// stops there, the rest are only parsed.
template <class R>
class ListFrame final : public Frame {
 public:
  using Done = std::function<void(std::vector<R>&&, std::string&&)>;
  ListFrame(NodeCount& count, size_t length, Done done) : count_(count), done_(std::move(done)) {
    items_.reserve(std::min(length, kMaxNodes));
  }

  void value(json::Json&& v) override {
    if (!count_.add() || !error_.empty()) return;
    if (v.is_null())
      items_.emplace_back();
    else
      fail(kindError<R>(std::move(v)));
  }
  std::unique_ptr<Frame> open(json::Json::value_t kind, size_t) override {
    if (!count_.add() || !error_.empty()) return nullptr;
    if (kind != json::Json::value_t::object) {
      fail(kindError<R>(json::Json(kind)));
      return nullptr;
    }
    return std::make_unique<RecordFrame<R>>(count_, [this](R&& item, std::string&& err) {
      if (!err.empty())
        fail(std::move(err));
      else if (error_.empty())
        items_.push_back(std::move(item));
    });
  }
  void close() override { done_(std::move(items_), std::move(error_)); }

 private:
  void fail(std::string&& err) {
    if (!error_.empty()) return;
    error_ = std::move(err);
    std::vector<R>().swap(items_);
  }

  NodeCount& count_;
  Done done_;
  std::vector<R> items_;
  std::string error_;
};

// A record: its texts, flags and numbers are kept as parsed and decoded when it closes, in the
// order of its keys, the first failing one deciding, as the decoder does; its records and lists
// of records are read as they come. A key named twice counts with its last value, as in a JSON
// value.
template <class R>
class RecordFrame final : public Frame {
 public:
  using Done = std::function<void(R&&, std::string&&)>;
  RecordFrame(NodeCount& count, Done done) : count_(count), done_(std::move(done)) {}

  void key(std::string&& k) override { key_ = std::move(k); }

  void value(json::Json&& v) override {
    visitMember([&](const char*, auto&, Slot& slot) { slot = Slot{std::move(v)}; });
  }

  std::unique_ptr<Frame> open(json::Json::value_t kind, size_t length) override {
    std::unique_ptr<Frame> child;
    visitMember([&](const char*, auto& member, Slot& slot) {
      using M = std::remove_cvref_t<decltype(member)>;
      // A value of the wrong kind until a frame reads it: an empty one of the same kind, which
      // fails to decode with the decoder's words.
      slot = Slot{json::Json(kind)};
      if constexpr (IsList<M>::value) {
        if (kind == json::Json::value_t::array)
          child = std::make_unique<ListFrame<typename M::value_type>>(
              count_, length, [&slot, &member](M&& items, std::string&& err) {
                member = std::move(items);
                slot = Slot{json::Json(), true, std::move(err)};
              });
      } else if constexpr (isRecord<M>) {
        if (kind == json::Json::value_t::object)
          child = std::make_unique<RecordFrame<M>>(count_, [&slot, &member](M&& item, std::string&& err) {
            member = std::move(item);
            slot = Slot{json::Json(), true, std::move(err)};
          });
      }
    });
    return child;
  }

  void close() override {
    std::string err;
    visitFields(record_, [&](const char* key, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if (!err.empty()) return;
      auto it = slots_.find(key);
      // A member that a frame read may have been named again since: only its last value counts.
      if (it == slots_.end() || !it->second.read) {
        if constexpr (isRecord<M> || IsList<M>::value) member = M{};
      }
      if (it == slots_.end()) return;
      Slot& slot = it->second;
      if (slot.read) {
        err = std::move(slot.error);
      } else if (!slot.value.is_null()) {
        if (!json::decodeValue(std::move(slot.value), member, err) && err.empty()) err = "bad value";
      }
      if (!err.empty() && err.find(" for key ") == std::string::npos)
        err += std::string(" for key \"") + key + "\"";
    });
    done_(std::move(record_), std::move(err));
  }

 private:
  // The last value of a member: as parsed, or read by a frame with the error it found.
  struct Slot {
    json::Json value;
    bool read = false;
    std::string error;
  };

  // Calls f(key, member, slot) for the member named by the current key; members the record does
  // not name are skipped, as the decoder ignores them.
  template <class F>
  void visitMember(F&& f) {
    visitFields(record_, [&](const char* key, auto& member) {
      if (key_ == key) f(key, member, slots_[key_]);
    });
  }

  NodeCount& count_;
  Done done_;
  R record_{};
  std::string key_;
  std::map<std::string, Slot, std::less<>> slots_;
};

// The document's events, dealt to the open frames; containers that no record takes are skipped.
class CacheReader final : public json::Events {
 public:
  CacheReader(MenuV2DiskCache& out, const std::vector<size_t>& listLengths)
      : out_(out), listLengths_(listLengths) {}

  bool value(json::Json&& v) override {
    if (skipped_ > 0) return true;
    if (frames_.empty()) {
      // A document of one value: null is the empty record, anything else is not a record.
      if (!v.is_null()) decodeError_ = kindError<MenuV2DiskCache>(std::move(v));
      return true;
    }
    frames_.back()->value(std::move(v));
    return stillGoing();
  }
  bool key(std::string&& k) override {
    if (skipped_ == 0) frames_.back()->key(std::move(k));
    return true;
  }
  bool open(json::Json::value_t kind) override {
    const size_t length = kind == json::Json::value_t::array ? listLengths_.at(lists_++) : 0;
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    std::unique_ptr<Frame> child;
    if (!frames_.empty()) {
      child = frames_.back()->open(kind, length);
    } else if (kind == json::Json::value_t::object) {
      child = std::make_unique<RecordFrame<MenuV2DiskCache>>(count_,
                                                             [this](MenuV2DiskCache&& c, std::string&& err) {
                                                               out_ = std::move(c);
                                                               decodeError_ = std::move(err);
                                                             });
    } else {
      decodeError_ = kindError<MenuV2DiskCache>(json::Json(kind));
    }
    if (child)
      frames_.push_back(std::move(child));
    else
      skipped_ = 1;
    return stillGoing();
  }
  bool close() override {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    std::unique_ptr<Frame> done = std::move(frames_.back());
    frames_.pop_back();
    done->close();
    return true;
  }

  const std::string& decodeError() const { return decodeError_; }

 private:
  bool stillGoing() {
    if (count_.error.empty()) return true;
    error = count_.error;
    return false;
  }

  MenuV2DiskCache& out_;
  const std::vector<size_t>& listLengths_;
  size_t lists_ = 0;  // lists begun so far
  NodeCount count_;
  std::vector<std::unique_ptr<Frame>> frames_;
  int skipped_ = 0;  // depth inside a container that no record takes
  std::string decodeError_;
};

// The first of two passes: the length of every list, in the order the lists begin, so that the
// second makes room for a list's records at once. A list grown record by record would hold up to
// twice its records while it is copied, and leave the old copies behind.
class ListLengths final : public json::Events {
 public:
  std::vector<size_t> lengths;

  bool value(json::Json&&) override {
    element();
    return true;
  }
  bool key(std::string&&) override { return true; }
  bool open(json::Json::value_t kind) override {
    element();
    const bool list = kind == json::Json::value_t::array;
    open_.push_back(list ? lengths.size() : kNotAList);
    if (list) lengths.push_back(0);
    return true;
  }
  bool close() override {
    open_.pop_back();
    return true;
  }

 private:
  static constexpr size_t kNotAList = SIZE_MAX;
  void element() {
    if (!open_.empty() && open_.back() != kNotAList) ++lengths[open_.back()];
  }
  std::vector<size_t> open_;  // per open container, the index of its length, if a list
};

}  // namespace

std::string decodeMenuV2DiskCache(std::string_view text, std::string_view user, MenuV2DiskCache& out) {
  const json::Budget budget = menuV2DiskCacheBudget(user);
  ListLengths lists;
  // The parse's own errors come first, as they do when a whole value is parsed and then decoded.
  if (std::string err = json::parseEvents(text, budget, lists); !err.empty()) return menuV2ParseError(err);
  MenuV2DiskCache fresh;
  CacheReader reader(fresh, lists.lengths);
  if (std::string err = json::parseEvents(text, budget, reader); !err.empty()) return err;
  if (!reader.decodeError().empty()) return reader.decodeError();
  out = std::move(fresh);
  return {};
}

// ---- Writing: node by node into the text, as nlohmann's dump of the whole record writes it.

namespace {

template <class R>
void appendRecord(std::string& out, const R& record);

template <class M>
void appendValue(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out += json::Json(v).dump();
  } else if constexpr (IsList<M>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      appendValue(out, v[i]);
    }
    out += ']';
  } else {
    appendRecord(out, v);
  }
}

// The most bytes appendValue writes for v, so that the text is made room for at once: grown as it
// is written, it would hold up to twice its bytes while it is copied.
template <class M>
size_t writtenBound(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return 5;
  } else if constexpr (std::is_integral_v<M>) {
    return kNumberBytes;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return 2 + writtenBytes(v);
  } else if constexpr (IsList<M>::value) {
    size_t n = 2;
    for (const auto& e : v) n += writtenBound(e) + 1;
    return n;
  } else {
    size_t n = 2;
    visitFields(v, [&n](const char* key, const auto& member) {
      n += std::char_traits<char>::length(key) + 4 + writtenBound(member);
    });
    return n;
  }
}

template <class R>
void appendRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  visitFields(record, [&](const char* key, const auto& member) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    appendValue(out, member);
  });
  out += '}';
}

}  // namespace

void appendMenuV2RespText(std::string& out, const menuV2Resp& r) { appendRecord(out, r); }

std::string menuV2DiskCachePath(App& app) {
  return joinPath(dirName(app.paths.trayLogPath), "menu-v2-cache.json");
}

MenuV2Fetch readMenuV2DiskCache(const std::string& path, TimePoint now, const std::string& user) {
  MenuV2Fetch out;
  std::string err;
  // No file larger than the tray writes for this user.
  auto text = readFileBounded(path, std::min(kTrayStateFileMaxBytes, menuV2DiskCacheMaxBytes(user)), &err);
  if (!text) {
    out.error = err;
    return out;
  }
  MenuV2DiskCache c;
  if (std::string bad = decodeMenuV2DiskCache(*text, user, c); !bad.empty()) {
    out.error = bad;
    return out;
  }
  if (menuV2TreeTooDeep(c.response.menuTree)) {
    out.error = "menu-v2 disk cache is invalid";
    return out;
  }
  std::optional<int64_t> saved;
  if (!c.savedAt.empty()) {
    saved = parseRFC3339(c.savedAt);
    if (!saved) {
      out.error = "parsing time " + quoteQ(c.savedAt) + ": not an RFC 3339 time";
      return out;
    }
  }
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr int64_t day = std::chrono::nanoseconds(24h).count();
  // A zero time counts as missing. A date more than a day ahead comes from a clock that was
  // wrong once; without this bound such a cache would be served for ever.
  if (!saved || *saved == std::chrono::nanoseconds(TimePoint{}.time_since_epoch()).count() ||
      nowNs - *saved > day || *saved - nowNs > day) {
    out.error = "menu-v2 disk cache is expired";
    return out;
  }
  if (normalizeMenuV2User(c.user) != normalizeMenuV2User(user)) {
    out.error = "menu-v2 disk cache belongs to another user";
    return out;
  }
  if (c.response.schema != 2 || c.response.menuTree.empty()) {
    out.error = "menu-v2 disk cache is invalid";
    return out;
  }
  out.reply = std::make_shared<const menuV2Resp>(std::move(c.response));
  return out;
}

std::string writeMenuV2DiskCache(App& app, const std::string& path, TimePoint now, const std::string& user,
                                 const menuV2Resp& reply) {
  const std::string savedAt =
      rfc3339UTCNano(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const std::string u = normalizeMenuV2User(user);
  std::string text;
  try {
    text.reserve(std::string_view(R"({"saved_at":,"user":,"response":})").size() + writtenBound(savedAt) +
                 writtenBound(u) + writtenBound(reply));
    text += R"({"saved_at":)";
    appendValue(text, savedAt);
    if (!u.empty()) {
      text += R"(,"user":)";
      appendValue(text, u);
    }
    text += R"(,"response":)";
    appendMenuV2RespText(text, reply);
    text += '}';
  } catch (const std::exception& e) {
    return std::string("json: ") + e.what();
  }
  std::lock_guard lock(app.menuV2.diskWriteMu);
  if (std::string err = makeDirs(dirName(path), 0700); !err.empty()) return err;
  return writeFileAtomic(path, text, 0600, path + ".tmp");
}

}  // namespace vt
