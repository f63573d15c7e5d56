// The foreign-chain method bodies over a scratch store and a recorded daemon hook: exact
// answers, parameter refusals, SPV proofs of both chains, the gates, the probe's request and
// its readings, and the two header-verification permits.
#include <gtest/gtest.h>

#include <map>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "foreign/spv.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "support/foreign_headers.hpp"

namespace tesmir::rpc {
namespace {

using foreign::ChainKind;
using foreign::Header;

constexpr std::string_view kBitcoinGenesis =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
constexpr std::string_view kLitecoinGenesis =
    "010000000000000000000000000000000000000000000000000000000000000000000000d9ced4ed1130f7b7faad9be25323ffafa33232a1"
    "7c3edf6cfd97bee6bafbdd97b9aa8e4ef0ff0f1ecd513f7c";
const std::string kRegtestGenesis = "01000000" + std::string(64, '0') +
                                    "3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a"
                                    "dae5494dffff7f2002000000";
const std::string kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kTwiceGenerator = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kVectorScript =
    "63a914111111111111111111111111111111111111111188210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f8"
    "1798ac670400f15365b1752102c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5ac68";

std::string text(const RpcResult<json::Value>& r) {
  if (!r) {
    std::string e = "error " + std::to_string(r.error().code) + " " + r.error().message;
    if (r.error().data) e += " " + *r.error().data;
    return e;
  }
  return json::to_string(*r, json::Order::ValuesSorted);
}
std::string text(const json::Value& v) { return json::to_string(v, json::Order::ValuesSorted); }

std::string rev(std::string_view hex) {
  std::string out;
  for (std::size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
  return out;
}

// ---- single headers

TEST(ForeignChainBodies, VerifyHeaderAnswersAndRefusals) {
  EXPECT_EQ(text(btc_verify_header(std::string(kBitcoinGenesis))),
            R"({"pow_hash_hex":"6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000","valid":true})");
  // Judged by its own declared (regtest) difficulty: valid, by design.
  EXPECT_EQ(text(btc_verify_header(" " + kRegtestGenesis + "\n")),
            R"({"pow_hash_hex":")" + rev("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206") +
                R"(","valid":true})");
  EXPECT_EQ(text(ltc_verify_header(std::string(kLitecoinGenesis))),
            R"({"identity_hash_hex":"e2bf047e7e5a191aa4ef34d314979dc9986e0f19251edaba5940fd1fe365a712",)"
            R"("pow_hash_hex":"001e67b013726fd7382e9acb69165b4b6316227fb3156b5b414ba6340c050000","valid":true})");
  EXPECT_EQ(text(ltc_verify_header(std::string(kBitcoinGenesis))),
            R"({"error":"proof-of-work does not meet target","valid":false})");
  EXPECT_EQ(text(btc_verify_header(std::string(kLitecoinGenesis))),
            R"({"error":"proof-of-work does not meet target","valid":false})");

  const std::string short_header(kBitcoinGenesis.substr(0, 158));
  std::string bad_digit(kBitcoinGenesis);
  bad_digit[9] = 'x';
  EXPECT_EQ(text(btc_verify_header(short_header)), "error -32602 header must be 80 bytes");
  EXPECT_EQ(text(ltc_verify_header(short_header)), "error -32602 header must be 80 bytes, got 79");
  EXPECT_EQ(text(btc_verify_header(bad_digit)), "error -32602 bad hex: Invalid character 'x' at position 9");
  EXPECT_EQ(text(ltc_verify_header(short_header + "0")), "error -32602 bad hex: Odd number of digits");
}

// ---- header segments and the permits

const std::string kBusy = R"(error -32001 busy: header verification capacity is in use; retry {"retryable":true})";

struct ForeignChainPermits : ::testing::Test {
  std::shared_ptr<PermitPool> permits = std::make_shared<PermitPool>(2);
  PermitPool& pool = *permits;
  ForeignDeps deps() {
    ForeignDeps d;
    d.permits = permits;
    return d;
  }
  // Both permits free again.
  bool all_free() {
    const bool a = pool.try_acquire(), b = pool.try_acquire(), c = pool.try_acquire();
    if (a) pool.release();
    if (b) pool.release();
    if (c) pool.release();
    return a && b && !c;
  }
};

TEST_F(ForeignChainPermits, SegmentAnswersRefusalsAndThePermitOnEveryPath) {
  const std::vector<std::string> genesis = {std::string(kBitcoinGenesis)};
  EXPECT_EQ(text(btc_verify_header_chain(deps(), genesis)),
            R"({"cumulative_work_hex":"0000000000000000000000000000000000000000000000000000000100010001",)"
            R"("headers":1,"valid":true})");
  EXPECT_EQ(text(btc_verify_header_chain(deps(), {})), R"({"error":"empty header segment","valid":false})");
  EXPECT_EQ(text(ltc_verify_header_chain(deps(), genesis)),
            R"({"error":"proof-of-work does not meet target","valid":false})");
  const std::vector<std::string> ltc = tesmir::test::hex_list(tesmir::test::mine_segment(ChainKind::Litecoin, 3));
  EXPECT_EQ(text(ltc_verify_header_chain(deps(), ltc)),
            R"({"cumulative_work_hex":")" + std::string(62, '0') + R"(06","headers":3,"valid":true})");

  struct Refusal {
    std::vector<std::string> list;
    std::string answer;
  };
  std::string upper(kBitcoinGenesis);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string nonhex(kBitcoinGenesis);
  nonhex[159] = 'g';
  const std::vector<Refusal> refusals = {
      {std::vector<std::string>(4097, "zz"), "error -32602 4097 headers exceed the 4096-header segment bound"},
      {{std::string(kBitcoinGenesis.substr(0, 158))}, "error -32602 each header must be 80 bytes (160 hex characters)"},
      {{upper, nonhex}, "error -32602 bad hex: Invalid character 'g' at position 159"},
      {{std::string(kBitcoinGenesis.substr(0, 159)) + "\xc3\xa9"}, "error -32602 bad hex: Odd number of digits"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(text(btc_verify_header_chain(deps(), r.list)), r.answer);
  EXPECT_TRUE(all_free());

  // A job that throws did not complete; its permit comes back all the same.
  ForeignDeps throwing = deps();
  throwing.chain_job = [](std::span<const Header>, ChainKind) -> std::expected<foreign::SegmentWork, std::string> {
    throw std::runtime_error("worker lost");
  };
  EXPECT_EQ(text(ltc_verify_header_chain(throwing, genesis)), "error -32603 header verification failed to run: worker lost");
  EXPECT_TRUE(all_free());

  // No free permit: busy before the list is read, for segments and SPV proofs alike.
  ASSERT_TRUE(pool.try_acquire());
  ASSERT_TRUE(pool.try_acquire());
  EXPECT_EQ(text(ltc_verify_header_chain(deps(), std::vector<std::string>(4097, "zz"))), kBusy);
  EXPECT_EQ(text(btc_verify_header_chain(deps(), genesis)), kBusy);
  json::Object p;
  p.set("txid", std::string(64, '0'));
  p.set("block_hash", std::string(64, '0'));
  p.set("block_height", 1);
  EXPECT_EQ(text(ltc_validate_spv(deps(), json::Value(p))), kBusy);
  // A proof that does not parse is refused as such whatever the permits.
  EXPECT_EQ(text(ltc_validate_spv(deps(), json::Value(nullptr))), "error -32602 missing txid");
  pool.release();
  pool.release();
  EXPECT_TRUE(all_free());
}

// The permits are the server's: a server whose two are held answers busy, another server in
// the same process checks as before.
TEST(OutsideFaultsServerPermits, EachServerHoldsTwoPermitsOfItsOwn) {
  RpcServer a, b;
  PermitPool& p = *a.header_verification_permits;
  ASSERT_TRUE(p.try_acquire());
  ASSERT_TRUE(p.try_acquire());
  EXPECT_FALSE(p.try_acquire());
  EXPECT_EQ(text(btc_verify_header_chain(foreign_deps(a), {})), kBusy);
  EXPECT_EQ(text(btc_verify_header_chain(foreign_deps(b), {})), R"({"error":"empty header segment","valid":false})");
  p.release();
  p.release();
  EXPECT_EQ(text(btc_verify_header_chain(foreign_deps(a), {})), R"({"error":"empty header segment","valid":false})");
}

// ---- SPV proofs

struct ForeignChainSpv : test::ReadsDb {
  std::shared_ptr<PermitPool> permits = std::make_shared<PermitPool>(2);
  PermitPool& pool = *permits;
  ForeignDeps deps() {
    ForeignDeps d;
    d.db = db.get();
    d.permits = permits;
    return d;
  }
};

json::Value proof_of(const std::vector<Header>& segment, std::size_t inclusion, const std::string& extra = "") {
  std::string t = R"({"txid":")" + crypto::hex_encode(tesmir::test::txid_for(inclusion)) + R"(","block_hash":")" +
                  crypto::hex_encode(foreign::header_identity_hash(segment[inclusion])) +
                  R"(","block_height":100,"header_segment":[)";
  for (std::size_t i = 0; i < segment.size(); ++i) t += (i ? ",\"" : "\"") + crypto::hex_encode(segment[i]) + "\"";
  t += "]";
  if (!extra.empty()) t += "," + extra;
  return json::parse(t + "}").value();
}

const std::string kLockScript = R"("witness_script_hex":")" + kVectorScript + "\"";

TEST_F(ForeignChainSpv, PublishedBlock170) {
  const std::string base =
      R"({"txid":"169e1e83e930853391bc6f35f605c6754cfead57cf8387639d3b4096c54f18f4",)"
      R"("block_hash":"eea2d48d2fced4346842835c659e493d323f06d4034469a8905714d100000000","block_height":170,)"
      R"("merkle_branch":[{"hash":"82501c1178fa0b222c1f3d474ec726b832013f0a532b44bb620cce8624a5feb1","sibling_is_left":true}],)"
      R"("header_segment":["0100000055bd840a78798ad0da853f68974f3d183e2bd1db6a842c1feecf222a00000000ff104ccb05421ab93e63f8c3ce5c2c2e9dbb37de2764b3a3175c8166562cac7d51b96a49ffff001d283e9e70"])";
  EXPECT_EQ(text(btc_validate_spv(deps(), json::parse(base + "}").value())),
            R"({"error":"insufficient confirmations: have 1, need 6","valid":false})");
  EXPECT_EQ(text(btc_validate_spv(deps(), json::parse(base + R"(,"confirmations":2})").value())),
            R"({"error":"claimed confirmations 2 exceed depth 1 the headers support","valid":false})");
  // The sibling on the wrong side no longer reaches the header's root.
  std::string right = base;
  right.replace(right.find("true"), 4, "false");
  EXPECT_EQ(text(btc_validate_spv(deps(), json::parse(right + "}").value())),
            R"({"error":"computed merkle root does not match header","valid":false})");
}

TEST_F(ForeignChainSpv, SyntheticSegmentsOfBothChains) {
  const auto btc = tesmir::test::mine_segment(ChainKind::Bitcoin, 6);
  EXPECT_EQ(text(btc_validate_spv(deps(), proof_of(btc, 0, kLockScript))),
            R"({"gate_enabled":false,"terms":{"hashlock_h160_hex":"1111111111111111111111111111111111111111",)"
            R"("locktime":1700000000},"valid":true})");
  EXPECT_EQ(text(btc_validate_spv(deps(), proof_of(btc, 1, kLockScript))),
            R"({"error":"insufficient confirmations: have 5, need 6","valid":false})");
  // Testnet proofs are judged exactly like mainnet ones.
  EXPECT_EQ(text(btc_validate_spv(deps(), proof_of(btc, 0, kLockScript + R"(,"chain":"btc_testnet")"))),
            text(btc_validate_spv(deps(), proof_of(btc, 0, kLockScript))));

  const auto ltc = tesmir::test::mine_segment(ChainKind::Litecoin, 12);
  EXPECT_EQ(text(ltc_validate_spv(deps(), proof_of(ltc, 0, kLockScript))),
            R"({"gate_enabled":false,"terms":{"beneficiary_pubkey_hex":")" + kGenerator +
                R"(","gifter_pubkey_hex":")" + kTwiceGenerator +
                R"(","hashlock_h160_hex":"1111111111111111111111111111111111111111","locktime":1700000000},"valid":true})");
  EXPECT_EQ(text(ltc_validate_spv(deps(), proof_of(ltc, 1, kLockScript))),
            R"({"error":"insufficient confirmations: have 11, need 12","gate_enabled":false,"valid":false})");
  // The gate is read for the answer only.
  put_meta("ltc_verifier_enabled", "1");
  EXPECT_EQ(text(ltc_validate_spv(deps(), proof_of(ltc, 1, kLockScript))),
            R"({"error":"insufficient confirmations: have 11, need 12","gate_enabled":true,"valid":false})");
}

TEST_F(ForeignChainSpv, EventsMwebAndChains) {
  const auto btc = tesmir::test::mine_segment(ChainKind::Bitcoin, 6);
  const auto ltc = tesmir::test::mine_segment(ChainKind::Litecoin, 12);
  const std::string preimage(2 * 521, 'a');
  struct Case {
    bool litecoin;
    std::string extra;
    std::string answer;
  };
  const std::string wrong_preimage = R"("revealed_preimage_hex":"00")";
  const std::vector<Case> cases = {
      {false, R"("event":"claim","revealed_preimage_hex":"00")", R"({"gate_enabled":false,"terms":null,"valid":true})"},
      {false, R"("event":"refund")", R"({"gate_enabled":false,"terms":null,"valid":true})"},
      {false, R"("event":"claim",)" + kLockScript + "," + wrong_preimage,
       R"({"error":"preimage does not match committed hashlock","valid":false})"},
      {false, R"("event":"claim",)" + kLockScript, R"({"error":"claim event missing revealed preimage","valid":false})"},
      {false, R"("event":"lock")", R"({"error":"lock event missing witness script","valid":false})"},
      {false, kLockScript + R"(,"revealed_preimage_hex":")" + preimage + "\"",
       R"({"error":"revealed_preimage too long: have 521, max 520","valid":false})"},
      {false, kLockScript + R"(,"script_pubkey_hex":"6a044d574542")",
       R"({"gate_enabled":false,"terms":{"hashlock_h160_hex":"1111111111111111111111111111111111111111","locktime":1700000000},"valid":true})"},
      {true, kLockScript + R"(,"script_pubkey_hex":"6a044d574542")",
       R"({"error":"output is MWEB-pegged and unverifiable via transparent SPV","gate_enabled":false,"valid":false})"},
      {true, R"("event":"refund","script_pubkey_hex":"004d574542")", R"({"gate_enabled":false,"terms":null,"valid":true})"},
      {false, kLockScript + R"(,"chain":"ltc")", R"({"error":"proof chain_id does not match expected","valid":false})"},
      {true, kLockScript + R"(,"chain":"btc_testnet")",
       R"({"error":"proof chain_id does not match expected","gate_enabled":false,"valid":false})"},
      {true, R"("event":"refund","witness_script_hex":"00")",
       R"({"error":"script does not match the canonical Type-M gift-lock template","gate_enabled":false,"valid":false})"},
  };
  for (const Case& c : cases) {
    const auto& segment = c.litecoin ? ltc : btc;
    const json::Value p = proof_of(segment, 0, c.extra);
    EXPECT_EQ(text(c.litecoin ? ltc_validate_spv(deps(), p) : btc_validate_spv(deps(), p)), c.answer) << c.extra;
  }

  // A sibling equal to the running hash is refused even where it leads to the root.
  const foreign::Hash32 tx = tesmir::test::txid_for(0);
  const foreign::Hash32 root = foreign::merkle_parent(tx, tx);
  std::vector<Header> dup = tesmir::test::mine_segment(ChainKind::Bitcoin, 6, {root});
  EXPECT_EQ(text(btc_validate_spv(deps(), proof_of(dup, 0, R"("event":"refund","merkle_branch":[[")" +
                                                                crypto::hex_encode(tx) + R"(",false]])"))),
            R"x({"error":"merkle branch step has duplicated adjacent hashes (CVE-2012-2459)","valid":false})x");
}

// ---- gift locks

json::Value terms(std::uint64_t locktime = 1700000000) {
  json::Object o;
  o.set("hashlock_h160_hex", std::string(40, '1'));
  o.set("beneficiary_pubkey_hex", kGenerator);
  o.set("gifter_pubkey_hex", kTwiceGenerator);
  o.set("locktime", locktime);
  return json::Value(std::move(o));
}

TEST_F(ForeignChainSpv, GiftLockMethodsAgreeAcrossChains) {
  const auto ltc = build_gift_lock(terms());
  ASSERT_TRUE(ltc);
  EXPECT_EQ(text(ltc), text(build_gift_lock(terms())));
  auto swap = swap_compose_ltc_htlc(deps(), terms());
  ASSERT_TRUE(swap);
  json::Object five;
  for (const auto& [k, v] : swap->as_object())
    if (k != "chain" && k != "confirmations_required" && k != "gate_enabled") five.set(k, v);
  EXPECT_EQ(text(json::Value(five)), text(ltc));
  EXPECT_EQ(swap->find("chain")->as_string(), "ltc");
  EXPECT_EQ(swap->find("confirmations_required")->as_u64(), 12u);
  EXPECT_FALSE(swap->find("gate_enabled")->as_bool());
  put_meta("ltc_verifier_enabled", "true");
  EXPECT_TRUE(swap_compose_ltc_htlc(deps(), terms())->find("gate_enabled")->as_bool());
  // The composer's refusal, unchanged.
  EXPECT_EQ(text(swap_compose_ltc_htlc(deps(), terms(499999999))), text(build_gift_lock(terms(499999999))));
  EXPECT_EQ(text(build_gift_lock(terms(499999999))).substr(0, 30), "error -32602 locktime 49999999");

  const std::string script = ltc->find("witness_script_hex")->as_string();
  EXPECT_EQ(text(ltc_parse_gift_lock(" " + script)),
            R"({"beneficiary_pubkey_hex":")" + kGenerator + R"(","gifter_pubkey_hex":")" + kTwiceGenerator +
                R"(","hashlock_h160_hex":"1111111111111111111111111111111111111111","locktime":1700000000,"ok":true})");
  std::string changed = script;
  changed.replace(2, 2, "a8");  // OP_HASH160 becomes OP_SHA256
  EXPECT_EQ(text(ltc_parse_gift_lock(changed)),
            R"({"error":"script does not match the canonical Type-M gift-lock template","ok":false})");
  EXPECT_EQ(text(ltc_parse_gift_lock("6")), "error -32602 bad hex: Odd number of digits");
}

TEST(ForeignChainBodies, HashlocksAndPreimages) {
  EXPECT_EQ(text(ltc_hashlock_from_preimage("")), R"({"hashlock_h160_hex":"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"})");
  EXPECT_EQ(text(ltc_hashlock_from_preimage("\t ")), R"({"hashlock_h160_hex":"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"})");
  EXPECT_EQ(text(ltc_hashlock_from_preimage("0x")), "error -32602 bad hex: Invalid character 'x' at position 1");
  EXPECT_EQ(text(ltc_preimage_matches("", " b472a266d0bd89c13706a4132ccfb16f7c3b9fcb ")), R"({"matches":true})");
  EXPECT_EQ(text(ltc_preimage_matches("00", "B472A266D0BD89C13706A4132CCFB16F7C3B9FCB")), R"({"matches":false})");
  EXPECT_EQ(text(ltc_preimage_matches("", std::string(38, '1'))), "error -32602 hashlock must be 20 bytes");
  EXPECT_EQ(text(ltc_preimage_matches("q", "q")), "error -32602 preimage: Odd number of digits");
  EXPECT_EQ(text(ltc_preimage_matches("", "q")), "error -32602 hashlock: Odd number of digits");
}

// ---- status, gates and the probe

struct ForeignChainStatus : test::ReadsDb {
  std::map<std::string, std::string> vars;
  std::vector<OutboundPost> posted;
  std::optional<OutboundReply> reply = OutboundReply{200, R"({"result":{},"error":null})"};
  ForeignDeps deps() {
    ForeignDeps d;
    d.db = db.get();
    d.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    d.post = [this](const OutboundPost& p) {
      posted.push_back(p);
      return reply;
    };
    return d;
  }
};

const std::string kBtcInfo =
    R"({"chain":"bitcoin","confirmations_default":6,"coordinator":false,"daemon_connected":false,)"
    R"("daemon_rpc_url_configured":false,"gate_enabled":false,"gate_param":"btc_verifier_enabled",)"
    R"("genesis_header_hex":")" + std::string(kBitcoinGenesis) +
    R"(","htlc":"compose_and_parse","module":"tesmir-foreign","module_loaded":true,"p2p_mainnet_port":8333,)"
    R"("p2p_testnet_port":18333,"pow":"sha256d","rpc_registered":true,"signing_keys":"wallet_only"})";
const std::string kLtcInfo =
    R"({"chain":"litecoin","confirmations_default":12,"coordinator":false,"daemon_connected":false,)"
    R"("daemon_rpc_url_configured":false,"gate_controls":"nothing_advertised_only","gate_enabled":false,)"
    R"("gate_param":"ltc_verifier_enabled","genesis_header_hex":")" + std::string(kLitecoinGenesis) +
    R"(","htlc":"compose_and_parse","identity_hash":"sha256d","module":"tesmir-foreign","module_loaded":true,)"
    R"("p2p_mainnet_port":9333,"p2p_testnet_port":19335,"pow":"scrypt_n1024_r1_p1","rpc_registered":true,)"
    R"("rpc_visibility":"always_on_once_registered","signing_keys":"wallet_only",)"
    R"("signing_keys_detail":"Tesmir node never holds LTC private keys; wallet signs foreign spends."})";

TEST_F(ForeignChainStatus, InfoOnAFreshNodeAndTheGates) {
  EXPECT_EQ(text(btc_get_info(deps()).value()), kBtcInfo);
  EXPECT_EQ(text(ltc_get_info(deps()).value()), kLtcInfo);
  EXPECT_TRUE(posted.empty());

  const std::pair<std::string, bool> gates[] = {{"1", true},      {"true", true},   {" 7 ", true},  {"0", false},
                                                {"false", false}, {"\"true\"", false}, {"1.5", false}, {"-1", false},
                                                {"1e3", false},   {"null", false},  {"[1]", false}, {"1 2", false}};
  for (const auto& [value, on] : gates) {
    put_meta("btc_verifier_enabled", value);
    put_meta("ltc_verifier_enabled", value);
    EXPECT_EQ(btc_get_info(deps()).value().find("gate_enabled")->as_bool(), on) << value;
    EXPECT_EQ(ltc_get_info(deps()).value().find("gate_enabled")->as_bool(), on) << value;
  }
  // Without a store the gates read as off.
  ForeignDeps none = deps();
  none.db = nullptr;
  EXPECT_FALSE(ltc_get_info(none).value().find("gate_enabled")->as_bool());
}

TEST_F(ForeignChainStatus, ProbeRequestAndReadings) {
  vars["TESMIR_LITECOIND_RPC_URL"] = " http://u:p@127.0.0.1:9/path ";
  EXPECT_TRUE(ltc_get_info(deps()).value().find("daemon_connected")->as_bool());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].url, "http://127.0.0.1:9/path");
  EXPECT_EQ(posted[0].body, R"({"id":"tesmir-probe","jsonrpc":"1.0","method":"getblockchaininfo","params":[]})");
  EXPECT_EQ(posted[0].content_type, "application/json");
  EXPECT_EQ(posted[0].headers, std::vector<std::string>{"Authorization: Basic dTpw"});

  vars["TESMIR_LITECOIND_RPC_URL"] = "https://u:@h/";
  ASSERT_TRUE(ltc_get_info(deps()));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].url, "https://h/");
  EXPECT_EQ(posted[1].headers, std::vector<std::string>{"Authorization: Basic dTo="});
  vars["TESMIR_LITECOIND_RPC_URL"] = "http://127.0.0.1:9";
  ASSERT_TRUE(ltc_get_info(deps()));
  EXPECT_TRUE(posted.back().headers.empty());

  struct Reading {
    std::optional<OutboundReply> reply;
    bool connected;
  };
  const std::vector<Reading> readings = {
      {OutboundReply{200, R"({"result":null,"error":null})"}, true},
      {OutboundReply{204, R"({"result":1})"}, true},
      {OutboundReply{401, R"({"result":{},"error":null})"}, false},
      {OutboundReply{302, R"({"result":{},"error":null})"}, false},
      {OutboundReply{200, R"({"result":{},"error":{"code":-1}})"}, false},
      {OutboundReply{200, R"({"error":null})"}, false},
      {OutboundReply{200, R"([{"result":{}}])"}, false},
      {OutboundReply{200, "not json"}, false},
      {std::nullopt, false},  // refused, timed out, or too long an answer
  };
  for (const Reading& r : readings) {
    reply = r.reply;
    EXPECT_EQ(ltc_get_info(deps()).value().find("daemon_connected")->as_bool(), r.connected) << (r.reply ? r.reply->body : "none");
  }

  // Unusable or unconfigured: no request at all.
  posted.clear();
  reply = OutboundReply{200, R"({"result":{},"error":null})"};
  const std::pair<std::optional<std::string>, bool> urls[] = {
      {std::nullopt, false},  {"", false},          {"   ", true},          {"HTTP://127.0.0.1:9/", true},
      {"ftp://h/", true},     {"http://u@h/", true}, {"http://:p@h/", true}, {"http://u:p@", true},
      {"\xff", false},
  };
  for (const auto& [url, configured] : urls) {
    if (url) vars["TESMIR_LITECOIND_RPC_URL"] = *url;
    else vars.erase("TESMIR_LITECOIND_RPC_URL");
    const json::Value info = ltc_get_info(deps()).value();
    EXPECT_EQ(info.find("daemon_rpc_url_configured")->as_bool(), configured) << url.value_or("unset");
    EXPECT_FALSE(info.find("daemon_connected")->as_bool());
  }
  EXPECT_TRUE(posted.empty());

  // The Bitcoin daemon is only reported, never contacted.
  vars["TESMIR_BITCOIND_RPC_URL"] = "http://127.0.0.1:9/";
  const json::Value btc = btc_get_info(deps()).value();
  EXPECT_TRUE(btc.find("daemon_rpc_url_configured")->as_bool());
  EXPECT_FALSE(btc.find("daemon_connected")->as_bool());
  EXPECT_TRUE(posted.empty());
}

TEST(ForeignChainBodies, UrlCredentialsSplitAtTheFirstAt) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_url_credentials("http://h:1/x"), (UrlCredentials{"http://h:1/x", std::nullopt}));
  EXPECT_EQ(split_url_credentials("https://a:b:c@h/@x"), (UrlCredentials{"https://h/@x", P{"a", "b:c"}}));
  // A password holding "@" cannot be written: the split is at the first one, no decoding.
  EXPECT_EQ(split_url_credentials("http://u:p@ss@h/"), (UrlCredentials{"http://ss@h/", P{"u", "p"}}));
  EXPECT_EQ(split_url_credentials("http://u%40x:p@h/"), (UrlCredentials{"http://h/", P{"u%40x", "p"}}));
  EXPECT_FALSE(split_url_credentials("Http://h/"));
}

TEST_F(ForeignChainStatus, SwapCapabilities) {
  const auto caps = [&] { return text(swap_get_capabilities(deps()).value()); };
  const std::string base =
      R"({"btc_confirmations_default":6,"btc_gate_enabled":false,"coordinator":false,"foreign_key_custody":false,)"
      R"("foreign_tx_sign":false,"header_verify":true,"htlc_compose":true,"htlc_parse":true,)"
      R"("ltc_confirmations_default":12,"ltc_gate_enabled":false,"mode":"watch_and_broadcast_primitives",)"
      R"("note":"Module composes HTLC scripts and validates SPV; wallet signs LTC/BTC. Not a swap coordinator.",)"
      R"("spv_validate":true,"wallet_builds_foreign_tx":true,"watch_broadcast":)";
  EXPECT_EQ(caps(), base + "false}");
  vars["TESMIR_BITCOIND_RPC_URL"] = "x";
  EXPECT_EQ(caps(), base + "true}");
  vars.erase("TESMIR_BITCOIND_RPC_URL");
  vars["TESMIR_LITECOIND_RPC_URL"] = "";
  EXPECT_EQ(caps(), base + "false}");
  EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace tesmir::rpc
