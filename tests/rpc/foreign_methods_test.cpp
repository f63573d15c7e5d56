// The fifteen foreign-chain methods through the node's own registry and the call frame, as a
// client sees them: exact answers against public vectors and an outside HASH160, the
// `params`-wrapped requests, a verdict that is a success with `valid` false, and the two
// header-verification permits under three concurrent 4096-header chains.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/reads_fixture.hpp"
#include "support/foreign_headers.hpp"

namespace tesmir::rpc {
namespace {
namespace foreign_methods_cases {

using foreign::ChainKind;

constexpr std::string_view kGenesis =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
const std::string kTerms =
    R"({"hashlock_h160_hex":"1111111111111111111111111111111111111111","locktime":1700000000,)"
    R"("beneficiary_pubkey_hex":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
    R"("gifter_pubkey_hex":"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"})";

std::string envelope(std::string_view result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}"; }
std::string error_envelope(int code, std::string_view message, std::string_view data = {}) {
  std::string s = R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                  json::encode(std::string(message));
  if (!data.empty()) s += R"(,"data":)" + std::string(data);
  return s + "}}";
}
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

class RpcForeignMethods : public test::ReadsDb {
 protected:
  void SetUp() override {
    test::ReadsDb::SetUp();
    // The daemon settings are read from the process environment on every call.
    ::unsetenv("TESMIR_LITECOIND_RPC_URL");
    ::unsetenv("TESMIR_BITCOIND_RPC_URL");
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    ASSERT_TRUE(reg.verify()) << reg.verify().error().message;
  }
  std::string call(std::string_view method, std::string_view params) const {
    const RegisteredMethod* m = reg.find(method);
    if (m == nullptr) {
      ADD_FAILURE() << method << " is not registered";
      return {};
    }
    return call_blocking(server, *m, "1", params).text;
  }

  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg = build_registry();
};

TEST_F(RpcForeignMethods, HeadersAgainstTheBitcoinGenesis) {
  const std::string genesis = "\"" + std::string(kGenesis) + "\"";
  const std::string valid =
      envelope(R"({"pow_hash_hex":"6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000","valid":true})");
  EXPECT_EQ(call("btc_verifyHeader", "[" + genesis + "]"), valid);
  EXPECT_EQ(call("btc_verifyHeader", R"({"headerHex":)" + genesis + "}"), valid);
  const std::string short_header = "[\"" + std::string(kGenesis.substr(0, 158)) + "\"]";
  EXPECT_EQ(call("ltc_verifyHeader", short_header), error_envelope(-32602, "header must be 80 bytes, got 79"));
  EXPECT_EQ(call("btc_verifyHeader", short_header), error_envelope(-32602, "header must be 80 bytes"));
  EXPECT_EQ(call("ltc_verifyHeader", "[" + genesis + "]"),
            envelope(R"({"error":"proof-of-work does not meet target","valid":false})"));
  EXPECT_EQ(call("btc_verifyHeader", "[7]").substr(0, 60), error_envelope(-32602, "Invalid params").substr(0, 60));

  // A chain that does not link is a verdict, not an error.
  const auto segment = ::tesmir::test::mine_segment(ChainKind::Bitcoin, 3);
  auto broken = ::tesmir::test::hex_list(segment);
  std::swap(broken[1], broken[2]);
  EXPECT_EQ(call("btc_verifyHeaderChain", "[" + quoted_list(broken) + "]"),
            envelope(R"({"error":"header chain prev-link broken at index 1","valid":false})"));
  EXPECT_EQ(call("btc_verifyHeaderChain", R"({"headersHex":)" + quoted_list(::tesmir::test::hex_list(segment)) + "}"),
            envelope(R"({"cumulative_work_hex":")" + std::string(62, '0') + R"(06","headers":3,"valid":true})"));
}

TEST_F(RpcForeignMethods, GiftLocksAreWrappedInParamsAndAgreeAcrossChains) {
  const std::string ltc = call("ltc_buildGiftLock", "[" + kTerms + "]");
  EXPECT_NE(ltc.find(R"("note":"Node composes the script; wallet signs the foreign tx. Tesmir holds no LTC/BTC keys.")"),
            std::string::npos)
      << ltc;
  EXPECT_EQ(call("btc_buildGiftLock", "[" + kTerms + "]"), ltc);
  EXPECT_EQ(call("btc_buildGiftLock", R"({"params":)" + kTerms + "}"), ltc);
  EXPECT_EQ(call("ltc_buildGiftLock", R"({"params":)" + kTerms + "}"), ltc);
  // The members themselves are not the request: its one parameter is named `params`.
  const std::string params_missing =
      error_envelope(-32602, "Invalid params", R"("missing field `params` at line 1 column )" +
                                                   std::to_string(kTerms.size()) + "\"");
  for (std::string_view method : {"ltc_buildGiftLock", "btc_buildGiftLock", "swap_composeLtcHtlc"})
    EXPECT_EQ(call(method, kTerms), params_missing) << method;
  EXPECT_EQ(call("ltc_validateSpv", R"({"txid":"00"})"),
            error_envelope(-32602, "Invalid params", R"("missing field `proof` at line 1 column 13")"));

  const std::string swap = call("swap_composeLtcHtlc", R"({"params":)" + kTerms + "}");
  EXPECT_NE(swap.find(R"("chain":"ltc","confirmations_required":12,"gate_enabled":false)"), std::string::npos) << swap;
  // What the script parser reads back of the composed script.
  auto composed = json::parse(ltc);
  ASSERT_TRUE(composed);
  const std::string script = composed->find("result")->find("witness_script_hex")->as_string();
  EXPECT_EQ(call("ltc_parseGiftLock", R"({"scriptHex":")" + script + "\"}"),
            envelope(R"({"beneficiary_pubkey_hex":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
                     R"("gifter_pubkey_hex":"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5",)"
                     R"("hashlock_h160_hex":"1111111111111111111111111111111111111111","locktime":1700000000,"ok":true})"));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(RpcForeignMethods, HashlocksAgreeWithAnOutsideHash160) {
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "bitcoinjs-lib"))
      << "the npm test packages are missing; run `npm ci` in " << dir.string();
  const std::vector<std::string> preimages = {"", "00", "616263", std::string(64, 'e'), std::string(2000, '5')};
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("rpc-foreign-preimages-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"preimages":)" << quoted_list(preimages) << "}";
  const std::string out = run("node '" + (dir / "foreign_chain.mjs").string() + "' '" + file.string() + "' 2>&1");
  std::filesystem::remove(file);
  auto outside = json::parse(out);
  ASSERT_TRUE(outside) << out;
  const auto& hashes = outside->find("hash160")->as_array();
  ASSERT_EQ(hashes.size(), preimages.size());
  for (std::size_t i = 0; i < preimages.size(); ++i) {
    const std::string h = hashes[i].as_string();
    EXPECT_EQ(call("ltc_hashlockFromPreimage", "[\"" + preimages[i] + "\"]"), envelope(R"({"hashlock_h160_hex":")" + h + "\"}"))
        << i;
    EXPECT_EQ(call("ltc_preimageMatches", R"({"preimageHex":")" + preimages[i] + R"(","hashlock_hex":")" + h + "\"}"),
              envelope(R"({"matches":true})"));
  }
}

TEST_F(RpcForeignMethods, CapabilitiesAndInfoIgnoreWhateverParamsTheyCarry) {
  const std::string caps = envelope(
      R"({"btc_confirmations_default":6,"btc_gate_enabled":false,"coordinator":false,"foreign_key_custody":false,)"
      R"("foreign_tx_sign":false,"header_verify":true,"htlc_compose":true,"htlc_parse":true,)"
      R"("ltc_confirmations_default":12,"ltc_gate_enabled":false,"mode":"watch_and_broadcast_primitives",)"
      R"("note":"Module composes HTLC scripts and validates SPV; wallet signs LTC/BTC. Not a swap coordinator.",)"
      R"("spv_validate":true,"wallet_builds_foreign_tx":true,"watch_broadcast":false})");
  for (std::string_view params : {"[]", "[1,2,3]", R"({"unknown":true})", "null"})
    EXPECT_EQ(call("swap_getCapabilities", params), caps) << params;
  // The empty URL is no daemon: nothing is contacted.
  ::setenv("TESMIR_BITCOIND_RPC_URL", "", 1);
  const std::string btc = call("btc_getInfo", R"({"x":1})");
  EXPECT_NE(btc.find(R"("daemon_connected":false,"daemon_rpc_url_configured":false)"), std::string::npos) << btc;
  ::unsetenv("TESMIR_BITCOIND_RPC_URL");
}

// The parameter tables: which keys each method takes, what the frame refuses before the
// body runs (-32602 "Invalid params") and what it hands on for the body to refuse in its own
// words.
TEST_F(RpcForeignMethods, ParameterTablesOfEveryMethod) {
  const std::string genesis = "\"" + std::string(kGenesis) + "\"";
  const std::string hash160_of_empty = "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb";
  struct Case {
    std::string method, params;
    std::string answer;  // the whole answer, or the start of an error's message
  };
  const std::string frame_refusal = R"("error":{"code":-32602,"message":"Invalid params")";
  // A proof that reads, of the other chain: refused by its chain before anything is verified.
  const std::string spv_members = R"("txid":")" + std::string(64, '1') + R"(","block_hash":")" + std::string(64, '2') +
                                  R"(","block_height":1,"event":"refund","header_segment":[")" + std::string(kGenesis) +
                                  R"("])";
  const std::vector<Case> cases = {
      // Two names for one parameter; the second named parameter in either spelling.
      {"ltc_preimageMatches", R"({"preimageHex":"","hashlock_hex":")" + hash160_of_empty + "\"}",
       envelope(R"({"matches":true})")},
      {"ltc_preimageMatches", R"({"preimage_hex":"","hashlockHex":")" + hash160_of_empty + "\"}",
       envelope(R"({"matches":true})")},
      {"ltc_preimageMatches", R"([""])", frame_refusal},
      {"ltc_preimageMatches", R"(["zz","zz"])", error_envelope(-32602, "preimage: Invalid character 'z' at position 0")},
      {"ltc_preimageMatches", R"(["", "00"])", error_envelope(-32602, "hashlock must be 20 bytes")},
      {"ltc_hashlockFromPreimage", R"({"preimageHex":" \t"})",
       envelope(R"({"hashlock_h160_hex":")" + hash160_of_empty + "\"}")},
      {"ltc_hashlockFromPreimage", R"(["abc"])", error_envelope(-32602, "bad hex: Odd number of digits")},
      {"ltc_hashlockFromPreimage", "[1]", frame_refusal},
      // The element after the last parameter is never read.
      {"btc_verifyHeader", "[" + genesis + ",{\"x\":[]}]",
       envelope(R"({"pow_hash_hex":"6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000","valid":true})")},
      {"btc_verifyHeader", R"({"header_hex":80})", frame_refusal},
      {"btc_verifyHeader", R"(["0g"])", error_envelope(-32602, "bad hex: Invalid character 'g' at position 1")},
      {"ltc_verifyHeader", R"({"headerHex":"00"})", error_envelope(-32602, "header must be 80 bytes, got 1")},
      // Any JSON value is a proof, null included, by name or by position; no value at all is not.
      {"btc_validateSpv", "[null]", R"("error":{"code":-32602,"message":")"},
      {"btc_validateSpv", R"({"proof":null})", R"("error":{"code":-32602,"message":")"},
      {"btc_validateSpv", "[]", frame_refusal},
      {"btc_validateSpv", "{}", frame_refusal},
      {"ltc_validateSpv", R"({"proof":{"chain":"btc_testnet",)" + spv_members + "}}",
       envelope(R"({"error":"proof chain_id does not match expected","gate_enabled":false,"valid":false})")},
      {"btc_validateSpv", R"([{"chain":"ltc",)" + spv_members + "}]",
       envelope(R"({"error":"proof chain_id does not match expected","valid":false})")},
      {"ltc_verifyHeaderChain", R"([["00",1]])", frame_refusal},
      {"ltc_verifyHeaderChain", R"({"headers_hex":"00"})", frame_refusal},
      {"btc_verifyHeaderChain", "[[\"" + std::string(158, '0') + "\"]]",
       error_envelope(-32602, "each header must be 80 bytes (160 hex characters)")},
      {"ltc_verifyHeaderChain", R"({"headersHex":[]})", envelope(R"({"error":"empty header segment","valid":false})")},
      {"ltc_parseGiftLock", R"({"scriptHex":" 51 "})",
       envelope(R"({"error":"script does not match the canonical Type-M gift-lock template","ok":false})")},
      {"ltc_parseGiftLock", R"(["5"])", error_envelope(-32602, "bad hex: Odd number of digits")},
      {"ltc_parseGiftLock", R"({"script":"51"})", frame_refusal},
      {"swap_composeLtcHtlc", "[null]", R"("error":{"code":-32602,"message":")"},
  };
  for (const Case& c : cases) {
    const std::string got = call(c.method, c.params);
    if (c.answer.starts_with(R"({"jsonrpc")")) {
      EXPECT_EQ(got, c.answer) << c.method << " " << c.params;
    } else {
      EXPECT_NE(got.find(c.answer), std::string::npos) << c.method << " " << c.params << ": " << got;
    }
  }
  // A body's refusal is its own text, not the frame's.
  EXPECT_EQ(call("btc_validateSpv", "[null]").find("Invalid params"), std::string::npos);
}

// The daemon settings and the gates are read afresh on every call, through the process
// environment and the meta tree.
TEST_F(RpcForeignMethods, DaemonSettingsAndGatesAsEachCallFindsThem) {
  const auto member = [&](std::string_view method, std::string_view key) {
    auto a = json::parse(call(method, "[]"));
    if (!a || !a->find("result") || !a->find("result")->find(key)) {
      ADD_FAILURE() << method << " has no " << key;
      return std::string();
    }
    return json::to_string(*a->find("result")->find(key));
  };
  struct Url {
    std::optional<std::string> value;
    const char* configured;
  };
  // Blanks are a configured URL (and then no usable one); the empty value is none.
  const Url urls[] = {{std::nullopt, "false"}, {"", "false"}, {"   ", "true"}, {"HTTP://127.0.0.1:9", "true"},
                      {"http://127.0.0.1:9", "true"}};
  for (const Url& u : urls) {
    for (const char* variable : {"TESMIR_LITECOIND_RPC_URL", "TESMIR_BITCOIND_RPC_URL"}) {
      if (u.value) ::setenv(variable, u.value->c_str(), 1);
      else ::unsetenv(variable);
    }
    const std::string shown = u.value ? *u.value : "unset";
    EXPECT_EQ(member("ltc_getInfo", "daemon_rpc_url_configured"), u.configured) << shown;
    EXPECT_EQ(member("btc_getInfo", "daemon_rpc_url_configured"), u.configured) << shown;
    // No daemon answers here: the Bitcoin daemon is never asked, the Litecoin one not reached.
    EXPECT_EQ(member("ltc_getInfo", "daemon_connected"), "false") << shown;
    EXPECT_EQ(member("btc_getInfo", "daemon_connected"), "false") << shown;
    EXPECT_EQ(member("swap_getCapabilities", "watch_broadcast"), u.configured) << shown;
  }
  ::unsetenv("TESMIR_LITECOIND_RPC_URL");
  ::setenv("TESMIR_BITCOIND_RPC_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(member("swap_getCapabilities", "watch_broadcast"), "true");
  ::unsetenv("TESMIR_BITCOIND_RPC_URL");

  struct Gate {
    const char* stored;
    const char* on;
  };
  const Gate gates[] = {{"1", "true"}, {"true", "true"}, {" 7 ", "true"}, {"0", "false"}, {"false", "false"},
                        {"\"true\"", "false"}, {"1.5", "false"}, {"-1", "false"}, {"[1]", "false"}};
  for (const Gate& g : gates) {
    committed([&] {
      ASSERT_TRUE(db->put_meta("btc_verifier_enabled", Bytes(g.stored, g.stored + std::strlen(g.stored))));
      ASSERT_TRUE(db->put_meta("ltc_verifier_enabled", Bytes(g.stored, g.stored + std::strlen(g.stored))));
    });
    EXPECT_EQ(member("btc_getInfo", "gate_enabled"), g.on) << g.stored;
    EXPECT_EQ(member("ltc_getInfo", "gate_enabled"), g.on) << g.stored;
    EXPECT_EQ(member("swap_getCapabilities", "btc_gate_enabled"), g.on) << g.stored;
    EXPECT_EQ(member("swap_getCapabilities", "ltc_gate_enabled"), g.on) << g.stored;
  }
}

TEST_F(RpcForeignMethods, ThreeConcurrentChainsLeaveOneRefusedAsBusy) {
  const std::string chain =
      "[" + quoted_list(::tesmir::test::hex_list(::tesmir::test::mine_segment(ChainKind::Litecoin, foreign::MAX_HEADER_SEGMENT))) + "]";
  const std::string accepted =
      envelope(R"({"cumulative_work_hex":")" + std::string(60, '0') + R"(2000","headers":4096,"valid":true})");
  const std::string busy =
      error_envelope(-32001, "busy: header verification capacity is in use; retry", R"({"retryable":true})");
  std::vector<std::string> answers(3);
  {
    std::latch start(3);
    std::vector<std::jthread> calls;
    // Released together; a scrypt chain of 4096 headers runs for seconds, so the third call
    // always finds both permits held.
    for (std::size_t i = 0; i < answers.size(); ++i)
      calls.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = call("ltc_verifyHeaderChain", chain);
      });
  }
  int refused = 0, ran = 0;
  for (const std::string& a : answers) {
    if (a == busy) ++refused;
    else if (a == accepted) ++ran;
    else ADD_FAILURE() << a.substr(0, 300);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(ran, 2);
  // Both permits came back.
  EXPECT_EQ(call("ltc_verifyHeaderChain", chain), accepted);
}

}  // namespace foreign_methods_cases
}  // namespace
}  // namespace tesmir::rpc
