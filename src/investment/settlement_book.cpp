// The settlement book's checks and its two trade steps. Claim units move between positions
// only: a trade takes the deed's units out of `available` into `trade_held` when it is
// reserved and out of `trade_held` to the maker and the fee recipient when it settles, so the
// units of each compartment are conserved by every step.
#include "investment/settlement_book.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "core/result.hpp"
#include "core/u256.hpp"

namespace tesmir::investment {

namespace {

using K = SettlementError::Kind;

std::unexpected<SettlementError> settlement_fail(K kind) { return std::unexpected(SettlementError(kind)); }

// An owner as a sortable key: accounts before deeds, then the id.
std::pair<std::size_t, const Id*> owner_key(const ClaimOwner& o) {
  // The first part is the variant's index, 0 for an account and 1 for a deed. The second points
  // into the owner itself, so the key may be used only while that owner lives.
  return {o.index(), std::visit([](const auto& v) { return &v.id; }, o)};
}
bool owner_less(const ClaimOwner& a, const ClaimOwner& b) {
  const auto ka = owner_key(a), kb = owner_key(b);
  // The kind decides before the id: an account with id 9 sorts before a deed with id 1.
  if (ka.first != kb.first) return ka.first < kb.first;
  return *ka.second < *kb.second;
}
// Orders by owner, then by compartment. The duplicate check, the search for held units and the
// stored order all use this one comparison, so they must change together.
bool position_less(const Position& a, const Position& b) {
  if (a.owner != b.owner) return owner_less(a.owner, b.owner);
  return a.compartment_id < b.compartment_id;
}

template <class T>
std::vector<const T*> sorted_by_id(const std::vector<T>& items) {
  // Sorts pointers because the caller's list is const and must keep its order. They stay valid
  // only while that list is neither resized nor destroyed.
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const T& i : items) out.push_back(&i);
  const auto less = [](const T* a, const T* b) { return a->id < b->id; };
  if (!std::is_sorted(out.begin(), out.end(), less)) std::stable_sort(out.begin(), out.end(), less);
  return out;
}
template <class T>
bool has_adjacent_duplicate(const std::vector<const T*>& sorted) {
  // Works only on a sorted list, where equal ids are neighbours. Starting at 1 makes an empty or
  // single-entry list pass.
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1]->id == sorted[i]->id) return true;
  return false;
}
template <class T>
const T* find_sorted(const std::vector<const T*>& sorted, const Id& id) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id, [](const T* a, const Id& k) { return a->id < k; });
  // The search stops at the first id not below the one wanted, so equality must be confirmed:
  // looking for 3 among 2 and 5 stops at 5 and gives null.
  return it != sorted.end() && (*it)->id == id ? *it : nullptr;
}

// The index of the deed's asset rule whose asset the compartment holds, or none.
std::optional<std::size_t> rule_side(const Deed& deed, const AssetId& asset) {
  // The index found here also selects the matching entry of `fees_paid`, so both arrays must keep
  // the same order.
  for (std::size_t i = 0; i < 2; ++i)
    if (same_asset(deed.terms.assets[i].asset, asset)) return i;
  return std::nullopt;
}

// floor(units * fee_bps / 10,000), exact.
std::optional<u128> exact_fee(u128 units, std::uint16_t fee_bps) {
  // The product of a 128-bit and a 16-bit number may not fit 128 bits, so it is formed in 256. The
  // divisor is a nonzero constant, which is why the result is read without a test. For 12,345
  // units at 30 basis points, 370,350 / 10,000 gives 37 and the remainder is dropped. The result
  // is empty only if the quotient passes 128 bits, which takes a rate above 10,000.
  auto qr = divmod(U256::mul_u128(units, fee_bps), U256(10'000));
  return qr->first.to_u128();
}

// Runs one trade step on the snapshot it is given by reference. It undoes nothing: a step that
// fails halfway leaves its earlier changes in place, so the caller must hand it a scratch copy and
// drop that on failure, as `apply` does. The actor is held by reference too and must outlive the
// object.
class Executor {
 public:
  Executor(AccountingSnapshot& s, std::int64_t now, const Id& actor) : s_(s), now_(now), actor_(actor) {}

  Settled<Id> reserve(const Id& quote_id) {
    Quote* q = quote(quote_id);
    if (!q) return std::unexpected(SettlementError::unknown("quote"));
    Deed* d = deed(q->deed_id);
    if (!d) return std::unexpected(SettlementError::unknown("deed"));
    // Only the trader named in the deed's terms may commit its units to a quote.
    if (actor_ != d->terms.trader) return settlement_fail(K::Unauthorized);
    // Requiring `Open` stops the same quote from being reserved twice, which would hold its units
    // twice.
    if (!std::holds_alternative<quote_status::Open>(q->status)) return settlement_fail(K::WrongState);
    // The expiry time itself is already too late: with an expiry of 200, a reservation at 199
    // passes and one at 200 is refused.
    if (now_ >= q->expires_at) return settlement_fail(K::Expired);
    const std::size_t side = TESMIR_TRY(side_of(*d, q->deed_gives.compartment_id));
    const auto fee = exact_fee(q->deed_gives.units, d->terms.fee_bps);
    const auto& cap = d->terms.assets[side].lifetime_fee_cap_units;
    // The quoted fee must equal the computed one exactly, neither more nor less. The lifetime sum
    // is only tested here; `settle` is what adds it. With a cap of 100 and 70 paid, a fee of 30
    // passes and 31 is refused. A rule without a cap still has its sum checked for overflow.
    u128 paid = 0;
    if (!fee || *fee != q->fee_units || __builtin_add_overflow(d->fees_paid[side], *fee, &paid) || (cap && paid > *cap))
      return settlement_fail(K::FeeLimit);
    // The deed pays the fee on top of what it gives, from the same compartment, so both must be
    // available together.
    u128 total = 0;
    if (__builtin_add_overflow(q->deed_gives.units, q->fee_units, &total)) return settlement_fail(K::Overflow);
    const Id compartment = q->deed_gives.compartment_id, deed_id = d->id;
    const auto at = find(ClaimOwner{claim_owner::Deed{deed_id}}, compartment);
    if (!at || s_.positions[*at].available < total) return settlement_fail(K::Insufficient);
    Position& p = s_.positions[*at];
    // The builtin stores the wrapped sum even when it reports overflow; the error return then
    // makes `apply` discard the copy.
    if (__builtin_add_overflow(p.trade_held, total, &p.trade_held)) return settlement_fail(K::Overflow);
    // Cannot go below zero, since `available` was compared with the total above. With 1,000
    // available, 500 units and a fee of 1, the position ends at 499 available and 501 held.
    p.available -= total;
    quote(quote_id)->status = quote_status::Reserved{now_};
    return quote_id;
  }

  Settled<Id> settle(const Id& quote_id) {
    Quote* q = quote(quote_id);
    if (!q) return std::unexpected(SettlementError::unknown("quote"));
    // Only a reserved quote has units held for it, so an open one must be reserved first and a
    // settled one cannot be paid out again.
    if (!std::holds_alternative<quote_status::Reserved>(q->status)) return settlement_fail(K::WrongState);
    if (now_ >= q->expires_at) return settlement_fail(K::Expired);
    Deed* d = deed(q->deed_id);
    if (!d) return std::unexpected(SettlementError::unknown("deed"));
    const std::size_t side = TESMIR_TRY(side_of(*d, q->deed_gives.compartment_id));
    const Quote quote_copy = *q;
    const Id deed_id = d->id, fee_recipient = d->terms.fee_recipient;
    u128 held = 0;
    if (__builtin_add_overflow(quote_copy.deed_gives.units, quote_copy.fee_units, &held))
      return settlement_fail(K::Overflow);
    const ClaimOwner maker{claim_owner::Account{quote_copy.maker}}, owner{claim_owner::Deed{deed_id}};
    // The maker's units leave its available claim; the deed's leave what it held for trade.
    TESMIR_TRY(take(maker, quote_copy.maker_gives.compartment_id, quote_copy.maker_gives.units, false));
    // Takes the same sum that `reserve` moved, units plus fee. The gives below hand the units to
    // the maker and the fee to its recipient, so nothing is created or lost: of 501 held, 500 go
    // to the maker and 1 to the recipient.
    TESMIR_TRY(take(owner, quote_copy.deed_gives.compartment_id, held, true));
    // What the deed receives goes into its available claim, so it can be offered in a later trade
    // at once.
    TESMIR_TRY(give(owner, quote_copy.maker_gives.compartment_id, quote_copy.maker_gives.units));
    TESMIR_TRY(give(maker, quote_copy.deed_gives.compartment_id, quote_copy.deed_gives.units));
    TESMIR_TRY(give(ClaimOwner{claim_owner::Account{fee_recipient}}, quote_copy.deed_gives.compartment_id,
                        quote_copy.fee_units));
    // The fee is counted on the side of the asset the deed gave. The cap is not tested here but by
    // the validation that `apply` runs on the result.
    Deed* paid = deed(deed_id);
    if (__builtin_add_overflow(paid->fees_paid[side], quote_copy.fee_units, &paid->fees_paid[side]))
      return settlement_fail(K::Overflow);
    quote(quote_id)->status = quote_status::Settled{now_};
    return quote_id;
  }

 private:
  // The pointer leads into the snapshot's own list, so writes through it change the snapshot. It
  // holds as long as the list is not resized, and neither trade step adds quotes.
  Quote* quote(const Id& id) {
    for (Quote& q : s_.quotes)
      if (q.id == id) return &q;
    return nullptr;
  }
  Deed* deed(const Id& id) {
    for (Deed& d : s_.deeds)
      if (d.id == id) return &d;
    return nullptr;
  }
  // Goes from the compartment to its asset and from there to the deed's rule. A compartment that
  // does not exist and one whose asset the deed does not trade get different errors.
  Settled<std::size_t> side_of(const Deed& d, const Id& compartment_id) {
    for (const ReserveCompartment& c : s_.compartments)
      if (c.id == compartment_id) {
        if (auto side = rule_side(d, c.asset)) return *side;
        return settlement_fail(K::AssetMismatch);
      }
    return std::unexpected(SettlementError::unknown("compartment"));
  }
  // Gives an index because `give` may append a position, and growing the vector would leave a
  // pointer dangling.
  std::optional<std::size_t> find(const ClaimOwner& owner, const Id& compartment) const {
    for (std::size_t i = 0; i < s_.positions.size(); ++i)
      if (s_.positions[i].owner == owner && s_.positions[i].compartment_id == compartment) return i;
    return std::nullopt;
  }
  // A missing position counts as insufficient even when zero units are asked for. The comparison
  // before the subtraction keeps the unsigned amount from wrapping.
  Settled<void> take(const ClaimOwner& owner, const Id& compartment, u128 units, bool from_held) {
    const auto at = find(owner, compartment);
    if (!at) return settlement_fail(K::Insufficient);
    u128& from = from_held ? s_.positions[*at].trade_held : s_.positions[*at].available;
    if (from < units) return settlement_fail(K::Insufficient);
    from -= units;
    return {};
  }
  // A receiving position that does not exist yet starts at zero.
  Settled<void> give(const ClaimOwner& owner, const Id& compartment, u128 units) {
    auto at = find(owner, compartment);
    if (!at) {
      // Appended at the end, out of key order; `canonicalize` puts it in its place after the step.
      // A fee of zero still creates the recipient's position.
      s_.positions.push_back(Position{owner, compartment, 0, 0, 0});
      at = s_.positions.size() - 1;
    }
    if (__builtin_add_overflow(s_.positions[*at].available, units, &s_.positions[*at].available))
      return settlement_fail(K::Overflow);
    return {};
  }

  AccountingSnapshot& s_;
  std::int64_t now_;
  const Id& actor_;
};

}  // namespace

std::string_view accounting_command_name(const Command& c) {
  return std::visit([](const auto& v) { return std::string_view(std::decay_t<decltype(v)>::tesmir_name); }, c);
}

// Reads the snapshot without changing it and accepts its lists in any order, which is why it sorts
// pointers. Each stage relies on the ones before: unique ids make the lookups unambiguous, and
// known compartments make the totals below addressable.
std::expected<void, SettlementError> SettlementBook::validate(const AccountingSnapshot& s) {
  if (s.chain_time < 0) return std::unexpected(SettlementError::invalid("negative chain time"));
  // Limits come first, so that the sorts and scans below work on bounded lists.
  for (std::size_t n : {s.compartments.size(), s.positions.size(), s.deeds.size(), s.maker_nonces.size(),
                        s.quotes.size(), s.withdrawals.size()})
    if (n > MAX_RECORDS) return settlement_fail(K::RecordLimit);
  if (!s.maker_nonces.empty() || !s.withdrawals.empty())
    return std::unexpected(SettlementError::invalid("unsupported accounting record"));

  const auto compartments = sorted_by_id(s.compartments);
  if (has_adjacent_duplicate(compartments)) return std::unexpected(SettlementError::duplicate("compartment"));
  const auto deeds = sorted_by_id(s.deeds);
  if (has_adjacent_duplicate(deeds)) return std::unexpected(SettlementError::duplicate("deed"));

  // Positions have no id of their own; owner and compartment together are their key, so they need
  // their own sort. The sorted list is used again below to find the held units.
  std::vector<const Position*> positions;
  positions.reserve(s.positions.size());
  for (const Position& p : s.positions) positions.push_back(&p);
  const auto by_key = [](const Position* a, const Position* b) { return position_less(*a, *b); };
  if (!std::is_sorted(positions.begin(), positions.end(), by_key)) std::sort(positions.begin(), positions.end(), by_key);
  for (std::size_t i = 1; i < positions.size(); ++i)
    if (positions[i - 1]->owner == positions[i]->owner && positions[i - 1]->compartment_id == positions[i]->compartment_id)
      return std::unexpected(SettlementError::duplicate("position"));
  for (const Position& p : s.positions) {
    if (!find_sorted(compartments, p.compartment_id)) return std::unexpected(SettlementError::unknown("compartment"));
    if (const auto* d = std::get_if<claim_owner::Deed>(&p.owner); d && !find_sorted(deeds, d->id))
      return std::unexpected(SettlementError::unknown("deed"));
  }
  for (const Deed& d : s.deeds)
    for (const AssetRule& r : d.terms.assets)
      for (const Id& id : r.allowed_compartments) {
        // Each compartment a rule allows must exist and hold that rule's asset, or a side worked
        // out from the compartment would disagree with the rule.
        const ReserveCompartment* c = find_sorted(compartments, id);
        if (!c) return std::unexpected(SettlementError::unknown("compartment"));
        if (!same_asset(c->asset, r.asset)) return settlement_fail(K::AssetMismatch);
      }

  const auto quotes = sorted_by_id(s.quotes);
  if (has_adjacent_duplicate(quotes)) return std::unexpected(SettlementError::duplicate("quote"));
  for (const Quote& q : s.quotes) {
    const Deed* d = find_sorted(deeds, q.deed_id);
    if (!d) return std::unexpected(SettlementError::unknown("deed"));
    const ReserveCompartment* maker = find_sorted(compartments, q.maker_gives.compartment_id);
    const ReserveCompartment* given = find_sorted(compartments, q.deed_gives.compartment_id);
    if (!maker || !given) return std::unexpected(SettlementError::unknown("compartment"));
    // The two legs must fall on different rules of the deed. Sides 0 and 1 pass; 1 and 1 would
    // trade an asset for itself and is refused.
    const auto a = rule_side(*d, maker->asset), b = rule_side(*d, given->asset);
    if (!a || !b || *a == *b) return settlement_fail(K::AssetMismatch);
  }
  // Fees exactly at the cap are allowed, which matches the test made when a quote is reserved.
  for (const Deed& d : s.deeds)
    for (std::size_t i = 0; i < 2; ++i)
      if (const auto& cap = d.terms.assets[i].lifetime_fee_cap_units; cap && d.fees_paid[i] > *cap)
        return settlement_fail(K::FeeLimit);

  // Every compartment's claims, and every position's, are counted in 128 bits.
  std::vector<std::pair<Id, u128>> totals;
  totals.reserve(compartments.size());
  for (const ReserveCompartment* c : compartments) totals.emplace_back(c->id, 0);
  // Dereferences the search result untested, which holds because every position's compartment was
  // found above. The totals are built from the sorted compartments and so are sorted too.
  const auto total_of = [&](const Id& id) -> u128& {
    return std::lower_bound(totals.begin(), totals.end(), id, [](const auto& e, const Id& k) { return e.first < k; })
        ->second;
  };
  for (const Position& p : s.positions) {
    // Adds a position's three amounts first, then adds that sum to its compartment's total,
    // testing each addition, since a wrapped sum would look like a small claim.
    u128 own = 0;
    if (__builtin_add_overflow(p.available, p.trade_held, &own) ||
        __builtin_add_overflow(own, p.withdrawal_held, &own))
      return settlement_fail(K::Overflow);
    u128& total = total_of(p.compartment_id);
    if (__builtin_add_overflow(total, own, &total)) return settlement_fail(K::Overflow);
  }

  // What reserved quotes owe must be held for trade by their deed in that compartment.
  std::vector<std::tuple<Id, Id, u128>> owed;
  for (const Quote& q : s.quotes) {
    if (!std::holds_alternative<quote_status::Reserved>(q.status)) continue;
    u128 units = 0;
    if (__builtin_add_overflow(q.deed_gives.units, q.fee_units, &units)) return settlement_fail(K::Overflow);
    owed.emplace_back(q.deed_id, q.deed_gives.compartment_id, units);
  }
  // Brings the debts of one deed in one compartment next to each other, so that the loop below can
  // add them up as a run.
  std::sort(owed.begin(), owed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  // Each pass handles one run from `i` up to `j`. Two reserved quotes owing 501 and 300 sum to
  // 801, so 700 held is refused although either would fit alone. The entry at `i` matches itself,
  // so `j` moves at least one step and the loop ends.
  for (std::size_t i = 0; i < owed.size();) {
    const auto& [deed_id, compartment, first] = owed[i];
    u128 sum = 0;
    std::size_t j = i;
    for (; j < owed.size() && std::get<0>(owed[j]) == deed_id && std::get<1>(owed[j]) == compartment; ++j)
      if (__builtin_add_overflow(sum, std::get<2>(owed[j]), &sum)) return settlement_fail(K::Overflow);
    (void)first;
    // The search compares only owner and compartment, so the zero amounts in this key have no
    // effect.
    const Position key{ClaimOwner{claim_owner::Deed{deed_id}}, compartment, 0, 0, 0};
    auto it = std::lower_bound(positions.begin(), positions.end(), &key,
                               [](const Position* a, const Position* b) { return position_less(*a, *b); });
    // A deed without a position there holds nothing, so any debt above zero fails.
    const u128 held = it != positions.end() && (*it)->owner == key.owner && (*it)->compartment_id == compartment
                          ? (*it)->trade_held
                          : 0;
    // Holding more than the quotes owe is accepted; only a shortfall is refused.
    if (sum > held) return settlement_fail(K::Conservation);
    i = j;
  }
  return {};
}

namespace {
// A list already in order (as every committed book's is) is its own stable sort.
template <class T, class Less>
void sort_stably(std::vector<T>& v, Less less) {
  if (!std::is_sorted(v.begin(), v.end(), less)) std::stable_sort(v.begin(), v.end(), less);
}
}  // namespace

// Meant to run after `validate`: with ids and position keys proved unique, equal contents end in
// one order and thus in the same stored bytes.
void SettlementBook::canonicalize(AccountingSnapshot& s) {
  const auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  sort_stably(s.compartments, by_id);
  sort_stably(s.deeds, by_id);
  sort_stably(s.quotes, by_id);
  sort_stably(s.positions, position_less);
}

Settled<SettlementReceipt> SettlementBook::apply(const Command& command, std::int64_t chain_time, const Id& actor) {
  // A command at the same chain time as the last one is accepted; only an earlier one is refused.
  if (chain_time < state_.chain_time) return settlement_fail(K::TimeRegression);
  // All work is done on this copy. `state_` is replaced only after the step, the validation and
  // the sorting, so a refusal at any point leaves the book as it was.
  AccountingSnapshot next = state_;
  Executor run(next, chain_time, actor);
  Settled<Id> object;
  // These two commands are the ones carried out here; any other is refused before the revision
  // moves.
  if (const auto* r = std::get_if<accounting_command::ReserveTrade>(&command)) object = run.reserve(r->quote_id);
  else if (const auto* t = std::get_if<accounting_command::SettleTrade>(&command)) object = run.settle(t->quote_id);
  else return std::unexpected(SettlementError::invalid("unsupported accounting command"));
  if (!object) return std::unexpected(object.error());
  if (next.revision == std::numeric_limits<std::uint64_t>::max()) return settlement_fail(K::Overflow);
  ++next.revision;
  next.chain_time = chain_time;
  // Checks the whole result and not just the records touched, so a step that breaks a fee cap or
  // leaves a reserved quote uncovered is refused here.
  if (auto v = validate(next); !v) return std::unexpected(v.error());
  canonicalize(next);
  state_ = std::move(next);
  // Reads the revision from `state_`, since `next` has just been moved from.
  return SettlementReceipt{state_.revision, accounting_command_name(command), *object};
}

}  // namespace tesmir::investment
