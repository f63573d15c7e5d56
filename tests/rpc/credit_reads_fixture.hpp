#pragma once
// A scratch store with the credit-instrument, ledger-entry and promise reads registered,
// calls through the method frame, and the records those families keep, written through
// their stores' own writers (or planted as bytes where no verb writes them).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/credit_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/instruments/ledger_identity.hpp"

namespace tesmir::rpc::test::credit_fixture {

inline Bytes32 filled32(std::uint8_t b) {
  Bytes32 id;
  id.fill(b);
  return id;
}
inline std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }
inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
inline state::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class CreditReadsDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->clock = clock;
    register_credit_reads(reg);
  }

  std::string call(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params).text;
  }
  std::string call1(std::string_view method, std::string_view text) {
    return call(method, "[" + json::encode(std::string(text)) + "]");
  }
  static std::string result(std::string_view json_text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}";
  }
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json::encode(std::string(message)) + "}}";
  }
  static std::string invalid(std::string_view message) { return error(-32602, message); }
  template <class T>
  static std::string written(const T& v) {
    std::string s;
    json::Writer w(s, json::Order::ValuesSorted);
    json::Codec<T>::write(w, v);
    return s;
  }

  // A single-key account whose key is `key`; the wallet text that names it.
  std::string single_key_wallet(std::uint8_t id_byte, const Bytes& key) {
    records::Account a;
    a.account_id = filled_id(id_byte);
    a.auth_policy = auth_policy::SingleSig{key};
    store(a);
    return a.account_id.to_b58();
  }
  std::string wallet_with(std::uint8_t id_byte, AuthPolicy policy) {
    records::Account a;
    a.account_id = filled_id(id_byte);
    a.auth_policy = std::move(policy);
    store(a);
    return a.account_id.to_b58();
  }

  template <class W>
  void write(W&& w) {
    committed([&] { ASSERT_TRUE(w(*db)); });
  }
  void plant(state::Tree tree, state::ByteView key, state::ByteView value) {
    ASSERT_TRUE(state::raw_store(*db).insert(tree, key, value));
  }
  void plant(state::Tree tree, std::string_view key, std::string_view value) { plant(tree, view_of(key), view_of(value)); }
  template <class R>
  void plant_record(state::Tree tree, state::ByteView key, const R& record) {
    const Bytes bytes = wire::encode(record);
    plant(tree, key, bytes);
  }

  // Every read of `tree` fails with `text`; the other trees read normally.
  void fail_reads_of(state::Tree tree, std::string text = "disk gone") {
    db->set_store_fault(state::StoreFault({}, [tree, text](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == tree) return text;
      return std::nullopt;
    }));
  }
  void heal() { db->set_store_fault(state::StoreFault()); }

  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(1'789'040'500);
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

}  // namespace tesmir::rpc::test::credit_fixture
