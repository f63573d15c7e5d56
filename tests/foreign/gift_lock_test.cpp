// The gift-lock template byte by byte, its key and locktime rules, the parser's refusals and
// the composer's JSON request.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "foreign/gift_lock.hpp"

namespace tesmir::foreign {
namespace {

const std::string kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kTwiceGenerator = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kVectorScript =
    "63a914111111111111111111111111111111111111111188210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f8"
    "1798ac670400f15365b1752102c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5ac68";
// x = 5: 5^3 + 7 is not a square modulo the field prime.
const std::string kOffCurve = "02" + std::string(62, '0') + "05";
const std::string kUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554"
    "199c47d08ffb10d4b8";

Bytes b(std::string_view hex) { return crypto::hex_decode(hex).value(); }
Hash20 elevens() {
  Hash20 h;
  h.fill(0x11);
  return h;
}

TEST(ForeignChainGiftLock, TemplateBytesAndLocktimePushes) {
  auto g = build_gift_lock(b(kGenerator), b(kTwiceGenerator), elevens(), 1700000000);
  ASSERT_TRUE(g);
  EXPECT_EQ(crypto::hex_encode(g->witness_script), kVectorScript);
  EXPECT_EQ(g->witness_script.size(), 103u);
  EXPECT_EQ(crypto::hex_encode(g->script_pubkey), "00208d17154bd9d4246cfa554084cc483a60b0ff30844e1028291adc72f84474e13c");

  struct Push {
    std::uint32_t locktime;
    std::string push;
    std::size_t size;
  };
  for (const Push& p : {Push{2147483648u, "050000008000", 104}, Push{4294967293u, "05fdffffff00", 104},
                        Push{500000000u, "040065cd1d", 103}, Push{2147483647u, "04ffffff7f", 103}}) {
    auto lock = build_gift_lock(b(kGenerator), b(kTwiceGenerator), elevens(), p.locktime);
    ASSERT_TRUE(lock) << p.locktime;
    EXPECT_EQ(lock->witness_script.size(), p.size);
    EXPECT_EQ(crypto::hex_encode(std::span(lock->witness_script).subspan(60, p.push.size() / 2)), p.push);
    auto back = parse_gift_lock_script(lock->witness_script);
    ASSERT_TRUE(back) << p.locktime;
    EXPECT_EQ(*back, *lock);
  }
}

TEST(ForeignChainGiftLock, BuildRefusesKeysOfTheirRoleAndLocktimesOutOfRange) {
  struct Case {
    std::string beneficiary, gifter;
    std::uint32_t locktime;
    std::string text;
  };
  const std::string ben = "beneficiary key must be a valid compressed 33-byte secp256k1 point (segwit-v0 CHECKSIG "
                          "verifies nothing else)";
  const std::string gif = "gifter key must be a valid compressed 33-byte secp256k1 point (segwit-v0 CHECKSIG "
                          "verifies nothing else)";
  const std::string prefix04 = "04" + kGenerator.substr(2);
  const std::vector<Case> cases = {
      {prefix04, kTwiceGenerator, 1700000000, ben},
      {kOffCurve, kTwiceGenerator, 1700000000, ben},
      {kUncompressed, kTwiceGenerator, 1700000000, ben},
      {kGenerator, prefix04, 1700000000, gif},
      {kGenerator, kOffCurve, 1700000000, gif},
      {kGenerator, kUncompressed, 1700000000, gif},
      {kGenerator, "02" + std::string(64, 'f'), 1700000000, gif},  // x above the field prime
      // Keys are judged before the locktime.
      {kOffCurve, kOffCurve, 1, ben},
      {kGenerator, kTwiceGenerator, 499999999,
       "locktime 499999999 is below the CLTV timestamp threshold (500000000) and would be read as a block height; a "
       "gift lock takes a unix-timestamp deadline"},
      {kGenerator, kTwiceGenerator, 4294967294u, "locktime 4294967294 is above the gift-lock timestamp ceiling (4294967293)"},
      {kGenerator, kTwiceGenerator, 4294967295u, "locktime 4294967295 is above the gift-lock timestamp ceiling (4294967293)"},
  };
  for (const Case& c : cases) {
    auto g = build_gift_lock(b(c.beneficiary), b(c.gifter), elevens(), c.locktime);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().message(), c.text);
  }
}

TEST(ForeignChainGiftLock, ParserAcceptsOnlyTheComposersBytes) {
  const Bytes good = b(kVectorScript);
  using K = GiftLockError::Kind;
  const auto edited = [&](auto edit) {
    Bytes s = good;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    Bytes script;
    K kind;
  };
  const std::vector<Case> cases = {
      {"last byte 68 to 00", edited([](Bytes& s) { s.back() = 0x00; }), K::TemplateMismatch},
      {"last byte cut", edited([](Bytes& s) { s.pop_back(); }), K::Truncated},
      {"byte appended", edited([](Bytes& s) { s.push_back(0x68); }), K::TemplateMismatch},
      {"empty", Bytes{}, K::Truncated},
      {"opcode changed", edited([](Bytes& s) { s[1] = 0xA8; }), K::TemplateMismatch},
      {"19-byte hashlock push", edited([](Bytes& s) { s[2] = 19; s.erase(s.begin() + 3); }), K::TemplateMismatch},
      {"PUSHDATA1 hashlock", edited([](Bytes& s) { s[2] = 0x4C; }), K::TemplateMismatch},
      {"push past the end", Bytes{0x63, 0xA9, 0x14, 0x11}, K::Truncated},
      {"5-byte push of 1700000000",
       edited([](Bytes& s) { s[60] = 5; s.insert(s.begin() + 65, 0x00); }), K::NonMinimalPush},
      {"6-byte locktime push", edited([](Bytes& s) { s[60] = 6; s.insert(s.begin() + 65, {0x00, 0x00}); }),
       K::TemplateMismatch},
      {"negative locktime", edited([](Bytes& s) { s[64] = 0xE5; }), K::TemplateMismatch},
      {"locktime above 32 bits", edited([](Bytes& s) { s[60] = 5; s.insert(s.begin() + 65, 0x01); }),
       K::TemplateMismatch},
      {"gifter key off the curve", edited([](Bytes& s) {
         const Bytes off = crypto::hex_decode(kOffCurve).value();
         std::copy(off.begin(), off.end(), s.begin() + 68);
       }), K::GifterKeyInvalid},
      {"beneficiary key of 32 bytes", edited([](Bytes& s) { s[24] = 32; s.erase(s.begin() + 25); }),
       K::BeneficiaryKeyInvalid},
  };
  for (const Case& c : cases) {
    auto g = parse_gift_lock_script(c.script);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(GiftLockError{K::NonMinimalPush}.message(),
            "script reads as the template but is not the constructor's exact bytes (non-minimal push)");
  auto back = parse_gift_lock_script(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->locktime, 1700000000u);
  EXPECT_EQ(back->hashlock_h160, elevens());
  EXPECT_EQ(crypto::hex_encode(back->beneficiary_pubkey), kGenerator);
  EXPECT_EQ(crypto::hex_encode(back->gifter_pubkey), kTwiceGenerator);
}

TEST(ForeignChainGiftLock, PreimageCheckIsHash160) {
  Hash20 empty{};
  auto h = crypto::hex_decode_array<20>("b472a266d0bd89c13706a4132ccfb16f7c3b9fcb").value();
  std::copy(h.begin(), h.end(), empty.begin());
  EXPECT_TRUE(preimage_matches_hashlock({}, empty));
  const std::uint8_t one[] = {0};
  EXPECT_FALSE(preimage_matches_hashlock(one, empty));
}

json::Value request(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return json::Value(std::move(o));
}

TEST(ForeignChainGiftLock, ComposerReadsItsMembersInOrder) {
  const json::Value hashlock = std::string(40, '1');
  struct Case {
    json::Value params;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::Value(json::Array{}), "missing hashlock_h160_hex"},
      {request({{"hashlock_h160_hex", 7}}), "missing hashlock_h160_hex"},
      {request({{"hashlock_hex", "zz"}}), "hashlock: Invalid character 'z' at position 0"},
      {request({{"hashlock_h160_hex", std::string(38, '1')}}), "hashlock_h160 must be 20 bytes"},
      {request({{"hashlock_h160_hex", " " + std::string(40, '1')}}), "hashlock: Odd number of digits"},
      {request({{"hashlock_h160_hex", hashlock}}), "missing beneficiary_pubkey_hex"},
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", "0"}}), "beneficiary_pubkey: Odd number of digits"},
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", kOffCurve}}), "missing gifter_pubkey_hex"},
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", kOffCurve}, {"gifter_pubkey_hex", "x0"}}),
       "gifter_pubkey: Invalid character 'x' at position 0"},
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", kOffCurve}, {"gifter_pubkey_hex", kOffCurve}}),
       "missing locktime (u32)"},
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", kOffCurve}, {"gifter_pubkey_hex", kOffCurve},
                {"locktime", -1}}),
       "missing locktime (u32)"},
      // The width of the locktime is judged before the keys are tested for being points.
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", kOffCurve}, {"gifter_pubkey_hex", kOffCurve},
                {"locktime", std::uint64_t{4294967296}}}),
       "locktime 4294967296 exceeds u32::MAX (4294967295); CLTV locktimes are 32-bit and this value cannot be "
       "represented without truncation"},
      {request({{"hashlock_h160_hex", hashlock}, {"beneficiary_pubkey_hex", kOffCurve}, {"gifter_pubkey_hex", kOffCurve},
                {"locktime", 1700000000}}),
       "beneficiary key must be a valid compressed 33-byte secp256k1 point (segwit-v0 CHECKSIG verifies nothing else)"},
  };
  for (const Case& c : cases) {
    auto r = compose_gift_lock_from_params(c.params);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST(ForeignChainGiftLock, ComposerAnswersFiveMembersAndPrefersTheFirstHashlockName) {
  auto r = compose_gift_lock_from_params(request({{"hashlock_h160_hex", std::string(40, '1')},
                                                  {"hashlock_hex", "not even hex"},
                                                  {"beneficiary_pubkey_hex", "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"},
                                                  {"gifter_pubkey_hex", kTwiceGenerator},
                                                  {"locktime", 1700000000}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::to_string(*r, json::Order::ValuesSorted),
            "{\"hashlock_h160_hex\":\"1111111111111111111111111111111111111111\",\"locktime\":1700000000,"
            "\"note\":\"Node composes the script; wallet signs the foreign tx. Tesmir holds no LTC/BTC keys.\","
            "\"script_pubkey_hex\":\"00208d17154bd9d4246cfa554084cc483a60b0ff30844e1028291adc72f84474e13c\","
            "\"witness_script_hex\":\"" + kVectorScript + "\"}");
}

}  // namespace
}  // namespace tesmir::foreign
