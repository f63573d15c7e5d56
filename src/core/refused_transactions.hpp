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
// Owned by the node and handed to those who record and read: locked, one lookup or update at
// a time. Its texts are the refusals' display texts, as the log lines show them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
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

  // One refusal as its recorder met it.
  struct Refusal {
    TxId id;
    Origin origin = Origin::wallet;
    std::string peer;  // the peer that offered it; empty when none is known
    std::string kind;  // the refusal's kind name, e.g. "InvalidNonce"
    std::string text;  // its display text
    std::int64_t at = 0;  // unix seconds; 0: read from the register's clock
    std::optional<TxId> applied_in_place;  // for a nonce: the transaction applied here with it
    std::optional<TxId> refused_parent;    // the parent it waits on, itself refused here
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
    std::int64_t last_offered = 0;  // unix seconds a peer last offered it (0: none has)
    std::uint64_t times = 0;
    std::optional<TxId> applied_in_place;
    std::optional<TxId> refused_parent;
  };

  // What this node disagrees with its peers on: the vertices a peer offered that are refused
  // here for a nonce another transaction spent here, or that wait on a parent refused here,
  // among those offered within the quiet time (the one refused here first named).
  struct Disagreement {
    std::size_t count = 0;
    std::optional<Entry> first;
  };
  // A vertex no peer has offered for this long no longer counts.
  static constexpr std::int64_t kDefaultQuietSeconds = 600;

  explicit RefusedTransactions(std::size_t max = kDefaultMax, std::int64_t quiet_seconds = kDefaultQuietSeconds);

  // The wall clock a refusal without a time is dated by (default: the system clock).
  void set_wall_clock(std::function<std::int64_t()> now);
  // The register's wall clock, in unix seconds.
  std::int64_t now() const;

  // Adds a refusal, or counts one more of a transaction refused before (its text, kind and
  // the two ids become the latest; a new peer joins while there is room). At the bound the
  // oldest goes, but a peer's refusal only ever takes the place of another refusal of peers
  // alone (none such: it is not kept), so that peers cannot push out a wallet's answer.
  void record(Refusal r);
  // A peer offered `id` again, and the node passed it over unapplied (it is refused here for
  // good): the entry, if held, counts the offer and the peer. Whether it is held.
  bool offered(const TxId& id, const std::string& peer);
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
  std::uint64_t recorded_ = 0;
};

}  // namespace tesmir
