#include "state/engine/supply_tracker.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/log.hpp"
#include "state/supply.hpp"

namespace tesmir::engine {

namespace {

using state::SupplyLedger;
using state::SupplyPlace;
using state::SupplyRecord;

// The name a fallback is logged under: the tree, and for the meta tree the key up to its
// first separator, so that one writer is logged once however many keys it writes.
std::string write_kind(state::Tree t, state::ByteView key) {
  std::string out(state::tree_name(t));
  if (t != state::Tree::meta) return out;
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  const auto cut = k.find_first_of(":/");
  out += " ";
  for (char c : k.substr(0, cut == std::string_view::npos ? k.size() : cut + 1))
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// Each kind of write the tracker could not follow is logged once for each store; the walk it
// causes is counted every time.
void log_fallback_once(state::StateDb& db, const std::string& kind) {
  if (!db.first_report("supply fallback kind=" + kind)) return;
  spdlog::warn("{}supply totals walked in full: a write the supply tracker does not follow kind={}", kLogTarget,
               kind);
}

// A walk for any other cause (no totals kept, a store that changed beyond what its change log
// holds, no bracket to follow) is logged once per cause for each store, and counted every
// time; a few causes are all there are.
void log_walk_cause_once(state::StateDb& db, const std::string& cause) {
  if (!db.first_report("supply walk cause=" + cause)) return;
  spdlog::warn("{}supply totals walked in full cause={}", kLogTarget, cause);
}

// The operator of an enrolment row or bond row, with what the bracket found under each of
// its two keys when it first wrote them (none: not written, its value is the store's now).
struct OperatorWrites {
  std::optional<std::optional<Bytes>> enrolled_before;
  std::optional<std::optional<Bytes>> bond_before;
};

constexpr std::string_view kCommonsIndexKey = "commons/v1/proposal_index";

// Moves the Commons bond sum by the proposals these writes touched: for each proposal written,
// or listed on one side of an index write only, its share out where the index listed it before
// (the share the ledger holds for it) and in where it lists it now, so that a ballot, which
// rewrites one proposal, reads the terms its writer kept of that one and decodes nothing.
// False when the ledger does not know what the index listed, or any share or the index would
// be refused now: then the whole index is read again, as the walk reads it (nothing moved). A
// read the store cannot make is its error: read again, it would be an apply this node alone
// made of a failing read.
Result<bool> follow_commons_writes(const state::StateDb& db, bool index_written,
                                   const std::set<Bytes32>& proposals_written, SupplyLedger& ledger) {
  if (!ledger.commons_listed.shares || ledger.commons_refusal) return false;
  const std::shared_ptr<const std::map<Bytes32, u128>> was = ledger.commons_listed.shares;
  // The ids the index lists now, when it was written.
  std::optional<std::set<Bytes32>> listed_now;
  std::set<Bytes32> visit = proposals_written;
  if (index_written) {
    const auto stored = TESMIR_TRY(db.get_meta(kCommonsIndexKey));
    auto ids = state::read_commons_proposal_index(stored);
    if (!ids) return false;
    listed_now.emplace(ids->begin(), ids->end());
    if (listed_now->size() != ids->size()) return false;  // a repeated id: the walk refuses the index
    for (const auto& [id, share] : *was)
      if (!listed_now->contains(id)) visit.insert(id);
    for (const Bytes32& id : *listed_now)
      if (!was->contains(id)) visit.insert(id);
  }
  auto listed = [&](const Bytes32& id) { return listed_now ? listed_now->contains(id) : was->contains(id); };
  std::map<Bytes32, std::optional<u128>> moved;  // none: no longer listed
  for (const Bytes32& id : visit) {
    const auto before = was->find(id);
    if (before == was->end() && !listed(id)) continue;
    std::optional<u128> now_share;
    if (listed(id)) {
      auto kept = state::kept_commons_proposal_bond_share(db, id);
      if (!kept) {
        const auto now = TESMIR_TRY(db.get_meta(state::commons_proposal_key(id)));
        kept = state::commons_proposal_bond_share(id, now);
      }
      if (!*kept) return false;
      now_share = **kept;
    }
    if (before != was->end() && now_share == before->second) continue;
    moved.emplace(id, now_share);
  }
  if (moved.empty()) return true;
  auto is = std::make_shared<std::map<Bytes32, u128>>(*was);
  auto& sum = ledger.buckets[state::bucket_pos(state::SupplyBucketId::commons_proposal_bonds)];
  for (const auto& [id, share] : moved) {
    if (auto it = is->find(id); it != is->end()) {
      sum.sub(it->second);
      is->erase(it);
    }
    if (share) {
      sum.add(*share);
      is->emplace(id, *share);
    }
  }
  ledger.commons_listed.shares = std::move(is);
  return true;
}

}  // namespace

Result<SupplyTotals> fold_supply_totals(const SupplyLedger& ledger) {
  auto b = state::fold_supply_ledger(ledger);
  if (!b) return fail(b.error());
  auto xqv = state::fold_xqv_total(ledger);
  if (!xqv) return fail(xqv.error());
  return SupplyTotals{b->total, *xqv};
}

Result<SupplyTotals> walk_supply_totals(const state::StateDb& db) {
  auto ledger = state::walk_supply_ledger(db);
  if (!ledger) return fail(ledger.error());
  return fold_supply_totals(*ledger);
}

namespace {

// `whole`: the ledger holds every bucket's figure of the state before the writes (not only
// moves from nothing), so a bucket's figure stands for what its rows added before.
Result<std::optional<SupplyUnfollowed>> follow_writes(const state::StateDb& db, std::span<const state::UndoEntry> earlier,
                                                      std::span<const state::UndoEntry> later, SupplyLedger& ledger,
                                                      bool whole) {
  using Unfollowed = std::optional<SupplyUnfollowed>;
  // The first entry of each counted key: what the key held before these writes.
  std::map<std::pair<state::Tree, Bytes>, std::pair<SupplyPlace, const std::optional<Bytes>*>> first;
  std::map<AccountId, OperatorWrites> operators;
  bool commons = false;
  // The index's value before these writes, when they wrote it, and each proposal written with
  // its value before them.
  bool index_written = false;
  std::set<Bytes32> proposals_written;
  for (const auto part : {earlier, later})
  for (const state::UndoEntry& e : part) {
    const SupplyPlace place = state::supply_place(e.tree, e.key);
    if (place.role == SupplyPlace::Role::neutral) continue;
    if (place.role == SupplyPlace::Role::unnamed) return Unfollowed(SupplyUnfollowed{write_kind(e.tree, e.key)});
    switch (place.record) {
      case SupplyRecord::commons_proposals:
        commons = true;
        if (auto id = state::commons_proposal_id(e.key)) proposals_written.insert(*id);
        else if (std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()) == kCommonsIndexKey)
          index_written = true;
        break;
      case SupplyRecord::operator_enrolment:
      case SupplyRecord::enrolment_bond: {
        auto& w = operators[*state::enrolment_operator(place.record, e.key)];
        auto& before = place.record == SupplyRecord::operator_enrolment ? w.enrolled_before : w.bond_before;
        if (!before) before.emplace(e.prior);
        break;
      }
      default:
        first.try_emplace({e.tree, e.key}, place, &e.prior);
        break;
    }
  }

  for (const auto& [where, seen] : first) {
    const auto& [tree, key] = where;
    const auto& [place, prior] = seen;
    // The faucet map as its store keeps it decoded, when it does: the walk reads that too, and
    // the stored bytes are not read at all (an absent map is kept as the empty one).
    std::optional<state::SupplyShare> kept_now;
    if (place.record == SupplyRecord::faucet_engine)
      if (auto kept = state::derived_faucet_pools(db)) kept_now = state::SupplyShare{*kept, 0, 0};
    std::optional<Bytes> now;
    if (!kept_now) {
      auto stored = db.get(tree, key);
      if (!stored) return fail(stored.error());
      now = std::move(*stored);
    }
    auto share = [&](const std::optional<Bytes>& v, bool current) -> Result<state::SupplyShare> {
      if (current && kept_now) return *kept_now;
      if (!v) return state::SupplyShare{};
      if (place.record == SupplyRecord::faucet_engine && !current) {
        if (const state::SupplySum& pools = ledger.buckets[place.bucket]; whole && pools.fits()) {
          // The map is the pools bucket's only row, and the bucket is not yet moved for this
          // write: it holds what the prior map shares, without decoding every pool of it.
          return state::SupplyShare{pools.low, 0, 0};
        }
      }
      return state::supply_share(place.record, key, *v);
    };
    auto old_share = share(*prior, false);
    auto new_share = share(now, true);
    // The state before was walked whole or followed from one that was, so its rows all read;
    // a row the walk refuses now is this write's, and only the walk knows which refusal of
    // the state comes first.
    if (!old_share || !new_share) return Unfollowed(SupplyUnfollowed{"a row the supply walk refuses"});
    ledger.buckets[place.bucket].sub(old_share->amount);
    ledger.buckets[place.bucket].add(new_share->amount);
    if (place.record == SupplyRecord::account) {
      // A row under a key that is not an account's id adds its balance and its xQV only.
      if (key.size() == 32) {
        auto& savings = ledger.buckets[state::bucket_pos(state::SupplyBucketId::savings_locks)];
        savings.sub(old_share->savings);
        savings.add(new_share->savings);
      }
      ledger.xqv.sub(old_share->xqv);
      ledger.xqv.add(new_share->xqv);
    }
  }

  auto& bonds = ledger.buckets[state::bucket_pos(state::SupplyBucketId::enrollment_bonds)];
  for (const auto& [op, w] : operators) {
    // A row or bond the store cannot read is its error, as any other read the store refuses:
    // a walk in its place would be an apply this node alone made of a failing read.
    const auto enrolled_now = TESMIR_TRY(db.get(state::Tree::node_rewards_enrollments, op.bytes));
    const auto bond_now = TESMIR_TRY(db.get_meta(state::enrolment_bond_key(op)));
    const auto& enrolled_before = w.enrolled_before ? *w.enrolled_before : enrolled_now;
    const auto& bond_before = w.bond_before ? *w.bond_before : bond_now;
    bonds.sub(state::enrolment_bond_share(enrolled_before.has_value(), bond_before));
    bonds.add(state::enrolment_bond_share(enrolled_now.has_value(), bond_now));
  }

  if (commons) {
    if (!TESMIR_TRY(follow_commons_writes(db, index_written, proposals_written, ledger))) {
      // The whole index read again as the walk reads it: the ledger listed nothing known, or
      // these writes leave a proposal or the index the walk refuses, and only a reading in the
      // index's order finds which refusal is the walk's.
      auto& sum = ledger.buckets[state::bucket_pos(state::SupplyBucketId::commons_proposal_bonds)];
      sum = {};
      ledger.commons_refusal.reset();
      ledger.commons_listed.shares.reset();
      auto listed = std::make_shared<std::map<Bytes32, u128>>();
      // The walk's refusal of a proposal or the index is kept as the walk keeps it; a store
      // that cannot read them is its error.
      const state::StoreFaultMark read;
      auto c = state::sum_commons_proposal_bonds(db, listed.get());
      if (!c && read.moved()) return fail(std::move(c.error()));
      if (c) {
        sum.add(*c);
        ledger.commons_listed.shares = std::move(listed);
      } else {
        ledger.commons_refusal = c.error();
      }
    }
  }
  return Unfollowed{};
}

}  // namespace

Result<std::optional<SupplyUnfollowed>> follow_supply_writes(const state::StateDb& db,
                                                             std::span<const state::UndoEntry> earlier,
                                                             std::span<const state::UndoEntry> later,
                                                             SupplyLedger& ledger) {
  return follow_writes(db, earlier, later, ledger, true);
}

Result<std::optional<SupplyTotals>> supply_after_bracket(const state::StateDb& db, const SupplyTotals& before) {
  using Out = std::optional<SupplyTotals>;
  const auto log = db.undo_log_snapshot();
  if (!log) return Out{};
  // The moves alone, from nothing: each sum ends as its bucket's net change, in two's
  // complement where the bracket took more out than it put in.
  SupplyLedger delta;
  auto followed = follow_writes(db, {}, *log, delta, false);
  if (!followed) return fail(followed.error());
  if (*followed || delta.commons_refusal ||
      !(delta.buckets[state::bucket_pos(state::SupplyBucketId::commons_proposal_bonds)] == state::SupplySum{}))
    return Out{};
  auto net = [](const state::SupplySum& s) -> std::optional<i128> {
    constexpr u128 kHalf = u128{1} << 127;
    if (s.high == 0 && s.low < kHalf) return static_cast<i128>(s.low);
    if (s.high == ~std::uint64_t{0} && s.low >= kHalf) return static_cast<i128>(s.low);
    return std::nullopt;
  };
  i128 dqv = 0;
  for (const auto& b : delta.buckets) {
    auto d = net(b);
    if (!d || __builtin_add_overflow(dqv, *d, &dqv)) return Out{};
  }
  auto dxqv = net(delta.xqv);
  if (!dxqv) return Out{};
  i128 qv = 0, xqv = 0;
  if (__builtin_add_overflow(static_cast<i128>(before.qv), dqv, &qv) || qv < 0 ||
      __builtin_add_overflow(static_cast<i128>(before.xqv), *dxqv, &xqv) || xqv < 0)
    return Out{};
  return Out(SupplyTotals{static_cast<u128>(qv), static_cast<u128>(xqv)});
}

// ---------------------------------------------------------------------------------------

SupplyTracker::SupplyTracker(state::StateDb* db) : db_(db) {}
SupplyTracker::~SupplyTracker() = default;
SupplyTracker::SupplyTracker(SupplyTracker&&) noexcept = default;
SupplyTracker& SupplyTracker::operator=(SupplyTracker&&) noexcept = default;

Result<SupplyTotals> SupplyTracker::walk(state::StateDb& db, std::string cause, bool in_bracket) {
  ++walks_;
  last_walk_cause_ = std::move(cause);
  // Inside a bracket the kept ledger still describes the state the bracket opened on, which a
  // rollback brings back.
  if (!in_bracket) {
    kept_.reset();
    carried_.clear();
  }
  pending_.reset();
  // Outside a bracket the log starts before the walk, so that a write landing while it reads
  // is seen: the walk is kept only when nothing was written meanwhile.
  const std::uint64_t token = in_bracket ? 0 : db.follow_outside_writes(&state::supply_counts_write);
  auto ledger = state::walk_supply_ledger(db);
  if (!ledger) return fail(ledger.error());
  auto totals = fold_supply_totals(*ledger);
  if (in_bracket) {
    pending_ = std::make_unique<SupplyLedger>(std::move(*ledger));
    auto log = db.undo_log_snapshot();
    pending_entries_ = log ? log->size() : 0;
  } else if (auto since = db.take_outside_writes(token); since.complete && since.entries.empty()) {
    kept_ = std::make_unique<SupplyLedger>(std::move(*ledger));
    token_ = since.token;
  }
  return totals;
}

void SupplyTracker::verify(const state::StateDb& db, std::string_view where, const Result<SupplyTotals>& answer) {
  // Under a read hook the reads are counted or made to fail: a check of its own would change
  // what the test measures.
  if (!verify_with_walks || db.read_fault_set()) return;
  auto ledger = state::walk_supply_ledger(db);
  std::string difference;
  const SupplyLedger* mine = std::string_view(where) == "before" ? kept_.get() : pending_.get();
  if (!ledger) {
    if (answer) difference = "the walk refused (" + ledger.error().message() + ") where the tracker answered";
    else if (!(answer.error() == ledger.error()))
      difference = "refusals differ: walk " + ledger.error().message() + ", tracker " + answer.error().message();
  } else {
    auto walked = fold_supply_totals(*ledger);
    auto breakdown = state::fold_supply_ledger(*ledger);
    if (!walked || !answer) {
      if (walked.has_value() != answer.has_value() || (!walked && !(walked.error() == answer.error())))
        difference = "refusals differ";
    } else if (!(*walked == *answer)) {
      difference = "totals differ: walk " + to_decimal(walked->qv) + "/" + to_decimal(walked->xqv) + ", tracker " +
                   to_decimal(answer->qv) + "/" + to_decimal(answer->xqv);
    }
    if (difference.empty() && mine) {
      auto kept = state::fold_supply_ledger(*mine);
      if (breakdown.has_value() != kept.has_value() || (breakdown && !(*breakdown == *kept)))
        difference = "bucket lists differ: walk " + (breakdown ? state::supply_breakdown_summary(*breakdown) : "refused") +
                     ", tracker " + (kept ? state::supply_breakdown_summary(*kept) : "refused");
      else if (mine->xqv != ledger->xqv)
        difference = "xQV sums differ";
    }
  }
  if (difference.empty()) return;
  if (mismatches_++ == 0) first_mismatch_ = std::string(where) + ": " + difference;
}

// The changes of the committed state the store logged since the last reading, after those
// carried from a bracket that did not commit. Nothing when the log is incomplete (the kept
// ledger is dropped, and the cause is the answer).
std::optional<std::string> SupplyTracker::take_changes(state::StateDb& db) {
  auto since = db.take_outside_writes(token_);
  token_ = since.token;
  if (!since.complete) {
    kept_.reset();
    carried_.clear();
    return "the store changed where the tracker could not follow it";
  }
  if (carried_.empty()) carried_ = std::move(since.entries);
  else std::move(since.entries.begin(), since.entries.end(), std::back_inserter(carried_));
  return std::nullopt;
}

Result<SupplyTotals> SupplyTracker::before(state::StateDb& db) {
  pending_.reset();
  std::optional<std::string> cause;
  if (!kept_) cause = stale_cause_.empty() ? std::string("no supply totals kept") : stale_cause_;
  else cause = take_changes(db);
  if (cause) log_walk_cause_once(db, *cause);
  if (!cause && !carried_.empty()) {
    SupplyLedger moved = *kept_;
    auto followed = follow_supply_writes(db, carried_, {}, moved);
    if (!followed) {
      drop();
      return fail(followed.error());
    }
    if (*followed) {
      log_fallback_once(db, (*followed)->kind);
      cause = "writes outside the apply path: " + (*followed)->kind;
    } else {
      *kept_ = std::move(moved);
      carried_.clear();
    }
  }
  Result<SupplyTotals> out = cause ? walk(db, std::move(*cause), false) : fold_supply_totals(*kept_);
  stale_cause_.clear();
  verify(db, "before", out);
  return out;
}

Result<SupplyTotals> SupplyTracker::after(state::StateDb& db) {
  pending_.reset();
  std::optional<std::string> cause;
  if (!kept_) cause = stale_cause_.empty() ? std::string("no supply totals kept") : stale_cause_;
  else cause = take_changes(db);
  // What changed before the bracket opened, then the bracket's own writes: the values at the
  // open are the first entries' priors, and what the store holds now is the bracket's. The
  // journal is read in place, its prior values never copied.
  std::unique_ptr<SupplyLedger> moved;
  std::optional<Result<std::optional<SupplyUnfollowed>>> follow;
  std::size_t entries = 0;
  if (!cause) {
    moved = std::make_unique<SupplyLedger>(*kept_);
    const bool open = db.read_undo_log([&](std::span<const state::UndoEntry> log) {
      entries = log.size();
      follow.emplace(follow_supply_writes(db, carried_, log, *moved));
    });
    if (!open) cause = "no bracket open";
  }
  if (cause) log_walk_cause_once(db, *cause);
  if (!cause) {
    auto& followed = *follow;
    if (!followed) return fail(followed.error());
    if (*followed) {
      log_fallback_once(db, (*followed)->kind);
      cause = (*followed)->kind;
      // With changes carried, which of the two the tracker could not follow is not known, so
      // neither is the state a rollback would bring back; without, it is the kept one.
      if (!carried_.empty()) {
        kept_.reset();
        carried_.clear();
      }
    } else {
      pending_ = std::move(moved);
      pending_entries_ = entries;
    }
  }
  Result<SupplyTotals> out = cause ? walk(db, std::move(*cause), true) : fold_supply_totals(*pending_);
  verify(db, "after", out);
  return out;
}

void SupplyTracker::sealing(state::StateDb& db) {
  if (!pending_) return;
  // Only the entries written since the tracker last read the journal are followed, in place.
  std::size_t entries = 0;
  std::optional<Result<std::optional<SupplyUnfollowed>>> follow;
  const bool open = db.read_undo_log([&](std::span<const state::UndoEntry> log) {
    entries = log.size();
    if (entries > pending_entries_) follow.emplace(follow_supply_writes(db, {}, log.subspan(pending_entries_), *pending_));
  });
  if (!open || entries < pending_entries_) {
    pending_.reset();
    stale_cause_ = "the bracket's journal changed under the tracker";
    return;
  }
  if (entries == pending_entries_) return;
  auto& followed = *follow;
  if (!followed || *followed) {
    stale_cause_ = !followed ? "the bracket's last writes could not be read: " + followed.error().message()
                             : "the bracket's last writes: " + (*followed)->kind;
    if (followed) log_fallback_once(db, (*followed)->kind);
    pending_.reset();
    return;
  }
  pending_entries_ = entries;
}

void SupplyTracker::committed(state::StateDb& db) {
  if (!pending_) {
    // Nothing to keep: the ledger of the state the bracket opened on no longer describes the
    // store either.
    drop();
    return;
  }
  kept_ = std::move(pending_);
  carried_.clear();
  // The store logged this bracket's journal as a change of the committed state; the kept
  // ledger has it already, so the log starts again after it.
  token_ = db.follow_outside_writes(&state::supply_counts_write);
}

void SupplyTracker::rolled_back(const state::StateDb&) {
  // The rollback restored the state the bracket opened on: the kept ledger moved by the
  // changes carried, which the next reading follows again.
  pending_.reset();
}

Result<SupplyTotals> SupplyTracker::walk_on_request(state::StateDb& db, std::string cause) {
  ++walks_;
  last_walk_cause_ = std::move(cause);
  return walk_supply_totals(db);
}

void SupplyTracker::drop() {
  kept_.reset();
  pending_.reset();
  carried_.clear();
}

Result<void> SupplyTracker::prime(state::StateDb& db) {
  drop();
  const std::uint64_t token = db.follow_outside_writes(&state::supply_counts_write);
  auto ledger = state::walk_supply_ledger(db);
  if (!ledger) return fail(ledger.error());
  if (auto since = db.take_outside_writes(token); since.complete && since.entries.empty()) {
    kept_ = std::make_unique<SupplyLedger>(std::move(*ledger));
    token_ = since.token;
  }
  stale_cause_.clear();
  return {};
}

void SupplyTracker::adopt(state::StateDb& db, const SupplyLedger& ledger) {
  drop();
  kept_ = std::make_unique<SupplyLedger>(ledger);
  token_ = db.follow_outside_writes(&state::supply_counts_write);
  stale_cause_.clear();
}

void SupplyTracker::adopt(SupplyLedger ledger, std::uint64_t token) {
  drop();
  kept_ = std::make_unique<SupplyLedger>(std::move(ledger));
  token_ = token;
  stale_cause_.clear();
}

void SupplyTracker::forget() {
  drop();
  if (db_) (void)prime(*db_);
}

std::optional<Result<std::pair<state::SupplyBreakdown, u128>>> SupplyTracker::kept_breakdown(
    state::StateDb& db) {
  using Out = Result<std::pair<state::SupplyBreakdown, u128>>;
  if (!kept_ || take_changes(db)) return std::nullopt;
  if (!carried_.empty()) {
    SupplyLedger moved = *kept_;
    auto followed = follow_supply_writes(db, carried_, {}, moved);
    if (!followed) return Out(fail(followed.error()));
    if (*followed) return std::nullopt;
    *kept_ = std::move(moved);
    carried_.clear();
  }
  auto b = state::fold_supply_ledger(*kept_);
  if (!b) return Out(fail(b.error()));
  auto x = state::fold_xqv_total(*kept_);
  if (!x) return Out(fail(x.error()));
  return Out(std::pair{std::move(*b), *x});
}

}  // namespace tesmir::engine
