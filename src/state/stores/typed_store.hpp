#pragma once
// The one journaled record store that every typed tree of the state database instantiates.
// A store is described by a small spec: its tree, its record codec and how its refusals
// surface. From that the template gives the reader, the journaled writer and remover
// (journal first, then encode, then the store operation, so an open bracket can always undo
// what was done), and the two kinds of walk. Both fail when the store fails to deliver a
// row: a listing cut short by a failing disk must never read as a complete one. Strict walks
// also end at the first value that does not decode; lenient walks pass such a value over and
// report it once (again only when its bytes change).
//
// Specs and their instantiations live in the store sources (src/state/stores/*.cpp); the
// public headers there expose plain functions. Nothing here sees the embedded store.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/wire.hpp"
#include "state/db.hpp"
#include "state/records/frame.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state::stores {

// The shape a refusal takes: which TesmirError kind carries it.
enum class Refusal : std::uint8_t {
  Serialization,       // "serialization error: {text}"
  Storage,             // "storage error: {text}"
  DatabaseError,       // "database error" (the text is dropped)
  SerializationError,  // "serialization error" (the text is dropped)
  Unchanged,           // the codec already gives a TesmirError; pass it on as it is
};

inline TesmirError refusal(Refusal r, std::string text) {
  switch (r) {
    case Refusal::Storage: return TesmirError::Storage(ErrorText(std::move(text)));
    case Refusal::DatabaseError: return TesmirError::DatabaseError();
    case Refusal::SerializationError: return TesmirError::SerializationError();
    case Refusal::Serialization:
    case Refusal::Unchanged: break;
  }
  return TesmirError::Serialization(ErrorText(std::move(text)));
}

// A store failure as the core reports it (Storage with the store's text), re-shaped.
inline TesmirError store_refusal(Refusal r, TesmirError e) {
  if (r == Refusal::Storage || r == Refusal::Unchanged) return e;
  const auto* t = e.field("0");
  return refusal(r, t && t->as_text() ? *t->as_text() : std::string());
}

// A stored value a lenient walk passes over: logged the first time these exact bytes are met
// under this key in this store, so a corrupt row that stays as it is is not reported on every
// walk again.
void report_skipped_row(const StateDb& db, Tree tree, ByteView key, ByteView value, const TesmirError& why);


// ---------------------------------------------------------------------------------------
// Record codecs. Each gives `Record`, `encode(record) -> Result<Bytes>` and
// `decode(bytes) -> Result<Record>`, with refusals already shaped.

// The binary record scheme; bytes after the last field are ignored.
template <class T, Refusal R = Refusal::Serialization>
struct BinaryCodec {
  using Record = T;
  static Result<Bytes> encode(const T& v) { return wire::encode(v); }
  static Result<T> decode(ByteView b) {
    auto r = records::decode_record<T>(b);
    if (!r) return fail(refusal(R, std::move(r.error().detail)));
    return std::move(*r);
  }
};

// A compact JSON document, members in declaration order.
template <class T, Refusal R = Refusal::Serialization>
struct JsonCodec {
  using Record = T;
  static Result<Bytes> encode(const T& v) {
    const std::string s = json::encode(v);
    return Bytes(s.begin(), s.end());
  }
  static Result<T> decode(ByteView b) {
    auto r = json::decode<T>(b);
    if (!r) return fail(refusal(R, r.error().to_string()));
    return std::move(*r);
  }
};

// The value bytes exactly as the caller gives them.
struct RawCodec {
  using Record = Bytes;
  static Result<Bytes> encode(const Bytes& v) { return v; }
  static Result<Bytes> decode(ByteView b) { return Bytes(b.begin(), b.end()); }
};

// A record with its own hand-laid layout: `T::encode() -> Bytes` and
// `T::decode(bytes) -> Result<T>` whose refusals are returned unchanged.
template <class T>
struct LaidCodec {
  using Record = T;
  static Result<Bytes> encode(const T& v) { return v.encode(); }
  static Result<T> decode(ByteView b) { return T::decode(b); }
};

// ---------------------------------------------------------------------------------------
// Specs: `tree` and `Codec` are required; the rest default to the common case.

struct SpecDefaults {
  // How a failure of the embedded store surfaces.
  static constexpr Refusal on_store = Refusal::Storage;
  // Writers of position-bearing records hold the position writer from before the journal
  // entry to after the index update, so position readers never see a row without its entry.
  static constexpr bool positional = false;
};

// The description of a store that needs nothing but its tree, its codec and perhaps another shape
// of store failure; `PositionalSpec` for the trees whose records bear account positions.
template <Tree T, class C, Refusal OnStore = Refusal::Storage>
struct TreeSpec : SpecDefaults {
  static constexpr Tree tree = T;
  using Codec = C;
  static constexpr Refusal on_store = OnStore;
};
template <Tree T, class C>
struct PositionalSpec : TreeSpec<T, C> {
  static constexpr bool positional = true;
};

template <class S>
concept StoreSpec = requires {
  { S::tree } -> std::convertible_to<Tree>;
  typename S::Codec::Record;
  { S::on_store } -> std::convertible_to<Refusal>;
  { S::positional } -> std::convertible_to<bool>;
};

template <StoreSpec S>
class JournaledStore {
 public:
  using Codec = typename S::Codec;
  using Record = typename Codec::Record;
  static constexpr Tree tree = S::tree;

  static TesmirError store_error(TesmirError e) { return store_refusal(S::on_store, std::move(e)); }

  // The stored bytes under `key`, or none.
  static Result<std::optional<Bytes>> get_raw(const StateDb& db, ByteView key) {
    auto raw = db.get(tree, key);
    if (!raw) return fail(store_error(std::move(raw.error())));
    return std::move(*raw);
  }

  static Result<bool> contains(const StateDb& db, ByteView key) {
    auto raw = get_raw(db, key);
    if (!raw) return fail(raw.error());
    return raw->has_value();
  }

  // The decoded record under `key`, or none; a value that does not decode is refused (the
  // row stays as it is: readers never repair).
  static Result<std::optional<Record>> get(const StateDb& db, ByteView key) {
    auto raw = get_raw(db, key);
    if (!raw) return fail(raw.error());
    if (!*raw) return std::optional<Record>{};
    auto rec = S::Codec::decode(**raw);
    if (!rec) return fail(std::move(rec.error()));
    return std::optional<Record>(std::move(*rec));
  }

  // The position writer for a position-bearing tree (held by the caller until its index
  // update is done), nothing for the others.
  static Result<std::optional<StateDb::PositionGuard>> position_guard(StateDb& db) {
    if constexpr (S::positional) {
      auto g = db.lock_position_writer();
      if (!g) return fail(g.error());
      return std::optional<StateDb::PositionGuard>(std::move(*g));
    } else {
      (void)db;
      return std::optional<StateDb::PositionGuard>{};
    }
  }

  // Journal, encode, insert (the whole previous value is replaced).
  static Result<void> put(StateDb& db, ByteView key, const Record& rec) {
    auto guard = position_guard(db);
    if (!guard) return fail(guard.error());
    auto bytes = S::Codec::encode(rec);
    if (!bytes) return fail(bytes.error());
    if (auto w = db.journaled_put(tree, key, *bytes, &store_error); !w) return w;
    if constexpr (S::positional) return db.update_position_index(tree_name(tree), key, *bytes);
    return {};
  }

  // Journal, remove; a key that is not there is no error.
  static Result<void> remove(StateDb& db, ByteView key) {
    auto guard = position_guard(db);
    if (!guard) return fail(guard.error());
    if (auto w = db.journaled_remove(tree, key, &store_error); !w) return w;
    if constexpr (S::positional) return db.update_position_index(tree_name(tree), key, std::nullopt);
    return {};
  }

  // Strict walk over the keys that begin with `prefix` (all keys for an empty one), in
  // ascending byte order. `visit(key, record)` returns false to stop early. A row the
  // store fails to deliver, or a value that does not decode, ends the walk with its error.
  template <class Visit>
  static Result<void> walk(const StateDb& db, ByteView prefix, Visit&& visit) {
    std::optional<TesmirError> bad;
    auto r = db.scan_prefix(tree, prefix, [&](ByteView k, ByteView v) {
      auto rec = S::Codec::decode(v);
      if (!rec) {
        bad.emplace(std::move(rec.error()));
        return false;
      }
      return static_cast<bool>(visit(k, std::move(*rec)));
    });
    if (bad) return fail(std::move(*bad));
    if (!r) return fail(store_error(std::move(r.error())));
    return {};
  }

  // Lenient walk: a value that does not decode is passed over (and reported once while it
  // stays as it is); a row the store fails to deliver ends the walk with its error.
  template <class Visit>
  static Result<void> walk_readable(const StateDb& db, ByteView prefix, Visit&& visit) {
    auto r = db.scan_prefix(tree, prefix, [&](ByteView k, ByteView v) {
      auto rec = S::Codec::decode(v);
      if (!rec) {
        report_skipped_row(db, tree, k, v, rec.error());
        return true;
      }
      return static_cast<bool>(visit(k, std::move(*rec)));
    });
    if (!r) return fail(store_error(std::move(r.error())));
    return {};
  }

  // Strict collection of the records under `prefix` that `keep` accepts, in key order;
  // on failure nothing collected is returned.
  template <class Keep>
  static Result<std::vector<Record>> collect(const StateDb& db, ByteView prefix, Keep&& keep) {
    std::vector<Record> out;
    auto r = walk(db, prefix, [&](ByteView k, Record&& rec) {
      if (keep(k, rec)) out.push_back(std::move(rec));
      return true;
    });
    if (!r) return fail(r.error());
    return out;
  }

  // Lenient collection: undecodable values are passed over, a store failure fails it.
  template <class Keep>
  static Result<std::vector<Record>> collect_readable(const StateDb& db, ByteView prefix, Keep&& keep) {
    std::vector<Record> out;
    TESMIR_TRY(walk_readable(db, prefix, [&](ByteView k, Record&& rec) {
      if (keep(k, rec)) out.push_back(std::move(rec));
      return true;
    }));
    return out;
  }
};

// A store keyed by a 32-byte id (most trees).
template <StoreSpec S>
struct IdStore : JournaledStore<S> {
  using Base = JournaledStore<S>;
  using Codec = typename Base::Codec;
  using Record = typename Base::Record;
  static Result<std::optional<Record>> get(const StateDb& db, const Bytes32& id) { return Base::get(db, id); }
  static Result<void> put(StateDb& db, const Bytes32& id, const Record& r) { return Base::put(db, id, r); }
  static Result<void> remove(StateDb& db, const Bytes32& id) { return Base::remove(db, id); }
  static Result<bool> contains(const StateDb& db, const Bytes32& id) { return Base::contains(db, id); }
  using Base::collect;
  using Base::collect_readable;
  using Base::walk;
  using Base::walk_readable;
};

// A store whose writes keep the sweeps' due filing of the record in step with it: `refile`
// is given the record as it was (nullptr when absent or undecodable) and as it is now.
template <class Base, auto refile>
struct Filed : Base {
  static Result<void> put(StateDb& db, const Bytes32& id, const typename Base::Record& r) {
    const auto prior = TESMIR_TRY(read_row<Base>(db, id));
    TESMIR_TRY(Base::put(db, id, r));
    return refile(db, prior.record ? &*prior.record : nullptr, &r);
  }
};

// "{what} not found: {id in lower-case hex}", the refusal of a read-modify-write that finds
// no row.
TesmirError not_found(std::string_view what, const Bytes32& id);

// Reads the record under `id`, lets `change` alter it, and writes it back through the same
// store. The id is journaled first when `journal_first` (the update operations that must
// leave a journal entry even when the row turns out to be absent).
template <class Store, class Change>
Result<typename Store::Record> read_modify_write(StateDb& db, const Bytes32& id, std::string_view what,
                                                 bool journal_first, Change&& change) {
  if (journal_first)
    if (auto j = db.record_write(Store::tree, id); !j) return fail(j.error());
  auto cur = Store::get(db, id);
  if (!cur) return fail(cur.error());
  if (!*cur) return fail(not_found(what, id));
  typename Store::Record rec = std::move(**cur);
  if (auto c = change(rec); !c) return fail(c.error());
  if (auto w = Store::put(db, id, rec); !w) return fail(w.error());
  return rec;
}

// read_modify_write for the updates that hand nothing back: the id is journaled first, so a
// refused update of an absent row still leaves its journal entry.
template <class Store, class Change>
Result<void> update_record(StateDb& db, const Bytes32& id, std::string_view what, Change&& change) {
  auto r = read_modify_write<Store>(db, id, what, true, std::forward<Change>(change));
  if (!r) return fail(r.error());
  return {};
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// invalid subpart (the usual lossy reading).
std::string utf8_lossy(ByteView b);
// The length of the longest prefix of `b` that is valid UTF-8 (b.size() when all of it is).
std::size_t utf8_valid_prefix(ByteView b);

// 8 big-endian bytes, and the number in the first 8 bytes of a value (which must hold 8).
std::array<std::uint8_t, 8> be64_bytes(std::uint64_t v);
std::uint64_t read_be64(ByteView b);

}  // namespace tesmir::state::stores
