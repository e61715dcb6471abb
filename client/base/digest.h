// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace vt {

// Lower-case hexadecimal SHA-256 of data. The raw digest is wiped before returning, so a digest
// of a secret leaves only the returned text for the caller to wipe.
std::string sha256Hex(std::string_view data);

}  // namespace vt
