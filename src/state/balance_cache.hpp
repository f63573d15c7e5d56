#pragma once
// The balance cache: the balances of the accounts read lately, kept beside the store for the
// wallets that poll them. A store read of an account searches the memtables and the table
// files, where a cached balance is a few loads (about 130 ns a getBalance, measured on one thread): over 1,000,000
// accounts drawn at random, a read whose blocks the block cache holds takes about 5 us of
// processor on one thread (4.9, most of it the index block's search), and one that missed the cache (the default 128 MiB against a 1.5 GB accounts tree)
// about 10 us, its block read from the operating system's page cache.
//
// Its size is a share of the store's memory the operator sets (StoreSettings): an eighth of it,
// 72 bytes a slot, so that a node given the memory to hold its accounts tree keeps the balances
// of most of its accounts as well (a 2 GiB setting gives 3,728,270 slots, which keep about 88%
// of 1,000,000 accounts read at random), and never fewer than 4,096 slots.
//
// Exact: a cached balance is only ever handed out while no row of its slot has been written
// since it was read, nor is being written. Every put and removal of an account row passes
// between `writing` and `written` (the store's one account write path); `written` moves the
// slot's count on once the store holds the change, and while a write is under way the slot
// answers nothing. A reader takes a ticket (the count, and whether a write is under way)
// before its store read and keeps what it read under that count: a write that lands before
// the read, during it or after it moves the count past the ticket, so what the read found is
// never handed out again once the change is there to be read. One balance a slot, the newest
// read taking the slot; ids are hashes, so the slots fill evenly.
//
// A cached balance is the row's as the store last gave it: a disk that fails after that read is
// found by the next read that goes to the store (any miss, and every read once a write comes).
//
// Beside the balance a slot keeps whether the row's key is its account's own (the account view's
// key check, a hash of the 1,312-byte key), when the read that kept the slot derived it. A read
// that reads the row again takes that verdict only when the slot was kept under the very count
// its own ticket holds and is still current: no write of the row passed between the two reads,
// so both read the same bytes.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/types.hpp"

namespace tesmir::state {

class BalanceCache {
 public:
  static constexpr std::size_t kFewestSlots = 4096;
  // Past this many (1,152 MiB) a larger store setting goes to the block cache alone: that many
  // keep nearly every balance of a chain of some millions of accounts.
  static constexpr std::size_t kMostSlots = std::size_t{1} << 24;
  // A slot's balance, its id and the count of its read, one cache line, and its writes' count.
  static constexpr std::size_t kSlotBytes = 64 + 8;
  // The slots `bytes` of memory hold, from kFewestSlots to kMostSlots.
  static std::size_t slots_for(std::size_t bytes) {
    return std::clamp(bytes / kSlotBytes, kFewestSlots, kMostSlots);
  }

  // The slots are pages the system maps zeroed and gives memory to only once a slot is used,
  // so that a large setting costs nothing at the open and a chain of few accounts little.
  // Without them (the system refused the mapping) the cache keeps nothing: `held` says so.
  explicit BalanceCache(std::size_t slots = kFewestSlots) : count_(std::clamp(slots, kFewestSlots, kMostSlots)) {
    void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    // Reads fall on slots at random: in pages of 2 MiB, where the system has them, a read
    // seldom misses the processor's page table cache (about a sixth off a read over 1,000,000
    // accounts in 3,728,270 slots, measured). Where it has none the pages stay as they are.
    (void)::madvise(p, bytes(), MADV_HUGEPAGE);
    slots_ = static_cast<Slot*>(p);
    writes_ = reinterpret_cast<std::uint64_t*>(static_cast<char*>(p) + count_ * sizeof(Slot));
  }
  BalanceCache(BalanceCache&& o) noexcept
      : count_(std::exchange(o.count_, 0)), slots_(std::exchange(o.slots_, nullptr)),
        writes_(std::exchange(o.writes_, nullptr)) {}
  BalanceCache& operator=(BalanceCache&& o) noexcept {
    if (this != &o) {
      unmap();
      count_ = std::exchange(o.count_, 0);
      slots_ = std::exchange(o.slots_, nullptr);
      writes_ = std::exchange(o.writes_, nullptr);
    }
    return *this;
  }
  ~BalanceCache() { unmap(); }

  bool held() const { return slots_ != nullptr; }
  std::size_t slots() const { return count_; }
  std::size_t bytes() const { return count_ * kSlotBytes; }

  // Around every put or removal of an account row, `written` once the store is done with it
  // (whether it took the change or not).
  void writing(const std::uint8_t* key, std::size_t size) {
    if (size == kIdSize && held()) writes_of(slot_index(key)).fetch_add(1);
  }
  void written(const std::uint8_t* key, std::size_t size) {
    // One more done and one fewer under way, in one step.
    if (size == kIdSize && held()) writes_of(slot_index(key)).fetch_add(kOneDone - 1);
  }

  // The balance kept for `id` (none inside: no such account), or nothing kept that holds.
  std::optional<std::optional<Balance>> find(const Bytes32& id) const {
    const auto k = current(id);
    if (!k) return std::nullopt;
    if ((k->tag & 1) == 0) return std::optional<Balance>{};
    return std::optional<Balance>((static_cast<Balance>(k->hi) << 64) | k->lo);
  }

  // Taken before the store read whose result `keep` is given.
  struct Ticket {
    std::uint64_t writes = 0;
    bool keepable = false;
  };
  Ticket ticket(const Bytes32& id) const {
    if (!held()) return Ticket{};
    const std::uint64_t w = writes_of(slot_index(id.data())).load();
    return Ticket{w >> kDoneShift, (w & kUnderWay) == 0};
  }

  // Whether no write of `id`'s slot has begun since `t` was taken: what a read made under `t`
  // found is still the row's (the account row cache's test of what it keeps).
  bool unchanged_since(const Bytes32& id, const Ticket& t) const {
    if (!t.keepable || !held()) return false;
    const std::uint64_t w = writes_of(slot_index(id.data())).load();
    return (w & kUnderWay) == 0 && (w >> kDoneShift) == t.writes;
  }

  // Whether the row's key is its account's own, as the read that kept the slot derived it.
  enum class OwnKey : std::uint8_t { unknown = 0, own = 1, other = 2 };
  // The verdict kept for `id` that a read made under `t` may take as its own: one kept by a
  // read under the same count, with no write under way at either ticket nor since. Looked at
  // after the read, so that a write landing during it is seen.
  OwnKey own_key(const Bytes32& id, const Ticket& t) const {
    if (!t.keepable) return OwnKey::unknown;
    const auto k = current(id);
    if (!k || (k->tag >> kCountShift) != t.writes + 1) return OwnKey::unknown;
    return static_cast<OwnKey>((k->tag >> 1) & 3);
  }

  // What a read made under `t` found for `id`, with the key's verdict when the read derived
  // it. A slot another reader is filling is left to it.
  void keep(const Bytes32& id, const Ticket& t, const std::optional<Balance>& balance,
            OwnKey key = OwnKey::unknown) {
    if (!t.keepable || !held()) return;
    Slot& s = slots_[slot_index(id.data())];
    std::uint64_t seq = word(s.seq).load(std::memory_order_relaxed);
    if ((seq & 1) || !word(s.seq).compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
    std::atomic_thread_fence(std::memory_order_release);
    const auto w = words(id.data());
    for (std::size_t i = 0; i < 4; ++i) word(s.id[i]).store(w[i], std::memory_order_relaxed);
    const Balance b = balance.value_or(0);
    word(s.lo).store(static_cast<std::uint64_t>(b), std::memory_order_relaxed);
    word(s.hi).store(static_cast<std::uint64_t>(b >> 64), std::memory_order_relaxed);
    word(s.tag).store(((t.writes + 1) << kCountShift) | (std::uint64_t{static_cast<std::uint8_t>(key)} << 1) |
                          (balance ? 1 : 0),
                      std::memory_order_relaxed);
    word(s.seq).store(seq + 2, std::memory_order_release);
  }

  // The slot an id falls in, for tests that need two ids in one: the hash's top bits scaled to
  // the count of slots, which need not be a power of two.
  std::size_t slot_index(const std::uint8_t* id) const {
    const auto w = words(id);
    const std::uint64_t h = (w[0] ^ (w[1] * 0x9E3779B97F4A7C15ull) ^ (w[2] * 0xC2B2AE3D27D4EB4Full) ^
                             (w[3] * 0x165667B19E3779F9ull)) *
                            0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * count_) >> 64);
  }

 private:
  static constexpr std::size_t kIdSize = 32;
  // A slot's writes in one word: those under way in its low 16 bits, those done above them.
  static constexpr int kDoneShift = 16;
  static constexpr std::uint64_t kOneDone = std::uint64_t{1} << kDoneShift;
  static constexpr std::uint64_t kUnderWay = kOneDone - 1;
  // A slot's tag: whether the account was there (bit 0), the key's verdict (bits 1-2), and the
  // count of writes done at the read that kept it, plus one, above them.
  static constexpr int kCountShift = 3;

  // Each word is read and written only as an atomic (the pages start zeroed: every slot empty).
  struct alignas(64) Slot {
    std::uint64_t seq;  // odd while a reader fills the slot
    // (writes done + 1) << kCountShift at the read kept, the key's verdict and whether the
    // account was there; 0: nothing kept.
    std::uint64_t tag;
    std::uint64_t id[4];
    std::uint64_t lo, hi;
  };
  static_assert(sizeof(Slot) == 64 && sizeof(Slot) + sizeof(std::uint64_t) == kSlotBytes);

  // What the slot of `id` keeps for it, read whole, while it still holds: no write of the slot
  // under way, and none done since the read that kept it (both in the one count: a write that
  // began before this look is seen).
  struct Kept {
    std::uint64_t tag, lo, hi;
  };
  std::optional<Kept> current(const Bytes32& id) const {
    if (!held()) return std::nullopt;
    const std::size_t at = slot_index(id.data());
    Slot& s = slots_[at];
    const std::uint64_t seq = word(s.seq).load(std::memory_order_acquire);
    if (seq & 1) return std::nullopt;
    const std::uint64_t tag = word(s.tag).load(std::memory_order_relaxed);
    std::array<std::uint64_t, 4> cached_id;
    for (std::size_t i = 0; i < 4; ++i) cached_id[i] = word(s.id[i]).load(std::memory_order_relaxed);
    const std::uint64_t lo = word(s.lo).load(std::memory_order_relaxed), hi = word(s.hi).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (word(s.seq).load(std::memory_order_relaxed) != seq || tag == 0 || cached_id != words(id.data()))
      return std::nullopt;
    const std::uint64_t w = writes_of(at).load();
    if ((w & kUnderWay) != 0 || (tag >> kCountShift) != (w >> kDoneShift) + 1) return std::nullopt;
    return Kept{tag, lo, hi};
  }

  static std::atomic_ref<std::uint64_t> word(std::uint64_t& w) { return std::atomic_ref<std::uint64_t>(w); }
  std::atomic_ref<std::uint64_t> writes_of(std::size_t at) const { return word(writes_[at]); }
  static std::array<std::uint64_t, 4> words(const std::uint8_t* id) {
    std::array<std::uint64_t, 4> w;
    std::memcpy(w.data(), id, kIdSize);
    return w;
  }
  void unmap() {
    if (slots_) ::munmap(slots_, bytes());
    slots_ = nullptr;
    writes_ = nullptr;
  }

  std::size_t count_;
  Slot* slots_ = nullptr;
  std::uint64_t* writes_ = nullptr;
};

}  // namespace tesmir::state
