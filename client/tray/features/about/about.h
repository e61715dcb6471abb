// The About page: the tray's and the agent's details as an HTML page opened in the browser, or as
// a dialog when the page cannot be written.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/about_state.h"

namespace vt {
struct App;

struct aboutRow {
  std::string Label;
  std::string Value;  // empty: the row is not shown
  bool Copy = false;
  bool Open = false;
  std::string Link;
  bool BadgeOK = false;
};

struct aboutSection {
  std::string Title;
  std::vector<aboutRow> Rows;
};

void showAbout(App& app);
void showAboutDialog(App& app, const std::string& text);
std::string buildAboutHTML(App& app);
std::string buildAboutText(App& app);
std::vector<aboutSection> aboutSections(App& app);
std::vector<aboutRow> aboutLogRows(App& app);
// Writes the logo next to the page; its path, or empty when it cannot be written.
std::string writeAboutLogo(App& app);
std::string fmtUptime(int64_t seconds);

// The folder of this user's own where the page and the logo go: the state folder, else the
// context's private temporary folder; empty when neither can be had.
std::string aboutDir(App& app);
// Removes the private temporary folder, if one was made; a later opening makes a new one.
void removeAboutFolder(App& app);
// "&", "'", "<", ">" and the double quote as entities.
std::string htmlEscape(const std::string& text);
// The product logo as PNG (drawn once per call; 305 x 125, transparent background).
std::vector<uint8_t> aboutLogoPNG();

}  // namespace vt
