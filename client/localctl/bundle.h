// The support bundle: one ZIP archive with the agent's state files, the tray configuration with
// its admin password hash redacted, the agent's and the tray's logs, and a short manifest.
#pragma once

#include <string>
#include <string_view>

#include "localctl/install_dir.h"

namespace localctl {

// Every field optional; empty means the default.
struct SupportBundleOptions {
  std::string InstallDir;   // DefaultInstallDir()
  std::string Hostname;     // trimmed; else status.json's hostname; else "host"
  std::string ServerURL;    // config.json's server_url
  std::string AppVersion;   // "unknown"
  std::string TrayLogPath;  // TrayLogPath(InstallDir, $HOME)
  std::string OutputDir;    // defaultBundleOutDir()
};

struct BundleResult {
  std::string path;
  std::string message;  // "Saved to " + path
  std::string error;    // the archive could not be created or finished
  bool ok() const { return error.empty(); }
};

BundleResult CreateSupportBundle(const SupportBundleOptions& options, const Host& host = {});

// ~/Desktop when it is a folder, else the home directory; TMPDIR or "/tmp" without a home.
std::string defaultBundleOutDir(const Host& host = {});
// "/" and "\" and ":" become "-", blanks become "_".
std::string sanitizeFileName(std::string_view text);

}  // namespace localctl
