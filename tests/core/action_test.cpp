// The action enumeration as a whole: every tag's zero payload, the tag refusals, the ordinal
// probe, the verb-name lists, the encoder's bytes, the deep copy and the memory that decoded
// actions cost.
#include "core/action.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/actions/all.hpp"
#include "core/transaction.hpp"
#include "core/random_value.hpp"
#include "core/verb_harness.hpp"
#include "crypto/blake3.hpp"
#include "support/allocation_probe.hpp"

TESMIR_DEFINE_ALLOCATION_PROBE()

namespace tesmir {
namespace {

using test::action_refusal;
using test::zero_action;

// Zero bytes are the smallest value of every verb: every number zero, every option absent,
// every list and text empty, every enumeration at index 0. The ordinal probe relies on each
// such payload fitting in 8,192 bytes.
TEST(Action, EveryTagDecodesFromZerosAndNamesItsVerb) {
  std::size_t longest = 0;
  std::vector<std::uint32_t> longest_tags;
  for (std::uint32_t tag = 0; tag < ACTION_COUNT; ++tag) {
    const std::size_t len = test::expect_decodes_from_zeros(tag);
    EXPECT_EQ(zero_action(tag).verb_name(), ACTION_VERB_NAMES[tag]);
    if (len > longest) {
      longest = len;
      longest_tags.clear();
    }
    if (len == longest) longest_tags.push_back(tag);
  }
  EXPECT_EQ(longest, 659u);
  EXPECT_EQ(longest_tags, (std::vector<std::uint32_t>{227, 228}));
  for (std::uint32_t tag : {14u, 77u, 78u}) EXPECT_EQ(action_serialized_size(zero_action(tag)), 12u) << tag;
  EXPECT_EQ(action_serialized_size(zero_action(129)), 4u);
}

TEST(Action, TagRefusals) {
  const Bytes withdraw = {0x81, 0, 0, 0, 0xff};
  wire::Reader r(withdraw);
  Action a;
  decode_action(r, a);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(a.verb_name(), "WithdrawOperatorEnrollment");
  EXPECT_EQ(r.position(), 4u);

  EXPECT_EQ(action_refusal(Bytes{0xeb, 0, 0, 0}), "invalid value: integer `235`, expected variant index 0 <= i < 235");
  EXPECT_EQ(action_refusal(Bytes{0xff, 0xff, 0xff, 0xff}),
            "invalid value: integer `4294967295`, expected variant index 0 <= i < 235");
  EXPECT_EQ(action_refusal(Bytes{0x81, 0, 0}), test::kEndOfInput);
  // The budgeted reading refuses the same tags with the same texts.
  EXPECT_EQ(action_refusal(Bytes{0xeb, 0, 0, 0}, wire::ReadMode::Bounded),
            "invalid value: integer `235`, expected variant index 0 <= i < 235");
}

TEST(Action, OrdinalProbeAsksTheDecoder) {
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) EXPECT_EQ(action_variant_at_ordinal(o), ACTION_VERB_NAMES[o]);
  EXPECT_EQ(action_variant_at_ordinal(234), "LineageCovenant");
  EXPECT_EQ(action_variant_at_ordinal(235), std::nullopt);
  EXPECT_EQ(action_variant_at_ordinal(0xffffffffu), std::nullopt);
}

TEST(Action, KnownVerbNamesAndSchemaDigest) {
  const std::set<std::string_view> known(KNOWN_VERB_NAMES.begin(), KNOWN_VERB_NAMES.end());
  EXPECT_EQ(known.size(), ACTION_COUNT);
  EXPECT_EQ(known, std::set<std::string_view>(ACTION_VERB_NAMES.begin(), ACTION_VERB_NAMES.end()));
  std::size_t differ = 0;
  for (std::size_t i = 0; i < ACTION_COUNT; ++i) differ += KNOWN_VERB_NAMES[i] != ACTION_VERB_NAMES[i];
  EXPECT_EQ(differ, 209u);
  EXPECT_EQ(KNOWN_VERB_NAMES[5], "TimeLockExtend");
  EXPECT_EQ(ACTION_VERB_NAMES[86], "TimeLockExtend");

  std::string joined;
  for (std::size_t i = 0; i < ACTION_COUNT; ++i) {
    if (i) joined.push_back('\0');
    joined += KNOWN_VERB_NAMES[i];
  }
  EXPECT_EQ(compute_schema_digest(), crypto::blake3(joined));
}

// The first four bytes of an encoded action are its tag, and the bytes do not depend on the
// capacity of the buffer they are written into.
TEST(Action, EncodingBeginsWithTheTag) {
  test::Rng rng(0x7a9);
  for (std::uint32_t tag = 0; tag < ACTION_COUNT; ++tag) {
    const Action a = test::random_action(rng, tag);
    const Bytes exact = encode_action_bytes(a);
    Bytes grown;
    wire::Writer w(grown);
    encode_action(w, a);
    ASSERT_EQ(grown, exact) << tag;
    std::uint32_t read;
    std::memcpy(&read, exact.data(), 4);
    ASSERT_EQ(read, tag);
  }
  const Bytes invoice = encode_action_bytes(zero_action(24));
  EXPECT_EQ(Bytes(invoice.begin(), invoice.begin() + 4), (Bytes{0x18, 0, 0, 0}));
  EXPECT_EQ(encode_action_bytes(zero_action(0))[0], 0x00);
  EXPECT_EQ(encode_action_bytes(zero_action(41))[0], 0x29);
  EXPECT_EQ(encode_action_bytes(zero_action(234))[0], 0xea);
  EXPECT_EQ(encode_action_bytes(zero_action(129)), (Bytes{0x81, 0, 0, 0}));
}

TEST(Action, CloneOwnsEverything) {
  TimeLockCreate lock;
  lock.recipient = Bytes(1312, 0xab);
  lock.memo = "";
  lock.transferable = transfer_flag::Restricted{};
  lock.transfer_history = std::vector<TransferRecord>(2);
  lock.ext = Bytes{};
  Action source = lock;
  test::AllocationProbe copying;
  Action copy = source.clone();
  EXPECT_GE(copying.largest(), 1312u);  // the key is a buffer of the copy's own
  ASSERT_TRUE(copy == source);
  const Bytes before = encode_action_bytes(copy);
  source.get_if<TimeLockCreate>()->recipient[0] = 0;
  source.get_if<TimeLockCreate>()->transfer_history->clear();
  EXPECT_FALSE(copy == source);
  source = Action{};
  EXPECT_EQ(encode_action_bytes(copy), before);
  EXPECT_TRUE(copy.get_if<TimeLockCreate>()->memo.has_value());
  EXPECT_TRUE(copy.get_if<TimeLockCreate>()->ext.has_value());

  // The portfolio request sits in an allocation of its own; the copy has its own.
  Action execute = AnchorPortfolioExecute{};
  Action execute_copy = execute.clone();
  EXPECT_NE(execute.get_if<AnchorPortfolioExecute>()->request.get(),
            execute_copy.get_if<AnchorPortfolioExecute>()->request.get());
  EXPECT_TRUE(execute == execute_copy);

  // A verb of fixed-width fields copies without allocating, and so does a transfer without a
  // memo; so does an empty action list.
  EnrollOperator enroll;
  enroll.bond_velkins = 5;
  const Action fixed = enroll;
  Transfer plain;
  plain.amount = 7;
  plain.payment_reference.emplace().fill(0x5a);
  const Action transfer = plain;
  const std::vector<Action> none;
  {
    test::AllocationProbe probe;
    Action fixed_copy = fixed.clone();
    Action transfer_copy = transfer;
    std::vector<Action> none_copy = none;
    EXPECT_EQ(probe.largest(), 0u);
    EXPECT_TRUE(fixed_copy == fixed);
    EXPECT_TRUE(transfer_copy == transfer);
  }
  EXPECT_EQ(detail::action_footprint(transfer), sizeof(Action));

  // A payload held apart moves by its address, without allocating; the action moved from
  // stays usable.
  Action held = lock;
  ASSERT_GT(detail::action_footprint(held), sizeof(Action));
  const TimeLockCreate* address = held.get_if<TimeLockCreate>();
  {
    test::AllocationProbe probe;
    Action moved = std::move(held);
    EXPECT_EQ(moved.get_if<TimeLockCreate>(), address);
    Action assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get_if<TimeLockCreate>(), address);
    EXPECT_EQ(probe.largest(), 0u);
    EXPECT_TRUE(assigned == Action(lock));
    EXPECT_EQ(encode_action_bytes(moved).size(), action_serialized_size(moved));
  }
  held = Action(lock);
  EXPECT_TRUE(held == Action(lock));
  // A list of actions copies once, to exactly its length, in order.
  const std::vector<Action> three = {Action(enroll), zero_action(129), Action(lock)};
  const std::vector<Action> three_copy = three;
  EXPECT_EQ(three_copy.capacity(), 3u);
  EXPECT_TRUE(three_copy == three);
}

TEST(Action, ListReservesAtMostOneMebibyte) {
  Bytes in(8, 0);
  in[5] = 1;  // 2^40 actions
  in.insert(in.end(), {0x81, 0, 0, 0});
  test::AllocationProbe probe;
  auto d = wire::decode<std::vector<Action>>(in);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().detail, test::kEndOfInput);
  EXPECT_LE(probe.largest(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace tesmir

namespace tesmir {
namespace {

// Memory in step with the input. An action whose encoding is its four-byte tag alone still
// occupies a whole Action (48 bytes of memory per byte of input at 192 bytes), and a list's
// reservation ahead of a hostile count costs at most the same per unread byte; a payload held
// apart adds its allocation, at most 19 bytes per byte of its zero encoding (TimeLockCreate:
// 2,016 bytes for 107). So decoding zero values, one action or a list of them, complete or
// cut short, allocates less than 48 + 19 < 72 bytes per byte of input; a larger slot or a
// wider payload that breaks that is caught here.
constexpr std::size_t kBytesPerInputByte = 72;

Bytes zero_list(const std::vector<std::uint32_t>& tags, std::size_t repeat, std::uint64_t declared) {
  Bytes in = wire::encode(declared);
  for (std::size_t i = 0; i < repeat; ++i)
    for (std::uint32_t tag : tags) {
      const Bytes one = encode_action_bytes(zero_action(tag));
      in.insert(in.end(), one.begin(), one.end());
    }
  return in;
}

TEST(Action, EveryVerbCostsMemoryInStepWithItsEncoding) {
  for (std::uint32_t tag = 0; tag < ACTION_COUNT; ++tag) {
    const Bytes in = encode_action_bytes(zero_action(tag));
    Action a;
    std::size_t allocated = 0;
    {
      test::AllocationProbe probe;
      wire::Reader r(in);
      decode_action(r, a);
      allocated = probe.total();
      ASSERT_TRUE(r.ok()) << tag;
      ASSERT_EQ(r.position(), in.size()) << tag;
    }
    const std::size_t footprint = sizeof(Action) + allocated;
    EXPECT_GE(footprint, detail::action_footprint(a)) << tag;
    EXPECT_LE(footprint, kBytesPerInputByte * in.size()) << a.verb_name() << ": " << footprint << " bytes for "
                                                         << in.size();
  }
}

TEST(Action, ListsCostMemoryInStepWithTheirInput) {
  std::vector<std::uint32_t> every(ACTION_COUNT);
  for (std::uint32_t tag = 0; tag < ACTION_COUNT; ++tag) every[tag] = tag;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> tags;
    std::size_t repeat;
  };
  // Each list stays under the body cap, so it decodes.
  const Case cases[] = {
      {"every verb", every, 3},
      {"bare tags", {129}, 50'000},
      {"bare tags and one-byte payloads", {129, 99}, 20'000},
      {"the widest payload", {1}, 2'000},
  };
  // The reservation ahead of decoding is at most 720 actions; beyond it the list grows as it
  // decodes (geometric growth: the final buffer is under twice the list, and all buffers
  // together under four times it).
  constexpr std::size_t kReserved = 720;
  for (const Case& c : cases) {
    const std::size_t n = c.tags.size() * c.repeat;
    const Bytes in = zero_list(c.tags, c.repeat, n);
    ASSERT_LE(in.size() - 8, MAX_TX_BODY_BYTES) << c.name;
    const std::size_t buffer_bound = 2 * std::max(n, kReserved) * sizeof(Action);
    {
      test::AllocationProbe probe;
      auto d = wire::decode<std::vector<Action>>(in);
      ASSERT_TRUE(d) << c.name << ": " << d.error().detail;
      EXPECT_EQ(d->size(), n) << c.name;
      EXPECT_LE(probe.largest(), buffer_bound) << c.name;
      EXPECT_LE(probe.total(), 2 * buffer_bound + kBytesPerInputByte * in.size()) << c.name;
    }
    {
      // A count far beyond the input costs no more than the actions actually sent.
      Bytes hostile = in;
      hostile[5] = 1;  // 2^40 more actions
      test::AllocationProbe probe;
      auto d = wire::decode<std::vector<Action>>(hostile);
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().detail, test::kEndOfInput) << c.name;
      EXPECT_LE(probe.largest(), buffer_bound) << c.name;
      EXPECT_LE(probe.total(), 2 * buffer_bound + kBytesPerInputByte * in.size()) << c.name;
    }
  }
}

// A 4 MiB input of bare tags declaring 2^40 actions: the list is refused with admission's
// own body-size refusal as soon as its actions pass the cap, and what was allocated by then is
// bounded by the cap, not by the input or the count (a reservation of remaining/4 actions
// would have taken over 200 MB here).
TEST(Action, AHostileFourMebibyteListIsRefusedAtTheBodyCap) {
  const std::size_t repeat = (std::size_t{4} << 20) / 4;
  const Bytes in = zero_list({129}, repeat, std::uint64_t{1} << 40);
  ASSERT_GE(in.size(), std::size_t{4} << 20);
  test::AllocationProbe probe;
  auto d = wire::decode<std::vector<Action>>(in);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().detail, TesmirError::TransactionBodyTooLarge(MAX_TX_BODY_BYTES, MAX_TX_BODY_BYTES + 4).message());
  const std::size_t decoded_bound = 2 * (MAX_TX_BODY_BYTES / 4 + 1) * sizeof(Action);
  EXPECT_LE(probe.largest(), decoded_bound);
  EXPECT_LE(probe.total(), 2 * decoded_bound);

  // The transaction decoder and the stored-vertex decoder read the list the same way.
  Transaction tx;
  tx.actions.assign(MAX_TX_BODY_BYTES / 5 + 1, Action(SetSpendLock{true}));
  auto back = decode_wire(encode_transaction_wire(tx));
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message().find("transaction body too large"), std::string::npos) << back.error().message();
}

}  // namespace
}  // namespace tesmir
