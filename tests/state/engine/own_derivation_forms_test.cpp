// The forms a read could be handed that reach something of the caller's past what the read
// trait sees, each a compile probe: a class that hides a mutable pointer behind a constructor
// and private members, an aggregate whose range face shows only const ids beside the pointer it
// holds, a family memo of a type that is no family's own (the staging handle's address among
// them) or a family's memo that holds the staging handle or an account, a class of the standard
// library's that no row of the trait lists (and a class of this code's spelled as one), and a
// union. Each is refused by the view's read and by its reader; the same shapes over const, or a
// class that vouches for its const face, still pass.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <stack>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "state/db.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::testing::own_derivation_forms_cases {
struct Marked {
  int n = 0;
};
}  // namespace tesmir::engine::testing::own_derivation_forms_cases

// A specialisation of a standard template for a type of this code's is this code's class, named
// as the standard library's: here the sender's address behind a private member.
template <>
class std::numeric_limits<tesmir::engine::testing::own_derivation_forms_cases::Marked> {
 public:
  explicit numeric_limits(tesmir::records::Account& a) : account_(&a) {}
  void zero() const { account_->balance = 0; }

 private:
  tesmir::records::Account* account_;
};

namespace tesmir::engine::testing {
namespace own_derivation_forms_cases {
namespace {

template <class P>
Result<int> taking(const state::StateDb&, P) {
  return 0;
}
// Whether the view reads through a function over one parameter of type P, and builds a reader
// from an argument of that type.
template <class P>
constexpr bool view_reads = requires(const View& v, P&& p) { v.template read<&taking<P>>(static_cast<P&&>(p)); };
struct BuiltFrom {
  template <class... T>
  BuiltFrom(const state::StateDb&, T&&...) {}
};
template <class A>
constexpr bool view_builds = requires(const View& v, A&& a) { v.template reader<BuiltFrom>(static_cast<A&&>(a)); };
template <class T>
constexpr bool memos_on_the_engine = requires(FamilyMemos& k) { k.template of<T>(); };

// A class with a constructor and the sender's address in a private member: no field list, no
// aggregate, nothing a trait can walk.
class HidesTheSender {
 public:
  explicit HidesTheSender(records::Account& a) : account_(&a) {}
  Balance balance() const { return account_->balance; }
  void zero() const { account_->balance = 0; }

 private:
  records::Account* account_;
};
// The same, vouching for its const face (a value through const).
class VouchesForItsConstFace {
 public:
  using tesmir_reads_through_const = void;
  explicit VouchesForItsConstFace(const records::Account& a) : account_(&a) {}

 private:
  const records::Account* account_;
};

// An aggregate whose range face hands out const ids, and which holds the sender beside them.
struct IdsBesideTheSender {
  std::vector<Bytes32> ids;
  records::Account* account;
  std::vector<Bytes32>::const_iterator begin() const { return ids.begin(); }
  std::vector<Bytes32>::const_iterator end() const { return ids.end(); }
};
struct IdsBesideAConstSender {
  std::vector<Bytes32> ids;
  const records::Account* account;
  std::vector<Bytes32>::const_iterator begin() const { return ids.begin(); }
  std::vector<Bytes32>::const_iterator end() const { return ids.end(); }
};

// A family's own memo, and one over a type of the engine's.
struct AFamilysMemo {
  using tesmir_family_memo = void;
  std::vector<Bytes32> selected;
};

// A family's memo holding what a write path put there: the staging handle, or an account.
struct MemoHoldingTheStaging {
  using tesmir_family_memo = void;
  Staging* staging = nullptr;
};
struct MemoHoldingAnAccount {
  using tesmir_family_memo = void;
  std::optional<Bytes32> root;
  records::Account* account = nullptr;
};
// A memo's own memory behind a pointer (a type that declares itself a memo, changed by the read
// that holds it), and the same pointer to memory that is no memo's.
struct SelectionMemo {
  using tesmir_family_memo = void;
  std::set<Bytes32> selected;
  std::shared_ptr<SelectionMemo> previous;  // looked into once
};
struct MemoWithItsOwnMemory {
  using tesmir_family_memo = void;
  std::shared_ptr<SelectionMemo> selection;
};
struct MemoWithMemoryOfNoMemo {
  using tesmir_family_memo = void;
  std::shared_ptr<std::vector<Bytes32>> selection;
};
struct MemoWhoseMemoryHoldsTheSender {
  using tesmir_family_memo = void;
  std::shared_ptr<MemoHoldingAnAccount> last;
};

union SenderOrNumber {
  records::Account* account;
  std::uint64_t number;
};
union ConstSenderOrNumber {
  const records::Account* account;
  std::uint64_t number;
};

TEST(OwnDerivationRefusedForms, EachFormPastTheReadTraitIsRefusedAtCompileTime) {
  // A class with a constructor and a private mutable pointer: read, and given to a reader.
  static_assert(!view_reads<HidesTheSender>);
  static_assert(!view_reads<const HidesTheSender&>);
  static_assert(!view_builds<HidesTheSender>);
  static_assert(!view_builds<const HidesTheSender&>);
  // An aggregate judged by its fields before its range face.
  static_assert(!view_reads<IdsBesideTheSender>);
  static_assert(!view_builds<const IdsBesideTheSender&>);
  // A memo of a type that is no family's memo, and the engine keeping one at all.
  static_assert(!view_reads<Memo<Staging*>>);
  static_assert(!view_builds<Memo<Staging*>>);
  static_assert(!view_reads<Memo<records::Account>>);
  static_assert(!memos_on_the_engine<Staging*>);
  static_assert(!memos_on_the_engine<records::Account>);
  // A family's memo is looked into: what it holds beside its own memory is judged as a parameter.
  static_assert(!view_reads<Memo<MemoHoldingTheStaging>>);
  static_assert(!view_builds<Memo<MemoHoldingTheStaging>>);
  static_assert(!view_reads<Memo<MemoHoldingAnAccount>>);
  static_assert(!view_reads<Memo<MemoWithMemoryOfNoMemo>>);
  static_assert(!view_reads<Memo<MemoWhoseMemoryHoldsTheSender>>);
  // The standard library's classes that no row of the trait lists, whatever their faces (each
  // reaches the account its const face hands out), and one of this code's spelled std::.
  static_assert(!view_reads<std::atomic_ref<std::uint64_t>>);  // its store() is const
  static_assert(!view_reads<const std::stack<records::Account*>&>);
  static_assert(!view_reads<std::queue<records::Account*>>);
  static_assert(!view_reads<std::shared_future<records::Account*>>);
  static_assert(!view_builds<std::shared_future<records::Account*>>);
  static_assert(!view_reads<const std::numeric_limits<Marked>&>);
  static_assert(!view_reads<std::map<Bytes32, records::Account*>>);
  // A union, whatever its members.
  static_assert(!view_reads<SenderOrNumber>);
  static_assert(!view_reads<ConstSenderOrNumber>);
  static_assert(!view_builds<const SenderOrNumber&>);

  // What stays a read: the same shapes over const, a class that vouches for its const face, a
  // family's own memo, and the standard library's containers and views judged by their faces.
  static_assert(view_reads<const VouchesForItsConstFace&>);
  static_assert(view_builds<VouchesForItsConstFace>);
  static_assert(view_reads<IdsBesideAConstSender>);
  static_assert(view_reads<Memo<AFamilysMemo>>);
  static_assert(view_reads<Memo<MemoWithItsOwnMemory>>);
  static_assert(view_reads<Memo<SelectionMemo>>);
  static_assert(memos_on_the_engine<AFamilysMemo>);
  static_assert(view_reads<std::vector<Bytes32>>);
  static_assert(view_reads<std::vector<Bytes32>::const_iterator>);
  static_assert(!view_reads<std::vector<records::Account*>>);
  static_assert(view_reads<std::map<Bytes32, std::set<std::string>>>);
  static_assert(view_reads<std::chrono::seconds>);
  static_assert(view_reads<const std::string&>);
  SUCCEED();
}

}  // namespace
}  // namespace own_derivation_forms_cases
}  // namespace tesmir::engine::testing
