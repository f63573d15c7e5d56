// Cross-check against bitcoinjs-lib (tests/interop/foreign_chain.mjs): header hashes,
// compact targets and proof of work of published and mined headers, the gift-lock scripts
// compiled from the template's opcodes with their P2WSH outputs, and HASH160.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "foreign/gift_lock.hpp"
#include "support/foreign_headers.hpp"

namespace tesmir::foreign {
namespace {

// Writes one JSON job file with headers, gift locks and preimages, has a Node script answer it,
// and compares every answer with what the C++ code computes. Results are matched by array index,
// so both sides must keep the order of the jobs. The command's whole output is collected as text;
// if the pipe cannot be opened the text is empty, which is no JSON document and fails the parse
// instead of passing unnoticed.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ForeignChainInterop, HeadersScriptsAndHashlocksAgreeWithBitcoinjs) {
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "bitcoinjs-lib"))
      << "the npm test packages are missing; run `npm ci` in " << dir.string() << " (scripts/deps.sh does)";

  std::vector<Header> headers = test::mine_segment(ChainKind::Bitcoin, 6);
  for (const Header& h : test::mine_segment(ChainKind::Litecoin, 3)) headers.push_back(h);
  headers.push_back(test::header_from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
      "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c"));
  // Targets across exponents, on headers that meet them or not.
  for (std::uint32_t bits : {0x1b0404cbu, 0x170d21b9u, 0x1e0ffff0u, 0x1a05db8bu, 0x2000ffffu, 0x03123456u}) {
    // Only the bits change and no new nonce is searched. Whether such a header meets its target is
    // left open; the two implementations just have to reach the same verdict.
    Header h = headers[0];
    test::put_u32(h, 72, bits);
    headers.push_back(h);
  }

  struct Lock {
    std::string beneficiary, gifter;
    std::uint32_t locktime;
    std::string hashlock;
  };
  const std::string g = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  const std::string g2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
  const std::string g3 = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
  // In Bitcoin script numbers the top bit is the sign, so 2147483647 fits in four bytes and
  // 2147483648 needs a fifth. The locktimes stand on both sides of that edge.
  const std::vector<Lock> locks = {
      {g, g2, 1700000000, std::string(40, '1')},  {g2, g, 2147483648u, std::string(40, 'a')},
      {g, g3, 4294967293u, std::string(40, '0')}, {g3, g2, 500000000, "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"},
      {g, g2, 2147483647u, std::string(40, 'f')},
  };
  // These are hex, so the lengths are 0, 1, 32 and 520 bytes. The last is the largest element
  // Bitcoin script admits to its stack.
  const std::vector<std::string> preimages = {"", "00", std::string(64, '7'), std::string(1040, 'c')};

  std::string jobs = R"({"headers":[)";
  // The JSON is put together by hand, which works because its strings are all hex and need no
  // escaping. The comma goes before every element but the first.
  for (std::size_t i = 0; i < headers.size(); ++i) jobs += (i ? ",\"" : "\"") + crypto::hex_encode(headers[i]) + "\"";
  jobs += R"(],"locks":[)";
  for (std::size_t i = 0; i < locks.size(); ++i)
    jobs += std::string(i ? "," : "") + R"({"beneficiary":")" + locks[i].beneficiary + R"(","gifter":")" +
            locks[i].gifter + R"(","hashlock":")" + locks[i].hashlock + R"(","locktime":)" +
            std::to_string(locks[i].locktime) + "}";
  jobs += R"(],"preimages":[)";
  for (std::size_t i = 0; i < preimages.size(); ++i) jobs += (i ? ",\"" : "\"") + preimages[i] + "\"";
  jobs += "]}";
  // The process id keeps test processes running at the same time from overwriting each other's
  // jobs.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("foreign-jobs-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node opens it.
  std::ofstream(file) << jobs;
  // Error output is merged into the answer, so a script that fails shows its reason in the
  // assertion below.
  const std::string out = run("node '" + (dir / "foreign_chain.mjs").string() + "' '" + file.string() + "' 2>&1");
  // Removed before anything is asserted, so a failing run leaves no file behind.
  std::filesystem::remove(file);
  auto answer = json::parse(out);
  ASSERT_TRUE(answer) << out;

  const auto& hs = answer->find("headers")->as_array();
  // The sizes must agree before the loop indexes the answers.
  ASSERT_EQ(hs.size(), headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(crypto::hex_encode(header_identity_hash(headers[i])), hs[i].find("hash")->as_string());
    EXPECT_EQ(crypto::hex_encode(compact_to_target(bits_of(headers[i])).value()), hs[i].find("target")->as_string());
    // Headers mined for Litecoin are judged by the Bitcoin rule here as well, so either verdict
    // may come out.
    EXPECT_EQ(check_header_pow(headers[i], ChainKind::Bitcoin).has_value(), hs[i].find("pow")->as_bool());
  }

  const auto& ls = answer->find("locks")->as_array();
  ASSERT_EQ(ls.size(), locks.size());
  for (std::size_t i = 0; i < locks.size(); ++i) {
    Hash20 h{};
    auto bytes = crypto::hex_decode(locks[i].hashlock).value();
    // Each hashlock above has 40 digits, which fill the 20 bytes exactly.
    std::copy(bytes.begin(), bytes.end(), h.begin());
    auto lock = build_gift_lock(crypto::hex_decode(locks[i].beneficiary).value(),
                                crypto::hex_decode(locks[i].gifter).value(), h, locks[i].locktime);
    ASSERT_TRUE(lock) << lock.error().message();
    // A P2WSH output commits to the hash of the witness script, so a wrong script makes both
    // comparisons fail, while a fault in the output alone fails only the second.
    EXPECT_EQ(crypto::hex_encode(lock->witness_script), ls[i].find("witness")->as_string()) << locks[i].locktime;
    EXPECT_EQ(crypto::hex_encode(lock->script_pubkey), ls[i].find("spk")->as_string()) << locks[i].locktime;
  }

  const auto& hashes = answer->find("hash160")->as_array();
  ASSERT_EQ(hashes.size(), preimages.size());
  for (std::size_t i = 0; i < preimages.size(); ++i) {
    Hash20 h{};
    auto bytes = crypto::hex_decode(hashes[i].as_string()).value();
    std::copy(bytes.begin(), bytes.end(), h.begin());
    // The hash was computed by the script and is checked here, so a pass means both sides hash the
    // preimage alike, the empty one included.
    EXPECT_TRUE(preimage_matches_hashlock(crypto::hex_decode(preimages[i]).value(), h)) << preimages[i].size();
  }
}

}  // namespace
}  // namespace tesmir::foreign
