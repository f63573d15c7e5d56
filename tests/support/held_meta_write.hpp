#pragma once
// StateDb::put_meta_over for the suites and benches that hand the journal a held prior value
// themselves; ledger code writes through rewrite_meta, which holds the bytes it wrote. Reached
// only from tests/ (the library's sources cannot include it), so that a StateDb& alone never
// reopens the private write.
#include <string_view>
#include <utility>

#include "state/db.hpp"

namespace tesmir::state {

class HeldMetaWrite {
 public:
  explicit HeldMetaWrite(StateDb& db) : db_(db) {}
  Result<void> put(std::string_view key, ByteView value, Bytes held) {
    return db_.put_meta_over(key, value, std::move(held));
  }

 private:
  StateDb& db_;
};

}  // namespace tesmir::state
