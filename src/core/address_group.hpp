#pragma once
// The group a source address belongs to, for the shares outside input draws from. Addresses
// are cheap in blocks: one host can hold a whole IPv6 /64 and more, a rented IPv4 range spans
// neighbours. So shares and eviction compare groups, not addresses:
//   - public IPv4 by its /24 (narrow) or /16 (wide), public IPv6 by its /48 or /32;
//   - loopback, private, shared (carrier NAT) and link-local ranges by the whole address:
//     their neighbours are the operator's own machines, not one outsider's;
//   - an IPv4-mapped IPv6 address as the IPv4 address it carries.
// Text that is not an address is its own group.
#include <string>
#include <string_view>

namespace tesmir {

enum class GroupWidth : unsigned char { Narrow, Wide };

std::string address_group(std::string_view ip, GroupWidth width = GroupWidth::Narrow);

}  // namespace tesmir
