// The management server's list of customer VPN networks, and the menu rows made from it.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "features/vpn/vpn_networks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vt::vpnNetwork> rows;
  if (!vt::decodeVPNNetworks(std::string(vt::fuzz::text(data, size)), rows).empty()) return 0;
  for (const auto& n : rows) {
    (void)vt::vpnNetworkLabel(n);
    (void)vt::vpnRouteListText(n.routes);
  }
  (void)vt::vpnNetworksHash(rows);
  return 0;
}
