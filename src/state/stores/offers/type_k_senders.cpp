#include "state/stores/offers/type_k_senders.hpp"

#include <algorithm>
#include <map>

#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/db_derived.hpp"

namespace tesmir::state {

namespace {

using stores::append_be;

constexpr Tree kBySender = Tree::type_k_by_sender;
constexpr std::uint8_t kSendFiled = 0x00;
constexpr std::uint8_t kSendUnreadable = 0x01;
constexpr std::uint8_t kCount = 0x02;
constexpr std::size_t kSendHead = 1 + 32;  // tag, sender

constexpr std::string_view kWalks = "Type-K sends of a sender";

Bytes sender_prefix(const AccountId& sender) {
  Bytes k;
  k.reserve(kSendHead + 32);
  k.push_back(kSendFiled);
  k.insert(k.end(), sender.bytes.begin(), sender.bytes.end());
  return k;
}

// One stored row as the index sees it: absent, a record, or bytes that do not read as one.
struct FiledSend {
  std::optional<records::TypeKRecord> record;
  bool unreadable = false;
};
FiledSend read_filed_send(ByteView key, const std::optional<ByteView>& value) {
  FiledSend f;
  if (!value) return f;
  auto r = records::decode_type_k_record(key, *value);
  if (r) f.record = std::move(*r);
  else f.unreadable = true;
  return f;
}

Bytes count_key(const AccountId& sender) {
  Bytes k{kCount};
  k.insert(k.end(), sender.bytes.begin(), sender.bytes.end());
  return k;
}

bool is_pending_send(const FiledSend& f) { return f.record && f.record->status == records::TypeKStatus::Pending; }

// The key one stored row is filed under, if any.
std::optional<Bytes> filed_key_of(ByteView row, const FiledSend& f) {
  if (f.unreadable) {
    Bytes k{kSendUnreadable};
    k.insert(k.end(), row.begin(), row.end());
    return k;
  }
  if (!is_pending_send(f)) return std::nullopt;
  Bytes k = sender_prefix(f.record->sender);
  k.insert(k.end(), row.begin(), row.end());
  return k;
}

Bytes encode_send_count(std::uint64_t n) {
  Bytes out;
  append_be(out, n);
  return out;
}
std::optional<std::uint64_t> decode_count(ByteView in) {
  if (in.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : in) v = (v << 8) | b;
  return v;
}

TesmirError index_fault() { return TesmirError::Storage("Type-K sender index differs from its records"); }

// Adds `delta` (+1 or -1) to the number of pending sends kept for `sender`; none is no entry.
Result<void> move_count(StateDb& db, const AccountId& sender, int delta) {
  const Bytes key = count_key(sender);
  auto raw = TESMIR_TRY(db.get(kBySender, key));
  std::uint64_t n = 0;
  if (raw) {
    const auto kept = decode_count(*raw);
    if (!kept || *kept == 0) return fail(index_fault());
    n = *kept;
  }
  if (delta < 0 && n == 0) return fail(index_fault());
  n = delta < 0 ? n - 1 : n + 1;
  if (n == 0) return db.journaled_remove(kBySender, key);
  return db.journaled_put(kBySender, key, encode_send_count(n));
}

// A store failure as the strict walk reports one.
TesmirError read_error(const TesmirError& e) {
  const auto* f = e.field("0");
  return records::type_k_read_error(f && f->as_text() ? *f->as_text() : e.message());
}

std::vector<records::TypeKRecord> of_sender(std::vector<records::TypeKRecord> all, const AccountId& sender) {
  std::erase_if(all, [&](const records::TypeKRecord& r) { return r.sender != sender; });
  return all;
}

}  // namespace

Result<bool> type_k_sender_index_built(const StateDb& db) {
  return TESMIR_TRY(db.get(kBySender, ByteView{})).has_value();
}

Result<void> ensure_type_k_sender_index(StateDb& db) {
  if (TESMIR_TRY(type_k_sender_index_built(db))) return {};
  // What a build cut short left goes first: every entry is filed again from the rows.
  TESMIR_TRY(clear_index(db, kBySender));
  std::uint64_t unreadable = 0;
  std::map<AccountId, std::uint64_t> counts;
  std::optional<TesmirError> failed;
  TESMIR_TRY(db.scan_from(Tree::type_k_pending_sends, ByteView{}, [&](ByteView k, ByteView v) {
    const FiledSend f = read_filed_send(k, v);
    if (f.unreadable) ++unreadable;
    if (is_pending_send(f)) ++counts[f.record->sender];
    if (const auto key = filed_key_of(k, f))
      if (auto w = db.journaled_put(kBySender, *key, ByteView{}); !w) {
        failed = std::move(w.error());
        return false;
      }
    return true;
  }));
  if (failed) return fail(std::move(*failed));
  for (const auto& [sender, n] : counts) TESMIR_TRY(db.journaled_put(kBySender, count_key(sender), encode_send_count(n)));
  return db.journaled_put(kBySender, ByteView{}, encode_send_count(unreadable));
}

Result<void> refile_type_k_sender(StateDb& db, ByteView key, const std::optional<ByteView>& prior,
                                  const std::optional<ByteView>& next) {
  TESMIR_TRY(ensure_type_k_sender_index(db));
  const FiledSend before = read_filed_send(key, prior);
  const FiledSend after = read_filed_send(key, next);
  const auto was = filed_key_of(key, before);
  const auto now = filed_key_of(key, after);
  if (was != now) {
    if (was) TESMIR_TRY(db.journaled_remove(kBySender, *was));
    if (now) TESMIR_TRY(db.journaled_put(kBySender, *now, ByteView{}));
    if (is_pending_send(before)) TESMIR_TRY(move_count(db, before.record->sender, -1));
    if (is_pending_send(after)) TESMIR_TRY(move_count(db, after.record->sender, +1));
  }
  if (before.unreadable != after.unreadable) {
    auto mark = TESMIR_TRY(db.get(kBySender, ByteView{}));
    const auto n = mark ? decode_count(*mark) : std::nullopt;
    if (!n || (!after.unreadable && *n == 0)) return fail(index_fault());
    TESMIR_TRY(db.journaled_put(kBySender, ByteView{}, encode_send_count(after.unreadable ? *n + 1 : *n - 1)));
  }
  return {};
}

std::uint64_t type_k_sender_walks(const StateDb& db) { return db.reader_notes().passes(kWalks); }

namespace {

// What the index's mark says, derived from its row: absent (the index is not built), built and
// counting no unreadable row, or counting some.
enum class SenderMark : std::uint8_t { absent, clean, counting };

Result<SenderMark> sender_mark(const StateDb& db) {
  auto mark = db.get(kBySender, ByteView{});
  if (!mark) return fail(read_error(mark.error()));
  if (!*mark) return SenderMark::absent;
  const auto unreadable = decode_count(**mark);
  if (!unreadable) return fail(index_fault());
  return *unreadable != 0 ? SenderMark::counting : SenderMark::clean;
}

}  // namespace

Result<std::vector<records::TypeKRecord>> pending_type_k_sends_of(const StateDb& db, const AccountId& sender) {
  // The mark is read again only after the index was written: a built mark that counts no
  // unreadable row says the sender's own count is the one to read.
  switch (TESMIR_TRY(db.figure<&sender_mark, kBySender>())) {
    case SenderMark::absent: {
      db.reader_notes().count_pass(kWalks);
      auto pending = TESMIR_TRY(load_type_k_pending_sends(db));
      return of_sender(std::move(pending), sender);
    }
    case SenderMark::counting:
      // A row that does not read could be this sender's: the read fails as the strict walk
      // does, at its first such row, with its text.
      TESMIR_TRY(load_type_k_pending_sends(db));
      return fail(index_fault());
    case SenderMark::clean:
      break;
  }
  // Most accounts have no pending send: one point read says so.
  auto count = db.get(kBySender, count_key(sender));
  if (!count) return fail(read_error(count.error()));
  std::vector<records::TypeKRecord> out;
  if (!*count) return out;
  const auto expected = decode_count(**count);
  if (!expected || *expected == 0) return fail(index_fault());
  std::optional<TesmirError> bad;
  auto scanned = db.scan_prefix(kBySender, sender_prefix(sender), [&](ByteView k, ByteView) {
    const ByteView row = k.subspan(std::min(k.size(), kSendHead));
    auto raw = db.get(Tree::type_k_pending_sends, row);
    if (!raw) {
      bad = read_error(raw.error());
      return false;
    }
    const FiledSend f = read_filed_send(row, *raw ? std::optional<ByteView>(**raw) : std::nullopt);
    if (!is_pending_send(f) || f.record->sender != sender) {
      bad = index_fault();
      return false;
    }
    out.push_back(std::move(*f.record));
    return true;
  });
  if (!scanned) return fail(read_error(scanned.error()));
  if (bad) return fail(std::move(*bad));
  if (out.size() != *expected) return fail(index_fault());
  return out;
}

}  // namespace tesmir::state
