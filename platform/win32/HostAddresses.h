// What the resolver and the network interfaces say about addresses (getaddrinfo and
// GetAdaptersAddresses on Windows; getaddrinfo and getifaddrs here). Addresses travel as
// numeric text in inet_ntop's form ("127.0.0.1", "::1"); an IPv4-mapped IPv6 address
// ("::ffff:10.0.0.1") is read as its IPv4 address.
#pragma once

#include <string>
#include <vector>

namespace platform::win32 {

// True when `address` (numeric text) is one of this machine's own: 127.0.0.1, ::1, or an
// address of one of its network interfaces, read at the call. The rest of 127.0.0.0/8 is not
// own unless an interface carries it: such addresses stand in for other hosts (tests serve
// "another server" on 127.0.0.2), and this server reaches itself at 127.0.0.1. Any text that
// is not a numeric address is not own.
bool IsOwnAddress(const std::string& address);

// The numeric addresses `host` resolves to for a TCP connection (an address literal gives
// itself, without brackets), in the resolver's order, without duplicates. False, with
// `addresses` empty, when the name does not resolve.
bool ResolveHostAddresses(const std::string& host, std::vector<std::string>& addresses);

}  // namespace platform::win32
