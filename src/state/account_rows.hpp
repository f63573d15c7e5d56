#pragma once
// The account row cache: the stored bytes of the account rows read lately for their whole
// view (getAccount), kept beside the balance cache's slots so that a wallet that polls its
// account is answered without a point read of the accounts tree. That read, of a row whose
// blocks the block cache holds, was about a fifth of the server's processor time a getAccount
// over 1,000,000 accounts drawn at random (8.4 us: the index block's search, the block
// cache's lookup under its shard's lock, the data block's search); a kept row is a lock
// nobody else holds and a decoding.
//
// Exact as the balance cache is, and by the same counts: a row is kept with the ticket its
// read took before reading (BalanceCache::ticket), and handed out only while the balance
// cache says no write of its slot has begun since (BalanceCache::unchanged_since). Every put
// and removal of an account row moves that count, so a row the store no longer holds is
// never handed out; what is handed out is decoded from the store's own bytes, exactly as the
// read of the store decodes them. One row a slot: an id that shares a slot with another takes
// the slot from it, as in the balance cache.
//
// Its size is a share of the store's memory the operator sets (StoreSettings): a quarter of
// it, counted in the rows' bytes and the slots' pointers; past it, rows are let go in the
// order of their slots, and a row no room is found for is not kept.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "core/types.hpp"
#include "state/balance_cache.hpp"

namespace tesmir::state {

class AccountRowCache {
 public:
  AccountRowCache() = default;
  // `slots` as the balance cache's (the two share their slots' numbers); `bytes` the share.
  AccountRowCache(std::size_t slots, std::size_t bytes);
  AccountRowCache(AccountRowCache&& o) noexcept;
  AccountRowCache& operator=(AccountRowCache&& o) noexcept;
  ~AccountRowCache();

  bool held() const { return rows_ != nullptr; }
  // The share it was given, and what its rows take of it now.
  std::size_t bytes() const { return held() ? share_ : 0; }
  std::size_t held_bytes() const { return held_.load(std::memory_order_relaxed); }

  // The row kept for `id` in the balance cache's slot `slot`, while `counts` says no write of
  // it has begun since it was read: `use(bytes, own_key)` is called with the row's stored
  // bytes and the key verdict its read derived, under the slot's lock (the bytes live only
  // that long). False, and `use` not called, when none holds.
  template <class Use>
  bool find(const Bytes32& id, std::size_t slot, const BalanceCache& counts, Use&& use) const {
    if (!held()) return false;
    Stripe& s = stripe(slot);
    std::lock_guard l(s.mu);
    const Row* r = rows_[slot];
    if (r == nullptr || r->id != id || !counts.unchanged_since(id, r->ticket)) return false;
    use(std::span<const std::uint8_t>(r->data(), r->size), r->own_key);
    ++s.answers;
    return true;
  }
  // How many reads find has answered since the open.
  std::uint64_t answers() const;

  // What a read made under `t` found for `id`: the row's stored bytes and the key verdict.
  void keep(const Bytes32& id, std::size_t slot, const BalanceCache::Ticket& t, std::span<const std::uint8_t> bytes,
            bool own_key);

 private:
  struct Row {
    Bytes32 id;
    BalanceCache::Ticket ticket;
    bool own_key = false;
    std::uint32_t size = 0;
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    // What a row takes of the share: its bytes, its head and the allocator's word.
    std::size_t charge() const { return sizeof(Row) + size + 16; }
  };
  static constexpr std::size_t kStripes = 1024;
  // How many slots a keep looks at for rows to let go before it gives up keeping its own.
  static constexpr std::size_t kHandSteps = 256;

  // A lock for the slots of one residue, and the answers given under it (counted there, so
  // that a count costs no line another stripe's readers share).
  struct alignas(64) Stripe {
    std::mutex mu;
    std::uint64_t answers = 0;
  };
  Stripe& stripe(std::size_t slot) const { return stripes_[slot % kStripes]; }
  static void free_row(Row* r);
  void unmap();

  std::size_t count_ = 0;
  std::size_t share_ = 0;
  std::size_t budget_ = 0;  // the share less the slots' pointers
  Row** rows_ = nullptr;    // mapped zeroed: every slot empty
  std::unique_ptr<Stripe[]> stripes_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> hand_{0};
};

}  // namespace tesmir::state
