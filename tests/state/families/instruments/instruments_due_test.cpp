// The instrument sweeps that read the due filing against the literal walks of every tree:
// random histories of invoices, credit lines, deposits and conditional payments, with oracle
// prices moving, applied to two copies of the development genesis, one of them walking every
// tree. Both must refuse the same transactions and end every one with the same records and
// state root; the filing must be exactly what the stored records call for; and the supply and
// the position index must equal their full recomputation throughout.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "core/actions/instruments.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/engine/due_indexes.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"

namespace tesmir::engine::testing {
namespace instruments_due_tests {

namespace {

using state::ByteView;

using state::InstrumentDue;


using Filing = std::tuple<int, std::uint64_t, Bytes32>;

// What the stored records call for, computed from the record trees alone.
std::set<Filing> expected_filings(const state::StateDb& db) {
  // Five kinds of filing come out of four record trees. A row that fails to decode adds nothing,
  // and a scan that fails is recorded as a test failure while the function still returns what it
  // has gathered.
  std::set<Filing> out;
  auto each = [&](state::Tree t, auto&& f) {
    EXPECT_TRUE(db.scan_prefix(t, {}, [&](ByteView, ByteView v) {
      f(v);
      return true;
    }));
  };
  each(state::Tree::invoices, [&](ByteView v) {
    auto r = wire::decode<records::InvoiceRecord>(v);
    if (r && r->status == records::InvoiceStatus::Open)
      out.insert({int(InstrumentDue::Invoice), r->expiry, r->invoice_id});
  });
  each(state::Tree::credits, [&](ByteView v) {
    auto r = records::decode_credit_record(v);
    if (r && r->status == records::CreditStatus::Open) out.insert({int(InstrumentDue::Credit), r->expiry, r->credit_id});
  });
  // A deposit has at most one filing. Its kind says whether it is Active or Matured, and both
  // kinds are filed at the maturity time itself, with no grace period added.
  each(state::Tree::deposits, [&](ByteView v) {
    auto r = records::decode_deposit_record_json(v);
    if (!r) return;
    if (r->status == records::DepositStatus::Active)
      out.insert({int(InstrumentDue::DepositActive), r->maturity_timestamp, r->deposit_id});
    if (r->status == records::DepositStatus::Matured)
      out.insert({int(InstrumentDue::DepositMatured), r->maturity_timestamp, r->deposit_id});
  });
  // A live conditional can call for two filings at once, one for its expiry and one for its price.
  each(state::Tree::conditionals, [&](ByteView v) {
    auto r = records::decode_conditional_record(v);
    if (!r || !records::is_live(r->status)) return;
    // An oracle conditional is filed for expiry whatever its fallback. One without an oracle needs
    // one of the three named fallbacks.
    const bool oracle = r->condition_type == "OracleTrigger";
    if (oracle || r->fallback == "Void" || r->fallback == "Return" || r->fallback == "Escrow")
      out.insert({int(InstrumentDue::ConditionalExpiry), r->valid_until, r->type_v_id});
    // A missing threshold or creation price counts like zero, and either one leaves out the price
    // filing. The middle field is then cents, not a time: "Above" with threshold 150 gives
    // {OracleAbove, 150, id}. No direction means "Below", and a text such as "Sideways" matches
    // neither line, so only the expiry filing remains.
    if (oracle && r->oracle_trigger_threshold_cents.value_or(0) && r->oracle_creation_price_cents.value_or(0)) {
      const std::string d = r->oracle_trigger_direction.value_or("Below");
      if (d == "Below") out.insert({int(InstrumentDue::OracleBelow), *r->oracle_trigger_threshold_cents, r->type_v_id});
      if (d == "Above") out.insert({int(InstrumentDue::OracleAbove), *r->oracle_trigger_threshold_cents, r->type_v_id});
    }
  });
  return out;
}

// Puts the stored filing into the same tuple form as expected_filings, so that the two sets
// compare directly. A failed read fails the test and yields an empty set.
std::set<Filing> filed(const state::StateDb& db) {
  std::set<Filing> out;
  auto all = state::all_instrument_filings(db);
  EXPECT_TRUE(all);
  if (!all) return out;
  for (const auto& [kind, e] : *all) out.insert({int(kind), e.at, e.id});
  return out;
}

// Writes n into the first eight bytes, lowest byte first, so different numbers give different ids:
// 900 is 0x384 and becomes 0x84, 0x03, then zeros. The last byte is the same in each id.
Bytes32 id_of(std::uint64_t n) {
  Bytes32 b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  b[31] = 0x1C;
  return b;
}

TEST(ExpirySweepIndex, RandomHistoriesMatchTheLiteralWalks) {
  World indexed, walked;
  ASSERT_GE(indexed.keys.size(), 4u);
  walked.engine->sweep_full_walks = true;
  // Both copies must get the same settings, or they could part ways for a reason that has nothing
  // to do with the sweeps.
  for (World* w : {&indexed, &walked}) {
    for (const char* verb : {"CreateDeposit", "SettleDeposit", "DepositDefault", "DepositSetAutoRenew"})
      ASSERT_TRUE(w->db->remove_meta(std::string("verb_disabled:") + verb));
    // The vault is the fourth key, which also takes part in the history below as sender and
    // counterparty.
    const std::string vault = indexed.keys[3].id.to_b58();
    ASSERT_TRUE(w->db->put_meta("quorbel_vault_address", ByteView(reinterpret_cast<const std::uint8_t*>(vault.data()), vault.size())));
    ASSERT_TRUE(w->db->put_meta("hedgeqv_oracle_trigger_enabled", Bytes{'t', 'r', 'u', 'e'}));
    ASSERT_TRUE(w->db->put_meta("credit_min_ceiling_velkins", Bytes{'1', '0', '0', '0', '0', '0', '0'}));
    ASSERT_TRUE(w->db->put_meta("deposit_grace_period_seconds", Bytes{'3', '6', '0', '0'}));
    // Unlike the decimal texts above, this value is raw bytes with the lowest first, so the 1 in
    // the third byte stands for 1 << 16. The longest time step below, 40'000, is smaller.
    ASSERT_TRUE(w->db->put_meta("max_future_skew_seconds", Bytes{0x00, 0x00, 0x01, 0x00}));  // 65,536 s
  }
  // The fixed seed makes each run replay the same history. Adding, removing or reordering a single
  // draw changes everything after it, and with it the counts and endings checked after the loop.
  std::mt19937_64 rng(41);
  Timestamp now = kGenesisTs + 100;
  std::uint64_t next_id = 1;
  std::vector<std::uint64_t> invoices, credits, deposits, conditionals;
  // The list must not be empty, since the remainder by zero is undefined. That is why the cases
  // below test for empty before they pick.
  auto pick = [&](const std::vector<std::uint64_t>& v) { return v[rng() % v.size()]; };
  int applied = 0, refused = 0;
  for (int i = 0; i < 320; ++i) {
    const std::size_t fi = rng() % 4;
    const DevKey& from = indexed.keys[fi];
    // The offset is 1 to 3, so the counterparty always differs from the sender. With fi = 2 and an
    // offset of 2 it is key 0.
    const DevKey& other = indexed.keys[(fi + 1 + rng() % 3) % 4];
    // One step in six jumps 40'000 seconds. That is longer than the longest life given below to an
    // invoice (23'599), a credit line (30'000) or a conditional (10'099), so a single jump can
    // expire them. Deposit terms start at 86'400 and need several steps.
    const Timestamp at = now + (rng() % 6 == 0 ? 40'000 : 200 + static_cast<Timestamp>(rng() % 2'000));
    const auto t = static_cast<std::uint64_t>(at);
    // The price is drawn once and written to both copies, outside any transaction. Its range of
    // 100 to 299 is also the range of the thresholds drawn below, so moves can cross them in both
    // directions.
    if (rng() % 9 == 0) {
      // The published price moves, now and then to a text the sweep does not read.
      const std::string price = rng() % 5 == 0 ? "x" : std::to_string(100 + rng() % 200);
      for (World* w : {&indexed, &walked})
        ASSERT_TRUE(w->db->put_meta("oracle_price_qv_usd_cents",
                                    ByteView(reinterpret_cast<const std::uint8_t*>(price.data()), price.size())));
    }
    std::vector<Action> actions;
    const std::uint64_t amount = 1'000 + rng() % 200'000;
    switch (rng() % 12) {
      case 0: {
        CreateInvoiceAction a;
        a.issuer_pubkey = from.public_key;
        if (rng() % 2) a.payer_pubkey = other.public_key;
        a.amount_velkins = amount;
        a.invoice_id = id_of(next_id);
        a.expiry = t + 3'600 + rng() % 20'000;
        actions.push_back(Action(a));
        // The number is kept before the transaction is applied. If creation is refused, later
        // steps can still pick an id that has no record, and both copies must then answer alike.
        invoices.push_back(next_id++);
        break;
      }
      case 1: {
        if (invoices.empty()) break;
        const std::uint64_t id = pick(invoices);
        auto v = state::get_invoice(*indexed.db, id_of(id));
        // Three times in four an invoice that exists is offered its exact amount. Otherwise, or
        // when there is no record, the step's random amount is offered, which will seldom match.
        const std::uint64_t due = v && *v && rng() % 4 ? (*v)->amount_velkins : amount;
        actions.push_back(Action(FulfillInvoiceAction{from.public_key, id_of(id), due}));
        break;
      }
      case 2: {
        if (invoices.empty()) break;
        const std::uint64_t id = pick(invoices);
        if (rng() % 2) actions.push_back(Action(CancelInvoiceAction{from.public_key, id_of(id)}));
        else actions.push_back(Action(RejectInvoice{id_of(id), std::nullopt}));
        break;
      }
      case 3: {
        CreateCreditAction a;
        a.grantor_pubkey = from.public_key;
        a.beneficiary_pubkey = other.public_key;
        a.ceiling_velkins = 1'000'000 + rng() % 1'000'000;
        if (rng() % 2) a.per_draw_max_velkins = 300'000;
        a.expiry = t + 1 + rng() % 30'000;
        a.credit_id = id_of(next_id);
        actions.push_back(Action(a));
        credits.push_back(next_id++);
        break;
      }
      case 4:
        if (credits.empty()) break;
        // Draws run from 100'000 to 499'999, so some exceed the 300'000 limit that about half of
        // the credit lines carry.
        actions.push_back(Action(DrawCreditAction{from.public_key, id_of(pick(credits)), 100'000 + rng() % 400'000}));
        break;
      case 5: {
        CreateDepositAction a;
        a.depositor_pubkey = from.public_key;
        a.obligor_pubkey = other.public_key;
        a.principal_velkins = amount;
        a.rate_basis_points = rng() % 20'000;
        a.term_seconds = 86'400 + rng() % 50'000;
        a.compounding = static_cast<Compounding>(rng() % 4);
        a.deposit_id = id_of(next_id);
        actions.push_back(Action(a));
        deposits.push_back(next_id++);
        break;
      }
      case 6: {
        if (deposits.empty()) break;
        const std::uint64_t id = pick(deposits);
        switch (rng() % 3) {
          case 0: actions.push_back(Action(DepositSetAutoRenew{id_of(id), rng() % 2 == 0})); break;
          case 1: actions.push_back(Action(DepositDefault{id_of(id)})); break;
          default: {
            auto d = state::get_deposit(*indexed.db, id_of(id));
            // The amount comes from the stored record. Without a record no action is added and the
            // whole step is skipped.
            if (d && *d) actions.push_back(Action(SettleDepositAction{from.public_key, id_of(id), (*d)->total_due_velkins}));
            break;
          }
        }
        break;
      }
      case 7:
      case 8: {
        CreateConditionalAction a;
        a.sender_pubkey = from.public_key;
        a.recipient_pubkey = other.public_key;
        a.amount_velkins = amount;
        a.valid_until = t + 100 + rng() % 10'000;
        a.fallback = static_cast<ConditionalFallback>(rng() % 3);
        a.type_v_id = id_of(next_id);
        if (rng() % 3 == 0) {
          a.condition_type = "OracleTrigger";
          a.oracle_trigger_threshold_cents = 100 + rng() % 200;
          // "Below" is not written here. It is reached only by leaving the direction unset, which
          // happens half the time.
          if (rng() % 2) a.oracle_trigger_direction = rng() % 4 ? "Above" : "Sideways";
        } else {
          // The two attestors are drawn independently and can be the same key, while the required
          // number can be 0, 1 or 2.
          a.attestor_pubkeys = {indexed.keys[rng() % 4].public_key, indexed.keys[rng() % 4].public_key};
          a.min_attestors = static_cast<std::uint32_t>(rng() % 3);
        }
        if (rng() % 4 == 0) {
          a.success_payment_wallet = indexed.keys[rng() % 4].id.to_b58();
          a.success_payment_velkins = amount / 3;
        }
        actions.push_back(Action(a));
        conditionals.push_back(next_id++);
        break;
      }
      case 9:
      case 10: {
        if (conditionals.empty()) break;
        std::optional<std::uint64_t> part;
        // A part can be larger than the conditional's whole amount, which starts at 1'000.
        if (rng() % 2) part = 1 + rng() % 100'000;
        actions.push_back(Action(AttestConditionalAction{from.public_key, id_of(pick(conditionals)), std::nullopt, part}));
        break;
      }
      default:
        actions.push_back(transfer(other.id, 1 + rng() % 1'000));
        break;
    }
    // A step without an action counts as neither applied nor refused, and the clock stays where it
    // was.
    if (actions.empty()) continue;
    // The transaction is built once, on the tips of the indexed copy, and applied to both. The
    // tips must therefore agree first.
    const Transaction tx = indexed.tx(from, std::move(actions), at);
    ASSERT_EQ(walked.tips(), indexed.tips()) << i;
    auto a = apply_transaction(*indexed.engine, tx);
    auto b = apply_transaction(*walked.engine, tx);
    ASSERT_EQ(a.has_value(), b.has_value()) << i << ": " << (a ? b.error().message() : a.error().message());
    if (!a) {
      EXPECT_EQ(a.error(), b.error()) << i;
      // Only the kind is compared, so the zeros carry no meaning. A conservation failure fails the
      // test even when both copies report it.
      EXPECT_NE(a.error().kind(), TesmirError::ConservationViolation(0, 0, 0).kind()) << a.error().message();
      ++refused;
      continue;
    }
    ++applied;
    // The clock moves only with an applied transaction. After a refusal the next step starts again
    // from the old time.
    now = at;
    ASSERT_EQ(*indexed.db->get_meta("latest_state_root"), *walked.db->get_meta("latest_state_root")) << i;
    ASSERT_EQ(filed(*indexed.db), expected_filings(*indexed.db)) << i;
    auto full = walk_supply_totals(*indexed.db);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->qv, TOTAL_SUPPLY_VELKINS) << i;
    auto kept = indexed.engine->supply_tracker.before(*indexed.db);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *full) << i;
  }
  // These floors keep the test from passing on a history in which the checks above hardly ran.
  EXPECT_GT(applied, 100);
  EXPECT_GT(refused, 10);
  EXPECT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*walked.db));

  // The history reached the endings the sweeps make.
  std::set<std::string> endings;
  for (std::uint64_t id : conditionals)
    if (auto c = state::get_conditional(*indexed.db, id_of(id)); c && *c)
      endings.insert(std::string(wire::enum_name((*c)->status)));
  // The prefix keeps a deposit status apart from a conditional status of the same name.
  for (std::uint64_t id : deposits)
    if (auto d = state::get_deposit(*indexed.db, id_of(id)); d && *d)
      endings.insert("deposit " + std::string(wire::enum_name((*d)->status)));
  for (std::uint64_t id : invoices)
    if (auto v = state::get_invoice(*indexed.db, id_of(id)); v && *v)
      endings.insert("invoice " + std::string(wire::enum_name((*v)->status)));
  for (const char* e : {"Voided", "Returned", "Escrowed", "Released", "deposit Defaulted",
                        "invoice Lapsed"})
    EXPECT_TRUE(endings.contains(e)) << e;

  // The positions are read before the rebuild, because afterwards the index kept step by step
  // could no longer be compared.
  std::vector<std::vector<Bytes>> positions;
  for (const DevKey& d : indexed.keys)
    positions.push_back(indexed.db->account_positions(state::PositionKind::Conditional, d.id).value());
  ASSERT_TRUE(indexed.db->rebuild_position_index());
  for (std::size_t i = 0; i < indexed.keys.size(); ++i)
    EXPECT_EQ(indexed.db->account_positions(state::PositionKind::Conditional, indexed.keys[i].id).value(), positions[i]);
}

// A bracket that writes conditional payments is counted by the difference of what their old
// and new rows hold in escrow, like the accounts it moves, and never by walking every tree;
// a row that does not decode leaves the answer to the walk.
TEST(ConditionalEscrowSupply, ABracketWritingConditionalsIsCountedByDifference) {
  World w;
  ASSERT_GE(w.keys.size(), 2u);
  const SupplyTotals before = walk_supply_totals(*w.db).value();
  const AccountId sender = w.keys[0].id, recipient = w.keys[1].id;
  records::ConditionalRecord c;
  c.type_v_id = id_of(900);
  c.sender_pubkey = w.keys[0].public_key;
  c.recipient_pubkey = w.keys[1].public_key;
  c.amount_velkins = 50'000;
  c.valid_until = 4'000'000'000;
  c.fallback = "Void";
  auto move = [&](state::StateDb& db, const AccountId& id, i128 by) {
    auto a = db.get_account(id).value().value();
    a.balance = static_cast<u128>(static_cast<i128>(a.balance) + by);
    ASSERT_TRUE(db.put_account(a));
  };
  // The debit and the row belong together: 50'000 leaves the balance and the same 50'000 is held
  // by the conditional, so the total stays level.
  auto escrow = [&](state::StateDb& db) {
    move(db, sender, -50'000);
    ASSERT_TRUE(state::put_conditional(db, c));
  };
  struct Case {
    const char* name;
    std::function<void(state::StateDb&)> write;
    bool followed;
  };
  const Case cases[] = {
      {"escrowed at creation", escrow, true},
      {"partly released",
       [&](state::StateDb& db) {
         // The row is written twice in one bracket. Overall the sender loses 50'000, the recipient
         // gains 20'000 and the row holds the remaining 30'000.
         escrow(db);
         records::ConditionalRecord part = c;
         part.status = records::ConditionalStatus::PartiallyReleased;
         part.released_velkins = 20'000;
         move(db, recipient, 20'000);
         ASSERT_TRUE(state::put_conditional(db, part));
       },
       true},
      {"voided back to the sender",
       [&](state::StateDb& db) {
         // The record still states an amount of 50'000, but its status means it holds nothing.
         // Counting by amount alone would put the total 50'000 too high.
         escrow(db);
         records::ConditionalRecord voided = c;
         voided.status = records::ConditionalStatus::Voided;
         move(db, sender, 50'000);
         ASSERT_TRUE(state::put_conditional(db, voided));
       },
       true},
      {"a row that does not decode",
       [&](state::StateDb& db) { ASSERT_TRUE(db.journaled_put(state::Tree::conditionals, id_of(901), Bytes{0xFF})); },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(w.db->begin_atomic());
    k.write(*w.db);
    // The outer result says whether the call worked, the inner one whether the difference could be
    // followed. An empty inner value is the expected answer for the undecodable row, not an error.
    auto kept = supply_after_bracket(*w.db, before);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), k.followed);
    if (k.followed && kept->has_value()) {
      EXPECT_EQ(**kept, walk_supply_totals(*w.db).value());
      EXPECT_EQ((*kept)->qv, before.qv);
    }
    // Undoing the bracket restores the state that `before` describes, so each case starts from the
    // same totals and can reuse the same id.
    ASSERT_TRUE(w.db->rollback_atomic());
  }
}

}  // namespace
}  // namespace instruments_due_tests
}  // namespace tesmir::engine::testing
