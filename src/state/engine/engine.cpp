// The engine's fields, its sealed parameters, the required proof-of-work difficulty and the
// small readers of stored switches and slots.
#include "state/engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/json/value.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/engine/family_answers.hpp"
#include "state/engine/faucet_dispense.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/genesis_day.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/records/governance/governance.hpp"

namespace tesmir::engine {

// The keys noted, remembered by a 64-bit digest each and at most kPerKind of a kind (the
// text before the key's first space or colon), the oldest forgotten first: a flood of
// records of one kind costs a bounded amount of memory and never pushes out the notes of
// another. A key forgotten and met again is logged once more.
struct StateEngine::Notices {
  static constexpr std::size_t kPerKind = 4096;
  static constexpr std::size_t kKinds = 32;  // further kinds share one more
  struct Kind {
    std::vector<std::uint64_t> order;  // a ring, oldest at `next` once full
    std::size_t next = 0;
    std::unordered_set<std::uint64_t> seen;
  };
  std::mutex mu;
  std::map<std::string, Kind, std::less<>> kinds;
  Kind others;

  Kind& kind_of(std::string_view key) {
    const std::string_view name = key.substr(0, std::min<std::size_t>(key.find_first_of(" :"), 64));
    if (auto it = kinds.find(name); it != kinds.end()) return it->second;
    if (kinds.size() >= kKinds) return others;
    return kinds.emplace(std::string(name), Kind{}).first->second;
  }

  bool note(std::string_view key) {
    const auto d = crypto::blake3(key);
    std::uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | d[static_cast<std::size_t>(i)];
    std::lock_guard lock(mu);
    Kind& k = kind_of(key);
    if (!k.seen.insert(h).second) return false;
    if (k.order.size() < kPerKind) {
      k.order.push_back(h);
    } else {
      k.seen.erase(k.order[k.next]);
      k.order[k.next] = h;
      k.next = (k.next + 1) % kPerKind;
    }
    return true;
  }
};

StateEngine::StateEngine(std::shared_ptr<state::StateDb> db, bool start)
    : db_(std::move(db)),
      latches_(std::make_shared<EngineLatches>()),
      ledger_writes_(std::make_shared<LedgerWriteExclusion>()),
      memos_(std::make_shared<FamilyMemos>(db_.get())),
      notices_(std::make_shared<Notices>()) {
  start_flag = start;
  supply_tracker = SupplyTracker(db_.get());
}

bool StateEngine::first_notice(std::string_view key) const { return notices_->note(key); }

// ---- sealed parameters

namespace {

TesmirError sealed_missing(std::string_view key) { return refuse<Refusal::SealedParameterMissing>(key); }

// The stored bytes of a sealed key of exactly `len` bytes, or nothing; a store that cannot
// read the key refuses the start with its own error, not as a key that is missing.
Result<std::optional<Bytes>> sealed_exact(const state::StateDb& db, std::string_view key, std::size_t len) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw || raw->size() != len) return std::optional<Bytes>{};
  return raw;
}

std::uint64_t le_uint(const Bytes& b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// A non-empty JSON array of unsigned integers followed by whitespace only.
Result<std::optional<std::vector<std::uint64_t>>> sealed_thresholds(const state::StateDb& db) {
  using Thresholds = std::optional<std::vector<std::uint64_t>>;
  auto raw = TESMIR_TRY(db.get_meta("balance_tier_thresholds_velkins"));
  if (!raw) return Thresholds{};
  auto v = json::parse(meta_text(*raw));
  if (!v || !v->is_array() || v->as_array().empty()) return Thresholds{};
  std::vector<std::uint64_t> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_u64()) return Thresholds{};
    out.push_back(e.as_u64());
  }
  return Thresholds(std::move(out));
}

}  // namespace

Result<StateEngine> read_sealed_admission_params(StateEngine engine) {
  const state::StateDb& db = engine.db();
  auto floor = TESMIR_TRY(sealed_exact(db, "pow_difficulty_floor", 1));
  if (!floor) return fail(sealed_missing("pow_difficulty_floor"));
  auto ceiling = TESMIR_TRY(sealed_exact(db, "pow_difficulty_ceiling", 1));
  if (!ceiling) return fail(sealed_missing("pow_difficulty_ceiling"));
  auto step = TESMIR_TRY(sealed_exact(db, "pow_max_step_per_epoch", 1));
  if (!step) return fail(sealed_missing("pow_max_step_per_epoch"));
  auto tiers = TESMIR_TRY(sealed_thresholds(db));
  if (!tiers) return fail(sealed_missing("balance_tier_thresholds_velkins"));
  auto k = TESMIR_TRY(sealed_exact(db, "pow_in_lieu_multiplier_k", 4));
  if (!k) return fail(sealed_missing("pow_in_lieu_multiplier_k"));
  auto multiple = TESMIR_TRY(sealed_exact(db, "account_creation_work_multiple", 4));
  if (!multiple) return fail(sealed_missing("account_creation_work_multiple"));
  auto members = TESMIR_TRY(sealed_exact(db, "max_group_members", 8));
  if (!members) return fail(sealed_missing("max_group_members"));
  engine.pow_difficulty_floor = (*floor)[0];
  engine.pow_difficulty_ceiling = (*ceiling)[0];
  engine.pow_max_step_per_epoch = (*step)[0];
  engine.balance_tier_thresholds = std::move(*tiers);
  engine.pow_in_lieu_multiplier_k = static_cast<std::uint32_t>(le_uint(*k));
  engine.account_creation_work_multiple = static_cast<std::uint32_t>(le_uint(*multiple));
  engine.max_group_members = le_uint(*members);
  return engine;
}

// ---- proof of work

namespace {
// The first byte of a meta value when present and non-empty; a store that cannot read it is
// its error, so that no difficulty is ever taken from a failing store.
Result<std::optional<std::uint8_t>> first_meta_byte(const state::StateDb& db, std::string_view key) {
  const std::optional<Bytes> raw = TESMIR_TRY(db.get_meta(key));
  if (!raw || raw->empty()) return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>((*raw)[0]);
}
}  // namespace

Result<std::uint8_t> effective_pow_floor(const state::StateDb& db, std::uint8_t fallback) {
  const auto stored = TESMIR_TRY(first_meta_byte(db, "pow_difficulty_floor"));
  return std::max(stored.value_or(fallback), POW_INITIAL_DIFFICULTY);
}

DerivedDifficulty derive_pow_difficulty(std::uint8_t floor_cfg, std::uint8_t ceiling_cfg, std::uint8_t max_step,
                                        std::span<const Timestamp> ts) {
  const std::uint8_t floor = std::max(floor_cfg, POW_INITIAL_DIFFICULTY);
  const std::uint8_t cap = std::max(ceiling_cfg, floor);
  const std::size_t n = ts.size();
  if (n < 2) return {floor, false};
  const auto [lo, hi] = std::minmax_element(ts.begin(), ts.end());
  std::int64_t span = 0;
  if (__builtin_sub_overflow(*hi, *lo, &span)) span = std::numeric_limits<std::int64_t>::max();
  if (span < 0) span = 0;
  std::int64_t target = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(n - 1), POW_TARGET_SPACING_SECONDS, &target))
    target = std::numeric_limits<std::int64_t>::max();
  if (span >= target) return {floor, false};
  // Each doubling of the observed span short of the target costs one more bit of work.
  std::uint64_t steps = 0;
  std::int64_t s = span;
  for (int i = 0; i < 64; ++i) {
    ++steps;
    if (s == 0) {
      s = 1;
    } else if (s >= (std::int64_t{1} << 62)) {
      break;
    } else {
      s *= 2;
    }
    if (s >= target) break;
  }
  const unsigned sum = unsigned{floor} + static_cast<unsigned>(std::min<std::uint64_t>(max_step, steps));
  const std::uint8_t d = sum > 255 ? 255 : static_cast<std::uint8_t>(sum);
  return {std::min(cap, d), cap < d};
}

Result<std::vector<Timestamp>> pow_ancestry_timestamps(std::span<const TxId> parents, const PowAncestorLoad& load) {
  // Breadth first over the committed ancestry, each level in byte order without repeats, so
  // every node collects the same timestamps for the same parents.
  std::vector<Timestamp> stamps;
  std::set<TxId> visited;
  std::vector<TxId> level(parents.begin(), parents.end());
  auto normalise = [](std::vector<TxId>& l) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  };
  normalise(level);
  while (!level.empty() && stamps.size() < POW_ANCESTRY_WINDOW) {
    std::vector<TxId> next;
    for (const TxId& id : level) {
      if (stamps.size() >= POW_ANCESTRY_WINDOW) break;
      if (!visited.insert(id).second) continue;
      auto v = TESMIR_TRY(load(id));
      if (!v) continue;
      stamps.push_back(v->timestamp);
      next.insert(next.end(), v->parents.begin(), v->parents.end());
    }
    normalise(next);
    level = std::move(next);
  }
  return stamps;
}

Result<std::uint8_t> StateEngine::required_pow_difficulty(std::span<const TxId> parents) const {
  const std::uint8_t floor_cfg =
      TESMIR_TRY(first_meta_byte(*db_, "pow_difficulty_floor")).value_or(pow_difficulty_floor);
  const std::uint8_t ceiling_cfg =
      TESMIR_TRY(first_meta_byte(*db_, "pow_difficulty_ceiling")).value_or(pow_difficulty_ceiling);
  if (parents.empty()) return std::max(floor_cfg, POW_INITIAL_DIFFICULTY);
  // A vertex that is not stored, or whose stored bytes do not decode, is left out of the walk;
  // one the store cannot read fails it, as leaving it out would lower the work asked.
  const auto load = [&](const TxId& id) -> Result<std::optional<PowAncestor>> {
    auto v = db_->get_vertex(id);
    if (!v) {
      if (v.error().is(ErrorKind::Serialization)) return std::optional<PowAncestor>{};
      return fail(std::move(v.error()));
    }
    if (!*v) return std::optional<PowAncestor>{};
    return std::optional<PowAncestor>(PowAncestor{(*v)->transaction.timestamp, std::move((*v)->transaction.parents)});
  };
  const auto stamps = TESMIR_TRY(pow_ancestry_timestamps(parents, load));
  const DerivedDifficulty d = derive_pow_difficulty(floor_cfg, ceiling_cfg, pow_max_step_per_epoch, stamps);
  if (d.clamped) latches_->pow_ceiling_clamp_bound.store(true);
  return d.difficulty;
}

// ---- clocks

Result<std::uint64_t> StateEngine::epoch_at(Timestamp t) const {
  if (t < 0) return std::uint64_t{0};
  return genesis_day_index(*db_, static_cast<std::uint64_t>(t));
}

Result<Timestamp> last_rotated_epoch_secs(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("last_rotated_epoch"));
  if (!raw || raw->size() != 8) return Timestamp{0};
  const u128 secs = u128{be_u64(*raw)} * 86'400;
  const auto max = static_cast<u128>(std::numeric_limits<Timestamp>::max());
  return static_cast<Timestamp>(secs > max ? max : secs);
}

// ---- switches and slots

// The frame's gates are the one reading of the breaker and of the retired family; the
// engine answers with them so that every caller sees the same verdicts and texts.
Result<bool> StateEngine::is_verb_disabled(std::string_view verb) const { return engine::is_verb_disabled(*db_, verb); }

Result<bool> StateEngine::friendly_loan_verb_retired(std::string_view verb, Timestamp chain_now) const {
  return engine::friendly_loan_verb_retired(*db_, verb, chain_now);
}

Result<std::optional<Timestamp>> StateEngine::lock_model_activated_at() const {
  return engine::lock_model_activated_at(*db_);
}

Result<bool> StateEngine::lock_transition_model_active(Timestamp chain_now) const {
  return engine::lock_transition_model_active(*db_, chain_now);
}

namespace {
StateEngine::HaltHit hit_of(const records::HaltInterval& h) { return {h.halt_ts, h.resume_ts, h.ordered_by}; }
}  // namespace

Result<std::optional<StateEngine::HaltHit>> StateEngine::halt_interval_at(Timestamp t) const {
  auto hit = TESMIR_TRY(family_answers().halt_at(*db_, t));
  if (!hit) return std::optional<HaltHit>{};
  return std::optional<HaltHit>(hit_of(*hit));
}

Result<std::vector<StateEngine::HaltHit>> StateEngine::halt_intervals() const {
  auto list = TESMIR_TRY(family_answers().halt_record(*db_));
  std::vector<HaltHit> out;
  out.reserve(list.size());
  for (const auto& h : list) out.push_back(hit_of(h));
  return out;
}

Result<bool> StateEngine::halt_in_effect(Timestamp t) const { return family_answers().halted(*db_, t); }

Result<void> StateEngine::require_registered_sig_scheme(std::uint16_t scheme) const {
  return family_answers().sig_scheme_registered(*db_, scheme);
}

Result<std::optional<std::string>> StateEngine::read_slot_claim(std::string_view slot) const {
  const std::optional<Bytes> raw = TESMIR_TRY(db_->get_meta(reserved_slots::claim_key(slot)));
  if (!raw) return std::optional<std::string>{};
  auto s = state::decode_json_string(*raw);
  if (!s || !purpose_is_valid(*s)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*s));
}

Result<ClaimedSlot> claimed_slot_value(const state::StateDb& db, std::string_view slot, std::string_view purpose) {
  // The store's own failure to read the claim or the value is its error; only what was read
  // and does not make a claimed value (a malformed claim or value) is "not claimed".
  const state::ReservedSlotBytes read = TESMIR_TRY(db.read_reserved_slot_bytes(slot));
  auto claim = state::reserved_slot_claim_of(slot, read.claim);
  if (!claim) return ClaimedSlot{};
  auto r = state::reserved_slot_of(slot, purpose, *claim, read.value);
  if (!r || r->state != state::ReservedSlotRead::State::Value) return ClaimedSlot{};
  return ClaimedSlot{true, r->value};
}

Result<std::uint64_t> resolve_reserved_slot(const state::StateDb& db, std::string_view slot) {
  const auto not_resolvable = [&] { return fail(TesmirError::ReservedSlotNotResolvable(ErrorText(slot))); };
  if (!reserved_slots::classify(slot)) return not_resolvable();
  auto claim = db.get_reserved_slot_claim(slot);
  if (!claim) return fail(claim.error());
  if (!*claim) return not_resolvable();
  auto r = db.read_reserved_slot(slot, **claim);
  if (!r) return fail(r.error());
  if (r->state != state::ReservedSlotRead::State::Value) return not_resolvable();
  return r->value;
}

Result<std::optional<std::uint64_t>> resolved_reserved_slot(const state::StateDb& db, std::string_view slot) {
  auto v = resolve_reserved_slot(db, slot);
  if (v) return std::optional<std::uint64_t>(*v);
  if (v.error().is(ErrorKind::ReservedSlotNotResolvable)) return std::optional<std::uint64_t>();
  return fail(std::move(v.error()));
}

Result<u128> meta_u128_or(const state::StateDb& db, std::string_view key, u128 fallback) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  auto v = json::parse(meta_text(*raw));
  if (!v) return fallback;
  auto n = v->exact_u128();
  return n ? *n : fallback;
}

Result<u128> StateEngine::meta_u128_or(std::string_view key, u128 fallback) const {
  return engine::meta_u128_or(*db_, key, fallback);
}

bool StateEngine::override_sweep(std::string_view name, SweepFn run) {
  if (!is_sweep_row(name)) return false;
  for (auto& o : sweep_overrides_)
    if (o.name == name) {
      o.run = run;
      return true;
    }
  sweep_overrides_.push_back({std::string(name), run});
  return true;
}

SweepFn StateEngine::sweep_function(std::string_view name, SweepFn table_fn) const {
  for (const auto& o : sweep_overrides_)
    if (o.name == name) return o.run;
  return table_fn;
}

Bytes32 StateEngine::genesis_params_root_or_zero() const {
  auto root = genesis_params_root(*db_);
  return root ? *root : Bytes32{};
}

Result<std::map<std::uint32_t, std::string>> StateEngine::load_signal_schemes() const {
  return family_answers().signal_schemes(*db_);
}

Result<std::map<std::uint32_t, std::string>> StateEngine::load_contract_kinds() const {
  return family_answers().contract_kinds(*db_);
}

Result<FaucetDispenseParams> StateEngine::faucet_dispense_params() const {
  const bool active = TESMIR_TRY(typed_governance_readers_active());
  return engine::faucet_dispense_params(*db_, active);
}

Result<Timestamp> StateEngine::submission_clock(Timestamp wall) const {
  const Timestamp mark = TESMIR_TRY(db_->chain_time_high_water());
  return std::max({mark, wall, Timestamp{0}});
}

// ---- readers for verbs, sweeps and background tasks

Result<bool> loan_chargeoff_enabled(const state::StateDb& db) {
  auto raw = db.get_meta("loan_chargeoff_enabled");
  if (!raw) return fail(raw.error());
  if (!*raw) return true;
  auto v = json::parse(meta_text(**raw));
  if (v && v->is_bool()) return v->as_bool();
  const std::string why = v ? std::string("not a JSON boolean") : v.error().to_string();
  return fail(TesmirError::Serialization(ErrorText(fmt::format(
      "loan_chargeoff_enabled is present ({} byte(s)) but is not the sealed JSON boolean genesis writes: {}",
      (*raw)->size(), why))));
}

namespace {
Result<bool> typed_readers_active_in(const state::StateDb& db) {
  auto hw = db.chain_time_high_water();
  if (!hw) return fail(hw.error());
  auto slot = reserved::typed_governance_readers.read_value(db);
  if (!slot) return fail(slot.error());
  return *slot && *hw >= 0 && static_cast<std::uint64_t>(*hw) >= **slot;
}
}  // namespace

Result<bool> StateEngine::typed_governance_readers_active() const { return typed_readers_active_in(*db_); }

Result<std::uint32_t> node_reward_per_wallet_share_cap_bps(const state::StateDb& db) {
  constexpr std::uint32_t kWhole = 10'000;
  auto active = typed_readers_active_in(db);
  if (!active) return fail(active.error());
  if (*active) {
    auto r = reserved::node_reward_per_wallet_share_cap_bps.read(db);
    if (!r) return fail(r.error());
    if (r->state == state::ReservedSlotRead::State::Value)
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(r->value, kWhole));
  } else if (auto v = TESMIR_TRY(resolved_reserved_slot(db, reserved::node_reward_per_wallet_share_cap_bps.slot));
             v && *v <= kWhole) {
    return static_cast<std::uint32_t>(*v);
  }
  const u128 m = TESMIR_TRY(meta_u128_or(db, "node_reward_per_wallet_share_cap_bps", kWhole));
  if (m > std::numeric_limits<std::uint64_t>::max()) return kWhole;
  return static_cast<std::uint32_t>(std::min<u128>(m, kWhole));
}

}  // namespace tesmir::engine
