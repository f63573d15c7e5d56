#pragma once
// A scratch store with the faucet, savings and bound-anchor reads registered, called through
// the method frame, and the records those reads join: bound anchors planted as the anchor
// verbs write them (record, account index rows, the lock that holds the deed), faucets
// written through the faucet map's store, savings locks on stored accounts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/faucet_anchor_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc::test::faucet_anchor_fixture {

inline Bytes32 filled32(std::uint8_t b) {
  Bytes32 id;
  id.fill(b);
  return id;
}
inline std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }
// The deed lock's id, derived here from its definition: BLAKE3 over the 17 tag bytes and the
// anchor id's 32 bytes.
inline Bytes32 deed_lock_id(const Bytes32& anchor_id) {
  Bytes input{'b', 'o', 'u', 'n', 'd', '_', 'a', 'n', 'c', 'h', 'o', 'r', '_', 'l', 'o', 'c', 'k'};
  input.insert(input.end(), anchor_id.begin(), anchor_id.end());
  return crypto::blake3(input);
}

class FaucetAnchorsDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    shared = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->db = shared;
    attach_engine();
    register_faucet_anchor_reads(reg);
  }
  void attach_engine() {
    engine = std::make_shared<engine::StateEngine>(shared, true);
    server->engine = engine;
  }
  void detach_engine() {
    server->engine.reset();
    engine.reset();
  }

  std::string call(std::string_view method, std::optional<std::string_view> params = std::nullopt) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params).text;
  }
  std::string call1(std::string_view method, std::string_view text) {
    return call(method, "[" + json::encode(std::string(text)) + "]");
  }
  // The `result` member of an answer, parsed; null (and a failure) when the answer has none.
  static json::Value result_of(const std::string& answer) {
    auto v = json::parse(answer);
    const json::Value* r = v ? v->find("result") : nullptr;
    EXPECT_NE(r, nullptr) << answer;
    return r ? *r : json::Value();
  }
  static std::string result(std::string_view json_text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}";
  }
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json::encode(std::string(message)) + "}}";
  }

  // ---- bound anchors, as the anchor verbs store them
  void index(std::string_view account, std::string_view anchor_id) {
    put_meta("anchor_by_account:" + std::string(account) + ":" + std::string(anchor_id), "");
  }
  void anchor_record(std::string_view anchor_id, std::string_view record) {
    put_meta("bound_anchor:" + std::string(anchor_id), record);
  }
  // The AnchorHeld lock that holds the deed of `anchor_id`.
  records::TimeLockContract deed_lock(const Bytes32& anchor_id, const AccountId& sender, u128 amount,
                                      Timestamp unlock_at, std::optional<Bytes> marker = std::nullopt) {
    records::TimeLockContract c;
    c.id.bytes = deed_lock_id(anchor_id);
    c.sender = sender;
    c.recipient_account_id = filled_id(0x99);
    c.amount = amount;
    c.unlock_at = unlock_at;
    c.created_at = 50;
    c.status = records::timelock_status::AnchorHeld{};
    c.lock_marker = std::move(marker);
    committed([&] { ASSERT_TRUE(state::put_timelock(*db, c)); });
    return c;
  }

  // ---- faucets, through the faucet map's store
  void faucets(const std::vector<records::GroupFaucet>& list) {
    records::FaucetEngine map;
    for (const auto& f : list) map.put(f);
    committed([&] { ASSERT_TRUE(state::put_faucet_engine(*db, map)); });
  }
  static records::GroupFaucet faucet(std::uint8_t id, std::uint64_t pool, std::uint64_t high_water) {
    records::GroupFaucet f;
    f.faucet_id = filled32(id);
    f.per_member_ration_velkins = 1'000;
    f.ration_epoch_seconds = 86'400;
    f.pool_balance_velkins = pool;
    f.pool_high_water_velkins = high_water;
    return f;
  }

  // ---- governed slots: a claim (a JSON string) and its value (decimal text)
  void claim_slot(std::string_view slot, std::string_view purpose, std::uint64_t value) {
    put_meta(std::string(slot) + "_claim", json::encode(std::string(purpose)));
    put_meta(slot, std::to_string(value));
  }

  // Every read of the meta keys beginning `prefix` (or of all of `tree` when empty) fails.
  void fail_reads(state::Tree tree, std::string prefix = {}, std::string text = "disk gone") {
    db->set_store_fault(state::StoreFault({}, [=](state::Tree t, state::ByteView key) -> std::optional<std::string> {
      const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
      if (t == tree && k.starts_with(prefix)) return text;
      return std::nullopt;
    }));
  }
  void heal() { db->set_store_fault(state::StoreFault()); }

  std::shared_ptr<state::StateDb> shared;
  std::shared_ptr<engine::StateEngine> engine;
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

}  // namespace tesmir::rpc::test::faucet_anchor_fixture
