// The sealed version-1 vow wording: recovered only from the stored manifesto, verified
// against the chain's own root and the pinned digest, and written at most once, when the
// vow verb's activation matures. A present row is never overwritten.
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/families/governance/sealed.hpp"

namespace tesmir::engine::testing {
namespace {
namespace vow_terms_cases {

constexpr std::string_view kVowParam = "relic_promise_keeper_vow_activation_ts";

std::string digest_bytes(std::string_view text) {
  const Bytes32 d = crypto::blake3(text);
  return std::string(d.begin(), d.end());
}
std::string hex_digest(std::string_view text) { return crypto::hex_encode(crypto::blake3(text)); }

TesmirError unrecoverable(std::string reason) {
  return TesmirError::VowTermsBackfillUnrecoverable(ErrorText(std::move(reason)));
}

TEST(FounderSunsetVowTerms, TheWordingIsRecoveredOnlyFromAVerifiedManifesto) {
  GovWorld w;
  const std::string sealed = w.meta("vow_terms_v1");
  ASSERT_EQ(crypto::blake3(std::string_view(sealed)), VOW_TERMS_V1_SEALED_DIGEST)
      << "the development genesis seals the wording this node is built for";
  auto good = recover_sealed_vow_terms(*w.db);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(std::string(good->begin(), good->end()), sealed);

  const std::string manifesto = w.meta("genesis_manifesto");
  const std::string root = w.meta("genesis_params_root");
  const std::string other_words = R"({"vow_terms_v1":"I keep some other promise"})";
  struct Case {
    std::optional<std::string> root;       // nullopt: absent
    std::optional<std::string> manifesto;  // nullopt: absent
    TesmirError error;
  };
  const Case cases[] = {
      {std::nullopt, manifesto,
       unrecoverable("meta key `genesis_params_root` is absent, so there is nothing to verify a manifesto against")},
      {root.substr(0, 31), manifesto,
       unrecoverable("meta key `genesis_params_root` holds 31 bytes, not a 32-byte BLAKE3 digest")},
      {root, std::nullopt,
       unrecoverable("meta key `genesis_manifesto` is absent — this chain committed a root but not the canonical "
                     "manifesto it fingerprints, so the sealed wording has no on-chain preimage to recover from")},
      {root, manifesto + " ",
       unrecoverable(fmt::format("meta key `genesis_manifesto` hashes to {} but this chain committed "
                                 "genesis_params_root = {} — the manifesto has been altered since the cut and is not "
                                 "evidence of anything",
                                 hex_digest(manifesto + " "), hex_digest(manifesto)))},
      {digest_bytes("\xff\xfe"), "\xff\xfe",
       unrecoverable("meta key `genesis_manifesto` verifies against the root but is not valid UTF-8, so it cannot be "
                     "the canonical JSON manifesto")},
      {digest_bytes(R"({"founder_key":"00"})"), R"({"founder_key":"00"})",
       unrecoverable("the sealed manifesto carries no `vow_terms_v1` key — this chain was cut from a manifest that "
                     "declared no version-1 wording, and no vow can ever be recorded against words it never sealed")},
      {digest_bytes(R"({"vow_terms_v1":7})"), R"({"vow_terms_v1":7})",
       unrecoverable("the sealed manifesto carries `vow_terms_v1` as a number, not a string — this chain sealed no "
                     "version-1 wording")},
      {digest_bytes(R"({"vow_terms_v1":null})"), R"({"vow_terms_v1":null})",
       unrecoverable("the sealed manifesto carries `vow_terms_v1` as null, not a string — this chain sealed no "
                     "version-1 wording")},
      {digest_bytes(other_words), other_words,
       TesmirError::VowTermsBackfillDigestMismatch(ErrorText(crypto::hex_encode(VOW_TERMS_V1_SEALED_DIGEST)),
                                                   ErrorText(hex_digest("I keep some other promise")))},
  };
  for (const auto& c : cases) {
    w.put("genesis_params_root", c.root ? std::optional<std::string_view>(*c.root) : std::nullopt);
    w.put("genesis_manifesto", c.manifesto ? std::optional<std::string_view>(*c.manifesto) : std::nullopt);
    auto r = recover_sealed_vow_terms(*w.db);
    ASSERT_FALSE(r) << c.error.message();
    EXPECT_EQ(r.error(), c.error);
  }
  // A manifesto that verifies but is not JSON names the parser's complaint after the fixed text.
  w.put("genesis_params_root", digest_bytes("not json"));
  w.put("genesis_manifesto", "not json");
  auto r = recover_sealed_vow_terms(*w.db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().find("meta key `genesis_manifesto` verifies against the root but does not parse as "
                                       "JSON: ") != std::string::npos)
      << r.error().message();
}

TEST(FounderSunsetVowTerms, TheBackfillKeepsTheSealedRowRefusesToClobberAndWritesOnlyWhenAbsent) {
  GovWorld w;
  const std::string sealed = w.meta("vow_terms_v1");
  const std::string digest = crypto::hex_encode(VOW_TERMS_V1_SEALED_DIGEST);
  auto backfill = [&](std::string_view param) {
    ASSERT_TRUE(w.db->begin_atomic());
    backfill_vow_terms_v1(SweepHandle(*w.engine), param);
    ASSERT_TRUE(w.db->commit_atomic());
  };

  // Another parameter maturing leaves even an absent row alone.
  w.put("vow_terms_v1", std::nullopt);
  backfill("relic_royalty_max_bps");
  EXPECT_FALSE(w.has("vow_terms_v1"));

  {
    genesis::testing::LogCapture log(spdlog::level::info);
    backfill(kVowParam);
    EXPECT_EQ(w.meta("vow_terms_v1"), sealed) << "recovered from the manifesto";
    const auto lines = log.with("sealed vow wording is in place at activation");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("wrote=true"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("digest=" + digest), std::string::npos) << lines[0];
  }
  {
    genesis::testing::LogCapture log(spdlog::level::info);
    backfill(kVowParam);
    const auto lines = log.with("sealed vow wording is in place at activation");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("wrote=false"), std::string::npos) << lines[0];
  }
  {
    w.put("vow_terms_v1", "other words");
    genesis::testing::LogCapture log(spdlog::level::warn);
    backfill(kVowParam);
    EXPECT_EQ(w.meta("vow_terms_v1"), "other words") << "a present row is never overwritten";
    const auto lines = log.with("SEALED WORDING could not be seeded");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(TesmirError::VowTermsBackfillWouldClobber(ErrorText(digest),
                                                                      ErrorText(hex_digest("other words")))
                                .message()),
              std::string::npos)
        << lines[0];
  }
  {
    // Absent and unrecoverable: logged, nothing written, the caller unharmed.
    w.put("vow_terms_v1", std::nullopt);
    w.put("genesis_manifesto", std::nullopt);
    genesis::testing::LogCapture log(spdlog::level::warn);
    backfill(kVowParam);
    EXPECT_FALSE(w.has("vow_terms_v1"));
    EXPECT_EQ(log.with("SEALED WORDING could not be seeded").size(), 1u);
  }
}

TEST(FounderSunsetVowTerms, TheVowActivationMaturingSeedsTheWording) {
  GovWorld w;
  const std::string sealed = w.meta("vow_terms_v1");
  w.put("vow_terms_v1", std::nullopt);
  const Timestamp t = w.next();
  const Timestamp at = t + GOVERNANCE_VERB_CHANGE_DELAY_SECS;
  ASSERT_EQ(message_of(w.gov_run({param_update(std::string(kVowParam), static_cast<u128>(at))}, t)), "ok");
  EXPECT_FALSE(w.has("vow_terms_v1")) << "nothing before maturity";
  ASSERT_EQ(message_of(w.tick(at)), "ok");
  EXPECT_EQ(w.meta(kVowParam), std::to_string(at));
  EXPECT_EQ(w.meta("vow_terms_v1"), sealed);
  w.expect_root_recomputes();
}

}  // namespace vow_terms_cases
}  // namespace
}  // namespace tesmir::engine::testing
