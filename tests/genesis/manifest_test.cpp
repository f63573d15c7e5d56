// The manifest as a document: canonical bytes, the params root (checked against an
// independent writer), the hashing walk, and the sealed copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "genesis/manifest.hpp"
#include "genesis/genesis_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::genesis {
namespace {

using testing::J;
using testing::refusal;
using testing::sealed_copy;

std::string canonical(const json::Value& v) {
  std::string out;
  canonical_params_bytes(v, out);
  return out;
}

std::string root_hex(const json::Value& v) { return crypto::hex_encode(compute_params_root(v)); }

TEST(CanonicalBytes, FortyTwoByteExample) {
  // Built in code with b before a, and d before c, so the writer has to sort.
  json::Object inner;
  inner.push_back("d", json::Value(0));
  inner.push_back("c", json::Value(-2));
  json::Object doc;
  doc.push_back("b", json::Value(1));
  doc.push_back("a", json::Value(json::Array{json::Value(true), json::Value(), json::Value("x"), json::Value(std::move(inner))}));
  const std::string bytes = canonical(json::Value(std::move(doc)));
  EXPECT_EQ(bytes, R"({"a":[true,null,"x",{"c":-2,"d":0}],"b":1})");
  EXPECT_EQ(bytes.size(), 42u);
}

TEST(CanonicalBytes, StringsAndNumbers) {
  const json::Value v = J(R"(["q\"b\\s/\b\f\n\r\t\u0000\u001f\u007f é", 18446744073709551615, -9223372036854775808, 0])");
  EXPECT_EQ(canonical(v), "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u001f\x7f é\",18446744073709551615,-9223372036854775808,0]");
  // Keys sort by their bytes: a prefix first, upper case before lower case, non-ASCII last.
  EXPECT_EQ(canonical(J(R"({"é":1,"ab":2,"a":3,"B":4})")), R"({"B":4,"a":3,"ab":2,"é":1})");
}

TEST(CanonicalBytes, WhatChangesTheRoot) {
  const json::Value base = J(R"({"unit_name":"QV","axioms":{"axioms":[]},"prune_memo_after_days":null})");
  const std::string root = root_hex(base);

  // Layout and member order of the file carry no meaning.
  EXPECT_EQ(root_hex(J("{ \"prune_memo_after_days\" : null,\n  \"axioms\": {\"axioms\": [ ]}, \"unit_name\": \"QV\" }")), root);
  // Operational keys at the top level are left out, whatever they hold...
  json::Value v = base;
  testing::set(v, "pay_as_max_usd", "99.5");
  testing::set(v, "sweep_loan_interval_seconds", "7");
  testing::set(v, "superseding_hedger_daily_capacity_usd", "\"anything\"");
  EXPECT_EQ(root_hex(v), root);
  // ...but not inside a nested object, and not under another spelling.
  v = base;
  testing::set(v, "axioms", R"({"axioms":[],"pay_as_max_usd":1})");
  EXPECT_NE(root_hex(v), root);
  v = base;
  testing::set(v, "Pay_as_max_usd", "1");
  EXPECT_NE(root_hex(v), root);
  // A key holding null is not an absent key.
  v = base;
  testing::erase(v, "prune_memo_after_days");
  EXPECT_NE(root_hex(v), root);
  // Naming the one algorithm computes the same way; the key itself is hashed.
  v = base;
  testing::set(v, "params_root_hash_algorithm", "\"blake3-256\"");
  EXPECT_EQ(root_hex(v), crypto::hex_encode(crypto::blake3(canonical(v))));
  EXPECT_NE(root_hex(v), root);
  // A document that is not an object is written as it is, nothing removed.
  EXPECT_EQ(canonical(J(R"([{"pay_as_max_usd":1}])")), R"([{"pay_as_max_usd":1}])");
  EXPECT_EQ(canonical(J(R"("pay_as_max_usd")")), R"("pay_as_max_usd")");
}

// The root computed by a separate writer: a short Python script (operational keys removed
// from the top level, keys sorted, compact separators, non-ASCII left as it is) piped into
// b3sum.
std::string independent_root(const std::string& manifest_text) {
  const ::tesmir::test::TempDir dir({}, "genesis-root");
  const auto file = dir.path / "manifest.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << manifest_text;
  }
  const std::string cmd = "python3 " + std::string(TESMIR_SOURCE_DIR) + "/tests/genesis/canonical_bytes.py " +
                          file.string() + " | b3sum --no-names";
  std::string result;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) result += buf;
    pclose(p);
  }
  while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
  return result;
}

TEST(ParamsRoot, EqualsBlake3OfIndependentCanonicalBytes) {
  const std::string documents[] = {
      std::string(sealed_manifest_text()),
      R"({"b":1,"a":[true,null,"x",{"d":0,"c":-2}]})",
      // Operational keys with floats and non-ASCII text (removed), nested ones (kept),
      // escapes, control characters, DEL, non-ASCII text and keys, the integer extremes.
      "{\"pay_as_max_usd\": 100.5, \"qvgc_min_reserve_ratio\": \"r\\u00e9serve\", \"nested\": {\"pay_as_max_usd\": 3},\n"
      " \"text\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u001f\\u007f \\u00e9 \\ud83d\\ude00\", \"\\u00e9t\\u00e9\": [],\n"
      " \"Z\": 18446744073709551615, \"a\": -9223372036854775808, \"z\": {\"y\": {\"x\": [[], {}, null, false]}}}",
      R"({"only":"key"})",
      R"([{"pay_as_max_usd":1},"array document"])",
      R"("a string document")",
  };
  for (const auto& text : documents) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text.substr(0, 80);
    EXPECT_EQ(root_hex(*v), independent_root(text)) << text.substr(0, 80);
  }
}

TEST(HashWalk, FloatsAndNonAsciiText) {
  struct Case {
    const char* doc;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {R"({"k":1})", nullptr},
      {R"({"k":1.0})", "float value not allowed in hashed manifest: 1.0"},
      {R"({"k":[0.5]})", "float value not allowed in hashed manifest: 0.5"},
      {R"({"k":1e20})", "float value not allowed in hashed manifest: 1e20"},
      {R"({"k":-9223372036854775808,"l":18446744073709551615})", nullptr},
      {R"({"k":18446744073709551616})", "float value not allowed in hashed manifest: 1.8446744073709552e19"},
      {R"({"k":-0})", "float value not allowed in hashed manifest: -0.0"},
      {R"({"k":"tab\tline\nnul\u0000del\u007f"})", nullptr},
      {R"({"k":"caf\u00e9"})", "non-ASCII string value (manifest must be printable ASCII): \"café\""},
      {R"({"k":"\u00e9\u007f\n"})", "non-ASCII string value (manifest must be printable ASCII): \"é\\u{7f}\\n\""},
      {R"({"caf\u00e9":1})", "non-ASCII object key: \"café\""},
      // Members are walked in name order, each name before its value.
      {R"({"\u00e9":1,"a":1.5})", "float value not allowed in hashed manifest: 1.5"},
      {R"({"b":1.5,"a":[1,"\u00e9"]})", "non-ASCII string value (manifest must be printable ASCII): \"é\""},
      {R"({"\u00e9":1.5})", "non-ASCII object key: \"é\""},
      {R"([[],{},null,true])", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = hash_manifest_value(J(c.doc));
    EXPECT_EQ(refusal(r), c.refusal ? c.refusal : "<accepted>") << c.doc;
  }
}

TEST(SealedManifest, ParsedOnceAndRootPinned) {
  const json::Object& first = sealed_manifest();
  EXPECT_EQ(&first, &sealed_manifest());
  EXPECT_EQ(first.size(), 3042u);
  EXPECT_TRUE(sealed_manifest_text().ends_with("}\n"));
  EXPECT_EQ(root_hex(sealed_copy()), SEALED_GENESIS_PARAMS_ROOT_HEX);

  const std::string bytes = canonical(sealed_copy());
  EXPECT_TRUE(bytes.starts_with(
      R"({"abatement_rule":"abatement_pro_rata_specific_then_residuary_v1","accept_binding_rule":"accept_is_binding_v1","account_creation_work_multiple":4,)"))
      << bytes.substr(0, 200);

  // No operational key is in the sealed copy, so every key is in the roster.
  EXPECT_EQ(sealed_hashed_key_roster().size(), 3042u);
  EXPECT_TRUE(std::is_sorted(sealed_hashed_key_roster().begin(), sealed_hashed_key_roster().end()));
  const std::vector<std::string_view> nulls(sealed_null_keys().begin(), sealed_null_keys().end());
  EXPECT_EQ(nulls, (std::vector<std::string_view>{"prune_loan_payment_detail_after_days", "prune_memo_after_days",
                                                  "prune_superseded_flags_after_days"}));
  // The families of keys and their dormant values.
  std::size_t activation = 0, other_slots = 0;
  for (const auto& [key, value] : first) {
    if (key.starts_with("reserved_activation_ts_")) {
      ++activation;
      EXPECT_EQ(value, json::Value(std::uint64_t{4102444800})) << key;
    } else if (key.starts_with("reserved_")) {
      ++other_slots;
      EXPECT_EQ(value, json::Value(UINT64_MAX)) << key;
    }
  }
  EXPECT_EQ(activation, 1000u);
  EXPECT_EQ(other_slots, 500u + 256u + 976u);
}

}  // namespace
}  // namespace tesmir::genesis
