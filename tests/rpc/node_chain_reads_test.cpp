// Account authority and public key, transaction status, the chain constants and roots, the
// humanity stake pool and the oracle snapshot, through the call frame on a scratch store.
#include <array>
#include <cstdio>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/int128.hpp"
#include "core/kind_registry.hpp"
#include "node/process.hpp"
#include "rpc/node_chain_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/oracle.hpp"
#include "state/stores/oracle.hpp"

namespace tesmir::rpc {
namespace {
namespace node_chain_reads_cases {

using test::filled_id;
using test::hex;
using test::nth_id;

// Seeds a scratch store, calls a method by its registered name and compares the reply text, so key
// order and the choice between a quoted and a bare number are checked along with the values.
// Several tests hold a commit bracket open on another thread to see which reads refuse, which wait
// and which answer regardless. The supply test on the development genesis builds its own store,
// server and registry instead of using the fixture. Within a test the steps run on the state left
// by those before them, so their order matters.
class RpcNodeChainAuthority : public test::NodeChainDb {
 protected:
  void SetUp() override {
    NodeChainDb::SetUp();
    put_chain_domain();
    Bytes root(32, 0x3e);
    put_meta_bytes("latest_state_root", root);
    // Big-endian 0x6aa85c24, which is the 1,789,418,532 that bound() expects as a decimal string.
    put_meta_bytes("chain_time_high_water", Bytes{0, 0, 0, 0, 0x6a, 0xa8, 0x5c, 0x24});
  }
  // The key `byte` repeated, and the account whose id is its hash.
  static std::pair<Bytes, AccountId> key(std::uint8_t byte) {
    Bytes pk(6, byte);
    return {pk, AccountId{crypto::blake3(pk)}};
  }
  std::string authority(const AccountId& id) { return call("tesmir_getAccountAuthority", "[\"" + id.to_b58() + "\"]"); }
  std::string public_key(const AccountId& id) { return call("tesmir_getAccountPublicKey", "[\"" + id.to_b58() + "\"]"); }
  // Ends inside the open quote of account_id. The expected text is head(), then the base58 id,
  // then bound(), which begins by closing that quote.
  std::string head() const {
    return R"({"schema_version":1,"account_version":1,"account_id":")";
  }
  // Repeats the domain, root and chain time written in SetUp, so a change to either place needs
  // the other changed too.
  static std::string bound() {
    return R"(","chain_domain":")" + crypto::hex_encode(test::kChainDomain) + R"(","stored_state_root":")" +
           crypto::hex_encode(Bytes(32, 0x3e)) +
           R"(","chain_time_high_water_unix":"1789418532","chain_time_high_water_present":true,)";
  }
};

TEST_F(RpcNodeChainAuthority, GoldenViews) {
  // A single key, a balance past 2^64, no marker, no fuse.
  const auto [pk, single_id] = key(0xab);
  records::Account single;
  single.account_id = single_id;
  // 2^100 is 1267650600228229401496703205376, beyond what a 64-bit integer or a double-based JSON
  // reader can hold exactly in general, which is why balances travel as strings.
  single.balance = u128{1} << 100;
  single.nonce = 7;
  single.auth_policy = auth_policy::SingleSig{pk};
  single.tithe_splits = {{filled_id(9), 250}};
  store(single);
  EXPECT_EQ(authority(single_id),
            result(head() + single_id.to_b58() + bound() +
                   R"("nonce":"7","balance_velkins":"1267650600228229401496703205376","key_scheme":1,)"
                   R"("auth_policy":{"kind":"single_sig","public_key_hex":"abababababab"},"receive_policy":1,)"
                   R"("require_payment_reference":false,"matched_disposition":0,"expected_reference":null,)"
                   R"("match_sender_group":null,"reference_exhausted":false,"tithe_splits":[{"destination":")" +
                   filled_id(9).to_b58() +
                   R"(","basis_points":250}],"spend_locked":false,"spend_lock_marker_present":false,)"
                   R"("type_k_enabled":false,"type_k_delay_secs":"0","deadman_principal":null,)"
                   R"("deadman_period_secs":null,"deadman_cure_window_secs":null,"last_active_secs":"0",)"
                   R"("last_active_epoch":"0","post_recovery_restriction":null,"savings_lock_present":false})"));
  // The key comes back as a bare JSON string, not wrapped in an object.
  EXPECT_EQ(public_key(single_id), result(R"("abababababab")"));

  // Two keys, a dead-man fuse, references, a restriction and a savings lock.
  const AccountId multi_id = filled_id(0x21);
  records::Account multi;
  multi.account_id = multi_id;
  multi.balance = 5;
  // The first number is the spend threshold and the second the admin threshold. They differ here
  // so that a swap would show in the reply.
  multi.auth_policy = auth_policy::MultiSig{1, 2, {Bytes{1, 2}, Bytes{3, 4}}};
  multi.deadman_principal = filled_id(0x22);
  multi.deadman_period_secs = 86'400;
  multi.deadman_cure_window_secs = 3'600;
  Bytes32 reference;
  reference.fill(0x0f);
  multi.expected_reference = reference;
  multi.require_payment_reference = true;
  multi.matched_disposition = 1;
  multi.receive_policy = 2;
  multi.type_k_enabled = true;
  multi.type_k_delay_secs = 600;
  multi.last_active_secs = 1'789'040'100;
  multi.last_active_epoch = 3;
  // The expiry and the last transfer day are signed, and the negative values check that they are
  // printed as -5 and -2 rather than as huge unsigned numbers. Limit 1,000 and transferred 10 sit
  // between them.
  multi.post_recovery_restriction = records::PostRecoveryRestriction{-5, 1'000, 10, -2};
  // The view reports only that a savings lock exists, so a default-constructed one is enough.
  multi.savings_lock = records::SavingsLock{};
  store(multi);
  EXPECT_EQ(authority(multi_id),
            result(head() + multi_id.to_b58() + bound() +
                   R"("nonce":"0","balance_velkins":"5","key_scheme":1,"auth_policy":{"kind":"multi_sig",)"
                   R"("public_keys_hex":["0102","0304"],"spend_threshold":1,"admin_threshold":2},"receive_policy":2,)"
                   R"("require_payment_reference":true,"matched_disposition":1,"expected_reference":")" +
                   crypto::hex_encode(reference) +
                   R"(","match_sender_group":null,"reference_exhausted":false,"tithe_splits":[],)"
                   R"("spend_locked":false,"spend_lock_marker_present":false,"type_k_enabled":true,)"
                   R"("type_k_delay_secs":"600","deadman_principal":")" +
                   filled_id(0x22).to_b58() +
                   R"(","deadman_period_secs":"86400","deadman_cure_window_secs":"3600",)"
                   R"("last_active_secs":"1789040100","last_active_epoch":"3","post_recovery_restriction":)"
                   R"({"expires_at_unix":"-5","daily_limit_velkins":"1000","transferred_today_velkins":"10",)"
                   R"("last_transfer_day":"-2"},"savings_lock_present":true})"));
  // A policy with several keys has no single key to return, so the answer is null and not an
  // error.
  EXPECT_EQ(public_key(multi_id), result("null"));

  // A marker that says unlocked: not locked, but present.
  auto [pk2, marked_id] = key(0x44);
  records::Account marked;
  marked.account_id = marked_id;
  marked.auth_policy = auth_policy::SingleSig{pk2};
  marked.lock_marker = Bytes{0};
  store(marked);
  const std::string view = authority(marked_id);
  EXPECT_NE(view.find(R"("spend_locked":false,"spend_lock_marker_present":true,)"), std::string::npos) << view;
}

TEST_F(RpcNodeChainAuthority, RefusalsAndNull) {
  const auto [pk, id] = key(0x55);
  records::Account a;
  a.account_id = id;
  a.auth_policy = auth_policy::SingleSig{pk};
  // The byte 0 reads as unlocked in the test above, while 2 cannot be read at all, so the
  // authority view is refused rather than shown with a guessed lock state.
  a.lock_marker = Bytes{2};
  store(a);
  EXPECT_EQ(authority(id),
            error(-32603, "account lock_marker is present but unreadable; refusing value-out (fail closed)"));
  // The key read takes no view of the marker.
  EXPECT_EQ(public_key(id), result("\"" + crypto::hex_encode(pk) + "\""));

  const AccountId unknown = filled_id(0x66);
  // An account that does not exist is a null result for both reads. Only an id that cannot be
  // decoded, as in the next call, is an error.
  EXPECT_EQ(authority(unknown), result("null"));
  EXPECT_EQ(public_key(unknown), result("null"));
  // All four characters are outside the base58 alphabet, so decoding stops at the first one and
  // names byte 0.
  EXPECT_EQ(call("tesmir_getAccountAuthority", R"(["0OIl"])"),
            error(-32602, "invalid account id: provided string contained invalid character '0' at byte 0"));

  // A stored fuse without its period is reported, not repaired.
  records::Account fuse;
  fuse.account_id = filled_id(0x67);
  fuse.auth_policy = auth_policy::SingleSig{Bytes{1}};
  fuse.deadman_principal = filled_id(0x68);
  // The store's writer refuses this shape, so it is written as raw bytes.
  committed([&] { ASSERT_TRUE(db->put_account_raw(fuse.account_id.bytes, records::encode_account(fuse))); });
  EXPECT_EQ(authority(fuse.account_id),
            error(-32603, "deadman_principal set without deadman_period_secs: a destination with no term is not a fuse"));
  // A key that does not hash to the account's id is not the account's key.
  EXPECT_EQ(public_key(fuse.account_id), result("null"));

  // A high-water mark of another width.
  put_meta_bytes("chain_time_high_water", Bytes{1, 2, 3});
  // The unreadable marker is cleared so that the refusal seen next can come only from the
  // three-byte chain time.
  a.lock_marker.reset();
  store(a);
  const std::string narrow = authority(id);
  EXPECT_TRUE(narrow.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: `chain_time_high_water` is present but is 3 bytes;)"))
      << narrow;
}

TEST_F(RpcNodeChainAuthority, WhileABracketIsOpen) {
  const auto [pk, id] = key(0x77);
  records::Account a;
  a.account_id = id;
  a.auth_policy = auth_policy::SingleSig{pk};
  store(a);
  // The account is committed before the other thread opens its bracket, so both reads ask for
  // something that already exists. The authority view needs a committed read and refuses at once,
  // while the key read still answers. The call after the bracket closes shows that the refusal was
  // temporary.
  with_bracket_open(kUntilDone, [&] {
    EXPECT_EQ(authority(id), error(-32603, "storage error: committed read: atomic work or recovery active"));
    EXPECT_EQ(public_key(id), result("\"" + crypto::hex_encode(pk) + "\""));
  });
  EXPECT_TRUE(authority(id).starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"schema_version":1,)"));
}

class RpcNodeChainStatus : public test::NodeChainDb {};

TEST_F(RpcNodeChainStatus, AppliedUnknownAndRefused) {
  const dag::Vertex genesis = dag::genesis_vertex(1'789'040'036);
  committed([&] { ASSERT_TRUE(db->put_vertex(genesis)); });
  const std::string root = crypto::hex_encode(Bytes(32, 0x3e));
  put_meta_bytes("latest_state_root", Bytes(32, 0x3e));
  std::string upper = hex(genesis.id());
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  // The id is accepted in capitals and comes back in lowercase.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("tesmir_getTransactionStatus", R"({"txId":")" + upper + "\"}"),
            result(R"({"tx_id":")" + hex(genesis.id()) + R"(","status":"applied","applied":true,"vertex_id":")" +
                   hex(genesis.id()) + R"(","depth":0,"timestamp":1789040036,"state_root_after":null,)"
                   R"("latest_state_root":")" + root + "\"}"));
  // An id that is not stored is a normal result with status unknown, and the latest root is still
  // reported. This call also passes the id by position, where the one above used the name txId.
  EXPECT_EQ(call("tesmir_getTransactionStatus", "[\"" + hex(nth_id(9)) + "\"]"),
            result(R"({"tx_id":")" + hex(nth_id(9)) + R"(","status":"unknown","applied":false,"vertex_id":null,)"
                   R"("depth":null,"timestamp":null,"state_root_after":null,"latest_state_root":")" + root + "\"}"));
  // A root of another length is reported as none.
  put_meta_bytes("latest_state_root", Bytes(31, 1));
  EXPECT_NE(call("tesmir_getTransactionStatus", "[\"" + hex(nth_id(9)) + "\"]").find(R"("latest_state_root":null})"),
            std::string::npos);

  // A full id is 64 hex digits. 62 and 66 digits make 31 and 33 whole bytes and fail on length,
  // while 63 cannot be split into bytes and gets the message about an odd count.
  for (const auto& [length, text] : std::array<std::pair<std::size_t, const char*>, 3>{
           {{62, "Invalid string length"}, {66, "Invalid string length"}, {63, "Odd number of digits"}}})
    EXPECT_EQ(call("tesmir_getTransactionStatus", "[\"" + std::string(length, 'a') + "\"]"),
              error(-32602, std::string("invalid tx id: ") + text))
        << length;
}

TEST_F(RpcNodeChainStatus, ABracketPastTheWindowIsBusy) {
  const std::string params = "[\"" + hex(nth_id(9)) + "\"]";
  // Held until the answer is in, so the window runs out however slowly the call is served.
  with_bracket_open(kUntilDone, [&] {
    EXPECT_EQ(call("tesmir_getTransactionStatus", params),
              error(-32001, "busy: a commit is in progress on this node, or its recovery is unfinished; retry the read",
                    R"({"retryable":true})"));
  });
  // Here the holder commits about 100 ms after the call starts. The read has to wait for that
  // instead of refusing at once, so its waiting window must be longer than the hold.
  with_bracket_open(std::chrono::milliseconds(100), [&] {
    EXPECT_TRUE(call("tesmir_getTransactionStatus", params).starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)"));
  });
}

class RpcNodeChainConstants : public test::NodeChainDb {
 protected:
  // BLAKE3 of `bytes` by the distribution's own tool, not the node's.
  static std::string b3sum(const Bytes& bytes) {
    tesmir::test::TempDir tmp{{}, "b3sum"};
    const auto file = tmp.path / "input";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes. If the tool ran before this, it could hash an empty or
    // partial file.
    std::fclose(f);
    const auto r = node::test::run({"b3sum", "--no-names", file.string()}, node::test::clean_env(),
                                   std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    // The digest is 32 bytes, so 64 hex digits; the cut drops the newline after it.
    return r.out.substr(0, 64);
  }
};

TEST_F(RpcNodeChainConstants, GenesisVertexRoot) {
  const std::string meta = crypto::hex_encode(test::kChainDomain);
  // No vertices: the meta fingerprint is still shown.
  put_chain_domain();
  EXPECT_EQ(call("tesmir_getGenesisVertexRoot", std::nullopt),
            result(R"({"vertex_id":null,"vertex_genesis_params_root":null,"meta_genesis_params_root":")" + meta +
                   R"(","agrees":false,"status":"no_genesis_vertex","genesis_vertex_count":0})"));
  dag::Vertex g = dag::genesis_vertex(1'789'040'036);
  g.genesis_params_root = test::kChainDomain;
  committed([&] { ASSERT_TRUE(db->put_vertex(g)); });
  // This vertex has a parent, so it must not be counted: the expected genesis_vertex_count stays 2
  // after the second parentless one is added.
  put_vertex(nth_id(1), {g.id()}, 1'789'040'040);
  // A second parentless vertex is counted; the first in key order is examined.
  const dag::Vertex late = dag::genesis_vertex(1'789'040'037);
  committed([&] { ASSERT_TRUE(db->put_vertex(late)); });
  // Which of the two ids sorts lower is not fixed here, so the expected answer is chosen at run
  // time. The branch below then follows whether the examined vertex carries a stamp.
  const dag::Vertex& first = g.id() < late.id() ? g : late;
  // The meta root is passed as JSON text, either quoted hex or the word null. Agreement is true
  // only for the status stamped; the other statuses expect false.
  const auto answer = [&](std::string_view status, std::string_view meta_hex) {
    const std::string stamp = first.genesis_params_root ? "\"" + meta + "\"" : "null";
    return result(R"({"vertex_id":")" + hex(first.id()) + R"(","vertex_genesis_params_root":)" + stamp +
                  R"(,"meta_genesis_params_root":)" + std::string(meta_hex) + R"(,"agrees":)" +
                  (status == "stamped" ? "true" : "false") + R"(,"status":")" + std::string(status) +
                  R"(","genesis_vertex_count":2})");
  };
  if (first.genesis_params_root) {
    EXPECT_EQ(call("tesmir_getGenesisVertexRoot", std::nullopt), answer("stamped", "\"" + meta + "\""));
    Bytes changed(test::kChainDomain.begin(), test::kChainDomain.end());
    // One flipped bit in the last byte, 0xc4 to 0xc5, must be enough to make the roots disagree.
    changed[31] ^= 1;
    put_meta_bytes("genesis_params_root", changed);
    EXPECT_EQ(call("tesmir_getGenesisVertexRoot", std::nullopt),
              answer("mismatched", "\"" + crypto::hex_encode(changed) + "\""));
  } else {
    EXPECT_EQ(call("tesmir_getGenesisVertexRoot", std::nullopt), answer("unstamped", "\"" + meta + "\""));
  }
  // Without a root in meta there is nothing to compare with, so the status is no_committed_root
  // whether or not the examined vertex is stamped.
  committed([&] { ASSERT_TRUE(db->remove_meta("genesis_params_root")); });
  EXPECT_EQ(call("tesmir_getGenesisVertexRoot", std::nullopt), answer("no_committed_root", "null"));
}

// With a single stamped vertex there is no dependence on id order, so both the matching and the
// mismatched outcome are reached on every run.
TEST_F(RpcNodeChainConstants, StampedAndMismatched) {
  dag::Vertex g = dag::genesis_vertex(1'789'040'036);
  g.genesis_params_root = test::kChainDomain;
  committed([&] { ASSERT_TRUE(db->put_vertex(g)); });
  put_chain_domain();
  const std::string stamped = call("tesmir_getGenesisVertexRoot", std::nullopt);
  EXPECT_NE(stamped.find(R"("agrees":true,"status":"stamped","genesis_vertex_count":1})"), std::string::npos)
      << stamped;
  Bytes changed(test::kChainDomain.begin(), test::kChainDomain.end());
  changed[0] ^= 0x80;
  put_meta_bytes("genesis_params_root", changed);
  const std::string mismatched = call("tesmir_getGenesisVertexRoot", std::nullopt);
  EXPECT_NE(mismatched.find(R"("agrees":false,"status":"mismatched")"), std::string::npos) << mismatched;
}

TEST_F(RpcNodeChainConstants, ChainTimeAndConstantDocuments) {
  // The parameters are ignored, and a store with no rotated epoch gives 0.
  EXPECT_EQ(call("tesmir_getChainTimeTimestamp", "[1,2]"), result("0"));
  put_meta_bytes("last_rotated_epoch", Bytes{0, 0, 0, 0, 0, 0, 0, 2});
  // Epoch 2 starts at 2 * 86,400 = 172,800 seconds.
  EXPECT_EQ(call("tesmir_getChainTimeTimestamp", std::nullopt), result("172800"));
  // A value of one byte instead of eight reads as epoch 0 and is not an error.
  put_meta_bytes("last_rotated_epoch", Bytes{2});
  EXPECT_EQ(call("tesmir_getChainTimeTimestamp", std::nullopt), result("0"));

  EXPECT_EQ(call("tesmir_getGenesis7Constants", std::nullopt), result("null"));
  EXPECT_EQ(call("tesmir_getGenesis8Constants", "{\"x\":1}"), result("null"));
  // The stored text is parsed and written again, not passed through: keys are sorted at every
  // depth, spaces go, array order is kept, and of the two alpha entries the later one, 3, wins.
  put_meta("genesis_7_constants", R"({"zeta": {"b": 2, "a": [1, {"y": 0, "x": -1}]}, "alpha": 1.5, "alpha": 3})");
  EXPECT_EQ(call("tesmir_getGenesis7Constants", std::nullopt),
            result(R"({"alpha":3,"zeta":{"a":[1,{"x":-1,"y":0}],"b":2}})"));
  // A document cut off in the middle is an internal error, whereas an absent one was null above.
  put_meta("genesis_8_constants", "{\"a\":");
  const std::string broken = call("tesmir_getGenesis8Constants", std::nullopt);
  EXPECT_TRUE(broken.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to parse genesis_8_constants: )"))
      << broken;
}

TEST_F(RpcNodeChainConstants, OrdinalDigest) {
  const auto table = action_ordinal_table();
  ASSERT_EQ(table.size(), ACTION_COUNT);
  const std::string last = std::to_string(table.size() - 1);
  // Each table entry is hashed as its ordinal in four little-endian bytes followed by the bytes of
  // its name, with no length or separator. Ordinal 0 is therefore four zero bytes.
  Bytes one = {0, 0, 0, 0};
  one.insert(one.end(), table[0].second.begin(), table[0].second.end());
  // The range takes in both ends, so [0,0] covers one entry. The variant count stays 235, as it
  // describes the whole table and not the chosen range.
  EXPECT_EQ(call("tesmir_getActionOrdinalDigest", "[0,0]"),
            result(R"({"digest":")" + b3sum(one) + R"(","variant_count":235,"covers":"ordinals 0..=0 inclusive: )"
                   R"(ordinal-to-name mapping over that                  range; not field shapes"})"));
  Bytes all;
  for (const auto& [ordinal, name] : table) {
    // The low byte comes first, so ordinal 5 is written as 5, 0, 0, 0.
    for (int i = 0; i < 4; ++i) all.push_back(static_cast<std::uint8_t>(ordinal >> (8 * i)));
    all.insert(all.end(), name.begin(), name.end());
  }
  const std::string whole = result(R"({"digest":")" + b3sum(all) + R"(","variant_count":235,"covers":"ordinals 0..=)" +
                                   last + R"( inclusive: ordinal-to-name mapping over that                  range; not field shapes"})");
  EXPECT_EQ(call("tesmir_getActionOrdinalDigest", std::nullopt), whole);
  // A null start means the same as leaving it out, so the digest covers the whole table.
  EXPECT_EQ(call("tesmir_getActionOrdinalDigest", R"({"start":null})"), whole);
  // The function called directly must agree with both the method and the outside tool.
  EXPECT_EQ(crypto::hex_encode(compute_action_ordinal_digest()), b3sum(all));

  const auto refused = [&](std::string start, std::string end) {
    return error(-32602, "ordinal range [" + start + ", " + end + "] is not covered by this node:                      "
                         "live ordinals are 0..=" + last);
  };
  EXPECT_EQ(call("tesmir_getActionOrdinalDigest", "[5,4]"), refused("5", "4"));
  // The table size is one past the last ordinal, the smallest end that must be refused.
  EXPECT_EQ(call("tesmir_getActionOrdinalDigest", "[0," + std::to_string(table.size()) + "]"),
            refused("0", std::to_string(table.size())));
  // With no end given, the last ordinal is filled in before the range is checked, which is why the
  // message shows it.
  EXPECT_EQ(call("tesmir_getActionOrdinalDigest", R"({"start":300})"), refused("300", last));
  // A negative number fails while the parameters are read, so it gets the general message and not
  // the one about the range.
  EXPECT_TRUE(call("tesmir_getActionOrdinalDigest", "[-1]").find(R"("code":-32602,"message":"Invalid params")") !=
              std::string::npos);
}

// The supply check on the development genesis, and on it with value that came from nowhere.
TEST(RpcNodeChainSupply, OnTheDevelopmentGenesis) {
  engine::testing::World w;
  auto server = std::make_shared<RpcServer>();
  server->db = w.db;
  MethodRegistry reg;
  register_node_chain(reg);
  const auto call = [&] { return call_blocking(server, *reg.find("tesmir_verifySupplyInvariant"), "1", "[]").text; };
  // Returns a copy of the result member, because the parsed document is local to this lambda.
  const auto figures = [](const std::string& answer) {
    auto v = json::parse(answer);
    EXPECT_TRUE(v && v->find("result")) << answer;
    return v ? *v->find("result") : json::Value{};
  };
  const json::Value held = figures(call());
  ASSERT_TRUE(held.is_object());
  EXPECT_TRUE(held.find("invariant_holds")->as_bool());
  EXPECT_EQ(held.find("total_velkins")->as_string(), "8270000000000000");
  EXPECT_EQ(held.find("expected_velkins")->as_string(), "8270000000000000");
  const u128 spendable = *parse_u128(held.find("total_spendable_velkins")->as_string());
  // Spendable and locked value together make up the total, so the locked figure must be
  // 8,270,000,000,000,000 less the spendable one.
  EXPECT_EQ(to_decimal(saturating_sub(8'270'000'000'000'000, spendable)), held.find("total_locked_velkins")->as_string());

  records::Account stray;
  stray.account_id = filled_id(0xee);
  stray.balance = 1'000;
  stray.auth_policy = auth_policy::SingleSig{Bytes{1}};
  ASSERT_TRUE(w.db->begin_atomic());
  // Writes a balance of 1,000 with nothing to account for it. The total and the spendable figure
  // each rise by 1,000 while the expected supply stays put, so the invariant no longer holds.
  ASSERT_TRUE(w.db->put_account(stray));
  ASSERT_TRUE(w.db->commit_atomic());
  const json::Value excess = figures(call());
  EXPECT_FALSE(excess.find("invariant_holds")->as_bool());
  EXPECT_EQ(excess.find("total_velkins")->as_string(), "8270000000001000");
  EXPECT_EQ(excess.find("expected_velkins")->as_string(), "8270000000000000");
  EXPECT_EQ(excess.find("total_spendable_velkins")->as_string(), to_decimal(spendable + 1'000));
}

// While commits never stop, the check cannot find a still generation; any caller may ask again
// at will, so its banner is written at most once a minute while every answer still names the cause.
class RpcNodeChainSupplyBusy : public test::NodeChainDb {};

TEST_F(RpcNodeChainSupplyBusy, TheBannerIsNotWrittenOnEveryCall) {
  std::ostringstream out;
  // The previous logger is kept so it can be put back before the stream is destroyed. The sink
  // refers to that stream, and the default logger is shared by the whole process.
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  const std::string refused =
      error(-32603, "supply invariant could not be computed (committed generation: storage error: no committed "
                    "generation held still across 64 readings)");
  with_bracket_open(kUntilDone, [&] {
    // All three calls must carry the full error text, so limiting the log cannot also shorten the
    // answers.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("tesmir_verifySupplyInvariant", "[]"), refused);
  });
  spdlog::set_default_logger(previous);
  const std::string logged = out.str();
  std::size_t banners = 0;
  // The search resumes one character past the last hit, so each occurrence is counted once and the
  // loop ends when none is left.
  for (std::size_t at = logged.find("SUPPLY INVARIANT COULD NOT BE COMPUTED"); at != std::string::npos;
       at = logged.find("SUPPLY INVARIANT COULD NOT BE COMPUTED", at + 1))
    ++banners;
  // The test forbids a second banner but does not insist on a first, so an empty log passes too.
  EXPECT_LE(banners, 1u) << logged;
}

class RpcNodeChainPools : public test::NodeChainDb {};

TEST_F(RpcNodeChainPools, HumanityStakeBalance) {
  EXPECT_EQ(call("tesmir_getHumanityStakeBalance", std::nullopt),
            error(-32603, "Humanity Stake Pool address not found in genesis metadata"));
  put_meta("genesis_7_humanity_stake_pool", "not an account");
  // An address that is stored but cannot be decoded gets its own message, distinct from a missing
  // one.
  EXPECT_EQ(call("tesmir_getHumanityStakeBalance", std::nullopt), error(-32603, "invalid Humanity Stake Pool address"));
  const AccountId pool = filled_id(0x31);
  // The address is now valid but no account is stored under it. That counts as a zero balance, not
  // an error.
  put_meta("genesis_7_humanity_stake_pool", pool.to_b58());
  const std::string zero = result(R"({"balance_velkins":"0","balance_qv":"0"})");
  // The parameters are never looked at, so even text that is not JSON gets the normal answer.
  for (std::optional<std::string_view> params :
       {std::optional<std::string_view>{}, std::optional<std::string_view>("[]"), std::optional<std::string_view>("not json")})
    EXPECT_EQ(call("tesmir_getHumanityStakeBalance", params), zero);
  // The balance_qv figure drops the remainder instead of rounding, so 1,999,999 velkins show as 1.
  put_account(pool, 1'999'999);
  EXPECT_EQ(call("tesmir_getHumanityStakeBalance", "{\"x\":1}"),
            result(R"({"balance_velkins":"1999999","balance_qv":"1"})"));
}

TEST_F(RpcNodeChainPools, OracleSnapshot) {
  records::OracleSnapshot s;
  s.pair = "QV/USD";
  s.price_cents = 123;
  s.num_submissions = 3;
  // The field is unsigned in the record, so -40 is stored as 2^64 - 40 =
  // 18,446,744,073,709,551,576. The reply must turn it back into -40.
  s.updated_at = static_cast<std::uint64_t>(std::int64_t{-40});
  committed([&] { ASSERT_TRUE(state::put_oracle_snapshot(*db, s)); });
  EXPECT_EQ(call("tesmir_getOracleSnapshot", R"(["QV/USD"])"),
            result(R"({"pair":"QV/USD","price_cents":123,"num_submissions":3,"updated_at":-40})"));
  EXPECT_EQ(call("tesmir_getOracleSnapshot", R"({"pair":"QV/USD"})"),
            call("tesmir_getOracleSnapshot", R"(["QV/USD"])"));
  // The pair is matched exactly: another case or a stray space finds nothing and gives null, the
  // same as a pair that was never stored.
  for (const char* other : {"qv/usd", "QV/USD ", " QV/USD", "BTC/USD"})
    EXPECT_EQ(call("tesmir_getOracleSnapshot", "[\"" + std::string(other) + "\"]"), result("null")) << other;
  // Written straight into the tree, bypassing put_oracle_snapshot, to get a record of one byte
  // that cannot be decoded. Such a record is an error, so it is not mistaken for a missing pair.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::oracle_snapshots, Bytes{'b', 'a', 'd'}, Bytes{1}));
  const std::string bad = call("tesmir_getOracleSnapshot", R"(["bad"])");
  EXPECT_TRUE(bad.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"))
      << bad;
}

}  // namespace node_chain_reads_cases
}  // namespace
}  // namespace tesmir::rpc
