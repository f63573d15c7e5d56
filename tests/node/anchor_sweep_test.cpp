// The promise-chain anchor sweep: the anchor is BLAKE3 over the entry ids and the previous
// anchor, each chain at most once per day of epoch time, and the record is written back in
// its stored layout with both anchor fields present.
#include "node/anchor_sweep.hpp"

#include "crypto/blake3.hpp"
#include "state/db_trees.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "node/sweep_fixture.hpp"

namespace tesmir::node::test {
namespace {

using records::PromiseChainRecord;
constexpr std::uint64_t kDay = 86'400;

Bytes32 filled(std::uint8_t b) {
  Bytes32 out{};
  out.fill(b);
  return out;
}

void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) out.push_back(static_cast<std::uint8_t>(v));
}

// The written form, laid out field by field: id, count, entries, 0x01 and the anchor,
// 0x01 and the anchoring time, the creation time.
Bytes layout(const Bytes32& id, const std::vector<Bytes32>& entries, const Bytes32& anchor, std::uint64_t at,
             std::uint64_t created) {
  Bytes out(id.begin(), id.end());
  put_le64(out, entries.size());
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  out.push_back(0x01);
  out.insert(out.end(), anchor.begin(), anchor.end());
  out.push_back(0x01);
  put_le64(out, at);
  put_le64(out, created);
  return out;
}

Bytes32 blake3_of(const std::vector<Bytes32>& parts) {
  Bytes in;
  for (const auto& p : parts) in.insert(in.end(), p.begin(), p.end());
  auto h = crypto::blake3(std::span<const std::uint8_t>(in));
  Bytes32 out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

struct AnchorSweep : SweepFixture {
  void put(const PromiseChainRecord& c) { ASSERT_TRUE(state::put_promise_chain(*db, c)); }
  Bytes stored(const Bytes32& id) {
    auto raw = db->get(state::Tree::promise_chains, id);
    EXPECT_TRUE(raw && *raw);
    return raw && *raw ? **raw : Bytes{};
  }
};

TEST_F(AnchorSweep, AnchorsCoverTheEntriesAndThePreviousAnchor) {
  const Bytes32 id = filled(0xA1), e1 = filled(1), e2 = filled(2), e3 = filled(3);
  const std::uint64_t created = 10 * kDay + 5;
  put(PromiseChainRecord{id, {e1, e2}, std::nullopt, std::nullopt, created});
  const Bytes unanchored = stored(id);

  set_day(11);  // 11 days < created + 1 day
  flushes = 0;
  EXPECT_EQ(logged([&] { run_promise_chain_anchor_pass(*engine); }), "");
  EXPECT_EQ(stored(id), unanchored);
  EXPECT_EQ(flushes, 0);

  set_day(12);
  std::string out = logged([&] { run_promise_chain_anchor_pass(*engine); });
  const Bytes32 first = blake3_of({e1, e2});
  EXPECT_EQ(stored(id), layout(id, {e1, e2}, first, 12 * kDay, created));
  EXPECT_EQ(stored(id).size(), 90u + 32 * 2);
  EXPECT_NE(out.find("INFO tesmir_node: sweep: promise chain anchors written count=1\n"), std::string::npos) << out;
  EXPECT_EQ(flushes, 1);

  // An entry added after the anchor; the chain is not due again before a day has passed.
  auto rec = state::get_promise_chain(*db, id);
  ASSERT_TRUE(rec && *rec);
  PromiseChainRecord grown = **rec;
  grown.entry_ids.push_back(e3);
  put(grown);
  const Bytes grown_bytes = stored(id);
  EXPECT_EQ(logged([&] { run_promise_chain_anchor_pass(*engine); }), "");
  EXPECT_EQ(stored(id), grown_bytes);

  set_day(13);
  logged([&] { run_promise_chain_anchor_pass(*engine); });
  const Bytes32 second = blake3_of({e1, e2, e3, first});
  EXPECT_EQ(stored(id), layout(id, {e1, e2, e3}, second, 13 * kDay, created));
  EXPECT_EQ(promise_chain_anchor(grown), second);

  // With no new entry the next anchor still moves: it covers the one before.
  set_day(14);
  logged([&] { run_promise_chain_anchor_pass(*engine); });
  EXPECT_EQ(stored(id), layout(id, {e1, e2, e3}, blake3_of({e1, e2, e3, second}), 14 * kDay, created));
}

TEST_F(AnchorSweep, EmptyChainsWaitAndDueChainsShareOneFlush) {
  const Bytes32 a = filled(0x0A), b = filled(0x0B), empty = filled(0x0C);
  put(PromiseChainRecord{a, {filled(1)}, std::nullopt, std::nullopt, 0});
  put(PromiseChainRecord{b, {filled(2)}, filled(9), 3 * kDay, 0});
  put(PromiseChainRecord{empty, {}, std::nullopt, std::nullopt, 0});
  const Bytes empty_bytes = stored(empty);
  set_day(5);
  flushes = 0;
  const std::string out = logged([&] { run_promise_chain_anchor_pass(*engine); });
  EXPECT_NE(out.find("sweep: promise chain anchors written count=2\n"), std::string::npos) << out;
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(stored(a), layout(a, {filled(1)}, blake3_of({filled(1)}), 5 * kDay, 0));
  EXPECT_EQ(stored(b), layout(b, {filled(2)}, blake3_of({filled(2), filled(9)}), 5 * kDay, 0));
  EXPECT_EQ(stored(empty), empty_bytes) << "a chain with no entries is never written";
}

TEST_F(AnchorSweep, UnreadableRecordHaltOrChangedChainAnchorsNothing) {
  const Bytes32 a = filled(0x0A);
  put(PromiseChainRecord{a, {filled(1)}, std::nullopt, std::nullopt, 0});
  const Bytes before = stored(a);
  set_day(5);

  const Bytes32 broken = filled(0xFF);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::promise_chains, broken, Bytes{7}));
  std::string out = logged([&] { run_promise_chain_anchor_pass(*engine); });
  EXPECT_EQ(stored(a), before);
  EXPECT_NE(out.find("WARN tesmir_node: sweep: promise chain anchor failed error=serialization error: "),
            std::string::npos)
      << out;
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::promise_chains, broken));

  halt_all();
  EXPECT_EQ(logged([&] { run_promise_chain_anchor_pass(*engine); }), "");
  EXPECT_EQ(stored(a), before);
  ASSERT_TRUE(db->remove_meta("halt_intervals"));

  // An entry appended to b while the sweep writes a (after the scan read both): b keeps it
  // and waits for the next pass.
  const Bytes32 b = filled(0x0B);
  put(PromiseChainRecord{b, {filled(2)}, std::nullopt, std::nullopt, 0});
  const PromiseChainRecord appended{b, {filled(2), filled(4)}, std::nullopt, std::nullopt, 0};
  bool done = false;
  fault = [&](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView key) -> std::optional<std::string> {
    if (op == state::StoreFault::Op::Put && t == state::Tree::promise_chains && !done &&
        std::equal(key.begin(), key.end(), a.begin(), a.end())) {
      done = true;
      EXPECT_TRUE(state::put_promise_chain(*db, appended));
    }
    return std::nullopt;
  };
  out = logged([&] { run_promise_chain_anchor_pass(*engine); });
  EXPECT_TRUE(done);
  EXPECT_NE(out.find("count=1\n"), std::string::npos) << out;
  auto got = state::get_promise_chain(*db, b);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, appended) << "the appended entry must not be dropped";
  fault = nullptr;
  logged([&] { run_promise_chain_anchor_pass(*engine); });
  got = state::get_promise_chain(*db, b);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->last_anchor_hash, std::optional<Bytes32>(blake3_of({filled(2), filled(4)})));
}

}  // namespace
}  // namespace tesmir::node::test
