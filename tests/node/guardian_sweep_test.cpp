// The guardian transition sweep over stored sign-of-life records: the status moves Active ->
// GracePeriod -> Transitioned on epoch-day boundaries, and a pass that cannot read every
// record writes nothing.
#include "node/guardian_sweep.hpp"

#include "state/db_trees.hpp"
#include "state/store_health.hpp"
#include "state/records/timelocks/sign_of_life.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "node/sweep_fixture.hpp"

namespace tesmir::node::test {
namespace {

using records::SignOfLifeRecord;
using records::SignOfLifeStatus;
// Records hold times in seconds while the tests set the clock in days; this converts between the
// two.
constexpr std::uint64_t kSecondsPerDay = 86'400;

struct GuardianSweep : SweepFixture {
  // A record last attested on day 70 with a 30-day interval, so due on day 100, and with 2 days of
  // grace, so ending on day 102. The status is left at its default, Active, and there is no limit
  // on the guardian's authority.
  SignOfLifeRecord record(const std::string& id) {
    SignOfLifeRecord r;
    r.lock_id = id;
    r.grantor_pubkey = Bytes(4, 0x11);
    r.guardian_pubkey = Bytes(4, 0x22);
    r.interval_days = 30;
    r.grace_days = 2;
    r.last_attestation = 70 * kSecondsPerDay;
    r.next_due = 100 * kSecondsPerDay;
    r.created_at = 1;
    return r;
  }
  // A failed ASSERT returns from this helper only; the calling test runs on, already marked as
  // failed.
  void put(const SignOfLifeRecord& r) { ASSERT_TRUE(state::put_sign_of_life(*db, text_view(r.lock_id), r)); }
  SignOfLifeRecord get(const std::string& id) {
    auto r = state::get_sign_of_life(*db, text_view(id));
    EXPECT_TRUE(r && *r);
    // A missing or unreadable record fails the test and yields a default-built one, so that an
    // empty result is never dereferenced.
    return r && *r ? **r : SignOfLifeRecord{};
  }
};

TEST_F(GuardianSweep, RecordMovesActiveToGracePeriodToTransitioned) {
  put(record("TL:a"));
  const SignOfLifeRecord before = get("TL:a");

  set_day(99);  // one day before the attestation falls due
  // Reset just before the pass, so that only flushes of the pass itself are counted.
  flushes = 0;
  EXPECT_EQ(logged([&] { run_guardian_pass(*engine); }), "");
  EXPECT_EQ(get("TL:a"), before);
  EXPECT_EQ(flushes, 0) << "nothing written, nothing flushed";

  set_day(100);  // now == next_due
  std::string out = logged([&] { run_guardian_pass(*engine); });
  SignOfLifeRecord r = get("TL:a");
  EXPECT_EQ(r.status, SignOfLifeStatus::GracePeriod);
  // Counted from next_due: 8'640'000 + 2 * 86'400 = 8'812'800, the start of day 102.
  EXPECT_EQ(r.grace_ends_at, std::optional<std::uint64_t>(102 * kSecondsPerDay));
  EXPECT_EQ(r.responsible, "");
  EXPECT_NE(out.find("INFO tesmir_state::engine: Sign of life missed — grace period started lock_id=TL:a\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO tesmir_node: sweep: guardian transitions processed count=1\n"), std::string::npos);

  set_day(101);  // grace still running
  // Empty output also shows that the summary line is left out when no record moved.
  EXPECT_EQ(logged([&] { run_guardian_pass(*engine); }), "");
  EXPECT_EQ(get("TL:a").status, SignOfLifeStatus::GracePeriod);

  set_day(102);  // now == grace_ends_at, guardian present, authority unbounded
  out = logged([&] { run_guardian_pass(*engine); });
  r = get("TL:a");
  EXPECT_EQ(r.status, SignOfLifeStatus::Transitioned);
  EXPECT_EQ(r.responsible, "Guardian");
  // The transition sets the responsible party and leaves the end of grace, the attestation time
  // and the grantor key in place.
  EXPECT_EQ(r.grace_ends_at, std::optional<std::uint64_t>(102 * kSecondsPerDay));
  EXPECT_EQ(r.last_attestation, before.last_attestation);
  EXPECT_EQ(r.grantor_pubkey, before.grantor_pubkey);
  EXPECT_NE(out.find("INFO tesmir_state::engine: Guardian transition triggered lock_id=TL:a\n"), std::string::npos);

  set_day(500);
  flushes = 0;
  EXPECT_EQ(logged([&] { run_guardian_pass(*engine); }), "") << "a transitioned record is never touched";
  EXPECT_EQ(flushes, 0);
}

TEST_F(GuardianSweep, GraceExpiryNeedsAGuardianWithLiveAuthority) {
  // Serves as both the end of grace and the sweep's clock (set_day(200) below), so each case with
  // a known end sits exactly on its boundary.
  const std::uint64_t now = 200 * kSecondsPerDay;
  struct Case {
    const char* id;
    bool guardian, alt;
    std::optional<std::uint64_t> until;
    bool grace_end_known;
    SignOfLifeStatus want;
    const char* event;  // the grace-expired flags, when that event is expected
  };
  // Either guardian key is enough. The limit on authority is inclusive: until = 17'280'000 still
  // transitions at that second, 17'279'999 has lapsed. The last case has no end of grace, so it
  // neither transitions nor reports an expiry.
  const Case cases[] = {
      {"TL:1-guardian", true, false, std::nullopt, true, SignOfLifeStatus::Transitioned, nullptr},
      {"TL:2-alt-only", false, true, std::nullopt, true, SignOfLifeStatus::Transitioned, nullptr},
      {"TL:3-until-now", true, false, now, true, SignOfLifeStatus::Transitioned, nullptr},
      {"TL:4-until-lapsed", true, false, now - 1, true, SignOfLifeStatus::GracePeriod,
       "has_guardian=true authority_live=false"},
      {"TL:5-no-guardian", false, false, std::nullopt, true, SignOfLifeStatus::GracePeriod,
       "has_guardian=false authority_live=true"},
      {"TL:6-no-grace-end", true, false, std::nullopt, false, SignOfLifeStatus::GracePeriod, nullptr},
  };
  for (const Case& c : cases) {
    SignOfLifeRecord r = record(c.id);
    r.status = SignOfLifeStatus::GracePeriod;
    // record() fills in the main guardian, so the cases without one have to clear it.
    if (!c.guardian) r.guardian_pubkey.reset();
    if (c.alt) r.alt_guardian_pubkey = Bytes(4, 0x33);
    r.guardian_until = c.until;
    if (c.grace_end_known) r.grace_ends_at = now;
    put(r);
  }
  set_day(200);
  flushes = 0;
  const std::string out = logged([&] { run_guardian_pass(*engine); });
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.id).status, c.want) << c.id;
    // The message is matched up to the lock id, so a line about one case cannot satisfy or spoil
    // the check of another.
    const std::string expired = std::string("Grace expired but no guardian may receive it — responsibility stays with "
                                            "the grantor lock_id=") + c.id;
    if (c.event) {
      EXPECT_NE(out.find(expired + " " + c.event + "\n"), std::string::npos) << c.id << "\n" << out;
    } else {
      EXPECT_EQ(out.find(expired), std::string::npos) << c.id;
    }
  }
  // Only the first three cases count; an expiry that is merely reported is not a processed
  // transition.
  EXPECT_NE(out.find("sweep: guardian transitions processed count=3\n"), std::string::npos) << out;
  EXPECT_EQ(flushes, 1) << "one flush for the whole pass";
  EXPECT_EQ(get("TL:4-until-lapsed").responsible, "");

  // The lapsed record is reported again at every pass and never written.
  const std::uint64_t gen = db->write_generation();
  const std::string again = logged([&] { run_guardian_pass(*engine); });
  EXPECT_NE(again.find("lock_id=TL:4-until-lapsed has_guardian=true authority_live=false"), std::string::npos);
  EXPECT_EQ(again.find("guardian transitions processed"), std::string::npos);
  EXPECT_EQ(db->write_generation(), gen);
}

TEST_F(GuardianSweep, UnreadableRecordOrHaltLeavesEveryRecordAsItWas) {
  put(record("TL:a-due"));
  SignOfLifeRecord zero_grace = record("TL:b-due");
  // Grace ends at next_due itself, day 100, which is already past on day 150 when the sweep first
  // sees the record.
  zero_grace.grace_days = 0;
  put(zero_grace);
  SignOfLifeRecord endless = record("TL:c-endless-grace");
  // This many days still fits in 64 bits when turned into seconds, with less than one day to
  // spare. Adding next_due, 100 days, would overflow, and that is the case under test.
  endless.grace_days = UINT64_MAX / kSecondsPerDay;
  put(endless);
  set_day(150);

  // An undecodable row after the due ones in key order: the scan fails before any write.
  const std::string bad_key = "TL:z-broken";
  // Inserted through the raw store, because the typed put used elsewhere writes only well-formed
  // records.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::sign_of_life, text_view(bad_key), Bytes{1, 2, 3}));
  std::string out = logged([&] { run_guardian_pass(*engine); });
  EXPECT_EQ(get("TL:a-due").status, SignOfLifeStatus::Active);
  EXPECT_EQ(get("TL:b-due").status, SignOfLifeStatus::Active);
  EXPECT_NE(out.find("WARN tesmir_node: sweep: guardian transition check failed error=serialization error: "),
            std::string::npos)
      << out;
  // Called directly, the pass hands the error to its caller; run_guardian_pass turns the same
  // failure into the warning checked above.
  auto direct = guardian_transition_pass(*engine);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ErrorKind::Serialization);
  // Removed so that the halt alone accounts for the unchanged records in the next step.
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::sign_of_life, text_view(bad_key)));

  halt_all();
  EXPECT_EQ(logged([&] { run_guardian_pass(*engine); }), "") << "the brake's own line is at debug level";
  EXPECT_EQ(get("TL:a-due").status, SignOfLifeStatus::Active);
  // Raised for one pass only and put back to info right after it, since other checks here expect
  // an empty log.
  log::setup(*log::Filter::parse("debug"), false);
  out = logged([&] { run_guardian_pass(*engine); });
  log::setup(*log::Filter::parse("info"), false);
  EXPECT_NE(out.find("DEBUG tesmir_state::engine: halt in effect — sweep suppressed, no value moves now=" +
                     std::to_string(150 * kSecondsPerDay) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(get("TL:a-due").status, SignOfLifeStatus::Active);
  // Lifts the halt, so the same three records can now move.
  ASSERT_TRUE(db->remove_meta("halt_intervals"));

  // With zero grace days the grace ends where it starts; the transition waits for the next pass.
  out = logged([&] { run_guardian_pass(*engine); });
  // A record takes one step per pass, even when both boundaries lie behind it. The end of grace is
  // counted from the due day, 100, not from day 150 when the pass ran.
  EXPECT_EQ(get("TL:b-due").status, SignOfLifeStatus::GracePeriod);
  EXPECT_EQ(get("TL:b-due").grace_ends_at, std::optional<std::uint64_t>(100 * kSecondsPerDay));
  EXPECT_EQ(get("TL:c-endless-grace").grace_ends_at, std::optional<std::uint64_t>(UINT64_MAX))
      << "the end of grace saturates";
  EXPECT_NE(out.find("count=3"), std::string::npos);
  logged([&] { run_guardian_pass(*engine); });
  EXPECT_EQ(get("TL:b-due").status, SignOfLifeStatus::Transitioned);
  // A saturated end of grace is never reached on day 150, so this record stays where the first
  // pass put it.
  EXPECT_EQ(get("TL:c-endless-grace").status, SignOfLifeStatus::GracePeriod);
}

TEST_F(GuardianSweep, WriteFailureStopsThePassAndAChangedRecordIsNotOverwritten) {
  put(record("TL:a"));
  put(record("TL:b"));
  put(record("TL:c"));
  // All three records fall due on this day, so the scan picks up "TL:c" too, before the hook below
  // changes it.
  set_day(100);

  // The apply loop records an attestation on "TL:c" while the sweep is writing "TL:a".
  SignOfLifeRecord attested = record("TL:c");
  attested.last_attestation = 100 * kSecondsPerDay;
  attested.next_due = 130 * kSecondsPerDay;
  bool changed = false;
  // The hook sees store operations before they take effect. Returning nullopt lets the operation
  // go on, returning a text makes it fail with that text.
  fault = [&](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView key) -> std::optional<std::string> {
    if (op == state::StoreFault::Op::Put && t == state::Tree::sign_of_life && !changed &&
        std::string(key.begin(), key.end()) == "TL:a") {
      // Set before the nested put, so that the attestation is recorded only once.
      changed = true;
      EXPECT_TRUE(state::put_sign_of_life(*db, text_view("TL:c"), attested));
    }
    return std::nullopt;
  };
  std::string out = logged([&] { run_guardian_pass(*engine); });
  EXPECT_EQ(get("TL:a").status, SignOfLifeStatus::GracePeriod);
  EXPECT_EQ(get("TL:b").status, SignOfLifeStatus::GracePeriod);
  // The pass must not write back what it derived from its earlier read of "TL:c": that would undo
  // the new attestation. The record is skipped, hence count=2 below.
  EXPECT_EQ(get("TL:c"), attested) << "the attestation must survive the pass";
  EXPECT_NE(out.find("count=2"), std::string::npos) << out;

  // A failing write ends the pass at that record; the earlier write stays, nothing is flushed.
  // The failure is the store's: its health says it, and the pass writes no line of its own.
  put(record("TL:d"));
  // On day 100 only "TL:d" and "TL:e" can move: "TL:a" and "TL:b" are in grace until day 102, and
  // "TL:c" is now due on day 130. Key order puts the failing write second.
  put(record("TL:e"));
  fault = [&](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView key) -> std::optional<std::string> {
    if (op == state::StoreFault::Op::Put && t == state::Tree::sign_of_life && std::string(key.begin(), key.end()) == "TL:e")
      return std::string("disk full");
    return std::nullopt;
  };
  flushes = 0;
  out = logged([&] { run_guardian_pass(*engine); });
  EXPECT_EQ(get("TL:d").status, SignOfLifeStatus::GracePeriod);
  EXPECT_EQ(get("TL:e").status, SignOfLifeStatus::Active);
  // Even though "TL:d" was written, a pass that ends in a failure neither flushes nor reports a
  // count.
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(out.find("sweep: guardian transition check failed"), std::string::npos) << out;
  EXPECT_NE(out.find("this node's store is failing"), std::string::npos) << out;
  EXPECT_NE(out.find("where=sweep error=disk full"), std::string::npos) << out;
  EXPECT_EQ(out.find("guardian transitions processed"), std::string::npos);
  EXPECT_TRUE(db->store_health().failing());
}

TEST_F(GuardianSweep, HumanityStakeTickNeverWrites) {
  set_day(100);
  // Without the pool entry first, then with it. The order matters, as the entry stays in the store
  // once put.
  for (bool pool : {false, true}) {
    if (pool) {
      ASSERT_TRUE(db->put_meta("genesis_7_humanity_stake_pool", Bytes{1}));
    }
    // Read after the pool entry is written, so that this setup write is not mistaken for one by
    // the tick.
    const std::uint64_t gen = db->write_generation();
    flushes = 0;
    EXPECT_EQ(logged([&] { humanity_stake_tick(*engine); }), "");
    EXPECT_EQ(db->write_generation(), gen);
    EXPECT_EQ(flushes, 0);
  }
}

}  // namespace
}  // namespace tesmir::node::test
