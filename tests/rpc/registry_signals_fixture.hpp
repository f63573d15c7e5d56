#pragma once
// A scratch store with the registry, child-chain, group, receiving-keys and signal reads
// registered, calls through the method frame, and the records these reads find, written by
// the family's own writers (or planted raw where a test needs a record no writer makes).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/records/governance/registry.hpp"
#include "state/signals/records.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc::test::registry_signals {

namespace sig = state::signals;

inline Bytes32 b32(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}
inline state::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string jtext(std::string_view s) { return json::encode(std::string(s)); }
inline std::string hex_of(const Bytes32& b) { return crypto::hex_encode(b); }

class RegistrySignalsDb : public ReadsDb {
 protected:
  // 2026-09-12 00:00:00 UTC plus an hour: a fixed day for the daily counts.
  static constexpr std::int64_t kNow = 1'789'171'200 + 3'600;

  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->clock = clock;
    register_registry_signal_reads(reg, snapshot_reads());
  }
  virtual bool snapshot_reads() const { return true; }

  std::string call(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params).text;
  }
  static std::string result(std::string_view json_text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}";
  }
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" + jtext(message) +
           "}}";
  }
  static std::string invalid(std::string_view message) { return error(-32602, message); }
  static std::string internal(std::string_view message) { return error(-32603, message); }

  // ---- planting
  void plant_raw(state::Tree tree, state::ByteView key, state::ByteView value) {
    ASSERT_TRUE(state::raw_store(*db).insert(tree, key, value));
  }
  void plant_meta_text(std::string_view key, std::string_view value) { plant_raw(state::Tree::meta, view_of(key), view_of(value)); }
  template <class T>
  void plant_signal(const std::string& key, const T& record) {
    auto bytes = sig::encode_signal_value(record);
    ASSERT_TRUE(bytes) << bytes.error().message();
    put_meta_bytes(key, *bytes);
  }
  void put_lock(const Bytes32& id, u128 amount, Timestamp unlock_at, std::optional<std::uint32_t> window = std::nullopt) {
    records::TimeLockContract l;
    l.id.bytes = id;
    l.sender = filled_id(0x21);
    l.recipient_account_id = filled_id(0x21);
    l.amount = amount;
    l.unlock_at = unlock_at;
    l.cancellation_window_secs = window;
    l.status = records::timelock_status::Pending{};
    committed([&] { ASSERT_TRUE(state::put_timelock(*db, l)); });
  }
  void append_child(std::string ns, std::string id, std::uint64_t stored_at,
                    std::optional<std::string> previous = std::nullopt) {
    records::ChildChainRecordEntry e;
    e.name_space = std::move(ns);
    e.record_id = std::move(id);
    e.payload = "payload of " + e.record_id;
    e.payload_hash = crypto::blake3(std::string_view(e.payload));
    e.stored_at = stored_at;
    e.dag_vertex_id = std::string(64, 'd');
    e.previous_record_id = std::move(previous);
    committed([&] { ASSERT_TRUE(state::append_child_record(*db, e)); });
  }

  // Every read of `tree` fails with `text`.
  void fail_reads_of(state::Tree tree, std::string text = "disk gone") {
    db->set_store_fault(state::StoreFault({}, [tree, text](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == tree) return text;
      return std::nullopt;
    }));
  }
  // Every read of a key beginning with `prefix` fails with `text`.
  void fail_reads_under(state::Tree tree, std::string prefix, std::string text = "disk gone") {
    db->set_store_fault(
        state::StoreFault({}, [tree, prefix, text](state::Tree t, state::ByteView k) -> std::optional<std::string> {
          const std::string_view key(reinterpret_cast<const char*>(k.data()), k.size());
          if (t == tree && key.starts_with(prefix)) return text;
          return std::nullopt;
        }));
  }
  void heal() { db->set_store_fault(state::StoreFault()); }

  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kNow);
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

}  // namespace tesmir::rpc::test::registry_signals
