#pragma once
// Header segments mined by the tests themselves at the easiest difficulty (bits 207fffff:
// about one nonce in two passes), each block holding the one transaction whose id is its
// merkle root.
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "foreign/header.hpp"

namespace tesmir::test {

inline constexpr std::uint32_t kEasyBits = 0x207fffff;

inline void put_u32(foreign::Header& h, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The first header from `nonce` on whose proof of work meets `bits` under `kind`.
inline foreign::Header mine_header(const foreign::Hash32& prev, const foreign::Hash32& merkle_root,
                                   foreign::ChainKind kind, std::uint32_t time, std::uint32_t bits = kEasyBits,
                                   std::uint32_t nonce = 0) {
  foreign::Header h{};
  put_u32(h, 0, 0x20000000);
  std::copy(prev.begin(), prev.end(), h.begin() + 4);
  std::copy(merkle_root.begin(), merkle_root.end(), h.begin() + 36);
  put_u32(h, 68, time);
  put_u32(h, 72, bits);
  for (;; ++nonce) {
    put_u32(h, 76, nonce);
    if (foreign::check_header_pow(h, kind)) return h;
  }
}

// A pseudo transaction id for block i of a segment.
inline foreign::Hash32 txid_for(std::size_t i) {
  foreign::Hash32 t{};
  for (std::size_t k = 0; k < 32; ++k) t[k] = static_cast<std::uint8_t>(0x40 + i * 7 + k);
  t[0] = static_cast<std::uint8_t>(i);
  t[1] = static_cast<std::uint8_t>(i >> 8);
  return t;
}

// n linked headers; block i holds the single transaction txid_for(i) unless `roots` gives
// its merkle root.
inline std::vector<foreign::Header> mine_segment(foreign::ChainKind kind, std::size_t n,
                                                 const std::vector<foreign::Hash32>& roots = {},
                                                 foreign::Hash32 prev = {}) {
  std::vector<foreign::Header> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const foreign::Hash32 root = i < roots.size() ? roots[i] : txid_for(i);
    out.push_back(mine_header(prev, root, kind, 1700000000 + static_cast<std::uint32_t>(i) * 600));
    prev = foreign::header_identity_hash(out.back());
  }
  return out;
}

inline std::vector<std::string> hex_list(const std::vector<foreign::Header>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(crypto::hex_encode(h));
  return out;
}

inline foreign::Header header_from_hex(std::string_view hex) {
  foreign::Header h{};
  auto r = crypto::hex_decode_into(hex, h);
  if (!r) throw std::runtime_error("bad header hex in a test");
  return h;
}

}  // namespace tesmir::test
