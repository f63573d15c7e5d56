// The relic rules at their edges, through signed transactions on the development genesis:
// the exact records a mint, a melt, an expiry, a sale and a vow leave, the bounds either side
// of every limit, and the refusals that must come before others.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "state/db_trees.hpp"
#include "state/engine/services.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/relics/relic_world.hpp"
#include "state/families/verifiers/verifiers.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/records/relics/relic_vow.hpp"

namespace tesmir::engine::testing {
namespace {
namespace relic_rules_cases {

// Writes the bytes as a JSON array of decimal numbers, so a value starting 0x02, 0x10 gives
// "[2,16,...". The custody records compared further down store their transaction and relic ids in
// this form, not as hex.
std::string ints(const Bytes32& b) {
  std::string out = "[";
  // std::to_string promotes the byte to an integer, so it is written as a number and not as a
  // character. The comma goes before every element but the first.
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

Bytes32 filled(std::uint8_t v) {
  Bytes32 b{};
  b.fill(v);
  return b;
}

// Parses the record's own serialized text, so the tests check the stored names and values instead
// of the C++ fields. A parse failure is reported here and a default Value comes back, because an
// ASSERT cannot be used in a function that returns a value.
json::Value document(const records::RelicRecord& r) {
  auto v = json::parse(r.serialize());
  EXPECT_TRUE(v && v->is_object());
  return v ? *v : json::Value();
}

// Returns the member as JSON text, so a string keeps its quotes: an empty string compares as
// "\"\"". The "<absent>" marker keeps a missing member apart from one that is present and null.
std::string member(const json::Value& doc, std::string_view key) {
  const json::Value* m = doc.as_object().find(key);
  return m ? json::to_string(*m) : "<absent>";
}

// Every line at `level` and above logged while it lives.
class Logs {
 public:
  // Swaps the process-wide default logger for one that writes to a ring buffer. Build it after the
  // set-up whose log lines should not count. The buffer holds 4000 lines, and past that the oldest
  // are dropped.
  Logs() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000)), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("relic-test", sink_);
    // The level comes first and then the bare message, with no timestamp, so the captured text
    // does not vary from run to run.
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  // Puts the former default logger back, so later tests do not go on logging into this buffer.
  ~Logs() { spdlog::set_default_logger(previous_); }
  // Returns the matching lines oldest first, as the sink keeps them. The expiry tests depend on
  // that order when they check which relic was handled first.
  std::vector<std::string> with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : sink_->last_formatted())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A stored account whose single key is all zeros: value credited to it could never leave.
void put_unreleasable(state::StateDb& db, const AccountId& id) {
  // The account is written straight into the store, with no transaction. The ASSERT below leaves
  // only this helper when it fails; the calling test carries on.
  records::Account acct;
  acct.account_id = id;
  acct.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  ASSERT_TRUE(db.put_account(acct));
}

// Gives ids of the form EE n n n ..., so different values of n give different ids. Nothing is
// stored under such an id until a test puts or pays an account there.
AccountId fresh_id(std::uint8_t n) {
  Bytes32 b = filled(n);
  b[0] = 0xEE;
  return AccountId{b};
}

// ---------------------------------------------------------------------------------------

class RelicMintRules : public RelicWorld {};

// Follows one backed mint through everything it touches: the sender's balance, the stored
// document, the holder index, the expiry index and the supply bucket. The balance falls and the
// bucket rises by the same 2,500,000, and the closing supply check would catch value counted
// twice.
TEST_F(RelicMintRules, ABackedMintStoresTheWholeDocumentAndCountsItsValueOnce) {
  const Balance before = w.balance_of(a().id);
  const u128 bucket_before = live_relic_bucket();
  const std::uint64_t expiry = static_cast<std::uint64_t>(now) + 10'000;
  RelicMintAction m = backed(id_of(1), 2'500'000, expiry);
  ok(a(), {Action(m)});
  EXPECT_EQ(w.balance_of(a().id), before - 2'500'000);
  const json::Value doc = document(relic(id_of(1)));
  // The member count is pinned along with selected members, so a field added to or dropped from
  // the stored document fails here even if none of the lines below names it.
  EXPECT_EQ(doc.as_object().size(), 37u);
  EXPECT_EQ(member(doc, "backing"), R"({"Backed":{"entombed_velkins":2500000}})");
  EXPECT_EQ(member(doc, "funder"), "\"" + a().id.to_b58() + "\"");
  EXPECT_EQ(member(doc, "tx_id"), "\"" + crypto::hex_encode(last.tx_id.bytes) + "\"");
  EXPECT_EQ(member(doc, "last_mutation_epoch"), std::to_string(today()));
  // The holder and expiry indexes are separate from the record, so they are checked on their own:
  // one entry for the holder, and one under the exact expiry time.
  EXPECT_EQ(held_by(a().id), std::vector<Bytes32>{id_of(1)});
  EXPECT_EQ(expiry_entries_of(id_of(1)), std::vector<std::uint64_t>{expiry});
  EXPECT_EQ(live_relic_bucket(), bucket_before + 2'500'000);
  expect_supply_whole();
}

TEST_F(RelicMintRules, EachBoundIsRefusedJustPastItAndAcceptedOnIt) {
  ok(a(), {Action(unbacked(id_of(200)))});  // a root whose label is not the collection label
  struct Case {
    const char* what;
    std::function<void(RelicMintAction&)> edit;
    std::optional<TesmirError> want;  // nothing: accepted
  };
  // The edits are functions because they must read `now` when their case runs. A send moves the
  // clock 7 seconds on before it applies, so now + 7 is the second of the mint itself. An expiry
  // equal to that second is refused, and one 6'311'520'000 seconds after it is still accepted.
  const std::vector<Case> cases = {
      {"expiry at the chain time", [this](auto& m) { m.expiry_at = static_cast<std::uint64_t>(now) + 7; },
       TesmirError::RelicBadExpiry()},
      {"expiry at the longest horizon",
       [this](auto& m) { m.expiry_at = static_cast<std::uint64_t>(now) + 7 + 6'311'520'000; }, std::nullopt},
      {"expiry past the longest horizon",
       [this](auto& m) { m.expiry_at = static_cast<std::uint64_t>(now) + 7 + 6'311'520'001; },
       TesmirError::RelicBadExpiry()},
      {"no expiry", [](auto& m) { m.expiry_at = 0; }, std::nullopt},
      {"empty label", [](auto& m) { m.denomination = ""; }, TesmirError::RelicDenominationCharset(ErrorText(""))},
      {"64-byte label passes the length test", [](auto& m) { m.denomination = std::string(64, 'a'); },
       TesmirError::RelicDenominationNotSealed(
           ErrorText(std::string(64, 'a')), std::vector<std::string>{"testnet", "parity-test-relic", "assembly-test"})},
      {"the collection label before governance adds it", [](auto& m) { m.denomination = "collection/v1"; },
       TesmirError::RelicDenominationNotSealed(
           ErrorText("collection/v1"), std::vector<std::string>{"testnet", "parity-test-relic", "assembly-test"})},
      {"a collection root under another label", [](auto& m) { m.collection_id = id_of(200); },
       TesmirError::RelicCollectionInvalid()},
      {"royalty at the cap", [this](auto& m) { m.royalty_bps = 2'500; m.royalty_recipient = c().id; }, std::nullopt},
      {"media one byte too long",
       [](auto& m) { m.media = {MediaRef{1, SchemeTaggedHash{1, filled(0x11)}, 10'241, MediaRetention::Ephemeral}}; },
       TesmirError::RelicMediaOversized()},
  };
  // A new relic id for each case, 1 to 10, keeps a mint accepted earlier in the table from causing
  // a refusal later in it. Id 200 is taken by the root above.
  std::uint8_t n = 1;
  for (const auto& k : cases) {
    RelicMintAction m = unbacked(id_of(n++));
    k.edit(m);
    auto r = send(a(), {Action(m)});
    if (!k.want) {
      EXPECT_TRUE(r) << k.what << ": " << r.error().message();
      continue;
    }
    // An ASSERT, because the next line reads the error, and a mint that was wrongly accepted has
    // none.
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error(), *k.want) << k.what << ": " << r.error().message();
  }
}

// Checks both uniqueness rules twice over: inside one transaction, where the second action must
// see what the first has just done, and, for editions, against a mint already stored.
TEST_F(RelicMintRules, EditionsAreUniquePerCollectionAndReferencesSingleUse) {
  // Adds the collection label to the registry directly. Without it the root mint below would be
  // refused as an unsealed denomination, as the table of bounds shows.
  put_meta("relic_denominations", R"(["collection/v1","testnet"])");
  RelicMintAction root = unbacked(id_of(1));
  root.denomination = "collection/v1";
  ok(a(), {Action(root)});
  RelicMintAction first = unbacked(id_of(2));
  first.collection_id = id_of(1);
  first.edition = Edition{1, 10};
  RelicMintAction again = unbacked(id_of(3));
  again.collection_id = id_of(1);
  again.edition = Edition{1, 10};
  // The second action is refused and takes the first down with it. That is why relic 2 can be
  // minted on its own straight afterwards under the same id and edition.
  auto in_one = send(a(), {Action(first), Action(again)});
  ASSERT_FALSE(in_one);
  EXPECT_EQ(in_one.error(), TesmirError::RelicEditionConflict());
  ok(a(), {Action(first)});
  auto later = send(a(), {Action(again)});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), TesmirError::RelicEditionConflict());
  // The same relic id with edition 2 of 10 goes through, which shows that the refusals were about
  // the edition number and not about the relic or its collection.
  again.edition = Edition{2, 10};
  ok(a(), {Action(again)});

  // A require-match recipient takes one relic per reference.
  put_meta("receive_policies", R"({"1":"auto_accept","2":"offer_only","3":"invoice_only","4":"require_match"})");
  SetReceivePolicy match;
  // Policy 4 is "require_match" in the table written just above, so B now takes a relic only
  // against a payment reference.
  match.new_policy = 4;
  match.matched_disposition = 0;
  ok(b(), {Action(match)});
  RelicMintAction m1 = unbacked(id_of(4)), m2 = unbacked(id_of(5));
  m1.recipient = m2.recipient = b().id;
  m1.payment_reference = m2.payment_reference = filled(0x42);
  // Both mints carry the reference 0x42 repeated, so the second finds it used up by the first. The
  // refusal undoes both, the use of the reference included, and so m1 alone is accepted next.
  auto twice = send(a(), {Action(m1), Action(m2)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), TesmirError::RequireMatchReferenceExhausted());
  ok(a(), {Action(m1)});
  EXPECT_EQ(relic(id_of(4)).holder, b().id.to_b58());
}

// A scheme list that cannot be read must not be taken for a list that lacks the scheme. The first
// is a storage failure and says nothing about whether the mint is valid.
TEST_F(RelicMintRules, AFailedReadOfTheHashSchemesIsAStoreErrorNotAnUnknownScheme) {
  RelicMintAction m = unbacked(id_of(1));
  m.content_hash = SchemeTaggedHash{1, filled(0x33)};
  // The fault is narrowed to a single key of the meta tree. Other reads return nullopt and work as
  // usual, so the error can only come from the scheme lookup.
  w.db->set_store_fault(state::StoreFault{{}, [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (t == state::Tree::meta && k == "hash_schemes") return std::string("disk on fire");
    return std::nullopt;
  }});
  auto r = send(a(), {Action(m)});
  // The fault is lifted before the checks, and the same mint with the same id then succeeds. So
  // the failed attempt left no relic behind and the mint itself was sound.
  w.db->set_store_fault(state::StoreFault{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name(), "Storage") << r.error().message();
  ok(a(), {Action(m)}, 1);
}

// Pins the digests to literal values. The other tests find offers by calling these same functions,
// so a changed tag or field order would still agree with itself there; only fixed text shows the
// change.
TEST_F(RelicMintRules, OfferIdsAndTheMediaDigestArePinnedVectors) {
  TxId tx;
  tx.bytes = filled(0x01);
  const Bytes32 relic_id = filled(0x02);
  // BLAKE3(tx ‖ tag ‖ relic), the tags 16 and 20 bytes long.
  EXPECT_EQ(crypto::hex_encode(relic_mint_offer_id(tx, relic_id)),
            "30d155537269d2507954159f383c32874d7bd144ea4975ebfb7fd286ca01f6db");
  EXPECT_EQ(crypto::hex_encode(relic_transfer_offer_id(tx, relic_id)),
            "c8dd9a8d8520712a8d7e4d0826fa355b85b01fa4ab0b59c1016d2e706c75a418");
  // The size of 10'240 is the accepted side of the media limit; the table of bounds refuses
  // 10'241. The mint at the end of this test is what shows that it is accepted.
  const MediaRef one{1, SchemeTaggedHash{1, filled(0x11)}, 10'240, MediaRetention::Ephemeral};
  const Bytes32 chain = relic_media_chain_hash(std::vector<MediaRef>{one});
  EXPECT_EQ(crypto::hex_encode(chain), "10c5af7388f592eb9674df6954c08bf187e549fdc7ca54f3ee7b31740513c5b1");
  // With no media the result is 32 zero bytes, a case of its own and not the BLAKE3 digest of
  // empty input.
  EXPECT_EQ(relic_media_chain_hash({}), Bytes32{});
  // The same digest is what a mint stores.
  RelicMintAction m = unbacked(id_of(1));
  m.media = {one};
  ok(a(), {Action(m)});
  EXPECT_EQ(relic(id_of(1)).media_chain_hash, chain);
}

// Goes through the ways a relic can reach a recipient: parked as an offer while the sender stays
// holder, moved at once to an existing account, and moved at once to an id that has no account
// yet.
TEST_F(RelicMintRules, OffersOnlyWhereTheRecipientAsksForThem) {
  policy(b(), 2);
  RelicMintAction to_b = unbacked(id_of(1));
  to_b.recipient = b().id;
  ok(a(), {Action(to_b)});
  const Timestamp minted = now;
  // The offer id is derived from the transaction that made the offer, so it has to be worked out
  // before another transaction replaces `last`.
  const auto parked = offer(relic_mint_offer_id(last.tx_id, id_of(1)));
  EXPECT_EQ(parked.status, RelicOfferStatus::Pending);
  // The default window is 2'592'000 seconds, which is 30 days of 86'400, counted from the second
  // of the mint.
  EXPECT_EQ(parked.expires_at, static_cast<std::uint64_t>(minted) + 2'592'000);
  EXPECT_EQ(relic(id_of(1)).holder, a().id.to_b58());

  // To an auto-accepting account, and to an id no account has yet, the relic moves at once.
  policy(b(), 1);
  ok(a(), {Action(unbacked(id_of(2)))});
  ok(a(), {offer_to(id_of(2), c().id)});
  // The outer dereference unwraps the store's result and the inner optional is what is tested. No
  // offer record exists under the id an offer from this transaction would have had.
  EXPECT_FALSE(*state::get_relic_offer(*w.db, relic_transfer_offer_id(last.tx_id, id_of(2))));
  EXPECT_EQ(relic(id_of(2)).holder, c().id.to_b58());
  const AccountId nobody = fresh_id(1);
  ASSERT_FALSE(*w.db->get_account(nobody));
  ok(c(), {offer_to(id_of(2), nobody)});
  EXPECT_FALSE(*state::get_relic_offer(*w.db, relic_transfer_offer_id(last.tx_id, id_of(2))));
  // Delivering the relic opened the recipient's account. The holder lists that follow show it left
  // C's index and entered the new one, while relic 1, whose offer to B was not accepted, is still
  // A's.
  EXPECT_TRUE(*w.db->get_account(nobody));
  EXPECT_EQ(held_by(c().id), std::vector<Bytes32>{});
  EXPECT_EQ(held_by(nobody), std::vector<Bytes32>{id_of(2)});
  EXPECT_EQ(held_by(a().id), std::vector<Bytes32>{id_of(1)});
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class RelicOffersRules : public RelicWorld {};

// Fixes the end of the window as exclusive: an offer made at second t with a window of 100 can no
// longer be accepted or declined at t + 100.
TEST_F(RelicOffersRules, AtTheEndOfTheWindowTheOfferIsGoneForBothSides) {
  policy(b(), 2);
  ok(a(), {Action(unbacked(id_of(1)))});
  ok(a(), {offer_to(id_of(1), b().id, 1)});  // the shortest window
  const Bytes32 shortest = relic_transfer_offer_id(last.tx_id, id_of(1));
  EXPECT_EQ(offer(shortest).expires_at, static_cast<std::uint64_t>(now) + 1);
  // One second later the clock equals expires_at, and that is already enough for the offer to be
  // stored as Lapsed.
  tick(1);
  EXPECT_EQ(offer(shortest).status, RelicOfferStatus::Lapsed);

  constexpr std::uint64_t kWindow = 100;
  ok(a(), {offer_to(id_of(1), b().id, kWindow)});
  const Timestamp made = now;
  const Bytes32 oid = relic_transfer_offer_id(last.tx_id, id_of(1));
  // Both answers are sent for the same second, made + 100. The offer lapses inside the refused
  // transaction, so that change is dropped with the rest, and the second answer meets the same
  // stored state as the first.
  for (Action act : {Action(AcceptRelicTransfer{oid}), Action(DeclineRelicTransfer{oid})}) {
    auto r = send_at(b(), {act}, made + static_cast<Timestamp>(kWindow));
    ASSERT_FALSE(r) << act.verb_name();
    EXPECT_EQ(r.error(), TesmirError::RelicOfferNotPending()) << act.verb_name();
  }
  // Both were refused, so nothing of theirs stayed; a new offer at that second is accepted.
  EXPECT_EQ(offer(oid).status, RelicOfferStatus::Pending);
  // The zero step keeps the clock at the second of the refusals. This transaction succeeds, so the
  // lapse it triggers is kept: the old offer becomes Lapsed and no longer blocks the new one.
  ok(a(), {offer_to(id_of(1), b().id)}, 0);
  EXPECT_EQ(offer(oid).status, RelicOfferStatus::Lapsed);
  EXPECT_EQ(offer(relic_transfer_offer_id(last.tx_id, id_of(1))).status, RelicOfferStatus::Pending);
}

// Shows what the accept and decline handlers check for themselves. The sweep normally lapses a
// late offer before they see it, so it is replaced here by one that does nothing.
TEST_F(RelicOffersRules, WithoutTheLapseTheHandlersAloneDeclineButDoNotAcceptALateOffer) {
  policy(b(), 2);
  ok(a(), {Action(unbacked(id_of(1)))});
  ok(a(), {offer_to(id_of(1), b().id, 10)});
  const Bytes32 oid = relic_transfer_offer_id(last.tx_id, id_of(1));
  ASSERT_TRUE(w.engine->override_sweep("relic_offer_lapse", [](const SweepArgs&) -> Result<void> { return {}; }));
  // The offer had a window of 10 seconds and this comes 20 later, still stored as Pending. Accept
  // compares the time itself and answers with its own expiry message, not the not-pending error
  // seen with the sweep running.
  auto accept = send(b(), {Action(AcceptRelicTransfer{oid})}, 20);
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().message(), "Relic offer has expired");
  // Decline makes no check of the time, so the late offer ends as Declined and the relic no longer
  // has a pending offer.
  ok(b(), {Action(DeclineRelicTransfer{oid})});
  EXPECT_EQ(offer(oid).status, RelicOfferStatus::Declined);
  EXPECT_FALSE(*state::has_pending_relic_offer(*w.db, id_of(1)));
  w.engine->clear_sweep_overrides();
}

// ---------------------------------------------------------------------------------------

class RelicMeltRules : public RelicWorld {};

// Puts on one encumbrance at a time and takes it off again before the next, so each refusal can
// have only one cause. The melt that follows is then checked down to the text of the stub.
TEST_F(RelicMeltRules, EncumbrancesAreRefusedFirstThenTheHolderMeltsToTheExactStub) {
  shifted_days = 50;
  genesis_days_ago(shifted_days);
  const std::uint64_t expiry = static_cast<std::uint64_t>(now) + 100'000;
  RelicMintAction m = backed(id_of(1), 2'500'000, expiry);
  m.recipient = b().id;
  m.expiry_payee = ExpiryPayee::Clawback;
  ok(a(), {Action(m)});
  policy(c(), 2);

  const auto melt = [&](const DevKey& who) { return send(who, {Action(RelicMelt{id_of(1)})}); };
  // A pending offer.
  ok(b(), {offer_to(id_of(1), c().id)});
  const Bytes32 oid = relic_transfer_offer_id(last.tx_id, id_of(1));
  auto pending = melt(b());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), TesmirError::RelicMeltTransferPending());
  // The decline clears the offer; otherwise the revocation case below could be refused for the
  // offer instead.
  ok(c(), {Action(DeclineRelicTransfer{oid})});
  // An armed revocation, named by its effective day.
  const std::uint64_t d = today();
  // The arming is written straight into the store with today's day number d. The refusal must then
  // name d + 365, the day on which the revocation takes effect.
  const Bytes armed = records::ArmedRevocation{d, filled(9)}.encode();
  put_meta(records::relic_revocation_armed_key(id_of(1)), std::string(armed.begin(), armed.end()));
  auto under_review = melt(b());
  ASSERT_FALSE(under_review);
  EXPECT_EQ(under_review.error(), TesmirError::RelicMeltRevocationArmed(d + 365));
  put_meta(records::relic_revocation_armed_key(id_of(1)), "");
  // A listing refuses even a sender that is not the holder: the encumbrance comes first.
  ok(b(), {Action(RelicListForSale{id_of(1), 10, std::nullopt, std::nullopt})});
  const Bytes32 sale = records::relic_sale_id(last.tx_id, 0);
  // A is not the holder, yet gets the same error as B. A holder check placed ahead of the
  // encumbrance check would change the answer for A.
  for (const DevKey* who : {&a(), &b()}) {
    auto listed = melt(*who);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), TesmirError::RelicSaleExists());
  }
  ok(b(), {Action(RelicCancelSale{sale})});

  const Balance holder_before = w.balance_of(b().id);
  ok(b(), {Action(RelicMelt{id_of(1)})});
  // The whole backing goes to the holder B, although A funded it and the expiry payee is Clawback.
  // That choice governs expiry, not a melt.
  EXPECT_EQ(w.balance_of(b().id), holder_before + 2'500'000);
  const records::RelicRecord stub = relic(id_of(1));
  const json::Value doc = document(stub);
  EXPECT_EQ(doc.as_object().size(), 37u);
  // Searches the raw text, because the order of the members inside the stub is part of what is
  // pinned, and looking members up in a parsed document would not show it.
  EXPECT_NE(stub.serialize().find(R"("status":{"TerminalStub":{"compacted_at":)" + std::to_string(now) +
                                  R"(,"content_hash":null,"was_melted":true,"final_holder":")" + b().id.to_b58() +
                                  R"(","amount_paid":2500000,"batch_id":null}})"),
            std::string::npos)
      << stub.serialize();
  // Compaction blanks these members but keeps them in the document, which is why the count is
  // still 37. The former holder survives only as final_holder inside the status.
  for (const char* empty : {"minter", "holder", "denomination", "tx_id"}) EXPECT_EQ(member(doc, empty), "\"\"") << empty;
  EXPECT_EQ(member(doc, "backing"), "\"Unbacked\"");
  EXPECT_EQ(stub.expiry_payee, ExpiryPayee::Clawback);
  EXPECT_EQ(held_by(b().id), std::vector<Bytes32>{});
  EXPECT_TRUE(expiry_entries_of(id_of(1)).empty());
  expect_supply_whole();
}

// A real melt leaves a stub whose backing is Unbacked. Here the status alone is changed to Melted
// and the 1,000 stays entombed, a state the supply walk must report as an error and not add up.
TEST_F(RelicMeltRules, ABackedRelicLeftMeltedFailsTheSupplyWalk) {
  ok(a(), {Action(backed(id_of(1), 1'000))});
  records::RelicRecord left = relic(id_of(1));
  left.status = rs::Melted{static_cast<std::uint64_t>(now)};
  ASSERT_TRUE(state::put_relic(*w.db, left));
  auto walk = walk_supply_totals(*w.db);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().name(), "RelicTerminalStillBacked") << walk.error().message();
}

// ---------------------------------------------------------------------------------------

class RelicExpiryRules : public RelicWorld {
 protected:
  // A Backed Live relic written as a fixture, so that holder and funder can be any text.
  void fixture(const Bytes32& id, std::uint64_t expiry, const AccountId& holder, const AccountId& funder,
               ExpiryPayee payee, u128 amount = 2'500'000) {
    // The value comes out of A through a real mint, then the record is pointed elsewhere.
    RelicMintAction m = backed(id, amount, expiry);
    // A real mint takes the amount out of A's balance, so the supply totals still hold once the
    // holder and funder have been rewritten.
    ok(a(), {Action(m)});
    records::RelicRecord r = relic(id);
    // The index entry has to go while r.holder still names the old holder, because it is looked up
    // by that text. Overwriting the field first would leave the relic listed under A.
    ASSERT_TRUE(state::unindex_relic_holder(*w.db, r.holder, id));
    r.holder = holder.to_b58();
    r.funder = funder.to_b58();
    r.expiry_payee = payee;
    ASSERT_TRUE(state::put_relic(*w.db, r));
  }
};

// Under Gift the holder is paid, or the funder if the holder's account could not release the
// value. Under Clawback only the funder counts. Relic 5 shows the difference: its holder B could
// be paid, but B receives just the 3,000 of relic 3 and the 5,000 stays where it is.
TEST_F(RelicExpiryRules, PayeesInTurnAndTheSenderKeepsWhatItIsPaid) {
  // The expiry is fixed once, before the fixtures are minted. Their mints move the clock on, so
  // the tick below works out its step from the current `now` and lands at e + 1.
  const std::uint64_t e = static_cast<std::uint64_t>(now) + 100;
  const AccountId absent = fresh_id(1), zero_key = fresh_id(2), zero_funder = fresh_id(3);
  put_unreleasable(*w.db, zero_key);
  put_unreleasable(*w.db, zero_funder);
  fixture(id_of(1), e, absent, a().id, ExpiryPayee::Gift, 1'000);       // opened, then paid
  fixture(id_of(2), e, c().id, a().id, ExpiryPayee::Gift, 2'000);       // the sender of the tick
  fixture(id_of(3), e, zero_key, b().id, ExpiryPayee::Gift, 3'000);     // the funder instead
  fixture(id_of(4), e, zero_key, zero_funder, ExpiryPayee::Gift, 4'000);  // nobody: stays Live
  fixture(id_of(5), e, b().id, zero_funder, ExpiryPayee::Clawback, 5'000);  // nobody either
  const Balance b_before = w.balance_of(b().id), c_before = w.balance_of(c().id);
  ASSERT_FALSE(*w.db->get_account(absent));
  // Built after the fixtures, so only lines logged from the tick onward are counted.
  Logs logs;
  tick(static_cast<Timestamp>(e) - now + 1);
  EXPECT_EQ(w.balance_of(absent), 1'000u);
  // C sends the transaction during which it is also paid. The exact gain of 2,000 shows that
  // handling the sender's own account does not overwrite the payment.
  EXPECT_EQ(w.balance_of(c().id), c_before + 2'000);
  EXPECT_EQ(w.balance_of(b().id), b_before + 3'000);
  for (std::uint8_t n : {1, 2, 3}) EXPECT_TRUE(std::holds_alternative<rs::TerminalStub>(relic(id_of(n)).status));
  for (std::uint8_t n : {4, 5}) EXPECT_TRUE(std::holds_alternative<rs::Live>(relic(id_of(n)).status));
  const auto warned = logs.with("relic expiry skipped");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(crypto::hex_encode(id_of(4))), std::string::npos);
  EXPECT_NE(warned[1].find(crypto::hex_encode(id_of(5))), std::string::npos);
  // Relics 4 and 5 are still Live with 9,000 velkins between them, so that value must remain in
  // the bucket as well as in the records.
  EXPECT_EQ(live_relic_bucket(), entombed_in_live_funded_relics());
  // The stranded relics stay counted and the chain goes on, warning once each.
  tick(5);
  tick(5);
  // Still two lines after two more ticks: a relic nobody can be paid for is reported once and not
  // at each later transaction.
  EXPECT_EQ(logs.with("relic expiry skipped").size(), 2u);
  expect_supply_whole();
}

// Settlement order has to follow the ids and not the order of minting, so that it depends only on
// stored state. The warnings serve as the visible trace of that order.
TEST_F(RelicExpiryRules, RelicsDueInOneSecondAreSettledInIdOrder) {
  const std::uint64_t e = static_cast<std::uint64_t>(now) + 100;
  const AccountId zero_key = fresh_id(2);
  put_unreleasable(*w.db, zero_key);
  // Minted in the reverse of their id order; neither can be paid, so each logs its warning.
  Bytes32 high = id_of(1), low = id_of(1);
  // The two ids differ in their second byte only, 0xF0 against 0x01. That byte alone decides the
  // order, and the higher id is minted first so that mint order would give the opposite result.
  high[1] = 0xF0;
  low[1] = 0x01;
  fixture(high, e, zero_key, zero_key, ExpiryPayee::Clawback);
  fixture(low, e, zero_key, zero_key, ExpiryPayee::Clawback);
  Logs logs;
  tick(static_cast<Timestamp>(e) - now + 1);
  const auto warned = logs.with("relic expiry skipped");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(crypto::hex_encode(low)), std::string::npos);
  EXPECT_NE(warned[1].find(crypto::hex_encode(high)), std::string::npos);
}

// ---------------------------------------------------------------------------------------

class RelicDenominationsRules : public RelicWorld {
 protected:
  void SetUp() override {
    RelicWorld::SetUp();
    // Makes A the governance authority, so that changes sent through set() are allowed and the
    // same action from B is refused.
    put_meta("governance_authority", a().id.to_b58());
  }
  Result<void> set(std::string label, bool allowed) {
    return send(a(), {Action(GovernanceRelicDenominationSet{std::move(label), allowed})});
  }
};

// Repeating an addition, or removing a label that is not there, succeeds and leaves the text as it
// was. Removing the last label is refused.
TEST_F(RelicDenominationsRules, RewritesAreIdempotentAndTheRegistryNeverEmpties) {
  // The expected text is in sorted order, with the new label between the sealed ones and not at
  // the end. Comparing the whole string would also show a duplicate.
  constexpr std::string_view kFour = R"(["assembly-test","collection/v1","parity-test-relic","testnet"])";
  ASSERT_TRUE(set("collection/v1", true));
  EXPECT_EQ(meta("relic_denominations"), kFour);
  ASSERT_TRUE(set("collection/v1", true));
  EXPECT_EQ(meta("relic_denominations"), kFour);
  ASSERT_TRUE(set("never-there", false));
  EXPECT_EQ(meta("relic_denominations"), kFour);
  // Now a collection can be rooted.
  RelicMintAction root = unbacked(id_of(1));
  root.denomination = "collection/v1";
  ok(a(), {Action(root)});

  auto stranger = send(b(), {Action(GovernanceRelicDenominationSet{"x", true})});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::GovernanceAuthorityMismatch());
  // 65 characters is one past the limit, and the error carries both numbers: the 64 allowed and
  // the 65 given.
  auto long_label = set(std::string(65, 'a'), true);
  ASSERT_FALSE(long_label);
  EXPECT_EQ(long_label.error(), TesmirError::PersistedFieldTooLong("denomination", 64, 65));

  put_meta("relic_denominations", R"(["testnet"])");
  auto last_one = set("testnet", false);
  ASSERT_FALSE(last_one);
  EXPECT_EQ(last_one.error(), TesmirError::RelicDenominationRegistryEmpty());
  EXPECT_EQ(meta("relic_denominations"), R"(["testnet"])");
  // A stored empty list reads, and the writer starts from the sealed list.
  put_meta("relic_denominations", "[]");
  ASSERT_TRUE(set("collection/v1", true));
  EXPECT_EQ(meta("relic_denominations"), kFour);
}

// ---------------------------------------------------------------------------------------

class RelicMarketRules : public RelicWorld {
 protected:
  // Lists a relic A holds, with the royalty terms written straight into its record.
  Bytes32 listed(std::uint8_t n, std::uint64_t ask, std::optional<std::uint16_t> bps, const AccountId& recipient,
                 std::optional<std::uint64_t> expires_at = std::nullopt) {
    // The relic is minted plainly and the royalty is then written into its record, so a test can
    // use rates such as 10'001 without passing the mint's own checks. The listing comes last, so
    // it is made on the altered record.
    ok(a(), {Action(unbacked(id_of(n)))});
    records::RelicRecord r = relic(id_of(n));
    r.royalty_bps = bps;
    r.royalty_recipient = recipient.bytes;
    // EXPECT and not ASSERT, because this helper returns a value and ASSERT may only be used where
    // the function returns void.
    EXPECT_TRUE(state::put_relic(*w.db, r));
    ok(a(), {Action(RelicListForSale{id_of(n), ask, expires_at, std::nullopt})});
    return records::relic_sale_id(last.tx_id, 0);
  }
};

TEST_F(RelicMarketRules, RoyaltiesAtTheCapAndPastItAndTheExactCustodyRecord) {
  // 10'000 basis points is the whole price: 5,000 × 10,000 / 10,000 = 5,000 goes to C, and the
  // seller's balance does not change.
  const Bytes32 whole = listed(1, 5'000, 10'000, c().id);
  const Balance seller = w.balance_of(a().id), roy = w.balance_of(c().id);
  ok(b(), {Action(RelicBuy{whole, std::nullopt})});
  EXPECT_EQ(w.balance_of(a().id), seller);
  EXPECT_EQ(w.balance_of(c().id), roy + 5'000);
  EXPECT_EQ(meta(records::relic_custody_key(last.tx_id.bytes, 0)),
            R"({"transaction_id":)" + ints(last.tx_id.bytes) + R"(,"action_index":0,"relic_id":)" + ints(id_of(1)) +
                R"(,"previous_holder":")" + a().id.to_b58() + R"(","holder":")" + b().id.to_b58() +
                R"(","occurred_at":)" + std::to_string(now) + R"(,"reason":"sale"})");

  // One basis point more can still be listed. The rate is refused when somebody tries to buy.
  const Bytes32 past = listed(2, 5'000, 10'001, c().id);
  auto over = send(b(), {Action(RelicBuy{past, std::nullopt})});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TesmirError::RelicRoyaltyExceedsMax());
  expect_supply_whole();
}

// A quarter of 1,200 is 300, so the purchase would cost C 900 net, less than the 1,000 it has. It
// is refused all the same, because the full 1,200 must be there before any royalty is paid back.
TEST_F(RelicMarketRules, ARoyaltyRecipientBuyingPaysTheWholeAskUpFront) {
  // C keeps 1,000 velkins; the ask is 1,200, of which 25% would come back to it.
  const Balance keep = 1'000;
  Transfer t;
  t.to = a().id;
  t.amount = w.balance_of(c().id) - keep;
  ok(c(), {Action(t)});
  // Checks the premise exactly: if C were left with 1,200 or more, the purchase would not test the
  // rule.
  ASSERT_EQ(w.balance_of(c().id), keep);
  const Bytes32 sale = listed(1, 1'200, 2'500, c().id);
  auto r = send(c(), {Action(RelicBuy{sale, std::nullopt})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name(), "InsufficientBalance") << r.error().message();
  EXPECT_EQ(relic(id_of(1)).holder, a().id.to_b58());
}

// Collects the reasons a listed relic may still not be sold: the end of the listing, the relic's
// transfer policy and the buyer's own account settings.
TEST_F(RelicMarketRules, ListingAndPurchaseTimesPoliciesAndBuyers) {
  const std::uint64_t x = static_cast<std::uint64_t>(now) + 100;
  const Bytes32 timed = listed(1, 10, std::nullopt, c().id, x);
  // A purchase at second x, the listing's expires_at, is too late, while the second listing sells
  // at y - 1. The expiry second is therefore outside the listing.
  auto at_end = send_at(b(), {Action(RelicBuy{timed, std::nullopt})}, static_cast<Timestamp>(x));
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error(), TesmirError::RelicSaleExpired());
  // Taken afresh, because the refused purchase has already moved the clock to x.
  const std::uint64_t y = static_cast<std::uint64_t>(now) + 100;
  const Bytes32 timed2 = listed(2, 10, std::nullopt, c().id, y);
  ASSERT_TRUE(send_at(b(), {Action(RelicBuy{timed2, std::nullopt})}, static_cast<Timestamp>(y) - 1));
  EXPECT_EQ(relic(id_of(2)).holder, b().id.to_b58());

  // A relic that needs its issuer's approval lists, but no purchase moves it.
  ok(a(), {Action(unbacked(id_of(3)))});
  records::RelicRecord approval = relic(id_of(3));
  approval.transfer_policy = RelicTransferPolicy::IssuerApproval;
  ASSERT_TRUE(state::put_relic(*w.db, approval));
  ok(a(), {Action(RelicListForSale{id_of(3), 10, std::nullopt, std::nullopt})});
  const Bytes32 gated = records::relic_sale_id(last.tx_id, 0);
  auto locked = send(b(), {Action(RelicBuy{gated, std::nullopt})});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), TesmirError::RelicTransferLocked());

  // A buyer whose sends wait out a delay cannot complete a purchase.
  ok(a(), {Action(unbacked(id_of(4))), Action(RelicListForSale{id_of(4), 10, std::nullopt, std::nullopt})});
  // The sale id is derived from the transaction and the position of the action in it. The listing
  // is the second action here, after the mint, so its index is 1.
  const Bytes32 plain = records::relic_sale_id(last.tx_id, 1);
  records::Account buyer = **w.db->get_account(b().id);
  buyer.type_k_enabled = true;
  buyer.type_k_delay_secs = 3'600;
  ASSERT_TRUE(w.db->put_account(buyer));
  auto protected_send = send(b(), {Action(RelicBuy{plain, std::nullopt})});
  ASSERT_FALSE(protected_send);
  EXPECT_EQ(protected_send.error().message(), "relic purchase protected-send completion is not implemented");
}

// ---------------------------------------------------------------------------------------

class RelicPledgesRules : public RelicWorld {};

TEST_F(RelicPledgesRules, APoolCannotBeTheBeneficiaryAndSeizureLeavesItsCustodyRecord) {
  ok(a(), {Action(unbacked(id_of(1)))});
  // The pool's account id is the BLAKE3 digest of its label and not something derived from a key,
  // so no signer could act for it as a beneficiary.
  const AccountId pool{crypto::blake3(std::string_view("tesmir:node_rewards_pool:v1"))};
  auto to_pool = send(a(), {Action(RelicPledge{id_of(1), id_of(50), pool, std::nullopt})});
  ASSERT_FALSE(to_pool);
  EXPECT_EQ(to_pool.error().message(), "relic pledge beneficiary must be an authenticating account");
  ok(a(), {Action(RelicPledge{id_of(1), id_of(50), b().id, std::nullopt})});
  ok(b(), {Action(RelicPledgeSeize{id_of(1), std::nullopt})});
  // The record has the same members in the same order as the one a sale leaves. The reason tells
  // the two apart.
  EXPECT_EQ(meta(records::relic_custody_key(last.tx_id.bytes, 0)),
            R"({"transaction_id":)" + ints(last.tx_id.bytes) + R"(,"action_index":0,"relic_id":)" + ints(id_of(1)) +
                R"(,"previous_holder":")" + a().id.to_b58() + R"(","holder":")" + b().id.to_b58() +
                R"(","occurred_at":)" + std::to_string(now) + R"(,"reason":"pledge-seizure"})");
  EXPECT_EQ(held_by(a().id), std::vector<Bytes32>{});
  EXPECT_EQ(held_by(b().id), std::vector<Bytes32>{id_of(1)});
}

// ---------------------------------------------------------------------------------------

class RelicCustodyRules : public RelicWorld {
 protected:
  void SetUp() override {
    RelicWorld::SetUp();
    // The revocation test moves an arming back by up to 365 days, so the chain is given a start
    // further in the past than that.
    shifted_days = 400;
    genesis_days_ago(shifted_days);
    // Each of the three holds a live custody attestation; nobody else does.
    attest_for_scope(*w.db, a().id, AccreditationScope::Custody, 1, 0x30);
    attest_for_scope(*w.db, b().id, AccreditationScope::Custody, 1, 0x40);
    attest_for_scope(*w.db, c().id, AccreditationScope::Custody, 1, 0x50);
  }
  Result<void> revoke(const DevKey& who, const Bytes32& relic, const Bytes32& reason,
                      std::optional<AccountId> successor = std::nullopt) {
    return send(who, {Action(RelicRevoke{relic, reason, std::nullopt, std::nullopt, successor})});
  }
};

// A revocation takes two calls of the same action: the first arms it and leaves the holder as is,
// and one made at least 365 days later moves the relic to the caller. The refusals come first,
// followed by proof that the relic is free of encumbrance afterwards.
TEST_F(RelicCustodyRules, EveryRefusalBeforeTheArmingAndAFreeRelicAfterTheExecution) {
  RelicMintAction m = backed(id_of(1), 2'500'000);
  m.revocable = true;
  ok(a(), {Action(m)});
  const Bytes32 reason = filled(7);
  // A successor is refused before anything else, even for a relic that does not exist.
  auto successor = revoke(b(), id_of(99), reason, c().id);
  ASSERT_FALSE(successor);
  EXPECT_EQ(successor.error(), TesmirError::RelicRevokeSuccessorNotRuled(ErrorText(c().id.to_b58())));
  // A does have a custody attestation from the set-up. It is refused because it already holds the
  // relic, which the end of the message says.
  auto own = revoke(a(), id_of(1), reason);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "relic revocation rejected: " + a().id.to_b58() +
                                       " holds no live Custody accreditation (caller is already the holder)");
  policy(c(), 2);
  ok(a(), {offer_to(id_of(1), c().id)});
  const Bytes32 oid = relic_transfer_offer_id(last.tx_id, id_of(1));
  auto pending = revoke(b(), id_of(1), reason);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), TesmirError::RelicRevokeTransferPending());
  ok(c(), {Action(DeclineRelicTransfer{oid})});
  auto no_reason = revoke(b(), id_of(1), Bytes32{});
  ASSERT_FALSE(no_reason);
  EXPECT_EQ(no_reason.error(), TesmirError::RelicRevokeNoReason());
  // None of the refused attempts may leave an arming behind, or the call below would find one
  // already there instead of making it.
  EXPECT_FALSE(meta(records::relic_revocation_armed_key(id_of(1))));

  ok(b(), {Action(RelicRevoke{id_of(1), reason, std::nullopt, std::nullopt, std::nullopt})});
  const std::uint64_t d = today();
  const auto armed = meta(records::relic_revocation_armed_key(id_of(1)));
  ASSERT_TRUE(armed);
  EXPECT_EQ(Bytes(armed->begin(), armed->end()), (records::ArmedRevocation{d, reason}.encode()));
  // Armed, the holder may not pledge it either.
  auto pledge = send(a(), {Action(RelicPledge{id_of(1), id_of(50), c().id, std::nullopt})});
  ASSERT_FALSE(pledge);
  EXPECT_EQ(pledge.error().message(), "armed relic revocation excludes a new encumbrance");
  // Day d + 364 is one day short; day d + 365 executes.
  const auto armed_days_ago = [&](std::uint64_t days) {
    // Rewrites the arming as if it had been made that many days before d. The days are unsigned,
    // so d must be at least as large as the number taken off or the result would wrap round.
    const Bytes v = records::ArmedRevocation{d - days, reason}.encode();
    put_meta(records::relic_revocation_armed_key(id_of(1)), std::string(v.begin(), v.end()));
  };
  armed_days_ago(364);
  auto soon = revoke(b(), id_of(1), reason);
  ASSERT_FALSE(soon);
  // Armed on day d - 364, it falls due on d - 364 + 365 = d + 1, so today is one day early. The
  // error carries the arming day, the due day and today.
  EXPECT_EQ(soon.error(), TesmirError::RelicRevokeTooSoon(d - 364, d + 1, d));
  armed_days_ago(365);
  ASSERT_TRUE(revoke(b(), id_of(1), reason));
  EXPECT_EQ(relic(id_of(1)).holder, b().id.to_b58());
  EXPECT_EQ(meta(records::relic_revocation_armed_key(id_of(1))), "");
  EXPECT_EQ(held_by(a().id), std::vector<Bytes32>{});
  EXPECT_EQ(held_by(b().id), std::vector<Bytes32>{id_of(1)});

  // The new holder lists, pledges and melts it like any other.
  ok(b(), {Action(RelicListForSale{id_of(1), 10, std::nullopt, std::nullopt})});
  ok(b(), {Action(RelicCancelSale{records::relic_sale_id(last.tx_id, 0)})});
  ok(b(), {Action(RelicPledge{id_of(1), id_of(50), c().id, std::nullopt})});
  ok(c(), {Action(RelicPledgeRelease{id_of(1)})});
  const Balance before = w.balance_of(b().id);
  ok(b(), {Action(RelicMelt{id_of(1)})});
  EXPECT_EQ(w.balance_of(b().id), before + 2'500'000);
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class RelicKeeperVow : public RelicWorld {
 protected:
  // The spaces at the front and the newline at the end are deliberate test input. The digest is
  // taken over the exact stored bytes, so trimming the terms anywhere would break the comparison
  // with BLAKE3 of this text.
  static constexpr std::string_view kTerms = "  I will carry it forward.\n";
  void SetUp() override {
    RelicWorld::SetUp();
    put_meta("vow_terms_v1", kTerms);
  }
  // Builds a vow that passes the extension and terms checks, with terms version 1 and no
  // extension. The gate tests then spoil single fields, and `id` is repeated over the 32 bytes of
  // the vow id.
  RelicPromiseKeeperVow vow(const Bytes32& relic, const AccountId& keeper, VowAct act, std::uint8_t id = 1) {
    return RelicPromiseKeeperVow{filled(id), relic, keeper, act, 1, std::nullopt};
  }
  // Returns the stored bytes undecoded, so the size of the record can be pinned. A failed read is
  // reported here; nullopt alone means no vow is stored for the pair.
  std::optional<Bytes> raw_vow(const Bytes32& relic, const AccountId& keeper) {
    auto v = w.db->get(state::Tree::relic_vows, records::relic_vow_key(relic, keeper));
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
};

// The vow starts with several things wrong at once and they are put right one by one. Each error
// therefore shows which gate comes first: extension, terms version, activation, then keeper.
TEST_F(RelicKeeperVow, TheGatesComeInOrderAndActivationStartsAtItsSecond) {
  ok(a(), {Action(unbacked(id_of(1)))});
  RelicPromiseKeeperVow v = vow(id_of(1), a().id, VowAct::Undertake);
  v.ext = Bytes{1};
  v.terms_version = 0;
  auto ext = send(a(), {Action(v)});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error(), TesmirError::RelicPromiseKeeperVowOpaqueForbidden(1));
  // Present but empty, the extension passes its gate, so the next refusal is about terms version
  // 0.
  v.ext = Bytes{};
  auto version = send(a(), {Action(v)});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), TesmirError::RelicPromiseKeeperVowTermsUnknown(0));
  v.terms_version = 1;
  v.keeper = b().id;  // the keeper check comes after the activation
  auto dormant = send(a(), {Action(v)});
  ASSERT_FALSE(dormant);
  EXPECT_EQ(dormant.error(), TesmirError::FeatureNotActive(ErrorText("v2_relic_promise_keeper_vow")));
  // The send lands on now + 7, exactly the activation second, so the feature is already on and the
  // refusal moves to the keeper, who is B while A signs.
  put_meta("relic_promise_keeper_vow_activation_ts", std::to_string(now + 7));
  auto other = send(a(), {Action(v)});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TesmirError::RelicPromiseKeeperVowSenderNotKeeper());
  // Now the send lands one second short of the activation at now + 8 and is refused. The step of 1
  // after it reaches that second, and the vow is accepted.
  put_meta("relic_promise_keeper_vow_activation_ts", std::to_string(now + 8));
  auto early = send(a(), {Action(vow(id_of(1), a().id, VowAct::Undertake))}, 7);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().name(), "FeatureNotActive");
  ok(a(), {Action(vow(id_of(1), a().id, VowAct::Undertake))}, 1);
}

TEST_F(RelicKeeperVow, AnUndertakingAndItsReleaseAreTheFixedRecords) {
  put_meta("relic_promise_keeper_vow_activation_ts", std::to_string(kGenesisTs));
  ok(a(), {Action(backed(id_of(1), 2'500'000))});
  // B vows while A holds the relic, so the keeper need not be the holder.
  ok(b(), {Action(vow(id_of(1), b().id, VowAct::Undertake, 5))});
  const Timestamp undertaken = now;
  auto stored = raw_vow(id_of(1), b().id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 142u);
  // The index entry carries its information in the key, which puts the keeper before the relic.
  // Its value is empty, and presence alone counts.
  auto index = w.db->get(state::Tree::relic_vow_keeper_index, records::relic_vow_keeper_index_key(b().id, id_of(1)));
  ASSERT_TRUE(index && *index);
  EXPECT_TRUE((*index)->empty());
  auto rec = *state::get_relic_vow(*w.db, id_of(1), b().id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->terms_digest, crypto::blake3(kTerms));
  EXPECT_EQ(rec->undertaken_at, undertaken);
  // A different vow id does not help: the vow is stored under relic and keeper, so a second
  // undertaking by B meets the standing one.
  auto again = send(b(), {Action(vow(id_of(1), b().id, VowAct::Undertake, 6))});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("(standing)"), std::string::npos) << again.error().message();

  ok(a(), {Action(RelicMelt{id_of(1)})});
  const Timestamp melted = now;
  auto late = send(c(), {Action(vow(id_of(1), c().id, VowAct::Undertake))});
  ASSERT_FALSE(late);
  // The refusal quotes the relic's status in full, so the time of the melt is saved beforehand;
  // the refused send moves the clock past it.
  EXPECT_EQ(late.error(), TesmirError::RelicPromiseKeeperVowRelicUnavailable(
                              ErrorText(crypto::hex_encode(id_of(1))),
                              ErrorText("not Live (TerminalStub { compacted_at: " + std::to_string(melted) +
                                        ", content_hash: None, was_melted: true, final_holder: Some(\"" +
                                        a().id.to_b58() + "\"), amount_paid: Some(2500000), batch_id: None })")));
  // A release stands whatever became of the relic, and keeps the undertaking's id.
  ok(b(), {Action(vow(id_of(1), b().id, VowAct::Release, 9))});
  stored = raw_vow(id_of(1), b().id);
  ASSERT_TRUE(stored);
  // The record is 40 bytes longer than the undertaking, now that it also carries the id and time
  // of the release.
  EXPECT_EQ(stored->size(), 182u);
  rec = *state::get_relic_vow(*w.db, id_of(1), b().id);
  ASSERT_TRUE(rec);
  // The release was sent with id 9, but vow_id remains 5 from the undertaking. The 9 is kept
  // inside the Released status.
  EXPECT_EQ(rec->vow_id, filled(5));
  const auto* released = std::get_if<records::vow_status::Released>(&rec->status);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->release_vow_id, filled(9));
  EXPECT_EQ(released->released_at, now);
  auto twice = send(b(), {Action(vow(id_of(1), b().id, VowAct::Release, 10))});
  ASSERT_FALSE(twice);
  // The refused second release moved the clock on by 7 seconds, so the time of the first one is
  // now - 7.
  EXPECT_NE(twice.error().message().find("(already released at " + std::to_string(now - 7) + ")"), std::string::npos)
      << twice.error().message();
}

// ---------------------------------------------------------------------------------------

// The development genesis as born: the relic verbs it holds back stay held back.
class RelicSecretsOnGenesis : public ::testing::Test {
 protected:
  World w;
};

TEST_F(RelicSecretsOnGenesis, TheHeldBackVerbsAreRefusedByTheirBreakers) {
  const DevKey& a = w.keys[0];
  // The actions are default-built, with no usable relic or other content. They can still show the
  // breaker, because it has to answer before a handler looks at any field.
  const std::vector<Action> held = {
      Action(RelicMutateCommit{}), Action(RelicMutate{}),   Action(RelicFossilize{}),   Action(RelicDeploy{}),
      Action(RelicRecall{}),       Action(RelicDraw{}),     Action(RelicTopUp{}),       Action(RelicAssemble{}),
      Action(RelicDisassemble{}),  Action(RelicSecretCommit{}), Action(RelicSecretReveal{}), Action(RelicAssertClaim{}),
      Action(RelicReclaimStranded{}), Action(RelicPromiseKeeperVow{}),
  };
  Timestamp at = kGenesisTs + 100;
  for (const Action& act : held) {
    // Each transaction gets a second of its own, starting 101 seconds after genesis.
    Transaction t = w.tx(a, {act}, ++at);
    t.sender_public_key = a.public_key;
    auto r = apply_transaction(*w.engine, t);
    ASSERT_FALSE(r) << act.verb_name();
    EXPECT_EQ(r.error(), TesmirError::FeatureNotActive(ErrorText(std::string(act.verb_name()) + " disabled by governance")))
        << r.error().message();
  }
}

class RelicSecretsPastTheBreaker : public RelicWorld {};

TEST_F(RelicSecretsPastTheBreaker, AReservedVerbRefusesItsSocketThenItself) {
  // The relic exists and A holds it, so the refusals below cannot be put down to a missing relic
  // or a wrong sender.
  ok(a(), {Action(unbacked(id_of(1)))});
  // The three extension bytes are refused first, and the error reports their count. With no
  // extension the same verb gets as far as saying that it is not implemented.
  auto ext = send(a(), {Action(RelicDeploy{id_of(1), b().id, 10, Bytes{1, 2, 3}})});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error(), TesmirError::ReservedVerbExtensionForbidden("RelicDeploy", 3));
  auto bare = send(a(), {Action(RelicDeploy{id_of(1), b().id, 10, std::nullopt})});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), TesmirError::RelicNotYetImplemented());
}

}  // namespace relic_rules_cases
}  // namespace
}  // namespace tesmir::engine::testing
