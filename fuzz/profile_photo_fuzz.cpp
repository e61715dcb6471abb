// Profile photos the server sends: PNG or JPEG bytes decoded, then cut to the round 64 x 64 icon.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "features/menu/photo_decode.h"
#include "features/menu/profile_photo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vt::fuzz::app();  // checks every log line the decoder writes
  const std::string_view bytes = vt::fuzz::text(data, size);
  // A picture is never larger than the side limit, and its pixels fill exactly its canvas.
  if (auto img = vt::decodeImageRGBA(bytes, nullptr, 256)) {
    if (img->width <= 0 || img->height <= 0 || img->width > 256 || img->height > 256 ||
        img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) {
      std::fprintf(stderr, "decoded %dx%d with %zu bytes\n", img->width, img->height, img->rgba.size());
      std::abort();
    }
  }
  (void)vt::circularProfilePNG(bytes);
  return 0;
}
