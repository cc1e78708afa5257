/*
 * Reduces a client's textual address to a grouping key, with one return for each kind of address.
 */
#include "host/net/ClientAddress.h"

#include <boost/asio/ip/address.hpp>

namespace host::net {

std::string AddressGroupOf(std::string_view address) {
  boost::system::error_code ec;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Bytes 0 to 7 are the network: 2001:db8:0:1:2:3:4:5 becomes 2001:db8:0:1::/64. Rebuilding from
  // bytes alone also drops any scope id.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace host::net
