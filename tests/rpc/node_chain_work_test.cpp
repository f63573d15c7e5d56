// The work quote through the call frame: its derivation over seeded ancestries, its
// refusals, the same number admission then requires (a differential over random DAGs), and
// the process-wide ceiling flag that a quote must leave alone.
#include <random>

#include "rpc/bodies/reads.hpp"
#include "rpc/node_chain_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {
namespace {
namespace node_chain_work_cases {

using test::hex;
using test::nth_id;

// The cases compare a quote from the RPC method with an answer written by hand or with the
// engine's own derivation. They change the engine's bounds directly, so each case that depends on
// a bound sets it before it asks.
class RpcNodeChainWork : public test::NodeChainDb {
 protected:
  // The base setup comes first because the chain domain and the engine are added to the fixture it
  // prepares. The domain written here is the one answer() expects.
  void SetUp() override {
    NodeChainDb::SetUp();
    put_chain_domain();
    attach_engine();
  }
  // A chain of `n` vertices, each the child of the one before, all dated `ts`; the last id.
  TxId chain(std::uint16_t first, std::uint16_t n, Timestamp ts) {
    // The list starts empty, so the first vertex has no parents. After that it holds just the
    // previous id, which gives a straight line of ancestry.
    std::vector<TxId> parents;
    for (std::uint16_t i = 0; i < n; ++i) {
      put_vertex(nth_id(first + i), parents, ts);
      parents = {nth_id(first + i)};
    }
    // n must be at least 1, since front() of an empty vector is undefined.
    return parents.front();
  }
  // The double brackets matter: the outer list is the parameter list, the inner one is its first
  // parameter. An empty vector gives [[]].
  std::string quote(const std::vector<TxId>& parents) {
    std::string list;
    for (const TxId& p : parents) list += (list.empty() ? "\"" : ",\"") + hex(p) + "\"";
    return call("tesmir_getTransactionWork", "[[" + list + "]]");
  }
  // Timestamps are expected as strings but the difficulty as a number. Parents are listed in the
  // order given, so a test can also check that the request's order is kept.
  static std::string answer(const std::vector<std::pair<TxId, Timestamp>>& parents, int l1) {
    std::string list;
    for (const auto& [id, ts] : parents)
      list += std::string(list.empty() ? "" : ",") + R"({"tx_id":")" + hex(id) + R"(","timestamp_unix":")" +
              std::to_string(ts) + "\"}";
    return result(R"({"schema_version":1,"chain_domain":")" + crypto::hex_encode(test::kChainDomain) +
                  R"(","stored_state_root":null,"parents":[)" + list + R"(],"l1_difficulty":)" + std::to_string(l1) +
                  "}");
  }
};

TEST_F(RpcNodeChainWork, DerivationOverSeededAncestries) {
  struct Case {
    const char* name;
    std::uint8_t floor, ceiling, step;  // the engine's sealed bounds
    // An empty optional means that the stored key is absent, so the engine's own bound applies.
    std::optional<Bytes> meta_floor, meta_ceiling;
    std::uint16_t chain_length;  // equal timestamps
    int expected;
  };
  // The floor is the largest of 20, the sealed floor and the stored floor. Doublings are added to
  // it, then cut by the step and by the ceiling. Two equal timestamps give 20 + 5 = 25, which a
  // step of 2 cuts to 22 and a step of 8 leaves alone. Forty give 20 + 10 = 30, or 27 under that
  // ceiling. In the last case the ceiling of 10 is raised to the floor of 24, so the 5 doublings
  // are cut away entirely.
  const Case cases[] = {
      {"a genesis parent gives floor' (at least 20)", 16, 32, 2, {}, {}, 1, 20},
      {"two equal timestamps: five doublings, cut to the max step", 16, 32, 2, {}, {}, 2, 22},
      {"two equal timestamps: floor' + 5 under a wide step", 16, 32, 8, {}, {}, 2, 25},
      {"thirty-two equal timestamps: ten doublings", 16, 32, 16, {}, {}, 40, 30},
      {"thirty-two equal timestamps cut to the ceiling", 16, 27, 16, {}, {}, 40, 27},
      {"a meta floor of 5 still gives 20", 16, 32, 2, Bytes{5}, {}, 1, 20},
      {"a meta floor above the sealed one replaces it", 16, 32, 2, Bytes{23}, {}, 1, 23},
      {"a ceiling below the floor becomes the floor", 16, 32, 8, Bytes{24}, Bytes{10}, 2, 24},
  };
  // Each case gets its own block of 256 ids. The longest chain has 40, so blocks do not overlap
  // and no case has another's vertices in its ancestry.
  std::uint16_t next = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->pow_difficulty_floor = c.floor;
    engine->pow_difficulty_ceiling = c.ceiling;
    engine->pow_max_step_per_epoch = c.step;
    committed([&] {
      for (const auto& [key, value] : {std::pair{"pow_difficulty_floor", c.meta_floor},
                                       std::pair{"pow_difficulty_ceiling", c.meta_ceiling}}) {
        // The database is shared by all the cases, so a bound stored by the previous one would
        // still apply if it were not removed here.
        if (value) ASSERT_TRUE(db->put_meta(key, *value));
        else ASSERT_TRUE(db->remove_meta(key));
      }
    });
    const TxId tip = chain(next, c.chain_length, 1'789'040'000);
    next += 0x100;
    EXPECT_EQ(quote({tip}), answer({{tip, 1'789'040'000}}, c.expected));
  }
}

TEST_F(RpcNodeChainWork, ParentsInAnyOrderAndEitherCase) {
  put_vertex(nth_id(1), {}, 100);
  put_vertex(nth_id(2), {nth_id(1)}, 104);
  put_vertex(nth_id(3), {nth_id(1)}, -7);
  const std::string forward = quote({nth_id(2), nth_id(3)});
  const std::string backward = quote({nth_id(3), nth_id(2)});
  // Three timestamps spanning 111 s against a target of 20: floor'.
  EXPECT_EQ(forward, answer({{nth_id(2), 104}, {nth_id(3), -7}}, 20));
  // Only the echoed order changes with the request; the difficulty rests on the set of ancestors.
  // Vertex 1 is the parent of both and counts once, which leaves the timestamps -7, 100 and 104.
  EXPECT_EQ(backward, answer({{nth_id(3), -7}, {nth_id(2), 104}}, 20));
  // Upper-case hex is accepted, but the answer spells the id in lower case. This request also uses
  // the named form of the parameter.
  std::string upper = hex(nth_id(2));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Its ancestry alone is two timestamps 4 s apart: floor' and one step.
  EXPECT_EQ(call("tesmir_getTransactionWork", R"({"parents":[")" + upper + "\"]}"), answer({{nth_id(2), 104}}, 22));
}

TEST_F(RpcNodeChainWork, Refusals) {
  put_vertex(nth_id(1), {}, 100);
  put_vertex(nth_id(2), {nth_id(9)}, 100);  // names an ancestor that is not stored
  const std::string one = hex(nth_id(1));
  std::string nine;
  // Most of these nine ids are not stored, yet the expected message is about the count, so the
  // count has to be checked before any parent is looked up.
  for (std::uint16_t i = 1; i <= 9; ++i) nine += (i == 1 ? "\"" : ",\"") + hex(nth_id(i)) + "\"";
  struct Case {
    std::string params;
    std::string expected;
  };
  // Faults in the request give -32602: the count, the hex form, a duplicate, an unknown parent. A
  // gap found further back in the stored ancestry gives -32603, because the caller's parent itself
  // exists.
  const Case cases[] = {
      {"[[]]", error(-32602, "parents must contain 1..=8 IDs")},
      {"[[" + nine + "]]", error(-32602, "parents must contain 1..=8 IDs")},
      {"[[\"" + one.substr(1) + "\"]]", error(-32602, "parent ID must be 32-byte hex")},
      {"[[\"" + std::string(63, 'a') + "g\"]]", error(-32602, "parent ID must be 32-byte hex")},
      {"[[\"" + one + "\",\"" + one + "\"]]", error(-32602, "duplicate parent ID")},
      {"[[\"" + hex(nth_id(7)) + "\"]]", error(-32602, "unknown parent " + hex(nth_id(7)))},
      {"[[\"" + hex(nth_id(2)) + "\"]]", error(-32603, "storage error: work ancestry is missing a retained vertex")},
  };
  for (const Case& c : cases) EXPECT_EQ(call("tesmir_getTransactionWork", c.params), c.expected) << c.params;

  // The ids themselves as the params: the first parameter must be a list.
  const std::string ids = call("tesmir_getTransactionWork", "[\"" + one + "\",\"" + hex(nth_id(2)) + "\"]");
  EXPECT_TRUE(ids.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"invalid type: string)"))
      << ids;

  // A bound that is not one byte, and a vertex stored under another id.
  put_meta_bytes("pow_difficulty_floor", Bytes{20, 0});
  // The first byte alone would be a valid floor of 20, so the refusal comes from the length of the
  // value.
  EXPECT_EQ(call("tesmir_getTransactionWork", "[[\"" + one + "\"]]"),
            error(-32603, "storage error: pow_difficulty_floor must contain one byte"));
  // The two-byte floor has to go before the next check, or that quote could fail on it instead of
  // on the misplaced vertex.
  committed([&] { ASSERT_TRUE(db->remove_meta("pow_difficulty_floor")); });
  Transaction other;
  other.tx_id = nth_id(5);
  // The vertex names itself 5 but is stored under key 6. The raw insert takes the key separately,
  // which allows the two to differ.
  const Bytes moved = dag::encode_vertex_wire(dag::applied_vertex(other, 0, 0, Bytes32{}, std::nullopt));
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertices, nth_id(6).bytes, moved));
  EXPECT_EQ(call("tesmir_getTransactionWork", "[[\"" + hex(nth_id(6)) + "\"]]"),
            error(-32603, "storage error: work ancestry has inconsistent identity or parent count"));
}

TEST_F(RpcNodeChainWork, WithoutAnEngineOrWhileABracketIsOpen) {
  put_vertex(nth_id(1), {}, 100);
  const std::string params = "[[\"" + hex(nth_id(1)) + "\"]]";
  // The quote reads committed state only, so while a bracket is open it refuses and does not wait
  // for it to end.
  with_bracket_open(kUntilDone, [&] {
    EXPECT_EQ(call("tesmir_getTransactionWork", params),
              error(-32603, "storage error: committed read: atomic work or recovery active"));
  });
  // Dropping the engine comes after the bracket check, because the remaining two checks replace
  // what the server holds.
  server->engine.reset();
  EXPECT_EQ(call("tesmir_getTransactionWork", params), error(-32603, "this node carries no state engine"));
  auto elsewhere = state::StateDb::open(dir_.path / "other");
  ASSERT_TRUE(elsewhere);
  // This engine works, but on a second database in the same temporary folder. A quote would mix
  // parents from one store with bounds from another, so it is refused.
  server->engine = std::make_shared<engine::StateEngine>(std::shared_ptr<state::StateDb>(std::move(*elsewhere)), true);
  EXPECT_EQ(call("tesmir_getTransactionWork", params), error(-32603, "RPC and engine use different state databases"));
}

// A quote is a question: even one that had to clamp leaves the health report's ceiling
// signal as it found it.
TEST_F(RpcNodeChainWork, AClampedQuoteLeavesTheCeilingFlagAlone) {
  // A reference to the engine's live flag, so each load below sees what the calls in between did
  // to it.
  std::atomic<bool>& flag = engine->latches().pow_ceiling_clamp_bound;
  ASSERT_FALSE(flag.load());
  // Two equal timestamps would give at least 22 with the usual step of 2, so a ceiling of 21 is
  // sure to cut the result.
  engine->pow_difficulty_ceiling = 21;
  const TxId tip = chain(0x10, 2, 500);
  EXPECT_EQ(quote({tip}), answer({{tip, 500}}, 21));
  EXPECT_FALSE(flag.load());
  const std::string health = call("tesmir_getNodeHealth", std::nullopt);
  EXPECT_NE(health.find(R"("pow_ceiling_clamp_bound":false)"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"color":"green","detail":"PoW ceiling clamp has not bound","id":"pow_ceiling_clamp"})"),
            std::string::npos)
      << health;
  // The engine's own derivation is what sets it.
  EXPECT_EQ(engine->required_pow_difficulty(std::vector<TxId>{tip}).value(), 21);
  // The derivation returned the same 21 as the quote, so the flag is the one difference between
  // the two paths. The health report must then follow it.
  EXPECT_TRUE(flag.load());
  EXPECT_NE(call("tesmir_getNodeHealth", std::nullopt).find(R"("pow_ceiling_clamp_bound":true)"), std::string::npos);
}

// Random small DAGs with random timestamps: for parent sets of one to eight vertices, the
// quote is what admission then requires.
TEST_F(RpcNodeChainWork, QuoteEqualsAdmissionOnRandomDags) {
  std::mt19937_64 rng(34);
  std::uint16_t base = 0x200;
  for (int dag = 0; dag < 12; ++dag) {
    // The step runs from 0 to 11 and the ceiling from 20 to 31, so some DAGs have no room above
    // the floor and others reach neither limit.
    engine->pow_max_step_per_epoch = static_cast<std::uint8_t>(rng() % 12);
    engine->pow_difficulty_ceiling = static_cast<std::uint8_t>(20 + rng() % 12);
    const int size = 3 + static_cast<int>(rng() % 45);
    std::vector<TxId> ids;
    for (int i = 0; i < size; ++i) {
      std::vector<TxId> parents;
      if (!ids.empty()) {
        // The number of parents may not exceed the vertices that exist, since the loop below
        // rejects repeats and would otherwise never end. Choosing from earlier ids also keeps the
        // graph free of cycles.
        const std::size_t k = 1 + rng() % std::min<std::size_t>(ids.size(), 4);
        while (parents.size() < k) {
          const TxId p = ids[rng() % ids.size()];
          if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
        }
      }
      // Dense or sparse spacing, sometimes repeated, sometimes before the epoch.
      const Timestamp ts = static_cast<Timestamp>(rng() % (rng() % 2 ? 40 : 4000)) - (rng() % 7 == 0 ? 5000 : 0);
      // A DAG has at most 47 vertices and base moves on by 256, so ids of different DAGs stay
      // apart and within 16 bits.
      const TxId id = nth_id(static_cast<std::uint16_t>(base + i));
      put_vertex(id, std::move(parents), ts);
      ids.push_back(id);
    }
    base += 0x100;
    for (int trial = 0; trial < 25; ++trial) {
      const std::size_t n = 1 + rng() % 8;
      std::vector<TxId> parents;
      // Small DAGs can have as few as three vertices, so the wanted size of 1 to 8 is capped to
      // let the loop finish.
      while (parents.size() < std::min<std::size_t>(n, ids.size())) {
        const TxId p = ids[rng() % ids.size()];
        if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
      }
      std::vector<std::string> texts;
      for (const TxId& p : parents) texts.push_back(hex(p));
      // Calls the body directly, past the text frame, so that l1_difficulty can be compared as a
      // number. The database and engine are the ones the second derivation uses.
      const auto q = get_transaction_work(work_deps_of(*db, engine.get()), texts);
      ASSERT_TRUE(q) << q.error().message;
      EXPECT_EQ(q->l1_difficulty, engine->required_pow_difficulty(parents).value()) << "dag " << dag << " trial " << trial;
    }
  }
}

}  // namespace node_chain_work_cases
}  // namespace
}  // namespace tesmir::rpc
