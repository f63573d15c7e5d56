// A provider's storage commitment: a promise to keep content named by a subject id and a
// Merkle root, paid for out of an escrow the commitment holds, taken from the owner (term) or
// from the storage pool's endowment. Only the owner tops it up, re-points it to a new root or
// closes it; a root it has held cannot be bound again while it is in grace, and a closed
// commitment takes no more value, since nothing could ever release it.
#include <fmt/core.h>

#include <algorithm>

#include "core/actions/child_chains.hpp"
#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/merge.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/families/node_rewards/family.hpp"
#include "state/families/node_rewards/node_reward_helpers.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/node_rewards/storage_commitment.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine {

namespace {

using records::CommitmentFunding;
using records::CommitmentMode;
// Days a replaced or released root stays in grace. A root that leaves on day 100 gets the entry
// day 130 and is dropped once today reaches 130.
constexpr std::int64_t kGraceDays = 30;
// The endowment is a counter kept beside the storage pool's account balance. Opening and closing
// an endowment-funded commitment move both by the same amount, and a change to one without the
// other would break that pairing.
constexpr std::string_view kEndowmentKey = "storage_endowment_velkins";
// A term escrow leaves the owner through the one debit routine, so a spend lock stops it like
// any other value-out. It is held for the owner's own storage and what is left of it comes
// back at close, so Protected Send never delays it.
const state::DebitRoute kEscrowRoute{state::debit_route::OwnValue{"a storage commitment escrow"}};

// Only the opening route uses this. The other three read an unparsable payload as an empty
// document, so their refusal names a missing member instead of the JSON error.
Result<json::Value> parse_payload(const ChildChainRecord& a, std::string_view who) {
  auto v = json::parse(std::string_view(a.payload));
  if (!v)
    return fail(node_rewards_detail::other(fmt::format("{}: invalid JSON payload: {}", who, v.error().to_string())));
  return std::move(*v);
}

// A 32-byte hexadecimal member: missing, not hexadecimal, or of another length each refused
// with the handler's own text.
Result<Bytes32> hex32_member(const json::Value& v, std::string_view member, std::string_view who) {
  const json::Value* m = v.find(member);
  if (!m || !m->is_string()) return fail(node_rewards_detail::other(fmt::format("{}: missing {}", who, member)));
  auto d = crypto::hex_decode(m->as_string());
  if (!d)
    return fail(node_rewards_detail::other(fmt::format("{}: invalid {} hex: {}", who, member, d.error().message())));
  // Refused before the copy, since the target holds exactly 32 bytes and a longer input would run
  // past it.
  if (d->size() != 32) return fail(node_rewards_detail::other(fmt::format("{}: {} must be 32 bytes", who, member)));
  Bytes32 out{};
  std::copy(d->begin(), d->end(), out.begin());
  return out;
}

// An absent member and one that is not an unsigned 64-bit number look the same to the caller,
// which then either refuses or falls back to a default.
std::optional<std::uint64_t> u64_member(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  if (!m || !m->is_u64()) return std::nullopt;
  return m->as_u64();
}

// Whole days of 86,400 seconds: 86,399 is still day 0 and 86,400 is day 1. Grace and drain days
// are compared in this unit, so the time of day never matters.
std::int64_t day_of(Timestamp t) { return t / 86'400; }

// Reads the endowment counter, least significant byte first: 01 02 followed by six zero bytes is 1
// + 2 * 256 = 513. A missing row, or one of another length, counts as an endowment of zero.
std::uint64_t le64_of(const std::optional<Bytes>& raw) {
  if (!raw || raw->size() != 8) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{(*raw)[i]} << (8 * i);
  return v;
}

// The exact inverse of le64_of. The two must keep the same byte order and width, or the stored
// endowment would read back as another number.
std::string le64_text(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The storage pool as this action sees it: the stored row with every change the earlier
// actions of the transaction staged for it folded in (each staged copy is a change against
// the stored row, and more than one action may have staged one), else the stored row.
Result<std::optional<records::Account>> storage_pool(const VerbCtx& c) {
  const AccountId& id = state::storage_pool_account();
  // Every staged copy is collected, not just the last, because each one carries its own change
  // against the stored row and taking one alone would lose the others.
  std::vector<records::Account> copies;
  for (const records::Account& a : c.staging.staged_accounts())
    if (a.account_id == id) copies.push_back(a);
  if (copies.empty()) return c.view.stored_account(id);
  auto merged = TESMIR_TRY(c.view.read<&merge_staged_accounts>(copies));
  return std::optional<records::Account>{std::move(merged.at(id))};
}

// Stages `pool`, a changed copy of the view above: it takes the place of every copy that view
// was folded from, so that the changes of earlier actions count once and this one's adds to
// them.
void stage_pool(const VerbCtx& c, records::Account pool) { c.staging.restage_account_at_end(std::move(pool)); }

// Opening a commitment writes no lifecycle row, so one that was never superseded or closed reads
// here as a default state with no versions and no grace entries.
Result<records::CommitmentLifecycleState> lifecycle_of(const VerbCtx& c, const Bytes32& id) {
  auto s = TESMIR_TRY(c.view.read<&state::get_storage_lifecycle>(id));
  return s ? std::move(*s) : records::CommitmentLifecycleState{};
}

// The day means different things by list: in retained_versions it is the day the root was bound,
// in grace_entries the day its grace ends.
records::LifecycleEntry entry(const Bytes32& root, std::uint64_t size, std::int64_t day) {
  return records::LifecycleEntry{root, size, static_cast<std::uint64_t>(day)};
}
std::int64_t entry_day(const records::LifecycleEntry& e) { return static_cast<std::int64_t>(e.second); }

// Must only be given a state whose grace entries hold end days. An entry ending today is already
// over, so its root no longer counts as held.
void expire_grace(records::CommitmentLifecycleState& s, std::int64_t today) {
  std::erase_if(s.grace_entries, [&](const records::LifecycleEntry& e) { return entry_day(e) <= today; });
}

// Opens a commitment. The payload is checked in full and the subject id found free before any
// value moves; then the escrow is taken from its source and the record written. Nothing may be
// refused on the payload's account after the debit.
VerbResult route_storage_commitment(const VerbCtx& c, const ChildChainRecord& a) {
  constexpr std::string_view who = "StorageCommitment";
  if (crypto::blake3(std::string_view(a.payload)) != a.payload_hash)
    return fail(node_rewards_detail::other("StorageCommitment: payload hash mismatch"));
  const json::Value v = TESMIR_TRY(parse_payload(a, who));
  const Bytes32 subject = TESMIR_TRY(hex32_member(v, "subject_id", who));
  // The texts are compared, not the decoded bytes, so the same id in upper and lower case does not
  // match. The member cannot be null here, as hex32_member has just read it.
  if (a.record_id != v.find("subject_id")->as_string())
    return fail(node_rewards_detail::other("StorageCommitment: record_id must equal subject_id"));
  const json::Value* mode_text = v.find("mode");
  if (!mode_text || !mode_text->is_string()) return fail(node_rewards_detail::other("StorageCommitment: missing mode"));
  const CommitmentMode mode = TESMIR_TRY(records::parse_commitment_mode(mode_text->as_string()));
  const json::Value* funding_text = v.find("funding");
  if (!funding_text || !funding_text->is_string())
    return fail(node_rewards_detail::other("StorageCommitment: missing funding"));
  const CommitmentFunding funding = TESMIR_TRY(records::parse_commitment_funding(funding_text->as_string()));
  const auto size = u64_member(v, "size_ceiling_bytes");
  if (!size) return fail(node_rewards_detail::other("StorageCommitment: missing/invalid size_ceiling_bytes"));
  if (*size == 0) return fail(node_rewards_detail::other("StorageCommitment: size_ceiling_bytes must be > 0"));
  const auto depth = static_cast<std::uint32_t>(u64_member(v, "retention_depth").value_or(0));
  // This test and the next tie depth to mode: it is above zero for Retain and zero for every other
  // mode. Supersede relies on it, since a Retain depth of zero would push even the newest version
  // out.
  if (mode == CommitmentMode::Retain && depth == 0)
    return fail(node_rewards_detail::other("StorageCommitment: RETAIN mode requires retention_depth > 0"));
  if (mode != CommitmentMode::Retain && depth != 0)
    return fail(node_rewards_detail::other("StorageCommitment: retention_depth must be 0 for non-RETAIN modes"));
  const Bytes32 root = TESMIR_TRY(hex32_member(v, "content_root", who));
  // Left out, the pair defaults to 4 and 8. A payload that gives only erasure_n as 3 is therefore
  // refused, because the default k of 4 exceeds it.
  const auto k = static_cast<std::uint16_t>(u64_member(v, "erasure_k").value_or(4));
  const auto n = static_cast<std::uint16_t>(u64_member(v, "erasure_n").value_or(8));
  if (k < 1 || k > n)
    return fail(node_rewards_detail::other("StorageCommitment: erasure params invalid (need 0 < k <= n)"));
  const auto escrow = u64_member(v, "escrow_velkins");
  if (!escrow) return fail(node_rewards_detail::other("StorageCommitment: missing escrow_velkins"));
  if (*escrow == 0) return fail(node_rewards_detail::other("StorageCommitment: escrow_velkins must be > 0"));
  // A term is demanded of Term funding only; for the endowment a missing one is stored as 0.
  const auto years = static_cast<std::uint32_t>(u64_member(v, "funding_term_years").value_or(0));
  if (funding == CommitmentFunding::Term && years == 0)
    return fail(node_rewards_detail::other("StorageCommitment: TERM funding requires funding_term_years > 0"));
  // Stays all zero when the record names no predecessor, and is stored that way.
  Bytes32 previous{};
  if (a.previous_record_id) {
    auto d = crypto::hex_decode(*a.previous_record_id);
    if (!d)
      return fail(
          node_rewards_detail::other("StorageCommitment: invalid previous_record_id hex: " + d.error().message()));
    if (d->size() != 32)
      return fail(node_rewards_detail::other("StorageCommitment: previous_record_id must be 32 bytes"));
    std::copy(d->begin(), d->end(), previous.begin());
    // An amendment is a new commitment under its own subject id. The earlier one is only read, to
    // hold the new one to its mode.
    auto earlier = TESMIR_TRY(c.view.read<&state::get_storage_commitment>(previous));
    if (earlier && earlier->mode != mode)
      return fail(
          node_rewards_detail::other("StorageCommitment: mode is mint-time-immutable; cannot change on amendment"));
  }
  // Without this, a second opening would overwrite the record and the escrow it holds would drop
  // out of the books.
  if (TESMIR_TRY(c.view.read<&state::get_storage_commitment>(subject)))
    return fail(node_rewards_detail::other("StorageCommitment: duplicate subject_id"));

  if (funding == CommitmentFunding::Endowment) {
    const auto stored_endowment = TESMIR_TRY(c.view.meta(kEndowmentKey));
    const std::uint64_t endowment = le64_of(stored_endowment);
    // Counter and pool balance are checked separately and must both cover the escrow, which also
    // keeps the two subtractions below from wrapping. With an endowment of 500 and an escrow of
    // 200, the counter becomes 300 and the pool balance falls by 200.
    if (endowment < *escrow)
      return fail(node_rewards_detail::other("StorageCommitment: storage_endowment insufficient"));
    // Taken from the staged view, so that two commitments opened in one transaction cannot both
    // spend the same pool balance.
    auto pool = TESMIR_TRY(storage_pool(c));
    if (!pool) return fail(node_rewards_detail::other("StorageCommitment: storage pool account not found"));
    if (pool->balance < *escrow)
      return fail(node_rewards_detail::other("StorageCommitment: storage pool balance insufficient"));
    pool->balance -= *escrow;
    stage_pool(c, std::move(*pool));
    TESMIR_TRY(c.staging.put_meta_now(kEndowmentKey, le64_text(endowment - *escrow)));
  } else {
    // Short of the escrow is the refusal even for a spend-locked sender; the lock is the
    // debit routine's to answer once the balance holds.
    if (c.sender.balance < *escrow) return fail(TesmirError::InsufficientBalance(*escrow, c.sender.balance));
    TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, *escrow, kEscrowRoute));
  }
  // Filled only after the escrow has been taken, so the record's escrow_velkins is always backed
  // by a debit made in this same call.
  records::StorageCommitmentRecord r;
  r.subject_id = subject;
  r.previous_record_id = previous;
  r.owner = c.sender.account_id;
  r.content_root = root;
  r.escrow_velkins = *escrow;
  r.size_ceiling_bytes = *size;
  r.recorded_at = as_record_time(c.site.chain_time);
  r.retention_depth = depth;
  r.erasure_k = k;
  r.erasure_n = n;
  r.funding_term_years = years;
  r.mode = mode;
  r.funding = funding;
  r.protocol_owned = false;
  return c.staging.write_now<&state::put_storage_commitment>(subject, r);
}

// Adds to a commitment's escrow from its owner's balance, whichever way the commitment was funded
// at first. It never draws on the endowment.
VerbResult route_storage_top_up(const VerbCtx& c, const ChildChainRecord& a) {
  constexpr std::string_view who = "StorageTopUp";
  auto v = json::parse(std::string_view(a.payload));
  const json::Value empty;
  const json::Value& doc = v ? *v : empty;
  const Bytes32 subject = TESMIR_TRY(hex32_member(doc, "subject_id", who));
  const auto amount = u64_member(doc, "additional_velkins");
  if (!amount) return fail(node_rewards_detail::other("StorageTopUp: missing additional_velkins"));
  if (*amount == 0) return fail(node_rewards_detail::other("StorageTopUp: additional_velkins must be > 0"));
  auto r = TESMIR_TRY(c.view.read<&state::get_storage_commitment>(subject));
  if (!r) return fail(node_rewards_detail::other("StorageTopUp: commitment not found"));
  if (r->owner != c.sender.account_id)
    return fail(node_rewards_detail::other("StorageTopUp: only the owner can top up"));
  if (TESMIR_TRY(lifecycle_of(c, subject)).closed)
    return fail(node_rewards_detail::other(
        "StorageTopUp: commitment is closed — top-up refused; escrow of a closed commitment has no outflow "
        "and the value would be unrecoverable"));
  if (c.sender.balance < *amount) return fail(node_rewards_detail::other("StorageTopUp: insufficient balance"));
  u128 escrow = 0;
  // The new escrow is computed before the debit, so a sum that does not fit is refused while the
  // sender's balance is still untouched.
  if (__builtin_add_overflow(r->escrow_velkins, u128{*amount}, &escrow)) return fail(overflow("StorageTopUp escrow credit"));
  // Only the working copy of the sender changes: the driver writes it back once.
  TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, *amount, kEscrowRoute));
  r->escrow_velkins = escrow;
  return c.staging.write_now<&state::put_storage_commitment>(subject, *r);
}

// Re-points a commitment to a new root. The old root moves into the version lists, the new one is
// checked against all that is held, and the record and its lifecycle row are then written
// together.
VerbResult route_storage_supersede(const VerbCtx& c, const ChildChainRecord& a) {
  constexpr std::string_view who = "StorageSupersede";
  auto v = json::parse(std::string_view(a.payload));
  const json::Value empty;
  const json::Value& doc = v ? *v : empty;
  const Bytes32 new_root = TESMIR_TRY(hex32_member(doc, "new_content_root", who));
  const auto new_size = u64_member(doc, "new_size_bytes");
  if (!new_size) return fail(node_rewards_detail::other("StorageSupersede: missing new_size_bytes"));
  const Bytes32 subject = TESMIR_TRY(hex32_member(doc, "subject_id", who));
  const std::int64_t today = day_of(c.site.chain_time);
  auto r = TESMIR_TRY(c.view.read<&state::get_storage_commitment>(subject));
  if (!r) return fail(node_rewards_detail::other("StorageSupersede: commitment not found"));
  if (r->owner != c.sender.account_id)
    return fail(node_rewards_detail::other("StorageSupersede: only the owner can supersede"));
  if (r->mode == CommitmentMode::Safety)
    return fail(node_rewards_detail::other("StorageSupersede: SAFETY mode is immutable — supersession rejected"));
  records::CommitmentLifecycleState s = TESMIR_TRY(lifecycle_of(c, subject));
  if (s.closed) return fail(node_rewards_detail::other("StorageSupersede: commitment is closed"));
  // Ended grace entries go before the rollback test below, so a root whose grace is over may be
  // bound again. Testing first would refuse it for one supersession longer.
  expire_grace(s, today);
  const Bytes32 zero{};
  // The root bound at opening was never entered as a version, so the first supersession of a
  // Retain commitment sends it straight to grace instead of counting it towards the depth. This
  // must happen while content_root and the size still describe that root.
  if (r->mode == CommitmentMode::Retain && s.retained_versions.empty() && r->content_root != zero)
    s.grace_entries.push_back(entry(r->content_root, r->size_ceiling_bytes, today + kGraceDays));
  // The all-zero root stands for no content: it is exempt from the rollback test and, when it is
  // the current root, gets no grace entry.
  if (new_root != zero) {
    // A root counts as held if it is the current one, a retained version or still in grace.
    bool held = new_root == r->content_root;
    for (const auto* list : {&s.retained_versions, &s.grace_entries})
      for (const auto& e : *list) held = held || e.version_root == new_root;
    if (held)
      return fail(node_rewards_detail::other(
          "StorageSupersede: rollback refused — new_content_root is a version this commitment already held"));
  }
  if (r->mode == CommitmentMode::Retain) {
    s.retained_versions.push_back(entry(new_root, *new_size, today));
    // The oldest version sits at the front. With a depth of 2 and versions A and B, binding C on
    // day 100 moves A to grace until day 130 and keeps B and C.
    while (s.retained_versions.size() > r->retention_depth) {
      const records::LifecycleEntry oldest = s.retained_versions.front();
      s.retained_versions.erase(s.retained_versions.begin());
      s.grace_entries.push_back(entry(oldest.version_root, oldest.first, today + kGraceDays));
    }
    // A Retain commitment is sized by everything it keeps, not by its newest version: retained
    // sizes of 300 and 500 give a ceiling of 800. An overflow is refused here, before either row
    // is written.
    std::uint64_t total = 0;
    for (const auto& e : s.retained_versions)
      if (__builtin_add_overflow(total, e.first, &total)) return fail(overflow("StorageSupersede retained size total"));
    r->content_root = new_root;
    r->size_ceiling_bytes = total;
  } else {
    // Outside Retain only one version is current, so the replaced root goes to grace with the
    // ceiling it had. This line must run before content_root and the size are overwritten below.
    if (r->content_root != zero) s.grace_entries.push_back(entry(r->content_root, r->size_ceiling_bytes, today + kGraceDays));
    s.retained_versions = {entry(new_root, *new_size, today)};
    r->content_root = new_root;
    r->size_ceiling_bytes = *new_size;
  }
  expire_grace(s, today);
  // Both rows must change together: the record names the current root, and the lifecycle row is
  // what the next rollback test reads for the older ones.
  TESMIR_TRY(c.staging.write_now<&state::put_storage_commitment>(subject, *r));
  return c.staging.write_now<&state::put_storage_lifecycle>(subject, s);
}

// Ends a commitment: settles the storage charge still due, returns the rest of the escrow to where
// it came from, moves the retained versions to grace and marks the state closed.
VerbResult route_storage_close(const VerbCtx& c, const ChildChainRecord& a) {
  constexpr std::string_view who = "StorageClose";
  auto v = json::parse(std::string_view(a.payload));
  const json::Value empty;
  const json::Value& doc = v ? *v : empty;
  const Bytes32 subject = TESMIR_TRY(hex32_member(doc, "subject_id", who));
  const std::int64_t today = day_of(c.site.chain_time);
  auto r = TESMIR_TRY(c.view.read<&state::get_storage_commitment>(subject));
  if (!r) return fail(node_rewards_detail::other("StorageClose: commitment not found"));
  if (r->owner != c.sender.account_id)
    return fail(node_rewards_detail::other("StorageClose: only the owner can close"));
  records::CommitmentLifecycleState s = TESMIR_TRY(lifecycle_of(c, subject));
  // Refuses a second close, which would otherwise refund out of the amount held back by the first.
  if (s.closed) return fail(node_rewards_detail::other("StorageClose: commitment already closed"));
  const std::uint64_t rate = TESMIR_TRY(c.view.read<&state::read_storage_rate>());
  const auto drain = TESMIR_TRY(c.view.read<&state::get_storage_drain_state>(subject));
  u128 charge = 0;
  // A commitment already drained today owes nothing more, so its whole escrow is refunded.
  if (!drain || static_cast<std::int64_t>(drain->second) < today) {
    const u128 carry = drain ? drain->first : 0;
    // The lower of the current rate and the one kept in the drain state applies, so a rate
    // increase does not reach a commitment that has such a state.
    const u128 effective = drain ? std::min(rate, drain->rate_at_commitment) : rate;
    // No overflow: a 64-bit rate times a 64-bit size plus a 64-bit carry fits 128 bits.
    charge = (carry + effective * u128{r->size_ceiling_bytes}) / (u128{365} * 1'048'576);
  }
  // Capped at the escrow so the subtraction below cannot wrap: a charge of 2,048 takes all of an
  // escrow of 1,500, while an escrow of 5,000 leaves a refund of 2,952.
  const u128 consumed = std::min(charge, r->escrow_velkins);
  const u128 refund = r->escrow_velkins - consumed;
  // With nothing to give back, neither account is looked at, so a missing pool or an unreleasable
  // account does not stop the close.
  if (refund > 0) {
    if (r->funding == CommitmentFunding::Endowment) {
      auto pool = TESMIR_TRY(storage_pool(c));
      if (!pool) return fail(node_rewards_detail::other("StorageClose: storage pool account not found"));
      // A refund into an account that could never release it is refused along with the close,
      // which leaves the commitment open and its escrow where it was.
      if (is_unreleasable(*pool))
        return fail(
            node_rewards_detail::other("storage close endowment refund is unreleasable: " + pool->account_id.to_b58()));
      // The sum lands in a local copy that is staged only further down, so an overflow here, or in
      // the endowment counter after it, leaves the pool unchanged.
      if (__builtin_add_overflow(pool->balance, refund, &pool->balance)) return fail(overflow("StorageClose endowment refund"));
      const auto stored_endowment = TESMIR_TRY(c.view.meta(kEndowmentKey));
      std::uint64_t endowment = le64_of(stored_endowment);
      // The whole refund returns to the endowment; one it cannot hold is refused, not cut.
      if (refund > u128{UINT64_MAX - endowment}) return fail(overflow("StorageClose endowment refund"));
      // The narrowing cast loses nothing, because the test above has just bounded the refund by
      // the room left in 64 bits.
      endowment += static_cast<std::uint64_t>(refund);
      stage_pool(c, std::move(*pool));
      TESMIR_TRY(c.staging.put_meta_now(kEndowmentKey, le64_text(endowment)));
    } else {
      if (is_unreleasable(c.sender))
        return fail(
            node_rewards_detail::other("storage close owner refund is unreleasable: " + c.sender.account_id.to_b58()));
      c.sender.balance = TESMIR_TRY(credited(c.sender.balance, refund, "StorageClose owner refund"));
    }
  }
  // Only the part not refunded stays on the record; leaving the old figure would count the
  // refunded value twice.
  r->escrow_velkins = consumed;
  // With a size of zero, the size part of any charge worked out from this record is zero.
  r->size_ceiling_bytes = 0;
  // The retained roots are copied with a fresh grace end before the list is cleared; the other
  // order would drop them without any grace.
  for (const auto& e : s.retained_versions) s.grace_entries.push_back(entry(e.version_root, e.first, today + kGraceDays));
  s.retained_versions.clear();
  // This flag is what top-up, supersede and a second close test, so nothing in this family of
  // routes changes the commitment afterwards.
  s.closed = true;
  s.closed_at = static_cast<std::uint64_t>(today);
  TESMIR_TRY(c.staging.write_now<&state::put_storage_commitment>(subject, *r));
  return c.staging.write_now<&state::put_storage_lifecycle>(subject, s);
}

}  // namespace

// A storage-commitment record names its operation; one that names none (or none of these)
// opens a commitment.
ChildChainRoutes storage_commitment_routes() {
  // All four rows share one record kind and differ by operation, with the empty one opening a
  // commitment. The table is static so that it outlives the call.
  static const ChildChainRoute rows[] = {
      {"storage_commitment", "", &route_storage_commitment},
      {"storage_commitment", "top_up", &route_storage_top_up},
      {"storage_commitment", "close", &route_storage_close},
      {"storage_commitment", "supersede", &route_storage_supersede},
  };
  return rows;
}

}  // namespace tesmir::engine
