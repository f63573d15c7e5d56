// The governance-gate reads (verb status, the lending parameter document) and the relic and
// vow reads, through the call frame over a scratch store holding what the verbs and stores
// write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/action.hpp"
#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "genesis/params.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/store_health.hpp"
#include "state/families/governance/governance.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::rpc::test {
namespace {
namespace governance_relics_reads_cases {

// The fixed time of the server clock. The records below are dated a few hundred seconds before it,
// and the wallet test steps one second past it.
constexpr std::int64_t kNow = 1'789'040'500;

// A JSON integer of either sign as a signed number (non-negative ones read back unsigned).
std::int64_t int_of(const json::Value& v) {
  return v.is_i64() ? v.as_i64() : static_cast<std::int64_t>(v.as_u64());
}

// Encodes a number as eight bytes, highest first, the width and order in which the chain clock is
// stored. The loop fills from the end: 5000 is 0x1388, so index 7 gets 0x88, index 6 gets 0x13 and
// the rest stay zero.
std::string be8(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}

Bytes32 filled32(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// Walks the ordinals from 0 until the name matches, so the tests need not fix a number for a verb
// they know by name. The first ordinal without a name ends the search with a recorded failure; the
// 0 returned then is a real ordinal, not a marker.
std::uint32_t ordinal_of(std::string_view verb) {
  for (std::uint32_t i = 0;; ++i) {
    auto name = action_variant_at_ordinal(i);
    if (!name) {
      ADD_FAILURE() << "no ordinal for " << verb;
      return 0;
    }
    if (*name == verb) return i;
  }
}

// Puts a server with a fixed clock over the scratch store of ReadsDb and registers just the
// governance and relic methods. Tests write rows through the fixture, then compare the answers of
// the call frame, mostly as whole texts.
class GovRelicsDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    // The deleter does nothing because the store belongs to the base fixture; a normal deleter
    // would free it twice.
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->clock = clock;
    register_governance_relics(reg);
  }

  CallResponse raw(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    // An unregistered method has already failed the test here; returning an empty response avoids
    // dereferencing the null pointer.
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params);
  }
  std::string call(std::string_view method, std::string_view params) { return raw(method, params).text; }
  // The result member of a successful answer.
  json::Value result_of(std::string_view method, std::string_view params) {
    // The value is returned as a copy, since the parsed document it sits in ends with this
    // function. An answer without a result fails the test and shows its text.
    const std::string text = call(method, params);
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    const json::Value* r = v ? v->find("result") : nullptr;
    EXPECT_NE(r, nullptr) << text;
    return r ? *r : json::Value();
  }
  // The given text is placed in the frame unchanged, so member order and spacing must be written
  // exactly as the server writes them.
  static std::string result(std::string_view json_text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}";
  }
  // The frame of an error without a data member; an answer that has one must be written out in
  // full, as the missing-parameter case in VowReads is.
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json::encode(std::string(message)) + "}}";
  }

  void put_relic(const records::RelicRecord& r) {
    // The ASSERT returns from the lambda alone, so it does not stop the test that called this
    // helper.
    committed([&] { ASSERT_TRUE(state::put_relic(*db, r)); });
  }
  void put_vow(const records::RelicVowRecord& v) {
    committed([&] { ASSERT_TRUE(state::put_relic_vow(*db, v)); });
  }
  // A relic minted 400 seconds before kNow and backed by 1. An expiry_at of 0 means that it does
  // not expire, which the status lines of the wallet test rely on.
  static records::RelicRecord relic(std::uint8_t id, std::string holder, records::RelicStatus status,
                                    std::uint64_t expiry_at = 0) {
    records::RelicRecord r;
    r.relic_id = filled32(id);
    r.minter = filled_id(0x11).to_b58();
    r.holder = std::move(holder);
    r.backing = relic_backing::Backed{1};
    r.denomination = "testnet";
    r.expiry_at = expiry_at;
    r.status = std::move(status);
    r.minted_at = 1'789'040'100;
    r.tx_id = std::string(64, 'a');
    return r;
  }
  // A standing vow that carries the pinned digest of the terms. The caller gives the vow id apart
  // from relic and keeper, so two vows can be told apart in an answer.
  static records::RelicVowRecord vow(const Bytes32& relic_id, const AccountId& keeper, std::uint8_t id) {
    records::RelicVowRecord v;
    v.vow_id = filled32(id);
    v.relic_id = relic_id;
    v.keeper = keeper;
    v.terms_version = 1;
    v.terms_digest = engine::VOW_TERMS_V1_SEALED_DIGEST;
    v.undertaken_at = 1'789'040'150;
    v.status = records::vow_status::Standing{};
    return v;
  }

  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kNow);
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

using RpcGovernanceRelicsVerbStatus = GovRelicsDb;
using RpcGovernanceRelicsParams = GovRelicsDb;
using RpcGovernanceRelicsRelics = GovRelicsDb;
using RpcGovernanceRelicsVows = GovRelicsDb;

// One positional parameter that is itself a list of n zeros: n = 2 gives [[0,0]]. Repeated
// ordinals count one by one, so this reaches the limit without needing 64 different verbs.
std::string ordinals_list(std::size_t n) {
  std::string s = "[[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",0" : "0");
  return s + "]]";
}

// ---- verb status

TEST_F(RpcGovernanceRelicsVerbStatus, RefusesCountsAndUnknownOrdinals) {
  struct Case {
    std::string params;
    std::string answer;
  };
  // Both ends of the count are refused, and one unknown ordinal refuses the whole list although
  // its neighbours are known. 4294967295 is the largest 32-bit value: it is still read as an
  // ordinal and fails at the lookup, not at parsing.
  const Case cases[] = {
      {"[[]]", error(-32602, "name 1..=64 ordinals, not 0")},
      {ordinals_list(65), error(-32602, "name 1..=64 ordinals, not 65")},
      {"[[0,235,1]]", error(-32602, "no verb at ordinal 235")},
      {R"({"ordinals":[231,4294967295]})", error(-32602, "no verb at ordinal 4294967295")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("tesmir_getVerbStatus", c.params), c.answer) << c.params;
  // 64 is the last count accepted, and each repeated ordinal gets an answer of its own.
  const json::Value full = result_of("tesmir_getVerbStatus", ordinals_list(64));
  ASSERT_NE(full.find("verbs"), nullptr);
  EXPECT_EQ(full.find("verbs")->as_array().size(), 64u);
}

TEST_F(RpcGovernanceRelicsVerbStatus, ReportsEachGateAsTheApplyPathReadsIt) {
  const std::uint32_t gov_disable = ordinal_of("GovernanceVerbDisable");
  const std::uint32_t transfer = ordinal_of("Transfer");
  // A disabled row is stored for an immune verb too. The expected table still shows that verb as
  // immune and live, so the row has no effect on it.
  put_meta("verb_disabled:GovernanceVerbDisable", "1");
  put_meta("verb_disabled:Transfer", "1");
  put_meta("verb_disabled:" + std::string(*action_variant_at_ordinal(232)), "1");
  put_meta("scheduled_verb_disable:Transfer", R"({"activation_time":1789040300,"founder_sole":false})");
  // The breaker of an immune verb is never read, so only the status read meets these.
  put_meta("scheduled_verb_enable:GovernanceVerbDisable", R"({"activation_time":1.5})");
  // The time is a string, not a number, so it counts as no readable time and the pending disable
  // is reported as null.
  put_meta("scheduled_verb_disable:GovernanceVerbDisable", R"({"activation_time":"1789040300"})");
  put_meta("scheduled_verb_enable:NativeReferenceStrategyRecord", "not json");

  const json::Value out =
      result_of("tesmir_getVerbStatus", fmt::format("[[231,232,105,113,{},{},{}]]", gov_disable, transfer, transfer));
  const auto& verbs = out.find("verbs")->as_array();
  ASSERT_EQ(verbs.size(), 7u);
  struct Expect {
    std::string_view verb;
    bool allowlisted;
    std::string_view breaker;
    bool live;
    std::optional<std::int64_t> pending_disable_at;
  };
  // One row for each requested ordinal, in request order. A verb is live when it is allowlisted
  // and its breaker is not disabled: 105 and 113 have an enabled breaker but are not allowlisted,
  // and Transfer is allowlisted but disabled, so none of them is live. The two immune verbs are
  // both allowlisted and live.
  const Expect expected[] = {
      {"NativeReferenceStrategyRecord", true, "immune", true, std::nullopt},
      {*action_variant_at_ordinal(232), false, "disabled", false, std::nullopt},
      {*action_variant_at_ordinal(105), false, "enabled", false, std::nullopt},
      {*action_variant_at_ordinal(113), false, "enabled", false, std::nullopt},
      {"GovernanceVerbDisable", true, "immune", true, std::nullopt},
      {"Transfer", true, "disabled", false, 1'789'040'300},
      {"Transfer", true, "disabled", false, 1'789'040'300},
  };
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    const json::Value& v = verbs[i];
    SCOPED_TRACE(expected[i].verb);
    EXPECT_EQ(v.find("verb")->as_string(), expected[i].verb);
    EXPECT_EQ(v.find("allowlisted")->as_bool(), expected[i].allowlisted);
    EXPECT_EQ(v.find("breaker")->as_string(), expected[i].breaker);
    EXPECT_EQ(v.find("live")->as_bool(), expected[i].live);
    EXPECT_FALSE(v.find("retired")->as_bool());
    EXPECT_TRUE(v.find("pending_enable_at")->is_null()) << "1.5, not JSON and no record are all null";
    if (expected[i].pending_disable_at)
      EXPECT_EQ(int_of(*v.find("pending_disable_at")), *expected[i].pending_disable_at);
    else
      EXPECT_TRUE(v.find("pending_disable_at")->is_null());
  }
  // Sorting the members makes the texts comparable whatever order the objects were built in.
  EXPECT_EQ(json::to_string(verbs[5], json::Order::Sorted), json::to_string(verbs[6], json::Order::Sorted))
      << "a repeated ordinal is answered twice, identically";

  // A breaker state the gate cannot read fails the call with the gate's own refusal, as it
  // refuses the verb itself: a breaker value it does not know, or a pending change of a
  // breaker-bound verb without a readable time.
  put_meta("scheduled_verb_enable:Transfer", R"({"activation_time":1.5})");
  EXPECT_EQ(call("tesmir_getVerbStatus", fmt::format("[[{}]]", transfer)),
            error(-32603, "storage error: scheduled verb ENABLE for Transfer decodes but names no `activation_time`; "
                          "a record that does not say when is not a schedule"));
  // The bad schedule has to go first, or the next call would fail on it again and not on the
  // unknown breaker value.
  committed([&] { ASSERT_TRUE(db->remove_meta("scheduled_verb_enable:Transfer")); });
  put_meta("verb_disabled:Transfer", "yes");
  const CallResponse unreadable = raw("tesmir_getVerbStatus", fmt::format("[[{}]]", transfer));
  // Just the code and the start of the message are fixed here; the rest of the text is left open.
  EXPECT_NE(unreadable.text.find(R"("code":-32603,"message":"storage error: )"), std::string::npos) << unreadable.text;
}

TEST_F(RpcGovernanceRelicsVerbStatus, RetiredLoansAndTheLoanRulesSlot) {
  // The five loan verbs share one retirement, which the activation slot switches on.
  const std::string loans = "[[81,82,83,84,85]]";
  struct Case {
    std::string_view label;
    std::optional<std::string> claim;  // the slot's claim, as stored
    std::optional<std::string> value;  // the slot's value, as stored
    std::optional<std::uint64_t> clock;
    std::string loan_rules;  // the object, written sorted
    bool enforced;
  };
  // The members common to the five states. In sorted order they fall between "open" and "state",
  // which is why each expected object is joined around this piece.
  const std::string tail = R"("purpose":"loan_rules_v1","slot":"reserved_activation_ts_50")";
  // A claim for another purpose is named in claimed_for; a claim for loan_rules_v1 is not. The
  // dormant value is stored but reported as no activation time. With activation at 100 and no
  // clock the slot is set but not open, as the clock then counts as 0; a clock of exactly 100
  // opens it. The first three cases run with the clock at 5000, so time alone enforces nothing.
  const Case cases[] = {
      {"unclaimed", std::nullopt, std::nullopt, 5000,
       R"({"activation_ts":null,"claimed_for":null,"first_opened_at":null,"open":false,)" + tail +
           R"(,"state":"unclaimed"})",
       false},
      {"claimed elsewhere", R"("other_purpose")", std::nullopt, 5000,
       R"({"activation_ts":null,"claimed_for":"other_purpose","first_opened_at":null,"open":false,)" + tail +
           R"(,"state":"claimed_elsewhere"})",
       false},
      {"dormant", R"("loan_rules_v1")", "4102444800", 5000,
       R"({"activation_ts":null,"claimed_for":null,"first_opened_at":null,"open":false,)" + tail +
           R"(,"state":"dormant"})",
       false},
      {"set, no clock", R"("loan_rules_v1")", "100", std::nullopt,
       R"({"activation_ts":100,"claimed_for":null,"first_opened_at":null,"open":false,)" + tail +
           R"(,"state":"set"})",
       false},
      {"set and reached", R"("loan_rules_v1")", "100", 100,
       R"({"activation_ts":100,"claimed_for":null,"first_opened_at":null,"open":true,)" + tail +
           R"(,"state":"set"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case writes or removes the three rows in one commit, so nothing carries over from the
    // case before.
    committed([&] {
      for (auto [key, value] : {std::pair{"reserved_activation_ts_50_claim", c.claim},
                                std::pair{"reserved_activation_ts_50", c.value},
                                std::pair{"chain_time_high_water", c.clock ? std::optional(be8(*c.clock))
                                                                           : std::optional<std::string>{}}}) {
        if (value)
          ASSERT_TRUE(db->put_meta(key, Bytes(value->begin(), value->end())));
        else
          ASSERT_TRUE(db->remove_meta(key));
      }
    });
    const json::Value out = result_of("tesmir_getVerbStatus", loans);
    EXPECT_EQ(int_of(*out.find("committed_clock")), static_cast<std::int64_t>(c.clock.value_or(0)));
    EXPECT_EQ(json::to_string(*out.find("loan_rules_v1"), json::Order::Sorted), c.loan_rules);
    for (const json::Value& v : out.find("verbs")->as_array()) {
      EXPECT_TRUE(v.find("retired")->as_bool()) << "the family is retired in every state";
      EXPECT_EQ(v.find("retirement_enforced")->as_bool(), c.enforced);
      // Retired marks the family in each state, while live turns false just when the retirement is
      // enforced.
      EXPECT_EQ(v.find("live")->as_bool(), !c.enforced);
    }
  }
  // The slot is still set and reached from the last case. The opening time is a row of its own and
  // is reported as stored: 90, although the activation time is 100.
  put_meta("loan_rules_v1_opened_at", "90");
  EXPECT_EQ(result_of("tesmir_getVerbStatus", loans).find("loan_rules_v1")->find("first_opened_at")->as_u64(), 90u);
}

TEST_F(RpcGovernanceRelicsVerbStatus, RefusesAClockOfAnotherWidth) {
  // Seven digits of text make a seven-byte row. It is refused for its width, before the bytes
  // could be read as a number.
  put_meta("chain_time_high_water", "1234567");
  EXPECT_EQ(call("tesmir_getVerbStatus", "[[0]]"),
            error(-32603,
                  "storage error: `chain_time_high_water` is present but is 7 bytes; its only writer stores 8 "
                  "big-endian bytes and the import gate refuses any other width. Refusing rather than silently "
                  "reading ZERO, which would drop this node's clock to `max(parent_max, tx.timestamp)` and stop "
                  "maturing schedules the fleet matures."));
}

// ---- the lending parameter document

TEST_F(RpcGovernanceRelicsParams, StoredDocumentOrTheDefault) {
  // The answer when nothing is stored. Its members are already in sorted order, as the method
  // writes them.
  const std::string kDefault =
      R"({"approved_currencies":["USD","EUR","BTC","ETH"],"deprecated_currencies":[],"min_loan_size_velkins":null})";
  EXPECT_EQ(call("tesmir_getGovernanceParams", "[]"), result(kDefault));
  struct Case {
    std::string stored;
    std::string answer;
  };
  // A stored document is parsed and written anew: spaces go, and members are sorted at each depth,
  // so b before a comes back as a before b. It replaces the default and is not merged with it.
  // Text that is not JSON falls back to the default without an error.
  const Case cases[] = {
      {"[1, 2]", "[1,2]"},
      {"{not json", kDefault},
      {R"({"b":1,"a":{"z":true,"c":null}})", R"({"a":{"c":null,"z":true},"b":1})"},
  };
  for (const auto& c : cases) {
    // The row is written as raw bytes, which allows a document that does not parse. Each case
    // overwrites the same key.
    committed([&] {
      const std::string_view key = "current";
      ASSERT_TRUE(db->journaled_put(state::Tree::governance_params,
                                    std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                    std::span(reinterpret_cast<const std::uint8_t*>(c.stored.data()), c.stored.size())));
    });
    EXPECT_EQ(call("tesmir_getGovernanceParams", "[]"), result(c.answer)) << c.stored;
  }
}

// ---- relics

TEST_F(RpcGovernanceRelicsRelics, RelicViewAndItsVows) {
  const std::string holder = filled_id(0x22).to_b58();
  // The stored status carries its time, which the view prints in brackets, as in
  // Melted(1789040200).
  records::RelicRecord melted = relic(0x31, holder, records::relic_status::Melted{1'789'040'200}, 1'900'000'000);
  melted.dedication = "for Ada";
  melted.expiry_payee = ExpiryPayee::Gift;
  put_relic(melted);
  records::RelicRecord unbacked = relic(0x32, holder, records::relic_status::Live{});
  // Covers the other backing, which is shown as a bare name without an amount.
  unbacked.backing = relic_backing::Unbacked{};
  put_relic(unbacked);

  // 65 vows on one relic, 64 on the other; keepers sort by their first byte.
  for (std::uint8_t k = 1; k <= 65; ++k) put_vow(vow(melted.relic_id, filled_id(k), k));
  for (std::uint8_t k = 1; k <= 64; ++k) put_vow(vow(unbacked.relic_id, filled_id(k), k));

  const json::Value m = result_of("tesmir_getRelic", "[\"" + crypto::hex_encode(melted.relic_id) + "\"]");
  EXPECT_EQ(m.find("status")->as_string(), "Melted(1789040200)");
  EXPECT_EQ(m.find("backing")->as_string(), "Backed(1)");
  EXPECT_EQ(m.find("promise_keeper_vows")->as_array().size(), 64u);
  EXPECT_EQ(m.find("promise_keeper_vow_count")->as_u64(), 65u);
  EXPECT_TRUE(m.find("promise_keeper_vows_truncated")->as_bool());
  EXPECT_EQ(m.find("promise_keeper_vows")->as_array()[0].find("keeper")->as_string(), filled_id(1).to_b58());
  // The list is cut at the end of the key order: entry 63 is keeper 64, and keeper 65 is the one
  // missing.
  EXPECT_EQ(m.find("promise_keeper_vows")->as_array()[63].find("keeper")->as_string(), filled_id(64).to_b58());

  const json::Value u = result_of("tesmir_getRelic", "[\"" + crypto::hex_encode(unbacked.relic_id) + "\"]");
  EXPECT_EQ(u.find("backing")->as_string(), "Unbacked");
  EXPECT_EQ(u.find("status")->as_string(), "Live");
  EXPECT_EQ(u.find("promise_keeper_vow_count")->as_u64(), 64u);
  // Exactly 64 vows fill the list without cutting it, so the flag stays false at the limit.
  EXPECT_FALSE(u.find("promise_keeper_vows_truncated")->as_bool());

  // The whole answer, member order included, for a relic with one vow.
  records::RelicRecord one = relic(0x33, holder, records::relic_status::Live{});
  put_relic(one);
  put_vow(vow(one.relic_id, filled_id(9), 0x44));
  const std::string h = crypto::hex_encode(one.relic_id);
  const std::string vow_text = R"({"vow_id":")" + crypto::hex_encode(filled32(0x44)) + R"(","relic_id":")" + h +
                               R"(","keeper":")" + filled_id(9).to_b58() + R"(","terms_version":1,"terms_digest":")" +
                               crypto::hex_encode(engine::VOW_TERMS_V1_SEALED_DIGEST) +
                               R"(","undertaken_at":1789040150,"status":"Standing","release_vow_id":null,"released_at":null})";
  // The parameter is given by name here and by position in the other calls. The raw string uses
  // the delimiter j because Backed(1) is followed by a quotation mark, which would end a plain raw
  // string early.
  EXPECT_EQ(call("tesmir_getRelic", R"({"relicIdHex":")" + h + "\"}"),
            result(R"({"relic_id":")" + h + R"(","minter":")" + filled_id(0x11).to_b58() + R"(","holder":")" + holder +
                   R"j(","backing":"Backed(1)","denomination":"testnet","expiry_at":0,"dedication":null,"status":"Live",)j"
                   R"("minted_at":1789040100,"tx_id":")" + std::string(64, 'a') +
                   R"(","sealed":false,"expiry_payee":"Clawback","promise_keeper_vows":[)" + vow_text +
                   R"(],"promise_keeper_vow_count":1,"promise_keeper_vows_truncated":false})"));

  struct Case {
    std::string params;
    std::string answer;
  };
  // An unknown id is a null result, not an error. 62 hex digits decode to 31 bytes and fail on the
  // length; 63 digits cannot be decoded at all and fail earlier, with the decoder's message.
  const Case cases[] = {
      {"[\"" + crypto::hex_encode(filled32(0x77)) + "\"]", result("null")},
      {"[\"" + std::string(62, 'a') + "\"]", error(-32602, "relic_id must be 32 bytes")},
      {"[\"" + std::string(63, 'a') + "\"]", error(-32602, "invalid hex: Odd number of digits")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("tesmir_getRelic", c.params), c.answer) << c.params;
  // The scratch store has no genesis relics, so the count is the three stored by this test.
  EXPECT_EQ(call("tesmir_getRelicsMintedCount", "[]"), result(R"({"total_relics_minted":3})"));
}

TEST_F(RpcGovernanceRelicsRelics, WalletRelicsStatusLines) {
  const std::string holder = filled_id(0x22).to_b58();
  const auto at = static_cast<std::uint64_t>(kNow);
  struct Stored {
    std::uint8_t id;
    records::RelicStatus status;
    std::uint64_t expiry_at;
    std::string_view at_now;    // the status line at kNow
    std::string_view a_second;  // one second later
  };
  // A relic is still active in the second named by expiry_at and expires one second later. An
  // expiry_at of 0 does not pass. Once the time is past it outweighs a stored status: the melted
  // relic 0x06 turns from Melted(1789040200) to a plain Expired, while 0x03, melted without an
  // expiry, keeps its line. The stored Expired status prints its own time and so differs from the
  // plain word.
  const Stored relics[] = {
      {0x01, records::relic_status::Live{}, at, "Active", "Expired"},
      {0x02, records::relic_status::Live{}, 0, "Active", "Active"},
      {0x03, records::relic_status::Melted{1'789'040'200}, 0, "Melted(1789040200)", "Melted(1789040200)"},
      {0x04, records::relic_status::Revoked{1'789'040'201, {}}, 0, "Revoked(1789040201)", "Revoked(1789040201)"},
      {0x05, records::relic_status::Expired{1'789'040'202}, 0, "Expired(1789040202)", "Expired(1789040202)"},
      {0x06, records::relic_status::Melted{1'789'040'200}, at, "Melted(1789040200)", "Expired"},
      {0x07, records::relic_status::TerminalStub{}, 0, "TerminalStub", "TerminalStub"},
  };
  // Each relic as its verbs leave it: indexed under its holder while it was live, then its
  // status moved on in place.
  for (const auto& r : relics) {
    // The relic is stored live first and then again with its final status; storing the final
    // status alone would skip the step in which a live relic is indexed.
    put_relic(relic(r.id, holder, records::relic_status::Live{}, r.expiry_at));
    committed([&] {
      ASSERT_TRUE(state::put_relic(*db, relic(r.id, holder, r.status, r.expiry_at)));
      // An index key is the holder's text, a colon and the 32 raw bytes of the relic id; the value
      // is the id once more.
      std::string key = holder + ":";
      key.append(32, static_cast<char>(r.id));
      ASSERT_TRUE(db->journaled_put(state::Tree::relic_holder_index,
                                    std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                    Bytes(32, r.id)));
    });
  }
  // An index entry whose value is not a relic id is passed over.
  committed([&] {
    // The key has the holder's prefix, so the scan meets it, but its value is 5 bytes and not 32.
    // The count checked below must not include it.
    const std::string key = holder + ":zz";
    ASSERT_TRUE(db->journaled_put(state::Tree::relic_holder_index,
                                  std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                  Bytes(5, 1)));
  });

  for (const bool later : {false, true}) {
    // Nothing in the store changes between the two rounds, so a status line that differs comes
    // from the clock.
    clock->set(kNow + (later ? 1 : 0));
    const json::Value out = result_of("tesmir_getWalletRelics", "[\"" + holder + "\"]");
    EXPECT_EQ(out.find("wallet")->as_string(), holder);
    ASSERT_EQ(out.find("relic_count")->as_u64(), std::size(relics));
    const auto& listed = out.find("relics")->as_array();
    // The listing follows the index, whose keys end in the relic id, so the ascending ids of the
    // table give the same order.
    for (std::size_t i = 0; i < std::size(relics); ++i)
      EXPECT_EQ(listed[i].find("status")->as_string(), later ? relics[i].a_second : relics[i].at_now)
          << int(relics[i].id) << (later ? " one second later" : " at expiry");
  }

  EXPECT_EQ(call("tesmir_getWalletRelics", R"([""])"), error(-32602, "wallet_b58 is required"));
  std::string respelled = holder;
  // Picks a letter that differs from the first one, whatever that is, so the result is never the
  // holder itself.
  respelled[0] = respelled[0] == 'A' ? 'B' : 'A';
  // The method does not check that the text is an address: a changed letter, a trailing space and
  // a missing letter each give an empty list that repeats the text as it was sent.
  for (const std::string& other : {respelled, holder + " ", holder.substr(1)})
    EXPECT_EQ(call("tesmir_getWalletRelics", "[\"" + other + "\"]"),
              result(R"({"wallet":")" + other + R"(","relic_count":0,"relics":[]})"))
        << "the text is the key, as given";
}

TEST_F(RpcGovernanceRelicsVows, VowReads) {
  // The third relic has the lowest id, so an answer in order of storing would differ from one in
  // order of relic id.
  const Bytes32 r1 = filled32(0x51), r2 = filled32(0x52), r3 = filled32(0x50);
  const AccountId keeper = filled_id(0x66);
  records::RelicVowRecord released = vow(r1, keeper, 0x01);
  released.status = records::vow_status::Released{filled32(0x02), 1'789'040'400};
  put_vow(released);
  put_vow(vow(r2, keeper, 0x03));
  put_vow(vow(r3, keeper, 0x04));
  // A second keeper on the first relic. This vow must not show up among the three of the first
  // keeper.
  put_vow(vow(r1, filled_id(0x67), 0x05));

  const json::Value one =
      result_of("tesmir_getRelicVow", "[\"" + crypto::hex_encode(r1) + "\",\"" + keeper.to_b58() + "\"]");
  EXPECT_EQ(one.find("status")->as_string(), "Released");
  EXPECT_EQ(one.find("release_vow_id")->as_string(), crypto::hex_encode(filled32(0x02)))
      << "the release act's id, never the undertaking's";
  EXPECT_EQ(int_of(*one.find("released_at")), 1'789'040'400);

  const json::Value all = result_of("tesmir_getKeeperVows", "[\"" + keeper.to_b58() + "\"]");
  ASSERT_EQ(all.as_array().size(), 3u);
  // Sorted by relic id: 0x50, 0x51, 0x52, although 0x51 was stored first.
  const Bytes32 order[] = {r3, r1, r2};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all.as_array()[i].find("relic_id")->as_string(), crypto::hex_encode(order[i]));
  // Entry 2 is the vow on 0x52, which still stands, so both release members are present but null.
  EXPECT_TRUE(all.as_array()[2].find("release_vow_id")->is_null());
  EXPECT_TRUE(all.as_array()[2].find("released_at")->is_null());

  // Keys of 31 and 33 bytes are one off the account length on either side, and both are answered
  // with the same text.
  const std::string short_key = crypto::base58_encode(Bytes(31, 7));
  const std::string long_key = crypto::base58_encode(Bytes(33, 7));
  const std::string too_small =
      "invalid keeper account: buffer provided to decode base58 encoded string into was too small";
  struct Case {
    std::string method;
    std::string params;
    std::string answer;
  };
  const std::string r1hex = crypto::hex_encode(r1);
  // No vow for a relic and keeper is null, while a keeper without vows gets an empty list. When
  // relic id and keeper are both wrong, the relic id is reported, so it is checked first. The
  // missing second parameter adds a data member, so its answer is written in full.
  const Case cases[] = {
      {"tesmir_getRelicVow", "[\"" + r1hex + "\",\"" + filled_id(0x68).to_b58() + "\"]", result("null")},
      {"tesmir_getRelicVow", "[\"" + r1hex + "\",\"" + short_key + "\"]", error(-32602, too_small)},
      {"tesmir_getRelicVow", "[\"" + r1hex + "\",\"" + long_key + "\"]", error(-32602, too_small)},
      {"tesmir_getRelicVow", "[\"" + std::string(62, 'a') + "\",\"" + long_key + "\"]",
       error(-32602, "relic_id must be 32 bytes")},
      {"tesmir_getRelicVow", "[\"" + r1hex + "\"]",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})"},
      {"tesmir_getKeeperVows", "[\"" + short_key + "\"]", error(-32602, too_small)},
      {"tesmir_getKeeperVows", "[\"" + filled_id(0x69).to_b58() + "\"]", result("[]")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.answer) << c.method << " " << c.params;

  // An index entry the vow store does not back fails the whole list.
  const Bytes32 ghost = filled32(0x53);
  committed([&] {
    ASSERT_TRUE(db->journaled_put(state::Tree::relic_vow_keeper_index, records::relic_vow_keeper_index_key(keeper, ghost),
                                  Bytes{}));
  });
  EXPECT_EQ(call("tesmir_getKeeperVows", "[\"" + keeper.to_b58() + "\"]"),
            error(-32603, "storage error: relic_vow_keeper_index names relic " + crypto::hex_encode(ghost) +
                              " for this keeper but relic_vows holds no such record — the index and the store "
                              "disagree, and a vow store that under-reports is the one fault it must never have"));
  committed([&] {
    // A proper key is 64 bytes, two times 32. The ghost row is removed first so that the call
    // meets just the shortened key of 63 bytes.
    Bytes key = records::relic_vow_keeper_index_key(keeper, ghost);
    ASSERT_TRUE(db->journaled_remove(state::Tree::relic_vow_keeper_index, key));
    key.pop_back();
    ASSERT_TRUE(db->journaled_put(state::Tree::relic_vow_keeper_index, key, Bytes{}));
  });
  EXPECT_EQ(call("tesmir_getKeeperVows", "[\"" + keeper.to_b58() + "\"]"),
            error(-32603, "storage error: relic_vow_keeper_index holds a 63-byte key; every key in it is "
                          "keeper(32)||relic_id(32)"));
}

TEST_F(RpcGovernanceRelicsRelics, OfferRead) {
  // The status is not set here, so the Pending in the answer is the record's initial value.
  // Offerer and recipient are not addresses and come back as stored.
  records::RelicOfferRecord offer;
  offer.offer_id = filled32(0x81);
  offer.relic_id = filled32(0x82);
  offer.offerer = "offerer-text";
  offer.recipient = "recipient-text";
  offer.created_at = 100;
  offer.expires_at = 200;  // long past: the stored status is shown all the same
  offer.payment_reference = filled32(0x83);
  committed([&] { ASSERT_TRUE(state::put_relic_offer(*db, offer)); });
  const std::string id = crypto::hex_encode(offer.offer_id);
  // The payment reference is stored with the offer but has no member in the answer.
  const std::string answer = result(R"({"offer_id":")" + id + R"(","relic_id":")" + crypto::hex_encode(offer.relic_id) +
                                    R"(","offerer":"offerer-text","recipient":"recipient-text","created_at":100,)"
                                    R"("expires_at":200,"status":"Pending"})");
  struct Case {
    std::string params;
    std::string answer;
  };
  // The id is accepted by position and by name. The text zz has an even length, so decoding gets
  // as far as its first character and reports position 0.
  const Case cases[] = {
      {"[\"" + id + "\"]", answer},
      {R"({"offerIdHex":")" + id + "\"}", answer},
      {"[\"" + crypto::hex_encode(filled32(0x84)) + "\"]", result("null")},
      {"[\"" + std::string(62, 'a') + "\"]", error(-32602, "offer_id must be 32 bytes")},
      {"[\"zz\"]", error(-32602, "invalid hex: Invalid character 'z' at position 0")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("tesmir_getRelicOffer", c.params), c.answer) << c.params;
}

TEST_F(RpcGovernanceRelicsVows, VowTermsSeal) {
  const std::string wording = genesis::default_vow_terms_v1();
  // The rest of the test stands on this: the genesis wording must hash to the pinned digest,
  // otherwise neither the manifesto nor the stored key could count as sealed.
  ASSERT_EQ(crypto::blake3(std::string_view(wording)), engine::VOW_TERMS_V1_SEALED_DIGEST);
  json::Object doc;
  doc.push_back("vow_terms_v1", json::Value(wording));
  // The root is the digest of these exact bytes, so the text is built once and the same string is
  // both hashed and stored; writing it again in another member order would break the match.
  const std::string manifesto = json::to_string(json::Value(std::move(doc)), json::Order::Sorted);
  const Bytes32 root = crypto::blake3(std::string_view(manifesto));
  put_meta("genesis_manifesto", manifesto);
  // The root is stored as 32 raw bytes, not as hex.
  put_meta_bytes("genesis_params_root", Bytes(root.begin(), root.end()));
  const std::string pinned = crypto::hex_encode(engine::VOW_TERMS_V1_SEALED_DIGEST);

  // The key is absent, yet the terms count as sealed, because the wording can be recovered from
  // the manifesto and matches the pinned digest.
  EXPECT_EQ(call("tesmir_getVowTermsSeal", "[]"),
            result(R"({"key_present":false,"stored_digest":null,"pinned_digest":")" + pinned +
                   R"(","recoverable":true,"reason":null,"sealed":true})"));

  std::string edited = wording;
  // Flips one bit of the first byte: the length stays the same and the digest changes.
  edited[0] = static_cast<char>(edited[0] ^ 0x20);
  put_meta("vow_terms_v1", edited);
  const json::Value out = result_of("tesmir_getVowTermsSeal", "[]");
  EXPECT_TRUE(out.find("key_present")->as_bool());
  EXPECT_EQ(out.find("stored_digest")->as_string(), crypto::hex_encode(crypto::blake3(std::string_view(edited))));
  EXPECT_NE(out.find("stored_digest")->as_string(), pinned);
  // The manifesto is untouched, so recovery would still work, but a key that is present decides
  // the seal and its digest is wrong.
  EXPECT_TRUE(out.find("recoverable")->as_bool());
  EXPECT_FALSE(out.find("sealed")->as_bool());

  // Without the manifesto the key alone decides, and the reason says why recovery fails.
  put_meta("vow_terms_v1", wording);
  committed([&] { ASSERT_TRUE(db->remove_meta("genesis_manifesto")); });
  const json::Value kept = result_of("tesmir_getVowTermsSeal", "[]");
  EXPECT_TRUE(kept.find("sealed")->as_bool());
  EXPECT_FALSE(kept.find("recoverable")->as_bool());
  EXPECT_TRUE(kept.find("reason")->is_string());
}


// The recovery check never fails the call: a failure of this node's store inside it is its
// reason, said with the fixed text, never the store's own (which names the store's files).
using StoreFaultRecoveryVowSeal = GovRelicsDb;
TEST_F(StoreFaultRecoveryVowSeal, AStoreFailureInTheRecoveryCheckIsItsReasonWithoutAPath) {
  const std::string pinned = crypto::hex_encode(engine::VOW_TERMS_V1_SEALED_DIGEST);
  // The fault strikes reads of one meta key, the root, and lets the other reads through with
  // nullopt, so the failure falls inside the recovery check and not earlier.
  db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView k) -> std::optional<std::string> {
    if (t != state::Tree::meta || std::string(k.begin(), k.end()) != "genesis_params_root") return std::nullopt;
    // The text carries a file path, one with a space in it; the expected reason below holds no
    // part of this text.
    return std::string("IO error: While pread offset 0 len 9: /srv/op data/node/000042.sst: Input/output error");
  }));
  const std::string answer = call("tesmir_getVowTermsSeal", "[]");
  // The fault is lifted before the assertions, so it is in force for the one call.
  db->set_store_fault({});
  // Neither the key nor a recovered wording is available, so the seal is false, but the answer is
  // still a result and not an error.
  EXPECT_EQ(answer, result(R"({"key_present":false,"stored_digest":null,"pinned_digest":")" + pinned +
                           R"(","recoverable":false,"reason":"storage error: the node's store could not be read",)"
                           R"("sealed":false})"));
  // The call itself succeeded, yet the store has recorded the failed read in its health.
  EXPECT_TRUE(db->store_health().failing());
}

// A vow row that does not decode fails the relic's read with the text every reader of that row
// answers: the vow store's, which is the decoder's own.
using FamilyFaultsRelicVow = GovRelicsDb;
TEST_F(FamilyFaultsRelicVow, AnUndecodableVowFailsTheRelicWithTheDecodersOwnText) {
  const records::RelicRecord r = relic(0x35, filled_id(0x22).to_b58(), records::relic_status::Live{});
  put_relic(r);
  const AccountId keeper = filled_id(0x0c);
  committed([&] {
    // The two bytes are written straight into the vow tree because the vow store's own writer
    // takes a record and could not produce them. The relic is well formed, so the failure can come
    // just from the vow.
    ASSERT_TRUE(db->journaled_put(state::Tree::relic_vows, records::relic_vow_key(r.relic_id, keeper), Bytes{0xff, 0x01}));
  });
  const std::string h = crypto::hex_encode(r.relic_id);
  const std::string by_relic = call("tesmir_getRelic", "[\"" + h + "\"]");
  EXPECT_TRUE(by_relic.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: )"))
      << by_relic;
  // Both calls use the same request id, so the two answers can be compared as whole texts: reading
  // by relic and reading the vow itself must report the same decoder message.
  EXPECT_EQ(by_relic, call("tesmir_getRelicVow", "[\"" + h + "\",\"" + keeper.to_b58() + "\"]"));
}

}  // namespace governance_relics_reads_cases
}  // namespace
}  // namespace tesmir::rpc::test
