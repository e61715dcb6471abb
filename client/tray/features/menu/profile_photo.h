// The user's profile photo on the account entry: fetched from the configured management server
// only, checked (status, type, size, digest), cut to a 64 x 64 circle and kept by digest.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/menu_state.h"
#include "systray/tray.h"

namespace vt {

struct App;

inline constexpr size_t kProfilePhotoMaxBytes = 2 * 1024 * 1024;
inline constexpr int kProfilePhotoSide = 64;

// The photo address resolved against the server URL, or empty when the photo may not be fetched:
// the server URL must be http(s) with a host, and the result must have its scheme, host and port
// and no user information (the API key goes only to the configured server).
std::string resolveProfilePhotoURL(const std::string& serverURL, const std::string& photoURL);

// The 64 x 64 circular PNG of a PNG or JPEG image: the centred square, nearest neighbour,
// transparent outside the circle. nullopt when the image cannot be decoded or encoded, with the
// reason in *refusal when given.
std::optional<std::vector<uint8_t>> circularProfilePNG(std::string_view imageBytes,
                                                       std::string* refusal = nullptr);

// The finished picture of a photo (a copy of the cached one, or freshly fetched), or nullopt.
std::optional<std::vector<uint8_t>> profilePhotoPNG(App& app, const std::string& photoURL,
                                                    const std::string& photoHash);

// The picture as the item's colour icon; nothing without an item or a picture.
void setProfileMenuItemIcon(App& app, systray::Item item, const std::string& photoURL,
                            const std::string& photoHash);

// "data:image/png;base64,..." of the picture, or "" when there is none.
std::string profilePhotoDataURL(App& app, const std::string& photoURL, const std::string& photoHash);
// The same from the pictures already fetched: never asks the server.
std::string cachedProfilePhotoDataURL(App& app, const std::string& photoURL, const std::string& photoHash);

}  // namespace vt
