// The time-lock reads. The listings walk the `timelocks` tree once per call, strictly: a row
// that does not decode fails the whole answer with its text, never a shorter list; the paged
// listing and the search read the account's entries of the index of locks by account instead,
// as strictly, until their page is full. Records are built only for what the answer keeps.
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/bodies/walk_stop.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_set>

#include "core/actions/transfer.hpp"
#include "core/clock.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/typed_store.hpp"
#include "state/stores/verifiers/claims_registry_walks.hpp"

namespace tesmir::rpc {

namespace {
namespace st = records::timelock_status;
using Contract = records::TimeLockContract;

RpcError bad(std::string message) { return read_invalid_params(std::move(message)); }

ReadResult<AccountId> parse_account(std::string_view text, std::string_view prefix) {
  auto id = AccountId::from_b58(text);
  if (!id) return std::unexpected(bad(std::string(prefix) + id.error().message()));
  return *id;
}

// 32 bytes of hexadecimal: the decoder's text for text that is not hexadecimal, `wrong_length`
// for hexadecimal of another length.
ReadResult<Bytes32> parse_hex32(std::string_view text, std::string_view prefix, const std::string& wrong_length) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(bad(std::string(prefix) + bytes.error().message()));
  if (bytes->size() != 32) return std::unexpected(bad(wrong_length));
  Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
// The account every lock listing of one account opens with.
ReadResult<AccountId> parse_listed_account(std::string_view text) {
  return parse_account(text, "invalid account id: ");
}
ReadResult<Bytes32> parse_lock_id(std::string_view text) {
  return parse_hex32(text, "invalid lock id: ",
                     "invalid lock id: " +
                         crypto::HexError{crypto::HexError::Kind::InvalidStringLength, 0, 0}.message());
}

bool pending(const Contract& c) { return std::holds_alternative<st::Pending>(c.status); }
bool claimed(const Contract& c) { return std::holds_alternative<st::Claimed>(c.status); }

using body_helpers::or_internal;

ReadResult<std::vector<RpcTimeLock>> records_of(const state::StateDb& db, const std::vector<Contract>& contracts) {
  std::vector<RpcTimeLock> out;
  out.reserve(contracts.size());
  for (const Contract& c : contracts) {
    RpcTimeLock lock = TESMIR_TRY(or_internal(RpcTimeLock::from_contract(db, c)));
    out.push_back(std::move(lock));
  }
  return out;
}


// The account's received locks, then its sent ones, each in key order and each lock once
// (a lock to itself stands in the received list): one strict walk of the tree. A listing
// that answers them all refuses once it holds more than `max_kept`, as its answer could not
// be sent; a paging one sorts them all and takes no cap.
ReadResult<std::vector<Contract>> locks_of_account(const state::StateDb& db, const AccountId& account,
                                                   std::size_t max_kept, std::size_t answer_limit) {
  std::vector<Contract> received, sent;
  bool too_many = false;
  auto walked = state::walk_timelocks(db, [&](Contract&& c) {
    const bool in = c.recipient_account_id == account;
    if (!in && c.sender != account) return true;
    if (received.size() + sent.size() == max_kept) {
      too_many = true;
      return false;
    }
    (in ? received : sent).push_back(std::move(c));
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_many) return std::unexpected(response_too_big(answer_limit));
  received.insert(received.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
  return received;
}

// A strict walk of the whole tree keeping what `keep` accepts, as many as the answer can carry.
template <class Keep>
ReadResult<std::vector<Contract>> kept_contracts(const state::StateDb& db, Keep&& keep, std::size_t answer_limit) {
  const std::size_t max_kept = most_records(answer_limit, kMinTimeLockBytes);
  std::vector<Contract> out;
  bool too_many = false;
  auto walked = state::walk_all_timelocks(db, [&](Contract&& c) {
    if (!keep(c)) return true;
    if (out.size() == max_kept) {
      too_many = true;
      return false;
    }
    out.push_back(std::move(c));
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_many) return std::unexpected(response_too_big(answer_limit));
  return out;
}

// The page of an account's locks that `keep` accepts, from the index in answer order: the
// first `skip` accepted are passed over and the read ends once `take` more are held, so what
// it holds is the page, whatever the account's history.
template <class Keep>
ReadResult<std::vector<Contract>> indexed_page(const state::StateDb& db, const AccountId& account, std::uint64_t skip,
                                               std::size_t take, Keep&& keep) {
  std::vector<Contract> page;
  std::uint64_t passed = 0;
  auto walked = state::walk_account_locks(db, account, [&](Contract&& c) {
    if (!keep(c)) return true;
    if (passed < skip) {
      ++passed;
      return true;
    }
    page.push_back(std::move(c));
    return page.size() < take;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return page;
}

// The same page from walks of the whole tree, for a database whose index is not built yet. The
// account's accepted locks in answer order are newest first; of one time, received before sent,
// each side in key order. A first walk counts them; the second holds only the locks that can
// reach the page, the first `skip` + `take` or the last ones from `skip` on, whichever are
// fewer. A page that would need more than an answer could carry is not walked for: the caller
// is told to come back once the index is built.
template <class Keep>
ReadResult<std::vector<Contract>> walked_page(const state::StateDb& db, const AccountId& account, std::uint64_t skip,
                                              std::size_t take, Keep&& keep) {
  struct Ranked {
    Contract c;
    bool sent;
    std::uint64_t seen;
    std::size_t bytes;  // what holding it costs: the record and about its encoding beside
  };
  auto before = [](const Ranked& a, const Ranked& b) {
    if (a.c.created_at != b.c.created_at) return a.c.created_at > b.c.created_at;
    if (a.sent != b.sent) return !a.sent;
    return a.seen < b.seen;
  };
  auto after = [&](const Ranked& a, const Ranked& b) { return before(b, a); };
  // Visits the account's accepted locks in key order, each with whether it was sent.
  auto each = [&](auto&& visit) -> ReadResult<void> {
    auto walked = state::walk_timelocks(db, [&](Contract&& c) {
      const bool in = c.recipient_account_id == account;
      if ((in || c.sender == account) && keep(c)) visit(std::move(c), !in);
      return true;
    });
    if (!walked) return std::unexpected(read_internal(walked.error()));
    return {};
  };
  std::uint64_t count = 0;
  TESMIR_TRY(each([&](Contract&&, bool) { ++count; }));
  if (count <= skip) return std::vector<Contract>{};
  const std::uint64_t head = skip + take, tail = count - skip;
  const bool from_front = head <= tail;
  const std::uint64_t cap = std::min(head, tail);
  if (cap > most_records(kDefaultAnswerLimit, kMinTimeLockBytes)) return std::unexpected(busy_lock_index_error());
  const auto kept = static_cast<std::size_t>(cap);
  // What the walk holds is bounded by bytes as well as by count: locks can carry long memos,
  // tags and histories, and `kept` of them may weigh far more than an answer. Held past the
  // answer limit once trimmed to the page's reach, the page is refused as busy (it needs the
  // index); between trims the walk holds at most half the limit more.
  constexpr std::size_t kHeldLimit = kDefaultAnswerLimit;
  std::vector<Ranked> held;
  std::size_t held_bytes = 0;
  bool too_heavy = false;
  auto trim = [&] {
    if (held.size() > kept) {
      const auto cut = held.begin() + static_cast<std::ptrdiff_t>(kept);
      if (from_front) std::ranges::nth_element(held, cut, before);
      else std::ranges::nth_element(held, cut, after);
      held.resize(kept);
      held_bytes = 0;
      for (const Ranked& r : held) held_bytes += r.bytes;
    }
    if (held_bytes > kHeldLimit) {
      too_heavy = true;
      held = {};
    }
  };
  std::uint64_t seen = 0;
  TESMIR_TRY(each([&](Contract&& c, bool sent) {
    if (too_heavy) return;
    const std::size_t bytes = sizeof(Ranked) + records::encode_timelock_contract(c).size();
    held.push_back(Ranked{std::move(c), sent, seen++, bytes});
    held_bytes += bytes;
    if (held.size() >= 2 * kept || held_bytes > kHeldLimit + kHeldLimit / 2) trim();
  }));
  if (!too_heavy) trim();
  if (too_heavy) return std::unexpected(busy_lock_index_error());
  std::ranges::sort(held, before);
  // From the front the page starts `skip` in; from the back what is held starts at the page.
  std::vector<Contract> page;
  for (std::size_t i = from_front ? static_cast<std::size_t>(skip) : 0; i < held.size() && page.size() < take; ++i)
    page.push_back(std::move(held[i].c));
  return page;
}

// A committed state to read the index and the rows it names at, for a read without a guard: on
// the live store a write in progress may have filed an entry and not yet written its row. A
// snapshot taken while no bracket is open and nothing is written, or the base of the bracket
// that stays open while it is pinned (the latest committed state); none when a few tries find
// neither (a position write outside any bracket, a journal awaiting recovery). A journal the
// store cannot read is its error: taken for one awaiting recovery, the caller would be told to
// come back while the disk fails.
constexpr std::chrono::milliseconds kPinWindow{250};
Result<std::optional<state::StateDb::SharedView>> committed_state(const state::StateDb& db) {
  using View = std::optional<state::StateDb::SharedView>;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::uint64_t g = db.write_generation();
    if ((g & 1) != 0) {
      auto base = db.bracket_base(std::chrono::steady_clock::time_point::min());
      if (base && db.write_generation() == g) return View(std::move(base));
      continue;
    }
    if (db.positions_dirty()) continue;
    const auto residual = TESMIR_TRY(db.first(state::Tree::undo_durable));
    if (residual) return View{};
    auto now = db.view_now();
    if (db.write_generation() == g && !db.positions_dirty()) return View(std::move(now));
  }
  return View{};
}

ReadResult<std::vector<RpcTimeLock>> annotated(const state::StateDb& db, std::vector<RpcTimeLock> locks) {
  if (auto a = annotate_time_locks(db, locks); !a) return std::unexpected(read_internal(a.error()));
  return locks;
}

// The newest `cap` of a stream of entries, newest first, entries of one timestamp in the order
// they came: kept within twice the cap however many arrive.
template <class Entry>
class NewestEntries {
 public:
  explicit NewestEntries(std::size_t cap) : cap_(cap) {}
  void add(Entry e) {
    entries_.push_back(std::move(e));
    if (entries_.size() >= 2 * cap_) trim();
  }
  std::vector<Entry> take() {
    trim();
    return std::move(entries_);
  }

 private:
  // Entries that arrived later sit later in the vector, so a stable sort keeps arrival order
  // among equal timestamps across trims.
  void trim() {
    std::ranges::stable_sort(entries_, std::greater<>{}, &Entry::timestamp);
    if (entries_.size() > cap_) entries_.resize(cap_);
  }
  std::size_t cap_;
  std::vector<Entry> entries_;
};

// Every stored vertex that decodes, in key order; one that does not is passed over (and
// reported once while its bytes stay the same); a store failure fails the walk.
template <class Visit>
Result<void> walk_vertices(const state::StateDb& db, Visit&& visit, WalkStop stop = nullptr) {
  bool cut = false;
  TESMIR_TRY(db.scan_prefix(state::Tree::vertices, {}, [&](state::ByteView k, state::ByteView v) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    auto vertex = dag::decode_vertex_wire(v);
    if (!vertex) {
      state::stores::report_skipped_row(db, state::Tree::vertices, k, v,
                                        TesmirError::Serialization(ErrorText(vertex.error().message())));
      return true;
    }
    visit(vertex->transaction);
    return true;
  }));
  if (cut) return fail(walk_stopped_error());
  return {};
}

bool is_email_lock(const Contract& c) { return c.email_recipient_hash.has_value(); }

std::string provider_status_text(const records::ProviderStatus& s) {
  if (const auto* r = std::get_if<records::provider_status::Revoked>(&s))
    return "Revoked(" + std::to_string(r->revoked_at) + ")";
  return "Active";
}

RpcProvider provider_view(const records::ProviderRecord& p) {
  return RpcProvider{p.provider_id, p.provider_class, p.jurisdictions, provider_status_text(p.status), p.registered_at};
}

std::string sign_of_life_status_text(records::SignOfLifeStatus s) {
  switch (s) {
    case records::SignOfLifeStatus::Active: return "Active";
    case records::SignOfLifeStatus::GracePeriod: return "GracePeriod";
    case records::SignOfLifeStatus::Transitioned: return "Transitioned";
  }
  return "Active";
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

// A verifier gate: on for JSON true or a non-zero unsigned integer; anything else is off. A
// store that cannot read the key is its error, never "off".
Result<bool> gate_flag(const state::StateDb& db, std::string_view key) {
  const auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return false;
  const auto v = json::parse(state::stores::text_of(*raw));
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  return v->is_u64() && v->as_u64() > 0;
}

constexpr std::int64_t kInvestableHorizonSecs = 7'776'000;  // 90 days
constexpr std::uint64_t kVerifierStakeQv = 1000;
}  // namespace

// ---------------------------------------------------------------- listings and lookups

ReadResult<void> check_listed_account_params(std::string_view account_id) {
  return params_refusal(parse_listed_account(account_id));
}
ReadResult<void> check_lock_id_params(std::string_view lock_id) { return params_refusal(parse_lock_id(lock_id)); }

ReadResult<std::vector<RpcTimeLock>> get_locks(const state::StateDb& db, std::string_view account_id,
                                               std::size_t answer_limit) {
  const AccountId account = TESMIR_TRY(parse_listed_account(account_id));
  const auto contracts =
      TESMIR_TRY(locks_of_account(db, account, most_records(answer_limit, kMinTimeLockBytes), answer_limit));
  auto records = TESMIR_TRY(records_of(db, contracts));
  auto locks = TESMIR_TRY(annotated(db, std::move(records)));
  sort_rpc_time_locks_newest_first(locks);
  return locks;
}

ReadResult<std::vector<RpcTimeLock>> get_pending_incoming(const state::StateDb& db, std::string_view account_id,
                                                          std::size_t answer_limit) {
  const AccountId account = TESMIR_TRY(parse_listed_account(account_id));
  const std::size_t max_kept = most_records(answer_limit, kMinTimeLockBytes);
  std::vector<Contract> incoming;
  bool too_many = false;
  auto walked = state::walk_timelocks(db, [&](Contract&& c) {
    if (c.recipient_account_id != account || !pending(c)) return true;
    if (incoming.size() == max_kept) {
      too_many = true;
      return false;
    }
    incoming.push_back(std::move(c));
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_many) return std::unexpected(response_too_big(answer_limit));
  auto locks = TESMIR_TRY(records_of(db, incoming));
  // A pending lock has no claim to show.
  if (auto a = annotate_swap_lock_versions(db, locks); !a) return std::unexpected(read_internal(a.error()));
  sort_rpc_time_locks(locks);
  return locks;
}

ReadResult<std::vector<RpcTimeLock>> get_locks_by_unlock_date(const state::StateDb& db, std::int64_t from_unix,
                                                              std::int64_t to_unix, std::size_t answer_limit) {
  if (from_unix > to_unix) return std::vector<RpcTimeLock>{};  // an empty window reads nothing
  const auto contracts = TESMIR_TRY(kept_contracts(
      db, [&](const Contract& c) { return from_unix <= c.unlock_at && c.unlock_at <= to_unix; },
      answer_limit));
  auto records = TESMIR_TRY(records_of(db, contracts));
  auto locks = TESMIR_TRY(annotated(db, std::move(records)));
  sort_rpc_time_locks(locks);
  return locks;
}

ReadResult<std::vector<RpcTimeLock>> get_locks_paged(const state::StateDb& db, std::string_view account_id,
                                                     std::uint32_t offset, std::uint32_t limit, AccountListing listing) {
  const AccountId account = TESMIR_TRY(parse_listed_account(account_id));
  const std::uint32_t take = std::min(limit, RpcSearchQuery::kMaxLimit);
  if (take == 0) return std::vector<RpcTimeLock>{};
  auto all = [](const Contract&) { return true; };
  std::vector<Contract> page;
  bool indexed = listing == AccountListing::Indexed;
  if (indexed) indexed = TESMIR_TRY(or_internal(state::lock_account_index_built(db)));
  if (indexed)
    page = TESMIR_TRY(indexed_page(db, account, offset, take, all));
  else
    page = TESMIR_TRY(walked_page(db, account, offset, take, all));
  auto records = TESMIR_TRY(records_of(db, page));
  return annotated(db, std::move(records));
}

ReadResult<std::vector<RpcTimeLock>> search_locks(const state::StateDb& db, const RpcSearchQuery& q,
                                                  AccountListing listing) {
  const AccountId account = TESMIR_TRY(parse_account(q.account_id, "invalid account id: "));
  const std::uint32_t take = q.page_size();
  auto kept = [&](const Contract& c) {
    if (q.status && time_lock_status_name(c) != *q.status) return false;
    if (q.unlock_from && c.unlock_at < *q.unlock_from) return false;
    if (q.unlock_to && c.unlock_at > *q.unlock_to) return false;
    if (q.tags && !q.tags->empty()) {
      if (!c.tags) return false;
      for (const std::string& t : *q.tags)
        if (std::ranges::find(*c.tags, t) == c.tags->end()) return false;
    }
    return true;
  };
  // The record's order key is the contract's, so the page is cut before records are built.
  if (take == 0) return std::vector<RpcTimeLock>{};
  std::vector<Contract> page;
  if (listing == AccountListing::Indexed) {
    // Without a committed state to read the index at, the answer could mix two states: the
    // pin is tried again for as long as a guarded read would wait, and the caller is then told
    // to come back, as a guarded read is while a commit runs.
    auto pinned = TESMIR_TRY(or_internal(committed_state(db)));
    for (const auto until = std::chrono::steady_clock::now() + kPinWindow; !pinned;) {
      if (std::chrono::steady_clock::now() >= until) return std::unexpected(busy_commit_error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (auto again = TESMIR_TRY(or_internal(committed_state(db)))) pinned.emplace(std::move(*again));
    }
    page = TESMIR_TRY(db.read_at(*pinned, [&]() -> ReadResult<std::vector<Contract>> {
      if (TESMIR_TRY(or_internal(state::lock_account_index_built(db))))
        return indexed_page(db, account, q.skip(), take, kept);
      return walked_page(db, account, q.skip(), take, kept);
    }));
  } else {
    page = TESMIR_TRY(walked_page(db, account, q.skip(), take, kept));
  }
  return records_of(db, page);
}

ReadResult<std::optional<RpcTimeLock>> get_lock_by_id(const state::StateDb& db, std::string_view lock_id) {
  const Bytes32 id = TESMIR_TRY(parse_lock_id(lock_id));
  auto contract = TESMIR_TRY(or_internal(state::get_timelock(db, id)));
  if (!contract) return std::optional<RpcTimeLock>{};
  RpcTimeLock record = TESMIR_TRY(or_internal(RpcTimeLock::from_contract(db, *contract)));
  auto one = TESMIR_TRY(annotated(db, {std::move(record)}));
  return std::optional<RpcTimeLock>(std::move(one.front()));
}

ReadResult<std::vector<RpcTimeLock>> get_email_locks(const state::StateDb& db, std::string_view email_hash_hex,
                                                     std::size_t answer_limit) {
  const Bytes32 hash = TESMIR_TRY(
      parse_hex32(email_hash_hex, "invalid email hash hex: ", "email hash must be exactly 32 bytes (64 hex chars)"));
  const auto contracts = TESMIR_TRY(kept_contracts(
      db, [&](const Contract& c) { return c.email_recipient_hash == hash && pending(c); },
      answer_limit));
  auto locks = TESMIR_TRY(records_of(db, contracts));
  sort_rpc_time_locks_newest_first(locks);
  return locks;
}

ReadResult<RpcLockStats> get_lock_stats(const state::StateDb& db, WalkStop stop) {
  RpcLockStats s;
  bool cut = false;
  auto walked = state::walk_all_timelocks(db, [&](Contract&& c) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    if (pending(c)) {
      ++s.active_lock_count;
      s.total_locked_velkins += c.amount;
    }
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (cut) return std::unexpected(read_internal(walk_stopped_error()));
  s.total_locked_qv = whole_qv(s.total_locked_velkins);
  return s;
}

ReadResult<RpcCascadeDetails> get_cascade_details(const state::StateDb& db, std::string_view claim_secret_hash,
                                                  std::size_t answer_limit) {
  const Bytes32 hash = TESMIR_TRY(
      parse_hex32(claim_secret_hash, "invalid hex: ", "claim_secret_hash must be 64 hex chars (32 bytes)"));
  const auto ids = TESMIR_TRY(or_internal(state::scan_email_claim_hashes(db, hash)));
  const std::size_t max_kept = most_records(answer_limit, kMinTimeLockBytes);
  RpcCascadeDetails d;
  d.claim_secret_hash = std::string(claim_secret_hash);
  for (const Bytes32& id : ids) {
    auto contract = TESMIR_TRY(or_internal(state::get_timelock(db, id)));
    if (!contract) continue;  // a registration whose lock is gone counts for nothing
    if (d.locks.size() == max_kept) return std::unexpected(response_too_big(answer_limit));
    d.total_velkins += contract->amount;
    if (pending(*contract)) ++d.pending_count;
    if (claimed(*contract)) ++d.claimed_count;
    RpcTimeLock lock = TESMIR_TRY(or_internal(RpcTimeLock::from_contract(db, *contract)));
    d.locks.push_back(std::move(lock));
  }
  sort_rpc_time_locks(d.locks);
  d.lock_count = static_cast<std::uint32_t>(d.locks.size());
  d.total_qv = whole_qv(d.total_velkins);
  return d;
}

// ---------------------------------------------------------------- transfers

ReadResult<std::vector<RpcIncomingTransfer>> get_incoming_transfers(const state::StateDb& db,
                                                                    std::string_view account_id, WalkStop stop) {
  const AccountId account = TESMIR_TRY(parse_account(account_id, "invalid account id: "));
  NewestEntries<RpcIncomingTransfer> newest(kTransferAnswerCap);
  auto walked = walk_vertices(db, [&](const Transaction& tx) {
    if (tx.from == account) return;
    for (const Action& a : tx.actions) {
      const auto* t = a.get_if<Transfer>();
      if (t == nullptr || t->to != account) continue;
      newest.add({json::Hex32{tx.tx_id.bytes}, tx.from, t->amount, qv_six_decimals_text(t->amount), tx.timestamp,
                  "transfer", t->memo});
    }
  }, stop);
  if (!walked) return std::unexpected(read_internal(walked.error()));
  bool cut = false;
  auto locks = state::walk_timelocks(db, [&](Contract&& c) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    if (c.recipient_account_id != account || c.sender == account || !claimed(c)) return true;
    newest.add({json::Hex32{c.id.bytes}, c.sender, c.amount, qv_six_decimals_text(c.amount), c.created_at,
                is_email_lock(c) ? "email_claim" : "timelock_claim", c.memo});
    return true;
  });
  if (!locks) return std::unexpected(read_internal(locks.error()));
  if (cut) return std::unexpected(read_internal(walk_stopped_error()));
  return newest.take();
}

ReadResult<std::vector<RpcOutgoingTransfer>> get_outgoing_transfers(const state::StateDb& db,
                                                                    std::string_view account_id, WalkStop stop) {
  const AccountId account = TESMIR_TRY(parse_account(account_id, "invalid account id: "));
  NewestEntries<RpcOutgoingTransfer> newest(kTransferAnswerCap);
  auto walked = walk_vertices(db, [&](const Transaction& tx) {
    if (tx.from != account) return;
    for (const Action& a : tx.actions) {
      const auto* t = a.get_if<Transfer>();
      if (t == nullptr || t->to == account) continue;
      newest.add({json::Hex32{tx.tx_id.bytes}, t->to.to_b58(), t->amount, qv_six_decimals_text(t->amount),
                  tx.timestamp, "transfer", t->memo});
    }
  }, stop);
  if (!walked) return std::unexpected(read_internal(walked.error()));
  bool cut = false;
  auto locks = state::walk_timelocks(db, [&](Contract&& c) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    if (c.sender != account) return true;
    const bool email = is_email_lock(c);
    newest.add({json::Hex32{c.id.bytes}, email ? std::string() : c.recipient_account_id.to_b58(), c.amount,
                qv_six_decimals_text(c.amount), c.created_at, email ? "email_send" : "promise_sent", c.memo});
    return true;
  });
  if (!locks) return std::unexpected(read_internal(locks.error()));
  if (cut) return std::unexpected(read_internal(walk_stopped_error()));
  return newest.take();
}

// ---------------------------------------------------------------- claims framework

ReadResult<std::optional<RpcClaimStateView>> get_claim_state(const state::StateDb& db, std::string_view lock_id) {
  const Bytes32 id = TESMIR_TRY(parse_lock_id(lock_id));
  const auto contract = TESMIR_TRY(or_internal(state::get_timelock(db, id)));
  const auto claim = TESMIR_TRY(or_internal(state::get_claim_state(db, id)));
  if (!claim) return std::optional<RpcClaimStateView>{};
  std::string status = "Unknown";
  if (contract) {
    static constexpr std::string_view kShown[] = {"ClaimOpen",      "ClaimCommitted", "ClaimRevealed", "ClaimChallenged",
                                                  "ClaimFinalized", "ClaimSlashed",   "AnchorHeld"};
    std::string name = time_lock_status_name(*contract);
    if (std::ranges::find(kShown, name) != std::end(kShown)) status = std::move(name);
  }
  return std::optional<RpcClaimStateView>(RpcClaimStateView{std::string(lock_id), claim->lane, claim->v_claim_snapshot,
                                                            claim->opened_at, claim->agent_id, std::move(status)});
}

ReadResult<std::vector<RpcProvider>> get_providers(const state::StateDb& db) {
  const auto all = TESMIR_TRY(or_internal(state::all_providers(db)));
  std::vector<RpcProvider> out;
  out.reserve(all.size());
  for (const auto& p : all) out.push_back(provider_view(p));
  return out;
}

ReadResult<std::optional<RpcProvider>> get_provider(const state::StateDb& db, std::string_view provider_id) {
  const AccountId id = TESMIR_TRY(parse_account(provider_id, "invalid provider id: "));
  const auto p = TESMIR_TRY(or_internal(state::get_provider(db, id)));
  if (!p) return std::optional<RpcProvider>{};
  return std::optional<RpcProvider>(provider_view(*p));
}

ReadResult<std::vector<RpcSchema>> get_schemas(const state::StateDb& db) {
  const auto all = TESMIR_TRY(or_internal(state::all_schemas(db)));
  std::vector<RpcSchema> out;
  out.reserve(all.size());
  for (const auto& s : all) out.push_back(RpcSchema{s.schema_id, s.name, s.version, s.active, s.registered_at});
  return out;
}

// ---------------------------------------------------------------- supervision, promises, verifiers

ReadResult<std::optional<RpcSignOfLifeStatus>> get_sign_of_life_status(const state::StateDb& db,
                                                                       std::string_view lock_id) {
  const auto r = TESMIR_TRY(or_internal(state::get_sign_of_life(db, state::stores::bytes_of(lock_id))));
  if (!r) return std::optional<RpcSignOfLifeStatus>{};
  return std::optional<RpcSignOfLifeStatus>(RpcSignOfLifeStatus{r->lock_id, r->interval_days, r->grace_days,
                                                                r->last_attestation, r->next_due,
                                                                sign_of_life_status_text(r->status), r->responsible,
                                                                r->created_at});
}

json::Value get_linked_spring_status(std::string_view instrument_id) {
  json::Object o;
  o.push_back("fired", false);
  o.push_back("instrument_id", std::string(instrument_id));
  o.push_back("note", "Full LinkedSpring engine logic pending");
  o.push_back("status", "scaffold");
  return json::Value(std::move(o));
}

ReadResult<std::vector<RpcInvestablePromise>> get_investable_promises(const state::StateDb& db, const Clock& clock,
                                                                      std::size_t answer_limit) {
  const auto now = clock.unix_seconds();
  if (!now) return std::unexpected(internal_error(now.error()));
  const std::int64_t horizon = *now + kInvestableHorizonSecs;
  const std::size_t most = most_records(answer_limit, kMinInvestablePromiseBytes);
  std::vector<RpcInvestablePromise> out;
  bool too_many = false;
  auto walked = state::walk_all_timelocks(db, [&](Contract&& c) {
    if (!pending(c) || c.lock_type != "M" || c.unlock_at <= horizon) return true;
    if (out.size() == most) {
      too_many = true;
      return false;
    }
    out.push_back(RpcInvestablePromise{json::Hex32{c.id.bytes}, c.sender, c.amount, whole_qv(c.amount), c.unlock_at,
                                       c.lock_type, c.lock_metadata});
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_many) return std::unexpected(response_too_big(answer_limit));
  return out;
}

ReadResult<std::vector<RpcVerifierEntry>> get_verifier_registry(const state::StateDb& db) {
  const auto all = TESMIR_TRY(or_internal(state::all_active_verifiers(db)));
  std::vector<RpcVerifierEntry> out;
  out.reserve(all.size());
  for (const auto& v : all)
    out.push_back(RpcVerifierEntry{v.verifier_name, v.wallet_address, v.bond_amount_qv, v.jurisdiction, v.role,
                                   v.approval_date, v.status});
  return out;
}

ReadResult<json::Value> get_verifier_status(const TimeLockDeps& d, const std::optional<std::string>& wallet) {
  std::optional<std::string> resolved = wallet;
  if (!resolved && d.operator_wallet != nullptr && *d.operator_wallet) resolved = **d.operator_wallet;
  if (!resolved && d.operator_key_account) resolved = d.operator_key_account->to_b58();
  json::Object o;
  if (!resolved) {
    const bool ltc_gate = TESMIR_TRY(or_internal(gate_flag(d.db, "ltc_verifier_enabled")));
    o.push_back("active", false);
    o.push_back("configured", false);
    o.push_back("ltc_gate_enabled", ltc_gate);
    return json::Value(std::move(o));
  }
  const auto record = TESMIR_TRY(or_internal(state::get_verifier(d.db, state::stores::bytes_of(*resolved))));
  const bool btc_gate = TESMIR_TRY(or_internal(gate_flag(d.db, "btc_verifier_enabled")));
  const bool ltc_gate = TESMIR_TRY(or_internal(gate_flag(d.db, "ltc_verifier_enabled")));
  o.push_back("active", record.has_value() && equals_ascii_folded(record->status, "active"));
  o.push_back("btc_gate_enabled", btc_gate);
  o.push_back("configured", true);
  o.push_back("ltc_gate_enabled", ltc_gate);
  if (record) {
    json::Object r;
    r.push_back("bond_amount_qv", record->bond_amount_qv);
    r.push_back("status", record->status);
    r.push_back("verifier_name", record->verifier_name);
    o.push_back("record", json::Value(std::move(r)));
  } else {
    o.push_back("record", nullptr);
  }
  o.push_back("stake_qv", kVerifierStakeQv);
  o.push_back("wallet", *resolved);
  return json::Value(std::move(o));
}

}  // namespace tesmir::rpc
