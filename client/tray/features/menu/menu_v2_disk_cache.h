// The server-driven menu's disk cache: its record, what a cache may hold, and its text. The cache
// stores every node with all of its keys, so it holds far more values and key names than the reply
// it came from; it is read with a budget of its own, derived from the reply's, and decoded node by
// node rather than as one JSON value (which would cost several times the records it decodes to).
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "features/menu/menu_v2.h"

namespace vt {

// The record of menu-v2-cache.json, in its key order.
struct MenuV2DiskCache {
  std::string savedAt;  // saved_at
  std::string user;
  menuV2Resp response;
};
template <class Cache, class F>
requires std::same_as<std::remove_const_t<Cache>, MenuV2DiskCache>
void visitFields(Cache& c, F&& f) {
  f("saved_at", c.savedAt);
  f("user", c.user);
  f("response", c.response);
}
void decodeFields(json::Fields& f, MenuV2DiskCache& c);

// The most nodes a cache holds: as many as a reply within kMenuV2ReplyBudget can.
size_t menuV2DiskCacheMaxNodes();
// What reading the cache of user may take: the largest reply within kMenuV2ReplyBudget written
// with every key of every node, under the time and that user.
json::Budget menuV2DiskCacheBudget(std::string_view user);
// The largest file that such a reply becomes; no larger file is read.
size_t menuV2DiskCacheMaxBytes(std::string_view user);

// Decodes the text of a cache as json::decode would within menuV2DiskCacheBudget(user), to the
// same record or the same error, without building the text's JSON value; more than
// menuV2DiskCacheMaxNodes() nodes are refused as well. A tree nested too deeply is reported in
// the menu's words (menuV2ParseError). Returns an error text, empty on success.
std::string decodeMenuV2DiskCache(std::string_view text, std::string_view user, MenuV2DiskCache& out);

// The reply as the cache stores it under "response": each node with all of its keys, in the
// order of visitFields, as nlohmann's dump writes them. Throws json::Json::type_error for a text
// that is not UTF-8, as the dump does.
void appendMenuV2RespText(std::string& out, const menuV2Resp& r);

}  // namespace vt
