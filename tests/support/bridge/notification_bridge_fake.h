// Recording stand-in for the native clickable notification. Give a context the fake's address as
// its native status item (app->nativeStatusItem = &fake); every clickable notification is recorded
// there, and click() plays the user's click back into the portable side.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

class NotificationBridgeFake {
 public:
  struct Shown {
    void* ctx = nullptr;
    std::string title, body, url;  // after the native side's defaults for null texts
  };
  void record(Shown s);
  std::vector<Shown> shown();
  // The user clicks the i-th notification: vt_tray_notification_clicked with its context and URL.
  void click(size_t i);

 private:
  std::mutex mu_;
  std::vector<Shown> shown_;
};

}  // namespace vt::test
