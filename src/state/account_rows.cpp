// The account row cache's slots, the keeping of a row and the letting go of rows past its share.
#include "state/account_rows.hpp"

#include <new>
#include <vector>

namespace tesmir::state {

AccountRowCache::AccountRowCache(std::size_t slots, std::size_t bytes) : count_(slots), share_(bytes) {
  const std::size_t pointers = count_ * sizeof(Row*);
  if (count_ == 0 || share_ <= pointers) return;
  // As the balance cache's pages: the system gives memory to a page of slots once one is used.
  void* p = ::mmap(nullptr, pointers, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  rows_ = static_cast<Row**>(p);
  budget_ = share_ - pointers;
  stripes_ = std::make_unique<Stripe[]>(kStripes);
}

AccountRowCache::AccountRowCache(AccountRowCache&& o) noexcept
    : count_(std::exchange(o.count_, 0)), share_(std::exchange(o.share_, 0)), budget_(std::exchange(o.budget_, 0)),
      rows_(std::exchange(o.rows_, nullptr)), stripes_(std::move(o.stripes_)),
      held_(o.held_.exchange(0)), hand_(o.hand_.exchange(0)) {}

AccountRowCache& AccountRowCache::operator=(AccountRowCache&& o) noexcept {
  if (this != &o) {
    unmap();
    count_ = std::exchange(o.count_, 0);
    share_ = std::exchange(o.share_, 0);
    budget_ = std::exchange(o.budget_, 0);
    rows_ = std::exchange(o.rows_, nullptr);
    stripes_ = std::move(o.stripes_);
    held_.store(o.held_.exchange(0));
    hand_.store(o.hand_.exchange(0));
  }
  return *this;
}

AccountRowCache::~AccountRowCache() { unmap(); }

std::uint64_t AccountRowCache::answers() const {
  if (!held()) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kStripes; ++i) {
    std::lock_guard l(stripes_[i].mu);
    n += stripes_[i].answers;
  }
  return n;
}

void AccountRowCache::free_row(Row* r) {
  if (r == nullptr) return;
  r->~Row();
  ::operator delete(static_cast<void*>(r));
}

void AccountRowCache::unmap() {
  if (rows_ == nullptr) return;
  for (std::size_t i = 0; i < count_; ++i) free_row(rows_[i]);
  ::munmap(rows_, count_ * sizeof(Row*));
  rows_ = nullptr;
  held_.store(0);
}

void AccountRowCache::keep(const Bytes32& id, std::size_t slot, const BalanceCache::Ticket& t,
                           std::span<const std::uint8_t> bytes, bool own_key) {
  if (!held() || !t.keepable || slot >= count_ || bytes.size() > UINT32_MAX) return;
  void* mem = ::operator new(sizeof(Row) + bytes.size(), std::nothrow);
  if (mem == nullptr) return;
  Row* row = new (mem) Row{id, t, own_key, static_cast<std::uint32_t>(bytes.size())};
  std::memcpy(row->data(), bytes.data(), bytes.size());
  const std::size_t charge = row->charge();
  // Room first: the share holds this row with every row kept, or rows of other slots are let
  // go in the order of their slots until it does.
  std::size_t now = held_.fetch_add(charge) + charge;
  std::vector<Row*> let_go;
  for (std::size_t step = 0; now > budget_ && step < kHandSteps; ++step) {
    const std::size_t at = hand_.fetch_add(1, std::memory_order_relaxed) % count_;
    if (at == slot) continue;
    Row* out = nullptr;
    {
      std::lock_guard l(stripe(at).mu);
      out = std::exchange(rows_[at], nullptr);
    }
    if (out == nullptr) continue;
    now = held_.fetch_sub(out->charge()) - out->charge();
    let_go.push_back(out);
  }
  if (now > budget_) {
    held_.fetch_sub(charge);
    free_row(row);
  } else {
    {
      std::lock_guard l(stripe(slot).mu);
      std::swap(rows_[slot], row);
    }
    if (row != nullptr) held_.fetch_sub(row->charge());
    free_row(row);
  }
  for (Row* r : let_go) free_row(r);
}

}  // namespace tesmir::state
