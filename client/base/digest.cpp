#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/textfmt.h"

namespace vt {

namespace {

// The SHA-256 implementation, looked up once. The one-call SHA256() looks it up in the provider
// tables on every call, which for the small files hashed on every refresh costs more than the
// hashing itself. A fetched digest is immutable and safe to use from any thread.
const EVP_MD* sha256Digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  unsigned int length = 0;
  const EVP_MD* md = sha256Digest();
  if (!md || EVP_Digest(bytes, data.size(), digest, &length, md, nullptr) != 1 || length != sizeof digest)
    SHA256(bytes, data.size(), digest);
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  OPENSSL_cleanse(digest, sizeof digest);
  return hex;
}

}  // namespace vt
