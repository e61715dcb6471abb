/*
 * Exercises the profile-photo path from raw bytes to a tray icon: decoding PNG and JPEG into RGBA,
 * cropping the centred square into a 64x64 circular PNG, resolving a photo address against the
 * configured server, fetching it with the API key, checking the reply, caching by SHA-256 digest
 * and setting a menu item's icon. Helpers build images in memory, including one whose pixels
 * encode their own coordinates, so assertions can trace where a source pixel landed. PhotoFixture
 * writes a config that points at a loopback PhotoServer before each test, and tests swap that
 * server's scripted reply with set() between calls.
 */
#include "features/menu/profile_photo.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cstdio>

#include "base/digest.h"
#include "features/menu/photo_decode.h"
#include "services/menu_icons.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

// An image whose pixel (x, y) has red x and green y, so a test can tell which source pixel landed.
std::string coordinatePNG(int w, int h) {
  // Four bytes per pixel in row-major order; the first factor is cast to size_t so the whole
  // product is computed in size_t, not int.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // Coordinates are stored in one byte and would wrap past 255, so callers keep both sides
      // below 256 to read positions back uniquely.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  // The encoded bytes are copied into a std::string, the form in which circularProfilePNG and
  // decodeImageRGBA are called here.
  auto png = encodePNGRGBA(px.data(), w, h);
  return std::string(png.begin(), png.end());
}

// With progressiveBits, a valid progressive file that sends every bit plane of every spectral
// band of each component in a scan of its own: 192 x progressiveBits scans.
std::string solidJPEG(int w, int h, int progressiveBits = 0) {
  // Builds the scan script; with progressiveBits 0 both loops add nothing. Each entry is
  // {components in scan, component index, Ss, Se, Ah, Al}: first DC (Ss = Se = 0), then each AC
  // band 1..63 alone, from the top bit plane down. The first pass of a band has Ah 0 and each
  // refinement has Ah one above its Al. For progressiveBits 2, band 5 of component 0 gives {.., 5,
  // 5, 0, 1} and then {.., 5, 5, 1, 0}.
  std::vector<jpeg_scan_info> scans;
  for (int ci = 0; ci < 3; ++ci)
    for (int al = progressiveBits - 1; al >= 0; --al)
      scans.push_back({1, {ci}, 0, 0, al == progressiveBits - 1 ? 0 : al + 1, al});
  for (int ci = 0; ci < 3; ++ci)
    for (int band = 1; band < 64; ++band)
      for (int al = progressiveBits - 1; al >= 0; --al)
        scans.push_back({1, {ci}, band, band, al == progressiveBits - 1 ? 0 : al + 1, al});
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // jpeg_mem_dest allocates the output buffer and reports its length through size. The bytes are
  // copied out before the compressor is destroyed, and the buffer is then released with free.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // jpeg_set_defaults clears scan_info, so the script has to be attached after it. Leaving it null
  // keeps the default encoding.
  if (progressiveBits > 0) {
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  // One row of (200, 40, 40) is written for every scanline, which gives a solid image.
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; ++x) {
    row[x * 3] = 200;
    row[x * 3 + 1] = 40;
    row[x * 3 + 2] = 40;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// A solid four-component JPEG of the ink values cmyk, as photo tools write them: with Adobe's
// marker (as CMYK or YCCK), or without it.
enum class Ink { AdobeCMYK, AdobeYCCK, PlainCMYK };
std::string solidCMYKJPEG(int w, int h, Ink ink, const uint8_t cmyk[4]) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  // jpeg_set_colorspace turns the Adobe marker on for CMYK and YCCK, so the plain variant has to
  // switch it off after this call, not before it.
  jpeg_set_colorspace(&c, ink == Ink::AdobeYCCK ? JCS_YCCK : JCS_CMYK);
  if (ink == Ink::PlainCMYK) c.write_Adobe_marker = FALSE;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 4);
  // Every pixel of the row gets the same four ink bytes.
  for (int x = 0; x < w; ++x) std::copy(cmyk, cmyk + 4, &row[static_cast<size_t>(x) * 4]);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// Writes v with its most significant byte first, the byte order PNG uses for chunk lengths,
// dimensions and CRCs.
void putBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (i * 8)) & 0xFF);
}
// Appends one PNG chunk. Its length counts only the data, while the CRC-32 (zlib's, seeded with 0)
// covers the type and the data but not the length.
void chunk(std::string& png, const std::string& type, const std::string& data) {
  putBE32(png, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  putBE32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}
// A few dozen bytes that declare a width x height RGBA image.
std::string pngDeclaring(uint32_t w, uint32_t h) {
  std::string png("\x89PNG\r\n\x1a\n", 8), ihdr;
  putBE32(ihdr, w);
  putBE32(ihdr, h);
  // The remaining IHDR fields are fixed bytes; only the width and height vary between calls.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  // Only four bytes of image data follow, so a refusal that names the declared dimensions must
  // come from the header.
  chunk(png, "IDAT", std::string("\x78\x9c\x03\x00", 4));
  chunk(png, "IEND", "");
  return png;
}

// Reads pixel (x, y) from row-major RGBA with no bounds check; callers keep x and y inside width
// and height.
RGBA pixelOf(const DecodedImage& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A 100x50 source gives a 50-pixel square starting at x 25, scaled to 64x64. Pixels outside the
// inscribed circle are transparent, so all three tested corners have alpha 0.
TEST(CircularProfilePNG, WideImageGivesItsCentredSquareInACircle) {
  auto png = circularProfilePNG(coordinatePNG(100, 50));
  ASSERT_TRUE(png);
  auto img = decodeImageRGBA(std::string(png->begin(), png->end()));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 64);
  EXPECT_EQ(pixelOf(*img, 32, 32), (RGBA{50, 25, 7, 255}));  // left 25 + 25, top 0 + 25
  EXPECT_EQ(pixelOf(*img, 0, 0).a, 0);
  EXPECT_EQ(pixelOf(*img, 63, 63).a, 0);
  EXPECT_EQ(pixelOf(*img, 63, 0).a, 0);
  EXPECT_EQ(pixelOf(*img, 1, 32), (RGBA{25, 25, 7, 255}));  // inside the circle on the left edge
}

TEST(CircularProfilePNG, TallImageAndJPEG) {
  auto tall = circularProfilePNG(coordinatePNG(40, 120));
  ASSERT_TRUE(tall);
  auto img = decodeImageRGBA(std::string(tall->begin(), tall->end()));
  ASSERT_TRUE(img);
  EXPECT_EQ(pixelOf(*img, 32, 32), (RGBA{20, 60, 7, 255}));  // top (120 - 40) / 2 = 40, + 20

  // JPEG is lossy, so the solid red comes back within 4 of the encoded values.
  auto jpeg = circularProfilePNG(solidJPEG(80, 80));
  ASSERT_TRUE(jpeg);
  img = decodeImageRGBA(std::string(jpeg->begin(), jpeg->end()));
  ASSERT_TRUE(img);
  const RGBA c = pixelOf(*img, 32, 32);
  EXPECT_NEAR(c.r, 200, 4);
  EXPECT_NEAR(c.g, 40, 4);
  EXPECT_EQ(c.a, 255);
}

TEST(CircularProfilePNG, DamagedOrHugeImagesAreRefusedWithAReason) {
  const std::string png = coordinatePNG(64, 64), jpeg = solidJPEG(64, 64);
  // Each reason string only has to appear inside the reported reason. An empty one matches
  // anything, so those cases only need some reason to be given.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // a part of it
  } cases[] = {
      {"60000x60000 PNG", pngDeclaring(60000, 60000), "image too large: 60000x60000"},
      {"truncated PNG", png.substr(0, png.size() / 2), ""},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), ""},
      {"JPEG header only", jpeg.substr(0, 20), ""},
      {"GIF", "GIF89a\x01\x00\x01\x00", "not a PNG or JPEG image"},
      {"empty", "", "not a PNG or JPEG image"},
  };
  for (const Case& c : cases) {
    std::string reason;
    // reason is filled in on refusal; the case name is streamed so that a failure says which case
    // broke.
    EXPECT_FALSE(circularProfilePNG(c.bytes, &reason)) << c.name;
    EXPECT_FALSE(reason.empty()) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

// The 500-scan limit falls between 384 and 576 scans, so one and two bit planes decode and three
// are refused with the exact message.
TEST(DecodeImageRGBA, ProgressiveJPEGsUpToFiveHundredScans) {
  struct Case {
    int bits;
    bool decodes;
  } cases[] = {{1, true}, {2, true}, {3, false}};  // 192, 384 and 576 scans
  for (const Case& c : cases) {
    std::string err;
    auto img = decodeImageRGBA(solidJPEG(24, 16, c.bits), &err);
    EXPECT_EQ(img.has_value(), c.decodes) << c.bits << " bits: " << err;
    if (img) {
      // A decoded progressive image keeps its source size and its solid red within JPEG's loss.
      EXPECT_EQ(img->width, 24);
      EXPECT_NEAR(pixelOf(*img, 5, 5).r, 200, 4);
    } else {
      EXPECT_EQ(err, "JPEG with more than 500 scans");
    }
  }
}

// Adobe's files store ink inverted (255: none); without its marker 0 is none. Either way the
// picture comes out in the colours the ink gives.
TEST(DecodeImageRGBA, CMYKJPEGsInTheirColours) {
  const uint8_t inverted[4] = {200, 40, 40, 255};  // Adobe: no black, full magenta and yellow
  // Without the marker, ink is stored as is: the first three values are 255 minus the Adobe ones
  // (255 - 200 = 55, 255 - 40 = 215), and black is 0 for none.
  const uint8_t plain[4] = {55, 215, 215, 0};
  struct Case {
    const char* name;
    Ink ink;
    const uint8_t* cmyk;
  } cases[] = {
      {"Adobe CMYK", Ink::AdobeCMYK, inverted},
      {"Adobe YCCK", Ink::AdobeYCCK, inverted},
      {"CMYK without Adobe's marker", Ink::PlainCMYK, plain},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    std::string err;
    auto img = decodeImageRGBA(solidCMYKJPEG(24, 16, c.ink, c.cmyk), &err);
    ASSERT_TRUE(img) << err;
    EXPECT_EQ(img->width, 24);
    EXPECT_EQ(img->height, 16);
    const RGBA px = pixelOf(*img, 5, 5);
    // All three encodings must give the same colour, within 4 to allow for JPEG loss.
    EXPECT_NEAR(px.r, 200, 4);
    EXPECT_NEAR(px.g, 40, 4);
    EXPECT_NEAR(px.b, 40, 4);
    EXPECT_EQ(px.a, 255);
  }
  // Black ink darkens: Adobe's 128 is half black.
  const uint8_t halfBlack[4] = {255, 255, 255, 128};
  auto grey = decodeImageRGBA(solidCMYKJPEG(8, 8, Ink::AdobeCMYK, halfBlack));
  ASSERT_TRUE(grey);
  // With no cyan, magenta or yellow ink, half black gives a neutral grey, so red and blue both sit
  // near 128.
  EXPECT_NEAR(pixelOf(*grey, 3, 3).r, 128, 4);
  EXPECT_NEAR(pixelOf(*grey, 3, 3).b, 128, 4);
  // The circular path accepts a CMYK source too.
  EXPECT_TRUE(circularProfilePNG(solidCMYKJPEG(80, 80, Ink::AdobeCMYK, inverted)));
}

// The expected results set the rules. A relative photo path joins the server's path with one
// slash, and a leading slash replaces that path with the origin's root. An absolute address is
// kept as given only when its scheme, host (compared without case) and port equal the server's and
// it carries no user information. Scheme-relative and backslash forms, a server without a scheme
// or with ftp, and an empty server are refused.
TEST(ResolveProfilePhotoURL, OnlyTheConfiguredServersOriginIsFetched) {
  struct Case {
    std::string server, photo, want;  // want empty: refused
  } cases[] = {
      {"https://srv.example", "/photos/1.png", "https://srv.example/photos/1.png"},
      {"https://srv.example/", "photos/1.png", "https://srv.example/photos/1.png"},
      {"https://srv.example/base//", "photos/1.png", "https://srv.example/base/photos/1.png"},
      {"https://srv.example/base", "/photos/1.png", "https://srv.example/photos/1.png"},
      {"https://srv.example", "https://SRV.example/p.png", "https://SRV.example/p.png"},
      {"https://srv.example:8443", "/p.png", "https://srv.example:8443/p.png"},
      {"https://srv.example", "https://other.example/p.png", ""},
      {"https://srv.example", "https://srv.example:444/p.png", ""},
      {"https://srv.example:8443", "https://srv.example/p.png", ""},
      {"https://srv.example", "http://srv.example/p.png", ""},
      {"https://srv.example", "ftp://srv.example/p.png", ""},
      {"https://srv.example", "https://user:pw@srv.example/p.png", ""},
      {"https://srv.example", "https://user@srv.example/p.png", ""},
      {"https://srv.example", "//evil.example/x", ""},
      {"https://srv.example", "https://evil.example\\@srv.example/x", ""},
      {"srv.example", "/p.png", ""},
      {"ftp://srv.example", "/p.png", ""},
      {"", "/p.png", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveProfilePhotoURL(c.server, c.photo), c.want) << c.server << " + " << c.photo;
  }
}

// A server that answers every photo request with one scripted reply.
struct PhotoServer {
  // Declared before server, so they are constructed before it and destroyed after it; the handler
  // therefore never touches a destroyed reply or mutex.
  test::LoopbackServer::Reply reply;
  std::mutex mu;
  test::LoopbackServer server{[this](const test::LoopbackServer::Request&) {
    std::lock_guard lock(mu);
    // Returns a copy taken under mu, so a set() call cannot change the reply in the middle of a
    // read.
    return reply;
  }};
  void set(test::LoopbackServer::Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
};

struct PhotoFixture : ::testing::Test {
  test::TestApp t;
  PhotoServer srv;
  std::string photo = coordinatePNG(100, 50);
  void SetUp() override {
    // server_url ends in a slash, and the config also holds the key k-123 and a hostname; the
    // first test checks that only the key is sent.
    t.writeInstallFile("config.json", R"({"server_url":")" + srv.server.base() +
                                          R"(/","api_key":"k-123","hostname":"mac1"})");
    // Each test starts with the 100x50 coordinate photo as the reply.
    srv.set({200, photo, "image/png"});
  }
};

TEST_F(PhotoFixture, FetchesWithTheKeyOnlyAndCachesByDigest) {
  // Blanks around the path and around the digest are trimmed before use.
  auto png = profilePhotoPNG(*t.app, " /photo/me.png ", "  " + sha256Hex(photo) + " ");
  ASSERT_TRUE(png);
  auto seen = srv.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/photo/me.png");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k-123");
  EXPECT_FALSE(seen[0].hasHeader("X-Hostname"));
  // The request carries exactly these three headers, with their names in lower case.
  EXPECT_EQ(seen[0].headerNames(), (std::vector<std::string>{"accept", "host", "x-api-key"}));

  // A second use of the same digest, also spelt in capitals, costs no request.
  std::string upper = sha256Hex(photo);
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // The cache is keyed by digest alone, so another path with the same digest in capitals returns
  // the cached PNG without a request.
  auto again = profilePhotoPNG(*t.app, "/photo/other.png", upper);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *png);
  EXPECT_EQ(srv.server.seen().size(), 1u);

  const std::string dataURL = profilePhotoDataURL(*t.app, "/photo/me.png", sha256Hex(photo));
  ASSERT_EQ(dataURL.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << dataURL.substr(0, 40);
  // With the prefix's length taken away, the payload length is a multiple of 4, as padded base64
  // is.
  EXPECT_EQ(dataURL.size() % 4, std::string("data:image/png;base64,").size() % 4);
}

TEST_F(PhotoFixture, RefusedAddressesSendNothing) {
  // The port comes from closedLoopbackPort, on the same host as the photo server.
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/p.png";
  // Tried in turn: another port, a host name in place of the address literal, https, a
  // scheme-relative form, user information, empty and blank. None may be fetched.
  for (const std::string& addr :
       {otherPort, std::string("http://localhost:") + std::to_string(srv.server.port()) + "/p.png",
        std::string("https://127.0.0.1:") + std::to_string(srv.server.port()) + "/p.png",
        std::string("//evil.example/x.png"),
        std::string("http://u@127.0.0.1:") + std::to_string(srv.server.port()) + "/p.png", std::string(""),
        std::string("   ")}) {
    EXPECT_FALSE(profilePhotoPNG(*t.app, addr, sha256Hex(photo))) << addr;
  }
  // A blank digest is refused even with an accepted path.
  EXPECT_FALSE(profilePhotoPNG(*t.app, "/p.png", " "));
  // No connection ever reached the photo server.
  EXPECT_EQ(srv.server.started(), 0);
}

TEST_F(PhotoFixture, RepliesAreCheckedBeforeUse) {
  // exact is the size limit in bytes but is not an image. exactPNG is a valid PNG padded with zero
  // bytes to that same size, so an accepted case shows that trailing data is tolerated.
  const std::string exact(kProfilePhotoMaxBytes, 'x');
  std::string exactPNG = photo + std::string(kProfilePhotoMaxBytes - photo.size(), '\0');  // trailing bytes
  struct Case {
    const char* name;
    int status;
    std::string body, type;
    bool ok;
  } cases[] = {
      {"png with parameters in capitals", 200, photo, "image/PNG; charset=binary", true},
      {"jpeg", 200, solidJPEG(30, 30), "image/jpeg", true},
      {"exactly 2 MiB", 200, exactPNG, "image/png", true},
      {"one byte more", 200, exactPNG + "x", "image/png", false},
      {"gif type", 200, photo, "image/gif", false},
      {"no type", 200, photo, "", false},
      {"status 201", 201, photo, "image/png", false},
      {"status 404", 404, photo, "image/png", false},
      {"empty body", 200, "", "image/png", false},
      {"not an image", 200, exact, "image/png", false},
  };
  for (const Case& c : cases) {
    srv.set({c.status, c.body, c.type});
    // Clearing the cache makes every case fetch; otherwise a case that shares the photo's digest
    // would be answered from an earlier accepted one.
    t.app->profilePhotos.byDigest.clear();
    // The digest is taken of the body itself, so a refusal comes from the status, type, size or
    // decoding check and not from a mismatch.
    EXPECT_EQ(profilePhotoPNG(*t.app, "/p", sha256Hex(c.body)).has_value(), c.ok) << c.name;
  }
}

// A photo whose image is refused is fetched again at each use (it may be mended under the same
// digest) but logged once.
TEST_F(PhotoFixture, ARefusedImageIsLoggedOncePerDigest) {
  test::CapturedLog log;
  const std::string damaged = photo.substr(0, photo.size() / 2);
  srv.set({200, damaged, "image/png"});
  // Three uses of one damaged photo make three requests, because a refused image is not cached.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(profilePhotoPNG(*t.app, "/p", sha256Hex(damaged)));
  EXPECT_EQ(srv.server.seen().size(), 3u);
  // The first 40 bytes of a JPEG form a second refused image under a second digest.
  const std::string other = solidJPEG(20, 20).substr(0, 40);
  srv.set({200, other, "image/jpeg"});
  EXPECT_FALSE(profilePhotoPNG(*t.app, "/p", sha256Hex(other)));
  EXPECT_FALSE(profilePhotoPNG(*t.app, "/p", sha256Hex(other)));
  const std::string text = log.text();
  size_t lines = 0;
  // Counts occurrences of the refusal message, restarting the search one past each match.
  for (size_t at = text.find("profile photo: image refused"); at != std::string::npos;
       at = text.find("profile photo: image refused", at + 1))
    ++lines;
  // One line per digest: the damaged PNG and the cut JPEG.
  EXPECT_EQ(lines, 2u) << text;
}

TEST_F(PhotoFixture, AMismatchIsNotRememberedAndNoPhotoLeavesTheIcon) {
  // The body's digest differs from the expected one, so it is refused. The next call with the
  // right body fetches again, which shows the mismatch was not kept.
  srv.set({200, photo + "x", "image/png"});
  EXPECT_FALSE(profilePhotoPNG(*t.app, "/p", sha256Hex(photo)));
  srv.set({200, photo, "image/png"});
  EXPECT_TRUE(profilePhotoPNG(*t.app, "/p", sha256Hex(photo)));
  EXPECT_EQ(srv.server.seen().size(), 2u);

  systray::Item item = t.tray.addMenuItem("Me", "");
  // The server still returns the photo, whose digest is not that of "other", so the item keeps no
  // icon.
  setProfileMenuItemIcon(*t.app, item, "/p", sha256Hex("other"));
  EXPECT_TRUE(t.tray.snapshot().find("Me")->icon.empty());
  setProfileMenuItemIcon(*t.app, item, "/p", sha256Hex(photo));
  const systray::Snapshot snap = t.tray.snapshot();
  const auto* state = snap.find("Me");
  EXPECT_FALSE(state->icon.empty());
  // The photo is set as a full-colour icon, not a template one.
  EXPECT_FALSE(state->templateIcon);
  // A mismatched digest gives an empty data URL.
  EXPECT_EQ(profilePhotoDataURL(*t.app, "/p", sha256Hex("other")), "");
}

}  // namespace
}  // namespace vt
