// Admission that cannot read what it judges by fails with the store's error: the chain domain
// read as the zero root would refuse every signature as bad, and a signal-scheme registry read
// as empty would refuse every witness's scheme as unknown, each a refusal of another kind; a
// work requirement taken from a failing store would check the proof against a guess.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/actions/relics.hpp"
#include "core/reserved_slots.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/faucet_dispense.hpp"
#include "state/engine/genesis_day.hpp"
#include "state/engine/media_admission.hpp"
#include "state/engine/meta_read_fault.hpp"

namespace tesmir::engine::testing {
namespace admission_read_errors_cases {
namespace {

TEST(ReadErrorsAdmission, TheRootOrTheSchemeRegistryTheStoreCannotReadFailsWithItsError) {
  World w;
  const DevKey& k = w.keys[0];
  struct Case {
    const char* key;
    bool witness;  // the registry is read for a transaction that carries a witness
  } const cases[] = {{"genesis_params_root", false}, {"genesis_params_root", true}, {"signal_schemes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.witness ? " with a witness" : ""));
    Transaction t = w.tx(k, {transfer(w.keys[1].id, 1)}, kGenesisTs + 60);
    if (c.witness) {
      t.external_witness = ExternalWitness::create(7, Bytes{1, 2, 3});
      w.sign(t, k);
    }
    if (!c.witness) {
      auto clean = precheck(*w.engine, t);
      ASSERT_TRUE(clean) << clean.error().message();
    }
    // Only the first read of the key fails, the one that sets the domain (or reads the
    // registry): admission reads the root again later, and that read must not answer for it.
    MetaReadFault counted{c.key, "", 0};
    w.db->set_store_fault(counted.fault());
    (void)precheck(*w.engine, t);
    if (std::string_view(c.key) == "genesis_params_root") {
      EXPECT_GT(counted.reads, 1);
    }
    MetaReadFault fault{c.key, "injected read failure", 0, 0, 1};
    w.db->set_store_fault(fault.fault());
    auto r = precheck(*w.engine, t);
    w.db->set_store_fault({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
    EXPECT_NE(r.error().message().find("injected read failure"), std::string::npos) << r.error().message();
  }
}

// Every read of `id`'s stored vertex fails with `text`.
state::StoreFault vertex_read_fault(const TxId& id, std::string text) {
  return state::StoreFault{{}, [id, text](state::Tree t, state::ByteView k) -> std::optional<std::string> {
                             if (t != state::Tree::vertices || !std::ranges::equal(k, id.bytes)) return std::nullopt;
                             return text;
                           }};
}

template <class T>
void expect_store_error(const Result<T>& r, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find(text), std::string::npos) << r.error().message();
}

TEST(ReadErrorsAdmission, AWorkRequirementTheStoreCannotReadFailsWithItsError) {
  World w;
  w.engine->skip_pow_requirement = false;
  const Transaction t = w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, kGenesisTs + 60);
  ASSERT_FALSE(t.parents.empty());
  for (const char* key : {"pow_difficulty_floor", "pow_difficulty_ceiling"}) {
    SCOPED_TRACE(key);
    MetaReadFault fault{key, "injected read failure", 0, 0};
    w.db->set_store_fault(fault.fault());
    auto r = precheck(*w.engine, t);
    w.db->set_store_fault({});
    expect_store_error(r, "injected read failure");
  }
  // An ancestor the store cannot read fails the requirement; left out, it would lower it.
  w.db->set_store_fault(vertex_read_fault(t.parents[0], "injected vertex read failure"));
  auto required = w.engine->required_pow_difficulty(t.parents);
  auto r = precheck(*w.engine, t);
  w.db->set_store_fault({});
  expect_store_error(required, "injected vertex read failure");
  expect_store_error(r, "injected vertex read failure");
  // A parent that is not stored at all is still left out of the walk.
  TxId absent_id;
  absent_id.bytes[0] = 0x77;
  auto unknown = w.engine->required_pow_difficulty(std::vector<TxId>{absent_id});
  ASSERT_TRUE(unknown) << unknown.error().message();
}

// Each reader fails with the store's error when the read of its key fails, and gives its
// fallback when the key is absent.
TEST(ReadErrorsAdmission, AReaderWhoseKeyTheStoreCannotReadFailsAndAnAbsentKeyGivesItsFallback) {
  World w;
  ASSERT_TRUE(w.db->put_meta("pow_difficulty_floor", Bytes{22}));
  w.engine->pow_difficulty_floor = 23;
  const std::string claim = reserved_slots::claim_key(reserved::faucet_dispense_zone_threshold_0.slot);
  const std::string slot(reserved::faucet_dispense_zone_threshold_0.slot);
  const std::string_view deposit_slot = reserved::signal_publisher_deposit_velkins.slot;
  const auto put = [&](std::string_view k, std::string_view v) {
    ASSERT_TRUE(w.db->put_meta(k, Bytes(v.begin(), v.end())));
  };
  put(claim, R"("faucet_dispense_zone_threshold_0_v1")");
  put(slot, "10");
  put("relic_media_schemes_enabled", "[2]");
  const auto text = [](auto r) -> Result<std::string> {
    if (!r) return fail(std::move(r.error()));
    return std::to_string(*r);
  };
  const auto zone0 = [&]() -> Result<std::string> {
    return std::to_string(TESMIR_TRY(faucet_dispense_params(*w.db, false)).zone_thresholds_bps[0]);
  };
  struct Row {
    std::string key;
    std::function<Result<std::string>()> read;
    std::string absent;  // what the reader answers with the key absent
  } const rows[] = {
      {"genesis_timestamp", [&] { return text(genesis_day_index(*w.db, kGenesisTs + 3 * 86'400)); }, "3"},
      {"pow_difficulty_floor", [&] { return text(effective_pow_floor(*w.db, 24)); }, "24"},
      {"pow_difficulty_floor", [&] { return text(w.engine->required_pow_difficulty({})); }, "23"},
      {"pow_difficulty_ceiling", [&] { return text(w.engine->required_pow_difficulty({})); }, "22"},
      {"relic_media_schemes_enabled",
       [&]() -> Result<std::string> {
         auto s = TESMIR_TRY(enabled_media_schemes(*w.db));
         return s.size() == 1 ? std::to_string(s[0]) : "?";
       },
       "1"},
      {"relic_media_schemes_enabled",
       [&]() -> Result<std::string> {
         const MediaRef one{1, {}, 10, MediaRetention::Ephemeral};
         TESMIR_TRY(admit_relic_media(*w.db, std::span<const MediaRef>(&one, 1)));
         return std::string("admitted");
       },
       "admitted"},
      {reserved_slots::claim_key(deposit_slot),
       [&]() -> Result<std::string> {
         return TESMIR_TRY(w.engine->read_slot_claim(deposit_slot)).value_or("none");
       },
       "none"},
      // The slot read as any claim resolves it (the typed readers are not active here).
      {claim, zone0, "7500"},
      {slot, zone0, "7500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    MetaReadFault fault{row.key, "injected read failure", 0, 0};
    w.db->set_store_fault(fault.fault());
    auto failed = row.read();
    w.db->set_store_fault({});
    expect_store_error(failed, "injected read failure");
    EXPECT_GT(fault.reads, 0);
    auto stored = w.db->get_meta(row.key);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(w.db->remove_meta(row.key));
    auto absent = row.read();
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_EQ(*absent, row.absent);
    if (*stored) {
      ASSERT_TRUE(w.db->put_meta(row.key, **stored));
    }
  }
  // A claim or a value that does not read as one keeps the default, as it always has.
  put(claim, "\xff");
  auto malformed = faucet_dispense_params(*w.db, false);
  ASSERT_TRUE(malformed) << malformed.error().message();
  EXPECT_EQ(malformed->zone_thresholds_bps[0], 7500u);
}

}  // namespace
}  // namespace admission_read_errors_cases
}  // namespace tesmir::engine::testing
