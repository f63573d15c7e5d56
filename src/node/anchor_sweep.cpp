#include "node/anchor_sweep.hpp"

#include <vector>

#include "crypto/blake3.hpp"
#include "node/guardian_sweep.hpp"
#include "node/log.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/store_health.hpp"
#include "state/engine/engine.hpp"
#include "state/records/frame.hpp"
#include "state/records/instruments/ledger_entry.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;
using records::PromiseChainRecord;

struct ScannedChain {
  Bytes key;
  crypto::Hash32 value_digest;  // of the bytes the scan read: a changed row is left alone
  PromiseChainRecord record;
};

// Due when `now` has reached `base` plus the interval; a base so late that the sum passes
// the largest time is never due.
bool due(Timestamp now, std::uint64_t base) {
  if (now < 0) return false;
  if (base > UINT64_MAX - PROMISE_CHAIN_ANCHOR_INTERVAL_SECONDS) return false;
  return static_cast<std::uint64_t>(now) >= base + PROMISE_CHAIN_ANCHOR_INTERVAL_SECONDS;
}

}  // namespace

Bytes32 promise_chain_anchor(const PromiseChainRecord& chain) {
  Bytes input;
  input.reserve(32 * chain.entry_ids.size() + 32);
  for (const Bytes32& e : chain.entry_ids) input.insert(input.end(), e.begin(), e.end());
  if (chain.last_anchor_hash) input.insert(input.end(), chain.last_anchor_hash->begin(), chain.last_anchor_hash->end());
  const auto h = crypto::blake3(std::span<const std::uint8_t>(input));
  Bytes32 out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

Result<SweepPass> promise_chain_anchor_pass(engine::StateEngine& engine, const std::atomic<bool>* stop) {
  const auto stop_raised = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  state::StateDb& db = engine.db();
  const Timestamp now = TESMIR_TRY(engine::last_rotated_epoch_secs(db));
  if (sweep_halted(engine, now)) return SweepPass{};

  std::vector<ScannedChain> chains;
  std::optional<TesmirError> bad;
  bool cut = false;
  auto walk = db.scan_prefix(state::Tree::promise_chains, {}, [&](state::ByteView k, state::ByteView v) {
    if (stop_raised()) {
      cut = true;
      return false;
    }
    auto rec = records::decode_promise_chain(v);
    if (!rec) {
      bad = TesmirError::Serialization(ErrorText(rec.error().detail));
      return false;
    }
    chains.push_back({Bytes(k.begin(), k.end()), crypto::blake3(v), std::move(*rec)});
    return true;
  });
  if (!walk) return fail(walk.error());
  if (bad) return fail(std::move(*bad));
  if (cut) return SweepPass{0, true};

  std::uint32_t count = 0;
  for (const ScannedChain& s : chains) {
    if (stop_raised()) return SweepPass{count, true};
    const PromiseChainRecord& c = s.record;
    if (!due(now, c.last_anchor_at.value_or(c.created_at))) continue;
    if (c.entry_ids.empty()) continue;
    PromiseChainRecord next = c;
    next.last_anchor_hash = promise_chain_anchor(c);
    next.last_anchor_at = static_cast<std::uint64_t>(now);
    const Bytes encoded = records::encode_record(next);
    {
      // A chain that gained entries since the scan is anchored at the next pass instead of
      // being written back without them.
      std::lock_guard lk(engine.ledger_writes());
      auto current = db.get(state::Tree::promise_chains, s.key);
      if (!current) return fail(current.error());
      if (!*current || crypto::blake3(std::span<const std::uint8_t>(**current)) != s.value_digest) continue;
      // Journaled though no bracket is open: the store logs the change for what keeps figures
      // of the committed state between transactions (the supply totals), which a write past
      // the journal would leave behind.
      TESMIR_TRY(db.journaled_put(state::Tree::promise_chains, c.promise_id, encoded));
    }
    ++count;
  }
  if (count == 0) return SweepPass{};
  if (auto f = db.flush(); !f) return fail(f.error());
  log::event(Level::Info, log::kNode, "sweep: promise chain anchors written", {Field("count", count)});
  return SweepPass{count, false};
}

Result<std::uint32_t> promise_chain_anchor_pass(engine::StateEngine& engine) {
  return TESMIR_TRY(promise_chain_anchor_pass(engine, nullptr)).written;
}

bool run_promise_chain_anchor_pass(engine::StateEngine& engine, const std::atomic<bool>* stop) {
  const state::StoreFaultMark mark;
  auto r = promise_chain_anchor_pass(engine, stop);
  // A failure of the store is said by the store's health, once for the fault, whatever the
  // pass then made of it; a pass that failed for anything else says so here.
  const bool store_failed = mark.moved();
  if (store_failed) engine.db().store_health().failed("sweep", mark.last_text());
  if (!r) {
    if (!store_failed)
      log::event(Level::Warn, log::kNode, "sweep: promise chain anchor failed", {Field("error", r.error().message())});
    return true;
  }
  return !r->stopped;
}

}  // namespace tesmir::node
