/*
 * Guards the peer-recovery HTTP routes. peerWrapRoute runs checks in order: authentication, then a
 * per-caller rate limit, then request checks. The first refusal becomes the reply; otherwise the
 * handler runs. Authentication is an HMAC over method, path and timestamp when a key is set.
 * Without a key it requires a localhost or same-subnet caller, a request from no browser, and a
 * Host naming this machine. app.peer keeps bounded shared state, each part with its own mutex:
 * rate windows, recently seen signatures, and when each refusal was last logged. That state limits
 * memory and keeps repeated refusals from flooding the log.
 */
#include "features/peer/peer_guards.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/textfmt.h"
#include "services/app.h"

namespace vt {

// ---------------------------------------------------------------- HMAC

std::string peerComputeHMAC(std::string_view key, std::string_view message) {
  // The buffer holds the largest digest; len receives the actual size, 32 bytes for SHA-256. The
  // raw MAC is wiped once it has been hex-encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(mac), len));
  OPENSSL_cleanse(mac, sizeof mac);
  return hex;
}

namespace {

// A signed base-10 64-bit integer, nothing else around it.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  // At most one leading sign is taken.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the sign, so "+-5" and "--1" are rejected.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The whole text must be consumed, so "12a" or "12 " gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && magnitude > maxPositive) return std::nullopt;
  // The negative range is one larger. Its extreme value maps directly to the int64 minimum,
  // because negating that magnitude as int64 would overflow.
  if (negative && magnitude > maxPositive + 1) return std::nullopt;
  if (negative)
    return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// ---------------------------------------------------------------- networks

struct IPv4Net {
  uint32_t addr = 0;  // host order
  int prefix = 0;
};

// The IPv4 form of an address text: plain IPv4 or IPv4-mapped IPv6.
std::optional<uint32_t> ipv4Of(std::string_view text) {
  const std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v = 0;
    std::memcpy(&v, a6.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

bool isLoopbackText(std::string_view text) {
  // IPv4 and mapped addresses count as loopback within 127/8; other IPv6 counts only as ::1.
  if (auto v4 = ipv4Of(text)) return (*v4 >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// An interface network worth comparing against: an IPv4 address that is not loopback,
// unspecified or multicast, with its prefix length.
std::optional<IPv4Net> usableIPv4Net(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addrText = cidr.substr(0, slash), prefixText = cidr.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  if (ec != std::errc() || end != prefixText.data() + prefixText.size() || prefixText.empty())
    return std::nullopt;
  const auto v4 = ipv4Of(addrText);
  if (!v4) return std::nullopt;
  // A mapped address carries an IPv6 prefix length.
  if (addrText.find(':') != std::string_view::npos) prefix -= 96;
  if (prefix < 0 || prefix > 32) return std::nullopt;
  if ((*v4 >> 24) == 127 || *v4 == 0 || (*v4 >> 28) == 0xE) return std::nullopt;
  return IPv4Net{*v4, prefix};
}

}  // namespace

bool peerSameSubnetWithLocalNets(std::string_view ipText, const std::vector<std::string>& networks) {
  // Only IPv4 is compared, so a caller with a plain IPv6 address matches no network.
  const auto caller = ipv4Of(ipText);
  if (!caller) return false;
  for (const auto& n : networks) {
    const auto net = usableIPv4Net(n);
    if (!net) continue;
    const uint32_t mask = net->prefix == 0 ? 0 : ~uint32_t{0} << (32 - net->prefix);
    if ((net->addr & mask) == (*caller & mask)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> peerListLocalNets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an address or a netmask are skipped.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      prefix = std::popcount(m->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      // IPv6 entries are listed as well; usableIPv4Net keeps only the mapped ones.
      for (unsigned char b : m->sin6_addr.s6_addr) prefix += std::popcount(b);
    } else {
      continue;
    }
    out.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  freeifaddrs(list);
  return out;
}

bool peerSameSubnet(App& app, std::string_view ipText) {
  // The listLocalNets hook replaces the interface query. A failed listing rejects the caller.
  auto nets = app.peer.listLocalNets ? app.peer.listLocalNets() : peerListLocalNets();
  return nets && peerSameSubnetWithLocalNets(ipText, *nets);
}

// ---------------------------------------------------------------- guards

namespace {

void logRejection(App& app, const PeerRequest& req, PeerRefusal kind, const std::string& line) {
  // Logging is throttled per caller IP and refusal kind.
  if (peerShouldLogRefusal(app.peer.loggedRefusals, peerRemoteIP(req.remoteAddr), kind, app.clock.mono()))
    logLine(line);
}

std::string machineName(App& app) {
  if (app.peer.machineName) return app.peer.machineName();
  char buf[256] = {};
  // The buffer starts zeroed and gethostname gets one byte less, so a cut name stays
  // NUL-terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The Host header names this machine: an IP literal, "localhost" or the machine's own name
// (with or without ".local"). A request without Host (HTTP/1.0) comes from no browser.
bool hostIsThisMachine(App& app, std::string_view host) {
  // An empty Host is accepted.
  if (host.empty()) return true;
  std::string name;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // Only a port may follow the bracket, so "[::1]:8080" passes and "[::1]x" does not.
    if (!rest.empty() && rest.front() != ':') return false;
    in6_addr a6{};
    return inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &a6) == 1;
  }
  const size_t colon = host.find(':');
  name = toLower(host.substr(0, colon));
  // An unbracketed host with two colons, such as "::1", is refused.
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) return false;
  // A trailing dot is dropped, so "localhost." counts as "localhost".
  if (!name.empty() && name.back() == '.') name.pop_back();
  in_addr a4{};
  if (inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  if (name == "localhost") return true;
  std::string own = toLower(machineName(app));
  if (own.empty()) return false;
  // The own name is taken without ".local", so both "mac" and "mac.local" match a machine named
  // either way.
  if (hasSuffix(own, ".local")) own.resize(own.size() - 6);
  return name == own || name == own + ".local";
}

}  // namespace

std::optional<PeerReply> peerHMACAuth(App& app, const std::string& key, const PeerRequest& req) {
  const std::string tsText = req.header("X-VT-Timestamp");
  const std::string sig = req.header("X-VT-Signature");
  // Missing headers give 401; an unparsable timestamp gives 400.
  if (tsText.empty() || sig.empty()) return peerTextError(401, "missing authentication headers");
  const auto ts = parseInt64(tsText);
  if (!ts) return peerTextError(400, "invalid timestamp");
  // now is a real time, so now ± the skew cannot overflow whatever the caller sent.
  const int64_t now = app.clock.nowUnix();
  // The timestamp must lie within the skew on either side of now.
  if (*ts < now - peerMaxClockSkewSeconds || *ts > now + peerMaxClockSkewSeconds)
    return peerTextError(401, "request expired");
  // The signature covers the timestamp text as sent, so "+100" and "100" sign differently.
  const std::string expected = peerComputeHMAC(key, req.method + ":" + req.path + ":" + tsText);
  // The signatures are compared in constant time after a length check. The expected value is
  // lowercase hex, so an uppercase signature fails.
  if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), expected.size()) != 0) {
    logRejection(app, req, PeerRefusal::hmacMismatch,
                 strf("[peer-recovery] HMAC mismatch from %s for %s %s", peerLogText(req.remoteAddr).c_str(),
                      peerLogText(req.method).c_str(), peerLogText(req.path).c_str()));
    return peerTextError(401, "unauthorized");
  }
  // Signatures are remembered only after they verify, so invalid requests do not fill the store.
  if (!peerRememberSignature(app.peer.seenSignatures, expected, app.clock.mono())) {
    logRejection(
        app, req, PeerRefusal::replay,
        strf("[peer-recovery] replayed signature from %s for %s %s", peerLogText(req.remoteAddr).c_str(),
             peerLogText(req.method).c_str(), peerLogText(req.path).c_str()));
    return peerTextError(401, "replayed request");
  }
  return std::nullopt;
}

std::optional<PeerReply> peerSubnetAuth(App& app, bool localhostOnly, const PeerRequest& req) {
  const std::string ip = peerRemoteIP(req.remoteAddr);
  if (localhostOnly) {
    // The localhost-only mode skips the subnet test and does not log its refusals.
    if (!isLoopbackText(ip)) return peerTextError(403, "caller not on localhost");
  } else if (!peerSameSubnet(app, ip)) {
    logRejection(app, req, PeerRefusal::notOnSubnet,
                 "[peer-recovery] rejected non-subnet peer " + peerLogText(ip));
    return peerTextError(403, "peer not on same subnet");
  }
  // Without a key nothing proves who is asking: a web page the user opens could otherwise reach
  // this server through the browser (directly, or through a DNS name rebound to this machine).
  if (req.hasHeader("Origin") || req.hasHeader("Sec-Fetch-Site")) {
    logRejection(app, req, PeerRefusal::browser,
                 "[peer-recovery] rejected browser request from " + peerLogText(ip));
    return peerTextError(403, "browser requests are not accepted");
  }
  const std::string host = req.header("Host");
  // Refuses a Host that names another machine, after the browser check.
  if (!hostIsThisMachine(app, host)) {
    logRejection(
        app, req, PeerRefusal::foreignHost,
        "[peer-recovery] rejected request from " + peerLogText(ip) + " for host " + peerLogText(host));
    return peerTextError(403, "host not accepted");
  }
  return std::nullopt;
}

std::optional<PeerReply> peerRateLimitCheck(App& app, const PeerRequest& req) {
  // Callers are counted by IP, without the port.
  if (peerRateAllow(app.peer.rateWindows, peerRemoteIP(req.remoteAddr), app.clock.mono()))
    return std::nullopt;
  PeerReply r;
  r.status = 429;
  r.contentType = "application/json";
  r.body = peerRateLimitBody;
  return r;
}

std::optional<PeerReply> peerValidate(const PeerRequest& req) {
  const std::string type = req.header("Content-Type");
  // Content-Type may be absent. When present on a POST, it must start with application/json, so
  // "application/json; charset=utf-8" passes.
  if (req.method == "POST" && !type.empty() && !hasPrefix(type, "application/json"))
    return peerTextError(415, "content-type must be application/json");
  // Only a declared length is checked; a request without one passes this check.
  if (req.contentLength && *req.contentLength > peerMaxBodyBytes)
    return peerTextError(413, "request body too large");
  return std::nullopt;
}

PeerHandler peerWrapRoute(App& app, const PeerGuardConfig& cfg, PeerHandler handler) {
  return [&app, cfg, handler = std::move(handler)](const PeerRequest& req) -> PeerReply {
    // An empty key selects the subnet guard; with a key, only the HMAC authenticates.
    auto refused =
        cfg.key.empty() ? peerSubnetAuth(app, cfg.localhostOnly, req) : peerHMACAuth(app, cfg.key, req);
    // The rate check runs only after authentication passes, so refused requests do not count
    // against a caller's window.
    if (!refused) refused = peerRateLimitCheck(app, req);
    if (!refused) refused = peerValidate(req);
    return refused ? std::move(*refused) : handler(req);
  };
}

// ---------------------------------------------------------------- the guards' memory

namespace {

// Drops windows that ended; at most once a minute unless forced. windows.mu held.
void sweepRateWindowsLocked(PeerRateWindows& windows, MonoTime now, bool force) {
  // With no sweep yet, the first call sweeps.
  if (!force && windows.lastSweep && now - *windows.lastSweep < peerRateWindow) return;
  windows.lastSweep = now;
  // Removes windows that started more than peerRateWindow ago.
  std::erase_if(windows.byCaller, [&](const auto& kv) { return now - kv.second.start > peerRateWindow; });
}

}  // namespace

bool peerRateAllow(PeerRateWindows& windows, const std::string& ip, MonoTime now) {
  std::lock_guard lock(windows.mu);
  sweepRateWindowsLocked(windows, now, false);
  auto it = windows.byCaller.find(ip);
  // A new caller or an expired window restarts the count at 1.
  if (it == windows.byCaller.end() || now - it->second.start > peerRateWindow) {
    // When the table is full, a forced sweep runs first. If it is still full, new callers are
    // refused while known callers carry on.
    if (it == windows.byCaller.end() && windows.byCaller.size() >= windows.max) {
      sweepRateWindowsLocked(windows, now, true);
      if (windows.byCaller.size() >= windows.max) return false;
    }
    windows.byCaller[ip] = PeerRateWindows::Window{1, now};
    return true;
  }
  // Saturates: a caller that keeps sending stays refused until its window ends.
  if (it->second.count <= peerRateLimit) ++it->second.count;
  // For example, with a limit of 10 the eleventh request raises the count to 11 and is refused;
  // later ones leave it at 11.
  return it->second.count <= peerRateLimit;
}

bool peerRememberSignature(PeerSeenSignatures& seen, const std::string& signature, MonoTime now) {
  // A time stamp stays acceptable while the clock moves through twice the allowed skew.
  constexpr auto lifetime = std::chrono::seconds(2 * peerMaxClockSkewSeconds + 1);
  std::lock_guard lock(seen.mu);
  // Drops entries from the front that have expired, and the oldest ones while the store is full. A
  // map entry is erased only when its time matches, because a signature added again later has a
  // newer time.
  while (!seen.order.empty() && (seen.order.front().first <= now || seen.forgetAt.size() >= seen.max)) {
    auto it = seen.forgetAt.find(seen.order.front().second);
    if (it != seen.forgetAt.end() && it->second == seen.order.front().first) seen.forgetAt.erase(it);
    seen.order.pop_front();
  }
  // A signature already held is a replay.
  if (seen.forgetAt.count(signature)) return false;
  seen.forgetAt.emplace(signature, now + lifetime);
  seen.order.emplace_back(now + lifetime, signature);
  return true;
}

bool peerShouldLogRefusal(PeerLoggedRefusals& refusals, const std::string& ip, PeerRefusal kind,
                          MonoTime now) {
  constexpr auto every = std::chrono::seconds(60);
  // The key joins the IP and the refusal kind with '#', so each kind is throttled separately per
  // caller.
  std::string key = ip;
  key += '#';
  key += std::to_string(static_cast<int>(kind));
  std::lock_guard lock(refusals.mu);
  auto it = refusals.lastLogged.find(key);
  if (it != refusals.lastLogged.end()) {
    // Within a minute of the last line, the refusal is not logged; otherwise the time is
    // refreshed.
    if (now - it->second < every) return false;
    it->second = now;
    return true;
  }
  // A full table first drops entries older than a minute. If it is still full, the refusal goes
  // unlogged.
  if (refusals.lastLogged.size() >= refusals.max) {
    std::erase_if(refusals.lastLogged, [&](const auto& kv) { return now - kv.second >= every; });
    if (refusals.lastLogged.size() >= refusals.max) return false;
  }
  refusals.lastLogged.emplace(std::move(key), now);
  return true;
}

}  // namespace vt
