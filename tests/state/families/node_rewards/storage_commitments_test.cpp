// Storage commitments as signed child-chain records on the development genesis: the create
// checks, term escrow from the owner's balance, supersession with its retained versions and
// grace, and close with its final day's charge and refund.
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "state/db_trees.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/node_rewards/storage_commitment.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace storage_cases {
namespace {

// Ids and content roots travel in the JSON as hex text, while the stores are read with the b32
// value itself. Using one fill byte for both forms ties a request to the record it made.
std::string hex_of(std::uint8_t fill) { return crypto::hex_encode(b32(fill)); }

// The static helpers turn a JSON document into a storage_commitment record action. Tests send it
// as owner() and read the result back from w.db through stored() and lifecycle(). keys[2] plays
// the stranger where a test needs someone who is not the owner.
struct StorageCommitmentsChain : ChildChainWorld {
  const DevKey& owner() const { return keys[1]; }
  // Builds a create request that passes every check as it stands, so a test changes just the field
  // it is about. The default "TERM_MODE" is a marker of this helper, sent as "REPLACE"; another
  // mode string goes through untouched, valid or not.
  static json::Object create_doc(const std::string& subject, std::string mode = "TERM_MODE") {
    json::Object o;
    o.set("subject_id", subject);
    o.set("mode", mode == "TERM_MODE" ? "REPLACE" : mode);
    o.set("funding", "TERM");
    o.set("size_ceiling_bytes", json::Value(std::uint64_t{1'048'576}));
    o.set("content_root", hex_of(0xa1));
    o.set("escrow_velkins", json::Value(std::uint64_t{1'000'000}));
    o.set("funding_term_years", json::Value(std::uint64_t{1}));
    return o;
  }
  // The record id defaults to the document's own subject_id, because a create is refused when the
  // two differ. Passing record_id makes that mismatch on purpose. The document must hold
  // subject_id as a string, since the lookup is dereferenced unchecked.
  static Action create(const json::Object& doc, std::optional<std::string> record_id = std::nullopt) {
    const std::string subject = doc.find("subject_id")->as_string();
    return record("storage_commitment", record_id.value_or(subject), json::to_string(json::Value(doc)));
  }
  // Operations on an existing commitment name it in the JSON, not in the record id, which is just
  // "op". The extra fields arrive by value, so the loop can move them out of this function's own
  // copy.
  static Action op(std::string operation, const std::string& subject, std::vector<std::pair<std::string, json::Value>> more = {}) {
    json::Object o;
    o.set("operation", std::move(operation));
    o.set("subject_id", subject);
    for (auto& [k, v] : more) o.set(k, std::move(v));
    return record("storage_commitment", "op", json::to_string(json::Value(std::move(o))));
  }
  // A failed read marks the test as failed, while a record that is absent comes back as nullopt
  // without complaint. Callers that use -> on the result need the commitment to exist.
  std::optional<records::StorageCommitmentRecord> stored(std::uint8_t fill) const {
    auto r = state::get_storage_commitment(*w.db, b32(fill));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // An absent lifecycle entry reads as a default-constructed state, without a test failure.
  records::CommitmentLifecycleState lifecycle(std::uint8_t fill) const {
    auto s = state::get_storage_lifecycle(*w.db, b32(fill));
    EXPECT_TRUE(s);
    return s && *s ? **s : records::CommitmentLifecycleState{};
  }
};

TEST_F(StorageCommitmentsChain, CreateChecksInTheirOrder) {
  const std::string s = hex_of(0xab);
  // Starts from a fresh document on every call, so one case's edit does not leak into the next.
  const auto with = [&](auto&& edit) {
    json::Object o = create_doc(s);
    edit(o);
    return o;
  };
  std::string upper = s;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The 0xab
  // fill matters too: its hex has letters, so upper-casing gives a different string, which an
  // all-digit id would not.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    Action action;
    std::string want;
  } cases[] = {
      {create(create_doc(s), upper), "StorageCommitment: record_id must equal subject_id"},
      {create(with([](json::Object& o) { o.set("mode", "RETAIN"); o.set("retention_depth", json::Value(std::uint64_t{4294967296})); })),
       "StorageCommitment: RETAIN mode requires retention_depth > 0"},
      {create(with([](json::Object& o) { o.set("erasure_n", json::Value(std::uint64_t{3})); })),
       "StorageCommitment: erasure params invalid (need 0 < k <= n)"},
      {create(with([](json::Object& o) { o.set("erasure_k", json::Value(std::uint64_t{0})); })),
       "StorageCommitment: erasure params invalid (need 0 < k <= n)"},
      {create(with([](json::Object& o) { o.set("mode", "replace"); })), "invalid commitment mode string: replace"},
      {create(with([](json::Object& o) { o.erase("funding_term_years"); })),
       "StorageCommitment: TERM funding requires funding_term_years > 0"},
      {create(with([](json::Object& o) { o.set("funding", "ENDOWMENT"); o.erase("funding_term_years"); })),
       "StorageCommitment: storage_endowment insufficient"},
      {create(with([](json::Object& o) { o.set("size_ceiling_bytes", json::Value(std::uint64_t{0})); })),
       "StorageCommitment: size_ceiling_bytes must be > 0"},
      // "Close" is not "close": a create, whose subject is missing.
      {record("storage_commitment", "x", "{\"operation\":\"Close\"}"), "StorageCommitment: missing subject_id"},
      {create(with([](json::Object& o) { o.set("mode", "RETAIN"); o.set("retention_depth", json::Value(std::uint64_t{4294967297})); })),
       "ok"},
  };
  // All rows run in sequence against one world, and nearly all use the same subject. The last row
  // can end in "ok" only if the refused creates before it stored nothing under that id.
  for (const auto& c : cases) EXPECT_EQ(outcome(send(owner(), {c.action})), c.want);
  // The depth keeps the low 32 bits of the number sent: 4294967297 is 2^32 + 1 and is stored as 1.
  // The earlier row with 4294967296 has low bits of zero, so it is refused as a depth that is not
  // above 0.
  EXPECT_EQ(stored(0xab)->retention_depth, 1u);
  EXPECT_EQ(outcome(send(owner(), {create(create_doc(s))})), "StorageCommitment: duplicate subject_id");
  // A storage commitment passes with child chains disabled: it is never a namespace record.
  meta("child_chains_enabled", "false");
  EXPECT_EQ(outcome(send(owner(), {create(create_doc(hex_of(0x12)))})), "ok");
}

TEST_F(StorageCommitmentsChain, TermEscrowComesFromTheOwnersBalance) {
  const DevKey& k = owner();
  const Balance held = w.balance_of(k.id);
  json::Object o = create_doc(hex_of(0x21));
  // One unit more than the balance is the smallest escrow that must fail. The same subject is then
  // created with exactly the balance, which tests both sides of the limit and shows that the
  // refusal left no record behind.
  o.set("escrow_velkins", json::Value(static_cast<std::uint64_t>(held + 1)));
  EXPECT_EQ(outcome(send(k, {create(o)})), TesmirError::InsufficientBalance(held + 1, held).message());
  o.set("escrow_velkins", json::Value(static_cast<std::uint64_t>(held)));
  ASSERT_EQ(outcome(send(k, {create(o)})), "ok");
  // Zero here also shows that the transaction took nothing from the owner beyond the escrow.
  EXPECT_EQ(w.balance_of(k.id), 0u);
  EXPECT_EQ(stored(0x21)->escrow_velkins, held);
  EXPECT_EQ(stored(0x21)->owner, k.id);
}

TEST_F(StorageCommitmentsChain, RetainKeepsTheNewestVersionsAndGraceBlocksRollback) {
  const DevKey& k = owner();
  const std::string s = hex_of(0x31);
  json::Object o = create_doc(s, "RETAIN");
  o.set("retention_depth", json::Value(std::uint64_t{2}));
  o.set("content_root", hex_of(0xa0));
  ASSERT_EQ(outcome(send(k, {create(o)})), "ok");
  const auto to = [&](std::uint8_t root, std::uint64_t size) {
    return op("supersede", s, {{"new_content_root", json::Value(hex_of(root))}, {"new_size_bytes", json::Value(size)}});
  };
  ASSERT_EQ(outcome(send(k, {to(0xb0, 10)})), "ok");
  ASSERT_EQ(outcome(send(k, {to(0xc0, 20)})), "ok");
  // The billed size is now the sum of the retained versions, 10 + 20. The ceiling of 1,048,576
  // given at creation no longer counts, because the first supersession moved the original root
  // into grace.
  EXPECT_EQ(stored(0x31)->size_ceiling_bytes, 30u);
  ASSERT_EQ(outcome(send(k, {to(0xd0, 40)})), "ok");
  const auto life = lifecycle(0x31);
  ASSERT_EQ(life.retained_versions.size(), 2u);
  EXPECT_EQ(life.retained_versions[0].version_root, b32(0xc0));
  EXPECT_EQ(life.retained_versions[1].version_root, b32(0xd0));
  ASSERT_EQ(life.grace_entries.size(), 2u);  // A from the first supersession, then B
  EXPECT_EQ(life.grace_entries[0].version_root, b32(0xa0));
  EXPECT_EQ(life.grace_entries[1].version_root, b32(0xb0));
  // With depth 2 the fourth root pushes 0xb0 out, leaving 20 + 40.
  EXPECT_EQ(stored(0x31)->size_ceiling_bytes, 60u);
  EXPECT_EQ(stored(0x31)->content_root, b32(0xd0));

  const std::string rollback = "StorageSupersede: rollback refused — new_content_root is a version this commitment already held";
  // 0xd0 is the current root, so this covers a version still retained; the sends below cover one
  // that sits in grace.
  EXPECT_EQ(outcome(send(k, {to(0xd0, 1)})), rollback);
  // A root evicted into grace is held for 30 days: refused 29 days on, bound again at 30.
  const Timestamp evicted_day = now / 86'400;
  // Grace is counted in whole days from the day of eviction, so the few seconds added do not
  // matter. evicted_day is taken before these sends, which keeps both limits measured from the
  // same day.
  EXPECT_EQ(outcome(send_at(k, {to(0xb0, 1)}, (evicted_day + 29) * 86'400 + 5)), rollback);
  EXPECT_EQ(outcome(send_at(k, {to(0xb0, 1)}, (evicted_day + 30) * 86'400 + 5)), "ok");
  EXPECT_EQ(outcome(send_at(k, {op("supersede", hex_of(0x55), {{"new_content_root", json::Value(hex_of(1))}, {"new_size_bytes", json::Value(std::uint64_t{1})}})},
                            (evicted_day + 30) * 86'400 + 6)),
            "StorageSupersede: commitment not found");
}

TEST_F(StorageCommitmentsChain, CloseChargesTheFinalDayAndRefundsTheRest) {
  const DevKey& k = owner();
  const std::string s = hex_of(0x41);
  ASSERT_EQ(outcome(send(k, {create(create_doc(s))})), "ok");
  auto rate = state::read_storage_rate(*w.db);
  ASSERT_TRUE(rate);
  // No drain state: one day at the sealed rate for the billed megabyte.
  const u128 charge = u128{*rate} * 1'048'576 / (u128{365} * 1'048'576);
  // Read after the create, so the escrow has already left the balance and the close can only add
  // the refund to it.
  const Balance before = w.balance_of(k.id);
  EXPECT_EQ(outcome(send(keys[2], {op("close", s)})), "StorageClose: only the owner can close");
  ASSERT_EQ(outcome(send(k, {op("close", s)})), "ok");
  // The charge is capped at the escrow; without the cap, the unsigned subtraction for the refund
  // below could wrap.
  const u128 consumed = std::min<u128>(charge, 1'000'000);
  EXPECT_EQ(w.balance_of(k.id), before + (1'000'000 - consumed));
  // After a close the record keeps the consumed part as its escrow, not zero, while its billed
  // size drops to 0.
  EXPECT_EQ(stored(0x41)->escrow_velkins, consumed);
  EXPECT_EQ(stored(0x41)->size_ceiling_bytes, 0u);
  EXPECT_TRUE(lifecycle(0x41).closed);
  EXPECT_EQ(outcome(send(k, {op("close", s)})), "StorageClose: commitment already closed");
  EXPECT_EQ(outcome(send(k, {op("top_up", s, {{"additional_velkins", json::Value(std::uint64_t{5})}})})),
            "StorageTopUp: commitment is closed — top-up refused; escrow of a closed commitment has no outflow and the "
            "value would be unrecoverable");
}

TEST_F(StorageCommitmentsChain, ACloseOnADayAlreadyBilledChargesNothing) {
  const DevKey& k = owner();
  const std::string s = hex_of(0x42);
  ASSERT_EQ(outcome(send(k, {create(create_doc(s))})), "ok");
  records::DrainState drained;
  drained.first = 0;
  // The drain state holds a day number, seconds divided by 86,400. It has to name the day on which
  // the close below is applied, hence the small step past now.
  drained.second = static_cast<std::uint64_t>((now + 7) / 86'400);
  drained.rate_at_commitment = 1;
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->journaled_put(state::Tree::storage_drain_state, b32(0x42), drained.encode()));
  ASSERT_TRUE(w.db->commit_atomic());
  const Balance before = w.balance_of(k.id);
  ASSERT_EQ(outcome(send(k, {op("close", s)})), "ok");
  // With that day already billed, the full 1,000,000 comes back and no consumed part stays in the
  // record.
  EXPECT_EQ(w.balance_of(k.id), before + 1'000'000);
  EXPECT_EQ(stored(0x42)->escrow_velkins, 0u);
}

// An endowment-funded commitment draws its escrow from the storage pool and the endowment
// counter, and its close gives the whole refund back to both; a refund the counter cannot
// hold is refused, never cut.
TEST_F(StorageCommitmentsChain, AnEndowmentCloseReturnsTheWholeRefundToTheEndowment) {
  // The endowment counter is stored as eight raw bytes, lowest first: 3,000,000 is 0x2DC6C0 and
  // becomes C0 C6 2D followed by five zero bytes.
  const auto le64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // Reverses le64. A missing value or one of another length reads as 0, and the cast through
  // uint8_t stops bytes of 0x80 and above from being sign-extended into the higher bits.
  const auto endowment = [&] {
    auto raw = meta_text("storage_endowment_velkins");
    std::uint64_t v = 0;
    if (raw && raw->size() == 8)
      for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<std::uint8_t>((*raw)[i])} << (8 * i);
    return v;
  };
  {
    auto r = w.db->get_account(rich().id);
    ASSERT_TRUE(r && *r);
    records::Account from = **r;
    auto old = w.db->get_account(state::storage_pool_account());
    ASSERT_TRUE(old);
    records::Account pool;
    pool.account_id = state::storage_pool_account();
    pool.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    if (*old) pool = **old;
    // Gives the pool exactly 5,000,000 by moving value from the rich account, so the sum of the
    // two balances is unchanged. The pool's old balance has to be added here, before the next line
    // overwrites it.
    from.balance = from.balance + pool.balance - 5'000'000;
    pool.balance = 5'000'000;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(from));
    ASSERT_TRUE(w.db->put_account(pool));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  // The counter starts lower than the pool's 5,000,000, so the checks can tell the two apart. Two
  // creates of 1,000,000 in one transaction then leave 3,000,000 in the pool and 1,000,000 in the
  // counter.
  meta("storage_endowment_velkins", le64(3'000'000));
  const DevKey& k = owner();
  const Balance owner0 = w.balance_of(k.id);
  auto endowed = [&](std::uint8_t fill) {
    json::Object o = create_doc(hex_of(fill));
    o.set("funding", "ENDOWMENT");
    o.erase("funding_term_years");
    return create(o);
  };
  ASSERT_EQ(outcome(send(k, {endowed(0x51), endowed(0x52)})), "ok");
  EXPECT_EQ(w.balance_of(state::storage_pool_account()), 3'000'000u);
  EXPECT_EQ(endowment(), 1'000'000u);
  EXPECT_EQ(w.balance_of(k.id), owner0);

  auto rate = state::read_storage_rate(*w.db);
  ASSERT_TRUE(rate);
  const u128 consumed = std::min<u128>(u128{*rate} * 1'048'576 / (u128{365} * 1'048'576), 1'000'000);
  const u128 refund = 1'000'000 - consumed;
  // With a refund of zero, the checks below would pass even if the close returned nothing.
  ASSERT_GT(refund, 0u);
  ASSERT_EQ(outcome(send(k, {op("close", hex_of(0x51))})), "ok");
  EXPECT_EQ(w.balance_of(state::storage_pool_account()), 3'000'000u + refund);
  EXPECT_EQ(endowment(), 1'000'000u + static_cast<std::uint64_t>(refund));
  EXPECT_EQ(w.balance_of(k.id), owner0);

  // Chosen so that full + refund is exactly 2^64, one more than the counter can hold. Starting
  // from full - 1, the same refund lands on UINT64_MAX and is accepted.
  const std::uint64_t full = UINT64_MAX - static_cast<std::uint64_t>(refund) + 1;
  meta("storage_endowment_velkins", le64(full));
  EXPECT_EQ(outcome(send(k, {op("close", hex_of(0x52))})),
            TesmirError::ArithmeticOverflow(ErrorText("StorageClose endowment refund")).message());
  // The refused close must leave the commitment open, since the same close is sent again below and
  // has to succeed.
  EXPECT_FALSE(lifecycle(0x52).closed);
  meta("storage_endowment_velkins", le64(full - 1));
  EXPECT_EQ(outcome(send(k, {op("close", hex_of(0x52))})), "ok");
  EXPECT_EQ(endowment(), UINT64_MAX);
}

// The billed size of a RETAIN commitment is the sum of its retained versions; a sum past 64
// bits is refused, never wrapped to a small bill.
TEST_F(StorageCommitmentsChain, RetainedSizesThatPass64BitsAreRefused) {
  const DevKey& k = owner();
  const std::string s = hex_of(0x41);
  json::Object o = create_doc(s, "RETAIN");
  o.set("retention_depth", json::Value(std::uint64_t{2}));
  o.set("content_root", hex_of(0xa1));
  ASSERT_EQ(outcome(send(k, {create(o)})), "ok");
  const auto to = [&](std::uint8_t root, std::uint64_t size) {
    return op("supersede", s, {{"new_content_root", json::Value(hex_of(root))}, {"new_size_bytes", json::Value(size)}});
  };
  // The largest size fits on its own because the created version's size is not part of the sum.
  // One more byte in the next version would pass the limit.
  ASSERT_EQ(outcome(send(k, {to(0xb1, UINT64_MAX)})), "ok");
  EXPECT_EQ(outcome(send(k, {to(0xc1, 1)})),
            TesmirError::ArithmeticOverflow(ErrorText("StorageSupersede retained size total")).message());
  EXPECT_EQ(stored(0x41)->size_ceiling_bytes, UINT64_MAX);
  // The same root is accepted with size 0, so the refused attempt did not record 0xc1 as a held
  // version. The total stays at UINT64_MAX.
  ASSERT_EQ(outcome(send(k, {to(0xc1, 0)})), "ok");
  EXPECT_EQ(stored(0x41)->size_ceiling_bytes, UINT64_MAX);
}

TEST_F(StorageCommitmentsChain, TopUpsArePaidByTheOwnerOnly) {
  const DevKey& k = owner();
  const std::string s = hex_of(0x51);
  ASSERT_EQ(outcome(send(k, {create(create_doc(s))})), "ok");
  const Balance before = w.balance_of(k.id);
  EXPECT_EQ(outcome(send(keys[2], {op("top_up", s, {{"additional_velkins", json::Value(std::uint64_t{5})}})})),
            "StorageTopUp: only the owner can top up");
  EXPECT_EQ(outcome(send(k, {op("top_up", s, {{"additional_velkins", json::Value(std::uint64_t{0})}})})),
            "StorageTopUp: additional_velkins must be > 0");
  ASSERT_EQ(outcome(send(k, {op("top_up", s, {{"additional_velkins", json::Value(std::uint64_t{5})}})})), "ok");
  // The balance was read before the two refused top-ups, so a difference of exactly 5 shows that
  // neither of them cost the owner anything.
  EXPECT_EQ(w.balance_of(k.id), before - 5);
  EXPECT_EQ(stored(0x51)->escrow_velkins, 1'000'005u);
}

}  // namespace
}  // namespace storage_cases
}  // namespace tesmir::engine::testing
