// Decoding of the small pictures the server sends (profile photos): PNG or JPEG, recognised by
// their content, into 8-bit RGBA. The size an image declares is checked before any pixel is
// decoded, so a small file cannot make the tray allocate a huge canvas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct DecodedImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

inline constexpr int kMaxDecodedSide = 4096;

// The image, or nullopt with a reason in err ("not a PNG or JPEG image", "image too large: ...",
// the decoder's own words for a damaged file).
std::optional<DecodedImage> decodeImageRGBA(std::string_view bytes, std::string* err = nullptr,
                                            int maxSide = kMaxDecodedSide);

}  // namespace vt
