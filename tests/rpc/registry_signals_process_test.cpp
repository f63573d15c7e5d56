// Family 19's verbs through a running development node (wall clock shifted near genesis, HTTP
// on 127.0.0.1 only): a registry defined and a row registered, a signal entry declared, bound
// and sampled, a tenant's child record posted, each by a signed transaction, and each read
// back through the real server in the positional and the named form.
#include <gtest/gtest.h>

#include <thread>

#include "core/actions/governance.hpp"
#include "core/json/json.hpp"
#include "core/pow.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/signals/signals.hpp"
#include "state/families/signals/signal_world.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc {
namespace {
namespace registry_signals_process_cases {

using namespace std::chrono_literals;
namespace sg = engine::signal;
using engine::testing::DevKey;

constexpr std::int64_t kGenesis = 1'789'040'036;
constexpr std::int64_t kLiveAt = kGenesis + 60;
constexpr std::int64_t kStart = kLiveAt + 30;
const std::string kToken = "registry-signals-token";
constexpr std::string_view kTenant = "tenant51";

struct Node {
  node::test::OfflineRpcNode rpc;
  Bytes32 domain{};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int sent = 0;

  Node(const std::filesystem::path& data, const Bytes32& d) : rpc(data, kStart, kToken), domain(d) {}

  std::string call(const std::string& method, const std::string& params) {
    return node::test::rpc_read(rpc.port,
                                R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  json::Value result(const std::string& method, const std::string& params) {
    const std::string text = call(method, params);
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->find("result")) << method << " " << params << ": " << text;
    return v && v->find("result") ? *v->find("result") : json::Value();
  }
  // The time the next transaction carries: the node's wall clock, never behind the last one.
  Timestamp now() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    return kStart + elapsed.count() + ++sent;
  }
  // `actions` from `from`, signed on the node's tips; its id once the node has applied it.
  Bytes32 send(const DevKey& from, std::vector<Action> actions) {
    Transaction tx;
    const json::Value tips = result("tesmir_getDagTips", "[]");
    for (const auto& t : tips.as_array()) tx.parents.push_back(TxId::from_hex(t.as_string()).value());
    tx.timestamp = now();
    tx.nonce = result("tesmir_getAccount", "[\"" + from.id.to_b58() + "\"]").find("nonce")->as_u64();
    tx.from = from.id;
    tx.actions = std::move(actions);
    tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), 22));
    tx.tx_id = tx.compute_tx_id();
    const auto sig = crypto::mldsa44::sign(from.secret_key, tx.sighash(domain));
    EXPECT_TRUE(sig);
    if (sig) tx.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
    const std::string id = crypto::hex_encode(tx.tx_id.bytes);
    EXPECT_EQ(rpc.send(node::test::hex_of(tx)), node::test::accepted(tx));
    for (int i = 0; i < 600; ++i) {
      if (!result("tesmir_getTransaction", "[\"" + id + "\"]").is_null()) return tx.tx_id.bytes;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "transaction " << id << " was not applied:\n" << rpc.child->out;
    return tx.tx_id.bytes;
  }
  // The same read by position and by name answers alike; the answer.
  json::Value both(const std::string& method, const std::string& positional, const std::string& named) {
    const std::string a = call(method, positional);
    EXPECT_EQ(a, call(method, named)) << method;
    auto v = json::parse(a);
    EXPECT_TRUE(v && v->find("result")) << method << ": " << a;
    return v && v->find("result") ? *v->find("result") : json::Value();
  }
};

Action registry_write(RegistryOp op) {
  GovernanceRegistryWrite w;
  w.op = std::move(op);
  return Action(std::move(w));
}

TEST(RpcRegistrySignalsProcess, FamilyNineteenWritesReadBackThroughTheServer) {
  node::test::TempDir tmp("rpc-registry-signals");
  const auto data = tmp.path / "data";
  {
    node::test::OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  std::vector<DevKey> keys;
  Bytes32 domain{}, deposit_lock{};
  {
    node::test::Opened o = node::test::open(data);
    ASSERT_GE(o.keys.size(), 4u);
    keys = o.keys;
    // One transfer first: a store that holds only its genesis must reproduce the sealed
    // account root, and the deposit below moves funds as a lock creation would.
    const node::test::SignedTransfer first = node::test::sign_transfer_on(*o.db, *o.engine, kGenesis + 40);
    ASSERT_TRUE(engine::apply_transaction(*o.engine, first.tx));
    auto put = [&](std::string_view key, std::string_view value) {
      ASSERT_TRUE(o.db->put_meta(key, Bytes(value.begin(), value.end())));
    };
    // As a governance vote would leave them: the signal registry live from kLiveAt, the
    // governance authority seated, a tenant namespace approved for keys[3].
    put("reserved_activation_ts_01_claim", "\"signal_registry_activation_v1\"");
    put("reserved_activation_ts_01", std::to_string(kLiveAt));
    put("governance_authority", keys[0].id.to_b58());
    auto list = o.db->get_meta(engine::kApprovedNamespaces);
    ASSERT_TRUE(list);
    json::Value approved = json::Value(json::Array{});
    if (*list) approved = json::parse(std::string((*list)->begin(), (*list)->end())).value_or(approved);
    ASSERT_TRUE(approved.is_array());
    json::Object tenant;
    tenant.set("namespace", std::string(kTenant));
    tenant.set("display_name", "Tenant");
    tenant.set("description", "the reads' tenant");
    tenant.set("status", "active");
    tenant.set("protocol_owned", false);
    tenant.set("owner_pubkey", crypto::hex_encode(keys[3].public_key));
    tenant.set("bond_lock_id", crypto::hex_encode(crypto::blake3(std::string_view("tenant51 bond"))));
    tenant.set("max_records_per_day", json::Value(std::uint64_t{10}));
    approved.as_array().push_back(json::Value(std::move(tenant)));
    put(engine::kApprovedNamespaces, json::to_string(approved, json::Order::Sorted));
    // The publisher's deposit: its own funds locked to itself past any binding's horizon.
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string_view("rpc51 publisher deposit"));
    l.sender = keys[2].id;
    l.recipient_key = keys[2].public_key;
    l.recipient_account_id = keys[2].id;
    l.amount = 100'000'000;
    l.unlock_at = kGenesis + 40'000'000;
    l.created_at = kGenesis;
    l.status = records::timelock_status::Pending{};
    deposit_lock = l.id.bytes;
    ASSERT_TRUE(o.db->begin_atomic());
    auto a = o.db->get_account(keys[2].id);
    ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
    (*a)->balance -= l.amount;
    ASSERT_TRUE(o.db->put_account(**a));
    ASSERT_TRUE(state::put_timelock(*o.db, l));
    ASSERT_TRUE(o.db->commit_atomic());
    auto root = o.db->get_meta("genesis_params_root");
    ASSERT_TRUE(root && *root && (*root)->size() == 32);
    std::copy((*root)->begin(), (*root)->end(), domain.begin());
  }

  Node n(data, domain);
  ASSERT_TRUE(n.rpc.ready()) << n.rpc.child->out << n.rpc.child->err;
  const DevKey &gov = keys[0], &member = keys[1], &publisher = keys[2], &owner = keys[3];
  namespace at = attribute_type;
  namespace av = attribute_value;

  n.send(gov, {registry_write(registry_op::Define{
                  "kyc", {{"_authority", at::OneOf{{"self"}}, true}, {"level", at::U64{}, true}, {"ok", at::Bool{}, false}}})});
  n.send(member, {registry_write(registry_op::Upsert{"kyc", "m1", {{"level", av::U64{7}}, {"ok", av::Bool{true}}}})});
  sg::ProtocolAdd add = engine::testing::hourly_protocol_add("ltc.usdc");
  add.deadline_secs_after_slot = 86'400;  // any slot that closed within the day may be sampled
  const Bytes32 entry = n.send(gov, {engine::testing::signal_action(add)});
  n.send(publisher, {engine::testing::signal_action(sg::Bind{entry, deposit_lock, std::nullopt})});
  const Timestamp sample_time = n.now() + 1;
  const std::uint64_t slot = static_cast<std::uint64_t>(sample_time) / 3'600 - 1;
  n.send(publisher, {engine::testing::signal_action(sg::Sample{entry, 1, slot, 42, false})});
  const Bytes32 posted =
      n.send(owner, {engine::testing::ChildChainWorld::record(std::string(kTenant), "r:1", "hello tenant")});

  // ---- registries
  // The write rule is the definition's authority; the rows' attributes follow it.
  n.both("tesmir_getRegistryDefinition", R"(["kyc"])", R"({"registryId":"kyc"})");
  const std::string def = n.call("tesmir_getRegistryDefinition", R"(["kyc"])");
  EXPECT_NE(def.find(R"({"registry_id":"kyc","authority":"self","attest_scope":null,"defined_at":)"), std::string::npos)
      << def;
  EXPECT_NE(def.find(R"(,"attributes":[{"name":"level","ty":"U64","required":true},)"
                     R"({"name":"ok","ty":"Bool","required":false}]})"),
            std::string::npos)
      << def;
  n.both("tesmir_getRegistryRow", R"(["kyc","m1"])", R"({"registry_id":"kyc","key":"m1"})");
  const std::string row = n.call("tesmir_getRegistryRow", R"(["kyc","m1"])");
  EXPECT_NE(row.find(R"({"registry_id":"kyc","member_key":"m1","account_id":")" + member.id.to_b58() + "\""),
            std::string::npos)
      << row;
  EXPECT_NE(row.find(R"("attributes":[{"name":"level","value":{"U64":7}},{"name":"ok","value":{"Bool":true}}]})"),
            std::string::npos)
      << row;
  EXPECT_TRUE(n.result("tesmir_getRegistryRowByAccount", R"(["kyc",")" + member.id.to_b58() + "\"]").is_null())
      << "only the one-row-per-account registries keep the reverse index";

  // ---- signals
  const std::string e = "\"" + crypto::hex_encode(entry) + "\"", p = "\"" + publisher.id.to_b58() + "\"";
  const json::Value entries = n.result("tesmir_listSignalEntries", "[]");
  ASSERT_EQ(entries.as_array().size(), 1u);
  EXPECT_EQ(entries.as_array()[0].find("entry")->as_string(), crypto::hex_encode(entry));
  EXPECT_EQ(entries.as_array()[0].find("slot_len_secs")->as_u64(), 3'600u);
  const json::Value source =
      n.both("tesmir_getSignalSource", "[" + e + "," + p + "]", "{\"entry\":" + e + ",\"publisher\":" + p + "}");
  EXPECT_EQ(source.find("deposit")->find("present")->as_bool(), true);
  EXPECT_EQ(source.find("deposit")->find("amount_velkins")->as_string(), "100000000");
  const auto& present = source.find("samples_present")->as_array();
  EXPECT_TRUE(std::any_of(present.begin(), present.end(), [&](const json::Value& s) { return s.as_u64() == slot; }))
      << json::encode(source);
  const std::string s = std::to_string(slot);
  const json::Value samples = n.both("tesmir_getSignalSamples", "[" + e + "," + p + "," + s + "," + s + "]",
                                     "{\"entry\":" + e + ",\"publisher\":" + p + ",\"fromSlot\":" + s + ",\"toSlot\":" + s + "}");
  ASSERT_EQ(samples.as_array().size(), 1u);
  EXPECT_EQ(samples.as_array()[0].find("value")->as_string(), "42");
  const json::Value page = n.both("tesmir_listSignalSources", "[" + e + ",null,5]", "{\"entry\":" + e + ",\"limit\":5}");
  ASSERT_EQ(page.find("sources")->as_array().size(), 1u);
  EXPECT_EQ(page.find("sources")->as_array()[0].find("publisher")->as_string(), publisher.id.to_b58());
  EXPECT_TRUE(page.find("next_after")->is_null());

  // ---- child chains
  const json::Value record = n.both("tesmir_getChildRecord", R"(["tenant51","r:1"])",
                                    R"({"namespace":"tenant51","recordId":"r:1"})");
  EXPECT_EQ(record.find("payload")->as_string(), "hello tenant");
  EXPECT_EQ(record.find("dag_vertex_id")->as_string(), crypto::hex_encode(posted));
  const json::Value listed =
      n.both("tesmir_getChildRecords", R"(["tenant51",0,18446744073709551615,10])",
             R"({"namespace":"tenant51","fromTimestamp":0,"toTimestamp":18446744073709551615,"limit":10})");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0], record);
  const json::Value stats = n.both("tesmir_getChildChainStats", R"(["tenant51"])", R"({"namespace":"tenant51"})");
  EXPECT_EQ(stats.find("total_records")->as_u64(), 1u);
  EXPECT_EQ(stats.find("records_today")->as_u64(), 1u);
  EXPECT_EQ(stats.find("daily_limit")->as_u64(), 10u);
  EXPECT_EQ(stats.find("daily_remaining")->as_u64(), 9u);
  EXPECT_EQ(stats.find("oldest_record_timestamp")->as_u64(), record.find("stored_at")->as_u64());
  bool named = false;
  const json::Value namespaces = n.result("tesmir_getChildNamespaces", "[]");
  for (const auto& ns : namespaces.as_array())
    if (ns.find("namespace")->as_string() == kTenant) named = ns.find("record_count")->as_u64() == 1;
  EXPECT_TRUE(named);
}

}  // namespace registry_signals_process_cases
}  // namespace
}  // namespace tesmir::rpc
