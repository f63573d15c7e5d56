// GenesisParams and the genesis records: the object and array forms, defaults, and the
// texts of every refusal.
#include <gtest/gtest.h>

#include <cstring>

#include "core/json/codec.hpp"
#include "genesis/params.hpp"
#include "genesis/records.hpp"
#include "genesis/validate.hpp"
#include "genesis/genesis_test_util.hpp"

namespace tesmir::genesis {
namespace {

using testing::J;
using testing::refusal;
using testing::sealed_copy;

// Folds both outcomes of a read into one string, so a table row can hold either a refusal text or
// "<accepted>" and one EXPECT_EQ covers both. Callers that need the record itself call
// read_from_value directly.
std::string read_error(const json::Value& v) {
  auto p = GenesisParams::read_from_value(v);
  return p ? "<accepted>" : p.error();
}

// The five members without a default, with acceptable values.
json::Value required_only() {
  // The three keys hold one, zero and two bytes and are still accepted: reading checks that a key
  // is a list of u8 values, not how long it is. The day counts differ, 10 and 20, so swapping the
  // two fields would show up in ObjectForm.
  return J(R"({"public_sale_key":[1],"treasury_key":[],"humanity_key":[3,4],
              "founder_authority_sunset_days":10,"halt_authority_sunset_days":20})");
}

// The sealed manifest's 221 fields by position, defaults standing in for the ones it omits.
json::Array sealed_as_array() {
  const json::Value sealed = sealed_copy();
  // A default-constructed record written out and parsed again, which gives the default values in
  // the same JSON form as the manifest and lets the two be mixed member by member.
  const json::Value defaults = J(GenesisParams{}.to_json());
  json::Array out;
  // The position in genesis_param_names() becomes the index in the array, and the array form
  // carries no names. The list must therefore follow the order in which the array reader fills the
  // fields, which ObjectAndArrayFormsAgree checks.
  for (std::string_view name : genesis_param_names()) {
    const json::Value* v = sealed.find(name);
    // The lookup in the defaults is dereferenced without a test, so this relies on to_json()
    // writing a member for a name the manifest omits. A field left out of to_json() would break
    // this helper before any expectation runs.
    out.push_back(v ? *v : *defaults.find(name));
  }
  return out;
}

// Pins the values of a record that nothing has been read into. They matter beyond construction,
// because both the object and the array form fall back on them for members the input leaves out.
TEST(GenesisParamsDefaults, SealedTextsAndValues) {
  const GenesisParams p;
  EXPECT_EQ(p.grand_egg_message_spec_v1.size(), 1132u);
  EXPECT_EQ(p.vow_terms_v1.size(), 283u);
  EXPECT_EQ(p.network_magic, 0x544D475Au);  // "TMGZ" read big-endian
  EXPECT_EQ(p.kerta_key, Bytes(1312, 0));
  // Parentheses matter here: Bytes(2, 0) is a count and a value, two zero bytes, while Bytes{2, 0}
  // would be the bytes 2 and 0.
  EXPECT_EQ(p.view_tag_bytes_zeroed_pre_activation, Bytes(2, 0));
  EXPECT_EQ(p.anchor_allowlist, sealed_anchor_allowlist());
  EXPECT_EQ(p.denominations.at(1), (DenominationEntry{"QV", 6, true}));
  // The number is above 4294967295, the largest u32, so it also requires the field to be wider
  // than 32 bits.
  EXPECT_EQ(p.relic_max_expiry_seconds, 6311520000u);
  // The count and the last name fix the end of the array form. Appending a field changes both
  // lines, as well as the "221 elements" texts and the length table in ArrayLengths.
  EXPECT_EQ(genesis_param_names().size(), 221u);
  EXPECT_EQ(genesis_param_names()[220], "keeper_office_chain_max_comms_per_period");
}

// Reads the manifest in object form and checks members it states, members it omits, and how many
// of its keys are fields. The ASSERT lines stop the test before a failed result is dereferenced or
// a list that is too short is indexed.
TEST(GenesisParamsRead, SealedManifest) {
  auto p = GenesisParams::read_from_value(sealed_copy());
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->genesis_groups.size(), 4u);
  EXPECT_EQ(p->genesis_groups[0], (GenesisGroup{"node_operators", true}));
  EXPECT_EQ(p->genesis_groups[3], (GenesisGroup{"office_chain_writers", false}));
  ASSERT_EQ(p->genesis_accounts.size(), 2u);
  // An authority is a kind plus one string, and the kind decides what the string means: a key's
  // name in the manifest for account 0, a group's name for account 1. Comparing the whole object
  // checks both parts together.
  EXPECT_EQ(p->genesis_accounts[0].authority, (GenesisAccountAuthority{GenesisAccountAuthority::Kind::ManifestKey, "founder_key"}));
  EXPECT_EQ(p->genesis_accounts[1].authority,
            (GenesisAccountAuthority{GenesisAccountAuthority::Kind::GenesisGroup, "promise_keeper_queue"}));
  EXPECT_EQ(p->genesis_relics, (std::vector<GenesisRelic>{{"keeper_office", "keeper_office"}}));
  EXPECT_EQ(p->anchor_allowlist, sealed_anchor_allowlist());
  EXPECT_TRUE(p->customers.empty());
  EXPECT_TRUE(p->preserved_timelocks.empty());
  EXPECT_EQ(p->denominations, sealed_denominations());
  EXPECT_EQ(p->rate_versions, (RateRegistry{{1, 2500}}));
  // Values the sealed manifest does not state come from the defaults.
  EXPECT_EQ(p->day_boundary_evaluation_source, "finalized_only");
  EXPECT_TRUE(p->pay_as_enabled);
  // Seven intervals are compared at once. std::array deduces its element type from the arguments,
  // so the line compiles only while the fields share one type, and the comparison needs that type
  // to be std::uint64_t. On a mismatch, match the values by position.
  EXPECT_EQ((std::array{p->sweep_loan_interval_seconds, p->sweep_email_lock_interval_seconds,
                        p->sweep_matured_timelock_interval_seconds, p->sweep_humanity_stake_interval_seconds,
                        p->sweep_guardian_transition_interval_seconds, p->sweep_promise_chain_interval_seconds,
                        p->sweep_executor_interval_seconds}),
            (std::array<std::uint64_t, 7>{3600, 300, 60, 86400, 3600, 86400, 60}));
  EXPECT_EQ(p->governance_registry_sunset_ts, 0);
  EXPECT_EQ(p->treasury_cosigner_1_key, Bytes(1312, 0));
  EXPECT_EQ(p->faucet_key, Bytes(1312, 0));
  EXPECT_EQ(p->treasury_key.size(), 1312u);
  EXPECT_NE(p->treasury_key, Bytes(1312, 0));
  EXPECT_EQ(p->confidential_amounts_activation_ts, std::optional<std::int64_t>(4102444800));
  EXPECT_TRUE(p->genesis_cut);
  EXPECT_EQ(p->genesis_timestamp, SEALED_GENESIS_EPOCH);

  // Of the sealed manifest's keys, 168 are fields.
  std::size_t members = 0;
  // Each name that is present adds 1. With 168 of 221 found, the other 53 fields come from the
  // defaults. The object reader ignores unknown keys, so renaming a field would silently turn a
  // stated value into a default; this count would drop to 167 and reveal it.
  for (std::string_view name : genesis_param_names()) members += sealed_manifest().contains(name);
  EXPECT_EQ(members, 168u);
}

// Checks that the two input forms mean the same, and that writing a record and reading it back
// loses nothing. identical_to compares whole records, so a field read from the wrong array
// position fails here if its value differs.
TEST(GenesisParamsRead, ObjectAndArrayFormsAgree) {
  auto from_object = GenesisParams::read_from_value(sealed_copy());
  auto from_array = GenesisParams::read_from_value(json::Value(sealed_as_array()));
  ASSERT_TRUE(from_object) << from_object.error();
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_TRUE(from_object->identical_to(*from_array));

  // The array and the object written back from a record read to the same record.
  const json::Value written = J(from_object->to_json());
  auto again = GenesisParams::read_from_value(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->identical_to(*from_object));
}

// The array form fills fields by position and stops at the first position that has neither an
// element nor a default. These are 0, 1, 2, 196 and 197, which is why the reported length is often
// not the input's own. With 3 elements, positions 0 to 2 are filled, 3 to 195 take defaults, and
// 196 is refused: "invalid length 196".
TEST(GenesisParamsRead, ArrayLengths) {
  const json::Array full = sealed_as_array();
  // Returns the first n elements of the full array. Beyond 221 the index wraps, so for n = 222 the
  // surplus element is a copy of element 0; it is refused for being there, not for its type.
  auto prefix = [&](std::size_t n) {
    json::Array a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(full[i % full.size()]);
    return json::Value(std::move(a));
  };
  const std::string short_text = ", expected struct GenesisParams with 221 elements";
  struct Case {
    std::size_t length;
    std::string error;
  } cases[] = {
      {0, "invalid length 0" + short_text},     {1, "invalid length 1" + short_text},
      {2, "invalid length 2" + short_text},     {3, "invalid length 196" + short_text},
      {100, "invalid length 196" + short_text}, {196, "invalid length 196" + short_text},
      {197, "invalid length 197" + short_text}, {198, "<accepted>"},
      {221, "<accepted>"},                      {222, "invalid length 222, expected fewer elements in array"},
  };
  // The length is streamed into the message because several rows expect the same text: 3, 100 and
  // 196 elements all report length 196.
  for (const auto& c : cases) EXPECT_EQ(read_error(prefix(c.length)), c.error) << c.length;

  // 198 elements fill fields 0 to 197; the other 23 take their defaults.
  auto p = GenesisParams::read_from_value(prefix(198));
  ASSERT_TRUE(p);
  // This member has no default, so its value must have come from the array, whereas the three
  // checks below it see defaults.
  EXPECT_EQ(p->halt_authority_sunset_days, 3650u);
  EXPECT_TRUE(p->genesis_groups.empty());
  EXPECT_EQ(p->vow_terms_v1, VOW_TERMS_V1);
  EXPECT_EQ(p->keeper_office_chain_max_comms_per_period, 1000u);

  // The members are read before the length is judged; the array form alone leaves the
  // surplus to its caller.
  json::Value long_bad = prefix(222);
  // The array is now both too long and wrong at position 48. The type error wins, which shows that
  // elements are converted before the surplus is noticed.
  long_bad.as_array()[48] = J(R"("x")");
  EXPECT_EQ(read_error(long_bad), "invalid type: string \"x\", expected u8");
  // read_from_array accepts the same 222 elements that read_from_value refuses. A caller that uses
  // it directly has to check for surplus elements itself.
  EXPECT_TRUE(GenesisParams::read_from_array(prefix(222).as_array()));
  // Null is an element like any other: absent for an optional field, refused otherwise.
  json::Value nulls = prefix(221);
  // Position 57 holds the optional confidential_amounts_activation_ts. An explicit null empties
  // it, where the sealed value was 4102444800.
  nulls.as_array()[57] = json::Value();
  p = GenesisParams::read_from_value(nulls);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->confidential_amounts_activation_ts);
  // Position 57 is still null at this point, yet the error comes from position 11, the field that
  // is not optional.
  nulls.as_array()[11] = json::Value();
  EXPECT_EQ(read_error(nulls), "invalid type: null, expected i64");
}

// Covers the object form: defaults for omitted members, exact matching of names, and which error
// is reported when several apply.
TEST(GenesisParamsRead, ObjectForm) {
  auto p = GenesisParams::read_from_value(required_only());
  ASSERT_TRUE(p) << p.error();
  // Starts from the defaults and sets just the five required members, so the comparison also shows
  // that the remaining 216 fields were left at their defaults.
  GenesisParams expected;
  expected.public_sale_key = {1};
  expected.treasury_key = {};
  expected.humanity_key = {3, 4};
  expected.founder_authority_sunset_days = 10;
  expected.halt_authority_sunset_days = 20;
  EXPECT_TRUE(p->identical_to(expected));

  json::Value v = required_only();
  // Keys that name no field are ignored whatever they hold, including near-misses.
  for (const char* key : {"Unit_name", "unit-name", "unit_name ", "reserved_u64_00"}) testing::set(v, key, "{\"x\":[1.5]}");
  p = GenesisParams::read_from_value(v);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->unit_name, "QV");

  EXPECT_EQ(read_error(J("{}")), "missing field `public_sale_key`");
  v = required_only();
  // Two required members are missing and one is reported: treasury_key comes before
  // halt_authority_sunset_days in the record. Spelling does not decide it, since "halt" sorts
  // before "treasury".
  testing::erase(v, "treasury_key");
  testing::erase(v, "halt_authority_sunset_days");
  EXPECT_EQ(read_error(v), "missing field `treasury_key`");
  v = required_only();
  testing::erase(v, "founder_authority_sunset_days");
  testing::erase(v, "halt_authority_sunset_days");
  EXPECT_EQ(read_error(v), "missing field `founder_authority_sunset_days`");
  // The first faulty member in name order decides, ahead of a missing required member.
  v = J(R"({"unit_name":5,"genesis_timestamp":"x"})");
  EXPECT_EQ(read_error(v), "invalid type: string \"x\", expected i64");
}

// Sets one member at a time on an otherwise acceptable object and checks the conversion to the
// field's type. Many rows sit just past a limit: 4294967296 is one above u32, 9223372036854775808
// one above i64, and 256 one above u8. A number of the right kind but out of range gives "invalid
// value", the wrong kind gives "invalid type".
TEST(GenesisParamsRead, MemberConversions) {
  // Some rows need explaining. A u128 field takes 18446744073709551615 but not the next integer,
  // because JSON integers stop at 64 bits here and larger ones arrive as floating point. Map keys
  // are strings parsed as numbers, and an out-of-range key reports a column within the key text:
  // "-1" gives column 2, "4294967296" column 10. A bad key is refused before its value is looked
  // at, so {"one":{}} complains of the key, not of missing members.
  struct Case {
    const char* member;
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"network_magic", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"max_group_members", "16.0", "invalid type: floating point `16.0`, expected u64"},
      {"treasury_key", "[1,256]", "invalid value: integer `256`, expected u8"},
      {"treasury_key", "\"00ff\"", "invalid type: string \"00ff\", expected a sequence"},
      {"genesis_timestamp", "-1", nullptr},
      {"genesis_timestamp", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"comms_fee_floor_velkins", "-1", "invalid value: integer `-1`, expected u128"},
      {"comms_fee_floor_velkins", "18446744073709551615", nullptr},
      {"comms_fee_floor_velkins", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u128"},
      {"unit_precision", "\"6\"", "invalid type: string \"6\", expected u8"},
      {"unit_name", "null", "invalid type: null, expected a string"},
      {"genesis_cut", "1", "invalid type: integer `1`, expected a boolean"},
      {"pay_as_max_usd", "\"100\"", "invalid type: string \"100\", expected f64"},
      {"axioms", "null", nullptr},
      {"whitepaper_one_sha256", "null", nullptr},
      {"relic_media_schemes_enabled", "[70000]", "invalid value: integer `70000`, expected u16"},
      {"conservation_buckets", "[\"balances\",1]", "invalid type: integer `1`, expected a string"},
      {"kem_suites", R"({"x":"a"})", "invalid value: expected key to be a number in quotes"},
      {"kem_suites", R"({"1":5})", "invalid type: integer `5`, expected a string"},
      {"kem_suites", "[]", "invalid type: sequence, expected a map"},
      {"rate_versions", R"({"1":"x"})", "invalid type: string \"x\", expected u64"},
      {"balance_tier_thresholds_velkins", "{}", "invalid type: map, expected a sequence"},
      {"genesis_groups", "{}", "invalid type: map, expected a sequence"},
      {"genesis_accounts", "null", "invalid type: null, expected a sequence"},
      {"denominations", "[]", "invalid type: sequence, expected a map"},
      {"denominations", R"({"one":{}})", "invalid value: expected key to be a number in quotes"},
      {"denominations", R"({"1 ":{}})", "invalid value: expected key to be a number in quotes"},
      {"denominations", R"({"":{}})", "invalid value: expected key to be a number in quotes"},
      {"denominations", R"({"-1":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"denominations", R"({"4294967296":{}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"denominations", R"({"1.5":{}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"denominations", R"({"1":{"code":"QV","decimals":6}})", "missing field `open_to_new_instruments`"},
      {"denominations", R"({"1":["QV",6]})", "invalid length 2, expected struct DenominationEntry with 3 elements"},
      {"denominations", R"({"1":"QV"})", "invalid type: string \"QV\", expected struct DenominationEntry"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh object for each row, so a value set by one row cannot affect the next.
    json::Value v = required_only();
    testing::set(v, c.member, c.value);
    EXPECT_EQ(read_error(v), c.error ? c.error : "<accepted>") << c.member << " = " << c.value;
  }

  json::Value v = required_only();
  // An integer is accepted for a floating-point field and becomes 250.0. The reverse does not
  // hold: the table above refuses 16.0 for a u64.
  testing::set(v, "pay_as_max_usd", "250");
  testing::set(v, "relic_media_schemes_enabled", "[1,1,2]");
  // One entry is written as an array and one as an object, and both forms may occur in the same
  // map.
  testing::set(v, "denominations", R"({"10":["A",0,false],"2":{"code":"B","decimals":2,"open_to_new_instruments":true}})");
  auto p = GenesisParams::read_from_value(v);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->pay_as_max_usd, 250.0);
  // The input was [1,1,2]. The field is a set, so the duplicate is merged without an error.
  EXPECT_EQ(p->relic_media_schemes_enabled, (SchemeSet{1, 2}));
  ASSERT_EQ(p->denominations.size(), 2u);
  // Keys are ordered as numbers. As strings "10" would come before "2", so a map keyed by text
  // would fail here.
  EXPECT_EQ(p->denominations.begin()->first, 2u);

  // Only an object or an array can hold the parameters. Other JSON kinds are refused by the text
  // that names the whole struct, before any member is considered.
  for (const auto& [doc, error] : {std::pair{"null", "invalid type: null, expected struct GenesisParams"},
                                   std::pair{"true", "invalid type: boolean `true`, expected struct GenesisParams"},
                                   std::pair{"7", "invalid type: integer `7`, expected struct GenesisParams"},
                                   std::pair{"1.5", "invalid type: floating point `1.5`, expected struct GenesisParams"},
                                   std::pair{"\"x\"", "invalid type: string \"x\", expected struct GenesisParams"}})
    EXPECT_EQ(read_error(J(doc)), error) << doc;
}

// Reads one list field of the parameters and returns its error text.
template <class T>
std::string list_error(std::string_view text) {
  // Here the error is an object and needs to_string(), unlike read_from_value, whose error is
  // already text. Reading a vector rather than a single record also lets a row test what happens
  // when the outer value is not a list.
  auto r = json::from_value<std::vector<T>>(J(text));
  return r ? "<accepted>" : r.error().to_string();
}

// Checks the nested record types apart from GenesisParams. As in the main record, members present
// in an object are converted in name order, so a relic with two bad members reports holder_account
// before name. Missing members are reported in the record's own order: a time-lock without sender
// and memo reports sender. Unknown members are ignored in objects, but surplus elements in arrays
// are refused.
TEST(GenesisRecords, Refusals) {
  // An authority holds its kind as a member. The kind is judged first, so "custodian" is refused
  // even though the bad key 5 sorts before it. In array form the kind is removed before counting:
  // ["manifest_key"] has length 0 and ["manifest_key","a","b"] length 2. A customer policy is
  // instead an object whose single key names the variant, so {} and two keys are both refused, and
  // a bare "SingleSig" lacks its contents.
  struct Case {
    // Each row carries the reader for its record type as a plain function pointer, so instances of
    // list_error for different types fit in one table.
    std::string (*read)(std::string_view);
    const char* list;
    const char* error;  // nullptr: accepted
  } cases[] = {
      // relics and groups
      {list_error<GenesisRelic>, R"([{"name":"a","holder_account":"b","comment":1}])", nullptr},
      {list_error<GenesisRelic>, R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array"},
      {list_error<GenesisRelic>, R"([["a"]])", "invalid length 1, expected struct GenesisRelic with 2 elements"},
      {list_error<GenesisRelic>, R"([[]])", "invalid length 0, expected struct GenesisRelic with 2 elements"},
      {list_error<GenesisRelic>, R"([{"name":1,"holder_account":2}])", "invalid type: integer `2`, expected a string"},
      {list_error<GenesisRelic>, R"(["a"])", "invalid type: string \"a\", expected struct GenesisRelic"},
      {list_error<GenesisGroup>, R"([{"name":"g"}])", "missing field `dissolvable`"},
      {list_error<GenesisGroup>, R"([{"name":"g","dissolvable":"true"}])", "invalid type: string \"true\", expected a boolean"},
      // accounts and their authority
      {list_error<GenesisAccount>, R"([["keeper_office"]])", "invalid length 1, expected struct GenesisAccount with 2 elements"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"group":"g","kind":"genesis_group","note":1}}])", nullptr},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"kind":"genesis_group","key":"k"}}])", "missing field `group`"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"key":5,"kind":"custodian"}}])",
       "unknown variant `custodian`, expected `manifest_key` or `genesis_group`"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"kind":"ManifestKey"}}])",
       "unknown variant `ManifestKey`, expected `manifest_key` or `genesis_group`"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"key":"k"}}])", "missing field `kind`"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"kind":7}}])", "invalid type: integer `7`, expected variant identifier"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":{"kind":"manifest_key","key":5}}])", "invalid type: integer `5`, expected a string"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":[]}])", "missing field `kind`"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":["manifest_key"]}])",
       "invalid length 0, expected struct variant GenesisAccountAuthority::ManifestKey with 1 element"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":["genesis_group"]}])",
       "invalid length 0, expected struct variant GenesisAccountAuthority::GenesisGroup with 1 element"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":["manifest_key","a","b"]}])", "invalid length 2, expected 1 element in sequence"},
      {list_error<GenesisAccount>, R"([{"name":"a","authority":"founder_key"}])",
       "invalid type: string \"founder_key\", expected internally tagged enum GenesisAccountAuthority"},
      // customers and their policy
      {list_error<CustomerAllocation>, R"([["a",1,{"SingleSig":{"public_key":[]}},4]])", "invalid length 4, expected fewer elements in array"},
      {list_error<CustomerAllocation>, R"([{"account_id":5,"balance_velkins":-1}])", "invalid type: integer `5`, expected a string"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":-1}])", "invalid value: integer `-1`, expected u64"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":"100"}])", "invalid type: string \"100\", expected u64"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":{}}])",
       "invalid value: map, expected map with a single key"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":{"SingleSig":{"public_key":[]},"Group":{}}}])",
       "invalid value: map, expected map with a single key"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":7}])", "invalid type: integer `7`, expected string or map"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":"SingleSig"}])",
       "invalid type: unit variant, expected struct variant"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":"Quorum"}])",
       "unknown variant `Quorum`, expected one of `SingleSig`, `MultiSig`, `Group`, `HybridSig`"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":{"Group":[1]}}])",
       "invalid type: sequence, expected struct variant"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":{"MultiSig":{"spend_threshold":1,"public_keys":[]}}}])",
       "missing field `admin_threshold`"},
      {list_error<CustomerAllocation>, R"([{"account_id":"a","balance_velkins":1,"auth_policy":{"MultiSig":{"spend_threshold":9,"admin_threshold":9,"public_keys":[]}}}])",
       nullptr},
      {list_error<CustomerAllocation>,
       R"([{"account_id":"a","balance_velkins":1,"auth_policy":{"HybridSig":{"public_key":[],"classical":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}])",
       "invalid length 31, expected an array of length 32"},
      {list_error<CustomerAllocation>,
       R"([{"account_id":"a","balance_velkins":1,"auth_policy":{"Group":{"group_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}])",
       "invalid length 33, expected fewer elements in array"},
      // preserved time-locks
      {list_error<PreservedTimelock>, R"([{"recipient":"b","amount_velkins":1,"unlock_at":2}])", "missing field `sender`"},
      {list_error<PreservedTimelock>, R"([{"sender":"a","recipient":"b","amount_velkins":1,"unlock_at":-2}])", "missing field `memo`"},
      {list_error<PreservedTimelock>, R"([{"sender":"a","recipient":"b","amount_velkins":1,"unlock_at":-2,"memo":""}])", nullptr},
      {list_error<PreservedTimelock>, R"([{"sender":"a","recipient":"b","amount_velkins":-1,"unlock_at":2,"memo":""}])",
       "invalid value: integer `-1`, expected u64"},
      {list_error<PreservedTimelock>, R"([["a","b",1,9223372036854775808,""]])", "invalid value: integer `9223372036854775808`, expected i64"},
      // allow-list rows and their asset
      {list_error<AnchorAllowlistEntry>, R"([[2,1,1],{"chain_id":1,"network":1,"binding_scheme":1,"asset":""}])", nullptr},
      {list_error<AnchorAllowlistEntry>, R"([[2,1]])", "invalid length 2, expected struct AnchorAllowlistEntry with 4 elements"},
      {list_error<AnchorAllowlistEntry>, R"([[2,1,1,"",0]])", "invalid length 5, expected fewer elements in array"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":2,"binding_scheme":1}])", "missing field `network`"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":4294967296,"network":1,"binding_scheme":1}])", "invalid value: integer `4294967296`, expected u32"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":-1,"network":1,"binding_scheme":1}])", "invalid value: integer `-1`, expected u32"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":256,"binding_scheme":1}])", "invalid value: integer `256`, expected u8"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":65536}])", "invalid value: integer `65536`, expected u16"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1.0}])", "invalid type: floating point `1.0`, expected u16"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":"00FF"}])",
       "anchor_allowlist asset must be LOWERCASE hex — one value, one spelling"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":"aG"}])",
       "anchor_allowlist asset must be LOWERCASE hex — one value, one spelling"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":"\u00c9\u00c9"}])",
       "anchor_allowlist asset must be LOWERCASE hex — one value, one spelling"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":"abc"}])", "Odd number of digits"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":"zz"}])", "Invalid character 'z' at position 0"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":"0g"}])", "Invalid character 'g' at position 1"},
      {list_error<AnchorAllowlistEntry>, R"([{"chain_id":1,"network":1,"binding_scheme":1,"asset":5}])", "invalid type: integer `5`, expected a string"},
      {list_error<AnchorAllowlistEntry>, R"({})", "invalid type: map, expected a sequence"},
  };
  // For an asset, upper case is looked for first, then an odd length, then bad digits. So "aG"
  // gets the lowercase message although G is no hex digit, "abc" is refused for its length, and
  // "0g" names position 1. Reading checks shape, not sense: the MultiSig row with thresholds of 9
  // and no keys is accepted.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.list), c.error ? c.error : "<accepted>") << c.list;
}

// Checks that different spellings of a record give equal values, and where equality is strict:
// byte length and list order both count.
TEST(GenesisRecords, EquivalentForms) {
  // An authority is the same whichever member comes first, and as an array.
  const auto authority = [](std::string_view text) { return json::from_value<GenesisAccountAuthority>(J(text)); };
  EXPECT_EQ(authority(R"({"group":"g","kind":"genesis_group"})"), authority(R"(["genesis_group","g"])"));
  EXPECT_EQ(authority(R"({"kind":"manifest_key","key":"founder_key"})"), authority(R"(["manifest_key","founder_key"])"));
  EXPECT_EQ(json::from_value<GenesisRelic>(J(R"(["a","b"])")), json::from_value<GenesisRelic>(J(R"({"name":"a","holder_account":"b"})")));

  // Three ways to write a row: an object without asset, an array with one, and an array with an
  // empty one. Leaving the asset out and writing "" both give an empty byte list, so the two
  // cannot be told apart after reading.
  auto rows = json::from_value<std::vector<AnchorAllowlistEntry>>(
      J(R"([{"chain_id":2,"network":1,"binding_scheme":1},[1,1,1,"00ff"],[1,1,1,""]])"));
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[0].asset.empty());
  EXPECT_EQ((*rows)[1].asset, (Bytes{0x00, 0xff}));
  EXPECT_TRUE((*rows)[2].asset.empty());
  EXPECT_EQ(debug_string(AnchorAllowlistEntry{2, 1, 1, {}}), "AnchorAllowlistEntry { chain_id: 2, network: 1, binding_scheme: 1, asset: [] }");
  // Bytes are printed in decimal, so an asset read from "0aff" would appear as [10, 255].
  EXPECT_EQ(debug_string(AnchorAllowlistEntry{1, 1, 1, {10, 255}}), "AnchorAllowlistEntry { chain_id: 1, network: 1, binding_scheme: 1, asset: [10, 255] }");
  // The values differ only in length, so a comparison that looked at the shared prefix alone would
  // treat them as equal.
  EXPECT_NE((AnchorAllowlistEntry{1, 1, 1, {0}}), (AnchorAllowlistEntry{1, 1, 1, {0, 0}}));
  // Order matters in lists; maps compare as maps.
  auto groups = [](std::string_view text) { return json::from_value<std::vector<GenesisGroup>>(J(text)); };
  EXPECT_NE(groups(R"([["a",true],["b",false]])"), groups(R"([["b",false],["a",true]])"));
}

// derive_genesis_params reads the document again and requires the result to match the record it
// was given. A document that cannot be read is refused with the reader's text behind a prefix; one
// that reads to different values is refused with a single fixed text that does not name the field.
TEST(DeriveGenesisParams, BothReadingsMustAgree) {
  const json::Value sealed = sealed_copy();
  auto supplied = GenesisParams::read_from_value(sealed);
  ASSERT_TRUE(supplied);
  EXPECT_EQ(refusal(derive_genesis_params(*supplied, sealed)), "<accepted>");

  EXPECT_EQ(refusal(derive_genesis_params(*supplied, J(R"("x")"))),
            "cannot derive typed parameters from genesis document: invalid type: string \"x\", expected struct GenesisParams");
  EXPECT_EQ(refusal(derive_genesis_params(*supplied, J("7"))),
            "cannot derive typed parameters from genesis document: invalid type: integer `7`, expected struct GenesisParams");
  json::Array long_form = sealed_as_array();
  // Adds one null to the 221 elements. The document is refused for its length, so derivation
  // applies the check that read_from_array leaves to its caller.
  long_form.push_back(json::Value());
  EXPECT_EQ(refusal(derive_genesis_params(*supplied, json::Value(std::move(long_form)))),
            "cannot derive typed parameters from genesis document: invalid length 222, expected fewer elements in array");

  const std::string differ = "typed genesis parameters differ from the supplied genesis document; refusing initialization";
  GenesisParams changed = *supplied;
  // Flips one bit of one byte while the document stays unchanged. The index is valid because the
  // sealed key is 1312 bytes long.
  changed.treasury_key[7] ^= 1;
  EXPECT_EQ(refusal(derive_genesis_params(changed, sealed)), differ);
  // The float compares bit for bit: 0.0 and -0.0 differ.
  json::Value zero = sealed;
  // The record is read again from the edited document and accepted first, so the refusal that
  // follows can come only from the sign of the zero. The operator == treats 0.0 and -0.0 as equal
  // and would miss it.
  testing::set(zero, "pay_as_max_usd", "0.0");
  auto from_zero = GenesisParams::read_from_value(zero);
  ASSERT_TRUE(from_zero);
  EXPECT_EQ(refusal(derive_genesis_params(*from_zero, zero)), "<accepted>");
  changed = *from_zero;
  changed.pay_as_max_usd = -0.0;
  EXPECT_EQ(refusal(derive_genesis_params(changed, zero)), differ);
}

// Calls the functions that build these errors directly, to fix their texts without needing a
// manifest that triggers them.
TEST(EmissionCurveErrors, Texts) {
  EXPECT_EQ(emission_curve_schedule_error(200, "weights do not sum").message(),
            "genesis manifest invalid (must be ASCII-only, no floats in hashed set): sealed emission curve is not a legal "
            "schedule over 200 periods: weights do not sum");
  // Wrapping the bare error in std::unexpected lets refusal() read it as it reads a failed
  // derivation. The arguments appear in the text in order: name, index, then value, here one above
  // the u32 limit.
  EXPECT_EQ(refusal(std::unexpected(emission_curve_param_range_error("emission_curve_v1_params", 2, 4294967296))),
            "`emission_curve_v1_params`[2] = 4294967296 does not fit in u32.");
  const json::Array params = J("[2, 1.5, 6, 3]").as_array();
  // This function gets the whole array and an index and quotes the element itself: index 1 of [2,
  // 1.5, 6, 3] is 1.5. Indexes count from zero.
  EXPECT_EQ(refusal(std::unexpected(emission_curve_param_type_error("emission_curve_v1_params", params, 1))),
            "`emission_curve_v1_params`[1] is not a non-negative integer: 1.5. The curve parameters are u32 and this chain "
            "has ruled floats out of consensus.");
}

}  // namespace
}  // namespace tesmir::genesis
