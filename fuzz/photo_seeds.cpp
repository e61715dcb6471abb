// Writes the starting inputs of the profile photo target into the folder given: small PNG and
// JPEG pictures made the way the photo tests make theirs (PNG through the tray's own encoder,
// JPEG through libjpeg: colour, grey and progressive).
#include <cstdio>
#include <cstdlib>
// After <cstdio>: the header needs size_t and FILE.
#include <jpeglib.h>

#include <fstream>
#include <string>
#include <vector>

#include "services/menu_icons.h"

namespace {

void save(const std::string& dir, const std::string& name, const void* data, size_t size) {
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void png(const std::string& dir, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37);
  const auto bytes = vt::encodePNGRGBA(px.data(), w, h);
  save(dir, "png-" + std::to_string(w) + "x" + std::to_string(h), bytes.data(), bytes.size());
}

void jpeg(const std::string& dir, int w, int h, bool grey, bool progressive) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 50, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * c.input_components);
  while (c.next_scanline < c.image_height) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 11 + c.next_scanline * 5);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  save(dir,
       std::string("jpeg-") + (grey ? "grey-" : "rgb-") + (progressive ? "progressive-" : "") +
           std::to_string(w) + "x" + std::to_string(h),
       buf, size);
  jpeg_destroy_compress(&c);
  std::free(buf);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  png(dir, 1, 1);
  png(dir, 5, 3);
  png(dir, 20, 40);
  jpeg(dir, 8, 8, false, false);
  jpeg(dir, 17, 9, false, true);
  jpeg(dir, 9, 17, true, false);
  return 0;
}
