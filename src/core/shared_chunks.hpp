#pragma once
// An array whose elements live in fixed chunks that copies of it share. A copy costs a pointer
// a chunk; the first write to a chunk a copy still shares gives the writer a chunk of its own,
// so a copy left to be read elsewhere (a save written beside the writes) holds its elements as
// they stood at the copy while the original goes on, and the two together take the original
// plus the chunks written since.
//
// A copy is made, and every write done, by whoever owns the original under its own lock; a
// copy may be read, and dropped, on another thread meanwhile. Two threads may write elements
// of one original at once only in chunks the original already holds alone (`own` them first).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tesmir {

template <class T, std::size_t kChunkBytes = 4096>
class SharedChunks {
  struct Chunk;

 public:
  // Elements a chunk holds: a chunk with its count fills `kChunkBytes` as closely as it can,
  // which is an allocator's size class at the default.
  static constexpr std::size_t kPer = (kChunkBytes - sizeof(std::atomic<std::uint32_t>) - alignof(T)) / sizeof(T);
  static_assert(kPer > 0);

  SharedChunks() = default;
  SharedChunks(const SharedChunks& o) : chunks_(o.chunks_), size_(o.size_) {
    for (Chunk* c : chunks_) c->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedChunks(SharedChunks&& o) noexcept : chunks_(std::exchange(o.chunks_, {})), size_(std::exchange(o.size_, 0)) {}
  SharedChunks& operator=(const SharedChunks& o) {
    if (this != &o) {
      SharedChunks copy(o);
      swap(copy);
    }
    return *this;
  }
  SharedChunks& operator=(SharedChunks&& o) noexcept {
    SharedChunks taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~SharedChunks() {
    for (Chunk* c : chunks_) drop(c);
  }
  void swap(SharedChunks& o) noexcept {
    chunks_.swap(o.chunks_);
    std::swap(size_, o.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return chunks_.size() * kPer; }
  void reserve(std::size_t n) { chunks_.reserve((n + kPer - 1) / kPer); }
  // The bytes of the chunks held, and of those no copy shares.
  std::size_t chunk_bytes() const { return chunks_.size() * sizeof(Chunk); }
  std::size_t unshared_bytes() const {
    std::size_t n = 0;
    for (const Chunk* c : chunks_)
      if (c->refs.load(std::memory_order_acquire) == 1) n += sizeof(Chunk);
    return n;
  }

  const T& operator[](std::size_t i) const { return chunks_[i / kPer]->items[i % kPer]; }
  // The element to write: its chunk is this array's alone from here on.
  T& mut(std::size_t i) { return own_chunk(i / kPer)->items[i % kPer]; }
  // Makes the chunk of element `i` this array's alone, so that writes to it may then be spread
  // over threads.
  void own(std::size_t i) { own_chunk(i / kPer); }

  void push_back(const T& v) {
    if (size_ == capacity()) chunks_.push_back(new Chunk);
    mut(size_) = v;
    ++size_;
  }

 private:
  struct Chunk {
    Chunk() = default;
    explicit Chunk(const std::array<T, kPer>& from) : items(from) {}
    std::atomic<std::uint32_t> refs{1};
    std::array<T, kPer> items{};
  };
  static_assert(sizeof(Chunk) <= kChunkBytes);

  static void drop(Chunk* c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
  }
  Chunk* own_chunk(std::size_t k) {
    Chunk*& c = chunks_[k];
    // One count: no copy holds it, and none can take it up but under the owner's lock. The
    // acquire orders a copy's last reads of it before the writes that follow.
    if (c->refs.load(std::memory_order_acquire) != 1) {
      Chunk* mine = new Chunk(c->items);
      drop(c);
      c = mine;
    }
    return c;
  }

  std::vector<Chunk*> chunks_;
  std::size_t size_ = 0;
};

}  // namespace tesmir
