#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/textfmt.h"

namespace vt {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  OPENSSL_cleanse(digest, sizeof digest);
  return hex;
}

}  // namespace vt
