/*
 * Deletes the folder with its contents under mu, ignoring filesystem errors, then clears path so
 * later calls do nothing.
 */
#include "services/about_state.h"

#include <filesystem>
#include <system_error>

namespace vt {

AboutFolder::~AboutFolder() { remove(); }

void AboutFolder::remove() {
  std::lock_guard lock(mu);
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  path.clear();
}

}  // namespace vt
