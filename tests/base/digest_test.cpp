/*
 * Checks sha256Hex against fixed known digests, including an empty input, a million-byte input and
 * one with a NUL in the middle. Four threads run every case at once, so the shared lookup of the
 * digest implementation is hit concurrently.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vt {
namespace {

TEST(Digest, SHA256KnownAnswersFromManyThreads) {
  struct Case {
    std::string data;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  // The digest implementation is looked up once and then shared by every caller.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // A failure prints only the input's size, because the input may be a megabyte long or hold a
      // NUL.
      for (const Case& c : cases) EXPECT_EQ(sha256Hex(c.data), c.hex) << c.data.size();
    });
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vt
