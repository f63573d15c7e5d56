// The two halt verbs: HaltOrder opens a freeze of admission from its own transaction's
// timestamp on, ResumeCheckpoint closes it at its own. The record only grows; at most one
// interval is open; the halt and founder sunsets bound the freeze, never its release.

#include <algorithm>

#include "core/action.hpp"
#include "core/actions/governance.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/verb.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/governance/halts.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

namespace {

// Every refusal comes before the single write. The sender's right to halt is checked first, then
// the two sunsets, then the stored record, so a refused order leaves the record as it was. The new
// interval takes its id, start and author from the transaction itself; the action supplies only
// the reason.
Result<void> apply_halt_order(const VerbCtx& c, const HaltOrder& a) {
  TESMIR_TRY(c.view.read<&check_halt_authority>(c.tx));
  TESMIR_TRY(c.view.read<&check_halt_order_sunsets>(c.sender, c.tx));
  auto intervals = TESMIR_TRY(c.view.read<&read_halt_intervals>());
  // Closed intervals pass this scan and one without resume_ts stops it. The interval appended
  // below is therefore the only open one, which is what lets a resume name a single target.
  for (const auto& h : intervals)
    if (!h.resume_ts) return fail(TesmirError::HaltAlreadyOpen(h.halt_ts));
  records::HaltInterval open;
  open.halt_order_id = crypto::hex_encode(c.tx.tx_id.bytes);
  open.halt_ts = c.tx.timestamp;
  open.ordered_by = c.tx.from.to_b58();
  open.reason = a.reason;
  intervals.push_back(open);
  // The encoder holds the ceiling on intervals. With 256 already recorded, the list has 257 here
  // and the order fails before anything is staged, so the record stays one that
  // read_halt_intervals accepts.
  const auto encoded = TESMIR_TRY(encode_halt_intervals(intervals));
  TESMIR_TRY(c.staging.put_meta_bytes_now(kHaltIntervalsKey, encoded));
  logger::warn("{}HALT ORDERED — admission frozen from this vertex onward; reads continue, no value moves, no sweep "
               "fires halt_order_id={} halt_ts={} ordered_by={} reason={}",
               kLogTarget, open.halt_order_id, open.halt_ts, open.ordered_by, crypto::hex_encode(open.reason));
  return {};
}

// Lifting a halt asks for the same authority as ordering one but consults no sunset, so a freeze
// begun before a sunset can still be ended after it.
Result<void> apply_resume_checkpoint(const VerbCtx& c, const ResumeCheckpoint& a) {
  TESMIR_TRY(c.view.read<&check_halt_authority>(c.tx));
  // Intervals keep the order's id as hex text, so the id in the action is put in that form before
  // it is compared.
  const std::string name = crypto::hex_encode(a.halt_order_id.bytes);
  auto intervals = TESMIR_TRY(c.view.read<&read_halt_intervals>());
  // Both conditions must hold. An id whose interval is already closed finds nothing and is refused
  // as no open halt, so a recorded resume time cannot be overwritten.
  auto it = std::find_if(intervals.begin(), intervals.end(),
                         [&](const records::HaltInterval& h) { return !h.resume_ts && h.halt_order_id == name; });
  if (it == intervals.end()) return fail(TesmirError::NoSuchOpenHalt(ErrorText(name)));
  // Equality is refused too: for a halt at 100, a resume at 100 fails and one at 101 closes the
  // interval. The subtraction in the log line below therefore cannot wrap.
  if (c.tx.timestamp <= it->halt_ts) return fail(TesmirError::ResumeBeforeHalt(c.tx.timestamp, it->halt_ts));
  it->resume_ts = c.tx.timestamp;
  it->resume_checkpoint_id = crypto::hex_encode(c.tx.tx_id.bytes);
  const records::HaltInterval closed = *it;
  const auto encoded = TESMIR_TRY(encode_halt_intervals(intervals));
  TESMIR_TRY(c.staging.put_meta_bytes_now(kHaltIntervalsKey, encoded));
  logger::warn("{}HALT LIFTED — admission resumes; the interval is now closed and its duration is a public fact of two "
               "vertices halt_order_id={} resume_checkpoint_id={} halt_ts={} resume_ts={} duration_seconds={} "
               "ordered_by={}",
               kLogTarget, closed.halt_order_id, *closed.resume_checkpoint_id, closed.halt_ts, *closed.resume_ts,
               *closed.resume_ts - closed.halt_ts, c.tx.from.to_b58());
  return {};
}

}  // namespace

VerbRows halts_bindings() {
  static const VerbBinding rows[] = {
      bind<HaltOrder, apply_halt_order>(),
      bind<ResumeCheckpoint, apply_resume_checkpoint>(),
  };
  return rows;
}

}  // namespace tesmir::engine
