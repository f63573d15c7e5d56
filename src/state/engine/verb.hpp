#pragma once
// What every verb family includes: the place of an action in its transaction, the context a
// verb's apply sees, the staging handle through which it records every effect, and the
// binding of a verb's preflight and apply to its ordinal. Deliberately light: forward
// declarations and a few standard headers, so that the 235 verbs do not each parse the
// store, the action model and the records. A family includes what it reads itself.
//
// One family, for the engineer adding the next one. The deposits of the instruments family
// (state/families/instruments/deposits.cpp) are the layout to copy:
//  - folder: state/families/<family>/, opened by its exported header <family>.hpp (the family's
//            invariant, and the only file of it other code includes) and its table family.cpp;
//  - record: state/records/<family>/deposit.hpp with TESMIR_FIELDS, and its key helper;
//  - store:  state/stores/<family>/deposits_invoices.{hpp,cpp}: typed reads over `const StateDb&`,
//            journaled writes over `StateDb&`, each write named at the end of the header with
//            TESMIR_JOURNALED_WRITE so that a verb may ask for it;
//  - verbs:  one `apply` per verb over the context and the payload, reading only through the
//            context's view and writing only through the staging handle. A record of a kind
//            staged for after the last action (pending_kinds.inc) is read with
//            `c.view.get<T>(id)`, the transaction's current view: the copy an earlier action
//            staged, else the store. Every other read names its store read, `c.view.read<&fn>(..)`,
//            and shows what was stored before and what the writes made at once (`write_now<&fn>`,
//            `put_meta_now`); the store read of a staged kind is refused there, since its stale copy,
//            staged again, would be written over the earlier action's. A read takes nothing it can
//            change: a function with a mutable parameter, however wrapped, or a callable, does not
//            compile through read<> (the read check, state/engine/read_check.hpp, which a source
//            that reads includes). Value leaving or reaching an account is a named write of the
//            staging handle (`c.staging.debit_with_funding_policy`, `credit_with_tithes`,
//            `credit_node_rewards_pool`),
//            and a stored switch or root is a read of the view like any other
//            (`c.view.read<&genesis_params_root>()`), never a question put to the engine (a handler
//            holds no engine, only its figures, `c.figures`: sealed values and test switches).
//            A pure `preflight` over the payload alone holds the verb's leading refusals where
//            they need nothing else (in their order, up to the first read). The certificate
//            providers of the verifiers family (state/families/verifiers/claim_registries.cpp),
//            a staged kind, with each refusal in its place:
//              // with a preflight: the payload's own refusals, before anything is read
//              VerbResult preflight_register_provider(const RegisterProvider& a) {
//                if (a.provider_class.size() > kMaxProviderClassBytes)
//                  return fail(TesmirError::PersistedFieldTooLong("provider_class", kMaxProviderClassBytes, ...));
//                return {};
//              }
//              VerbResult apply_register_provider(const VerbCtx& c, const RegisterProvider& a) {
//                const AccountId& me = c.sender.account_id;
//                // a meta value, not staged: its store read
//                const Balance min = TESMIR_TRY(c.view.read<&meta_u128_or>("provider_bond_velkins", ...));
//                if (a.bond_amount < min) return fail(TesmirError::ProviderBondTooLow(min));
//                // a staged kind: the current view
//                if (TESMIR_TRY(c.view.get<records::ProviderRecord>(me)))
//                  return fail(TesmirError::ProviderAlreadyRegistered());
//                if (!c.staging.first_use_key(once_key("provider-register:", me)))
//                  return fail(TesmirError::ProviderAlreadyRegistered());
//                ... the identity check, when the payload asks for it ...
//                // a write: the bond leaves the sender's working copy under its funding policy
//                TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, a.bond_amount, route));
//                ... a storage provider's enrolment ...
//                records::ProviderRecord p{...};
//                c.staging.stage_at_end(std::move(p));  // written after the last action
//                return {};
//              }
//              // without: the record as the transaction sees it, then who may act on it
//              VerbResult apply_revoke_provider(const VerbCtx& c, const RevokeProvider& a) {
//                auto p = TESMIR_TRY(c.view.get<records::ProviderRecord>(a.provider_id));
//                if (!p) return fail(TesmirError::ProviderNotFound(ErrorText(a.provider_id.to_b58())));
//                if (a.provider_id != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
//                if (!c.staging.first_use_key(once_key("provider-revoke:", a.provider_id)))
//                  return fail(TesmirError::ProviderRevoked());
//                p->status = records::provider_status::Revoked{c.site.chain_time};
//                c.sender.balance = TESMIR_TRY(credited(c.sender.balance, p->registration_bond, ...));
//                p->registration_bond = 0;
//                c.staging.stage_at_end(std::move(*p));                 // the last copy staged is the one written
//                return {};
//              }
//              VerbRows claim_registry_bindings() {
//                static const VerbBinding rows[] = {
//                    bind<RegisterProvider, preflight_register_provider, apply_register_provider>(),
//                    bind<RevokeProvider, apply_revoke_provider>(), ...};
//                return rows;
//              }
//            and the rows named in the family's table (family.cpp);
//  - list:   one line TESMIR_FAMILY(<family>) in state/engine/families.inc for a new family;
//  - pending kind (a record written after the last action, which no row writes yet): one line
//            in state/engine/pending_kinds.inc with the type and its writer, at its place in the
//            write order, and its current view in pending_records.hpp where a handler reads it;
//  - sweep:  a function `VerbResult sweep_deposit_maturities(const SweepArgs&)` filling a row of
//            the sweep table, listed in the family's `SweepRows` and so in its table; it reads
//            through its sweep handle's view (`a.sweep.view()`) and writes through the same
//            handle's named writes (`a.sweep.write_now<&fn>`, `put_meta_now`, `put_account_now`),
//            a status row's atomic transition among them (`write_now<&state::transition_loan>`);
//  - tests:  under tests/state/families/<family>/: the refusals as one table in their order
//            through VerbRig (tests/state/engine; the rig itself checks that a refused run staged
//            nothing), one signed transaction through the driver, two actions on one record in one
//            transaction, and a sweep whose work does not grow with records that are not due.
// Nothing else changes: not the frame, the driver, the table, another family.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "state/journaled.hpp"

namespace tesmir {
class TesmirError;
class Action;
struct AccountId;
struct TxId;
struct Transaction;
using u128 = unsigned __int128;  // as core/int128.hpp spells it
namespace records {
struct Account;
}  // namespace records
namespace state {
class StateDb;
namespace debit_route {
struct TypeK;
struct OwnValue;
struct Tariff;
struct ToParty;
}  // namespace debit_route
// How a debit's value leaves (state/debit_policy.hpp, which defines the routes).
using DebitRoute = std::variant<debit_route::TypeK, debit_route::OwnValue, debit_route::Tariff, debit_route::ToParty>;
}  // namespace state
}  // namespace tesmir

namespace tesmir::engine {

struct EngineFigures;
class FamilyMemos;
template <class T>
class Memo;
// A family's memo type (FamilyMemos::of<T>) declares itself one, naming itself
// (`using tesmir_family_memo = T;`): nothing else, the engine's own handles or a pointer to
// them among them, can be kept and handed to a read, and a class deriving from a memo type is
// none unless it says so of itself.
template <class T>
concept DeclaresAFamilyMemo =
    requires { typename T::tesmir_family_memo; } && std::is_same_v<typename T::tesmir_family_memo, T>;

namespace detail {
// The read check (state/engine/read_check.hpp): whether `Fn` may be called as a read of the
// view, and whether `Arg` may build a reader. Only declared here, so that what merely names the
// view does not parse the check; a source that reads includes it, and where it is not included
// every read and every reader is refused, never let through unjudged.
template <auto Fn>
struct ReadCheck;
template <class Arg>
struct ArgumentCheck;
// Whether a check is defined where a read is compiled, not merely declared as above: a source
// that forgot the check's header is told so in its first error line, not met with the same
// "no matching function" as a read the check refuses.
template <class Check>
concept CheckDefinedHere = requires { Check::value; };
template <class...>
inline constexpr bool kReadCheckIncluded = false;
}  // namespace detail

// How the transaction's current view finds a record of a pending kind: the record's id and the
// store read behind the staged copies. Specialised for each kind a handler reads back
// (pending_records.hpp); a kind without one has no current view.
template <class T>
struct CurrentView;

// Result<void>, spelled without the error header.
using VerbResult = std::expected<void, TesmirError>;
// A 32-byte id (the same type as Bytes32).
using Id32 = std::array<std::uint8_t, 32>;

// Where one action runs inside its transaction.
struct VerbSite {
  const TxId& tx_id;
  std::uint32_t action_index = 0;
  std::int64_t chain_time = 0;  // the transaction's timestamp, the "now" records carry
  std::int64_t chain_now = 0;   // the chain clock, at which funding policy and gates are read
};

// Set by the public-faucet path of a faucet claim (at most one per transaction); the driver
// checks after the last action that the dispensed velkin left with exactly one lock.
struct FreeFaucetClaim {
  Id32 faucet_id{};
  std::uint64_t dispensed = 0;
  u128 free_balance_before = 0;
};

// The one way an action records its effects, at one of two moments, each named in the call:
//  - now (`write_now<&fn>`, `put_meta_now`, `put_meta_bytes_now`, `remove_meta_now`): markers,
//    lapse records, directives and every record of a kind not staged go through the store's
//    journal at once, so later actions of the transaction read them and a rollback removes them;
//  - at the end (`stage_at_end`, `stage_account_at_end`): records of the kinds in
//    pending_kinds.inc wait here and are written after the last action, in that list's order;
//    accounts other than the sender are staged as changed copies, merged three ways against the
//    store before they are written. While actions run the store refuses account writes
//    outright: an account reaches the store only through the merge.
class Staging {
 public:
  // Its const face only reads what was staged: a read may be handed it through const (and
  // never through anything else).
  using tesmir_reads_through_const = Staging;
  explicit Staging(state::StateDb& db);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // ==== value moved in an account the handler holds: the sender's working copy, or a changed
  // copy of another account that the handler stages. Each is a write (it changes the account
  // and may stage on this handle), never a read of the view, and every refusal leaves the
  // account and this handle as they were.
  // Takes `amount` out of `account` under the funding policy (state/debit_policy.hpp): true
  // when the debit was deferred, the pending send it made staged here for after the last
  // action.
  std::expected<bool, TesmirError> debit_with_funding_policy(records::Account& account, u128 amount,
                                                             const state::DebitRoute& route);
  // The bond of a Commons proposal, paid to another party at `now`.
  VerbResult debit_commons_bond(records::Account& account, std::int64_t now);
  // Credits `recipient` in place with `amount` less its tithe shares (none while it has Type-K
  // on) and stages every tithe destination with its share.
  VerbResult credit_with_tithes(records::Account& recipient, u128 amount);
  // Credits `amount` to the node-rewards pool (nothing for 0): into `sender` when the pool is
  // the sender, else as a staged copy of the stored pool (a zero-key account when it has none).
  // An overflow names `operation`.
  VerbResult credit_node_rewards_pool(records::Account& sender, u128 amount, std::string_view operation);

  // ==== written after the last action
  // ---- accounts other than the sender
  void stage_account_at_end(records::Account account);
  // Stages `account` in place of every copy of it staged before: the caller folded those
  // copies into it, so that the changes of earlier actions count once.
  void restage_account_at_end(records::Account account);
  const std::vector<records::Account>& staged_accounts() const;

  // ---- records of the pending kinds
  template <class T>
  void stage_at_end(T record) {
    list<T>().items.push_back(static_cast<T&&>(record));
  }
  // The staged records of T, or null when none of that kind was ever staged.
  template <class T>
  const std::vector<T>* pending_if() const {
    auto* l = static_cast<const PendingList<T>*>(find(&kind_key<T>));
    return l ? &l->items : nullptr;
  }

  // The last copy of record `id` of kind T that an earlier action staged, or null.
  template <class T, class Id>
  const T* staged(const Id& id) const {
    if (const std::vector<T>* l = pending_if<T>())
      for (auto it = l->rbegin(); it != l->rend(); ++it)
        if (CurrentView<T>::id_of(*it) == id) return &*it;
    return nullptr;
  }

  // ---- ids already used by an earlier action of this transaction, one set for each tag a
  // family declares (an empty type of its own, beside the verbs that share it):
  // `first_use<Set>(id)` is true when the id is new to the set.
  template <class Set>
    requires std::is_empty_v<Set>
  bool first_use(const Id32& id) {
    return first_use_in(&kind_key<Set>, id);
  }
  template <class Set>
    requires std::is_empty_v<Set>
  bool used(const Id32& id) const {
    return used_in(&kind_key<Set>, id);
  }
  // Keys of the locks a sign-of-life or guardian action already attested or rotated.
  bool first_use_key(std::string_view key);

  // ---- explicit supply changes; the conservation check after the last action allows exactly
  // these. A figure only grows; one that would pass 2^128 - 1 is refused.
  VerbResult add_burned(u128 velkins);
  VerbResult add_minted(u128 velkins);
  VerbResult add_xqv_burned(u128 amount);
  VerbResult add_xqv_minted(u128 amount);
  u128 burned() const { return burned_; }
  u128 minted() const { return minted_; }
  u128 xqv_burned() const { return xqv_burned_; }
  u128 xqv_minted() const { return xqv_minted_; }
  // The public-faucet claim of this transaction, checked after its last action.
  const std::optional<FreeFaucetClaim>& free_faucet_claim() const { return free_faucet_claim_; }
  void note_free_faucet_claim(const FreeFaucetClaim& claim) { free_faucet_claim_ = claim; }

  // ==== written now, through the journal of the open bracket
  VerbResult put_meta_now(std::string_view key, std::string_view text);
  VerbResult remove_meta_now(std::string_view key);
  // A meta value that is bytes (an id, a little-endian counter, an encoded record), not text.
  VerbResult put_meta_bytes_now(std::string_view key, std::span<const std::uint8_t> bytes);
  // One of the store's journaled writes (state/journaled.hpp), by name:
  // `write_now<&state::put_x>(args)` calls put_x(store, args...) now, so a later action of the
  // transaction reads what it wrote and a rollback removes it. Nothing else reaches the mutable
  // store from a verb: a function not named journaled is not a write this handle makes.
  template <auto Fn, class... Args>
    requires state::kJournaledWrite<Fn>
  auto write_now(Args&&... args) {
    return Fn(db_, static_cast<Args&&>(args)...);
  }

  // Refuses unless the transaction's atomic bracket is open (the verbs whose writes must be
  // undone together with their transaction's).
  VerbResult require_bracket() const;

  // The dispatch frame's first gates (state/engine/gates.hpp) over the verb-breaker answers
  // this transaction remembers.
  VerbResult check_breaker_gates(const Action& action, std::int64_t now);

  // ---- the pending lists, one per record type
  struct PendingListBase {
    virtual ~PendingListBase() = default;
    virtual std::size_t count() const = 0;
  };
  template <class T>
  struct PendingList final : PendingListBase {
    std::vector<T> items;
    std::size_t count() const override { return items.size(); }
  };
  // Every list staged into, for the writer's check that each was written.
  struct KindEntry {
    const void* key;
    const PendingListBase* list;  // read-only: a list changes only through stage_at_end
  };
  const std::vector<KindEntry>& kinds() const;
  template <class T>
  static const void* kind_of() {
    return &kind_key<T>;
  }

 private:
  // The driver's check of the public-faucet escort marks the one lock the transaction created.
  friend VerbResult check_free_faucet_escort(const state::StateDb& db, const records::Account& sender,
                                             Staging& staging, std::int64_t chain_time);

  template <class T>
  static constexpr char kind_key = 0;  // its address names the kind, the same in every file

  template <class T>
  std::vector<T>& pending() {
    return list<T>().items;
  }

  template <class T>
  PendingList<T>& list() {
    PendingListBase* l = find(&kind_key<T>);
    if (!l) l = adopt(&kind_key<T>, new PendingList<T>{});
    return static_cast<PendingList<T>&>(*l);
  }
  PendingListBase* find(const void* key) const;
  PendingListBase* adopt(const void* key, PendingListBase* list);
  bool first_use_in(const void* set, const Id32& id);
  bool used_in(const void* set, const Id32& id) const;

  struct Impl;
  state::StateDb& db_;
  Impl* impl_;
  u128 burned_ = 0, minted_ = 0, xqv_burned_ = 0, xqv_minted_ = 0;
  std::optional<FreeFaucetClaim> free_faucet_claim_;
};

// What a verb reads: the one path from a handler to the store. A record of a kind staged for
// after the last action reads as the transaction sees it now (`get<T>(id)`: the last copy an
// earlier action staged, else the store, which already shows the writes made at once, else
// what was stored before); every other read names the store's read function, as a write names
// its journaled write (`read<&state::get_deposit>(id)` calls get_deposit(store, id)), and sees
// what earlier actions wrote at once and what was stored before. The store read of a staged
// kind does not compile through read<>: a copy taken from the store alone would be written over
// an earlier action's and undo it.
class View {
 public:
  View(const state::StateDb& db, const Staging& staging) : db_(db), staging_(staging) {}

  template <class T, class Id>
  auto get(const Id& id) const -> decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id)) {
    using Out = decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id));
    if (const T* s = staging_.staged<T>(id)) return Out(std::optional<T>(*s));
    return CurrentView<T>::read(db_, id);
  }
  // The copy an earlier action staged alone, or null.
  template <class T, class Id>
  const T* staged(const Id& id) const {
    return staging_.staged<T>(id);
  }
  // The stored row of a staged kind alone, without the staged copies: for asking whether the
  // store holds the record at all, never for a copy to change and stage.
  template <class T, class Id>
  auto stored(const Id& id) const -> decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id)) {
    return CurrentView<T>::read(db_, id);
  }

  // A read of the store: `read<&fn>(args...)` is fn(store, args...). A member of the store is
  // never named here: the store's own face holds more than reads of the state (its brackets,
  // its reports, its listeners), and a read is a function of the state's stores.
  template <auto Fn, class... Args>
  requires(!std::is_member_function_pointer_v<decltype(Fn)> && !state::kStagedKindRead<Fn> && detail::ReadCheck<Fn>::value)
  decltype(auto) read(Args&&... args) const {
    return Fn(db_, static_cast<Args&&>(args)...);
  }
  // A read compiled where the read check is not included: judged by nothing, so it stops the
  // compile, with the include it needs as the first error line.
  template <auto Fn, class... Args>
  requires(!std::is_member_function_pointer_v<decltype(Fn)> && !state::kStagedKindRead<Fn> &&
           !detail::CheckDefinedHere<detail::ReadCheck<Fn>>)
  decltype(auto) read(Args&&... args) const {
    static_assert(detail::kReadCheckIncluded<decltype(Fn), Args...>,
                  "a read through the view needs the read check: include \"state/engine/read_check.hpp\" in this source");
    return Fn(db_, static_cast<Args&&>(args)...);
  }
  // The stored account. Accounts other than the sender are staged as changed copies of it, and
  // after the last action each copy is merged three ways against this stored record (its base):
  // a handler changes the stored account and stages it, never a copy staged earlier.
  template <class Db = state::StateDb>
  auto stored_account(const AccountId& id) const {
    return static_cast<const Db&>(db_).get_account(id);
  }
  // A meta value and a raw row, as stored or written at once.
  template <class Db = state::StateDb>
  auto meta(std::string_view key) const {
    return static_cast<const Db&>(db_).get_meta(key);
  }
  template <class Db = state::StateDb, class Tree, class Key>
  auto row(Tree tree, const Key& key) const {
    return static_cast<const Db&>(db_).get(tree, key);
  }
  // The typed signing digest of `domain` over `values` under the stored genesis parameters
  // (state/engine/services.hpp), for a value list written in braces.
  std::expected<Id32, TesmirError> typed_signing_digest(
      std::string_view domain, std::initializer_list<std::span<const std::uint8_t>> values) const;
  // A reader built over the store (a type constructed from `const StateDb&` and `args`); like a
  // read, it is handed nothing of the caller's that it could change, however it is wrapped.
  template <class R, class... Args>
    requires(detail::ArgumentCheck<Args>::value && ...)
  R reader(Args&&... args) const {
    return R(db_, static_cast<Args&&>(args)...);
  }
  // A reader built where the read check is not included: stopped as a read is.
  template <class R, class... Args>
    requires(!(detail::CheckDefinedHere<detail::ArgumentCheck<Args>> && ...))
  decltype(auto) reader(Args&&... args) const {
    static_assert(detail::kReadCheckIncluded<R, Args...>,
                  "a reader built over the view needs the read check: include \"state/engine/read_check.hpp\" in this "
                  "source");
    return R(db_, static_cast<Args&&>(args)...);
  }
  // A reserved slot under the reader's purpose (so that `reserved::<slot>.read(c.view)` reads it).
  template <class Db = state::StateDb>
  auto read_reserved_slot(std::string_view slot, std::string_view purpose) const {
    return static_cast<const Db&>(db_).read_reserved_slot(slot, purpose);
  }
  template <class Db = state::StateDb>
  auto read_reserved_slot_value(std::string_view slot, std::string_view purpose) const {
    return static_cast<const Db&>(db_).read_reserved_slot_value(slot, purpose);
  }

 private:
  const state::StateDb& db_;
  const Staging& staging_;
};

// Everything an apply sees: the transaction's view of the store (read-only, the one way to
// it), the sender's working copy (debited and credited in place, staged by the driver at the
// end), the staging handle, the action's site and transaction, the engine's sealed figures and
// test switches (plain values), and what the families keep on the engine between transactions
// (FamilyMemos). The last two are null only where a frame runs without an engine: its own
// tests and benchmarks. Nothing here reaches the engine itself: its store, its latches and
// its readers of stored switches are not a handler's.
struct VerbCtx {
  // Its sender, staging handle and memos stay mutable through a const context, so a read is
  // never handed one (detail::WritesThroughConst).
  using tesmir_writes_through_const = void;

  VerbCtx(const state::StateDb& db, records::Account& sender, Staging& staging, const VerbSite& site,
          const EngineFigures* figures, FamilyMemos* memos, const Transaction& tx, const Action& action)
      : view(db, staging),
        sender(sender),
        staging(staging),
        site(site),
        figures(figures),
        memos(memos),
        tx(tx),
        action(action) {}
  View view;
  records::Account& sender;
  Staging& staging;
  const VerbSite& site;
  const EngineFigures* figures;
  FamilyMemos* memos;
  const Transaction& tx;
  const Action& action;
};

using VerbHandler = VerbResult (*)(const VerbCtx&);

// One verb of a family: the ordinal it serves and the handler the frame calls.
struct VerbBinding {
  std::uint32_t ordinal;
  VerbHandler handler;
};

// A family's rows.
struct VerbRows {
  const VerbBinding* rows = nullptr;
  std::size_t size = 0;
  template <std::size_t N>
  VerbRows(const VerbBinding (&a)[N]) : rows(a), size(N) {}  // NOLINT(google-explicit-constructor)
  const VerbBinding* begin() const { return rows; }
  const VerbBinding* end() const { return rows + size; }
};

// The ordinal of a payload type (one definition per verb, beside the verb table).
template <class A>
std::uint32_t payload_ordinal();
// The ordinal and verb name of an action (for the rows that serve several ordinals).
std::uint32_t action_ordinal(const Action& action);
std::string_view action_verb_name(const Action& action);

namespace detail {
// `Act` and `Err` are the action and error types, named through parameters so that this
// header needs only their declarations; the frame hands the action and the binding unwraps
// its payload.
template <class A, auto apply, class Act = Action, class Err = TesmirError>
std::expected<void, Err> applied(const VerbCtx& c) {
  const Act& action = c.action;
  return apply(c, *action.template get_if<A>());
}
template <class A, auto preflight, auto apply, class Act = Action, class Err = TesmirError>
std::expected<void, Err> preflighted(const VerbCtx& c) {
  const Act& action = c.action;
  const A& payload = *action.template get_if<A>();
  if (auto r = preflight(payload); !r) return r;
  return apply(c, payload);
}
}  // namespace detail

// The row of verb A: `apply(const VerbCtx&, const A&)`.
template <class A, auto apply>
VerbBinding bind() {
  return VerbBinding{payload_ordinal<A>(), &detail::applied<A, apply>};
}
// The row of a verb whose leading refusals need only the action: the pure
// `preflight(const A&)`, then `apply`.
template <class A, auto preflight, auto apply>
VerbBinding bind() {
  return VerbBinding{payload_ordinal<A>(), &detail::preflighted<A, preflight, apply>};
}

}  // namespace tesmir::engine
