// Receive-consent offers, succession and their sweeps end to end on the development genesis:
// signed transactions through the driver, whose conservation check runs after every one.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/accounts.hpp"
#include "core/actions/authority.hpp"
#include "core/actions/offers.hpp"
#include "core/actions/succession.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/succession/succession.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine::testing {
namespace {

using records::OfferStatus;

// Drives a whole engine over one world. A test sends signed transactions through send or ok,
// derives offer ids from the transaction kept in `last`, and reads results back from the store.
// Expiry is reached by sending with a larger step, because sweeps run as part of applying a
// transaction and have no call of their own here.
class OffersChain : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;

  void SetUp() override { ASSERT_GE(w.keys.size(), 4u) << "four funded development seats are needed"; }

  // Applies a transaction of `from` a little later than the last one.
  Result<void> send(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    // The clock moves before the transaction is built and is not wound back on refusal, so later
    // sends carry later times whatever happened to this one.
    now += step;
    // `last` is replaced even when the engine refuses the transaction, so ids must be derived from
    // it after the send that made the offer and before the next one.
    last = w.tx(from, std::move(actions), now);
    return apply_transaction(*w.engine, last);
  }
  // A failed ASSERT here leaves only this helper. The calling test runs on, so one refused step
  // can show up as several later failures.
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    auto r = send(from, std::move(actions), step);
    ASSERT_TRUE(r) << r.error().message();
  }
  records::OfferRecord offer(const Bytes32& id) {
    auto o = state::get_receive_consent_offer(*w.db, id);
    EXPECT_TRUE(o && *o) << crypto::hex_encode(id);
    // A missing offer has already been reported above. The default record keeps the caller's field
    // checks running instead of dereferencing an empty result.
    return o && *o ? **o : records::OfferRecord{};
  }
  bool has_offer(const Bytes32& id) {
    auto o = state::get_receive_consent_offer(*w.db, id);
    // A failed read and an absent offer both give false, so this can't tell a store error from a
    // missing record.
    return o && *o;
  }
  std::optional<std::string> meta(std::string_view key) {
    auto m = w.db->get_meta(key);
    if (!m || !*m) return std::nullopt;
    return std::string((*m)->begin(), (*m)->end());
  }
  // Moves the stored record of `id` through `edit` outside any transaction (a fixture step).
  template <class F>
  void edit_account(const AccountId& id, F&& edit) {
    auto a = w.db->get_account(id);
    ASSERT_TRUE(a && *a);
    // The edit works on a copy, which is then written back whole, so fields that `edit` leaves
    // alone keep their stored values.
    records::Account copy = **a;
    edit(copy);
    ASSERT_TRUE(w.db->put_account(copy));
    // The write went past the driver, so totals the tracker kept from earlier transactions no
    // longer describe the store and must be dropped.
    w.engine->supply_tracker.forget();
  }
  void expect_full_walk_agrees() {
    // Adds up the supply from the store itself, independent of the running totals, so a wrong
    // balance cannot hide behind equally wrong bookkeeping.
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }

  Transaction last;
};

Action policy(std::uint32_t p) {
  SetReceivePolicy s;
  s.new_policy = p;
  return Action(s);
}
Action accept(const Bytes32& id) { return Action(AcceptOffer{id}); }
Action decline(const Bytes32& id) { return Action(DeclineOffer{id, std::nullopt}); }

TEST_F(OffersChain, TransferToAConsentAccountIsAcceptedOnceOrDeclinedBack) {
  const DevKey &poster = w.keys[0], &payee = w.keys[1];
  // Policy 2 makes incoming transfers wait as pending offers, which is why the plain transfers
  // below do not credit the payee.
  ok(payee, {policy(2)});
  const Balance poster_before = w.balance_of(poster.id), payee_before = w.balance_of(payee.id);

  // The offer's id carries the action's index in the transaction.
  ok(poster, {policy(1), transfer(payee.id, 400), transfer(payee.id, 600)});
  // The policy action takes index 0, so the two transfers sit at indices 1 and 2. Adding or
  // removing an action before them changes both ids.
  const Bytes32 first = derived_id(last.tx_id.bytes, "offer", 1);
  const Bytes32 second = derived_id(last.tx_id.bytes, "offer", 2);
  {
    crypto::Blake3Hasher h;
    // Index 1 as four bytes, lowest first. Rebuilding the hash by hand pins the byte layout behind
    // derived_id, so a change there fails here even if the engine and the helper change together.
    const std::uint8_t index[4] = {1, 0, 0, 0};
    h.update(last.tx_id.bytes).update("offer").update(index);
    EXPECT_EQ(first, h.finalize());
  }
  EXPECT_EQ(offer(first).amount_velkins, 400u);
  EXPECT_EQ(offer(second).status, OfferStatus::Pending);
  // Both amounts leave the poster when the offers are made, 400 + 600 = 1000, while the payee
  // gains nothing until it answers.
  EXPECT_EQ(w.balance_of(poster.id), poster_before - 1000);
  EXPECT_EQ(w.balance_of(payee.id), payee_before);

  // Twice in one transaction: refused as a whole.
  auto twice = send(payee, {accept(first), accept(first)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Offer " + crypto::hex_encode(first) + " already acted on in this transaction");
  // Still pending, so the first accept, fine on its own, was undone together with the second.
  EXPECT_EQ(offer(first).status, OfferStatus::Pending);

  ok(payee, {accept(first)});
  EXPECT_EQ(offer(first).status, OfferStatus::Accepted);
  EXPECT_EQ(w.balance_of(payee.id), payee_before + 400);
  auto again = send(payee, {accept(first)});
  ASSERT_FALSE(again);
  // In a later transaction the refusal comes from the stored status, so the error differs from the
  // same-transaction message above.
  EXPECT_EQ(again.error(), TesmirError::OfferNotPending());
  // Only the recipient answers.
  auto stranger = send(w.keys[2], {decline(second)});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::OfferRecipientMismatch());

  ok(payee, {decline(second)});
  EXPECT_EQ(offer(second).status, OfferStatus::Declined);
  // Of the 1000 taken at the start, 600 came back with the decline, leaving the poster 400 down.
  EXPECT_EQ(w.balance_of(poster.id), poster_before - 400);
  EXPECT_EQ(w.balance_of(payee.id), payee_before + 400);
  expect_full_walk_agrees();
}

TEST_F(OffersChain, AnUnansweredWaterfallWalksItsChainAndComesHome) {
  const DevKey& poster = w.keys[0];
  const AccountId hops[3] = {w.keys[1].id, w.keys[2].id, w.keys[3].id};
  const Balance before = w.balance_of(poster.id);
  ok(poster, {Action(CreateWaterfallOffer{900, {hops[0], hops[1], hops[2]}, 100})});
  // The waterfall is action 0 of its transaction, and its ids use a tag of their own, unlike those
  // of directed offers.
  Bytes32 id = derived_id(last.tx_id.bytes, "waterfall_offer", 0);
  EXPECT_EQ(w.balance_of(poster.id), before - 900);
  auto marker = records::WaterfallMeta::from_json(*w.db->get_meta(records::waterfall_marker_key(id)).value());
  ASSERT_TRUE(marker);
  // The first hop is already the offer's recipient, so the marker lists only the two hops still to
  // come.
  EXPECT_EQ(marker->remaining_chain, (std::vector<Bytes32>{hops[1].bytes, hops[2].bytes}));

  for (int hop = 0; hop < 3; ++hop) {
    // Read before the next send, because both the step that reaches expiry and the recipient check
    // need the hop as it stood while pending.
    const records::OfferRecord current = offer(id);
    EXPECT_EQ(current.status, OfferStatus::Pending) << hop;
    EXPECT_EQ(current.recipient, hops[hop]) << hop;
    EXPECT_EQ(current.sender, poster.id);
    // Some other account acts once the hop's window has passed; the sweep before its actions
    // moves the waterfall on.
    ok(w.keys[1], {transfer(w.keys[2].id, 1)}, static_cast<Timestamp>(current.expires_at) - now);
    // The step was expires_at minus now, so the transaction landed exactly on the expiry time. An
    // offer is therefore already due at that second, not one later.
    EXPECT_EQ(offer(id).status, OfferStatus::Lapsed) << hop;
    // Each hop's id is derived from the one before it, so the chain can be followed without
    // looking at the sweeping transaction.
    const Bytes32 next = waterfall_advance_id(id);
    if (hop < 2) {
      // The new window of 100 starts at the time of the sweep that advanced the chain.
      EXPECT_EQ(offer(next).expires_at, static_cast<std::uint64_t>(now) + 100);
      EXPECT_EQ(w.balance_of(poster.id), before - 900) << "the value stays in the offers while hops remain";
    } else {
      EXPECT_FALSE(has_offer(next));
    }
    id = next;
  }
  // The third lapse finds no hop left and returns the full 900. The poster signed nothing in the
  // loop, so its balance shows only the waterfall's own movements.
  EXPECT_EQ(w.balance_of(poster.id), before);
  expect_full_walk_agrees();
}

TEST_F(OffersChain, AnOpenOfferPaysExactlyOneClaimant) {
  const DevKey &poster = w.keys[0], &a = w.keys[1], &b = w.keys[2];
  const Balance a_before = w.balance_of(a.id), b_before = w.balance_of(b.id);

  // No window, group or condition is set, and false leaves the offer unadjudicated, so whoever
  // claims first takes it.
  ok(poster, {Action(CreateOpenOffer{300, std::nullopt, false, std::nullopt, std::nullopt})});
  const Bytes32 race = derived_id(last.tx_id.bytes, "open_offer", 0);
  auto directed = send(a, {accept(race)});
  ASSERT_FALSE(directed);
  // An open offer has no chosen recipient yet, so the ordinary accept path refuses it and a claim
  // is required.
  EXPECT_EQ(directed.error(), TesmirError::OpenOfferDirectedPathRejected());
  auto double_claim = send(a, {Action(ClaimOpenOffer{race}), Action(ClaimOpenOffer{race})});
  ASSERT_FALSE(double_claim);
  // The double claim was refused as a whole and left the offer pending, so the same account can
  // still win it with a single claim.
  ok(a, {Action(ClaimOpenOffer{race})});
  auto late = send(b, {Action(ClaimOpenOffer{race})});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TesmirError::OfferNotPending());
  // Claiming writes the winner into the recipient field, so the record shows who was paid.
  EXPECT_EQ(offer(race).recipient, a.id);

  // True makes the offer adjudicated: claims are refused, and only the poster's award can pay it
  // out.
  ok(poster, {Action(CreateOpenOffer{500, 1000, true, std::nullopt, std::nullopt})});
  const Bytes32 judged = derived_id(last.tx_id.bytes, "open_offer", 0);
  auto claim = send(b, {Action(ClaimOpenOffer{judged})});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), TesmirError::OpenOfferAdjudicatedClaimRejected());
  auto not_poster = send(a, {Action(AwardOpenOffer{judged, a.id})});
  ASSERT_FALSE(not_poster);
  EXPECT_EQ(not_poster.error(), TesmirError::OpenOfferNotPoster());
  // Two different winners in one transaction: neither award stands, which is why the single award
  // to b below still succeeds.
  auto twice = send(poster, {Action(AwardOpenOffer{judged, b.id}), Action(AwardOpenOffer{judged, a.id})});
  ASSERT_FALSE(twice);
  ok(poster, {Action(AwardOpenOffer{judged, b.id})});
  auto again = send(poster, {Action(AwardOpenOffer{judged, a.id})});
  ASSERT_FALSE(again);

  // a holds 300 from the race alone and b 500 from the award alone. The refused claims and awards
  // moved nothing.
  EXPECT_EQ(w.balance_of(a.id), a_before + 300);
  EXPECT_EQ(w.balance_of(b.id), b_before + 500);
  EXPECT_EQ(offer(judged).recipient, b.id);
  expect_full_walk_agrees();
}

// An estate silent for more than a year, with its directive, placed on the genesis state.
struct Estate {
  AccountId id;
  // Hash of the directive. ExecuteSuccession must name it, and the bequest and residuary offer ids
  // are derived from it.
  Bytes32 hash;
};

// Writes the estate and its directive straight to the store. The balance is set, not added, so a
// caller that changes the total must take the difference from another account first.
Estate place_estate(World& w, const AccountId& id, Balance balance, std::vector<std::pair<AccountId, std::uint64_t>> bequests,
                    const AccountId& residuary, Timestamp now) {
  auto stored = w.db->get_account(id);
  records::Account a = stored && *stored ? **stored : account_opened_by_receipt(id);
  a.balance = balance;
  // Times are seconds, so dividing by 86'400 gives the day number. Going back 400 days puts the
  // last activity beyond a 365-day year.
  a.last_active_epoch = static_cast<std::uint64_t>(now / 86'400) - 400;
  EXPECT_TRUE(w.db->put_account(a));
  records::InheritanceDirective d;
  d.owner = id;
  // The hash must be taken before the bequests are moved into the record on the next line;
  // afterwards the list would no longer hold them.
  d.directive_hash = inheritance_directive_hash(id, bequests, residuary, true);
  d.bequests = std::move(bequests);
  d.residuary_beneficiary = residuary;
  d.abatement_pro_rata = true;
  EXPECT_TRUE(state::put_inheritance_directive(*w.db, d));
  w.engine->supply_tracker.forget();
  return {id, d.directive_hash};
}

TEST_F(OffersChain, AShortEstateAbatesProRataAndKeepsTheDust) {
  AccountId estate_id;
  estate_id.bytes.fill(0x5E);
  const AccountId b1 = w.keys[1].id, b2 = w.keys[2].id, b3 = w.keys[3].id;
  // The estate's hundred velkins come out of a development seat, so the total stays whole.
  edit_account(w.keys[0].id, [](records::Account& a) { a.balance -= 100; });
  const Estate e = place_estate(w, estate_id, 100, {{b1, 100}, {b2, 200}, {b3, 300}}, w.keys[0].id, now);

  ok(w.keys[1], {Action(ExecuteSuccession{e.id, e.hash})});
  // The bequests ask for 600 and the estate holds 100, so each is scaled by 100/600 and rounded
  // down: 100 gives 16, 200 gives 33, 300 gives 50. That is 99, leaving one velkin over.
  const Balance expected[3] = {16, 33, 50};
  const AccountId who[3] = {b1, b2, b3};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Bytes32 id = derived_id(e.hash, "bequest", i);
    const records::OfferRecord o = offer(id);
    EXPECT_EQ(o.amount_velkins, expected[i]);
    EXPECT_EQ(o.recipient, who[i]);
    EXPECT_EQ(o.sender, e.id);
    // The shares stay open for 365 days of 86'400 seconds, counted from the executing transaction.
    EXPECT_EQ(o.expires_at, static_cast<std::uint64_t>(now) + 31'536'000);
    auto marker = records::SuccessionOfferMeta::from_json(*w.db->get_meta(records::succession_marker_key(id)).value());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->offer_type, records::SuccessionOfferType::Bequest);
  }
  // Nothing is left for a residuary share. The one leftover velkin goes to the residual counter
  // checked next rather than into an offer.
  EXPECT_FALSE(has_offer(derived_id(e.hash, "residuary")));
  EXPECT_EQ(meta("eternal_residual_balance"), "1");
  EXPECT_EQ(w.balance_of(e.id), 0u);
  auto gone = state::get_inheritance_directive(*w.db, e.id);
  ASSERT_TRUE(gone);
  // Execution consumes the directive, so a repeat fails on the lookup and cannot split the estate
  // twice.
  EXPECT_FALSE(*gone);
  auto second = send(w.keys[1], {Action(ExecuteSuccession{e.id, e.hash})});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::DirectiveNotFound);
  expect_full_walk_agrees();
}

TEST_F(OffersChain, SuccessionSharesCascadeAndReturnWhenTheEstateActsAgain) {
  const DevKey &estate = w.keys[3], &heir = w.keys[1], &other = w.keys[2], &residuary = w.keys[0];
  // An ordinary offer of the estate's own, which no return touches.
  ok(estate, {Action(OfferValue{other.id, 9, static_cast<std::uint64_t>(now) + 100'000, std::nullopt})});
  const Bytes32 ordinary = receive_consent_offer_id(last.tx_id, 0);
  // Read after the ordinary offer took its 9. Placing the estate with this same balance keeps the
  // total whole, so no other seat has to be debited.
  const Balance balance = w.balance_of(estate.id);
  const Estate e = place_estate(w, estate.id, balance, {{heir.id, 5}, {other.id, 7}}, residuary.id, now);

  ok(heir, {Action(ExecuteSuccession{e.id, e.hash})});
  const Bytes32 five = derived_id(e.hash, "bequest", 0), seven = derived_id(e.hash, "bequest", 1),
                rest = derived_id(e.hash, "residuary");
  // The bequests of 5 and 7 are covered in full, and the residuary beneficiary is offered
  // everything else.
  EXPECT_EQ(offer(rest).amount_velkins, balance - 12);
  EXPECT_EQ(w.balance_of(estate.id), 0u);

  // A declined bequest falls to the residuary beneficiary.
  ok(heir, {decline(five)});
  const Bytes32 cascaded = cascade_offer_id(five);
  EXPECT_EQ(offer(five).status, OfferStatus::Declined);
  EXPECT_EQ(offer(cascaded).recipient, residuary.id);
  EXPECT_EQ(offer(cascaded).amount_velkins, 5u);
  // A declined residue is parked for the estate, crediting nobody.
  const Balance residuary_before = w.balance_of(residuary.id);
  ok(residuary, {decline(cascaded)});
  EXPECT_EQ(w.balance_of(residuary.id), residuary_before);
  // The parked entry is keyed by the cascaded offer's id, not by that of the first bequest.
  EXPECT_TRUE(meta("inheritance_lapsed:" + crypto::hex_encode(cascaded)));
  expect_full_walk_agrees();

  // The estate acts again: its pending succession offers come back, its own offer stays.
  ok(estate, {policy(1)});
  // An unrelated policy change is enough: any action signed by the estate proves it alive, and the
  // return happens while that transaction is applied.
  EXPECT_EQ(offer(seven).status, OfferStatus::Returned);
  EXPECT_EQ(offer(rest).status, OfferStatus::Returned);
  EXPECT_EQ(offer(ordinary).status, OfferStatus::Pending);
  // The residue of balance - 12 and the unanswered 7 are back. The declined 5 is still parked, so
  // the estate is 5 short until it reclaims.
  EXPECT_EQ(w.balance_of(estate.id), balance - 12 + 7);
  // And it takes back the parked residue.
  const std::string key = "inheritance_lapsed:" + crypto::hex_encode(cascaded);
  ok(estate, {Action(InheritanceLapseReclaim{key, estate.id.to_b58()})});
  EXPECT_EQ(w.balance_of(estate.id), balance);
  EXPECT_FALSE(meta(key));
  expect_full_walk_agrees();
}

TEST_F(OffersChain, ALapseToAnUnreleasablePayeeIsSkippedAndTheChainGoesOn) {
  const DevKey &poster = w.keys[0], &ticker = w.keys[1];
  AccountId stranger;
  stranger.bytes.fill(0x77);
  // The account named here has no keys in play, so nobody answers and the offer can only lapse.
  ok(poster, {Action(OfferValue{stranger, 250, static_cast<std::uint64_t>(now) + 50, std::nullopt})});
  const Bytes32 id = receive_consent_offer_id(last.tx_id, 0);
  // The poster gives up its key for one that can never sign.
  edit_account(poster.id, [](records::Account& a) { a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)}; });
  // Taken after the 250 left the poster, so an unchanged value later means no refund was paid.
  const Balance held = w.balance_of(poster.id);

  // A step of 100 passes the expiry of 50. The refund cannot be released, yet the ticker's own
  // transaction must still go through.
  ok(ticker, {transfer(w.keys[2].id, 1)}, 100);
  EXPECT_EQ(offer(id).status, OfferStatus::Pending);
  EXPECT_EQ(w.balance_of(poster.id), held);
  // The offer is still due, so the next sweep meets it again. It must neither block this
  // transaction nor change state.
  ok(ticker, {transfer(w.keys[2].id, 1)}, 100);
  EXPECT_EQ(offer(id).status, OfferStatus::Pending);
  expect_full_walk_agrees();
}

// Random offers, answers and lapses: after every transaction, applied or refused, the supply
// walked in full is the genesis total and the kept totals equal the walk.
TEST_F(OffersChain, RandomOfferSequencesKeepTheSupply) {
  // A fixed seed gives the same sequence on every run, so the iteration number printed on failure
  // is enough to reproduce it.
  std::mt19937_64 rng(20261217);
  // Needed by case 1 below, where plain transfers to this seat are expected to become offers.
  ok(w.keys[1], {policy(2)});
  std::vector<records::OfferRecord> known;  // offers made so far, by id and recipient
  auto refresh = [&] {
    for (auto& o : known) o = offer(o.offer_id);
  };
  int applied = 0, refused = 0, answered = 0, lapsed = 0;
  for (int i = 0; i < 160; ++i) {
    const DevKey& from = w.keys[rng() % 4];
    std::vector<Action> actions;
    const int n = 1 + static_cast<int>(rng() % 3);
    std::vector<std::size_t> made_at;  // action indices that make a directed offer
    for (int k = 0; k < n; ++k) {
      const DevKey& other = w.keys[rng() % 4];
      const std::uint64_t amount = 1 + rng() % 50'000;
      switch (rng() % 6) {
        case 0:
          if (other.id == from.id) break;
          // The index is recorded before the push, so it equals the action's position, which the
          // offer id is derived from.
          made_at.push_back(actions.size());
          // The expiry counts from the time before send moves the clock. An offset of 20 with a
          // step of 42 is already past, so some of these are refused.
          actions.push_back(Action(OfferValue{other.id, amount, static_cast<std::uint64_t>(now) + 20 + rng() % 200,
                                              std::nullopt}));
          break;
        case 1:
          if (from.id == w.keys[1].id) break;
          made_at.push_back(actions.size());
          actions.push_back(transfer(w.keys[1].id, amount));
          break;
        case 2:
          actions.push_back(Action(CreateWaterfallOffer{amount, {other.id, w.keys[rng() % 4].id}, 30 + rng() % 100}));
          break;
        case 3:
        case 4: {
          // Answer some offer: often the right recipient, sometimes not, sometimes no longer pending.
          if (known.empty()) break;
          const records::OfferRecord& o = known[rng() % known.size()];
          actions.push_back(rng() % 2 ? accept(o.offer_id) : decline(o.offer_id));
          break;
        }
        default:
          // More than anyone holds: the transaction is refused and rolled back.
          if (rng() % 4 == 0) actions.push_back(transfer(other.id == from.id ? w.keys[(rng() % 3) + 1].id : other.id,
                                                         ~Balance{0} >> 8));
          break;
      }
    }
    // Several draws add nothing, such as a transfer to oneself. An empty round is skipped without
    // moving the clock.
    if (actions.empty()) continue;
    auto r = send(from, std::move(actions), 3 + static_cast<Timestamp>(rng() % 40));
    if (r) {
      ++applied;
      for (std::size_t idx : made_at) {
        const Bytes32 id = receive_consent_offer_id(last.tx_id, static_cast<std::uint32_t>(idx));
        if (has_offer(id)) known.push_back(offer(id));
      }
      // The actions were moved into the transaction, so they are read back from `last`. Only a
      // waterfall's first hop is recorded; hops made by later sweeps are not followed.
      for (std::size_t idx = 0; idx < last.actions.size(); ++idx) {
        if (!last.actions[idx].holds<CreateWaterfallOffer>()) continue;
        known.push_back(offer(derived_id(last.tx_id.bytes, "waterfall_offer", static_cast<std::uint32_t>(idx))));
      }
    } else {
      ++refused;
    }
    // Runs after refusals too, where a half-undone transaction would show as a wrong total.
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS) << i;
    if (r) {
      ASSERT_TRUE(w.engine->applied_totals);
      EXPECT_EQ(*w.engine->applied_totals, *full) << i;
      auto kept = w.engine->supply_tracker.before(*w.db);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, *full) << i;
    }
  }
  // The records in `known` were copied when the offers were made, so their statuses are stale
  // until read again.
  refresh();
  for (const auto& o : known) {
    if (o.status == OfferStatus::Accepted || o.status == OfferStatus::Declined) ++answered;
    if (o.status == OfferStatus::Lapsed) ++lapsed;
  }
  // These floors guard the test itself: were nearly everything refused, or no offer to lapse, the
  // supply checks above would pass while proving little.
  EXPECT_GT(applied, 60);
  EXPECT_GT(refused, 5);
  EXPECT_GT(answered, 5);
  EXPECT_GT(lapsed, 5);
}

}  // namespace
}  // namespace tesmir::engine::testing
