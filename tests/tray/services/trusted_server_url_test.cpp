/*
 * Table test for trustedServerURL(server, candidate). A candidate passes only when it is an
 * absolute http or https URL with the same scheme, host and port as the server. Scheme and host
 * are compared without regard to letter case, while path, query, fragment and userinfo are
 * ignored. Lookalike hosts, port 443 spelt out against none, backslashes in any position, control
 * characters, relative or scheme-relative forms, and an empty or scheme-less server are all
 * rejected.
 */
#include "services/trusted_server_url.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(TrustedServerURL, Table) {
  // One row per case: name labels a failure, and want is the expected result for the server and
  // candidate pair.
  struct Case {
    const char* name;
    std::string server, candidate;
    bool want;
  } cases[] = {
      {"same origin, other path", "https://rmm.example.com", "https://rmm.example.com/tickets/7?t=abc#x",
       true},
      {"server with trailing slash and path", "https://rmm.example.com/base/",
       "https://rmm.example.com/other", true},
      {"letter case of scheme and host", "https://RMM.Example.com", "HTTPS://rmm.example.COM/launch", true},
      {"same explicit port", "http://rmm.example.com:8080", "http://rmm.example.com:8080/x", true},
      {"userinfo on the candidate is not compared", "https://rmm.example.com",
       "https://someone@rmm.example.com/x", true},
      {"other host", "https://rmm.example.com", "https://evil.example.com/x", false},
      {"subdomain of the server", "https://rmm.example.com", "https://rmm.example.com.evil.net/x", false},
      {"server name as userinfo", "https://rmm.example.com", "https://rmm.example.com@evil.net/x", false},
      {"other port", "https://rmm.example.com", "https://rmm.example.com:8443/x", false},
      {"explicit default port differs from none", "https://rmm.example.com", "https://rmm.example.com:443/x",
       false},
      {"other scheme", "https://rmm.example.com", "http://rmm.example.com/x", false},
      {"scheme not http or https", "ftp://rmm.example.com", "ftp://rmm.example.com/x", false},
      {"javascript", "https://rmm.example.com", "javascript:alert(1)", false},
      {"backslash before the host", "https://rmm.example.com", "https://evil.net\\@rmm.example.com/", false},
      {"backslash after the host", "https://rmm.example.com", "https://rmm.example.com\\@evil.net/", false},
      {"backslashes for slashes", "https://rmm.example.com", "https:\\\\rmm.example.com/x", false},
      {"empty candidate", "https://rmm.example.com", "", false},
      {"empty server", "", "https://rmm.example.com/x", false},
      {"server without scheme", "rmm.example.com", "https://rmm.example.com/x", false},
      {"relative candidate", "https://rmm.example.com", "/tickets/7", false},
      {"scheme-relative candidate", "https://rmm.example.com", "//rmm.example.com/x", false},
      {"control character", "https://rmm.example.com", "https://rmm.example.com/\n", false},
  };
  // Each row streams its name so a failing expectation shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(trustedServerURL(c.server, c.candidate), c.want) << c.name;
}

}  // namespace
}  // namespace vt
