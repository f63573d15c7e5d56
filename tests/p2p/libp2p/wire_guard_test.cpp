// The length check that runs before protobuf parses a peer's RPC: hostile nesting is refused,
// real traffic and anything the library accepts is not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "gossipsub_rpc.pb.h"
#include "p2p/libp2p/gossipsub.hpp"
#include "p2p/libp2p/wire_guard.hpp"

namespace tesmir::libp2p {
namespace wire_guard_cases {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A field that maps to this empty shape is a nested message with no message fields of its own to
// descend into. The tables are built from the innermost outwards, because each one stores the
// address of a shape already defined.
constexpr WireShape kLeaf{};
constexpr std::pair<std::uint32_t, const WireShape*> kPruneFields[] = {{2, &kLeaf}};
constexpr WireShape kPrune{kPruneFields};
constexpr std::pair<std::uint32_t, const WireShape*> kControlFields[] = {{1, &kLeaf}, {2, &kLeaf}, {3, &kLeaf}, {4, &kPrune}};
constexpr WireShape kControl{kControlFields};
constexpr std::pair<std::uint32_t, const WireShape*> kRpcFields[] = {{1, &kLeaf}, {2, &kLeaf}, {3, &kControl}};
constexpr WireShape kRpc{kRpcFields};

// The reference for both tests: a fresh message each call, so nothing carries over from an earlier
// parse.
bool library_parses(const Bytes& b) {
  pb::PubsubRpc m;
  return m.ParseFromArray(b.data(), static_cast<int>(b.size()));
}

// Fills subscriptions, a message and the control lists, so random edits can hit length bytes at
// several nesting depths.
Bytes sample_rpc() {
  Rpc rpc;
  rpc.subscriptions = {{true, "t"}, {false, "other"}};
  RpcMessage m;
  m.from = Bytes(38, 7);
  m.data = Bytes{1, 2, 3};
  m.seqno = Bytes(8, 1);
  m.topic = "t";
  m.signature = Bytes(64, 9);
  rpc.messages.push_back(m);
  rpc.ihave.push_back({"t", {"id-1", "id-2"}});
  rpc.iwant = {"id-3"};
  rpc.graft = {"t"};
  rpc.prune.push_back({"t", std::uint64_t{60}});
  return rpc_encode(rpc);
}

TEST(WireGuard, CasesByHand) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool fits;
  };
  // A tag byte is the field number times eight plus the wire type: 0x1a is field 3 and 0x22 field
  // 4, both length-delimited, while 0x2b opens group 5, 0x2c closes it and 0x34 would close group
  // 6.
  const Case cases[] = {
      {"empty message", {}, true},
      {"a subscription", {0x0a, 0x03, 0x12, 0x01, 't'}, true},
      {"a string past the end of the whole body", {0x0a, 0x03, 0x12, 0x05, 't'}, false},
      // A subscription claiming two bytes more than the body holds, its topic claiming a
      // gigabyte: the shape the library would reserve 50 MB for.
      {"a message past the end of the body", {0x0a, 0x09, 0x12, 0x86, 0x80, 0x80, 0x80, 0x04, 't'}, false},
      // The control message fits the body; the prune inside it claims more than the control holds.
      {"a nested message past its parent", {0x1a, 0x04, 0x22, 0x09, 0x0a, 0x01, 0x00, 0x00}, false},
      {"the same prune inside its parent", {0x1a, 0x04, 0x22, 0x02, 0x0a, 0x00}, true},
      {"an unknown field of another wire type", {0x10, 0x10, 0x0a, 0x00}, true},
      {"a non-minimal varint", {0x08, 0x81, 0x80, 0x00}, true},
      {"a truncated varint", {0x08, 0x81}, false},
      {"a truncated fixed64", {0x09, 1, 2, 3}, false},
      {"field number zero", {0x00, 0x01}, false},
      {"wire type 7", {0x0f}, false},
      {"a group with a field in it", {0x2b, 0x08, 0x01, 0x2c}, true},
      {"a group that never ends", {0x2b, 0x08, 0x01}, false},
      {"an end tag with no group", {0x2c}, false},
      {"a group ended by another field's tag", {0x2b, 0x34}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_lengths_fit(c.bytes, kRpc), c.fits) << c.what;
    if (!c.fits) {
      // Checked one way only: fitting lengths do not promise that the library will parse the
      // bytes.
      EXPECT_FALSE(library_parses(c.bytes)) << c.what << ": refused, so the library must refuse it too";
    }
  }
  EXPECT_TRUE(wire_lengths_fit(sample_rpc(), kRpc));
}

TEST(WireGuard, RefusesNothingTheLibraryAccepts) {
  const Bytes base = sample_rpc();
  // The fixed seed makes every run repeat the same edits, so a reported round can be reproduced.
  std::mt19937_64 rng(29);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insert append; overwrite and erase skip
      // that position.
      const std::size_t at = rng() % (b.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < b.size()) b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        default:
          if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    if (!wire_lengths_fit(b, kRpc)) {
      ++refused;
      ASSERT_FALSE(library_parses(b)) << "round " << round;
    }
  }
  // Without this floor, a check that accepted everything would pass the loop without asserting
  // once.
  EXPECT_GT(refused, 1000);
}

TEST(WireGuard, TheRouterRefusesTheHostileRpcBeforeParsing) {
  // After a varint field, 0x0a opens a subscription whose length bytes f6 ff ff 4f decode to
  // 167772150, with only seven bytes left.
  const Bytes hostile{0x10, 0x10, 0x0a, 0xf6, 0xff, 0xff, 0x4f, 0x10, 0x0a, 0xc0, 0xff, 0xff, 0x4f, 0x10};
  const auto r = rpc_decode(hostile);
  // Fatal, because the next line reads an error that exists only on failure.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "gossipsub: RPC does not decode");
}

}  // namespace
}  // namespace wire_guard_cases
}  // namespace tesmir::libp2p
