// What a hostile submission body costs before it is refused: 10 MiB of hex holding a
// transaction of minimal actions. The decoder refuses the action list once it passes the
// body cap, so the decoding allocates a small fraction of the body.
#include <gtest/gtest.h>

#include "core/transaction_record.hpp"
#include "crypto/encoding.hpp"
#include "support/allocation_probe.hpp"

TESMIR_DEFINE_ALLOCATION_PROBE()

namespace tesmir::rpc {
namespace {

TEST(SubmissionMemory, TenMebibytesOfMinimalActionsCostLittleToRefuse) {
  Transaction tx;
  tx.actions.emplace_back();
  const std::size_t one = encode_transaction_wire(tx).size();
  tx.actions.clear();
  const std::size_t per_action = encode_transaction_wire([] {
                                   Transaction t;
                                   t.actions.resize(2);
                                   return t;
                                 }()).size() -
                                 one;
  ASSERT_GT(per_action, 0u);
  tx.actions.resize((5 * 1024 * 1024) / per_action);  // 5 MiB of wire bytes: 10 MiB of hex
  const std::string hex = crypto::hex_encode(encode_transaction_wire(tx));
  tx.actions = {};
  ASSERT_GE(hex.size(), 10u * 1024 * 1024 - 2 * per_action);

  tesmir::test::AllocationProbe probe;
  auto bytes = crypto::hex_decode(hex);  // the submission path decodes the hex first
  ASSERT_TRUE(bytes);
  const std::size_t after_hex = probe.total();
  auto decoded = decode_wire(*bytes);
  const std::size_t decode_cost = probe.total() - after_hex;
  EXPECT_FALSE(decoded);
  EXPECT_NE(decoded.error().message().find("body"), std::string::npos) << decoded.error().message();
  // Below half of the 5 MiB of bytes, far from the hundreds of MB the list would take.
  EXPECT_LT(decode_cost, bytes->size() / 2) << decode_cost;
  std::printf("10 MiB hex of %zu minimal actions: hex decode %zu KiB, refusing decode %zu KiB allocated\n",
              hex.size() / 2 / per_action, after_hex / 1024, decode_cost / 1024);
}

}  // namespace
}  // namespace tesmir::rpc
