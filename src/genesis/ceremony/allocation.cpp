/*
 * Writes the opening accounts and time locks into the state database in two calls, first part then
 * second: the governance path of the second adds locks to the treasury account that the first
 * creates. Small writers build a record with genesis_account or genesis_lock and store it, and
 * emit announces steps once their writes have succeeded. The public-sale seat takes the remainder
 * of the supply, while other amounts come from tables and schedules. Locked amounts sit in the
 * lock records and not in the owner's balance. The first failed write returns its error at once,
 * and nothing here undoes the writes before it.
 */
#include "genesis/ceremony/allocation.hpp"

#include <iterator>
#include <tuple>

#include "crypto/blake3.hpp"
#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "state/engine/refusals.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "timelock/schedule.hpp"

namespace tesmir::genesis {

namespace {

using state::StateDb;

using ceremony_helpers::qv;

Result<void> write_account(StateDb& db, std::span<const std::uint8_t> key, Balance balance, Timestamp ts) {
  return db.put_account(genesis_account(key, balance, ts));
}

// Stores one lock per tranche, all owned by the same key. The lock id comes from the tag and the
// tranche's own index, so a pair of tag and index must not be used twice.
Result<void> write_release_locks(StateDb& db, std::span<const std::uint8_t> owner, std::string_view tag,
                                 const std::vector<timelock::ReleaseTranche>& tranches, std::string_view memo_head,
                                 Timestamp ts) {
  for (const auto& t : tranches) {
    // For the treasury, a tranche with index 3 and year 5 gives "Treasury release #3 — year 5 —
    // curve " followed by its label. The text is part of the stored record, so a change of wording
    // changes the genesis state.
    std::string memo = std::string(memo_head) + std::to_string(t.index) + " — year " + std::to_string(t.year) +
                       " — curve " + t.label;
    if (auto w = state::put_timelock(
            db, genesis_lock(release_lock_id(tag, t.index), owner, t.amount_velkins, t.unlock_at, std::move(memo), ts));
        !w)
      return w;
  }
  return {};
}

template <class Memo>
Result<void> write_schedule_locks(StateDb& db, std::span<const std::uint8_t> owner, std::string_view tag,
                                  std::span<const ScheduleEntry> schedule, Memo&& memo, Timestamp ts) {
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    // Tranches are numbered from 1, and the same k goes into both the lock id and the memo.
    // Reordering a schedule would therefore give its entries other ids.
    const auto k = static_cast<std::uint32_t>(i + 1);
    if (auto w = state::put_timelock(
            db, genesis_lock(release_lock_id(tag, k), owner, schedule[i].amount, schedule[i].unlock_at, memo(k), ts));
        !w)
      return w;
  }
  return {};
}

// The owner's account opens with a zero balance, and the staked amount exists only in the lock.
// The id is a hash of the row's own text, not of a tag and index as for the tranches.
Result<void> write_stake(StateDb& db, std::span<const std::uint8_t> owner, const StakeRow& stake, std::string memo,
                         Timestamp ts) {
  if (auto w = write_account(db, owner, 0, ts); !w) return w;
  return state::put_timelock(
      db, genesis_lock(crypto::blake3(stake.id_text), owner, qv(stake.qv), stake.unlock_at, std::move(memo), ts));
}

}  // namespace

records::Account genesis_account(std::span<const std::uint8_t> owner_key, Balance balance, Timestamp genesis_timestamp) {
  records::Account a;
  // The id is derived from the key, so it can be recomputed wherever only the key is at hand, as
  // the events and the seat row do.
  a.account_id = key_account_id(owner_key);
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{Bytes(owner_key.begin(), owner_key.end())};
  a.nonce = 0;
  a.account_version = 1;
  a.key_scheme = 1;
  a.threshold = 1;
  a.receive_policy = 1;
  a.qv_days_last_update = static_cast<std::uint64_t>(genesis_timestamp);
  return a;
}

records::TimeLockContract genesis_lock(const Bytes32& id, std::span<const std::uint8_t> owner_key, Balance amount,
                                       Timestamp unlock_at, std::string memo, Timestamp genesis_timestamp) {
  records::TimeLockContract l;
  l.id = TxId{id};
  // Sender and recipient are the same account: the lock returns the amount to its owner at
  // unlock_at. recipient_key keeps the full key bytes beside the derived id.
  l.sender = key_account_id(owner_key);
  l.recipient_key = Bytes(owner_key.begin(), owner_key.end());
  l.recipient_account_id = l.sender;
  l.amount = amount;
  l.unlock_at = unlock_at;
  l.created_at = genesis_timestamp;
  l.status = records::timelock_status::Pending{};
  l.memo = std::move(memo);
  l.lock_version = 0;
  l.notify_recipient = true;
  l.memo_encrypted = true;
  return l;
}

Result<void> write_bucket_seat(StateDb& db, std::span<const std::uint8_t> owner_key, Balance amount,
                               std::string_view bucket, Timestamp genesis_timestamp) {
  if (auto w = write_account(db, owner_key, amount, genesis_timestamp); !w) return w;
  // Announced only after the account is stored. The amount is in velkins here, while the events of
  // the stakes and keyed seats give whole QV.
  emit(3846, {key_account_id(owner_key).to_b58(), amount, bucket});
  return {};
}

Result<void> write_allocation_first(StateDb& db, const GenesisParams& p) {
  const Timestamp ts = p.genesis_timestamp;
  const u128 fixed = model_a_total(p);
  // This must come before the subtraction, because unsigned arithmetic would wrap to a huge
  // balance if the fixed part were larger. With a supply of 100 and a fixed part of 90 the
  // residual is 10; an equal fixed part is allowed and leaves 0. An amount changed in either
  // writer has to agree with model_a_total for the supply to add up.
  if (fixed > TOTAL_SUPPLY_VELKINS)
    return fail(
        TesmirError::GenesisManifestInvalid(engine::refusal_message<engine::Refusal::ModelAAllocationsExceedSupply>(
            to_decimal(fixed), to_decimal(TOTAL_SUPPLY_VELKINS))));
  // A1. The residual.
  const Balance residual = TOTAL_SUPPLY_VELKINS - fixed;
  if (auto w = write_account(db, p.public_sale_key, residual, ts); !w) return w;
  emit(676, {key_account_id(p.public_sale_key).to_b58(), residual});

  // A2, A3. The curve-released pools.
  if (auto w = write_account(db, p.treasury_key, 0, ts); !w) return w;
  // The schedule is computed from the genesis timestamp, so a different timestamp changes the
  // locks as well as the account.
  const auto treasury = timelock::treasury_release_schedule(ts);
  if (auto w = write_release_locks(db, p.treasury_key, "treasury_release", treasury, "Treasury release #", ts); !w)
    return w;
  emit(718, {static_cast<std::uint64_t>(treasury.size()), u128{timelock::TREASURY_QV}});
  if (auto w = write_account(db, p.node_rewards_key, 0, ts); !w) return w;
  const auto nodes = timelock::node_rewards_release_schedule(ts);
  if (auto w = write_release_locks(db, p.node_rewards_key, "node_rewards_release", nodes, "Node Rewards release #", ts);
      !w)
    return w;
  emit(763, {static_cast<std::uint64_t>(nodes.size()), u128{timelock::NODE_REWARDS_QV}});

  // A4. The pool account has the same id on every chain; the seat row names the A3 account.
  records::Account pool = genesis_account(zero_public_key(), 0, ts);
  // Replaces the id that genesis_account derived from the placeholder key. It has to happen before
  // put_account, or the row would be stored with the wrong id.
  pool.account_id = AccountId{crypto::blake3(std::string_view("tesmir:node_rewards_pool:v1"))};
  if (auto w = db.put_account(pool); !w) return w;
  if (auto w = db.put_meta("node_rewards_seat_account_id", key_account_id(p.node_rewards_key).bytes); !w) return w;
  emit(795);
  return {};
}

Result<void> write_allocation_second(StateDb& db, const GenesisParams& p) {
  const Timestamp ts = p.genesis_timestamp;
  // A5 to A7. The stakes, row for row with MODEL_A_STAKES.
  struct Stake {
    // A pointer to a member of GenesisParams, so the table names which key to use and p supplies
    // the value when the loop runs.
    KeyField key;
    std::string_view memo;
    // Goes into the event only. The lock takes its time from the MODEL_A_STAKES row, so the year
    // here and in the memo must be kept in step with that row.
    std::uint32_t unlock_year;
    std::uint32_t line;
  };
  const Stake stakes[] = {
      {&GenesisParams::humanity_key,
       "The humanity stake — 1,000,000 QV — locked until Jan 1 2126 00:00:00 UTC. 100 years from genesis. The largest "
       "single promise in the ledger.",
       2126, 857},
      {&GenesisParams::milestone_key,
       "Tesmir 50-year milestone stake — locked at genesis, January 1 2026. Unlocks at the halfway point to the "
       "Humanity Stake.",
       2076, 888},
      {&GenesisParams::reserve_key,
       "Tesmir protocol reserve — 10-year development fund. Locked at genesis January 1 2026.", 2036, 919},
  };
  // Checks only that both tables have the same length. They are paired by index, so their order
  // must be kept equal by hand: a swapped row would put one stake's amount under another's key and
  // memo.
  static_assert(std::size(stakes) == std::tuple_size_v<decltype(MODEL_A_STAKES)>);
  for (std::size_t i = 0; i < std::size(stakes); ++i) {
    const Stake& s = stakes[i];
    const StakeRow& row = MODEL_A_STAKES[i];
    if (auto w = write_stake(db, p.*(s.key), row, std::string(s.memo), ts); !w) return w;
    emit(s.line, {s.unlock_year, u128{row.qv}});
  }

  // A8 to A12. The keyed seats with their own events.
  struct Seat {
    KeyField key;
    // Whole QV, turned into velkins by qv() at the write and announced unconverted.
    std::uint64_t qv_amount;
    std::uint32_t line;
  };
  const Seat seats[] = {{&GenesisParams::founder_key, 188'000'000, 935},
                        {&GenesisParams::kerta_key, 10'000'000, 951},
                        {&GenesisParams::quorbel_key, 10'000'000, 967},
                        {&GenesisParams::faucet_key, 0, 983},
                        {&GenesisParams::email_faucet_key, 3'000'000, 999}};
  for (const Seat& s : seats) {
    const Bytes& key = p.*(s.key);
    if (auto w = write_account(db, key, qv(s.qv_amount), ts); !w) return w;
    // The event numbered 983 carries its zero as a 64-bit integer, the others their amount as a
    // 128-bit one. The branch keeps the two argument types apart.
    if (s.line == 983) emit(s.line, {key_account_id(key).to_b58(), std::uint64_t{0}});
    else emit(s.line, {key_account_id(key).to_b58(), u128{s.qv_amount}});
  }

  // A13. The bucket seats.
  struct Bucket {
    std::string_view label;
    KeyField key;
    u128 velkins;
  };
  // The amounts are already in velkins: whole QV go through qv(), and the last row is written
  // directly in the small unit. write_bucket_seat converts nothing further.
  const Bucket buckets[] = {{"qvgc_reserve", &GenesisParams::qvgc_reserve_key, qv(300'000'000)},
                            {"yorel_bond", &GenesisParams::yorel_bond_key, qv(10'000'000)},
                            {"hedgeqv_bond", &GenesisParams::hedgeqv_bond_key, qv(10'000'000)},
                            {"peld_bond", &GenesisParams::peld_bond_key, qv(1'000'000)},
                            {"operational", &GenesisParams::operational_key, qv(10'000)},
                            {"relay", &GenesisParams::relay_key, qv(10)},
                            {"belvor_mobile", &GenesisParams::belvor_mobile_key, 21'218'754'559}};
  for (const Bucket& b : buckets)
    if (auto w = write_bucket_seat(db, p.*(b.key), b.velkins, b.label, ts); !w) return w;

  // A14, A15. The op-cap cascades.
  if (auto w = write_account(db, p.qvgc_opcap_key, 0, ts); !w) return w;
  // The memo's "of 10" is fixed text, as is the total in the event below, so both must be changed
  // together with the schedule.
  if (auto w = write_schedule_locks(
          db, p.qvgc_opcap_key, "qvgc_opcap_release", qvgc_opcap_schedule(),
          [](std::uint32_t k) { return "QVGC Operating Capital Tranche " + std::to_string(k) + " of 10"; }, ts);
      !w)
    return w;
  emit(1038, {u128{200'000'000}});
  if (auto w = write_account(db, p.hedgeqv_opcap_key, 0, ts); !w) return w;
  if (auto w = write_schedule_locks(
          db, p.hedgeqv_opcap_key, "hedgeqv_opcap_release", hedgeqv_opcap_schedule(),
          [](std::uint32_t k) { return "HedgeQV Operating Capital Tranche " + std::to_string(k) + " of 5"; }, ts);
      !w)
    return w;
  emit(1060, {u128{50'000'000}});

  // A16, A17. The VENTURES carve: a keyed seat and nine tranches (legacy), or ten tranches
  // on the treasury account (governance path, the placeholder key).
  if (!governance_ventures_path(p)) {
    // Only this path creates an account for ventures_key, with a liquid balance beside its locks.
    // It returns before the governance locks, so one run writes one of the two sets and never
    // both.
    if (auto w = write_account(db, p.ventures_key, qv(10'000'000), ts); !w) return w;
    if (auto w = write_schedule_locks(
            db, p.ventures_key, "rg_ventures_release", legacy_ventures_schedule(),
            [](std::uint32_t k) {
              return "VENTURES Seed Tranche " + std::to_string(k) + " of 9 (RG-VENTURES-" + std::to_string(k) + ")";
            },
            ts);
        !w)
      return w;
    emit(1090, {u128{100'000'000}});
    return {};
  }
  emit(1092);
  // The owner is the treasury key, whose account already exists from write_allocation_first, so no
  // account is written here. The separate tag keeps these lock ids apart from the treasury
  // releases of the same owner.
  if (auto w = write_schedule_locks(
          db, p.treasury_key, "governance_ventures_release", governance_ventures_schedule(),
          [](std::uint32_t k) {
            // The year is derived from the tranche number: k = 1 reads Jan 1 2026 and k = 10 reads
            // Jan 1 2035. This is text only; the unlock time comes from the schedule entry.
            return "Governance-Ventures Tranche " + std::to_string(k) + " of 10 (10M QV, Jan 1 " +
                   std::to_string(2025 + k) + ")";
          },
          ts);
      !w)
    return w;
  emit(1113, {u128{100'000'000}, std::uint32_t{10}});
  return {};
}

}  // namespace tesmir::genesis
