#include "core/build_profile.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/json/value.hpp"
#include "core/types.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {
namespace {

const std::vector<SourceRosterEntry> kRoster = {
    {"src/a.hpp", "struct A {};\n"},
    {"src/b.cpp", "// caf\xc3\xa9 \xe2\x80\x94 ok\nint b;\n"},
    {"src/c/d.hpp", ""},
};

std::string digest_of(std::span<const SourceRosterEntry> roster) { return crypto::hex_encode(roster_digest(roster)); }

// A provenance text with every piece replaceable.
struct Prov {
  std::string format_version = "1";
  std::string source_digest = digest_of(kRoster);
  std::string core_features = R"(["default","type_b"])";
  std::vector<std::string> deps = {"tesmir-wire", "tesmir-json", "libstdc++", "fmt", "blake3"};
  std::string checksum = std::string(64, 'a');
  std::string source = std::string(SERIALIZATION_DEPENDENCY_SOURCE);
  std::string features = R"(["avx2","sse2"])";
  std::string cxx = "GNU-12.2.0";
  std::string target = "x86_64-linux-gnu";
  std::string receipt = std::string(64, '0');
  std::string extra_top, extra_dep, extra_compiler, trailing;

  std::string text() const {
    std::string d;
    for (std::size_t i = 0; i < deps.size(); ++i)
      d += std::string(i ? "," : "") + R"({"name":")" + deps[i] + R"(","version":"1.0.0","source":")" + source +
           R"(","checksum":")" + checksum + R"(","features":)" + features + extra_dep + "}";
    return R"({"format_version":)" + format_version + R"(,"source_digest":")" + source_digest +
           R"(","core_features":)" + core_features + R"(,"serialization_dependencies":[)" + d +
           R"(],"compiler":{"cxx":")" + cxx + R"(","target":")" + target + "\"" + extra_compiler +
           R"(},"artifact_receipt_sha256":")" + receipt + "\"" + extra_top + "}" + trailing;
  }
};

const ProfileExpectations kExpect{SERIALIZATION_DEPENDENCY_ROSTER, SERIALIZATION_DEPENDENCY_SOURCE, "x86_64-linux-gnu"};

TEST(BuildProfile, LoadsAndReportsTheRoster) {
  auto p = load_serialization_profile(kRoster, Prov{}.text(), kExpect);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->source_format_version, 1);
  EXPECT_EQ(p->source_digest, digest_of(kRoster));
  ASSERT_EQ(p->source_manifest.size(), 3u);
  EXPECT_EQ(p->source_manifest[1].path, "src/b.cpp");
  EXPECT_EQ(p->source_manifest[1].normalized_bytes, std::to_string(kRoster[1].text.size()));
  EXPECT_EQ(p->source_manifest[1].blake3, crypto::hex_encode(crypto::blake3(kRoster[1].text)));
  EXPECT_EQ(p->source_manifest[2].normalized_bytes, "0");
  EXPECT_EQ(p->dependency_build_provenance.serialization_dependencies[3].name, "fmt");
  EXPECT_EQ(p->dependency_build_provenance.compiler.cxx, "GNU-12.2.0");
  // Whitespace around the record is allowed.
  Prov spaced;
  spaced.trailing = " \n";
  EXPECT_TRUE(load_serialization_profile(kRoster, spaced.text(), kExpect));

  const std::string json = serialization_profile_json(*p);
  EXPECT_TRUE(json.starts_with(R"({"source_format_version":1,"source_digest":")" + digest_of(kRoster) +
                               R"(","source_manifest":[{"path":"src/a.hpp","normalized_bytes":"13","blake3":")"))
      << json;
  EXPECT_NE(json.find(R"(,"dependency_build_provenance":{"format_version":1,"source_digest":")"), std::string::npos);
  EXPECT_NE(json.find(R"("compiler":{"cxx":"GNU-12.2.0","target":"x86_64-linux-gnu"},"artifact_receipt_sha256":")"),
            std::string::npos);

  // The roster digest framing, spelled out for one entry.
  const std::vector<SourceRosterEntry> one = {{"ab", "xyz"}};
  Bytes framed;
  std::string_view tag = "tesmir:serialization-source-profile:v1";
  framed.insert(framed.end(), tag.begin(), tag.end());
  framed.push_back(0);
  Bytes rest = {1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 0, 0, 0, 0};
  framed.insert(framed.end(), rest.begin(), rest.end());
  auto text_hash = crypto::blake3(std::string_view("xyz"));
  framed.insert(framed.end(), text_hash.begin(), text_hash.end());
  EXPECT_EQ(roster_digest(one), crypto::blake3(framed));
}

TEST(BuildProfile, RosterRefusals) {
  const std::string noncanonical = "noncanonical embedded serialization source roster";
  const std::string invalid = "invalid embedded normalized serialization source";
  // A roster entry only views its path: the text it views must outlive the cases.
  const std::string path_513(513, 'p');
  struct Case {
    const char* name;
    std::vector<SourceRosterEntry> roster;
    std::string want;
  };
  const Case cases[] = {
      {"descending", {{"src/b", "x"}, {"src/a", "x"}}, noncanonical},
      {"same path twice", {{"src/a", "x"}, {"src/a", "y"}}, noncanonical},
      {"carriage return", {{"src/a", "x\r\ny"}}, invalid},
      {"byte-order mark", {{"src/a", "\xEF\xBB\xBFx"}}, invalid},
      {"NUL byte", {{"src/a", std::string_view("x\0y", 3)}}, invalid},
      {"invalid UTF-8", {{"src/a", "x\xC3("}}, invalid},
      {"absolute path", {{"/src/a", "x"}}, invalid},
      {"dot-dot", {{"src/../a", "x"}}, invalid},
      {"backslash", {{"src\\a", "x"}}, invalid},
      {"empty path", {{"", "x"}}, invalid},
      {"non-ASCII path", {{"src/\xC3\xA9", "x"}}, invalid},
      {"path of 513 bytes", {{path_513, "x"}}, invalid},
  };
  for (const auto& c : cases) {
    Prov p;
    p.source_digest = digest_of(c.roster);
    auto r = load_serialization_profile(c.roster, p.text(), kExpect);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  std::string long_path(512, 'p');
  const std::vector<SourceRosterEntry> max_path = {{long_path, "x"}};
  Prov p;
  p.source_digest = digest_of(max_path);
  EXPECT_TRUE(load_serialization_profile(max_path, p.text(), kExpect));
}

TEST(BuildProfile, ProvenanceRefusals) {
  const std::string bad_json = "invalid embedded serialization build provenance";
  const std::string mismatched = "invalid or mismatched serialization build provenance";
  const std::string roster = "serialization dependencies must match the complete classified ordered roster";
  const std::string patched = "invalid, patched or noncanonical serialization dependency provenance";
  const std::string target = "serialization build provenance names a different compilation target";
  std::string digit_off = digest_of(kRoster);
  digit_off[10] = digit_off[10] == '0' ? '1' : '0';
  std::string upper = digest_of(kRoster);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    void (*edit)(Prov&);
    std::string want;
  };
  static std::string s_digit_off, s_upper;
  s_digit_off = digit_off;
  s_upper = upper;
  const Case cases[] = {
      {"digest off by one digit", [](Prov& p) { p.source_digest = s_digit_off; }, mismatched},
      {"digest in upper case", [](Prov& p) { p.source_digest = s_upper; }, mismatched},
      {"format version 2", [](Prov& p) { p.format_version = "2"; }, mismatched},
      {"format version out of range", [](Prov& p) { p.format_version = "70000"; }, bad_json},
      {"receipt in upper case", [](Prov& p) { p.receipt = std::string(64, 'A'); }, mismatched},
      {"receipt too short", [](Prov& p) { p.receipt = std::string(63, 'a'); }, mismatched},
      {"core features not ascending", [](Prov& p) { p.core_features = R"(["torch","default"])"; }, mismatched},
      {"core feature outside the set", [](Prov& p) { p.core_features = R"(["extra"])"; }, mismatched},
      {"core feature twice", [](Prov& p) { p.core_features = R"(["default","default"])"; }, mismatched},
      {"compiler release with a space", [](Prov& p) { p.cxx = "GNU 12"; }, mismatched},
      {"empty target", [](Prov& p) { p.target = ""; }, mismatched},
      {"dependencies reordered", [](Prov& p) { std::swap(p.deps[0], p.deps[1]); }, roster},
      {"four dependencies", [](Prov& p) { p.deps.pop_back(); }, roster},
      {"a sixth dependency", [](Prov& p) { p.deps.push_back("zlib"); }, roster},
      {"upper-case checksum", [](Prov& p) { p.checksum = std::string(64, 'A'); }, patched},
      {"other source", [](Prov& p) { p.source = "registry+somewhere-else"; }, patched},
      {"unsorted features", [](Prov& p) { p.features = R"(["sse2","avx2"])"; }, patched},
      {"other target", [](Prov& p) { p.target = "aarch64-linux-gnu"; }, target},
      {"extra top-level member", [](Prov& p) { p.extra_top = R"(,"note":"x")"; }, bad_json},
      {"extra dependency member", [](Prov& p) { p.extra_dep = R"(,"patched":true)"; }, bad_json},
      {"extra compiler member", [](Prov& p) { p.extra_compiler = R"(,"flags":"-O2")"; }, bad_json},
      {"repeated member", [](Prov& p) { p.extra_top = R"(,"artifact_receipt_sha256":")" + std::string(64, '1') + "\""; },
       bad_json},
      {"trailing text", [](Prov& p) { p.trailing = " x"; }, bad_json},
      {"wrong type", [](Prov& p) { p.format_version = "\"1\""; }, bad_json},
  };
  for (const auto& c : cases) {
    Prov p;
    c.edit(p);
    auto r = load_serialization_profile(kRoster, p.text(), kExpect);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // A missing member, and records written as arrays of their fields.
  std::string text = Prov{}.text();
  std::string missing = text;
  const std::size_t at = missing.find(R"(,"artifact_receipt_sha256")");
  missing.erase(at, missing.size() - 1 - at);
  ASSERT_TRUE(json::parse(missing)) << missing;
  EXPECT_EQ(load_serialization_profile(kRoster, missing, kExpect).error(), bad_json);
  std::string compiler_array = text;
  compiler_array.replace(compiler_array.find(R"({"cxx":"GNU-12.2.0","target":"x86_64-linux-gnu"})"), 49,
                         R"(["GNU-12.2.0","x86_64-linux-gnu"])");
  EXPECT_EQ(load_serialization_profile(kRoster, compiler_array, kExpect).error(), bad_json);
  EXPECT_EQ(load_serialization_profile(kRoster, "[1]", kExpect).error(), bad_json);
}

TEST(BuildProfile, EmbeddedProfileLoadsOnceForEveryCaller) {
  std::expected<SerializationSourceProfile, std::string> a, b;
  std::thread t1([&] { a = serialization_source_profile(); });
  std::thread t2([&] { b = serialization_source_profile(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  const auto& p = *a;
  EXPECT_EQ(p.dependency_build_provenance.source_digest, p.source_digest);
  EXPECT_EQ(p.dependency_build_provenance.compiler.target, own_compilation_target());
  ASSERT_EQ(p.dependency_build_provenance.serialization_dependencies.size(), SERIALIZATION_DEPENDENCY_ROSTER.size());
  bool has_wire = false;
  for (const auto& e : p.source_manifest) has_wire |= e.path == "src/core/wire.hpp";
  EXPECT_TRUE(has_wire);
  auto digest = serialization_build_profile_blake3();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, crypto::hex_encode(crypto::blake3(build_profile_data::PROVENANCE)));
}

}  // namespace
}  // namespace tesmir
