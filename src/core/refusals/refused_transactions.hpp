#pragma once
// The transactions this node refused for what they are, so that a wallet that was told "taken"
// and the operator can ask what became of them: the apply loop records each refusal it logs
// (never a copy of a stored vertex, a failure of this node's store, or a vertex held for its
// parent), whether the transaction came from a wallet or a peer; the status reads answer from
// it. Bounded: the entry refused longest ago is forgotten first, and an entry is forgotten once
// its transaction applies. What one entry holds is room enough for a vertex that peers keep
// offering and this node keeps refusing: the peers (a few), since when, how many times, the
// transaction applied here in its place for a nonce, and the refused parent it waits on.
//
// What it says of a division with the peers rests on what a peer shows it stores: the ids it
// names among its tips and the vertices a back-fill answer carries (which come from its store),
// never a gossiped copy, which any peer relays before anyone applies it. And only a refusal a
// holder could have applied counts: one its sender signed whose nonce another transaction spent
// here, or a signed descendant of such a vertex. A peer's refusals take at most a share of the
// bound for their source (the address group, or the peer), so that no one source pushes out
// another's.
//
// Owned by the node and handed to those who record and read: locked, one lookup or update at
// a time. Its texts are the refusals' display texts, as the log lines show them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace tesmir {

class RefusedTransactions {
 public:
  enum class Origin : std::uint8_t { wallet, peer };
  static constexpr std::size_t kDefaultMax = 4'096;
  // Peers remembered for one entry: the first ones to offer it.
  static constexpr std::size_t kMaxPeers = 4;
  // A refusal's text is kept to this many bytes (cut at a character's boundary).
  static constexpr std::size_t kMaxText = 1'024;
  // One source's entries, and the ids it showed it holds, take at most this part of the bound.
  static constexpr std::size_t kSourceShareDivisor = 8;

  // One refusal as its recorder met it.
  struct Refusal {
    TxId id;
    Origin origin = Origin::wallet;
    std::string peer;  // the peer that offered it; empty when none is known
    std::string source;  // whose share it takes: the offering peer's address group, or the peer
    std::string kind;  // the refusal's kind name, e.g. "InvalidNonce"
    std::string text;  // its display text
    std::int64_t at = 0;  // unix seconds; 0: read from the register's clock
    std::optional<TxId> applied_in_place;  // for a nonce: the transaction applied here with it
    std::optional<TxId> refused_parent;    // the parent it waits on, itself refused here
    // A holder could have applied it: its sender signed it, and its nonce was spent here by
    // another transaction, or its refused parent is such a vertex.
    bool divides = false;
  };

  // What the register holds of one transaction: its latest refusal and who offered it.
  struct Entry {
    TxId id;
    bool from_wallet = false;
    bool from_peer = false;
    std::vector<std::string> peers;  // at most kMaxPeers, in the order they first offered it
    std::string kind;
    std::string text;
    std::int64_t since = 0;  // unix seconds of the first refusal
    std::int64_t last = 0;   // and of the latest
    // Unix seconds a peer last showed it holds this vertex or a descendant (0: none has).
    std::int64_t last_held = 0;
    std::uint64_t times = 0;
    std::optional<TxId> applied_in_place;
    std::optional<TxId> refused_parent;
    bool divides = false;
    std::string source;  // whose share it takes (empty: a wallet's, or nobody's)
  };

  // What this node disagrees with its peers on: the refused vertices that divide (above) and
  // that a peer showed it holds within the quiet time (the one refused here first named).
  struct Disagreement {
    std::size_t count = 0;
    std::optional<Entry> first;
  };
  // A vertex no peer has shown it holds for this long no longer counts.
  static constexpr std::int64_t kDefaultQuietSeconds = 600;

  explicit RefusedTransactions(std::size_t max = kDefaultMax, std::int64_t quiet_seconds = kDefaultQuietSeconds);

  // The wall clock a refusal without a time is dated by (default: the system clock).
  void set_wall_clock(std::function<std::int64_t()> now);
  // The register's wall clock, in unix seconds.
  std::int64_t now() const;

  // Adds a refusal, or counts one more of a transaction refused before (its text, kind and
  // the two ids become the latest; a new peer joins while there is room). A peer showed it
  // holds it when it was shown within the quiet time (shown()); then what it descends from here
  // is shown held too. At the bound the oldest goes, but a peer's refusal only ever takes the
  // place of another refusal of peers alone (none such: it is not kept), so that peers cannot
  // push out a wallet's answer; and a source at its share puts out its own oldest.
  void record(Refusal r);
  // `ids` were shown held by `peer` of `source`: named among its tips, or carried in a back-fill
  // answer. An entry held for one of them, and those it descends from, are stamped now; an id
  // not refused yet is remembered (bounded, a share for each source) for when it is.
  void shown(std::span<const TxId> ids, const std::string& peer, const std::string& source);
  // Whether `id` is held and divides (what a descendant of it would divide for).
  bool divides(const TxId& id) const;
  std::optional<Entry> find(const TxId& id) const;
  // The transaction applied since: it is forgotten. Whether it was held.
  bool forget(const TxId& id);

  std::size_t size() const;
  std::size_t max() const { return max_; }
  // Refusals recorded since the node started, repeats included.
  std::uint64_t recorded() const;
  // The `n` entries refused last, the latest first.
  std::vector<Entry> latest(std::size_t n) const;
  // As of the register's clock (a pass over its bounded entries).
  Disagreement disagreement() const;
  std::int64_t quiet_seconds() const { return quiet_; }

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::int64_t quiet_;
  std::function<std::int64_t()> wall_;
  // The latest refusal first.
  std::list<Entry> order_;
  std::map<TxId, std::list<Entry>::iterator> index_;
  std::map<std::string, std::size_t, std::less<>> per_source_;  // entries of each source
  std::uint64_t recorded_ = 0;
  // The ids shown held that were not refused when shown: when, and by which source.
  struct Shown {
    TxId id;
    std::int64_t at = 0;
    std::string source;
  };
  std::list<Shown> shown_order_;  // the latest first
  std::map<TxId, std::list<Shown>::iterator> shown_index_;
  std::map<std::string, std::size_t, std::less<>> shown_per_source_;
  std::size_t share() const { return std::max<std::size_t>(1, max_ / kSourceShareDivisor); }
  // Stamps `e` and what it descends from here as held at `at`; under the lock.
  void stamp_held(Entry& e, std::int64_t at);
  // Takes the entry `gone` out with its index and its source's count; under the lock.
  void drop_entry(std::list<Entry>::iterator gone);
};

}  // namespace tesmir
