/*
 * Checks how the peer-recovery settings are read from the environment: the two on/off switches,
 * the port with its fallback, and the listen address in each mode. Each case builds an Env from a
 * literal map and compares the parser's result with the expected value.
 */
#include "features/peer/peer_settings.h"

#include <gtest/gtest.h>

#include "services/app.h"

namespace vt {
namespace {

TEST(PeerSettings, SwitchesTakeOneTwoThreeWordsTrimmedInAnyCase) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true},  {"true", true}, {"  YES\t", true},     {"True", true}, {"on", false},
               {"0", false}, {"", false},    {"yes please", false}, {"11", false}};
  for (const auto& c : cases) {
    const Env env = Env::fromMap({{"VT_TRAY_PEER_RECOVERY", c.value}, {"VT_TRAY_PEER_LOCALHOST", c.value}});
    EXPECT_EQ(peerRecoveryEnabled(env), c.on) << '"' << c.value << '"';
    EXPECT_EQ(peerRecoveryLocalhostOnly(env), c.on) << '"' << c.value << '"';
  }
  const Env unset = Env::fromMap({});
  EXPECT_FALSE(peerRecoveryEnabled(unset));
  EXPECT_FALSE(peerRecoveryLocalhostOnly(unset));
}

TEST(PeerSettings, PortInRangeElseTheDefault) {
  const struct {
    const char* value;
    int port;
  } cases[] = {{"8080", 8080},
               {" 8080 ", 8080},
               {"1", 1},
               {"65535", 65535},
               {"0", 48622},
               {"70000", 48622},
               {"-1", 48622},
               {"http", 48622},
               {"80x", 48622},
               {"", 48622},
               {"99999999999999999999", 48622}};
  for (const auto& c : cases)
    EXPECT_EQ(peerRecoveryPort(Env::fromMap({{"VT_TRAY_PEER_PORT", c.value}})), c.port)
        << '"' << c.value << '"';
  EXPECT_EQ(peerRecoveryPort(Env::fromMap({})), 48622);
}

TEST(PeerSettings, ListenAddressFollowsLocalhostMode) {
  EXPECT_EQ(peerRecoveryListenAddr(Env::fromMap({{"VT_TRAY_PEER_LOCALHOST", "1"}}), 9000), "127.0.0.1:9000");
  // Outside localhost mode the host part is left empty, as in ":48622".
  EXPECT_EQ(peerRecoveryListenAddr(Env::fromMap({}), 48622), ":48622");
}

}  // namespace
}  // namespace vt
