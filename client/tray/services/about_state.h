// What the About page keeps in the tray's context (App): its private folder, and what other
// features tell it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vt {
struct App;

// Where the page and the logo go when the user has no usable state folder: one private folder
// (0700, below TMPDIR) per context, made at the first opening and reused by the later ones, and
// removed with its content when the context goes away or the tray exits (removeAboutFolder).
struct AboutFolder {
  AboutFolder() = default;
  ~AboutFolder();
  AboutFolder(const AboutFolder&) = delete;
  AboutFolder& operator=(const AboutFolder&) = delete;

  // Removes the folder with its content, if it was made.
  void remove();

  std::mutex mu;     // leaf
  std::string path;  // empty: not made (or removed)
};

struct AboutState {
  AboutFolder folder;
  // The names of the customer networks this machine has joined, for the network section; empty
  // when there are none or they cannot be listed. Set by the wiring (connectFeatures).
  std::function<std::vector<std::string>(App&)> joinedNetworkNames;
};

}  // namespace vt
