// Which clients share one share of the connection places.
#pragma once

#include <string>
#include <string_view>

namespace host::net {

// The key a client's connections are counted under (HttpServer's per-address share):
//   an IPv4 address as it is                        "192.0.2.7"
//   an IPv6 address by its /64 network              "2001:db8:0:1::/64"
//   an IPv4-mapped IPv6 address as its IPv4 address "::ffff:192.0.2.7" -> "192.0.2.7"
// A /64 is what one host or one site is handed: a client picks a new address in it at will (its
// privacy addresses do so on their own), so counting exact IPv6 addresses would give one client
// as many shares as it likes. A dual-stack listener sees its IPv4 clients as mapped addresses;
// they count as the same clients as on an IPv4 listener. A zone (fe80::1%eth0) is not part of
// the key. Text that is no address is its own key.
std::string AddressGroupOf(std::string_view address);

}  // namespace host::net
