#pragma once
// The governance tests' world: the development genesis with the seated governance key of the
// fixtures, signed transactions of that key (spaced so the per-sender window never bites),
// meta fixtures written in their own committed bracket, and the check that the state root
// after a transaction equals a full recomputation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/accounts.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/succession.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/verifiers.hpp"
#include "core/int128.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/account_leaf.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::engine::testing {

// A development seat's key by its file name, funded or not.
inline DevKey seat_key(std::string_view seat) {
  const fs::path file = fs::path(TESMIR_SOURCE_DIR) / "tests/genesis/fixtures/dev-keys" / (std::string(seat) + ".json");
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  DevKey k;
  k.seat = std::string(seat);
  const auto hex_field = [&](const char* name) -> std::optional<Bytes> {
    const json::Value* field = v && v->is_object() ? v->find(name) : nullptr;
    if (!field || !field->is_string()) return std::nullopt;
    auto bytes = crypto::hex_decode(field->as_string());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  auto pub = hex_field("public_key");
  auto sec = hex_field("secret_key");
  if (!pub || !sec || sec->size() != k.secret_key.size()) {
    ADD_FAILURE() << "no key pair in " << file;
    return k;
  }
  k.public_key = *pub;
  std::copy(sec->begin(), sec->end(), k.secret_key.begin());
  k.id = AccountId{crypto::blake3(k.public_key)};
  return k;
}

inline std::string message_of(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

struct GovWorld : World {
  DevKey gov = seat_key("governance_wallet");
  Timestamp clock = kGenesisTs + 100;

  GovWorld() {
    EXPECT_EQ(gov.id.to_b58(), meta("governance_wallet")) << "the fixture key holds the governance seat";
    // The tests step the clock past activation delays in one transaction; the sealed future
    // skew band (five minutes) is widened to a million seconds for them.
    const std::uint32_t skew = 1'000'000;
    put("max_future_skew_seconds", std::string{static_cast<char>(skew & 0xFF), static_cast<char>((skew >> 8) & 0xFF),
                                               static_cast<char>((skew >> 16) & 0xFF), static_cast<char>(skew >> 24)});
    if (!db->get_account(gov.id).value_or(std::nullopt)) {
      auto r = apply_transaction(*engine, tx(keys.at(0), {transfer(gov.id, 10'000'000)}, next()));
      EXPECT_TRUE(r) << message_of(r);
    }
    // The seat's account is opened by that transfer without a key; the fixture gives it the
    // seat's own single key (its balance, and so the supply, unchanged).
    edit([&](state::StateDb& d) -> Result<void> {
      auto acct = TESMIR_TRY(d.get_account(gov.id));
      if (!acct) return fail(TesmirError::UnknownAccount(ErrorText(gov.id)));
      acct->auth_policy = auth_policy::SingleSig{gov.public_key};
      acct->key_scheme = 1;
      return d.put_account(*acct);
    });
  }

  // A timestamp ten seconds after the last one handed out.
  Timestamp next(Timestamp step = 10) { return clock += step; }
  Timestamp at(Timestamp t) {
    clock = t;
    return t;
  }

  // Every transaction applied through here that succeeds leaves a state root equal to a full
  // recomputation.
  Result<void> run(const DevKey& from, std::vector<Action> actions, Timestamp ts) {
    auto r = apply_transaction(*engine, tx(from, std::move(actions), ts));
    if (r) expect_root_recomputes();
    return r;
  }
  Result<void> gov_run(std::vector<Action> actions, Timestamp ts) { return run(gov, std::move(actions), ts); }
  Result<void> gov_run(Action action) { return gov_run({std::move(action)}, next()); }
  // A transaction of the first funded seat that changes nothing but its nonce: it only runs
  // the sweeps (and is not a Transfer, which a matured breaker may refuse).
  Result<void> tick(Timestamp ts) {
    SetSpendLock unlock;
    unlock.locked = false;
    return run(keys.at(0), {Action(unlock)}, at(ts));
  }

  std::string meta(std::string_view key) const { return genesis::testing::meta_text(*db, key); }
  bool has(std::string_view key) const { return db->get_meta(key).value_or(std::nullopt).has_value(); }
  // Writes (or, with nullopt, removes) meta values in a committed bracket of their own.
  void put(std::string_view key, std::optional<std::string_view> value) {
    ASSERT_TRUE(db->begin_atomic());
    if (value) ASSERT_TRUE(db->put_meta(key, Bytes(value->begin(), value->end())));
    else ASSERT_TRUE(db->remove_meta(key));
    ASSERT_TRUE(db->commit_atomic());
  }
  template <class Fn>
  void edit(Fn&& fn) {
    ASSERT_TRUE(db->begin_atomic());
    auto r = fn(*db);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(db->commit_atomic());
  }

  // The state root stored by the last applied transaction equals a full recomputation.
  void expect_root_recomputes() const {
    auto all = db->iter_all_accounts();
    auto digest = db->enforced_meta_digest();
    ASSERT_TRUE(all && digest);
    const Bytes32 full = state::join_state_root(state::account_state_tree(*all).root(), *digest);
    EXPECT_EQ(meta("latest_state_root"), std::string(full.begin(), full.end()));
  }
};

inline Action param_update(std::string name, u128 value, std::optional<Timestamp> at = std::nullopt) {
  GovernanceParamUpdate u;
  u.param_name = std::move(name);
  u.value = value;
  u.activation_time = at;
  return Action(std::move(u));
}
inline Action verb_disable(std::string verb, std::optional<Timestamp> at = std::nullopt) {
  GovernanceVerbDisable d;
  d.verb_name = std::move(verb);
  d.activation_time = at;
  return Action(std::move(d));
}
inline Action verb_enable(std::string verb, std::optional<Timestamp> at = std::nullopt) {
  GovernanceVerbEnable e;
  e.verb_name = std::move(verb);
  e.activation_time = at;
  return Action(std::move(e));
}

}  // namespace tesmir::engine::testing
