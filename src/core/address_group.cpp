#include "core/address_group.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tesmir {

namespace {

bool local_v4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64);
}

std::string v4_text(const std::array<std::uint8_t, 4>& a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, a.data(), buf, sizeof buf);
  return buf;
}

std::string group_v4(std::array<std::uint8_t, 4> a, GroupWidth width) {
  if (local_v4(a)) return v4_text(a);
  const int bits = width == GroupWidth::Narrow ? 24 : 16;
  if (bits == 16) a[2] = 0;
  a[3] = 0;
  return v4_text(a) + "/" + std::to_string(bits);
}

}  // namespace

std::string address_group(std::string_view ip, GroupWidth width) {
  char text[INET6_ADDRSTRLEN + 1];
  if (ip.empty() || ip.size() >= sizeof text) return std::string(ip);
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = '\0';
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text, v4.data()) == 1) return group_v4(v4, width);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text, v6.data()) != 1) return std::string(ip);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.data(), kMapped, sizeof kMapped) == 0) return group_v4({v6[12], v6[13], v6[14], v6[15]}, width);
  char buf[INET6_ADDRSTRLEN];
  const bool loopback = std::all_of(v6.begin(), v6.end() - 1, [](std::uint8_t b) { return b == 0; }) && v6[15] == 1;
  const bool unique_local = (v6[0] & 0xFE) == 0xFC;
  const bool link_local = v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80;
  if (loopback || unique_local || link_local) {
    ::inet_ntop(AF_INET6, v6.data(), buf, sizeof buf);
    return buf;
  }
  const int bits = width == GroupWidth::Narrow ? 48 : 32;
  std::fill(v6.begin() + bits / 8, v6.end(), std::uint8_t{0});
  ::inet_ntop(AF_INET6, v6.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace tesmir
