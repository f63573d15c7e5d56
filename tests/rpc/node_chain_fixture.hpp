#pragma once
// A scratch store with a server over it and the node and chain reads registered, for the
// bodies' tests through the call frame.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads_methods.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::rpc::test {

// A 32-byte id whose first two bytes are `n` (big-endian), so that ids sort as their numbers.
inline TxId nth_id(std::uint16_t n) {
  TxId id;
  id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[1] = static_cast<std::uint8_t>(n);
  id.bytes[31] = 0x5a;
  return id;
}
inline std::string hex(const TxId& id) { return crypto::hex_encode(id.bytes); }

inline const Bytes32 kChainDomain = [] {
  Bytes32 b;
  b.fill(0xc4);
  return b;
}();

class NodeChainDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    shared = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->db = shared;
    server->clock = clock;
    register_node_chain(reg);
    register_reads(reg);
  }

  void put_chain_domain() { put_meta_bytes("genesis_params_root", Bytes(kChainDomain.begin(), kChainDomain.end())); }
  void attach_engine() {
    engine = std::make_shared<engine::StateEngine>(shared, true);
    server->engine = engine;
  }

  // A stored vertex (not a tip) of a transaction with these parents.
  Transaction put_vertex(const TxId& id, std::vector<TxId> parents, Timestamp ts, std::vector<Action> actions = {},
                         std::uint64_t depth = 1) {
    Transaction tx;
    tx.tx_id = id;
    tx.parents = std::move(parents);
    tx.timestamp = ts;
    tx.from = filled_id(0x77);
    tx.actions = std::move(actions);
    committed([&] { ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, depth, ts, Bytes32{}, std::nullopt))); });
    return tx;
  }

  std::string call(std::string_view method, std::optional<std::string_view> params) {
    const RegisteredMethod* m = reg.find(method);
    if (m == nullptr) {
      ADD_FAILURE() << method << " is not registered";
      return {};
    }
    return call_blocking(server, *m, "1", params).text;
  }
  static std::string result(std::string_view json) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json) + "}";
  }
  static std::string error(int code, std::string_view message, std::string_view data = {}) {
    std::string s = R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                    json::encode(std::string(message));
    if (!data.empty()) s += R"(,"data":)" + std::string(data);
    return s + "}}";
  }

  // Runs `during` while another thread holds a bracket open: the holder closes it `hold`
  // after `during` starts, or when `during` returns, whichever comes first. The bracket
  // belongs to the thread that opens it, which alone may close it.
  template <class F>
  void with_bracket_open(std::chrono::milliseconds hold, F&& during) {
    std::promise<bool> opened;
    std::promise<void> go, release;
    std::shared_future<void> go_signal = go.get_future().share();
    std::shared_future<void> release_signal = release.get_future().share();
    std::thread holder([&] {
      const bool open = db->begin_atomic().has_value();
      opened.set_value(open);
      if (!open) return;
      go_signal.wait();
      release_signal.wait_for(hold);
      EXPECT_TRUE(db->commit_atomic());
    });
    if (!opened.get_future().get()) {
      holder.join();
      FAIL() << "the bracket did not open";
    }
    go.set_value();
    during();
    release.set_value();
    holder.join();
  }
  static constexpr std::chrono::milliseconds kUntilDone{60'000};

  std::shared_ptr<state::StateDb> shared;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(1'789'040'500);
  std::shared_ptr<engine::StateEngine> engine;
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

}  // namespace tesmir::rpc::test
