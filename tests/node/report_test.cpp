#include <gtest/gtest.h>

#include "node/error_report.hpp"
#include "node/release_trust.hpp"
#include "node/semver.hpp"
#include "node/service.hpp"
#include "node/version_check.hpp"

namespace tesmir::node {
namespace {

TEST(ErrorReport, CauseChainLayouts) {
  EXPECT_EQ(format_error_report(NodeError::plain("A")), "Error: A\n");
  EXPECT_EQ(format_error_report(NodeError::caused("A", "B")), "Error: A\n\nCaused by:\n    B\n");
  NodeError three = NodeError::caused("B", "C").wrap("A");
  EXPECT_EQ(format_error_report(three), "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
  EXPECT_EQ(format_error_report(NodeError::caused("A", "B\nmore")), "Error: A\n\nCaused by:\n    B\n    more\n");
  EXPECT_EQ(format_error_report(NodeError::caused("x\ny", "z").wrap("A")),
            "Error: A\n\nCaused by:\n    0: x\n       y\n    1: z\n");
  EXPECT_EQ(three.joined(), "A: B: C");
}

TEST(VersionOrder, SemanticVersioningWithTheBuildTieBreak) {
  auto v = [](const char* s) {
    auto p = parse_semver(s);
    EXPECT_TRUE(p) << s;
    return *p;
  };
  const std::pair<const char*, const char*> ascending[] = {
      {"9.5.0-rc.1", "9.5.0"},     {"9.5.0", "9.5.1"},           {"9.5.0", "9.10.0"},
      {"9.5.0-rc.2", "9.5.0"},     {"9.5.0-alpha", "9.5.0-alpha.1"}, {"9.5.0-1", "9.5.0-alpha"},
      {"9.5.0-2", "9.5.0-10"},     {"9.5.0-alpha.beta", "9.5.0-beta"}, {"9.5.0", "9.5.0+hotfix"},
      {"9.5.0+1", "9.5.0+01"},     {"9.5.0+2", "9.5.0+10"},      {"9.5.0+1", "9.5.0+a"},
      {"9.5.0+a", "9.5.0+a.1"},    {"1.99.99", "2.0.0"},
  };
  for (const auto& [lo, hi] : ascending) {
    EXPECT_TRUE(version_cmp(v(lo), v(hi)) < 0) << lo << " < " << hi;
    EXPECT_TRUE(version_cmp(v(hi), v(lo)) > 0) << hi << " > " << lo;
  }
  EXPECT_TRUE(version_cmp(v("9.5.0+b.1"), v("9.5.0+b.1")) == 0);
  for (const char* bad : {"9.6", "9.5.0.1", "09.5.0", "9.5.0-01", "9.5.0-", "9.5.0+", "v9.5.0", "9.5.0-a..b", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(VersionCheck, AdviceFromTheManifest) {
  using K = VersionAdvice::Kind;
  struct Case {
    const char* body;
    K kind;
    const char* published;
  };
  const Case cases[] = {
      {R"({"node_version":"9.6.0","node_min_version":"9.0.0"})", K::UpdateAvailable, "9.6.0"},
      {R"({"node_version":"9.6.0","node_min_version":"9.5.1"})", K::BelowMinimum, "9.5.1"},
      {R"({"node_version":"9.5.0","node_min_version":"9.5.0"})", K::None, ""},
      {R"({"node_version":"9.5.0","node_min_version":"9.5.0-rc.2"})", K::None, ""},
      {R"({"node_version":"9.5.0","node_min_version":"9.5.0+hotfix"})", K::BelowMinimum, "9.5.0+hotfix"},
      {R"({"node_version":"9.9.0"})", K::None, ""},
      {R"({"node_version":"9.6","node_min_version":"9.0.0"})", K::None, ""},
      {R"({"node_version":"","node_min_version":"9.0.0"})", K::None, ""},
      {"<html>404</html>", K::None, ""},
      {"[1,2]", K::None, ""},
  };
  for (const auto& c : cases) {
    auto a = advise(c.body, "9.5.0");
    EXPECT_EQ(a.kind, c.kind) << c.body;
    EXPECT_EQ(a.published, c.published) << c.body;
  }
  const std::string b = update_banner("9.5.0", "9.6.0");
  EXPECT_TRUE(b.starts_with("\n\x1b[33m╔"));
  EXPECT_NE(b.find("║  Latest version: v9.6.0" + std::string(30, ' ') + "║\n"), std::string::npos);
  EXPECT_NE(b.find("║  Download at:    https://service.tesmir.example/node.html        ║\n"), std::string::npos);
  EXPECT_TRUE(b.ends_with("╝\x1b[0m\n\n"));
  EXPECT_NE(minimum_banner("9.5.0", "9.5.1").find("║  Minimum (adv):  v9.5.1"), std::string::npos);
}

TEST(ReleaseTrust, BuiltInKeyShapes) {
  auto placeholder = release_verification_key("   \n ");
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().kind, ReleaseTrustError::Kind::KeyPlaceholder);
  EXPECT_TRUE(placeholder.error().message.starts_with("update path is CLOSED: no release signing key"));
  auto odd = release_verification_key("abc");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().message.starts_with("compiled release signing key is malformed: not hex: ")) << odd.error().message;
  auto short_key = release_verification_key("0011");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message, "compiled release signing key is malformed: expected 1312 bytes, got 2");
  auto built_in = release_verification_key(service::RELEASE_SIGNING_KEY_HEX);
  ASSERT_TRUE(built_in);
  EXPECT_EQ(built_in->size(), 1312u);
  for (auto key : {service::NOTICES_FEED_ACTIVE_KEY_HEX, service::NOTICES_FEED_RESERVE_KEY_HEX})
    EXPECT_TRUE(release_verification_key(key)) << "feed keys have the same shape";
}

}  // namespace
}  // namespace tesmir::node
