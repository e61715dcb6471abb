// Waiting (really) for the effects of a background task that the fake clock has woken.
#pragma once

#include <chrono>
#include <thread>

namespace vt::test {

// Polls pred every 10 ms for up to five seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vt::test
