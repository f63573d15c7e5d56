#pragma once
// The families' memos on an engine: what a family keeps between transactions, a decoding or
// a selection derived from stored rows, so that a later transaction need not derive it again. Never state:
// each is checked against the derivation it saves (the reference a test switch of the engine's
// figures turns on), and losing it changes nothing but the cost. One value per type, a type of
// the family's own, so that only the family that declares the type reaches its value; shared
// by the copies of an engine. A memo's type says so of itself (`using tesmir_family_memo = T;`
// in its type T), so that nothing else, a handle of the transaction or a pointer to one, is
// kept and handed to a read.
#include <memory>
#include <mutex>
#include <vector>

#include "state/db.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

// A family's memo on an engine, or none (a frame without an engine, or a reference run:
// the caller derives afresh). A read may be handed one (View::read): what it changes is the
// engine's memory of the state, never the state; a Memo of a type that is no family's memo is
// refused there, as a class the read trait cannot see into.
template <class T>
class Memo {
 public:
  Memo() = default;
  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class FamilyMemos;
  explicit Memo(T* value) : value_(value) {}
  T* value_ = nullptr;
};

class FamilyMemos {
 public:
  // The memos of the engine that owns `store` (none: memos of no store, which hear of no row).
  explicit FamilyMemos(state::StateDb* store = nullptr) : store_(store) {}
  FamilyMemos(const FamilyMemos&) = delete;
  FamilyMemos& operator=(const FamilyMemos&) = delete;

  // T's value on this engine, value-initialised at its first use.
  template <class T>
    requires DeclaresAFamilyMemo<T>
  Memo<T> of() {
    return Memo<T>(static_cast<T*>(slot(&kind_key<T>, +[] { return std::shared_ptr<void>(std::make_shared<T>()); },
                                        +[](void* v) { *static_cast<T*>(v) = T{}; })));
  }

  // Heard after every change of a row of one of `trees`, for as long as the returned handle
  // lives (StateDb::listen_to_rows, run on the writing thread): how a memo learns which of the
  // rows it derived from moved. The engine's, as the store's owner: a read through the store's
  // const face sets none. Null on memos of no store, where a memo that needs to hear is not kept.
  [[nodiscard]] std::shared_ptr<const void> listen_to_rows(std::vector<state::Tree> trees,
                                                           state::StateDb::RowListener listener) {
    if (store_ == nullptr) return nullptr;
    return store_->listen_to_rows(std::move(trees), std::move(listener));
  }

  // Every value back to its first use's, in place (a Memo handed out stays valid): for a
  // transaction refused uncommitted, whose reads may have filled a value from writes the
  // rollback undid.
  void clear() {
    std::lock_guard lock(mu_);
    for (const Entry& e : memos_) e.reset(e.value.get());
  }

 private:
  template <class T>
  static constexpr char kind_key = 0;  // its address names the type, the same in every file

  void* slot(const void* key, std::shared_ptr<void> (*make)(), void (*reset)(void*)) {
    std::lock_guard lock(mu_);
    for (const Entry& e : memos_)
      if (e.key == key) return e.value.get();
    memos_.push_back(Entry{key, make(), reset});
    return memos_.back().value.get();
  }

  struct Entry {
    const void* key;
    std::shared_ptr<void> value;
    void (*reset)(void*);
  };
  state::StateDb* store_ = nullptr;
  std::mutex mu_;
  std::vector<Entry> memos_;
};

}  // namespace tesmir::engine
