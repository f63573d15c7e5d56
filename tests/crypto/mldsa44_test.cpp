#include "crypto/mldsa44.hpp"

#include "crypto/blake3.hpp"
#include "crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace ml = tesmir::crypto::mldsa44;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  if (b.empty()) return "-";
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes b;
  if (s == "-") return b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::array<std::uint8_t, 32> seed_of(int n) {
  std::array<std::uint8_t, 32> s{};
  for (int i = 0; i < 32; ++i) s[i] = std::uint8_t(n * 37 + i * (n + 1));
  return s;
}

Bytes sign_det(const ml::KeyPair& kp, const Bytes& msg, const Bytes& ctx) {
  auto sig = ml::sign(kp.secret_key, msg, ctx);
  EXPECT_TRUE(sig.has_value());
  return sig ? Bytes(sig->begin(), sig->end()) : Bytes{};
}

// Offsets inside a signature: c~ (32 bytes), z (4 x 576 bytes), then the hint: 80 index
// bytes followed by the 4 per-polynomial end offsets.
constexpr std::size_t kHint = 32 + 4 * 576;
constexpr std::size_t kOmega = 80;

class Mldsa44 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = ml::keygen(seed_of(1));
    ASSERT_TRUE(k.has_value());
    kp = *k;
    msg = text("transfer 10 to somebody");
    sig = sign_det(kp, msg, {});
  }
  bool verifies(const Bytes& s, const Bytes& m, const Bytes& ctx = {}) const {
    return ml::verify(kp.public_key, m, s, ctx);
  }
  ml::KeyPair kp;
  Bytes msg, sig;
};

TEST_F(Mldsa44, SignsAndVerifiesWithAndWithoutContext) {
  EXPECT_TRUE(verifies(sig, msg));
  const Bytes ctx = text("a context");
  const Bytes with_ctx = sign_det(kp, msg, ctx);
  EXPECT_TRUE(verifies(with_ctx, msg, ctx));
  EXPECT_FALSE(verifies(with_ctx, msg));  // the context is bound into the signature
  EXPECT_FALSE(verifies(sig, msg, ctx));
  EXPECT_FALSE(verifies(sig, text("transfer 11 to somebody")));
  EXPECT_NE(with_ctx, sig);
}

TEST_F(Mldsa44, DeterministicIsRepeatableAndHedgedIsNot) {
  EXPECT_EQ(sign_det(kp, msg, {}), sig);
  auto a = ml::sign(kp.secret_key, msg, {}, ml::Signing::Hedged);
  auto b = ml::sign(kp.secret_key, msg, {}, ml::Signing::Hedged);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ml::verify(kp.public_key, msg, *a));
  EXPECT_TRUE(ml::verify(kp.public_key, msg, *b));
}

TEST_F(Mldsa44, ContextLimitIs255Bytes) {
  const Bytes ctx255(255, 0xAB), ctx256(256, 0xAB);
  const Bytes s = sign_det(kp, msg, ctx255);
  EXPECT_TRUE(verifies(s, msg, ctx255));
  auto refused = ml::sign(kp.secret_key, msg, ctx256);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ml::Error::ContextTooLong);
  EXPECT_FALSE(verifies(s, msg, ctx256));
}

TEST_F(Mldsa44, WrongLengthsAreRefused) {
  for (std::size_t len : {0u, 1311u, 1313u}) {
    Bytes pk(kp.public_key.begin(), kp.public_key.end());
    pk.resize(len);
    EXPECT_FALSE(ml::verify(pk, msg, sig)) << "public key of " << len << " bytes";
  }
  for (std::size_t len : {0u, 2419u, 2421u}) {
    Bytes s = sig;
    s.resize(len);
    EXPECT_FALSE(verifies(s, msg)) << "signature of " << len << " bytes";
  }
  for (std::size_t len : {0u, 2559u, 2561u}) {
    Bytes sk(kp.secret_key.begin(), kp.secret_key.end());
    sk.resize(len);
    auto r = ml::sign(sk, msg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ml::Error::SecretKeyLength);
  }
}

TEST_F(Mldsa44, FlippedBytesAreRefused) {
  // c~, the first and last z bytes, a hint index and a hint end offset.
  for (std::size_t pos : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{500}, kHint - 1, kHint, kHint + kOmega + 3}) {
    Bytes s = sig;
    s[pos] ^= 0x01;
    EXPECT_FALSE(verifies(s, msg)) << "byte " << pos;
  }
  for (std::size_t pos : {0u, 31u, 32u, 700u, 1311u}) {
    Bytes pk(kp.public_key.begin(), kp.public_key.end());
    pk[pos] ^= 0x80;
    EXPECT_FALSE(ml::verify(pk, msg, sig)) << "public key byte " << pos;
  }
  auto other = ml::keygen(seed_of(2));
  ASSERT_TRUE(other);
  EXPECT_FALSE(ml::verify(other->public_key, msg, sig));
}

// Hint encodings that decode to some hint set but are not the one canonical encoding.
std::vector<std::pair<std::string, Bytes>> malformed_hints(const Bytes& sig) {
  std::vector<std::pair<std::string, Bytes>> out;
  const std::uint8_t* ends = sig.data() + kHint + kOmega;
  const unsigned total = ends[3];
  auto variant = [&](std::string name, auto edit) {
    Bytes s = sig;
    edit(s.data() + kHint);
    out.emplace_back(std::move(name), std::move(s));
  };
  variant("end offset past omega", [](std::uint8_t* h) { h[kOmega + 3] = kOmega + 1; });
  variant("end offsets decreasing", [&](std::uint8_t* h) {
    h[kOmega + 0] = h[kOmega + 1] + 1;
  });
  variant("padding after the last index not zero", [&](std::uint8_t* h) { h[kOmega - 1] = 1; });
  // Find a polynomial with two or more indices and swap or repeat them.
  for (unsigned i = 0, start = 0; i < 4; start = ends[i], ++i) {
    if (ends[i] - start >= 2) {
      variant("indices not increasing", [&](std::uint8_t* h) { std::swap(h[start], h[start + 1]); });
      variant("index repeated", [&](std::uint8_t* h) { h[start + 1] = h[start]; });
      break;
    }
  }
  EXPECT_LT(total, kOmega) << "the fixture needs a free hint slot";
  EXPECT_EQ(out.size(), 5u) << "the fixture needs a polynomial with two hints";
  return out;
}

TEST_F(Mldsa44, MalformedHintsAreRefused) {
  for (const auto& [name, s] : malformed_hints(sig)) EXPECT_FALSE(verifies(s, msg)) << name;
}

TEST_F(Mldsa44, ZAtTheBoundIsRefused) {
  // The first z coefficient is stored as gamma1 - z in 18 bits; storing 0 makes z = gamma1,
  // past the bound gamma1 - beta.
  Bytes s = sig;
  s[32] = 0;
  s[33] = 0;
  s[34] &= 0xFC;
  EXPECT_FALSE(verifies(s, msg));
}

TEST_F(Mldsa44, SecretKeyWithOutOfRangeCoefficientIsRefused) {
  Bytes sk(kp.secret_key.begin(), kp.secret_key.end());
  sk[128] |= 0x07;  // first 3-bit field of s1 becomes 7, i.e. the coefficient -5
  auto r = ml::sign(sk, msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ml::Error::MalformedSecretKey);
}

TEST(Mldsa44Keys, SeedDeterminesKeysAndManySeedsRoundTrip) {
  auto a = ml::keygen(seed_of(3));
  auto b = ml::keygen(seed_of(3));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(a->secret_key, b->secret_key);
  // Enough keys and messages that the rarer sampler and rejection paths are taken.
  for (int n = 10; n < 40; ++n) {
    auto k = ml::keygen(seed_of(n));
    ASSERT_TRUE(k);
    const Bytes m(std::size_t(n * 7), std::uint8_t(n));
    auto s = ml::sign(k->secret_key, m);
    ASSERT_TRUE(s);
    EXPECT_TRUE(ml::verify(k->public_key, m, *s)) << n;
  }
}

// BLAKE3 digests of what @noble/post-quantum 0.8.0 produces for seed_of(7) and the message
// "abc" (deterministic signatures without and with the context "tesmir"), so the outputs
// stay pinned even where node is not at hand; checked with both kinds of arithmetic.
TEST(Mldsa44Keys, MatchesPinnedDigestsOfNobleOutputs) {
  struct Restore {
    ~Restore() { ml::detail::force_portable_arithmetic(false); }
  } restore;
  auto digest = [](std::span<const std::uint8_t> b) { return hex(tesmir::crypto::blake3(b)); };
  for (bool portable : {false, true}) {
    ml::detail::force_portable_arithmetic(portable);
    auto k = ml::keygen(seed_of(7));
    ASSERT_TRUE(k);
    auto plain = ml::sign(k->secret_key, text("abc"));
    auto with_ctx = ml::sign(k->secret_key, text("abc"), text("tesmir"));
    ASSERT_TRUE(plain && with_ctx);
    EXPECT_EQ(digest(k->public_key), "4b83a0a4f0375b6ced1859ecfe76dda5bb9486530bc66115b3ed4ea8cbde5e51") << portable;
    EXPECT_EQ(digest(k->secret_key), "52e2eb30fd2992189e35c519b9ba520805d01b601a3839a42af101f9738d2e5b") << portable;
    EXPECT_EQ(digest(*plain), "a1ee9e2b689b8ece26a36a956beb7e3c285832a815394a30dbaa1bb87e707856") << portable;
    EXPECT_EQ(digest(*with_ctx), "3b91e125c99d6434b2a3f66bb97fa5d3ed7b360f04332046a6ef839f4e6d309d") << portable;
  }
}

// The AVX2 arithmetic and the portable arithmetic must give the same keys and signatures,
// and each must accept what the other signed.
TEST(Mldsa44Keys, PortableAndAvx2ArithmeticAgree) {
  struct Restore {
    ~Restore() { ml::detail::force_portable_arithmetic(false); }
  } restore;
  if (!ml::detail::force_portable_arithmetic(false)) GTEST_SKIP() << "this processor has no AVX2";
  for (int n = 50; n < 62; ++n) {
    const Bytes m(std::size_t(n), std::uint8_t(n * 3));
    const Bytes ctx = n % 2 ? text("ctx") : Bytes{};
    ml::detail::force_portable_arithmetic(false);
    auto fast = ml::keygen(seed_of(n));
    ASSERT_TRUE(fast);
    auto fast_sig = ml::sign(fast->secret_key, m, ctx);
    ASSERT_TRUE(fast_sig);
    ASSERT_FALSE(ml::detail::force_portable_arithmetic(true));
    auto slow = ml::keygen(seed_of(n));
    ASSERT_TRUE(slow);
    auto slow_sig = ml::sign(slow->secret_key, m, ctx);
    ASSERT_TRUE(slow_sig);
    EXPECT_EQ(fast->public_key, slow->public_key) << n;
    EXPECT_EQ(fast->secret_key, slow->secret_key) << n;
    EXPECT_EQ(*fast_sig, *slow_sig) << n;
    EXPECT_TRUE(ml::verify(slow->public_key, m, *fast_sig, ctx)) << n;
    Bytes bad(fast_sig->begin(), fast_sig->end());
    bad[40] ^= 1;
    EXPECT_FALSE(ml::verify(slow->public_key, m, bad, ctx)) << n;
    ml::detail::force_portable_arithmetic(false);
    EXPECT_TRUE(ml::verify(fast->public_key, m, *slow_sig, ctx)) << n;
    EXPECT_FALSE(ml::verify(fast->public_key, m, bad, ctx)) << n;
  }
}

// ---------------------------------------------------------------------------------------
// Cross-check against @noble/post-quantum (tests/interop/mldsa44.mjs), both ways.

struct NodeRun {
  std::vector<std::string> answers;
  std::string error;  // set when the script could not be run
};

NodeRun run_noble(const std::vector<std::string>& requests) {
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  if (!std::filesystem::exists(dir / "node_modules" / "@noble" / "post-quantum"))
    return {{}, "tests/interop/node_modules is missing: run `npm ci` in tests/interop"};
  if (std::system("command -v node >/dev/null 2>&1") != 0) return {{}, "node is not installed"};

  char path[] = "/tmp/mldsa44_requests_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {{}, "cannot create a request file"};
  close(fd);
  {
    std::ofstream f(path);
    for (const auto& r : requests) f << r << '\n';
  }
  const std::string cmd = "node '" + (dir / "mldsa44.mjs").string() + "' '" + path + "' 2>&1";
  NodeRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::remove(path);
    return {{}, "popen failed"};
  }
  std::string all;
  char buf[8192];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  const int status = pclose(p);
  std::remove(path);
  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {{}, "the noble script failed: " + all.substr(0, 2000)};
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    run.answers.push_back(all.substr(start, nl - start));
  if (run.answers.size() != requests.size())
    run.error = "the noble script answered " + std::to_string(run.answers.size()) + " of " +
                std::to_string(requests.size()) + " requests";
  return run;
}

TEST(Mldsa44Interop, AgreesWithNobleBothWays) {
  struct Case {
    int seed;
    Bytes msg, ctx;
  };
  const std::vector<Case> cases = {
      {0, {}, {}},
      {1, text("abc"), text("tesmir")},
      {2, Bytes(1000, 0x5A), {}},
      {3, text("x"), Bytes(255, 0xC3)},
  };

  // Our side first: keys, deterministic and hedged signatures, and damaged signatures.
  struct Ours {
    ml::KeyPair kp;
    Bytes det, hedged;
  };
  std::vector<Ours> ours;
  std::vector<std::string> req;
  std::vector<bool> expect_verify;  // for the verify requests, in order
  std::vector<std::string> verify_what;
  auto add_verify = [&](std::span<const std::uint8_t> pk, const Bytes& m, const Bytes& s, const Bytes& ctx,
                        bool expected, std::string what) {
    req.push_back("verify " + hex(pk) + " " + hex(m) + " " + hex(s) + " " + hex(ctx));
    expect_verify.push_back(expected);
    verify_what.push_back(std::move(what));
  };
  for (const auto& c : cases) {
    auto kp = ml::keygen(seed_of(c.seed));
    ASSERT_TRUE(kp);
    auto det = ml::sign(kp->secret_key, c.msg, c.ctx);
    auto hedged = ml::sign(kp->secret_key, c.msg, c.ctx, ml::Signing::Hedged);
    ASSERT_TRUE(det && hedged);
    ours.push_back({*kp, Bytes(det->begin(), det->end()), Bytes(hedged->begin(), hedged->end())});
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    req.push_back("keygen " + hex(seed_of(cases[i].seed)));
  for (std::size_t i = 0; i < cases.size(); ++i)
    req.push_back("sign " + hex(ours[i].kp.secret_key) + " " + hex(cases[i].msg) + " " + hex(cases[i].ctx));
  const std::size_t first_verify = req.size();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = ours[i];
    const std::string tag = "case " + std::to_string(i) + ": ";
    add_verify(o.kp.public_key, c.msg, o.det, c.ctx, true, tag + "our deterministic signature");
    add_verify(o.kp.public_key, c.msg, o.hedged, c.ctx, true, tag + "our hedged signature");
    Bytes flipped = o.det;
    flipped[100 + i] ^= 0x10;
    add_verify(o.kp.public_key, c.msg, flipped, c.ctx, false, tag + "flipped byte");
    Bytes other_ctx = c.ctx;
    other_ctx.push_back(0);
    add_verify(o.kp.public_key, c.msg, o.det, other_ctx, false, tag + "other context");
    Bytes short_sig(o.det.begin(), o.det.end() - 1);
    add_verify(o.kp.public_key, c.msg, short_sig, c.ctx, false, tag + "2419-byte signature");
    Bytes long_pk(o.kp.public_key.begin(), o.kp.public_key.end());
    long_pk.push_back(0);
    add_verify(long_pk, c.msg, o.det, c.ctx, false, tag + "1313-byte public key");
  }
  for (const auto& [name, s] : malformed_hints(ours[2].det))
    add_verify(ours[2].kp.public_key, cases[2].msg, s, cases[2].ctx, false, "malformed hint: " + name);

  const NodeRun run = run_noble(req);
  ASSERT_TRUE(run.error.empty()) << run.error;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& o = ours[i];
    const std::string& kg = run.answers[i];
    const auto space = kg.find(' ');
    ASSERT_NE(space, std::string::npos) << kg;
    EXPECT_EQ(kg.substr(0, space), hex(o.kp.public_key)) << "public key, seed case " << i;
    EXPECT_EQ(kg.substr(space + 1), hex(o.kp.secret_key)) << "secret key, seed case " << i;

    const Bytes noble_sig = unhex(run.answers[cases.size() + i]);
    EXPECT_EQ(noble_sig, o.det) << "deterministic signature, case " << i;
    // Noble's signature verifies here; damaged copies do not.
    EXPECT_TRUE(ml::verify(o.kp.public_key, cases[i].msg, noble_sig, cases[i].ctx)) << i;
    Bytes damaged = noble_sig;
    damaged[2000] ^= 0x04;
    EXPECT_FALSE(ml::verify(o.kp.public_key, cases[i].msg, damaged, cases[i].ctx)) << i;
  }
  for (std::size_t j = 0; j < expect_verify.size(); ++j) {
    const std::string& a = run.answers[first_verify + j];
    const bool accepted = a == "true";
    EXPECT_TRUE(a == "true" || a == "false" || a == "refused") << a;
    EXPECT_EQ(accepted, bool(expect_verify[j])) << "noble on " << verify_what[j];
  }
}

// ---------------------------------------------------------------------------------------
// The expanded-key cache gives the verdicts of plain verification.

struct VerifyCase {
  std::string what;
  Bytes pk, msg, sig, ctx;
};

// Valid signatures under a few keys, each followed by damaged copies: flipped signature
// bytes, flipped public-key bytes (a key with another digest), another message or context,
// wrong lengths and a malformed hint.
std::vector<VerifyCase> verdict_cases() {
  std::vector<VerifyCase> out;
  for (int n : {1, 2, 3}) {
    auto kp = ml::keygen(seed_of(n));
    EXPECT_TRUE(kp);
    const Bytes pk(kp->public_key.begin(), kp->public_key.end());
    const Bytes msg(std::size_t(40 * n), std::uint8_t(n));
    const Bytes ctx = n == 2 ? text("ctx") : Bytes{};
    const Bytes sig = sign_det(*kp, msg, ctx);
    const std::string tag = "key " + std::to_string(n) + ": ";
    out.push_back({tag + "valid", pk, msg, sig, ctx});
    for (std::size_t pos : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{1000}, kHint - 1, kHint,
                            kHint + kOmega + 3}) {
      Bytes s = sig;
      s[pos] ^= 0x01;
      out.push_back({tag + "signature byte " + std::to_string(pos), pk, msg, s, ctx});
    }
    for (std::size_t pos : {0u, 31u, 32u, 700u, 1311u}) {
      Bytes k = pk;
      k[pos] ^= 0x80;
      out.push_back({tag + "public key byte " + std::to_string(pos), k, msg, sig, ctx});
    }
    Bytes other_msg = msg;
    other_msg.push_back(0);
    out.push_back({tag + "other message", pk, other_msg, sig, ctx});
    out.push_back({tag + "other context", pk, msg, sig, text("other")});
    out.push_back({tag + "short signature", pk, msg, Bytes(sig.begin(), sig.end() - 1), ctx});
    out.push_back({tag + "short key", Bytes(pk.begin(), pk.end() - 1), msg, sig, ctx});
    Bytes hint = sig;
    hint[kHint + kOmega + 3] = kOmega + 1;
    out.push_back({tag + "hint end offset past omega", pk, msg, hint, ctx});
    out.push_back({tag + "valid again", pk, msg, sig, ctx});
  }
  return out;
}

TEST(Mldsa44Cache, SameVerdictsAsPlainVerification) {
  struct Restore {
    ~Restore() { ml::detail::force_portable_arithmetic(false); }
  } restore;
  const auto cases = verdict_cases();
  for (bool portable : {false, true}) {
    ml::detail::force_portable_arithmetic(portable);
    ml::PublicKeyCache cache(16 * ml::PublicKeyCache::entry_bytes());
    ASSERT_EQ(cache.capacity(), 16u);
    ml::PublicKeyCache::Stats after_first;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& c : cases) {
        const bool expected = c.what.ends_with("valid") || c.what.ends_with("valid again");
        EXPECT_EQ(ml::verify(c.pk, c.msg, c.sig, c.ctx), expected) << c.what;
        EXPECT_EQ(cache.verify(c.pk, c.msg, c.sig, c.ctx), expected) << c.what << ", pass " << pass;
      }
      if (pass == 0) after_first = cache.stats();
    }
    // Only the three genuine keys were kept (the tampered ones never verified). The second
    // pass looked each genuine key up as often as the first, which missed only once per key.
    const auto st = cache.stats();
    EXPECT_EQ(st.entries, 3u) << portable;
    EXPECT_EQ(st.evictions, 0u);
    EXPECT_EQ(st.hits - after_first.hits, after_first.hits + 3) << portable;
    EXPECT_EQ(st.misses - after_first.misses, after_first.misses - 3) << portable;
  }
}

TEST(Mldsa44Cache, EvictsTheLeastRecentlyUsedKeyAtItsBound) {
  struct Signed {
    ml::KeyPair kp;
    Bytes msg, sig;
  };
  std::vector<Signed> keys;
  for (int n = 0; n < 3; ++n) {
    auto kp = ml::keygen(seed_of(20 + n));
    ASSERT_TRUE(kp);
    const Bytes msg = text("message " + std::to_string(n));
    keys.push_back({*kp, msg, sign_det(*kp, msg, {})});
  }
  ml::PublicKeyCache cache(2 * ml::PublicKeyCache::entry_bytes() + ml::PublicKeyCache::entry_bytes() / 2);
  ASSERT_EQ(cache.capacity(), 2u);
  auto check = [&](int n, std::uint64_t hits, std::uint64_t misses, std::uint64_t evictions) {
    const auto& k = keys[std::size_t(n)];
    EXPECT_TRUE(cache.verify(k.kp.public_key, k.msg, k.sig)) << n;
    const auto st = cache.stats();
    EXPECT_EQ(st.hits, hits) << "after key " << n;
    EXPECT_EQ(st.misses, misses) << "after key " << n;
    EXPECT_EQ(st.evictions, evictions) << "after key " << n;
    EXPECT_LE(st.entries, 2u);
  };
  check(0, 0, 1, 0);
  check(1, 0, 2, 0);
  check(0, 1, 2, 0);  // key 0 is now the most recent
  check(2, 1, 3, 1);  // evicts key 1
  check(0, 2, 3, 1);
  check(2, 3, 3, 1);
  check(1, 3, 4, 2);  // key 1 was evicted; it comes back in place of key 0
  check(0, 3, 5, 3);

  // A refused signature leaves the cache as it was; a cache too small for one key still
  // verifies.
  Bytes bad = keys[1].sig;
  bad[5] ^= 1;
  EXPECT_FALSE(cache.verify(keys[1].kp.public_key, keys[1].msg, bad));
  ml::PublicKeyCache none(ml::PublicKeyCache::entry_bytes() - 1);
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_TRUE(none.verify(keys[0].kp.public_key, keys[0].msg, keys[0].sig));
  EXPECT_TRUE(none.verify(keys[0].kp.public_key, keys[0].msg, keys[0].sig));
  EXPECT_EQ(none.stats().entries, 0u);
  EXPECT_EQ(none.stats().hits, 0u);
}

// Several threads verifying through one small cache, so lookups, insertions and evictions
// interleave; every verdict must still be right.
TEST(Mldsa44Cache, ConcurrentVerifiersGetTheRightVerdicts) {
  struct Signed {
    ml::KeyPair kp;
    Bytes msg, sig, bad;
  };
  std::vector<Signed> keys;
  for (int n = 0; n < 5; ++n) {
    auto kp = ml::keygen(seed_of(30 + n));
    ASSERT_TRUE(kp);
    const Bytes msg(std::size_t(n + 1), std::uint8_t(n));
    Bytes sig = sign_det(*kp, msg, {});
    Bytes bad = sig;
    bad[100] ^= 2;
    keys.push_back({*kp, msg, sig, bad});
  }
  ml::PublicKeyCache cache(3 * ml::PublicKeyCache::entry_bytes());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const auto& k = keys[std::size_t((i * (t + 1) + t) % 5)];
        if (!cache.verify(k.kp.public_key, k.msg, k.sig)) ++wrong;
        if (i % 3 == 0 && cache.verify(k.kp.public_key, k.msg, k.bad)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto st = cache.stats();
  EXPECT_LE(st.entries, 3u);
  EXPECT_GT(st.evictions, 0u);
  EXPECT_GE(st.hits + st.misses, 4u * 60);
}

// Noble's signatures, and damaged copies of them, get noble's verdict from plain
// verification and the cache (cold and warm) alike.
TEST(Mldsa44Interop, CacheAndPlainVerificationAgreeWithNoble) {
  struct Case {
    int seed;
    Bytes msg, ctx;
  };
  const std::vector<Case> cases = {{0, {}, {}}, {1, text("abc"), text("tesmir")}, {2, Bytes(1000, 0x5A), {}}};
  std::vector<ml::KeyPair> kps;
  std::vector<std::string> req;
  for (const auto& c : cases) {
    auto kp = ml::keygen(seed_of(c.seed));
    ASSERT_TRUE(kp);
    kps.push_back(*kp);
    req.push_back("sign " + hex(kp->secret_key) + " " + hex(c.msg) + " " + hex(c.ctx));
  }
  const NodeRun signed_run = run_noble(req);
  ASSERT_TRUE(signed_run.error.empty()) << signed_run.error;

  struct Check {
    std::size_t key;
    Bytes pk, sig;
  };
  std::vector<Check> checks;
  req.clear();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bytes pk(kps[i].public_key.begin(), kps[i].public_key.end());
    const Bytes sig = unhex(signed_run.answers[i]);
    checks.push_back({i, pk, sig});
    for (std::size_t pos = 0; pos < sig.size(); pos += 331) {
      Bytes s = sig;
      s[pos] ^= 0x20;
      checks.push_back({i, pk, s});
    }
    Bytes tampered = pk;
    tampered[40 + i] ^= 1;
    checks.push_back({i, tampered, sig});
  }
  for (const auto& ch : checks)
    req.push_back("verify " + hex(ch.pk) + " " + hex(cases[ch.key].msg) + " " + hex(ch.sig) + " " + hex(cases[ch.key].ctx));
  const NodeRun verdicts = run_noble(req);
  ASSERT_TRUE(verdicts.error.empty()) << verdicts.error;

  ml::PublicKeyCache cache(8 * ml::PublicKeyCache::entry_bytes());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t j = 0; j < checks.size(); ++j) {
      const auto& ch = checks[j];
      const auto& c = cases[ch.key];
      const bool noble = verdicts.answers[j] == "true";
      EXPECT_EQ(ml::verify(ch.pk, c.msg, ch.sig, c.ctx), noble) << j;
      EXPECT_EQ(cache.verify(ch.pk, c.msg, ch.sig, c.ctx), noble) << j << ", pass " << pass;
    }
  }
  EXPECT_EQ(cache.stats().entries, cases.size());
}

// ---------------------------------------------------------------------------------------
// The vector arithmetic (AVX2, AVX-512) against the portable code: the same keys and
// signatures, and the same recomputed challenge c~' and verdict for every signature,
// including ones that do not verify, so the comparison sees every coefficient of w1'.

using ml::detail::Arithmetic;

// The arithmetic this processor can run, the portable code first; the best is restored
// when the value goes.
struct Arithmetics {
  std::vector<Arithmetic> available;
  Arithmetics() {
    for (Arithmetic a : {Arithmetic::Portable, Arithmetic::Avx2, Arithmetic::Avx512})
      if (ml::detail::use_arithmetic(a) == a) available.push_back(a);
    ml::detail::use_arithmetic(Arithmetic::Best);
  }
  ~Arithmetics() { ml::detail::use_arithmetic(Arithmetic::Best); }
  static const char* name(Arithmetic a) {
    return a == Arithmetic::Portable ? "portable" : a == Arithmetic::Avx2 ? "AVX2" : "AVX-512";
  }
};

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& v : b) v = std::uint8_t(rng());
  return b;
}

// A canonical hint encoding with `count` set positions spread over the four polynomials.
void put_random_hints(std::mt19937_64& rng, Bytes& sig, unsigned count) {
  std::uint8_t* y = sig.data() + kHint;
  std::fill(y, y + kOmega + 4, 0);
  unsigned at = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned here = i == 3 ? count - at : std::min<unsigned>(count - at, unsigned(rng() % (count / 2 + 1)));
    std::vector<std::uint8_t> idx(256);
    for (unsigned j = 0; j < 256; ++j) idx[j] = std::uint8_t(j);
    std::shuffle(idx.begin(), idx.end(), rng);
    std::sort(idx.begin(), idx.begin() + here);
    for (unsigned j = 0; j < here; ++j) y[at + j] = idx[j];
    at += here;
    y[kOmega + i] = std::uint8_t(at);
  }
}

// Stores z coefficient `index` of polynomial `poly` as gamma1 - value in its 18 bits.
void put_z(Bytes& sig, unsigned poly, unsigned index, std::int32_t value) {
  constexpr std::int32_t kGamma1 = 1 << 17;
  const std::uint32_t field = std::uint32_t(kGamma1 - value);
  const std::size_t bit0 = (32 + std::size_t(poly) * 576) * 8 + std::size_t(index) * 18;
  for (unsigned b = 0; b < 18; ++b) {
    const std::size_t at = bit0 + b;
    sig[at / 8] = std::uint8_t((sig[at / 8] & ~(1u << (at % 8))) | (((field >> b) & 1u) << (at % 8)));
  }
}

struct ChallengeCase {
  std::string what;
  Bytes pk, msg, sig, ctx;
  int valid;  // 1 or 0 where the verdict is known, -1 where only agreement is checked
};

// Random keys, messages (either side of the longest message hashed along with the key's
// expansion) and contexts, each with its valid signature and damaged copies: a sample of
// flipped signature bytes over c~, z and the hint, a changed rho, a changed t1 byte,
// random z and random hints (encodings that decode, so w1' is computed from them).
std::vector<ChallengeCase> challenge_cases() {
  std::vector<ChallengeCase> out;
  std::mt19937_64 rng(20261114);
  const std::size_t msg_lengths[] = {0, 1, 256, 1024, 1025, 3000};
  const std::size_t ctx_lengths[] = {0, 7, 255, 1, 0, 32};
  for (int k = 0; k < 6; ++k) {
    std::array<std::uint8_t, 32> seed{};
    for (auto& b : seed) b = std::uint8_t(rng());
    auto kp = ml::keygen(seed);
    EXPECT_TRUE(kp);
    const Bytes pk(kp->public_key.begin(), kp->public_key.end());
    const Bytes msg = random_bytes(rng, msg_lengths[k]);
    const Bytes ctx = random_bytes(rng, ctx_lengths[k]);
    const Bytes sig = sign_det(*kp, msg, ctx);
    const std::string tag = "key " + std::to_string(k) + ": ";
    out.push_back({tag + "valid", pk, msg, sig, ctx, 1});
    std::vector<std::size_t> positions = {0, 31, 32, 33, kHint - 1, kHint, kHint + kOmega - 1, kHint + kOmega,
                                          kHint + kOmega + 3};
    for (int i = 0; i < 40; ++i) positions.push_back(std::size_t(rng() % sig.size()));
    for (std::size_t pos : positions) {
      Bytes s = sig;
      s[pos] ^= std::uint8_t(1 + rng() % 255);
      out.push_back({tag + "signature byte " + std::to_string(pos), pk, msg, s, ctx, 0});
    }
    for (std::size_t pos : {std::size_t{0}, std::size_t(rng() % 32), std::size_t{31}}) {
      Bytes key = pk;
      key[pos] ^= std::uint8_t(1 + rng() % 255);
      out.push_back({tag + "rho byte " + std::to_string(pos), key, msg, sig, ctx, 0});
    }
    {
      Bytes key = pk;
      key[32 + rng() % (pk.size() - 32)] ^= 0x04;
      out.push_back({tag + "t1 byte", key, msg, sig, ctx, 0});
    }
    for (int i = 0; i < 3; ++i) {
      Bytes s = sig;
      const Bytes z = random_bytes(rng, kHint - 32);
      std::copy(z.begin(), z.end(), s.begin() + 32);
      out.push_back({tag + "random z " + std::to_string(i), pk, msg, s, ctx, -1});
    }
    // z on either side of the bound gamma1 - beta, first and last in a polynomial.
    constexpr std::int32_t kBound = (1 << 17) - 78;
    for (const std::int32_t value : {kBound, -kBound, kBound - 1, 1 - kBound}) {
      const unsigned poly = unsigned(rng() % 4), index = k % 2 ? 255 : unsigned(rng() % 256);
      Bytes s = sig;
      put_z(s, poly, index, value);
      out.push_back({tag + "z = " + std::to_string(value) + " at " + std::to_string(poly) + "/" + std::to_string(index),
                     pk, msg, s, ctx, 0});
    }
    for (unsigned count : {0u, 1u, 40u, unsigned(kOmega)}) {
      Bytes s = sig;
      put_random_hints(rng, s, count);
      out.push_back({tag + std::to_string(count) + " random hints", pk, msg, s, ctx, -1});
    }
  }
  return out;
}

TEST(HouseInOrderMlDsa, EveryArithmeticComputesTheSameChallengeAndVerdict) {
  const Arithmetics arith;
  ASSERT_EQ(arith.available.front(), Arithmetic::Portable);
  if (arith.available.size() == 1) GTEST_SKIP() << "this processor has no vector arithmetic to compare";
  // The keys and signatures come from the portable code, the reference here.
  ml::detail::use_arithmetic(Arithmetic::Portable);
  auto cases = challenge_cases();
  // The suite's own vectors too: valid and damaged signatures under three keys.
  for (auto& c : verdict_cases()) {
    const int valid = c.what.ends_with("valid") || c.what.ends_with("valid again");
    cases.push_back({c.what, c.pk, c.msg, c.sig, c.ctx, valid});
  }
  std::vector<std::optional<std::array<std::uint8_t, 32>>> plain(cases.size());
  std::vector<bool> plain_verdict(cases.size());
  unsigned recomputed = 0;
  for (Arithmetic a : arith.available) {
    ASSERT_EQ(ml::detail::use_arithmetic(a), a);
    ml::PublicKeyCache cache(8 * ml::PublicKeyCache::entry_bytes());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(testing::Message() << Arithmetics::name(a) << ", " << c.what);
      const auto challenge = ml::detail::recomputed_challenge(c.pk, c.msg, c.sig, c.ctx);
      const bool verdict = ml::verify(c.pk, c.msg, c.sig, c.ctx);
      // The challenge decides the verdict.
      EXPECT_EQ(verdict, challenge && std::equal(challenge->begin(), challenge->end(), c.sig.begin()));
      if (c.valid >= 0) {
        EXPECT_EQ(verdict, c.valid == 1);
      }
      // A key found in the cache is checked by the other half of verification.
      EXPECT_EQ(cache.verify(c.pk, c.msg, c.sig, c.ctx), verdict);
      EXPECT_EQ(cache.verify(c.pk, c.msg, c.sig, c.ctx), verdict);
      if (a == Arithmetic::Portable) {
        plain[i] = challenge;
        plain_verdict[i] = verdict;
        recomputed += challenge.has_value();
      } else {
        EXPECT_EQ(challenge, plain[i]);
        EXPECT_EQ(verdict, plain_verdict[i]);
      }
    }
  }
  // Most damaged signatures still decode, so most comparisons were of a whole w1'.
  EXPECT_GT(recomputed, cases.size() * 3 / 4);
}

// Keygen and signing, whose transforms and samplers the verification shares, give the same
// bytes on every arithmetic, and each arithmetic accepts what the others signed.
TEST(HouseInOrderMlDsa, EveryArithmeticMakesTheSameKeysAndSignatures) {
  const Arithmetics arith;
  std::mt19937_64 rng(7);
  for (int n = 0; n < 12; ++n) {
    std::array<std::uint8_t, 32> seed{};
    for (auto& b : seed) b = std::uint8_t(rng());
    const Bytes msg = random_bytes(rng, rng() % 600);
    const Bytes ctx = random_bytes(rng, n % 3 == 0 ? 0 : rng() % 256);
    std::optional<ml::KeyPair> first;
    std::optional<ml::Signature> first_sig;
    for (Arithmetic a : arith.available) {
      SCOPED_TRACE(testing::Message() << Arithmetics::name(a) << ", seed " << n);
      ASSERT_EQ(ml::detail::use_arithmetic(a), a);
      auto kp = ml::keygen(seed);
      ASSERT_TRUE(kp);
      auto sig = ml::sign(kp->secret_key, msg, ctx);
      ASSERT_TRUE(sig);
      if (!first) {
        first = *kp;
        first_sig = *sig;
        continue;
      }
      EXPECT_EQ(kp->public_key, first->public_key);
      EXPECT_EQ(kp->secret_key, first->secret_key);
      EXPECT_EQ(*sig, *first_sig);
      EXPECT_TRUE(ml::verify(first->public_key, msg, *first_sig, ctx));
    }
  }
}

// UseHint (FIPS 204, algorithms 36 and 40) written out from its definition, for the values
// where Decompose's rounding turns: either side of every multiple of 2*gamma2 and of every
// half-way point, the wrap-around near q - 1, and each also as its negative representative
// w - q, with the hint clear and set, on every arithmetic.
TEST(HouseInOrderMlDsa, UseHintMatchesItsDefinitionWhereTheRoundingTurns) {
  constexpr std::int32_t q = 8380417, gamma2 = (q - 1) / 88;
  auto use_hint = [&](std::int32_t r, bool h) {
    r %= q;
    if (r < 0) r += q;
    std::int32_t r0 = r % (2 * gamma2);  // r mod+- 2*gamma2
    if (r0 > gamma2) r0 -= 2 * gamma2;
    std::int32_t r1;
    if (r - r0 == q - 1) {
      r1 = 0;
      r0 -= 1;
    } else {
      r1 = (r - r0) / (2 * gamma2);
    }
    if (!h) return r1;
    return r0 > 0 ? (r1 + 1) % 44 : (r1 + 43) % 44;
  };
  std::vector<std::int32_t> values;
  for (std::int32_t r1 = 0; r1 <= 44; ++r1)
    for (std::int32_t d : {-2, -1, 0, 1, 2})
      for (std::int32_t v : {r1 * 2 * gamma2 + d, r1 * 2 * gamma2 + gamma2 + d})
        if (v >= 0 && v < q) values.push_back(v);
  for (std::int32_t v : {q - 1, q - 2, q - gamma2, q - gamma2 - 1, q - gamma2 + 1, (q - 1) / 2, (q + 1) / 2})
    values.push_back(v);
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i)
    if (values[i] != 0) values.push_back(values[i] - q);
  // Every value with the hint clear and set, 256 to a polynomial.
  std::vector<std::pair<std::int32_t, bool>> inputs;
  for (std::int32_t v : values)
    for (bool h : {false, true}) inputs.push_back({v, h});
  const Arithmetics arith;
  for (std::size_t first = 0; first < inputs.size(); first += 256) {
    std::array<std::int32_t, 256> w{};
    std::array<std::uint8_t, 256> h{};
    std::array<std::uint8_t, 192> want{};
    for (std::size_t i = 0; i < 256; ++i) {
      const auto [v, bit] = inputs[(first + i) % inputs.size()];
      w[i] = v;
      h[i] = bit;
      const std::uint32_t r1 = std::uint32_t(use_hint(v, bit));
      for (unsigned b = 0; b < 6; ++b) want[(6 * i + b) / 8] |= std::uint8_t(((r1 >> b) & 1u) << ((6 * i + b) % 8));
    }
    for (Arithmetic a : arith.available) {
      ASSERT_EQ(ml::detail::use_arithmetic(a), a);
      const auto got = ml::detail::use_hint_encoded(w, h);
      for (std::size_t i = 0; i < 256; ++i) {
        const auto field = [&](const std::array<std::uint8_t, 192>& e) {
          std::uint32_t r = 0;
          for (unsigned b = 0; b < 6; ++b) r |= std::uint32_t((e[(6 * i + b) / 8] >> ((6 * i + b) % 8)) & 1u) << b;
          return r;
        };
        ASSERT_EQ(field(got), field(want)) << Arithmetics::name(a) << ": w = " << w[i] << ", h = " << int(h[i]);
      }
    }
  }
}

// A copy of some bytes that ends where an unreadable page begins, so that reading one byte
// past its end faults.
class AtPageEnd {
 public:
  explicit AtPageEnd(std::span<const std::uint8_t> bytes) : n_(bytes.size()) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t readable = (n_ + page - 1) / page * page + page;
    size_ = readable + page;
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(m);
    EXPECT_EQ(mprotect(base_ + readable, page, PROT_NONE), 0);
    data_ = base_ + readable - n_;
    if (n_ > 0) std::memcpy(data_, bytes.data(), n_);
  }
  ~AtPageEnd() { munmap(base_, size_); }
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  std::span<const std::uint8_t> span() const { return {data_, n_}; }

 private:
  std::size_t n_, size_ = 0;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// The vector code loads whole registers: every input read that way (the public key, whose
// last t1 polynomial ends it, the signature, the message and the context, and the secret
// key) is read within its bounds on every arithmetic.
TEST(HouseInOrderMlDsa, InputsEndingAtAnUnreadablePageAreReadWithinTheirBounds) {
  const Arithmetics arith;
  std::mt19937_64 rng(11);
  for (const std::size_t msg_len : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025}}) {
    std::array<std::uint8_t, 32> seed{};
    for (auto& b : seed) b = std::uint8_t(rng());
    auto kp = ml::keygen(seed);
    ASSERT_TRUE(kp);
    const Bytes msg = random_bytes(rng, msg_len), ctx = random_bytes(rng, msg_len % 2 ? 255 : 0);
    const Bytes sig = sign_det(*kp, msg, ctx);
    Bytes bad = sig;
    bad[40] ^= 1;
    const AtPageEnd pk(kp->public_key), sk(kp->secret_key), m(msg), c(ctx), s(sig), b(bad);
    for (Arithmetic a : arith.available) {
      SCOPED_TRACE(testing::Message() << Arithmetics::name(a) << ", message of " << msg_len << " bytes");
      ASSERT_EQ(ml::detail::use_arithmetic(a), a);
      EXPECT_TRUE(ml::verify(pk.span(), m.span(), s.span(), c.span()));
      EXPECT_FALSE(ml::verify(pk.span(), m.span(), b.span(), c.span()));
      EXPECT_TRUE(ml::detail::recomputed_challenge(pk.span(), m.span(), b.span(), c.span()).has_value());
      ml::PublicKeyCache cache(2 * ml::PublicKeyCache::entry_bytes());
      EXPECT_TRUE(cache.verify(pk.span(), m.span(), s.span(), c.span()));
      EXPECT_TRUE(cache.verify(pk.span(), m.span(), s.span(), c.span()));
      auto again = ml::sign(sk.span(), m.span(), c.span());
      ASSERT_TRUE(again);
      EXPECT_TRUE(std::equal(again->begin(), again->end(), sig.begin()));
    }
  }
}

// The AVX-512 arithmetic is chosen only where AVX2 is reported beside AVX-512F: its code is
// compiled for both, it runs the AVX2 code too, and a test may select AVX2 in its place.
TEST(Mldsa44ArithmeticChoice, AsksForEveryInstructionSetItsCodeIsBuiltFor) {
  using tesmir::crypto::detail::CpuFeatures;
  struct Case {
    const char* what;
    CpuFeatures f;  // bmi1, bmi2, avx2, avx512f, avx512vl
    Arithmetic want;
  };
  const Case cases[] = {
      {"nothing", {}, Arithmetic::Portable},
      {"BMI only", {true, true, false, false, false}, Arithmetic::Portable},
      {"AVX2", {false, false, true, false, false}, Arithmetic::Avx2},
      {"AVX-512F without AVX2", {true, true, false, true, true}, Arithmetic::Portable},
      {"AVX2 and AVX-512F", {false, false, true, true, false}, Arithmetic::Avx512},
      {"everything", {true, true, true, true, true}, Arithmetic::Avx512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    EXPECT_EQ(ml::detail::arithmetic_for(c.f), c.want);
#else
    EXPECT_EQ(ml::detail::arithmetic_for(c.f), Arithmetic::Portable);
#endif
  }
  Arithmetics restore;
  EXPECT_EQ(ml::detail::use_arithmetic(Arithmetic::Best),
            ml::detail::arithmetic_for(tesmir::crypto::detail::cpu_features()));
}

// Where the five-state permutation is native (AVX2 and BMI, no AVX-512), a key not yet seen
// is hashed on a fixed plan (mu in the fifth state after tr, finishing alone when the
// message is long), the last row of A is drawn beside the first blocks of the final hash,
// and c*t1 is summed outside the NTT domain. The challenge is the portable code's byte for
// byte: valid and damaged signatures, damage in the last row's seed and t1, hints in the
// last polynomial, and mu's input (66 bytes, the context and the message) ending just
// before, at and after a block's end, within the plan's permutations and past them.
TEST(RoomsAndCostsMlDsa, LastRowDrawnLateGivesThePortableChallenge) {
  const Arithmetics arith;
  if (std::find(arith.available.begin(), arith.available.end(), Arithmetic::Avx2) == arith.available.end())
    GTEST_SKIP() << "this processor has no AVX2";
  ASSERT_EQ(ml::detail::use_arithmetic(Arithmetic::Avx2), Arithmetic::Avx2);
  if (!tesmir::crypto::keccak_x5_is_native()) GTEST_SKIP() << "the five-state permutation is not native here";
  std::mt19937_64 rng(2026);
  constexpr std::size_t kLastT1 = 32 + 3 * 320;
  unsigned compared = 0;
  const std::pair<std::size_t, std::size_t> lengths[] = {
      {0, 0}, {69, 0}, {70, 0}, {70, 1}, {205, 1}, {256, 3}, {1024, 255}, {1025, 0}, {3000, 7}};
  for (const auto& [msg_len, ctx_len] : lengths) {
    ml::detail::use_arithmetic(Arithmetic::Portable);
    std::array<std::uint8_t, 32> seed{};
    for (auto& b : seed) b = std::uint8_t(rng());
    const auto kp = ml::keygen(seed);
    ASSERT_TRUE(kp);
    const Bytes pk(kp->public_key.begin(), kp->public_key.end());
    const Bytes msg = random_bytes(rng, msg_len), ctx = random_bytes(rng, ctx_len);
    const Bytes sig = sign_det(*kp, msg, ctx);
    struct Case {
      std::string what;
      Bytes pk, sig;
    };
    std::vector<Case> cases = {{"valid", pk, sig}};
    for (std::size_t pos : {std::size_t{0}, std::size_t{31}, std::size_t{32} + 3 * 576 + 5, kHint - 1}) {
      Bytes s = sig;
      s[pos] ^= std::uint8_t(1 + rng() % 255);
      cases.push_back({"signature byte " + std::to_string(pos), pk, s});
    }
    for (std::size_t pos : {std::size_t{3}, kLastT1, kLastT1 + 161, pk.size() - 1}) {
      Bytes key = pk;
      key[pos] ^= 0x10;
      cases.push_back({"key byte " + std::to_string(pos), key, sig});
    }
    for (unsigned count : {1u, 40u, unsigned(kOmega)}) {
      Bytes s = sig;
      put_random_hints(rng, s, count);
      cases.push_back({std::to_string(count) + " random hints", pk, s});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "message of " << msg_len << " bytes, context of " << ctx_len << ", "
                                      << c.what);
      ml::detail::use_arithmetic(Arithmetic::Portable);
      const auto plain = ml::detail::recomputed_challenge(c.pk, msg, c.sig, ctx);
      const bool plain_verdict = ml::verify(c.pk, msg, c.sig, ctx);
      ml::detail::use_arithmetic(Arithmetic::Avx2);
      EXPECT_EQ(ml::detail::recomputed_challenge(c.pk, msg, c.sig, ctx), plain);
      EXPECT_EQ(ml::verify(c.pk, msg, c.sig, ctx), plain_verdict);
      EXPECT_EQ(plain_verdict, c.what == "valid");
      compared += plain.has_value();
    }
  }
  EXPECT_GE(compared, 90u);
}

}  // namespace
