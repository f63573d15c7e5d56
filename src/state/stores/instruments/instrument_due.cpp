/*
 * Keeps an index of when live instruments fall due. Each filing is a key with an empty value, made
 * of kind, time or price, and record id, so a scan in key order gives one kind's entries in
 * ascending order. The refile functions compare the filings a record had with those it has now and
 * write only the difference. The due queries first build the index from the record trees unless it
 * is marked built, then scan one kind's section up to its end key. A filing may also be parked
 * with its blockers, and all_instrument_filings merges the parked ones back in.
 */
#include "state/stores/instruments/instrument_due.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/deposit_json.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JsonCodec;
using stores::TreeSpec;
// One byte of kind, eight of `at` and 32 of record id.
constexpr std::size_t kInstrumentDueKeyBytes = 41;
constexpr Tree kTree = Tree::instrument_due;

// `at` is a timestamp for expiries and maturities, but a price threshold in cents for the two
// oracle kinds.
struct Filing {
  InstrumentDue kind;
  std::uint64_t at;
};

// `at` is laid out with its highest byte first so that byte order equals numeric order; otherwise
// scans by time would break. The loop fills bytes 8 down to 1: 258 gives 1 in byte 7, 2 in byte 8
// and zeros before them.
Bytes instrument_due_key(InstrumentDue kind, std::uint64_t at, const Bytes32& id) {
  Bytes k(kInstrumentDueKeyBytes);
  k[0] = static_cast<std::uint8_t>(kind);
  for (int i = 8; i >= 1; --i, at >>= 8) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(at);
  std::copy(id.begin(), id.end(), k.begin() + 9);
  return k;
}

std::optional<Filing> filing(const records::InvoiceRecord& r) {
  if (r.status != records::InvoiceStatus::Open) return std::nullopt;
  return Filing{InstrumentDue::Invoice, r.expiry};
}
// An Exhausted credit is not filed, even when its expiry is still ahead.
std::optional<Filing> filing(const records::CreditRecord& r) {
  if (r.status != records::CreditStatus::Open) return std::nullopt;
  return Filing{InstrumentDue::Credit, r.expiry};
}
// Both sections use the maturity time, so a deposit that matures changes its kind but not its
// `at`.
std::optional<Filing> filing(const records::DepositRecord& r) {
  if (r.status == records::DepositStatus::Active) return Filing{InstrumentDue::DepositActive, r.maturity_timestamp};
  if (r.status == records::DepositStatus::Matured) return Filing{InstrumentDue::DepositMatured, r.maturity_timestamp};
  return std::nullopt;
}

bool is_oracle(const records::ConditionalRecord& r) { return r.condition_type == "OracleTrigger"; }

// A conditional can have two filings at once. A live OracleTrigger with valid_until 900, threshold
// 5000, creation price 6000 and no direction gives ConditionalExpiry at 900 and OracleBelow at
// 5000.
std::vector<Filing> filings(const records::ConditionalRecord& r) {
  std::vector<Filing> out;
  if (!records::is_live(r.status)) return out;
  // A record that is not an oracle one and has some other fallback gets no expiry filing, so the
  // due queries never report it.
  if (r.fallback == "Void" || r.fallback == "Return" || r.fallback == "Escrow" || is_oracle(r))
    out.push_back({InstrumentDue::ConditionalExpiry, r.valid_until});
  // A missing value counts as zero here, and either zero means no price filing. The threshold is
  // dereferenced below on the strength of this test.
  if (is_oracle(r) && r.oracle_trigger_threshold_cents.value_or(0) != 0 &&
      r.oracle_creation_price_cents.value_or(0) != 0) {
    // A missing direction means Below, whereas a direction with any other text files nothing.
    const std::string direction = r.oracle_trigger_direction.value_or("Below");
    if (direction == "Below") out.push_back({InstrumentDue::OracleBelow, *r.oracle_trigger_threshold_cents});
    else if (direction == "Above") out.push_back({InstrumentDue::OracleAbove, *r.oracle_trigger_threshold_cents});
  }
  return out;
}

std::vector<Filing> as_list(std::optional<Filing> f) {
  if (!f) return {};
  return {*f};
}

// Takes out the filings only `before` has, then adds those only `after` has. A deposit going from
// Active to Matured at 500 loses its DepositActive key and gains a DepositMatured key; a filing in
// both lists is left alone unless it was parked.
Result<void> move_filings(StateDb& db, const Bytes32& id, const std::vector<Filing>& before,
                          const std::vector<Filing>& after) {
  auto same = [](const Filing& a, const Filing& b) { return a.kind == b.kind && a.at == b.at; };
  for (const Filing& f : before) {
    const Bytes k = instrument_due_key(f.kind, f.at, id);
    // A parked filing of a record that is written again is filed as the record now says: the
    // payee or the terms that kept it from settling may be others now.
    const bool parked = TESMIR_TRY(drop_parking(db, kTree, k));
    if (std::ranges::any_of(after, [&](const Filing& g) { return same(f, g); })) {
      // Dropping the parking leaves the filing in neither place, so a filing that still holds is
      // put back into the tree.
      if (parked) TESMIR_TRY(db.journaled_put(kTree, k, ByteView{}));
      continue;
    }
    if (!parked) {
      // Looked up first, so a key that is not there causes no journaled write.
      if (TESMIR_TRY(db.get(kTree, k))) TESMIR_TRY(db.journaled_remove(kTree, k));
    }
  }
  for (const Filing& f : after) {
    // Filings in both lists were settled by the first loop, including the return of parked ones.
    if (std::ranges::any_of(before, [&](const Filing& g) { return same(f, g); })) continue;
    const Bytes k = instrument_due_key(f.kind, f.at, id);
    if (!TESMIR_TRY(db.get(kTree, k))) TESMIR_TRY(db.journaled_put(kTree, k, ByteView{}));
  }
  return {};
}

// A null record has no filings, so a null `prior` only adds and a null `next` only removes. The
// conditional branch is chosen at compile time because only that record type can have several
// filings.
template <class R>
Result<void> refile_one(StateDb& db, const R* prior, const R* next, const Bytes32& id) {
  auto list = [](const R* r) -> std::vector<Filing> {
    if (!r) return {};
    if constexpr (std::is_same_v<R, records::ConditionalRecord>) return filings(*r);
    else return as_list(filing(*r));
  };
  return move_filings(db, id, list(prior), list(next));
}

using InvoiceRows = IdStore<TreeSpec<Tree::invoices, BinaryCodec<records::InvoiceRecord>>>;
using CreditRows = IdStore<TreeSpec<Tree::credits, BinaryCodec<records::CreditRecord>>>;
using DepositRows = IdStore<TreeSpec<Tree::deposits, JsonCodec<records::DepositRecord>>>;
using ConditionalRows = IdStore<TreeSpec<Tree::conditionals, BinaryCodec<records::ConditionalRecord>>>;

// Collects every readable record before filing the first, so no index write happens while the walk
// is running. The whole tree is held in memory meanwhile. With no prior record the filings are
// only added, and ones already present are not written again.
template <class Store, class Id>
Result<void> file_all(StateDb& db, Id&& id_of) {
  std::vector<typename Store::Record> all;
  TESMIR_TRY(Store::walk_readable(db, {}, [&](ByteView, typename Store::Record&& r) {
    all.push_back(std::move(r));
    return true;
  }));
  for (const auto& r : all) TESMIR_TRY(refile_one(db, static_cast<const typename Store::Record*>(nullptr), &r, id_of(r)));
  return {};
}

// Reads back what instrument_due_key wrote, except the kind. The caller must have checked the
// key's length, since the id is copied up to the end of the key.
DueEntry entry_of(ByteView k) {
  DueEntry e;
  for (std::size_t i = 1; i <= 8; ++i) e.at = (e.at << 8) | k[i];
  std::copy(k.begin() + 9, k.end(), e.id.begin());
  return e;
}

}  // namespace

// The id comes from whichever record exists, the new one first, so both must be the same invoice:
// old and new filings are keyed by that one id. With neither there is nothing to do. The other
// refile functions follow the same rule.
Result<void> refile_invoice(StateDb& db, const records::InvoiceRecord* prior, const records::InvoiceRecord* next) {
  const auto* any = next ? next : prior;
  if (!any) return {};
  return refile_one(db, prior, next, any->invoice_id);
}
Result<void> refile_credit(StateDb& db, const records::CreditRecord* prior, const records::CreditRecord* next) {
  const auto* any = next ? next : prior;
  if (!any) return {};
  return refile_one(db, prior, next, any->credit_id);
}
Result<void> refile_deposit(StateDb& db, const records::DepositRecord* prior, const records::DepositRecord* next) {
  const auto* any = next ? next : prior;
  if (!any) return {};
  return refile_one(db, prior, next, any->deposit_id);
}
Result<void> refile_conditional(StateDb& db, const records::ConditionalRecord* prior,
                                const records::ConditionalRecord* next) {
  const auto* any = next ? next : prior;
  if (!any) return {};
  return refile_one(db, prior, next, any->type_v_id);
}

// Empty bytes mean no record on that side. Bytes that do not decode are treated likewise and
// contribute no filings, rather than failing the transition.
Result<void> refile_conditional_bytes(StateDb& db, ByteView prior, ByteView next) {
  std::optional<records::ConditionalRecord> a, b;
  if (!prior.empty())
    if (auto r = records::decode_conditional_record(prior)) a = std::move(*r);
  if (!next.empty())
    if (auto r = records::decode_conditional_record(next)) b = std::move(*r);
  return refile_conditional(db, a ? &*a : nullptr, b ? &*b : nullptr);
}

namespace {
// The last key of every kind's section, always present: a walk of one kind meets it before it
// could step into the next kind's keys, and so never over the markers the store keeps of the
// next kind's removed entries. It names no record and is never answered as an entry.
Bytes section_end(InstrumentDue kind) {
  Bytes k(kInstrumentDueKeyBytes, 0xFF);
  k[0] = static_cast<std::uint8_t>(kind);
  return k;
}
// The kind byte is left out of the test, so this recognises the end key of whichever section the
// scan is in.
bool is_section_end(ByteView k) {
  return k.size() == kInstrumentDueKeyBytes && std::all_of(k.begin() + 1, k.end(), [](std::uint8_t b) { return b == 0xFF; });
}
// Building the index lays an end key for the kinds listed here, so a new kind belongs in this list
// too.
constexpr InstrumentDue kKinds[] = {InstrumentDue::Invoice,          InstrumentDue::Credit,
                                    InstrumentDue::DepositActive,    InstrumentDue::DepositMatured,
                                    InstrumentDue::ConditionalExpiry, InstrumentDue::OracleBelow,
                                    InstrumentDue::OracleAbove};

// Checks before writing, so the queries can call it each time and journal nothing once the key
// exists.
Result<void> ensure_section_end(StateDb& db, InstrumentDue kind) {
  const Bytes k = section_end(kind);
  if (TESMIR_TRY(db.get(kTree, k))) return {};
  return db.journaled_put(kTree, k, ByteView{});
}
Result<void> ensure_section_ends(StateDb& db) {
  for (InstrumentDue kind : kKinds) TESMIR_TRY(ensure_section_end(db, kind));
  return {};
}
}  // namespace

// The mark is written last: an error in any step returns before it, and the next call goes through
// the trees again. Repeating is harmless because filings already present are skipped.
Result<void> build_instrument_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, kTree))) return {};
  TESMIR_TRY(ensure_section_ends(db));
  TESMIR_TRY(file_all<InvoiceRows>(db, [](const records::InvoiceRecord& r) { return r.invoice_id; }));
  TESMIR_TRY(file_all<CreditRows>(db, [](const records::CreditRecord& r) { return r.credit_id; }));
  TESMIR_TRY(file_all<DepositRows>(db, [](const records::DepositRecord& r) { return r.deposit_id; }));
  TESMIR_TRY(file_all<ConditionalRows>(db, [](const records::ConditionalRecord& r) { return r.type_v_id; }));
  return mark_index_built(db, kTree);
}

// Takes a writable store because a query may build the index, lay the end key or raise the floor.
// With entries at 100, 200 and 300 and `until` 250, it returns the first two and offers 100 as the
// new floor, not 300, since returned entries stay filed until something removes them.
Result<std::vector<DueEntry>> instruments_due(StateDb& db, InstrumentDue kind, std::uint64_t until) {
  TESMIR_TRY(build_instrument_index(db));
  std::vector<DueEntry> out;
  const std::uint8_t prefix[1] = {static_cast<std::uint8_t>(kind)};
  const std::uint64_t floor = TESMIR_TRY(due_floor(db, kTree, prefix));
  // Nothing of the section is filed before its floor: a floor past `until` says nothing is
  // due without a seek. Left where it is, the floor stays below every entry.
  if (floor > until) return out;
  TESMIR_TRY(ensure_section_end(db, kind));
  std::optional<std::uint64_t> first;
  TESMIR_TRY(db.scan_from(kTree, instrument_due_key(kind, floor, Bytes32{}), [&](ByteView k, ByteView) {
    if (k.empty() || k[0] != prefix[0]) return false;
    // Keys of another length are passed over without ending the scan, as entry_of could not read
    // them.
    if (k.size() != kInstrumentDueKeyBytes) return true;
    if (is_section_end(k)) return false;
    DueEntry e = entry_of(k);
    // Noted before the test against `until`, so an entry not yet due still counts: with a single
    // entry at 100 and `until` 50, nothing is returned but 100 is offered as the floor.
    if (!first) first = e.at;
    if (e.at > until) return false;
    out.push_back(e);
    return true;
  }));
  TESMIR_TRY(raise_due_floor(db, kTree, prefix, first));
  return out;
}

// Returns the rest of the section from `from` upwards with no upper bound, and neither reads nor
// raises the floor.
Result<std::vector<DueEntry>> instruments_due_from(StateDb& db, InstrumentDue kind, std::uint64_t from) {
  TESMIR_TRY(build_instrument_index(db));
  TESMIR_TRY(ensure_section_end(db, kind));
  std::vector<DueEntry> out;
  // The all-zero id sorts lowest, so entries at exactly `from` are included.
  const Bytes start = instrument_due_key(kind, from, Bytes32{});
  TESMIR_TRY(db.scan_from(kTree, start, [&](ByteView k, ByteView) {
    if (k.empty() || k[0] != static_cast<std::uint8_t>(kind) || is_section_end(k)) return false;
    if (k.size() == kInstrumentDueKeyBytes) out.push_back(entry_of(k));
    return true;
  }));
  return out;
}

// A filing that is not in the tree is a success and writes nothing, so calling this twice is
// harmless. All three parts must equal those it was filed with, or the key will not be found.
Result<void> unfile_instrument(StateDb& db, InstrumentDue kind, std::uint64_t at, const Bytes32& id) {
  const Bytes k = instrument_due_key(kind, at, id);
  if (!TESMIR_TRY(db.get(kTree, k))) return {};
  return db.journaled_remove(kTree, k);
}

// Does not build the index, since the store is read-only here: before the first build it shows
// only what has been filed so far.
Result<std::vector<std::pair<InstrumentDue, DueEntry>>> all_instrument_filings(const StateDb& db) {
  std::vector<std::pair<InstrumentDue, DueEntry>> out;
  TESMIR_TRY(db.scan_prefix(kTree, {}, [&](ByteView k, ByteView) {
    if (k.size() == kInstrumentDueKeyBytes && !is_section_end(k)) out.emplace_back(static_cast<InstrumentDue>(k[0]), entry_of(k));
    return true;
  }));
  for (const auto& [tree, k] : TESMIR_TRY(parked_entries(db)))
    if (tree == kTree && k.size() == kInstrumentDueKeyBytes) out.emplace_back(static_cast<InstrumentDue>(k[0]), entry_of(k));
  // Parked entries were appended after the scanned ones, so the list is sorted again by kind, `at`
  // and id, the same order as the keys.
  std::ranges::sort(out, [](const auto& a, const auto& b) {
    return std::tuple(a.first, a.second.at, a.second.id) < std::tuple(b.first, b.second.at, b.second.id);
  });
  return out;
}

// Parks under the same key the filing has in the index, which is how move_filings finds and drops
// the parking when the record is next written.
Result<void> park_instrument(StateDb& db, InstrumentDue kind, std::uint64_t at, const Bytes32& id,
                             std::span<const Bytes> blockers) {
  return park_due_entry(db, kTree, instrument_due_key(kind, at, id), blockers, std::nullopt);
}

}  // namespace tesmir::state
