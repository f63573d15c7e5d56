/*
 * Derives one due time from each friendly loan record and keeps an index of those times in step
 * with the records. Writers hand refile_friendly_loan the bytes before and after a change, and it
 * moves the index entry only when the derived time differs. The sweep calls friendly_loans_due,
 * which builds the index if it is not yet marked built and then reads it. The remaining functions
 * read loans by status and settings from the meta rows.
 */
#include "state/stores/loans/friendly_loans.hpp"

#include <algorithm>
#include <charconv>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/friendly_loan_json.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::IdStore;
using stores::JsonCodec;
using stores::TreeSpec;

using FriendlyLoans = IdStore<TreeSpec<Tree::friendly_loans, JsonCodec<records::FriendlyLoanRecord>>>;
constexpr Tree kFriendlyDue = Tree::friendly_loan_due;

// Decodes every row of the tree and filters afterwards, so the cost follows the number of loans
// stored, not the number that match.
Result<std::vector<records::FriendlyLoanRecord>> with_status(const StateDb& db, std::string_view status) {
  return FriendlyLoans::collect(db, {}, [&](ByteView, const records::FriendlyLoanRecord& l) { return l.status == status; });
}

template <class T>
std::optional<T> decimal_of(const Bytes& raw) {
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "12x" parses as 12 but stops before the end, so it yields
  // nothing, as does a value too large for T.
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Empty bytes stand for no record, which lets refile_friendly_loan treat a first write like any
// other change.
std::optional<std::uint64_t> due_of_bytes(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  auto rec = records::decode_friendly_loan_record_json(bytes);
  if (!rec) return std::nullopt;  // an unreadable row is nobody's due time; the sweep meets it in no walk
  return friendly_loan_due_at(*rec);
}

// Files every open loan once, on a database whose loans predate the index.
Result<void> build_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, kFriendlyDue))) return {};
  // Entries are gathered first and written after the scan, so the database is not changed while it
  // is being walked.
  std::vector<std::pair<std::uint64_t, Bytes32>> due;
  TESMIR_TRY(db.scan_prefix(Tree::friendly_loans, {}, [&](ByteView k, ByteView v) {
    if (k.size() != 32) return true;
    if (auto at = due_of_bytes(v)) {
      Bytes32 id{};
      std::copy(k.begin(), k.end(), id.begin());
      due.emplace_back(*at, id);
    }
    return true;
  }));
  for (const auto& [at, id] : due) TESMIR_TRY(due_index_put(db, kFriendlyDue, at, id));
  // Marked last: if a put fails, the index stays unmarked and the next due read starts the build
  // again.
  return mark_index_built(db, kFriendlyDue);
}
}  // namespace

Result<std::vector<records::FriendlyLoanRecord>> iter_active_friendly_loans(const StateDb& db) {
  return with_status(db, kFriendlyLoanActive);
}
Result<std::vector<records::FriendlyLoanRecord>> iter_pending_friendly_loans(const StateDb& db) {
  return with_status(db, kFriendlyLoanPending);
}

Result<std::uint64_t> friendly_loan_param(const StateDb& db, std::string_view key, std::uint64_t fallback) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  return decimal_of<std::uint64_t>(*raw).value_or(fallback);
}
Result<std::uint32_t> friendly_loan_param32(const StateDb& db, std::string_view key, std::uint32_t fallback) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  return decimal_of<std::uint32_t>(*raw).value_or(fallback);
}

Result<std::optional<std::string>> read_friendly_loan_float_address(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("friendly_loan_float_address"));
  if (!raw) return std::optional<std::string>{};
  if (!utf8::is_valid(*raw))
    return fail(TesmirError::Serialization(ErrorText(
        "friendly_loan_float_address is present but is not UTF-8, so the float payee cannot be identified: invalid "
        "utf-8 sequence")));
  return std::optional<std::string>(std::string(raw->begin(), raw->end()));
}

bool is_float_fronted(const records::FriendlyLoanRecord& loan, const std::optional<std::string>& float_address) {
  // An empty configured address matches no loan, even one whose own repayment address is empty.
  return float_address && !float_address->empty() && *float_address == loan.repayment_base_address;
}

Result<std::optional<AccountId>> friendly_loan_float_signer(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("friendly_loan_float_pubkey"));
  if (!raw || raw->size() != 32) return std::optional<AccountId>{};
  AccountId id{};
  std::copy(raw->begin(), raw->end(), id.bytes.begin());
  return std::optional<AccountId>(id);
}

// Both the index and the sweep's timing rest on this result, so a change to the rule leaves
// entries already filed at their old times until their loans are written again.
std::optional<std::uint64_t> friendly_loan_due_at(const records::FriendlyLoanRecord& loan) {
  if (loan.status == kFriendlyLoanPending)
    return loan.base_address_expires_at >= 1 ? std::optional<std::uint64_t>(loan.base_address_expires_at) : std::nullopt;
  if (loan.status != kFriendlyLoanActive || loan.write_off_at == 0) return std::nullopt;
  if (!loan.suspended) return loan.write_off_at;
  if (!loan.suspension_until) return std::nullopt;
  // The later time wins: a write-off at 100 with suspension until 250 gives 250, while suspension
  // until 80 still gives 100.
  return std::max(loan.write_off_at, *loan.suspension_until);
}

Result<void> refile_friendly_loan(StateDb& db, const Bytes32& id, ByteView prior, ByteView next) {
  const auto was = due_of_bytes(prior);
  const auto now = due_of_bytes(next);
  // Covers a change that leaves the due time alone, and a record that had no due time and still
  // has none.
  if (was == now) return {};
  if (was) TESMIR_TRY(due_index_remove(db, kFriendlyDue, *was, id));
  if (now) TESMIR_TRY(due_index_put(db, kFriendlyDue, *now, id));
  return {};
}

Result<std::vector<Bytes32>> friendly_loans_due(StateDb& db, std::uint64_t now) {
  TESMIR_TRY(build_index(db));
  std::vector<Bytes32> ids;
  for (const DueEntry& e : TESMIR_TRY(due_index_until(db, kFriendlyDue, now))) ids.push_back(e.id);
  // The ids are put in id order, so the result does not depend on the order of due times.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<bool> transition_friendly_loan(StateDb& db, const Bytes32& id, const AtomicTransform& transform,
                                      std::span<const AtomicDelta> deltas) {
  // The callback captures by reference, which holds because it is used within the
  // atomic_transition call below.
  const auto refile = [&](ByteView prior, ByteView next) { return refile_friendly_loan(db, id, prior, next); };
  return db.atomic_transition(Tree::friendly_loans, id, transform, deltas, refile);
}

}  // namespace tesmir::state
