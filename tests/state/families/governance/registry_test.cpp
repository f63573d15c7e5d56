// The governance registries: the identifier, schema and value rules as tables; the preparation
// overlay and its commit; and GovernanceRegistryWrite through signed transactions on the
// development genesis (Define, Upsert under each rule, the qvtag registry, Remove and the
// asymmetric sunset).
#include <gtest/gtest.h>

#include <functional>

#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/registry_host.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/families/verifiers/verifiers.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/records/governance/registry.hpp"

namespace tesmir::engine::testing {
namespace {

namespace at = attribute_type;
namespace av = attribute_value;

// Attributes are optional unless the caller says otherwise, so the `true` in a schema below marks
// each required one.
AttributeDef def(std::string name, AttributeType ty, bool required = false) { return {std::move(name), std::move(ty), required}; }
// Builds the write rule in the one shape a schema accepts: named `_authority`, required, and with
// a single alternative.
AttributeDef rule(std::string r) { return def("_authority", at::OneOf{{std::move(r)}}, true); }
// The validators return nullopt for acceptance and a reason otherwise. Mapping nullopt to the
// empty string lets one `want` column hold both outcomes.
std::string reason_of(const std::optional<std::string>& r) { return r.value_or(""); }

TEST(RegistryWritesRules, SegmentQvtagAndValueRules) {
  struct Case {
    const char* name;
    std::optional<std::string> got;
    std::string want;  // empty: accepted
  };
  // Most bounds are tested on both sides, as with 32 and 33 bytes for an id. Some rows fix the
  // order of checks: "zzz" is both too long and outside the charset and is reported for its
  // length, and "-" is reported as a leading hyphen, not a trailing one. Underscores are allowed
  // inside a segment but not in a qvtag. Charsets print as decimal byte lists, so 'a' and 'b'
  // appear as [97, 98].
  const Case cases[] = {
      {"id of 32 bytes", validate_registry_segment(std::string(32, 'a'), 32), ""},
      {"id of 33 bytes", validate_registry_segment(std::string(33, 'a'), 32), "33 bytes, the bound is 32"},
      {"member of 64 bytes", validate_registry_segment(std::string(64, '0'), 64), ""},
      {"empty segment", validate_registry_segment("", 32), "empty"},
      {"upper-case id", validate_registry_segment("aBc", 32), "byte 0x42 is outside the segment charset [a-z0-9_-]"},
      {"trailing underscore", validate_registry_segment("ab_", 32), "trailing separator"},
      {"leading hyphen", validate_registry_segment("-ab", 32), "leading separator"},
      {"qvtag of 20", validate_qvtag_name(std::string(20, 'z')), ""},
      {"qvtag of 21", validate_qvtag_name(std::string(21, 'z')), "21 bytes, the bound is 20"},
      {"qvtag upper-case A", validate_qvtag_name("Alice"),
       "byte 0x41 is outside the canonical set [a-z0-9-]; uppercase and non-ASCII are REFUSED rather than folded"},
      {"qvtag underscore", validate_qvtag_name("a_b"),
       "byte 0x5f is outside the canonical set [a-z0-9-]; uppercase and non-ASCII are REFUSED rather than folded"},
      {"qvtag single digit", validate_qvtag_name("7"), ""},
      {"qvtag single hyphen", validate_qvtag_name("-"), "leading hyphen"},
      {"qvtag trailing hyphen", validate_qvtag_name("ab-"), "trailing hyphen"},
      {"qvtag double hyphen", validate_qvtag_name("a--b"), "consecutive hyphens"},
      {"I64 for U64", check_attribute_value(at::U64{}, av::I64{-7}),
       "type mismatch: the schema declares U64 and the value is I64(-7)"},
      {"AccountId for Bytes32", check_attribute_value(at::Bytes32{}, av::AccountId{filled(0)}),
       "type mismatch: the schema declares Bytes32 and the value is AccountId(" + AccountId{filled(0)}.debug() + ")"},
      {"a 1312-byte key in Bytes 2048", check_attribute_value(at::Bytes{2048}, av::Bytes{Bytes(1312, 1)}), ""},
      {"Bytes over its bound", check_attribute_value(at::Bytes{2}, av::Bytes{Bytes{1, 2, 3}}),
       "3 bytes, the declared max_len is 2"},
      {"String at its bound", check_attribute_value(at::String{Bytes{'a', 'b'}, 4}, av::String{"abba"}), ""},
      {"String too long and outside the charset", check_attribute_value(at::String{Bytes{'a', 'b'}, 2}, av::String{"zzz"}),
       "3 bytes, the declared max_len is 2"},
      {"String outside the charset", check_attribute_value(at::String{Bytes{'a', 'b'}, 4}, av::String{"abc"}),
       "byte 0x63 is outside the charset this attribute declared"},
      {"OneOf in another case", check_attribute_value(at::OneOf{{"red", "blue"}}, av::OneOf{"Red"}),
       "'Red' is not one of the 2 declared alternatives"},
      {"String type text", check_attribute_value(at::String{Bytes{'a', 'b'}, 32}, av::U64{7}),
       "type mismatch: the schema declares String { charset: [97, 98], max_len: 32 } and the value is U64(7)"},
      {"Bytes type text", check_attribute_value(at::Bytes{2048}, av::String{"q\""}),
       "type mismatch: the schema declares Bytes { max_len: 2048 } and the value is String(\"q\\\"\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(c.got), c.want) << c.name;
}

TEST(RegistryWritesRules, SchemaRules) {
  // Returns n attributes in total, the write rule included: many(16) is the rule plus a1 to a15.
  // The rule therefore counts towards the bound of 16. The numbered names keep the duplicate check
  // out of the way.
  const auto many = [](std::size_t n) {
    std::vector<AttributeDef> out{rule("self")};
    for (std::size_t i = 1; i < n; ++i) out.push_back(def("a" + std::to_string(i), at::Bool{}));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<AttributeDef> attributes;
    std::string want;
  };
  // The type is judged apart from the name: U64 has no alternatives to look a scope up in, so this
  // text differs from the one for an unknown scope.
  const std::string scope_typed = "`_attest_scope` must be declared as OneOf with exactly one alternative naming an "
                                  "AccreditationScope, and it is U64";
  // Rows with more than one fault fix which is reported. In "the rule twice" the second
  // `_authority` is also optional and of the wrong type, yet the duplicate is named. The two
  // reserved names differ: `_authority` must be required, while `_attest_scope` may be optional.
  // The scope and the rule are also checked against each other, so "attested" without a scope and
  // "self" with one are both refused. The ranges have both ends excluded at 0 and one past the
  // maximum for Bytes and for OneOf.
  const Case cases[] = {
      {"sixteen with the rule", many(16), ""},
      {"seventeen", many(17), "17 attributes declared, the bound is 16"},
      {"none", {}, "no attributes declared, so not even the reserved `_authority` rule is present and the registry "
                   "would have no write rule at all"},
      {"the rule twice", {rule("self"), def("_authority", at::U64{}, false)}, "attribute '_authority' is declared twice"},
      {"an optional rule", {def("_authority", at::OneOf{{"self"}}, false)},
       "`_authority` is declared optional; the write rule is not optional"},
      {"two rules", {def("_authority", at::OneOf{{"self", "governance"}}, true)},
       "`_authority` declares 2 alternatives; exactly one is required, because a registry that names two write rules "
       "has named none"},
      {"an unknown rule", {rule("anyone")},
       "'anyone' is not a write-authority rule; the rules are 'self' (the subject signs its own row), 'attested' (self "
       "plus a live accredited-verifier attestation) and 'governance'"},
      {"an optional scope", {rule("attested"), def("_attest_scope", at::OneOf{{"EntityControl"}}, false)}, ""},
      {"a scope in lower case", {rule("attested"), def("_attest_scope", at::OneOf{{"entitycontrol"}}, true)},
       "'entitycontrol' names no AccreditationScope variant. Resolved at Define and not at Upsert, because Define "
       "happens once and an unresolvable scope stored here would refuse every write to this registry for the life of "
       "the chain"},
      {"a scope of another type", {rule("attested"), def("_attest_scope", at::U64{}, true)}, scope_typed},
      {"another reserved name", {rule("self"), def("_x", at::Bool{})},
       "'_x' is reserved. The `_` prefix is reserved for declarations this handler rules on, and the only two a Define "
       "may carry are `_authority` and `_attest_scope`"},
      {"an upper-case name", {rule("self"), def("Name", at::Bool{})},
       "attribute name 'Name' must be 1..=32 bytes of [a-z0-9_] and must not start with `_`"},
      {"Bytes 2049", {rule("self"), def("k", at::Bytes{2049})},
       "attribute 'k' declares Bytes max_len 2049; the admissible range is 1..=2048, which admits an ML-DSA-44 key at "
       "1312"},
      {"Bytes 0", {rule("self"), def("k", at::Bytes{0})},
       "attribute 'k' declares Bytes max_len 0; the admissible range is 1..=2048, which admits an ML-DSA-44 key at 1312"},
      {"String 257", {rule("self"), def("s", at::String{Bytes{'a'}, 257})},
       "attribute 's' declares String max_len 257; the admissible range is 1..=256"},
      {"an empty charset", {rule("self"), def("s", at::String{Bytes{}, 8})},
       "attribute 's' declares an EMPTY charset, which admits no string at all — a field no value can satisfy is a "
       "required field that can never be supplied"},
      {"a non-ASCII charset byte", {rule("self"), def("s", at::String{Bytes{'a', 0xc3}, 8})},
       "attribute 's' declares a non-ASCII byte in its charset. The type's own doc calls this an ASCII byte set; a "
       "continuation byte in an allowlist admits half a character"},
      {"no alternatives", {rule("self"), def("o", at::OneOf{})},
       "attribute 'o' declares 0 alternatives; the admissible range is 1..=32"},
      {"thirty-three alternatives", {rule("self"), def("o", at::OneOf{std::vector<std::string>(33, "x")})},
       "attribute 'o' declares 33 alternatives; the admissible range is 1..=32"},
      {"a repeated alternative", {rule("self"), def("o", at::OneOf{{"x", "x"}})},
       "attribute 'o' declares the alternative 'x' twice"},
      {"no rule", {def("a", at::Bool{})},
       "no `_authority` declaration. A registry whose write rule is unstated is one whose FIRST Upsert chooses it, so "
       "the schema is refused rather than defaulted"},
      {"attested without a scope", {rule("attested")},
       "authority 'attested' requires a `_attest_scope` declaration: 'an accredited verifier attested something' is "
       "not an authority until the something is named, and a verifier accredited for one scope attesting another is "
       "what scoping exists to refuse"},
      {"a scope nothing reads", {rule("self"), def("_attest_scope", at::OneOf{{"Age"}}, true)},
       "a `_attest_scope` is declared but the authority is 'self', which consults no attestation. A declaration "
       "nothing reads reads as a check nothing performs"},
  };
  for (const auto& c : cases) {
    // Success carries nothing to compare, so it becomes the empty string, as in the table above.
    auto got = check_registry_schema(c.attributes);
    EXPECT_EQ(got ? std::string{} : got.error(), c.want) << c.name;
  }
}

// ---- the overlay

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A preparation collects writes over the store without touching it. Its set holds the pending
// writes and the store values they were based on; the commit compares those values with the store
// first and then applies the writes. The test follows one set to a good commit, then another
// through a stale refusal.
TEST(RegistryOverlay, ReadsItsOwnWritesAndCommitsInKeyOrderUnlessStale) {
  World w;
  // Seeds the store before the preparation exists, so that the value it observes is "old" and
  // differs from the two pending ones.
  store_meta(*w.db, "reg/row/r/x", b("old"));
  {
    RegistryPreparation prep(*w.db);
    ASSERT_TRUE(prep.put("reg/row/r/x", "one"));
    ASSERT_TRUE(prep.put("reg/row/r/x", "two"));
    EXPECT_EQ(prep.read("reg/row/r/x").value(), b("two")) << "a pending value, not the store's";
    // The store has no such key. The removal is still a pending write: the read answers nullopt
    // from the overlay, and the key appears in the undo log after the commit.
    ASSERT_TRUE(prep.remove("reg/acct/r/y"));
    EXPECT_EQ(prep.read("reg/acct/r/y").value(), std::nullopt);
    ASSERT_TRUE(prep.put("reg/acct/r/z", "index"));
    auto set = prep.take();
    // The one explicit read of this key came after the puts and was answered from the overlay, so
    // it was the first put that recorded "old". Without that record an overwritten key could
    // change unnoticed before the commit.
    EXPECT_EQ(set.reads.at("reg/row/r/x"), b("old")) << "the value first observed";
    EXPECT_FALSE(commit_registry_writes(*w.db, set)) << "outside a bracket";
    // The commit outside a bracket was refused without using up the set, which is passed again
    // here unchanged.
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(commit_registry_writes(*w.db, set));
    // Taken while the bracket is still open, since the undo entries belong to it.
    const auto log = w.db->undo_log_snapshot();
    ASSERT_TRUE(log);
    std::vector<std::string> order;
    // Keeps the entries of the meta tree, in the order in which they were logged. The two puts on
    // "reg/row/r/x" give one entry, so the overlay writes the final value just once.
    for (const auto& e : *log)
      if (e.tree == state::Tree::meta) order.emplace_back(e.key.begin(), e.key.end());
    EXPECT_EQ(order, (std::vector<std::string>{"reg/acct/r/y", "reg/acct/r/z", "reg/row/r/x"}))
        << "ascending key order, not the order they were made in";
    ASSERT_TRUE(w.db->commit_atomic());
    EXPECT_EQ(w.db->get_meta("reg/row/r/x").value(), b("two"));
  }
  // A put then a removal commits as the removal; a key only read that changed makes it stale.
  RegistryPreparation prep(*w.db);
  // This key is read and not written. The read alone puts it in the set, so the commit depends on
  // it too.
  ASSERT_TRUE(prep.read("registry/v1/schema_epoch"));
  ASSERT_TRUE(prep.put("reg/row/r/x", "three"));
  ASSERT_TRUE(prep.remove("reg/row/r/x"));
  auto set = prep.take();
  // Changes the key in the store after the preparation has seen it, which makes the set stale
  // although none of its writes touch this key.
  store_meta(*w.db, "registry/v1/schema_epoch", b("4"));
  ASSERT_TRUE(w.db->begin_atomic());
  auto stale = commit_registry_writes(*w.db, set);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "registry preparation became stale");
  ASSERT_TRUE(w.db->rollback_atomic());
  // Replacing the recorded value with the present one is enough for the same set to commit. The
  // check compares values at commit time; no version or time stamp is involved.
  set.reads["registry/v1/schema_epoch"] = b("4");
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(commit_registry_writes(*w.db, set));
  ASSERT_TRUE(w.db->commit_atomic());
  EXPECT_EQ(w.db->get_meta("reg/row/r/x").value(), std::nullopt);
  // Nothing read and nothing written commits inside a bracket and writes nothing.
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(commit_registry_writes(*w.db, {}));
  // Read before the commit closes the bracket, as the log is above.
  EXPECT_EQ(w.db->undo_log_snapshot()->size(), 0u);
  ASSERT_TRUE(w.db->commit_atomic());
}

// ---- the verb

Action write(RegistryOp op, std::optional<Bytes> ext = std::nullopt) {
  GovernanceRegistryWrite g;
  g.op = std::move(op);
  // Three forms of `ext` matter to the tests: absent and empty are accepted, while one byte is
  // refused.
  g.ext = std::move(ext);
  return Action(std::move(g));
}
RegistryOp define_op(std::string id, std::vector<AttributeDef> attrs) { return registry_op::Define{std::move(id), std::move(attrs)}; }
// Attributes are a list of pairs and not a map, so a case can supply one name twice and a stored
// row can keep the order given.
RegistryOp upsert_op(std::string id, std::string member, std::vector<std::tuple<std::string, AttributeValue>> attrs = {}) {
  return registry_op::Upsert{std::move(id), std::move(member), std::move(attrs)};
}
RegistryOp remove_op(std::string id, std::string member) { return registry_op::Remove{std::move(id), std::move(member)}; }

// The refused writes are placed around the good one so that the epoch shows their effect: it is
// absent before the first Define, 1 after it, and still 1 after two more attempts fail.
TEST(RegistryWrites, DefineWritesTheSchemaAndRaisesTheEpochOnce) {
  GovWorld w;
  const RegistryOp op = define_op(
      "venues", {rule("self"), def("name", at::String{Bytes{'a', 'b'}, 32}, true), def("key", at::Bytes{2048}),
                 def("kind", at::OneOf{{"hall", "yard"}})});
  // The governance key signs, so the single extension byte is the one reason for the refusal; the
  // error gives its length, 1.
  auto ext = w.gov_run({write(op, Bytes{9})}, w.next());
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error(), TesmirError::ReservedVerbExtensionForbidden("GovernanceRegistryWrite", 1));
  auto stranger = w.run(w.keys.at(1), {write(op)}, w.next());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::GovernanceAuthorityMismatch());
  EXPECT_FALSE(w.has("registry/v1/schema_epoch"));

  const Timestamp n = w.next();
  // An extension that is present but empty is accepted, and the schema is the same as in the two
  // refused attempts.
  ASSERT_EQ(message_of(w.gov_run({write(op, Bytes{})}, n)), "ok");
  // The reserved rule is lifted out of the attribute list into "authority", and "attest_scope" is
  // null because none was declared. The other attributes stay in the order of the Define, and
  // `defined_at` is the date of the transaction, which is why n is kept.
  EXPECT_EQ(w.meta("reg/schema/venues"),
            R"({"authority":"self","attest_scope":null,"attributes":[{"name":"name","ty":{"String":{"charset":[97,98],"max_len":32}},"required":true},{"name":"key","ty":{"Bytes":{"max_len":2048}},"required":false},{"name":"kind","ty":{"OneOf":{"allowed":["hall","yard"]}},"required":false}],"defined_at":)" +
                std::to_string(n) + "}");
  EXPECT_EQ(w.meta("registry/v1/schema_epoch"), "1");
  // The second Define differs in its rule and is refused by the id alone, so a defined schema
  // cannot be replaced this way.
  auto again = w.gov_run({write(define_op("venues", {rule("governance")}))}, w.next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TesmirError::GovernanceRegistryAlreadyDefined(ErrorText("venues")));
  auto upper = w.gov_run({write(define_op("Venues", {rule("self")}))}, w.next());
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(),
            "registry 'Venues' has invalid id: byte 0x56 is outside the segment charset [a-z0-9_-]");
  EXPECT_EQ(w.meta("registry/v1/schema_epoch"), "1");
  // 4294967295 is the largest 32-bit value, so the next Define cannot raise the epoch. It must
  // fail as a whole: the last check finds no schema row for "other".
  w.put("registry/v1/schema_epoch", "4294967295");
  auto overflow = w.gov_run({write(define_op("other", {rule("self")}))}, w.next());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "registry schema epoch overflow");
  EXPECT_FALSE(w.has("reg/schema/other"));
}

// "clubs" lets an account write its own row, "seats" leaves the writing to the governance key. The
// refused upserts run first, while "chess" is still free, so that none of them can be refused for
// a taken member.
TEST(RegistryWrites, UpsertUnderEachRuleAndRemove) {
  GovWorld w;
  const DevKey& alice = w.keys.at(1);
  const DevKey& bob = w.keys.at(2);
  // `size` is required and `motto` optional; the charset of `motto` holds just 'o' and 'k', so
  // "ok" is a value that fits.
  ASSERT_EQ(message_of(w.gov_run({write(define_op("clubs", {rule("self"), def("size", at::U64{}, true),
                                                             def("motto", at::String{Bytes{'o', 'k'}, 8})}))},
                                 w.next())),
            "ok");
  // `n` is optional, so the upsert without attributes further down has nothing missing and is
  // refused for its signer.
  ASSERT_EQ(message_of(w.gov_run({write(define_op("seats", {rule("governance"), def("n", at::U64{})}))}, w.next())), "ok");
  auto undefined = w.run(alice, {write(upsert_op("nope", "BAD"))}, w.next());
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error(), TesmirError::GovernanceRegistryUndefined(ErrorText("nope")))
      << "undefined before the member key is judged";
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, AttributeValue>> attrs;
    std::string error;
  };
  // Several rows break two rules and fix which one answers. The repeated "zz" is also undeclared,
  // and the repetition is named. A lone "zz" without `size` is refused for the missing `size`;
  // with `size` present it is refused as undeclared. The row naming bob has a valid `size`, so the
  // subject is its one fault.
  const Case cases[] = {
      {"a repeated entry", {{"zz", av::U64{1}}, {"zz", av::U64{2}}},
       "registry 'clubs' rejected attribute 'zz': supplied twice; which of the two a row stored would depend on list "
       "order, and the order is not part of the schema"},
      {"a subject of raw bytes", {{"_subject", av::Bytes32{filled(1)}}},
       "registry 'clubs' rejected attribute '_subject': must be an AccountId and is Bytes32([" + [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += i ? ", 1" : "1";
         return s;
       }() + "]). Distinct from Bytes32 so that naming a subject by raw bytes is a type error rather than a coincidence"},
      {"another account's row", {{"_subject", av::AccountId{bob.id.bytes}}, {"size", av::U64{1}}},
       "registry 'clubs' rule 'self' refuses sender '" + alice.id.to_b58() + "': the payload names " + bob.id.to_b58() +
           " as the subject. Under this rule the sender IS the subject, so a `_subject` naming anyone else is a write "
           "to another account's row wearing a self-write's authority"},
      {"a required attribute missing, before an undeclared one", {{"zz", av::U64{1}}},
       "registry 'clubs' rejected attribute 'size': declared required by the schema and absent from the payload"},
      {"an undeclared attribute", {{"size", av::U64{1}}, {"zz", av::U64{1}}},
       "registry 'clubs' rejected attribute 'zz': not declared by this registry's schema. An undeclared attribute is a "
       "field with no type, no bound and no reader"},
      {"an ill-typed value", {{"size", av::I64{-1}}},
       "registry 'clubs' rejected attribute 'size': type mismatch: the schema declares U64 and the value is I64(-1)"},
  };
  // Each case is signed by alice at a fresh time and compared by full text, since the wording
  // carries the registry, the attribute and the reason.
  for (const auto& c : cases) {
    auto r = w.run(alice, {write(upsert_op("clubs", "chess", c.attrs))}, w.next());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Kept because the row records the date of its first write, which the second write must
  // preserve.
  const Timestamp n = w.next();
  // Under "self" a `_subject` that names the sender is allowed. It decides the owner and is not
  // stored among the attributes, as the row below shows.
  ASSERT_EQ(message_of(w.run(alice, {write(upsert_op("clubs", "chess", {{"_subject", av::AccountId{alice.id.bytes}},
                                                                        {"size", av::U64{3}}, {"motto", av::String{"ok"}}}))},
                             n)),
            "ok");
  // The common start of the row, up to the attributes. Both comparisons use it, so the second one
  // also proves that `registered_at` did not move to the date of the update.
  const std::string row = R"({"account_id":")" + alice.id.to_b58() + R"(","registered_at":)" + std::to_string(n) +
                          R"(,"attestation":null,"attributes":)";
  EXPECT_EQ(w.meta("reg/row/clubs/chess"), row + R"([["size",{"U64":3}],["motto",{"String":"ok"}]]})");
  // The update leaves out `motto`, and the stored row then has none: an upsert replaces the whole
  // list and does not merge into it.
  ASSERT_EQ(message_of(w.run(alice, {write(upsert_op("clubs", "chess", {{"size", av::U64{4}}}))}, w.next())), "ok");
  EXPECT_EQ(w.meta("reg/row/clubs/chess"), row + R"([["size",{"U64":4}]]})") << "registered_at kept, attributes replaced";
  // The attributes are valid and bob would be writing as himself; the member key already belongs
  // to alice, and the error names her.
  auto taken = w.run(bob, {write(upsert_op("clubs", "chess", {{"size", av::U64{1}}}))}, w.next());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), TesmirError::GovernanceRegistryMemberTaken(ErrorText("clubs"), ErrorText("chess"),
                                                                      ErrorText(alice.id.to_b58())));
  // Under "governance" the authority writes any account's row; nobody else may.
  auto not_gov = w.run(alice, {write(upsert_op("seats", "s1"))}, w.next());
  ASSERT_FALSE(not_gov);
  EXPECT_EQ(not_gov.error(), TesmirError::GovernanceAuthorityMismatch());
  // Here `_subject` may name another account: the governance key signs, but the row belongs to
  // bob. The same field naming another account was refused under "self".
  ASSERT_EQ(message_of(w.gov_run({write(upsert_op("seats", "s1", {{"_subject", av::AccountId{bob.id.bytes}},
                                                                  {"n", av::U64{9}}}))},
                                 w.next())),
            "ok");
  EXPECT_NE(w.meta("reg/row/seats/s1").find(bob.id.to_b58()), std::string::npos);
  // Remove: the authority only, a member that exists only.
  auto by_alice = w.run(alice, {write(remove_op("clubs", "chess"))}, w.next());
  // Alice owns this row and still may not remove it; the right to update does not include removal.
  ASSERT_FALSE(by_alice);
  auto unknown = w.gov_run({write(remove_op("clubs", "go"))}, w.next());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), TesmirError::GovernanceRegistryMemberUnknown(ErrorText("clubs"), ErrorText("go")));
  // The same removal that alice was refused succeeds for the governance key, so the row was still
  // there until now.
  ASSERT_EQ(message_of(w.gov_run({write(remove_op("clubs", "chess"))}, w.next())), "ok");
  EXPECT_FALSE(w.has("reg/row/clubs/chess"));
}

TEST(RegistryWrites, QvtagNamesAndTheSunset) {
  GovWorld w;
  const DevKey& alice = w.keys.at(1);
  const DevKey& bob = w.keys.at(2);
  // The schema is a plain "self" registry with no attributes. The further rules in this test, on
  // name form, attestation, one name per account and removal, come with the id "qvtag".
  ASSERT_EQ(message_of(w.gov_run({write(define_op("qvtag", {rule("self")}))}, w.next())), "ok");
  // Four letters are in the attested band: an EntityControl attestation of the sender is needed.
  auto short_name = w.run(alice, {write(upsert_op("qvtag", "acme"))}, w.next());
  ASSERT_FALSE(short_name);
  EXPECT_EQ(short_name.error(), TesmirError::AccreditationNotSatisfied(
                                    ErrorText(alice.id.to_b58()), ErrorText("EntityControl"),
                                    ErrorText("'acme' is 4 non-hyphen characters, at or below the attested band of 8, "
                                              "so it is not first-come: NoAttestation")));
  // Gives alice the attestation that was missing, and nothing else changes between the two
  // attempts at "acme". The row then records the id of the attestation that carried it.
  attest_for_scope(*w.db, alice.id, AccreditationScope::EntityControl, 1, 0x60);
  ASSERT_EQ(message_of(w.run(alice, {write(upsert_op("qvtag", "acme"))}, w.next())), "ok");
  EXPECT_NE(w.meta("reg/row/qvtag/acme").find(R"("attestation":")" + crypto::hex_encode(filled(0x61)) + "\""),
            std::string::npos);
  // An index from the account to its tag, written together with the row. It answers which name an
  // account already holds, the name that the "a second name" case below reports.
  EXPECT_EQ(w.meta("reg/acct/qvtag/" + alice.id.to_b58()), R"({"canonical":"acme"})");
  struct Case {
    const char* name;
    const DevKey* by;
    RegistryOp op;
    TesmirError error;
  };
  // The names are picked so that one rule answers. "acme-two-x" has 8 non-hyphen characters and so
  // falls in the attested band, but alice is attested, which leaves the second name as the fault.
  // "bobs-house" has 9, above the band, so bob needs no attestation. "Bob" is short as well, and
  // its form is judged first. Writing one's own name again is refused here, while the owner of a
  // "clubs" row could update it.
  const Case cases[] = {
      {"a second name", &alice, upsert_op("qvtag", "acme-two-x"),
       TesmirError::GovernanceRegistryAccountAlreadyEnrolled(ErrorText("qvtag"), ErrorText(alice.id.to_b58()),
                                                             ErrorText("acme"))},
      {"one's own name again", &alice, upsert_op("qvtag", "acme"),
       TesmirError::GovernanceRegistryMemberTaken(ErrorText("qvtag"), ErrorText("acme"), ErrorText(alice.id.to_b58()))},
      {"an attribute", &bob, upsert_op("qvtag", "bobs-house", {{"x", av::Bool{true}}}),
       TesmirError::GovernanceRegistryAttributeRejected(
           ErrorText("qvtag"), ErrorText("x"),
           ErrorText("the qvtag registry carries no member attributes: the tag IS the member key, and a second field "
                     "beside it would be an unruled payload on the one record that binds a human-readable name to an "
                     "account"))},
      {"naming oneself", &bob, upsert_op("qvtag", "bobs-house", {{"_subject", av::AccountId{bob.id.bytes}}}),
       TesmirError::GovernanceRegistryWriteNotPermitted(
           ErrorText("qvtag"), ErrorText("self"), ErrorText(bob.id.to_b58()),
           ErrorText("a qvtag row binds the SENDER to the tag and takes no `_subject`. Even naming oneself is refused, "
                     "so there is no shape of this action in which the field is read and no later reader can think "
                     "it was"))},
      {"an upper-case name", &bob, upsert_op("qvtag", "Bob"),
       TesmirError::GovernanceRegistryMemberKeyInvalid(
           ErrorText("qvtag"), ErrorText("Bob"),
           ErrorText("byte 0x42 is outside the canonical set [a-z0-9-]; uppercase and non-ASCII are REFUSED rather "
                     "than folded"))},
  };
  // The whole error is compared, and the message is printed on a mismatch because the table does
  // not show it.
  for (const auto& c : cases) {
    auto r = w.run(*c.by, {write(c.op)}, w.next());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
  }
  // Nine letters among hyphens: first-come, no attestation.
  ASSERT_EQ(message_of(w.run(bob, {write(upsert_op("qvtag", "bob-s-house"))}, w.next())), "ok");
  // Hyphens do not count towards the band: the name has 11 bytes but 9 other characters, and 9 is
  // above 8. The null attestation shows that none was consulted for the row.
  EXPECT_NE(w.meta("reg/row/qvtag/bob-s-house").find(R"("attestation":null)"), std::string::npos);
  auto removal = w.gov_run({write(remove_op("qvtag", "nobody"))}, w.next());
  ASSERT_FALSE(removal);
  // Even the governance key cannot remove from this registry, and the refusal is the same kind
  // whether or not the member exists; "nobody" was not registered. The kind alone is compared,
  // which leaves the reason text open.
  EXPECT_EQ(removal.error().kind(), TesmirError::GovernanceRegistryRemoveRefused(ErrorText("qvtag"), "").kind());

  // The sunset: at its instant Define and Upsert end, Remove goes on.
  ASSERT_EQ(message_of(w.gov_run({write(define_op("clubs", {rule("self")}))}, w.next())), "ok");
  // The row must exist before the sunset, since it is what the late Remove will take away.
  ASSERT_EQ(message_of(w.run(alice, {write(upsert_op("clubs", "chess"))}, w.next())), "ok");
  const Timestamp s = w.clock + 100;
  w.put("governance_registry_sunset_ts", std::to_string(s));
  // Dated exactly at the sunset, so the sunset instant is already outside the term.
  auto define_late = w.gov_run({write(define_op("late", {rule("self")}))}, w.at(s));
  ASSERT_FALSE(define_late);
  EXPECT_EQ(define_late.error(), TesmirError::GovernanceRegistrySunset("Define", s, s));
  // The row is alice's own and the update would be valid before the sunset, so the date is the one
  // reason for the refusal. The next transaction is dated ten seconds on, hence s + 10 in the
  // error.
  auto upsert_late = w.run(alice, {write(upsert_op("clubs", "chess"))}, w.next());
  ASSERT_FALSE(upsert_late);
  EXPECT_EQ(upsert_late.error(), TesmirError::GovernanceRegistrySunset("Upsert", s, s + 10));
  // Dated later than both refusals above and still accepted: after the sunset rows can leave the
  // registry but not enter or change.
  ASSERT_EQ(message_of(w.gov_run({write(remove_op("clubs", "chess"))}, w.next())), "ok");
  // A sunset that does not decode is not enforced.
  w.put("governance_registry_sunset_ts", "\"soon\"");
  // The same Define was refused at the sunset. That it succeeds now shows two things: the
  // unreadable value does not count as a sunset, and the refused attempt left no schema behind.
  ASSERT_EQ(message_of(w.gov_run({write(define_op("late", {rule("self")}))}, w.next())), "ok");
}

}  // namespace
}  // namespace tesmir::engine::testing
