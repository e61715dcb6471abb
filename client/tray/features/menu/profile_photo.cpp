/*
 * Fetches the account photo from the configured server, checks it, cuts it to a circular PNG and
 * caches it by digest. profilePhotoPNG looks in the cache first. Otherwise it resolves the address
 * so it stays on the server's scheme, host and port, then fetches with a size cap. It then checks
 * the status, content type, size and SHA-256 against the given hash before converting.
 * profilePhotos.mu guards both the cache and the set of digests whose refusal was logged. The
 * data-URL helpers shape the result for the popover card, and the cached variant never sends a
 * request.
 */
#include "features/menu/profile_photo.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include "base/digest.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/menu/photo_decode.h"
#include "services/app.h"
#include "services/config.h"
#include "services/menu_icons.h"
#include "services/server_post.h"

namespace vt {

namespace {

constexpr std::chrono::seconds kPhotoTimeout{5};

// Lets unique_ptr release the URL handle on every return path.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  // Any failure, including a part absent from the URL, yields an empty string, which callers read
  // as "no such part".
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return {};
  std::string s(raw);
  curl_free(raw);
  return s;
}

std::string hostWithPort(CURLU* u) {
  std::string host = toLower(urlPart(u, CURLUPART_HOST));
  const std::string port = urlPart(u, CURLUPART_PORT);  // only when written in the address
  return port.empty() ? host : host + ":" + port;
}

// The finished picture kept for a photo, without asking the server.
std::optional<std::vector<uint8_t>> cachedPhoto(App& app, const std::string& address,
                                                const std::string& digest) {
  // The address is checked only for being non-empty; the lookup uses the digest alone.
  if (address.empty() || digest.empty()) return std::nullopt;
  std::lock_guard lock(app.profilePhotos.mu);
  auto it = app.profilePhotos.byDigest.find(digest);
  // An empty stored picture is treated as missing.
  if (it == app.profilePhotos.byDigest.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string dataURL(const std::optional<std::vector<uint8_t>>& png) {
  if (!png) return {};
  // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 5 bytes need 8 + 1.
  std::string b64(4 * ((png->size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), png->data(),
                                static_cast<int>(png->size()));
  // The string is cut to the length written; a negative result gives an empty payload.
  b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "data:image/png;base64," + b64;
}

}  // namespace

std::string resolveProfilePhotoURL(const std::string& serverURL, const std::string& photoURL) {
  std::string base = serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/";
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  const std::string scheme = toLower(urlPart(u.get(), CURLUPART_SCHEME));
  // The server's scheme and host with port are recorded to compare against the resolved address.
  const std::string host = hostWithPort(u.get());
  if ((scheme != "http" && scheme != "https") || urlPart(u.get(), CURLUPART_HOST).empty()) return {};
  // A backslash is a path separator to some readers and part of the authority to others.
  if (photoURL.find('\\') != std::string::npos) return {};
  // Setting a URL on a handle that holds one resolves it as a reference against it.
  if (curl_url_set(u.get(), CURLUPART_URL, photoURL.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  if (toLower(urlPart(u.get(), CURLUPART_SCHEME)) != scheme || hostWithPort(u.get()) != host) return {};
  // Addresses that carry a user or password are refused.
  if (!urlPart(u.get(), CURLUPART_USER).empty() || !urlPart(u.get(), CURLUPART_PASSWORD).empty()) return {};
  // Returns the full normalised URL that curl builds.
  return urlPart(u.get(), CURLUPART_URL);
}

std::optional<std::vector<uint8_t>> circularProfilePNG(std::string_view imageBytes, std::string* refusal) {
  std::string err;
  auto img = decodeImageRGBA(imageBytes, &err);
  if (!img) {
    if (refusal) *refusal = err;
    return std::nullopt;
  }
  const int w = img->width, h = img->height;
  // Takes the centred square of the image. For example, a 100 x 80 image gives side 80, left 10
  // and top 0.
  const int side = std::min(w, h);
  if (side <= 0) {
    if (refusal) *refusal = "empty image";
    return std::nullopt;
  }
  const int left = (w - side) / 2, top = (h - side) / 2;
  constexpr int n = kProfilePhotoSide, c = n / 2;
  std::vector<uint8_t> out(static_cast<size_t>(n) * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Pixels on or outside the circle of radius c (32) keep zero bytes, which makes them
      // transparent.
      if ((x - c) * (x - c) + (y - c) * (y - c) >= c * c) continue;
      // Nearest neighbour: x * side / n maps 0..63 onto the square, so with side 80, x = 63 reads
      // source column left + 78.
      const int sx = left + x * side / n, sy = top + y * side / n;
      const uint8_t* src = &img->rgba[(static_cast<size_t>(sy) * w + sx) * 4];
      std::copy(src, src + 4, &out[(static_cast<size_t>(y) * n + x) * 4]);
    }
  }
  auto png = encodePNGRGBA(out.data(), n, n);
  if (png.empty()) {
    if (refusal) *refusal = "the picture could not be encoded";
    return std::nullopt;
  }
  return png;
}

std::optional<std::vector<uint8_t>> profilePhotoPNG(App& app, const std::string& photoURL,
                                                    const std::string& photoHash) {
  const std::string address = trimSpace(photoURL);
  const std::string digest = toLower(trimSpace(photoHash));
  // Both the address and the hash are required. The digest is lowercased so cache keys and the
  // comparison below use one form.
  if (address.empty() || digest.empty()) return std::nullopt;
  if (auto kept = cachedPhoto(app, address, digest)) return kept;
  const AgentConfig config = getConfig(app);
  const std::string url = resolveProfilePhotoURL(config.serverURL, address);
  if (url.empty()) return std::nullopt;

  const HttpRequest req =
      serverRequest(config, "GET", url, kPhotoTimeout, kProfilePhotoMaxBytes + 1, HostnameHeader::omit);
  const HttpResponse resp = app.http.send(req);
  if (!resp.ok() || resp.status != 200) return std::nullopt;
  std::string type = resp.header("Content-Type");
  // Parameters after ';' are dropped, so "image/PNG; q=1" becomes "image/png".
  type = toLower(trimSpace(type.substr(0, type.find(';'))));
  if (type != "image/jpeg" && type != "image/png") return std::nullopt;
  if (resp.body.empty() || resp.truncated || resp.body.size() > kProfilePhotoMaxBytes) return std::nullopt;
  // The body must hash to the given digest, so a picture kept under that digest is the image the
  // menu named.
  if (sha256Hex(resp.body) != digest) return std::nullopt;
  std::string refusal;
  auto png = circularProfilePNG(resp.body, &refusal);
  if (!png) {
    bool first;
    {
      std::lock_guard lock(app.profilePhotos.mu);
      std::set<std::string>& logged = app.profilePhotos.refusalLogged;
      // The set of logged refusals is bounded by clearing it whole when full, after which a
      // refused digest can be logged again.
      if (logged.size() >= kProfilePhotoRefusalsRemembered) logged.clear();
      first = logged.insert(digest).second;
    }
    if (first) logf("profile photo: image refused: %s", logText(refusal).c_str());
    return std::nullopt;
  }
  std::lock_guard lock(app.profilePhotos.mu);
  // Only converted pictures are cached, so a refused photo is fetched again on the next request.
  app.profilePhotos.byDigest[digest] = *png;
  return png;
}

void setProfileMenuItemIcon(App& app, systray::Item item, const std::string& photoURL,
                            const std::string& photoHash) {
  if (!item) return;
  auto png = profilePhotoPNG(app, photoURL, photoHash);
  if (!png) return;
  item.setIcon(std::move(*png));
}

std::string profilePhotoDataURL(App& app, const std::string& photoURL, const std::string& photoHash) {
  return dataURL(profilePhotoPNG(app, photoURL, photoHash));
}

// Trims and lowercases the same way as profilePhotoPNG, so the cache keys match.
std::string cachedProfilePhotoDataURL(App& app, const std::string& photoURL, const std::string& photoHash) {
  return dataURL(cachedPhoto(app, trimSpace(photoURL), toLower(trimSpace(photoHash))));
}

}  // namespace vt
