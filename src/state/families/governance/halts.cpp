/*
 * Reads and writes the stored list of halt intervals and answers from it whether a given moment is
 * frozen. The readers build on one another: halt_in_effect asks halt_interval_at, which scans what
 * read_halt_intervals has decoded and checked. A record that cannot be understood is reported as
 * an error and never as an empty list, and halt_in_effect turns that error into a halt unless the
 * store itself failed. The two checks at the end decide who may act on the record and until when;
 * apply_halt_order runs both, apply_resume_checkpoint only the first.
 */
#include "state/families/governance/halts.hpp"

#include <fmt/core.h>

#include "core/json/codec.hpp"
#include "core/transaction.hpp"
#include "core/wire.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/families/governance/governance_helpers.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/governance_json.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::engine {

Result<std::vector<records::HaltInterval>> read_halt_intervals(const state::StateDb& db) {
  auto raw = db.get_meta(kHaltIntervalsKey);
  if (!raw)
    return fail(governance_detail::storage(fmt::format(
        "halt interval record is UNREADABLE ({}); treating the chain as HALTED rather than assuming it is open",
        raw.error().message())));
  // A missing row is the ordinary state of a chain on which no halt was ordered, so it gives an
  // empty list. A row that is present must pass every test below.
  if (!*raw) return std::vector<records::HaltInterval>{};
  // The size is tested before decoding, so an oversized row costs no parsing.
  if ((*raw)->size() > kHaltRecordMaxBytes)
    return fail(governance_detail::storage(fmt::format(
        "halt interval record is {} bytes, past the {} ceiling; no admitted vertex can produce this, so the store has "
        "been altered by something other than consensus. Treating the chain as HALTED",
        (*raw)->size(), kHaltRecordMaxBytes)));
  auto list = json::decode<std::vector<records::HaltInterval>>(**raw);
  if (!list)
    return fail(governance_detail::storage(fmt::format(
        "halt interval record is PRESENT but does not decode ({}); treating the chain as HALTED rather than as "
        "never-halted",
        list.error().to_string())));
  if (list->size() > kHaltRecordMaxIntervals)
    return fail(governance_detail::storage(
        fmt::format("halt interval record holds {} records, past the {} ceiling; treating the chain "
                    "as HALTED",
                    list->size(), kHaltRecordMaxIntervals)));
  return std::move(*list);
}

Result<std::optional<records::HaltInterval>> halt_interval_at(const state::StateDb& db, Timestamp t) {
  auto list = TESMIR_TRY(read_halt_intervals(db));
  // Both ends are exclusive. For a halt at 100 resumed at 160, the times 101 to 159 are held,
  // while 100 and 160 are not; without a resume everything after 100 is held. The HaltOrder's own
  // timestamp is thus outside the freeze it opens.
  for (auto& h : list)
    if (h.halt_ts < t && (!h.resume_ts || t < *h.resume_ts)) return std::optional<records::HaltInterval>(std::move(h));
  return std::optional<records::HaltInterval>{};
}

Result<bool> halt_in_effect(const state::StateDb& db, Timestamp now) {
  // The mark must be taken before the read, because moved() then tells whether the store faulted
  // during it. That separates a failing store, passed on as an error, from a record that was read
  // but makes no sense, answered as halted.
  const state::StoreFaultMark mark;
  auto hit = halt_interval_at(db, now);
  if (!hit && mark.moved()) return fail(std::move(hit.error()));
  if (!hit)
    logger::error("{}halt record unreadable — treating admission as HALTED. This is fail-closed on purpose: an "
                  "unreadable brake is a pulled brake. error={}",
                  kLogTarget, hit.error().message());
  const bool halted = !hit || hit->has_value();
  if (halted) logger::debug("{}halt in effect — sweep suppressed, no value moves now={}", kLogTarget, now);
  return halted;
}

Result<Bytes> encode_halt_intervals(const std::vector<records::HaltInterval>& intervals) {
  if (intervals.size() > kHaltRecordMaxIntervals)
    return fail(governance_detail::storage(
        fmt::format("halt interval list would reach {} records, past the {} ceiling; the list is read "
                    "on every vertex and may not grow without bound",
                    intervals.size(), kHaltRecordMaxIntervals)));
  const std::string text = json::encode(intervals);
  return Bytes(text.begin(), text.end());
}

Result<void> check_halt_authority(const state::StateDb& db, const Transaction& tx) {
  auto raw = TESMIR_TRY(db.get_meta("halt_authority"));
  std::optional<std::string> authority;
  if (raw) {
    if (auto bad = wire::utf8_error(*raw))
      return fail(governance_detail::storage(fmt::format(
          "`halt_authority` is present but does not decode as UTF-8 ({}); refusing rather than falling through to "
          "the governance authority, which would let one principal stand in for another without saying so",
          *bad)));
    // An empty row counts as no halt authority, just like an absent one, and both fall through to
    // the governance authority. Bytes that are not UTF-8 were refused above and do not fall
    // through.
    if (!raw->empty()) authority = std::string(raw->begin(), raw->end());
  }
  if (!authority) authority = TESMIR_TRY(governance_authority(db));
  if (!authority) return fail(TesmirError::HaltAuthorityNotSet());
  if (tx.from.to_b58() != *authority) return fail(TesmirError::HaltAuthorityMismatch());
  return {};
}

Result<void> check_halt_order_sunsets(const state::StateDb& db, const records::Account& sender,
                                      const Transaction& tx) {
  const Timestamp vertex_ts = tx.timestamp;
  // The sunset moment itself is already too late: with a sunset at 500, an order stamped 499
  // passes and one stamped 500 is refused. Without a sunset this test does not apply.
  if (auto sunset = TESMIR_TRY(state::halt_authority_sunset_at(db)); sunset && vertex_ts >= *sunset)
    return fail(TesmirError::HaltAuthoritySunset(vertex_ts, *sunset));
  auto founder = TESMIR_TRY(state::founder_authority(db));
  if (!founder || vertex_ts < founder->sunset_at) return {};
  // From the founder's sunset on, signers are counted with the founder's key excluded, and the
  // order stands only if the rest still reach the threshold. An account with enough other signers
  // can therefore go on ordering halts.
  const Bytes excluded[] = {founder->pubkey};
  auto n = TESMIR_TRY(count_independent_signers(db, tx, sender.auth_policy, excluded, false));
  if (n.count >= n.threshold) return {};
  return fail(TesmirError::FounderAuthoritySunset(vertex_ts, founder->sunset_at));
}

}  // namespace tesmir::engine
