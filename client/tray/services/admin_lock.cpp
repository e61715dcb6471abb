#include "services/admin_lock.h"

#include <openssl/crypto.h>

#include "services/app.h"
#include "base/digest.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/dialogs.h"
#include "services/notifications.h"
#include "services/visibility.h"

namespace vt {

namespace {

constexpr Duration kAdminUnlockTTL = 5min;
constexpr const char* kTitle = "Vantor Agent";
constexpr const char* kAdminRequired =
    "This action requires admin mode. Click 'Admin Unlock' and enter the maintenance password.";

// Every admin notice answers a click of the user's (the admin item, or an admin-only entry), so it
// is never dropped by the throttle; each runs on a task of its own so that no caller waits for
// osascript.
void notifyLater(App& app, std::string text) {
  app.go([&app, text = std::move(text)] { showOutcomeNotification(app, kTitle, text); });
}

// SHA-256 of the answer against the configured digest, in constant time so that the time taken
// says nothing about how much of the digest matched. The configured digest may be upper case.
bool passwordMatches(const std::string& password, const std::string& configuredHash) {
  std::string hex = sha256Hex(password);
  const std::string want = toLower(configuredHash);
  const bool equal = want.size() == hex.size() && CRYPTO_memcmp(want.data(), hex.data(), hex.size()) == 0;
  OPENSSL_cleanse(hex.data(), hex.size());
  return equal;
}

}  // namespace

bool adminUnlockedLocked(App& app) { return app.adminUnlocked && app.clock.mono() < app.adminUntil; }

void handleAdminUnlock(App& app) {
  std::string hash;
  {
    std::unique_lock lock(app.stateMu);
    if (adminUnlockedLocked(app)) {
      app.adminUnlocked = false;
      app.adminUntil = MonoTime{};
      lock.unlock();
      logLine("Admin manually relocked");
      applyVisibilityPolicy(app);
      notifyLater(app, "Admin mode locked.");
      return;
    }
    hash = app.trayConfig.adminPasswordHash;
  }
  if (hash.empty()) {
    notifyLater(app,
                "No admin password is configured for this customer. Ask your RMM admin to set one at "
                "Settings → Agent Menu → Tray Policy.");
    return;
  }

  DialogAnswer answer = promptPassword(app, "Vantor Agent — Admin", "Enter maintenance password:");
  if (!answer.ok || answer.text.empty()) return;
  const bool match = passwordMatches(answer.text, hash);
  // The password is not kept beyond the comparison.
  OPENSSL_cleanse(answer.text.data(), answer.text.size());
  answer.text.clear();

  if (!match) {
    notifyLater(app, "Incorrect password.");
    logLine("Admin unlock failed — password mismatch");
    return;
  }
  {
    std::lock_guard lock(app.stateMu);
    app.adminUnlocked = true;
    app.adminUntil = app.clock.mono() + kAdminUnlockTTL;
  }
  // The time-to-live is elapsed time; the wall-clock end is only for the log.
  const TimePoint until = app.clock.now() + kAdminUnlockTTL;
  logf("Admin unlocked until %s",
       rfc3339Local(std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count())
           .c_str());
  applyVisibilityPolicy(app);
  notifyLater(app, "Admin mode unlocked for " + durationString(kAdminUnlockTTL) + ".");
}

bool adminCheckOrWarn(App& app) {
  {
    std::lock_guard lock(app.stateMu);
    if (adminUnlockedLocked(app)) return true;
  }
  notifyLater(app, kAdminRequired);
  return false;
}

std::string adminRemaining(App& app) {
  std::lock_guard lock(app.stateMu);
  if (!app.adminUnlocked) return "0s";
  const Duration d = app.adminUntil - app.clock.mono();
  if (d < Duration::zero()) return "0s";
  if (d > 60s) return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + "m";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

void adminLockWatcher(App& app) {
  while (app.sleep(app.intervals.adminWatch)) {
    bool relocked = false;
    {
      std::lock_guard lock(app.stateMu);
      if (app.adminUnlocked && app.clock.mono() > app.adminUntil) {
        // adminUntil stays: only the flag says the lock is back.
        app.adminUnlocked = false;
        relocked = true;
      }
    }
    if (relocked) {
      logLine("Admin mode auto-locked (TTL expired)");
      applyVisibilityPolicy(app);
    }
  }
}

}  // namespace vt
