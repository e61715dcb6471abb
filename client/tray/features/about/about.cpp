/*
 * Builds the About view from one snapshot of the config, the last agent status and the VPN status
 * file. aboutSections produces the rows that both the HTML and the plain-text builders render, and
 * any row with an empty value is skipped in both. showAbout writes the page into a folder that
 * only this user can access, found by aboutDir, and opens it; if that fails, it shows the text in
 * an osascript dialog instead. The logo is drawn pixel by pixel, encoded as PNG and written to the
 * same folder. It is then embedded in the page or used as the dialog icon. The temporary folder is
 * cached under its own mutex and checked again before each reuse.
 */
#include "features/about/about.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/dialogs.h"
#include "services/menu_icons.h"
#include "services/status.h"

namespace vt {

namespace {

// The dialog waits for the user; one left open this long is closed.
constexpr std::chrono::minutes kAboutDialogTimeout{10};

// Dark theme styles. The class names (.row, .lbl, .val, .mono, .pill, .cp, .open) must match the
// ones appendRow writes.
constexpr const char* kStyle =
    ":root{--bg:#0d1117;--card:#161b22;--bd:#30363d;--fg:#e6edf3;--mut:#8b949e;--acc:#58a6ff;--ok:#2ea043}"
    "*{box-sizing:border-box}"
    "body{margin:0;margin:0 auto;background:var(--bg);color:var(--fg);font:14px/1.5 -apple-system,\"Segoe "
    "UI\","
    "Roboto,sans-serif;padding:24px;max-width:520px}"
    "header{display:flex;align-items:center;gap:12px;margin-bottom:20px}"
    ".logo{width:40px;height:40px;border-radius:8px}"
    "h1{font-size:18px;margin:0;font-weight:600}"
    "header .sub{color:var(--mut);font-size:12px}"
    ".open{border:1px solid var(--bd);color:var(--acc);border-radius:6px;font-size:13px;padding:2px 7px;"
    "text-decoration:none}"
    ".open:hover{border-color:var(--acc);background:#0b2239}"
    "section{background:var(--card);border:1px solid var(--bd);border-radius:10px;padding:14px 16px;"
    "margin-bottom:14px}"
    "h2{font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:var(--mut);margin:0 0 10px}"
    ".row{display:flex;align-items:center;gap:10px;padding:5px 0;border-top:1px solid var(--bd)}"
    "h2+.row{border-top:none}"
    ".lbl{color:var(--mut);min-width:110px}"
    ".val{flex:1;word-break:break-all}"
    ".mono{font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-size:13px}"
    ".pill{display:inline-block;padding:2px 9px;border-radius:999px;background:#21262d;color:var(--mut);"
    "font-size:12px}"
    ".pill.ok{background:rgba(46,160,67,.18);color:#3fb950}"
    ".cp{background:transparent;border:1px solid var(--bd);color:var(--mut);border-radius:6px;cursor:pointer;"
    "font-size:13px;padding:2px 7px}"
    ".cp:hover{color:var(--acc);border-color:var(--acc)}"
    ".cp.done{color:var(--ok);border-color:var(--ok)}"
    "footer{text-align:center;color:var(--mut);font-size:11px;margin-top:6px}";

// Each Copy button writes its data-v attribute to the clipboard. Its text is then replaced by a
// mark for 1.2 seconds and restored.
constexpr const char* kCopyScript =
    "<script>document.querySelectorAll('.cp').forEach(function(b){b.addEventListener('click',function(){"
    "var old=b.textContent;navigator.clipboard.writeText(b.getAttribute('data-v')).then(function(){"
    "b.textContent='\xE2\x9C\x93';b.classList.add('done');setTimeout(function(){b.textContent=old;"
    "b.classList.remove('done');},1200);});});});</script>";

std::string base64(const std::string& data) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL. For 5 bytes:
  // 4*((5+2)/3)+1 = 9 slots. It returns 8, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void appendRow(std::string& html, const aboutRow& r) {
  html += "<div class=\"row\"><span class=\"lbl\">" + htmlEscape(r.Label) + "</span>";
  // A badge gets the green pill; rows labelled VPN or Connection get the plain pill; other values
  // are set in monospace.
  if (r.BadgeOK) {
    html += "<span class=\"val\"><span class=\"pill ok\">" + htmlEscape(r.Value) + "</span></span>";
  } else if (r.Label.find("VPN") != std::string::npos || r.Label.find("Connection") != std::string::npos) {
    html += "<span class=\"val\"><span class=\"pill\">" + htmlEscape(r.Value) + "</span></span>";
  } else {
    html += "<span class=\"val mono\">" + htmlEscape(r.Value) + "</span>";
  }
  if (r.Copy)
    html += "<button class=\"cp\" data-v=\"" + htmlEscape(r.Value) + "\" title=\"Copy\">Copy</button>";
  if (r.Open)
    html += "<a class=\"open\" href=\"" + htmlEscape(fileURL(r.Value)) + "\" title=\"Open\">Open</a>";
  if (!r.Link.empty())
    html += "<a class=\"open\" href=\"" + htmlEscape(r.Link) + "\" title=\"Manage settings\">Manage</a>";
  html += "</div>";
}

}  // namespace

// Every value and title placed in the page passes through here, including attribute values, which
// is why both quote characters are escaped.
std::string htmlEscape(const std::string& text) {
  std::string out;
  // The output is at least as long as the input, so the input size is a lower bound for the
  // reservation.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fmtUptime(int64_t seconds) {
  // Zero or negative uptime gives an empty string, so the Uptime row is hidden.
  if (seconds <= 0) return {};
  // Seconds are dropped. For 90061: days = 1; 90061 % 86400 = 3661, giving 1 h; 90061 % 3600 = 61,
  // giving 1 m; the result is "1d 1h 1m". For 59 seconds, the result is "0m".
  const int64_t days = seconds / 86400, hours = (seconds % 86400) / 3600, minutes = (seconds % 3600) / 60;
  if (days > 0)
    return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

std::vector<aboutRow> aboutLogRows(App& app) {
  const std::string dir = app.paths.installDir;
  const std::string logs = joinPath(dir, "logs");
  std::vector<aboutRow> rows;
  // The install directory can always be copied; its Open link appears only when the directory
  // exists.
  rows.push_back({"Install directory", dir, true, pathExists(dir), "", false});
  rows.push_back({"Support bundle",
                  "Use Diagnostics > Create Support Bundle to zip logs, status, and config for IT.", false,
                  false, "", false});
  auto fileRow = [&rows](const std::string& label, const std::string& path) {
    // Files are listed only if their path is not blank and exists, so missing logs leave no row.
    if (!trimSpace(path).empty() && pathExists(path)) rows.push_back({label, path, true, true, "", false});
  };
  fileRow("Open Logs Folder", logs);
  fileRow("Agent log", joinPath(logs, "agent-go.log"));
  fileRow("Event stream", joinPath(logs, "events.jsonl"));
  fileRow("Recover log", joinPath(logs, "vt-recover.log"));
  // The file name uses today's local date as YYYYMMDD.
  fileRow("Legacy sync log", joinPath(logs, "sync-" + localTimeText(app.clock.nowUnix(), "%Y%m%d") + ".log"));
  fileRow("Tray log", app.paths.trayLogPath);
  return rows;
}

std::vector<aboutSection> aboutSections(App& app) {
  const AgentConfig cfg = getConfig(app);
  AgentStatus st;
  {
    // The status is copied under stateMu so that the rest of the build runs without holding the
    // lock.
    std::lock_guard lock(app.stateMu);
    st = app.lastStatus;
  }
  const std::optional<TrayNetbirdStatus> nb = readNetbirdStatusFile(app);
  const bool vpnUp = nb && nb->installed && nb->connected;

  std::string agentVersion = st.agentVersion;
  // The version falls back to the older version field, then to "unknown", so the Agent row is
  // never hidden.
  if (agentVersion.empty()) agentVersion = st.version;
  if (agentVersion.empty()) agentVersion = "unknown";
  std::string connection = st.connected ? "connected" : "disconnected";
  if (!st.transport.empty()) connection += " (" + st.transport + ")";

  aboutSection agent{"Agent",
                     {{"Tray", std::string("v") + trayVersion},
                      {"Agent", "v" + agentVersion},
                      {"Hostname", cfg.hostname, true},
                      {"OS", st.os.empty() ? "darwin/amd64" : st.os}}};
  aboutSection server{"Server",
                      {{"Address", cfg.serverURL, true},
                       {"Connection", connection, false, false, "", st.connected},
                       {"Last check-in", st.lastCheckin},
                       {"Uptime", fmtUptime(st.uptimeSeconds)}}};
  aboutSection network{"Network", {{"LAN IP", st.lanIP, true}}};
  network.Rows.push_back({"VPN", vpnStatusTitle(nb).substr(5), false, false, "", vpnUp});
  // Address, relay, latency and peer rows appear only while the VPN is installed and connected.
  // Latency appears only when it is positive.
  if (vpnUp) {
    network.Rows.push_back({"VPN IP", nb->netbirdIP, true});
    network.Rows.push_back({"Relay", nb->relayAddress});
    if (nb->latencyMs > 0) network.Rows.push_back({"Latency", std::to_string(nb->latencyMs) + "ms"});
    network.Rows.push_back({"Peer ID", nb->peerID, true});
  }
  const std::vector<std::string> names =
      app.about.joinedNetworkNames ? app.about.joinedNetworkNames(app) : std::vector<std::string>{};
  if (!names.empty()) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    network.Rows.push_back({"Networks", joined});
  }
  // This row links to a custom URL scheme instead of a file.
  network.Rows.push_back({"Agent & Tray settings", "VPN networks and local controls", false, false,
                          "vt-agent-manager://settings"});
  aboutSection logs{"Logs & Diagnostics", aboutLogRows(app)};
  return {agent, server, network, logs};
}

std::string buildAboutText(App& app) {
  std::string text = "Vantor Agent";
  // Each call builds a fresh set of sections, so the text and the page can come from slightly
  // different moments.
  for (const aboutSection& s : aboutSections(app)) {
    text += "\n\n── " + s.Title + " ──";
    for (const aboutRow& r : s.Rows) {
      if (!r.Value.empty()) text += "\n" + r.Label + ": " + r.Value;
    }
  }
  return text;
}

std::string buildAboutHTML(App& app) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Vantor Agent</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>";
  html += kStyle;
  html += "</style></head><body><header>";
  // The logo is read back within the image size limit and embedded as base64 data, so the page
  // shows it without loading the file.
  if (const std::string logo = writeAboutLogo(app); !logo.empty()) {
    if (auto png = readFileBounded(logo, kImageFileMaxBytes))
      html += "<img class=\"logo\" src=\"data:image/png;base64," + base64(*png) + "\" alt=\"\">";
  }
  html +=
      "<div><h1>Vantor Agent</h1><div class=\"sub\">Connection, logs &amp; network "
      "details</div></div></header>\n";
  for (const aboutSection& s : aboutSections(app)) {
    html += "<section><h2>" + htmlEscape(s.Title) + "</h2>";
    for (const aboutRow& r : s.Rows) {
      if (!r.Value.empty()) appendRow(html, r);
    }
    html += "</section>";
  }
  html += "\n<footer>Snapshot taken when opened — close and reopen to refresh.</footer>\n";
  html += kCopyScript;
  html += "</body></html>";
  return html;
}

namespace {

// Still the folder this context made: a folder (not a link) of this user's, private to them.
bool stillOurs(const std::string& path) {
  // lstat does not follow links, so a link put in the folder's place fails the directory test. Any
  // group or other permission bit (mode & 077) also rejects the folder.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string aboutDir(App& app) {
  // The user's own state folder (0700); the page is never at a fixed name in a shared folder.
  if (!app.paths.userStateDir.empty() && makeDirs(app.paths.userStateDir, 0700).empty())
    return app.paths.userStateDir;
  std::lock_guard lock(app.about.folder.mu);
  std::string& dir = app.about.folder.path;
  // The system may clear old temporary files, this folder included: then it is made again.
  if (!dir.empty() && stillOurs(dir)) return dir;
  // The cache is cleared first, so a failed mkdtemp leaves nothing stale, and the next call tries
  // again.
  dir.clear();
  std::string tmp = app.env.get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string tmpl = joinPath(tmp, "vt-about.XXXXXX");
  // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy. It creates the
  // folder with mode 0700.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  dir = buf.data();
  return dir;
}

void removeAboutFolder(App& app) { app.about.folder.remove(); }

std::vector<uint8_t> aboutLogoPNG() {
  constexpr int W = 305, H = 125;
  // The image starts fully zeroed; any pixel not painted keeps alpha 0 and stays transparent.
  std::vector<uint8_t> px(static_cast<size_t>(W) * H * 4, 0);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    // Coordinates outside the image are ignored, so the strokes of the V may run past the edges.
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    uint8_t* p = &px[(static_cast<size_t>(y) * W + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 0xFF;
  };
  // A rounded accent tile holding a white "V", then a bar to its right.
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < H; ++x) {
      // The tile is the 125 x 125 square on the left. cx and cy measure how far a pixel lies
      // outside the inner 20-pixel margin. A corner pixel is painted only within radius 20 (400 =
      // 20²). For example, at (0,0), 20² + 20² = 800, so the pixel stays clear.
      const int cx = x < 20 ? 20 - x : (x > H - 21 ? x - (H - 21) : 0);
      const int cy = y < 20 ? 20 - y : (y > H - 21 ? y - (H - 21) : 0);
      if (cx * cx + cy * cy <= 400) put(x, y, 0x0A, 0x84, 0xFF);
    }
  }
  for (int t = -7; t <= 7; ++t) {
    for (int y = 25; y <= 100; ++y) {
      // dx grows from 0 at y = 25 to 75*37/75 = 37 at y = 100. The left stroke moves from x = 25
      // to 62 and the right from 99 to 62, meeting at the bottom. t widens each stroke to 15
      // pixels.
      const int dx = (y - 25) * 37 / 75;
      put(25 + dx + t, y, 0xFF, 0xFF, 0xFF);
      put(99 - dx + t, y, 0xFF, 0xFF, 0xFF);
    }
  }
  // The bar covers x 140 to 299 and y 50 to 74.
  for (int y = 50; y < 75; ++y)
    for (int x = 140; x < 300; ++x) put(x, y, 0x0A, 0x84, 0xFF);
  return encodePNGRGBA(px.data(), W, H);
}

std::string writeAboutLogo(App& app) {
  const std::vector<uint8_t> png = aboutLogoPNG();
  const std::string dir = aboutDir(app);
  // The PNG is regenerated and rewritten on every call. Empty is returned when encoding fails, no
  // folder is available, or the write fails.
  if (png.empty() || dir.empty()) return {};
  const std::string path = joinPath(dir, "vt-about-logo.png");
  if (!writeFile(path, std::string(png.begin(), png.end()), 0644).empty()) return {};
  return path;
}

void showAboutDialog(App& app, const std::string& text) {
  const std::string logo = writeAboutLogo(app);
  std::string icon;
  // The path is escaped for AppleScript because it sits inside a quoted string.
  if (!logo.empty()) icon = " with icon (POSIX file \"" + escapeAppleScript(logo) + "\")";
  CommandSpec job;
  job.program = "osascript";
  job.args = {"-e", "display dialog \"" + escapeAppleScript(dialogMessage(text)) +
                        "\" with title \"Vantor Agent\" buttons {\"OK\"} default button \"OK\"" + icon};
  // The dialog's result is ignored; the time-out only stops a dialog that is left open.
  job.timeout = kAboutDialogTimeout;
  (void)app.runner.run(job);
}

void showAbout(App& app) {
  const std::string html = buildAboutHTML(app);
  const std::string dir = aboutDir(app);
  if (!dir.empty()) {
    const std::string page = joinPath(dir, "vantor-about.html");
    // writeFile returns empty on success. If there is no folder or the write fails, the text
    // dialog is shown instead.
    if (writeFile(page, html, 0644).empty()) {
      openFile(app, page);
      return;
    }
  }
  showAboutDialog(app, buildAboutText(app));
}

}  // namespace vt
