#pragma once
// A state database in a fresh temporary directory, and the helpers the store tests share.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::state::test {

namespace fs = std::filesystem;

class StoreDb {
 public:
  // In memory: the stores' logic is the subject here, not the disk and its syncs.
  StoreDb() : dir_(::tesmir::test::kMemoryBacked, "stores-test") { reopen(); }
  // The store closes before its directory goes.
  ~StoreDb() { db_.reset(); }
  StoreDb(const StoreDb&) = delete;
  StoreDb& operator=(const StoreDb&) = delete;

  // Closes the store and opens the same directory again.
  void reopen() {
    db_.reset();
    auto r = StateDb::open(dir_.path);
    if (!r) ADD_FAILURE() << r.error().message();
    db_ = r ? std::move(*r) : nullptr;
  }
  StateDb& operator*() { return *db_; }
  StateDb* operator->() { return db_.get(); }

 private:
  ::tesmir::test::TempDir dir_;
  std::unique_ptr<StateDb> db_;
};

inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline ByteView v(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline Bytes32 id32(std::uint8_t fill) {
  Bytes32 out;
  out.fill(fill);
  return out;
}
inline AccountId acct(std::uint8_t fill) { return AccountId{id32(fill)}; }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every row of every opened tree, for byte-for-byte comparison.
inline std::vector<std::tuple<int, Bytes, Bytes>> dump(const StateDb& db) {
  std::vector<std::tuple<int, Bytes, Bytes>> out;
  for (std::size_t i = 0; i < kTreeCount; ++i) {
    if (static_cast<Tree>(i) == Tree::undo_durable) continue;
    auto r = db.scan_prefix(static_cast<Tree>(i), {}, [&](ByteView k, ByteView val) {
      out.emplace_back(int(i), Bytes(k.begin(), k.end()), Bytes(val.begin(), val.end()));
      return true;
    });
    EXPECT_TRUE(r.has_value());
  }
  return out;
}

// A raw insert that bypasses every codec (a corrupt or foreign row), journaled like a write.
inline void raw_put(StateDb& db, Tree t, ByteView key, ByteView value) {
  ASSERT_TRUE(db.record_write(t, key).has_value());
  ASSERT_TRUE(raw_store(db).insert(t, key, value).has_value());
}

// "<ok>" or the message of the refusal.
template <class R>
std::string msg(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

#define ASSERT_OK(expr)                                              \
  do {                                                               \
    auto&& _r = (expr);                                              \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().message(); \
  } while (0)

// Unwraps a Result<std::optional<T>> that must hold a value.
template <class T>
T present(Result<std::optional<T>> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || !*r) {
    ADD_FAILURE() << "no record";
    return T{};
  }
  return std::move(**r);
}

}  // namespace tesmir::state::test
