/*
 * Checks isOpenableWebURL against a table. Only http or https in any letter case is accepted, with
 * a non-empty host and no leading blank. Spaces, backslashes, newlines and other control bytes are
 * rejected anywhere in the address.
 */
#include "features/selfservice/user_output.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(OpenableWebURL, OnlyHttpAddressesWithAHostAndNothingToSplitThem) {
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"https://rmm.example.com/t/1?once=x", true},
      {"HTTP://rmm.example.com", true},
      {"https://", false},
      {"ftp://rmm.example.com", false},
      {"-a Terminal https://x.example", false},
      {" https://rmm.example.com", false},
      {"https://rmm.example.com/a b", false},
      {"https://rmm.example.com\\@evil.net", false},
      {"https://rmm.example.com/\n-a", false},
      {"https://rmm.example.com/\x01", false},
      {"https://rmm.example.com/\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOpenableWebURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vt
