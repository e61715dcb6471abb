#include "features/menu/photo_decode.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace vt {

namespace {

bool isPNG(std::string_view b) {
  return b.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(b.data()), 0, 8) == 0;
}
bool isJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
         static_cast<uint8_t>(b[2]) == 0xFF;
}

std::string tooLarge(uint32_t w, uint32_t h) { return strf("image too large: %ux%u", w, h); }

std::optional<DecodedImage> decodePNG(std::string_view bytes, std::string& err, int maxSide) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    err = image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  if (image.width == 0 || image.height == 0 || image.width > static_cast<uint32_t>(maxSide) ||
      image.height > static_cast<uint32_t>(maxSide)) {
    err = tooLarge(image.width, image.height);
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    err = image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back here.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool stopOnWarning = false;  // while the pixels are decoded: a warning ends the decoding
};

// A progressive JPEG is decoded scan by scan, each scan over the whole picture, so a small file
// that repeats scans can keep the decoder busy for minutes. Pictures have a handful of scans
// (libjpeg's own progressive script makes 10); more than this many are refused, the limit
// libjpeg-turbo's own high-level decoder sets.
constexpr int kMaxJpegScans = 500;

void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (a truncated file, corrupt data that libjpeg papers over) are counted, not printed;
// an image that drew any is refused.
void jpegCountWarnings(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  cinfo->err->num_warnings++;
  // Such a picture is refused in the end anyway: going on would only spend time (a repeated
  // scan warns at once and would still be decoded in full).
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  if (e->stopOnWarning) {
    std::snprintf(e->message, sizeof e->message, "damaged JPEG: truncated or corrupt data");
    std::longjmp(e->jump, 1);
  }
}

void jpegLimitScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans) return;
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  std::snprintf(e->message, sizeof e->message, "JPEG with more than %d scans", kMaxJpegScans);
  std::longjmp(e->jump, 1);
}

// Each pixel's ink, in place, as the colour it gives: every channel is what its ink and the black
// leave of white.
void cmykToRGBA(std::vector<uint8_t>& px, bool inverted) {
  for (size_t i = 0; i + 4 <= px.size(); i += 4) {
    // Amounts of white left, 255 for no ink.
    unsigned left[4];
    for (int c = 0; c < 4; ++c) left[c] = inverted ? px[i + c] : 255u - px[i + c];
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<uint8_t>((left[c] * left[3] + 127) / 255);
    px[i + 3] = 255;
  }
}

// Reads the header into out.width and out.height, refusing a size past maxSide; with pixels, then
// decodes into out.rgba, which the caller sized from an earlier header-only read. Plain C-style
// state only between setjmp and longjmp: the pixel buffer belongs to the caller.
bool readJPEG(std::string_view bytes, int maxSide, bool pixels, DecodedImage& out, std::string& err) {
  jpeg_decompress_struct cinfo;
  JpegError jerr;
  jpeg_progress_mgr progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&progress, 0, sizeof progress);
  progress.progress_monitor = jpegLimitScans;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpegErrorExit;
  jerr.mgr.emit_message = jpegCountWarnings;
  jerr.message[0] = '\0';
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    err = jerr.message[0] ? jerr.message : "damaged JPEG";
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  jerr.stopOnWarning = pixels;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    err = "damaged JPEG";
    return false;
  }
  if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
      cinfo.image_width > static_cast<JDIMENSION>(maxSide) ||
      cinfo.image_height > static_cast<JDIMENSION>(maxSide)) {
    err = tooLarge(cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (!pixels) {
    out.width = static_cast<int>(cinfo.image_width);
    out.height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  // libjpeg gives no RGB from four-component (CMYK, YCCK) files, which photo tools write: those
  // are decoded as CMYK into the same four bytes a pixel and turned into RGBA afterwards.
  const bool ink = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Adobe's files (the marker) store ink inverted: 255 means none.
  const bool inverted = cinfo.saw_Adobe_marker;
  cinfo.out_color_space = ink ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  // out.rgba was sized by the caller for the header's size; the output size equals it without
  // scaling, and anything else is refused rather than written past the buffer.
  if (cinfo.output_components != 4 || out.rgba.size() != static_cast<size_t>(out.width) * out.height * 4) {
    jpeg_destroy_decompress(&cinfo);
    err = "unexpected JPEG output";
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  const long warnings = jerr.mgr.num_warnings;
  jerr.stopOnWarning = false;  // data after the last scan line does not refuse the picture
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (warnings > 0) {
    err = "damaged JPEG: truncated or corrupt data";
    return false;
  }
  if (ink) cmykToRGBA(out.rgba, inverted);
  return true;
}

std::optional<DecodedImage> decodeJPEG(std::string_view bytes, std::string& err, int maxSide) {
  DecodedImage out;
  if (!readJPEG(bytes, maxSide, false, out, err)) return std::nullopt;
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  if (!readJPEG(bytes, maxSide, true, out, err)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<DecodedImage> decodeImageRGBA(std::string_view bytes, std::string* errOut, int maxSide) {
  std::string err;
  std::optional<DecodedImage> img;
  if (isPNG(bytes)) {
    img = decodePNG(bytes, err, maxSide);
  } else if (isJPEG(bytes)) {
    img = decodeJPEG(bytes, err, maxSide);
  } else {
    err = "not a PNG or JPEG image";
  }
  if (!img && errOut) *errOut = err.empty() ? "damaged image" : err;
  return img;
}

}  // namespace vt
