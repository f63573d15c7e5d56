// The forms a read could be handed that reach something of the caller's past what the read
// trait sees, each a compile probe: a class that hides a mutable pointer behind a constructor
// and private members, an aggregate whose range face shows only const ids beside the pointer it
// holds, a family memo of a type that is no family's own (the staging handle's address among
// them) or a family's memo that holds the staging handle or an account, a class of the standard
// library's that no row of the trait lists (and a class of this code's spelled as one), a
// union; a record that holds more than it lists (a field left off, a derived class's field, a
// class whose constructor and private members hide one) or lists a `mutable` field or a
// reference, a class that inherits another's vouch or memo mark, a pointer or reference to a
// class not defined where it is read, and a final class with several call operators. Each is
// refused by the view's read and by its reader; the same shapes over const, or a class that
// vouches for its const face, still pass. The classes of the library that vouch for their const
// face or declare themselves a family's memo are each listed here: a new one is added on purpose.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <regex>
#include <set>
#include <stack>
#include <string>
#include <vector>

#include "core/action.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/db.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"
#include "state/engine/source_text.hpp"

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
  using tesmir_reads_through_const = VouchesForItsConstFace;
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
  using tesmir_family_memo = AFamilysMemo;
  std::vector<Bytes32> selected;
};

// A family's memo holding what a write path put there: the staging handle, or an account.
struct MemoHoldingTheStaging {
  using tesmir_family_memo = MemoHoldingTheStaging;
  Staging* staging = nullptr;
};
struct MemoHoldingAnAccount {
  using tesmir_family_memo = MemoHoldingAnAccount;
  std::optional<Bytes32> root;
  records::Account* account = nullptr;
};
// A memo's own memory behind a pointer (a type that declares itself a memo, changed by the read
// that holds it), and the same pointer to memory that is no memo's.
struct SelectionMemo {
  using tesmir_family_memo = SelectionMemo;
  std::set<Bytes32> selected;
  std::shared_ptr<SelectionMemo> previous;  // looked into once
};
struct MemoWithItsOwnMemory {
  using tesmir_family_memo = MemoWithItsOwnMemory;
  std::shared_ptr<SelectionMemo> selection;
};
struct MemoWithMemoryOfNoMemo {
  using tesmir_family_memo = MemoWithMemoryOfNoMemo;
  std::shared_ptr<std::vector<Bytes32>> selection;
};
struct MemoWhoseMemoryHoldsTheSender {
  using tesmir_family_memo = MemoWhoseMemoryHoldsTheSender;
  std::shared_ptr<MemoHoldingAnAccount> last;
};

// Records that hold more than they list: a field left off the list, a field a derived class
// adds to a listed base, and a class whose constructor and private members keep one unlisted.
struct ListsFewerThanItHolds {
  std::uint64_t n = 0;
  records::Account* unlisted = nullptr;
  TESMIR_FIELDS(ListsFewerThanItHolds, n)
};
struct AListedBase {
  std::uint64_t n = 0;
  TESMIR_FIELDS(AListedBase, n)
};
struct AddsTheSenderToAListedBase : AListedBase {
  records::Account* extra = nullptr;
};
class ListsOnlyItsPublicFace {
 public:
  explicit ListsOnlyItsPublicFace(records::Account& a) : account_(&a) {}
  std::uint64_t n = 0;
  TESMIR_FIELDS(ListsOnlyItsPublicFace, n)

 private:
  records::Account* account_;
};
// A record that lists one field twice in place of the one that holds the sender: of the size
// its list takes, but not its fields.
struct ListsOneFieldTwice {
  std::uint64_t n = 0;
  records::Account* unlisted = nullptr;
  TESMIR_FIELDS(ListsOneFieldTwice, n, n)
};
// Records that list what a read could change through const: a `mutable` field (of an
// aggregate, and of a class with a constructor, whose fields only its list names), a reference.
class ListsAMutableField {
 public:
  explicit ListsAMutableField(const records::Account& a) : account_(a) {}
  TESMIR_FIELDS(ListsAMutableField, account_)

 private:
  mutable records::Account account_;
};
struct ListsAMutableAccount {
  mutable records::Account account;
  TESMIR_FIELDS(ListsAMutableAccount, account)
};
struct ListsAReferenceToTheSender {
  records::Account& sender;
  TESMIR_FIELDS(ListsAReferenceToTheSender, sender)
};
// What stays a record: a class with a constructor that lists every field it holds, a listed
// base whose derived class adds nothing, and a listed aggregate in another order than declared.
class ListsAllItHolds {
 public:
  explicit ListsAllItHolds(std::uint64_t n, const records::Account& a) : n_(n), account_(&a) {}
  TESMIR_FIELDS(ListsAllItHolds, n_, account_)

 private:
  std::uint64_t n_;
  const records::Account* account_;
};
struct AddsNothingToAListedBase : AListedBase {};
struct ListsInAnotherOrder {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint64_t c = 0;
  TESMIR_FIELDS(ListsInAnotherOrder, c, a, b)
};

// A class of this code's deriving from one that vouches for its const face (the JSON object),
// with the sender's address behind a constructor and a private member; and a memo type's
// derived class, which its base's mark would make a family's memo.
class InheritsAVouch : public json::Object {
 public:
  explicit InheritsAVouch(records::Account& a) : account_(&a) {}
  void zero() const { account_->balance = 0; }

 private:
  records::Account* account_;
};
struct InheritsAMemoMark : AFamilysMemo {
  records::Account* account = nullptr;
};

// A class not defined where it is read: the read's own source may define it holding anything.
struct NotDefinedHere;

// A final class with two call operators, neither of which a search by name finds.
struct RunsTwoWays final {
  int operator()(int) const { return 0; }
  int operator()(long) const { return 1; }
};
struct AFinalValue final {
  using tesmir_reads_through_const = AFinalValue;
  std::uint64_t n = 0;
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

  // A record judged by all it holds, through const.
  static_assert(!view_reads<const ListsFewerThanItHolds&>);
  static_assert(!view_builds<ListsFewerThanItHolds>);
  static_assert(!view_reads<const AddsTheSenderToAListedBase&>);
  static_assert(!view_builds<AddsTheSenderToAListedBase>);
  static_assert(!view_reads<const ListsOnlyItsPublicFace&>);
  static_assert(!view_reads<const ListsOneFieldTwice&>);
  static_assert(!view_reads<const ListsAMutableAccount&>);
  static_assert(!view_reads<const ListsAMutableField&>);
  static_assert(!view_builds<const ListsAMutableAccount&>);
  static_assert(!view_reads<const ListsAReferenceToTheSender&>);
  // A vouch or a memo mark is its own class's alone.
  static_assert(!view_reads<const InheritsAVouch&>);
  static_assert(!view_builds<InheritsAVouch>);
  static_assert(!memos_on_the_engine<InheritsAMemoMark>);
  // A class not defined where it is read, through a pointer or a reference to const.
  static_assert(!view_reads<const NotDefinedHere*>);
  static_assert(!view_reads<const NotDefinedHere&>);
  static_assert(!view_builds<const NotDefinedHere*>);
  // A final class that does not vouch for itself.
  static_assert(!view_reads<RunsTwoWays>);
  static_assert(!view_builds<const RunsTwoWays&>);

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
  static_assert(view_reads<const ListsAllItHolds&>);
  static_assert(view_reads<AddsNothingToAListedBase>);
  static_assert(view_reads<const ListsInAnotherOrder&>);
  static_assert(view_reads<AFinalValue>);
  // The classes the context hands every verb, taken as values where they are not defined: each
  // is one where it is.
  static_assert(view_reads<const Transaction&>);
  static_assert(view_reads<const Action&>);
  static_assert(view_reads<const AccountId&>);
  static_assert(view_reads<const TxId&>);
  static_assert(view_reads<const records::Account&>);
  static_assert(view_reads<const json::Object&>);
  SUCCEED();
}

// Each class under src/ that vouches for its const face (a value to a read, taken on its
// author's word) or declares itself a family's memo (changed by reads), as "kind path: class".
// A class added to either is read by no trait: it joins this list on purpose, once its const
// face (for a vouch) or its fields (for a memo) have been looked at.
TEST(OwnDerivationRefusedForms, TheClassesThatVouchOrDeclareAMemoAreTheListedOnes) {
  namespace fs = std::filesystem;
  const fs::path root{TESMIR_SOURCE_DIR};
  const std::regex mark(R"(using\s+tesmir_(reads_through_const|family_memo)\s*=\s*([A-Za-z_][A-Za-z0-9_:]*)\s*;)");
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".hpp" && ext != ".cpp" && ext != ".h" && ext != ".inc") continue;
    // Comments left out: the trait's own text names the marks.
    const std::string text = std::regex_replace(text_of(e.path()), std::regex(R"(//[^\n]*)"), "");
    for (std::sregex_iterator m(text.begin(), text.end(), mark), end; m != end; ++m)
      found.insert((*m)[1].str() + " " + fs::relative(e.path(), root).generic_string() + ": " + (*m)[2].str());
  }
  const std::set<std::string> listed = {
      "family_memo src/state/families/instruments/savings.cpp: SealedSavingsSwitch",
      "family_memo src/state/families/node_rewards/payouts.cpp: NodeRewardDay",
      "family_memo src/state/families/node_rewards/payouts.hpp: NodeRewardMemos",
      "reads_through_const src/core/action.hpp: Action",
      "reads_through_const src/core/json/value.hpp: Object",
      "reads_through_const src/core/json/value.hpp: Value",
      "reads_through_const src/state/engine/verb.hpp: Staging",
  };
  EXPECT_EQ(found, listed);
}

}  // namespace
}  // namespace own_derivation_forms_cases
}  // namespace tesmir::engine::testing
