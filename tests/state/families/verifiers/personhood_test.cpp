// Personhood records as stored, and the standing of an attestation through its chain of
// reaffirmations, voids and the accreditation its attester held when attesting.
#include <gtest/gtest.h>

#include "state/engine/engine_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/stores/verifiers/personhood.hpp"

namespace tesmir::engine::testing {
namespace {

using records::PersonhoodRecord;

// The accreditation is admitted 4,000 seconds before the attestation, so by default the attester
// is accredited at issuance. Tests that need the opposite admit it later than kAttested.
constexpr Timestamp kAdmitted = 1'000;
constexpr Timestamp kAttested = 5'000;
const Bytes32 kAccreditation = filled(0xac);
const Bytes32 kSubject = filled(0x5b);

// An attestation with no predecessor: expires_at, supersedes and superseded_by stay unset. Its
// attester 0x61 is the verifier that StandingWorld accredits under kAccreditation, so the two must
// change together or no record here would have a matching accreditation.
PersonhoodRecord original(std::uint8_t id, PersonhoodAssurance assurance = PersonhoodAssurance::Standard) {
  PersonhoodRecord r;
  r.attestation_id = filled(id);
  r.subject = kSubject;
  r.accreditation_id = kAccreditation;
  r.attester = filled(0x61);
  r.uniqueness_scope = uniqueness_scope::Global{};
  r.method = personhood_method::InPerson{};
  r.assurance = assurance;
  r.attested_at = kAttested;
  r.transaction_id = filled(0x7e);
  return r;
}

// Links to the prior through supersedes only. Subject, attester, scope and the InPerson method
// come from original(), so a case that needs an Inherited method or a different scope sets it
// itself. The time is ten seconds after the prior: over an original attested at 5000 it gives
// 5010.
PersonhoodRecord reaffirming(std::uint8_t id, const PersonhoodRecord& prior,
                             PersonhoodAssurance assurance = PersonhoodAssurance::Reaffirmed) {
  PersonhoodRecord r = original(id, assurance);
  r.supersedes = prior.attestation_id;
  r.attested_at = prior.attested_at + 10;
  return r;
}

// Stores the text as given, without passing through the encoder, so a test can plant malformed or
// mismatched records.
void store_raw(state::StateDb& db, std::string_view key, std::string_view text) {
  store_meta(db, key, Bytes(text.begin(), text.end()));
}
void store(state::StateDb& db, const PersonhoodRecord& r) { store_raw(db, records::personhood_key(r.attestation_id), records::encode_personhood_json(r)); }

// The JSON text of an id whose 32 bytes are all b, as an array of decimal numbers: ids(1) is
// [1,1,...,1], 65 characters long.
std::string ids(std::uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(b);
  return s + "]";
}

TEST(PersonhoodRecords, WrittenCompactlyInFieldOrderAndReadInEitherForm) {
  PersonhoodRecord r = original(1);
  // The scope and method variants that carry an id, and a negative time in superseded_by, make the
  // expected text cover the nested forms that a plain original lacks.
  r.uniqueness_scope = uniqueness_scope::Cohort{filled(2)};
  r.method = personhood_method::Inherited{filled(3)};
  r.superseded_by = std::pair{filled(4), Timestamp{-7}};
  const std::string json = records::encode_personhood_json(r);
  const std::string expect = "{\"attestation_id\":" + ids(1) + ",\"subject\":" + ids(0x5b) +
                             ",\"accreditation_id\":" + ids(0xac) + ",\"attester\":" + ids(0x61) +
                             ",\"uniqueness_scope\":{\"Cohort\":{\"cohort_id\":" + ids(2) +
                             "}},\"method\":{\"Inherited\":{\"prior\":" + ids(3) +
                             "}},\"assurance\":\"Standard\",\"expires_at\":null,\"attested_at\":5000,\"supersedes\":null,"
                             "\"superseded_by\":[" + ids(4) + ",-7],\"transaction_id\":" + ids(0x7e) + "}";
  // Compared as a whole string, so a reordered field, an added space or a dropped null fails here.
  EXPECT_EQ(json, expect);

  World w;
  struct Case {
    const char* name;
    std::string text;
    std::optional<PersonhoodRecord> reads;  // absent: refused
    std::string error_part;
  };
  PersonhoodRecord plain = original(1);
  // The same values as plain, by position instead of by key, in the order the written form uses.
  const std::string array_form = "[" + ids(1) + "," + ids(0x5b) + "," + ids(0xac) + "," + ids(0x61) +
                                 ",\"Global\",\"InPerson\",\"Standard\",null,5000,null,null," + ids(0x7e) + "]";
  // Leaves out expires_at, supersedes and superseded_by, which must read as absent, and spells the
  // assurance as an object holding null instead of a bare string.
  const std::string omitted = "{\"transaction_id\":" + ids(0x7e) + ",\"attested_at\":5000,\"assurance\":{\"Standard\":null}," +
                              "\"method\":\"InPerson\",\"uniqueness_scope\":\"Global\",\"attester\":" + ids(0x61) +
                              ",\"accreditation_id\":" + ids(0xac) + ",\"subject\":" + ids(0x5b) +
                              ",\"attestation_id\":" + ids(1) + ",\"unknown\":7}";
  std::string hex_id = array_form;
  // Replaces the opening bracket and the first id, 66 characters, and leaves the comma after them,
  // so the text stays valid JSON and only the type of the id is wrong.
  hex_id.replace(0, ids(1).size() + 1, "[\"" + std::string(64, '1') + "\"");
  std::string bad_pair = json;
  // Cuts the four characters ,-7] down to ], leaving an array with the id alone where a pair is
  // expected.
  bad_pair.replace(bad_pair.find(",-7]"), 4, "]");
  // In the last case substr(1) drops the opening brace of omitted, so its own attester key follows
  // the one placed in front.
  const Case cases[] = {
      {"written form", json, r, ""},
      {"array form", array_form, plain, ""},
      {"optional keys omitted, keys shuffled, unknown key", omitted, plain, ""},
      {"id as hex text", hex_id, std::nullopt, "line 1 column"},
      {"superseded_by without its time", bad_pair, std::nullopt, "line 1 column"},
      {"text after the value", json + " x", std::nullopt, "line 1 column"},
      {"key given twice", "{\"attester\":" + ids(1) + "," + omitted.substr(1), std::nullopt, "duplicate"},
  };
  // The cases share one world and one key, so each text replaces the one before it.
  for (const auto& c : cases) {
    store_raw(*w.db, records::personhood_key(filled(1)), c.text);
    // The result has two layers: the outer one fails when the stored text is refused, the inner
    // one is empty when nothing is stored under the key.
    auto got = state::get_personhood(*w.db, filled(1));
    if (c.reads) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ASSERT_TRUE(*got) << c.name;
      EXPECT_TRUE(**got == *c.reads) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with("storage error: ")) << c.name;
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << c.name << ": " << got.error().message();
    }
  }

  // B's record under A's key does not read, even where B's own record exists.
  store(*w.db, original(2));
  // The text itself is well formed, so only the comparison of the id inside it (2) with the id
  // asked for (3) can refuse it.
  store_raw(*w.db, records::personhood_key(filled(3)), records::encode_personhood_json(original(2)));
  auto mismatch = state::get_personhood(*w.db, filled(3));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "storage error: personhood key mismatch");
  // Nothing was written for id 9: absence is a successful, empty answer and not an error.
  auto none = state::get_personhood(*w.db, filled(9));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

struct StandingWorld {
  World w;
  StandingWorld() {
    store_admitted(*w.db, founder_accreditation(kAccreditation, filled(0x61), AccreditationScope::Personhood, kAdmitted));
  }
  // Files the void under the record's own key; named changes only the id written inside the text,
  // which makes a mismatched void. Only the first byte of an id is used, so this works for ids
  // made by filled() alone.
  void voided(const PersonhoodRecord& r, Timestamp at, std::optional<Bytes32> named = std::nullopt) {
    const std::string text = "{\"attestation_id\":" + ids(named ? (*named)[0] : r.attestation_id[0]) +
                             ",\"voided_at\":" + std::to_string(at) + ",\"authority\":" + ids(8) +
                             ",\"transaction_id\":" + ids(9) + "}";
    store_raw(*w.db, records::personhood_void_key(r.attestation_id), text);
  }
};

TEST(PersonhoodStanding, OriginalsStandFromAttestationUntilVoided) {
  const PersonhoodRecord o = original(1);
  struct Case {
    const char* name;
    Timestamp at;
    std::optional<Timestamp> voided_at;
    bool stands;
  };
  // The boundaries to the second: standing begins at 5000 inclusive and is absent at 4999. Asked
  // at 5050, a void dated 5050 already counts, while one dated 5051 does not yet.
  const Case cases[] = {
      {"at attestation", kAttested, std::nullopt, true},
      {"a second before", kAttested - 1, std::nullopt, false},
      {"void at the instant", kAttested + 50, kAttested + 50, false},
      {"void a second later", kAttested + 50, kAttested + 51, true},
  };
  for (const auto& c : cases) {
    StandingWorld s;
    store(*s.w.db, o);
    if (c.voided_at) s.voided(o, *c.voided_at);
    auto got = state::personhood_standing_at(*s.w.db, o, c.at);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), c.stands) << c.name;
    if (c.stands) {
      EXPECT_EQ((*got)->assurance, PersonhoodAssurance::Standard);
      EXPECT_TRUE(std::holds_alternative<uniqueness_scope::Global>((*got)->uniqueness_scope));
      // An original is its own root, so the standing names the attestation itself.
      EXPECT_EQ((*got)->original_attestation_id, o.attestation_id);
    }
  }

  // A void that names another attestation, or does not parse, must come back as an error; reading
  // it as no void would let a voided attestation stand. The original is not stored here, since the
  // call takes the record itself.
  StandingWorld s;
  s.voided(o, kAttested, filled(2));
  auto got = state::personhood_standing_at(*s.w.db, o, kAttested);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "storage error: personhood void key mismatch");
  store_raw(*s.w.db, records::personhood_void_key(o.attestation_id), "{\"attestation_id\":1}");
  got = state::personhood_standing_at(*s.w.db, o, kAttested);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("line 1 column"), std::string::npos) << got.error().message();
}

TEST(PersonhoodStanding, ReaffirmationsInheritTheOriginalOrBreakTheChain) {
  const PersonhoodRecord high = original(1, PersonhoodAssurance::High);
  struct Case {
    const char* name;
    // Runs after the High original is stored under id 1, so a case may overwrite that record with
    // an altered predecessor before returning the record to judge.
    std::function<PersonhoodRecord(StandingWorld&)> start;  // stores what the chain needs
    std::string error;                                      // empty: stands as the High original
  };
  const std::vector<Case> cases = {
      {"Reaffirmed over High", [&](auto&) { return reaffirming(2, high); }, ""},
      {"Inherited claiming High over High",
       [&](auto&) {
         // Claiming the same assurance as the original is allowed; the next case differs only in
         // claiming Maximum and is refused.
         PersonhoodRecord r = reaffirming(2, high, PersonhoodAssurance::High);
         r.method = personhood_method::Inherited{high.attestation_id};
         return r;
       },
       ""},
      {"Inherited claiming Maximum over High",
       [&](auto&) {
         PersonhoodRecord r = reaffirming(2, high, PersonhoodAssurance::Maximum);
         r.method = personhood_method::Inherited{high.attestation_id};
         return r;
       },
       "reaffirmation must inherit original assurance without upgrade"},
      {"Inherited without supersedes",
       [&](auto&) {
         // With supersedes cleared, the prior named by the Inherited method is link enough.
         PersonhoodRecord r = reaffirming(2, high, PersonhoodAssurance::High);
         r.supersedes.reset();
         r.method = personhood_method::Inherited{high.attestation_id};
         return r;
       },
       ""},
      {"Inherited naming another than supersedes",
       [&](auto&) {
         // supersedes still names id 1 while the method names id 7, and neither is preferred over
         // the other.
         PersonhoodRecord r = reaffirming(2, high);
         r.method = personhood_method::Inherited{filled(7)};
         return r;
       },
       "reaffirmation names two different predecessors"},
      {"Reaffirmed without a link",
       [&](auto&) {
         // The method stays InPerson, so once supersedes is gone nothing leads from the Reaffirmed
         // record to an original.
         PersonhoodRecord r = reaffirming(2, high);
         r.supersedes.reset();
         return r;
       },
       "reaffirmation lacks its original proof link"},
      {"another uniqueness scope",
       [&](auto&) {
         PersonhoodRecord r = reaffirming(2, high);
         r.uniqueness_scope = uniqueness_scope::Cohort{filled(1)};
         return r;
       },
       "reaffirmation cannot change original uniqueness scope"},
      {"predecessor missing", [&](auto&) { return reaffirming(2, original(6)); }, "reaffirmation predecessor missing"},
      {"predecessor expired at issuance",
       [&](StandingWorld& s) {
         PersonhoodRecord p = high;
         // Expires at 5010, the very second the reaffirmation is attested: a predecessor no longer
         // counts at its expiry time.
         p.expires_at = high.attested_at + 10;
         store(*s.w.db, p);
         return reaffirming(2, p);
       },
       "reaffirmation predecessor was not valid at issuance"},
      {"predecessor of another subject",
       [&](StandingWorld& s) {
         PersonhoodRecord p = high;
         // Stored under id 1 in place of the High original, while the reaffirmation keeps
         // kSubject.
         p.subject = filled(0x11);
         store(*s.w.db, p);
         return reaffirming(2, high);
       },
       "reaffirmation predecessor was not valid at issuance"},
      {"links naming each other",
       [&](StandingWorld& s) {
         PersonhoodRecord a = reaffirming(2, original(3));
         PersonhoodRecord b = reaffirming(3, a);
         // Record 2 names 3 and record 3 names 2. Raising the first from 5010 to 5020 gives both
         // the same time, so neither names a predecessor attested after itself and the loop is
         // what remains to be refused.
         a.attested_at = b.attested_at;
         store(*s.w.db, a);
         store(*s.w.db, b);
         return a;
       },
       "storage error: cyclic personhood reaffirmation"},
  };
  for (const auto& c : cases) {
    StandingWorld s;
    store(*s.w.db, high);
    const PersonhoodRecord start = c.start(s);
    store(*s.w.db, start);
    auto got = state::personhood_standing_at(*s.w.db, start, start.attested_at + 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ASSERT_TRUE(*got) << c.name;
      // The standing carries the original's High, even where the record judged says Reaffirmed.
      EXPECT_EQ((*got)->assurance, PersonhoodAssurance::High) << c.name;
      EXPECT_EQ((*got)->original_attestation_id, high.attestation_id) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
}

TEST(PersonhoodStanding, TheOriginalsVoidAndTheAttestersAccreditationAtIssuanceDecide) {
  const PersonhoodRecord o = original(1);
  const PersonhoodRecord r = reaffirming(2, o);
  {
    StandingWorld s;
    store(*s.w.db, o);
    s.voided(o, kAttested + 100);
    // The reaffirmation has no void of its own and was attested at 5010, before the void at 5100;
    // it falls only through the original it leads back to.
    auto got = state::personhood_standing_at(*s.w.db, r, kAttested + 100);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got) << "a void on the original takes every reaffirmation with it";
  }
  {
    // Withdrawn since: the attestation made while it was in force keeps its standing.
    World w;
    records::AccreditationRecord acc =
        founder_accreditation(kAccreditation, filled(0x61), AccreditationScope::Personhood, kAdmitted);
    // Prospective, and dated 5050: after the attestation at 5000 but before the question at 6000.
    acc.withdrawal = records::AccreditationWithdrawal{accreditation_withdrawal_ground::Resigned{},
                                                      accreditation_withdrawal_effect::Prospective{}, kAttested + 50,
                                                      std::nullopt};
    records::WithdrawalReceipt wr;
    wr.accreditation_id = kAccreditation;
    wr.signer = acc.verifier;
    wr.withdrawn_at = kAttested + 50;
    // The digest is taken from the withdrawal set above, so any change to the withdrawal must come
    // before this line; the receipt's time repeats the withdrawal's for the same reason of
    // agreement.
    wr.withdrawal_digest = records::withdrawal_digest(*acc.withdrawal);
    store_admitted(*w.db, acc);
    store_meta(*w.db, records::withdrawal_receipt_key(kAccreditation), records::encode_record(wr));
    auto got = state::personhood_standing_at(*w.db, o, kAttested + 1'000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
  }
  {
    World w;
    // A plain World is used because StandingWorld already admits this accreditation at 1000. Here
    // admission comes at 5001, one second after the attestation, and being in force by 6000 does
    // not make up for it.
    store_admitted(*w.db, founder_accreditation(kAccreditation, filled(0x61), AccreditationScope::Personhood, kAttested + 1));
    auto got = state::personhood_standing_at(*w.db, o, kAttested + 1'000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got) << "attested before its attester was admitted";
  }
}

}  // namespace
}  // namespace tesmir::engine::testing
