/*
 * Holds the fixed allocation of the supply as constant tables and proves, by reading a database
 * back, that the stored genesis matches them. The proof goes through the residual account, seats,
 * preserved locks, tranche pools, stakes, totals and account count, and stops at the first
 * mismatch. The VENTURES key selects one of two layouts, and that choice decides a seat, a pool
 * and the expected account count together. Amounts are compared in velkins, 1,000,000 to the QV,
 * while several constants are stated in whole QV and converted on use.
 */
#include "genesis/ceremony/model_a.hpp"

#include <algorithm>
#include <string>

#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/events.hpp"
#include "state/records/account.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "timelock/schedule.hpp"

namespace tesmir::genesis {

namespace {

using ceremony_helpers::qv;

// The dates are 22 March, 00:00 UTC, of 2027 to 2036. A row's position is its tranche number, so
// reordering rows changes the lock id each amount is checked under. The amounts must add up to the
// 200,000,000 QV given for this pool in verify_model_a_supply.
constexpr ScheduleEntry kQvgcOpcap[] = {
    {1805673600, qv(5'000'000)},  {1837296000, qv(5'000'000)},  {1868832000, qv(10'000'000)},
    {1900368000, qv(15'000'000)}, {1931904000, qv(20'000'000)}, {1963526400, qv(20'000'000)},
    {1995062400, qv(25'000'000)}, {2026598400, qv(25'000'000)}, {2058134400, qv(35'000'000)},
    {2089756800, qv(40'000'000)}};
// Uses the first five dates of the table above; 5 + 7.5 + 10 + 12.5 + 15 million gives the pool's
// 50,000,000 QV.
constexpr ScheduleEntry kHedgeqvOpcap[] = {{1805673600, qv(5'000'000)},
                                           {1837296000, qv(7'500'000)},
                                           {1868832000, qv(10'000'000)},
                                           {1900368000, qv(12'500'000)},
                                           {1931904000, qv(15'000'000)}};
// Tranche k unlocks on 1 January of 2026 + k.
constexpr ScheduleEntry kLegacyVentures[] = {
    {1798761600, qv(10'000'000)}, {1830297600, qv(10'000'000)}, {1861920000, qv(10'000'000)},
    {1893456000, qv(10'000'000)}, {1924992000, qv(10'000'000)}, {1956528000, qv(10'000'000)},
    {1988150400, qv(10'000'000)}, {2019686400, qv(10'000'000)}, {2051222400, qv(10'000'000)}};
// Tranche k unlocks on 1 January of 2025 + k.
constexpr ScheduleEntry kGovernanceVentures[] = {
    {1767225600, qv(10'000'000)}, {1798761600, qv(10'000'000)}, {1830297600, qv(10'000'000)},
    {1861920000, qv(10'000'000)}, {1893456000, qv(10'000'000)}, {1924992000, qv(10'000'000)},
    {1956528000, qv(10'000'000)}, {1988150400, qv(10'000'000)}, {2019686400, qv(10'000'000)},
    {2051222400, qv(10'000'000)}};

using ceremony_helpers::refuse;
std::string dec(u128 v) { return to_decimal(v); }

// "{qv}.{micro}": whole QV and the six-digit remainder.
std::string qv_text(u128 velkins) {
  // The remainder is below 1,000,000 and so has at most six digits, which keeps the padding count
  // from going negative. For 10,000,005 velkins it is "5", five zeros go in front, and the result
  // is "10.000005".
  std::string micro = dec(velkins % VELKINS_PER_QV_128);
  micro.insert(0, 6 - micro.size(), '0');
  return dec(velkins / VELKINS_PER_QV_128) + "." + micro;
}

// "diverged by {sign}{difference} velkins ({sign}{qv}.{micro} QV)"
std::string divergence(u128 stored, u128 declared) {
  const char* sign = stored > declared ? "+" : "-";
  // Subtracts the smaller from the larger because an unsigned difference would wrap. Stored
  // 9,000,000 against declared 10,000,000 gives "diverged by -1000000 velkins (-1.000000 QV)".
  // Callers come here only with unequal values.
  const u128 diff = stored > declared ? stored - declared : declared - stored;
  return std::string("diverged by ") + sign + dec(diff) + " velkins (" + sign + qv_text(diff) + " QV)";
}

}  // namespace

// Amounts are in velkins; the last row is written out because it is not a whole number of QV
// (21,218.754559). The rows add up to 542,031,228.754559 QV, or 10,000,000 less on the governance
// path, which skips the first. Changing an amount also moves MODEL_A_FIXED_TOTAL_VELKINS and the
// residual constant.
const std::array<SeatRow, 13> MODEL_A_SEATS = {{
    {"VENTURES seat (legacy immediate unlock)", &GenesisParams::ventures_key, qv(10'000'000), true},
    {"founder", &GenesisParams::founder_key, qv(188'000'000), false},
    {"KERTA bond", &GenesisParams::kerta_key, qv(10'000'000), false},
    {"Quorbel bond", &GenesisParams::quorbel_key, qv(10'000'000), false},
    {"faucet bucket (keyless, sealed at 0)", &GenesisParams::faucet_key, 0, false},
    {"email-faucet operator", &GenesisParams::email_faucet_key, qv(3'000'000), false},
    {"QVGC catastrophic reserve", &GenesisParams::qvgc_reserve_key, qv(300'000'000), false},
    {"Yorel bond", &GenesisParams::yorel_bond_key, qv(10'000'000), false},
    {"HedgeQV bond", &GenesisParams::hedgeqv_bond_key, qv(10'000'000), false},
    {"PELD bond", &GenesisParams::peld_bond_key, qv(1'000'000), false},
    {"operational wallet", &GenesisParams::operational_key, qv(10'000), false},
    {"protocol relay", &GenesisParams::relay_key, qv(10), false},
    {"Belvor mobile", &GenesisParams::belvor_mobile_key, 21'218'754'559, false},
}};

// The third column is in whole QV, unlike the seats' velkins, and verify_stake_lock converts it.
// Editing an id text changes the lock id, so the proof would look for a lock under a different
// key.
const std::array<StakeRow, 3> MODEL_A_STAKES = {{
    {"humanity stake", "humanity_stake_2126", 1'000'000, 4'922'899'200},
    {"milestone 2076", "milestone_stake_2076", 500'000, 3'345'062'400},
    {"protocol reserve", "protocol_reserve_2036", 500'000, 2'082'844'800},
}};

// The spans view constants that live as long as the program, so callers may keep them.
std::span<const ScheduleEntry> qvgc_opcap_schedule() { return kQvgcOpcap; }
std::span<const ScheduleEntry> hedgeqv_opcap_schedule() { return kHedgeqvOpcap; }
std::span<const ScheduleEntry> legacy_ventures_schedule() { return kLegacyVentures; }
std::span<const ScheduleEntry> governance_ventures_schedule() { return kGovernanceVentures; }

// Keeps the table's order, which verify_tranche_locks relies on to number the tranches.
std::vector<u128> schedule_amounts(std::span<const ScheduleEntry> entries) {
  std::vector<u128> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.amount);
  return out;
}

Bytes32 release_lock_id(std::string_view tag, std::uint32_t k) {
  crypto::Blake3Hasher h;
  h.update(tag);
  // The bytes are taken by shifting, so the id is the same whatever the host's byte order. Tranche
  // 1 appends 01 00 00 00 to the tag and tranche 10 appends 0a 00 00 00.
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                              static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 24)};
  h.update(std::span<const std::uint8_t>(le));
  return h.finalize();
}

Bytes zero_public_key() { return Bytes(kMlDsa44PublicKeyBytes, 0); }

// The length is not checked, so an empty key gives an id too. Equal key bytes give the same
// account, so two seats sharing a key would have one balance compared with both their constants.
AccountId key_account_id(std::span<const std::uint8_t> key) { return AccountId{crypto::blake3(key)}; }

bool governance_ventures_path(const GenesisParams& p) {
  // all_of is true for an empty range, which covers the empty key without a separate test.
  return std::all_of(p.ventures_key.begin(), p.ventures_key.end(), [](std::uint8_t b) { return b == 0; });
}

u128 model_a_total(const GenesisParams& p) {
  // The fixed total fits both paths: 90,000,000 QV of legacy locks plus the 10,000,000 seat equal
  // the governance path's 100,000,000 of locks. Saturating addition keeps an oversized sum at the
  // maximum instead of wrapping to a small one. With no customers or preserved locks, the supply
  // minus this total is exactly PUBLIC_SALE_RESIDUAL_VELKINS.
  u128 t = MODEL_A_FIXED_TOTAL_VELKINS;
  for (const auto& c : p.customers) t = saturating_add(t, u128{c.balance_velkins});
  for (const auto& l : p.preserved_timelocks) t = saturating_add(t, u128{l.amount_velkins});
  return t;
}

Result<Balance> verify_seat_balance(const state::StateDb& db, std::string_view label, std::span<const std::uint8_t> key,
                                    u128 constant) {
  const AccountId id = key_account_id(key);
  auto a = TESMIR_TRY(db.get_account(id));
  // The account must exist even when its constant is 0, as for the faucet bucket; a missing
  // account is not read as a zero balance.
  if (!a)
    return fail(refuse("genesis " + std::string(label) + " allocation has NO ACCOUNT in the DB at " + id.to_b58() +
                       ", but the conservation walk accounts for " + dec(constant) + " velkins (" + qv_text(constant) +
                       " QV) of it"));
  if (a->balance != constant)
    return fail(refuse("genesis " + std::string(label) + " allocation holds " + dec(a->balance) +
                       " velkins on disk, but its constant declares " + dec(constant) + " — " +
                       divergence(a->balance, constant)));
  return a->balance;
}

// Compares the program's own table with its constant and reads no database, so a wrong schedule is
// reported apart from wrong stored data.
Result<void> check_schedule_constant(std::string_view label, u128 sum, std::uint64_t constant_qv) {
  if (sum != qv(constant_qv))
    return fail(refuse("genesis " + std::string(label) + " release schedule sums to " + dec(sum) +
                       " velkins, but its constant declares " + dec(qv(constant_qv))));
  return {};
}

Result<u128> verify_tranche_locks(const state::StateDb& db, std::string_view label, std::string_view tag,
                                  std::span<const u128> amounts, std::uint64_t constant_qv) {
  const std::string n = std::to_string(amounts.size());
  u128 sum = 0;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    // Tranches are numbered from 1 while the amounts are indexed from 0: amounts[9] is checked
    // against the lock of k = 10.
    const std::uint32_t k = static_cast<std::uint32_t>(i + 1);
    const Bytes32 id = release_lock_id(tag, k);
    auto lock = TESMIR_TRY(state::get_timelock(db, id));
    if (!lock)
      return fail(refuse("genesis " + std::string(label) + " tranche " + std::to_string(k) + " of " + n + " (lock " +
                         hex_root(id) + ") is absent from the DB, but the conservation walk accounts for " +
                         dec(amounts[i]) + " velkins (" + qv_text(amounts[i]) + " QV) of it"));
    if (lock->amount != amounts[i])
      return fail(refuse("genesis " + std::string(label) + " tranche " + std::to_string(k) + " of " + n + " holds " +
                         dec(lock->amount) + " velkins on disk, but its schedule declares " + dec(amounts[i]) +
                         " — " + divergence(lock->amount, amounts[i])));
    sum += lock->amount;
  }
  // Every stored amount equalled its schedule entry by now, so a wrong sum can only come from the
  // schedule. The empty test is needed because no tranches would add up to 0 and match a constant
  // of 0.
  if (amounts.empty() || sum != qv(constant_qv))
    return fail(refuse("genesis " + std::string(label) + " locks hold " + dec(sum) + " velkins on disk across " + n +
                       " tranches, but the bucket constant declares " + dec(qv(constant_qv)) + " (" +
                       std::to_string(constant_qv) +
                       " QV). Every tranche matched the schedule, so the SCHEDULE itself has moved."));
  return sum;
}

// The caller passes the finished lock id, since a stake's id is the hash of its text alone,
// without a tranche number.
Result<u128> verify_stake_lock(const state::StateDb& db, std::string_view label, const Bytes32& lock_id,
                               std::uint64_t constant_qv) {
  auto lock = TESMIR_TRY(state::get_timelock(db, lock_id));
  const u128 constant = qv(constant_qv);
  if (!lock)
    return fail(refuse("genesis " + std::string(label) + " lock " + hex_root(lock_id) +
                       " is absent from the DB, but the conservation walk accounts for " + dec(constant) +
                       " velkins (" + std::to_string(constant_qv) + " QV) of it"));
  if (lock->amount != constant)
    return fail(refuse("genesis " + std::string(label) + " lock holds " + dec(lock->amount) +
                       " velkins on disk, but its constant declares " + dec(constant) + " — " +
                       divergence(lock->amount, constant)));
  return lock->amount;
}

Result<void> verify_model_a_supply(const state::StateDb& db, const GenesisParams& p) {
  // 1. The residual account; an absent one counts as 0 here and fails the totals below.
  auto sale = TESMIR_TRY(db.get_account(key_account_id(p.public_sale_key)));
  const Balance public_sale = sale ? sale->balance : 0;

  // 2, 3. The path and the seats.
  const bool governance = governance_ventures_path(p);
  u128 seats = 0;
  for (const SeatRow& s : MODEL_A_SEATS) {
    // The legacy seat has no key of its own on the governance path; its 10,000,000 QV are part of
    // that path's larger pool.
    if (s.legacy_only && governance) continue;
    auto b = TESMIR_TRY(verify_seat_balance(db, s.label, p.*(s.key), s.velkins));
    seats += b;
  }

  // 4. Preserved customer locks.
  u128 preserved = 0;
  // Taken from the parameters; these locks are not read back here.
  for (const auto& l : p.preserved_timelocks) preserved += l.amount_velkins;

  // 5 to 7. The pools: their schedules against their constants, then the stored tranches.
  struct Pool {
    std::string_view label;
    std::string_view tag;
    std::vector<u128> amounts;
    std::uint64_t constant_qv;
  };
  // Label, tag, amounts and constant travel together, so the two loops below treat curve-based and
  // table-based pools alike. A new pool also has to be counted in MODEL_A_FIXED_TOTAL_VELKINS, or
  // the totals no longer meet.
  std::vector<Pool> pools;
  pools.push_back({"treasury", "treasury_release",
                   timelock::curve_weights(timelock::TREASURY_CURVE, timelock::TREASURY_RELEASE_COUNT).shares,
                   timelock::TREASURY_QV});
  pools.push_back({"node_rewards", "node_rewards_release",
                   timelock::curve_weights(timelock::NODE_REWARDS_CURVE, timelock::NODE_REWARDS_RELEASE_COUNT).shares,
                   timelock::NODE_REWARDS_QV});
  pools.push_back({"qvgc_opcap", "qvgc_opcap_release", schedule_amounts(qvgc_opcap_schedule()), 200'000'000});
  pools.push_back({"hedgeqv_opcap", "hedgeqv_opcap_release", schedule_amounts(hedgeqv_opcap_schedule()), 50'000'000});
  if (governance)
    pools.push_back({"governance-ventures carve", "governance_ventures_release",
                     schedule_amounts(governance_ventures_schedule()), 100'000'000});
  else
    pools.push_back({"VENTURES (legacy)", "rg_ventures_release", schedule_amounts(legacy_ventures_schedule()), 90'000'000});
  // All schedules are checked before the first tranche is read, so a mistake in any table is
  // reported ahead of a database mismatch.
  for (const Pool& pool : pools) {
    u128 sum = 0;
    for (u128 a : pool.amounts) sum += a;
    TESMIR_TRY(check_schedule_constant(pool.label, sum, pool.constant_qv));
  }
  u128 pooled = 0;
  for (const Pool& pool : pools) {
    auto s = TESMIR_TRY(verify_tranche_locks(db, pool.label, pool.tag, pool.amounts, pool.constant_qv));
    pooled += s;
  }

  // 8. The stakes.
  u128 staked = 0;
  for (const StakeRow& s : MODEL_A_STAKES) {
    // The id text is hashed as it stands, with nothing appended.
    auto a = TESMIR_TRY(verify_stake_lock(db, s.label, crypto::blake3(s.id_text), s.qv));
    staked += a;
  }

  // 9, 10. The grand total and the residual.
  const u128 total = public_sale + seats + preserved + pooled + staked;
  // Catches a missing residual account, which was counted as 0 and leaves the total short by the
  // whole residual.
  if (total != TOTAL_SUPPLY_VELKINS) return fail(TesmirError::GenesisSupplyMismatch(TOTAL_SUPPLY_VELKINS, total));
  // A matching total is not enough: 1 QV of preserved locks with a residual 1 QV smaller passes
  // the line above and is refused here.
  if (public_sale != PUBLIC_SALE_RESIDUAL_VELKINS)
    return fail(TesmirError::GenesisSupplyMismatch(PUBLIC_SALE_RESIDUAL_VELKINS, public_sale));

  // 11. Exactly the accounts genesis writes: 22 keyed ones (the VENTURES seat counted), the
  // customers and the role accounts.
  const std::uint64_t expected = 22 + p.customers.size() + p.genesis_accounts.size() - (governance ? 1 : 0);
  auto count = TESMIR_TRY(db.account_entry_count());
  if (count != expected)
    return fail(refuse("genesis account count mismatch: expected " + std::to_string(expected) + ", got " +
                       std::to_string(count)));

  // Reached only when every check passed, so this line in the log means the whole proof held.
  log_line(kGenesisTarget, LogLevel::Info,
           "genesis supply verified (Model A — 8.27B exact, residual matched, account count exact)",
           {{"total_velkins", total}, {"public_sale_velkins", public_sale}, {"account_count", count},
            {"governance_ventures", governance}});
  return {};
}

}  // namespace tesmir::genesis
