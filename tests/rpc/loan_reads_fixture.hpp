#pragma once
// A scratch store with the loan reads registered, calls through the method frame, and the
// rows the loan verbs and stores leave behind, planted as the store holds them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/loan_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db.hpp"

namespace tesmir::rpc::test::loan_fixture {

inline Bytes32 id_of(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes, std::uint8_t fill = 0x11) {
  Bytes32 id;
  id.fill(fill);
  for (auto [at, b] : bytes) id[at] = b;
  return id;
}
inline Bytes32 filled(std::uint8_t b) {
  Bytes32 id;
  id.fill(b);
  return id;
}
inline state::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class LoanReadsDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    register_loan_reads(reg);
  }

  std::string call(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params).text;
  }
  // A one-text-parameter call.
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

  // A row as the store holds it, written outside the journal (the verbs' own writers are
  // tested with the verbs).
  void plant(state::Tree tree, state::ByteView key, std::string_view value) {
    ASSERT_TRUE(state::raw_store(*db).insert(tree, key, view_of(value)));
  }
  void plant(state::Tree tree, const Bytes32& key, std::string_view value) { plant(tree, state::ByteView(key), value); }
  void plant_bytes(state::Tree tree, state::ByteView key, const Bytes& value) {
    ASSERT_TRUE(state::raw_store(*db).insert(tree, key, value));
  }

  // Every read of `tree` fails with `text`.
  void fail_reads_of(state::Tree tree, std::string text = "disk gone") {
    db->set_store_fault(state::StoreFault({}, [tree, text](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == tree) return text;
      return std::nullopt;
    }));
  }
  void heal() { db->set_store_fault(state::StoreFault()); }

  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

}  // namespace tesmir::rpc::test::loan_fixture
