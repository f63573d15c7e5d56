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
//  - verbs:  one `apply` per verb over the context and the payload, writing only through the
//            staging handle. A record of a kind staged for after the last action (pending_kinds.inc)
//            is read through `c.staging.current<T>(id)`, the transaction's current view: the copy
//            an earlier action staged, else the store. `c.db` alone shows what was stored before
//            and what the writes made at once (`write<&fn>`, `put_meta`): right for those kinds, and
//            for a staged kind a stale copy, which staged again is written over the earlier
//            action's. A pure `preflight` over the payload alone holds the verb's leading refusals
//            where they need nothing else (in their order, up to the first read). The certificate
//            providers of the verifiers family (state/families/verifiers/claim_registries.cpp), a
//            staged kind, with each refusal in its place:
//              // with a preflight: the payload's own refusals, before anything is read
//              VerbResult preflight_register_provider(const RegisterProvider& a) {
//                if (a.provider_class.size() > kMaxProviderClassBytes)
//                  return fail(TesmirError::PersistedFieldTooLong("provider_class", kMaxProviderClassBytes, ...));
//                return {};
//              }
//              VerbResult apply_register_provider(const VerbCtx& c, const RegisterProvider& a) {
//                const AccountId& me = c.sender.account_id;
//                const Balance min = TESMIR_TRY(meta_u128_or(c.db, "provider_bond_velkins", ...));  // not staged: c.db
//                if (a.bond_amount < min) return fail(TesmirError::ProviderBondTooLow(min));
//                if (TESMIR_TRY(c.staging.current<records::ProviderRecord>(me)))    // staged: the current view
//                  return fail(TesmirError::ProviderAlreadyRegistered());
//                if (!c.staging.first_use_key(once_key("provider-register:", me)))
//                  return fail(TesmirError::ProviderAlreadyRegistered());
//                ... the identity check, when the payload asks for it ...
//                TESMIR_TRY(state::debit_with_funding_policy(c.db, c.sender, a.bond_amount, route));  // the working copy
//                records::ProviderRecord p{...};
//                c.staging.stage(std::move(p));                                 // written after the last action
//                return {};
//              }
//              // without: the record as the transaction sees it, then who may act on it
//              VerbResult apply_revoke_provider(const VerbCtx& c, const RevokeProvider& a) {
//                auto p = TESMIR_TRY(c.staging.current<records::ProviderRecord>(a.provider_id));
//                if (!p) return fail(TesmirError::ProviderNotFound(ErrorText(a.provider_id.to_b58())));
//                if (a.provider_id != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
//                if (!c.staging.first_use_key(once_key("provider-revoke:", a.provider_id)))
//                  return fail(TesmirError::ProviderRevoked());
//                p->status = records::provider_status::Revoked{c.site.chain_time};
//                c.sender.balance = TESMIR_TRY(credited(c.sender.balance, p->registration_bond, ...));
//                p->registration_bond = 0;
//                c.staging.stage(std::move(*p));                 // the last copy staged is the one written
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
//            the sweep table, listed in the family's `SweepRows` and so in its table;
//  - tests:  under tests/state/families/<family>/: the refusals as one table in their order
//            through VerbRig (tests/state/engine; the rig itself checks that a refused run staged
//            nothing), one signed transaction through the driver, two actions on one record in one
//            transaction, and a sweep whose work does not grow with records that are not due.
// Nothing else changes: not the frame, the driver, the table, another family.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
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
}
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

class StateEngine;
class BreakerMemo;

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

// The one way an action records its effects. Accounts other than the sender are staged as
// changed copies (merged three ways against the store before they are written); records of
// the kinds in pending_kinds.inc wait here and are written after the last action, in that
// list's order; the writes an action makes at once (markers, lapse records, directives) go
// through the store's journal now, so later actions of the transaction see them and a
// rollback removes them. While actions run the store refuses account writes outright: an
// account reaches the store only through the merge.
class Staging {
 public:
  explicit Staging(state::StateDb& db);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // ---- accounts other than the sender
  void stage_account(records::Account account);
  const std::vector<records::Account>& staged_accounts() const;
  std::vector<records::Account>& staged_accounts_mut();

  // ---- records written after the last action
  template <class T>
  void stage(T record) {
    list<T>().items.push_back(static_cast<T&&>(record));
  }
  template <class T>
  std::vector<T>& pending() {
    return list<T>().items;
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
  // The record `id` as this transaction sees it now: the last staged copy, else the store, which
  // already shows the writes made at once, else what was stored before. The staged copies are
  // written after the last action in the order staged, so a handler that may stage a record
  // reads it here: a copy taken from the store alone would be written over an earlier
  // action's and undo it.
  template <class T, class Id>
  auto current(const Id& id) const -> decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id)) {
    using Out = decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id));
    if (const T* s = staged<T>(id)) return Out(std::optional<T>(*s));
    return CurrentView<T>::read(db_, id);
  }

  // ---- ids already used by an earlier action of this transaction; true when new
  enum class Seen : std::uint8_t { SettledLock, Offer, PaymentReference };
  bool first_use(Seen set, const Id32& id);
  bool used(Seen set, const Id32& id) const;
  // Keys of the locks a sign-of-life or guardian action already attested or rotated.
  bool first_use_key(std::string_view key);

  // ---- explicit supply changes; the conservation check allows exactly these
  u128 burned = 0;
  u128 minted = 0;
  u128 xqv_burned = 0;
  u128 xqv_minted = 0;
  std::optional<FreeFaucetClaim> free_faucet_claim;

  // ---- writes made at once, through the journal of the open bracket
  VerbResult put_meta(std::string_view key, std::string_view text);
  VerbResult remove_meta(std::string_view key);
  // A meta value that is bytes (an id, a little-endian counter, an encoded record), not text.
  VerbResult put_meta_bytes(std::string_view key, std::span<const std::uint8_t> bytes);
  // One of the store's journaled writes (state/journaled.hpp), by name: `write<&state::put_x>(args)`
  // calls put_x(store, args...) now, so a later action of the transaction reads what it wrote
  // and a rollback removes it. Nothing else reaches the mutable store from a verb: a function
  // not named journaled is not a write this handle makes.
  template <auto Fn, class... Args>
    requires state::kJournaledWrite<Fn>
  auto write(Args&&... args) {
    return Fn(db_, static_cast<Args&&>(args)...);
  }
  // Refuses unless the transaction's atomic bracket is open (the verbs whose writes must be
  // undone together with their transaction's).
  VerbResult require_bracket() const;

  // The dispatch frame's verb-breaker answers for this transaction.
  BreakerMemo& breaker_memo();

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
    PendingListBase* list;
  };
  const std::vector<KindEntry>& kinds() const;
  template <class T>
  static const void* kind_of() {
    return &kind_key<T>;
  }

 private:
  template <class T>
  static constexpr char kind_key = 0;  // its address names the kind, the same in every file

  template <class T>
  PendingList<T>& list() {
    PendingListBase* l = find(&kind_key<T>);
    if (!l) l = adopt(&kind_key<T>, new PendingList<T>{});
    return static_cast<PendingList<T>&>(*l);
  }
  PendingListBase* find(const void* key) const;
  PendingListBase* adopt(const void* key, PendingListBase* list);

  struct Impl;
  state::StateDb& db_;
  Impl* impl_;
};

// Everything an apply sees: the store read-only, the sender's working copy (debited and
// credited in place, staged by the driver at the end), the staging handle, the action's
// site and transaction, and the engine for its sealed parameters (null only where a frame
// runs without one: its own tests and benchmarks).
struct VerbCtx {
  const state::StateDb& db;
  records::Account& sender;
  Staging& staging;
  const VerbSite& site;
  const StateEngine* engine;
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
