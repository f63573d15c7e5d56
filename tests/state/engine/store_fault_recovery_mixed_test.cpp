// The read-fault differential (store_fault_differential.hpp) over transactions of every verb
// family (the refusals' one refused), interleaved, and the ones that bring the clock-driven
// sweeps to work: a matured lock delivered, an oracle trigger fired, an expired conditional and
// invoice settled, a scheduled promise paid, a new day's loan sweeps, rewards and epoch
// rotation. Its first transaction is the first after the genesis and settles what the genesis
// left due, so the reads of that work are failed too; the other corpora start past it.
#include <gtest/gtest.h>

#include <iostream>

#include "core/binding_message.hpp"
#include "crypto/sha.hpp"
#include "state/engine/deed_registry_world.hpp"
#include "state/engine/services.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/succession/succession.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/checked.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace mixed_corpus_cases {
namespace {

// The offer a relic transfer opens: BLAKE3(tx id ‖ "relic_transfer_offer" ‖ relic id).
Bytes32 relic_offer_of(const TxId& tx_id, const Bytes32& relic_id) {
  crypto::Blake3Hasher h;
  h.update(tx_id.bytes).update(std::string_view("relic_transfer_offer")).update(relic_id);
  return h.finalize();
}

Action lock_to(const DevKey& to, Balance amount, Timestamp unlock_at) {
  TimeLockCreate c;
  c.recipient = to.public_key;
  c.amount = amount;
  c.unlock_at = unlock_at;
  return Action(std::move(c));
}

CreateConditionalAction conditional(const Chain& c, std::uint8_t n, std::uint64_t valid_for) {
  CreateConditionalAction a;
  a.sender_pubkey = c.key(0).public_key;
  a.recipient_pubkey = c.key(1).public_key;
  a.amount_velkins = 2'500'000;
  a.attestor_pubkeys = {c.key(2).public_key};
  a.min_attestors = 1;
  a.valid_until = static_cast<std::uint64_t>(c.now) + valid_for;
  a.fallback = ConditionalFallback::Return;
  a.type_v_id = id_of(0xC1, n);
  return a;
}
CreateConditionalAction oracle_trigger(const Chain& c, std::uint8_t n) {
  CreateConditionalAction a = conditional(c, n, 100'000);
  a.attestor_pubkeys = {};
  a.min_attestors = 0;
  a.condition_type = "OracleTrigger";
  a.oracle_trigger_threshold_cents = 150;
  return a;
}

Action invoice(const Chain& c, std::uint8_t n) {
  CreateInvoiceAction a;
  a.issuer_pubkey = c.key(0).public_key;
  a.amount_velkins = 10;
  a.invoice_id = id_of(0x1A, n);
  a.expiry = static_cast<std::uint64_t>(c.now) + 3'600;
  return Action(std::move(a));
}

constexpr Bytes32 kGroup = {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81,
                            0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81};
constexpr Bytes32 kFaucet = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                             0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

const Bytes kAnchorSecret{'k', 'e', 'y'};
constexpr Bytes32 kAnchor = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
                             0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};
constexpr std::string_view kLoanToken = "0123456789abcdef0123456789abcdef";

// A namespace bond of 1,000,000 QV held by `owner`, as a lock the owner made.
records::TimeLockContract namespace_bond(const DevKey& owner) {
  records::TimeLockContract l;
  l.id.bytes = crypto::blake3(std::string_view("local fault namespace bond"));
  l.sender = owner.id;
  l.recipient_key = owner.public_key;
  l.recipient_account_id = owner.id;
  l.amount = Balance{1'000'000} * 1'000'000;
  l.unlock_at = kGenesisTs + 10'000'000;
  l.created_at = kGenesisTs;
  l.status = records::timelock_status::Pending{};
  return l;
}

// The funding intent of the corpus's reference deed, on the chain of `w`.
records::FundingIntent deed_intent(const World& w) {
  records::FundingIntent intent = deedworld::world_intent(tesmir::test::checked(state::committed_chain_identity(*w.db), "chain identity"));
  intent.mandate.grantor = w.keys[0].id;
  intent.mandate.beneficiary = w.keys[1].id;
  intent.mandate.created_at = kGenesisTs;
  intent.mandate.maturity = kGenesisTs + 20'000'000;
  return intent;
}

Corpus corpus() {
  CorpusBuilder b;
  const auto tick = [](Chain&) { return one(Action(SetSpendLock{false})); };
  const auto add = [&](std::string family, std::string what, std::size_t sender,
                       std::function<std::vector<Action>(Chain&)> actions, Timestamp advance = 7) {
    return &b.add(std::move(family), std::move(what), sender, std::move(actions), advance);
  };

  add("transfer", "a transfer", 0, [](Chain& c) { return one(transfer(c.key(1).id, 1'000)); });
  add("accounts", "a receive policy", 3, [](Chain&) {
    SetReceivePolicy p;
    p.new_policy = 1;
    return one(Action(p));
  });
  add("timelocks", "a lock that matures in a minute", 0,
      [](Chain& c) { return one(lock_to(c.key(1), 5'000, c.now + 60)); });
  add("instruments", "an invoice, a conditional that expires and an oracle trigger", 0, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(invoice(c, 1));
    v.push_back(Action(conditional(c, 1, 100)));
    v.push_back(Action(oracle_trigger(c, 2)));
    return v;
  });
  add("groups", "a wallet group and its faucet", 0, [](Chain& c) {
    CreateGroupAction g;
    g.group_id = kGroup;
    for (std::size_t i = 0; i < 3; ++i) g.members.push_back(c.key(i).public_key);
    g.spend_threshold = g.admin_threshold = 1;
    g.dissolvable = true;
    GroupFaucetCreate f;
    f.faucet_id = kFaucet;
    f.owner_pubkey = c.key(0).public_key;
    f.membership_group = kGroup;
    f.per_member_ration_velkins = 25;
    f.ration_epoch_seconds = 300;
    std::vector<Action> v;
    v.push_back(Action(g));
    v.push_back(Action(f));
    v.push_back(Action(GroupFaucetFund{kFaucet, 100}));
    return v;
  });
  add("groups", "a faucet claim", 1, [](Chain&) {
    GroupFaucetClaim claim;
    claim.faucet_id = kFaucet;
    claim.amount_velkins = 10;
    return one(Action(claim));
  });
  add("promises", "a scheduled promise", 0, [](Chain& c) {
    ScheduledPromise p;
    p.promise_id = id_of(0xC0, 1);
    p.total_amount_velkins = 30;
    p.num_distributions = 3;
    p.period_secs = 20;
    p.first_distribution_epoch = static_cast<std::uint64_t>(c.now + 10);
    p.recipient = c.key(1).id;
    p.residual = c.key(0).id;
    return one(Action(p));
  });
  add("offers", "a value offer", 0, [](Chain& c) {
    return one(Action(OfferValue{c.key(1).id, 400, static_cast<std::uint64_t>(c.now) + 100'000, std::nullopt}));
  });
  add("offers", "the offer accepted", 1,
      [](Chain& c) { return one(Action(AcceptOffer{receive_consent_offer_id(c.last_tx, 0)})); });
  add("succession", "an inheritance directive", 2, [](Chain& c) {
    return one(Action(SetInheritanceDirective{{{c.key(1).id, 5}}, c.key(0).id, false}));
  });
  add("node_rewards", "an operator enrolment", 2, [](Chain&) { return one(Action(EnrollOperator{1'000'000'000, {}})); });
  add("groups", "a contract both parties sign", 0, [](Chain& c) {
    ContractOpen o;
    o.counterparty = c.key(1).id;
    o.max_exposure = 40;
    o.collateral_mode = CollateralMode::Full;
    o.collateral = o.max_exposure;
    o.settlement_bond = 5;
    o.close_by = c.now + 100'000;
    return one(Action(o));
  })->cosigners = {1};
  add("bound_anchors", "an anchor that matures in a minute", 1, [](Chain& c) {
    BoundAnchorCreate a;
    a.creator_pubkey = c.key(1).public_key;
    a.release_condition = release_condition::Time{static_cast<std::uint64_t>(c.now + 60)};
    a.anchor_kind = AnchorKind::None;
    const auto h = crypto::sha256(kAnchorSecret);
    std::copy(h.begin(), h.end(), a.anchor_hash.begin());
    a.secret_custody = SecretCustody{1, 1, {"v"}, 0};
    a.release_currency = ReleaseCurrency::Qv;
    a.beneficiary.address = c.key(2).id;
    a.promise_id = kAnchor;
    a.income_delivery = IncomeDelivery::OnChainQV;
    a.proof_deadline = static_cast<std::uint64_t>(c.now + 10);
    const auto message = tesmir::test::checked(bound_anchor_binding_message(a), "binding message");
    const Bytes32 domain = c.answering.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(c.key(1).secret_key, signed_bytes), "signing");
    a.pq_binding_sig = Bytes(sig.begin(), sig.end());
    return one(Action(a));
  });
  add("relics", "a backed relic that expires in a minute", 0, [](Chain& c) {
    RelicMintAction m;
    m.relic_id = id_of(0x5E, 1);
    m.backing = relic_backing::Backed{700};
    m.denomination = "testnet";
    m.expiry_at = static_cast<std::uint64_t>(c.now + 60);
    return one(Action(m));
  });
  add("loans", "a friendly loan", 0, [](Chain& c) {
    FriendlyLoanCreate f;
    f.borrower_email_hash.fill(0xE1);
    f.borrower_wallet = c.key(1).id;
    f.principal_anchor_cents = 1;
    f.locked_qv_anchor_rate_cents = 7;
    f.term_days = 5;
    f.escrow_velkins = 214'286;
    f.repayment_base_address = "0xrepay";
    f.claim_token = std::string(kLoanToken);
    return one(Action(f));
  });
  add("loans", "the friendly loan accepted", 1, [](Chain& c) {
    FriendlyLoanAccept a;
    a.loan_id = c.last_tx.bytes;
    a.claim_token = std::string(kLoanToken);
    a.disbursement_election = disbursement_election::Usdc{"0x" + std::string(40, 'a')};
    return one(Action(a));
  });
  add("governance", "the governance seat funded", 0, [](Chain& c) { return one(transfer(c.gov.id, 10'000'000)); });
  Step& seat = *add("governance", "a parameter update", kGov, [](Chain&) {
    return one(Action(GovernanceParamUpdate{"max_group_members", 20, std::nullopt}));
  });
  seat.before = [](World& w) {
    const DevKey g = seat_key("governance_wallet");
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(g.id);
    ASSERT_TRUE(a && *a);
    (*a)->auth_policy = auth_policy::SingleSig{g.public_key};
    (*a)->key_scheme = 1;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  add("governance", "a verb disabled", kGov,
      [](Chain&) { return one(Action(GovernanceVerbDisable{"ChannelOpen", std::nullopt})); });
  add("verifiers", "a bonded verifier", kGov, [](Chain& c) {
    VerifierRegister r;
    r.verifier_name = "Aldhaven Notaries";
    r.wallet_address = c.key(2).id.to_b58();
    r.bond_amount_qv = 1'000;
    r.dilithium2_public_key_hex = "ab01";
    r.jurisdiction = "DE";
    r.role = "BondedFinder";
    return one(Action(r));
  })->before = meta("verifier_stake_velkins", "1000");
  add("authority", "an account's authority set again", 3, [](Chain& c) {
    ChangeAccountAuthority a;
    a.account_id = c.key(3).id;
    a.new_auth_policy = auth_policy::SingleSig{c.key(3).public_key};
    a.new_key_scheme = 1;
    return one(Action(a));
  });
  add("instruments", "a deposit, an invoice and a conditional its attestor will release", 0, [](Chain& c) {
    CreateDepositAction d;
    d.depositor_pubkey = c.key(0).public_key;
    d.obligor_pubkey = c.key(1).public_key;
    d.principal_velkins = 1'000'000;
    d.rate_basis_points = 1'000;
    d.term_seconds = 86'400;
    d.compounding = Compounding::Annually;
    d.deposit_id = id_of(0xD0, 1);
    std::vector<Action> v;
    v.push_back(Action(d));
    v.push_back(invoice(c, 2));
    v.push_back(Action(conditional(c, 3, 100'000)));
    return v;
  });
  add("instruments", "the invoice paid", 1,
      [](Chain& c) { return one(Action(FulfillInvoiceAction{c.key(1).public_key, id_of(0x1A, 2), 10})); });
  add("instruments", "the conditional released by its attestor", 2, [](Chain& c) {
    return one(Action(AttestConditionalAction{c.key(2).public_key, id_of(0xC1, 3), std::nullopt, std::nullopt}));
  });
  add("timelocks", "a lock its sender may cancel", 0, [](Chain& c) {
    TimeLockCreate l;
    l.recipient = c.key(2).public_key;
    l.amount = 3'000;
    l.unlock_at = c.now + 100'000;
    l.cancellation_window_secs = 600;
    return one(Action(std::move(l)));
  });
  add("timelocks", "the lock cancelled", 0, [](Chain& c) {
    return one(Action(CancelTimeLock{TimeLockId{TxId{time_lock_id(c.tx_of("a lock its sender may cancel"), 0)}}}));
  });
  add("groups", "a member added", 0, [](Chain& c) {
    AddGroupMemberAction a;
    a.owner_pubkey = c.key(0).public_key;
    a.group_id = kGroup;
    a.new_member = c.key(3).public_key;
    return one(Action(a));
  });
  add("groups", "the contract settled", 0, [](Chain& c) {
    return one(Action(ContractSettle{c.tx_of("a contract both parties sign"), c.key(0).id, 3}));
  })->cosigners = {1};
  add("offers", "an offer to decline", 0, [](Chain& c) {
    return one(Action(OfferValue{c.key(2).id, 300, static_cast<std::uint64_t>(c.now) + 100'000, std::nullopt}));
  });
  add("offers", "the offer declined", 2, [](Chain& c) {
    return one(Action(DeclineOffer{receive_consent_offer_id(c.tx_of("an offer to decline"), 0), std::nullopt}));
  });
  add("accounts", "a receive policy that asks consent", 2, [](Chain&) {
    SetReceivePolicy p;
    p.new_policy = 2;
    return one(Action(p));
  });
  add("relics", "a relic minted and offered on", 0, [](Chain& c) {
    RelicMintAction m;
    m.relic_id = id_of(0x5E, 2);
    m.backing = relic_backing::Backed{900};
    m.denomination = "testnet";
    std::vector<Action> v;
    v.push_back(Action(m));
    v.push_back(Action(RelicTransferOffer{id_of(0x5E, 2), c.key(2).id, std::nullopt, std::nullopt}));
    return v;
  });
  add("relics", "the relic accepted", 2, [](Chain& c) {
    return one(Action(AcceptRelicTransfer{relic_offer_of(c.tx_of("a relic minted and offered on"), id_of(0x5E, 2))}));
  });
  add("relics", "the relic melted", 2, [](Chain&) { return one(Action(RelicMelt{id_of(0x5E, 2)})); });
  add("succession", "the directive amended", 2, [](Chain& c) {
    const std::vector<std::pair<AccountId, std::uint64_t>> terms = {{c.key(1).id, 5}};
    const Bytes32 prior = inheritance_directive_hash(c.key(2).id, terms, c.key(0).id, false);
    return one(Action(AmendInheritanceDirective{prior, {{c.key(1).id, 7}}, c.key(0).id, false}));
  });
  add("node_rewards", "the enrolment withdrawn", 2, [](Chain&) { return one(Action(WithdrawOperatorEnrollment{})); });
  add("instruments", "an identity entry by the bonded verifier", 2, [](Chain& c) {
    CreateLedgerEntryAction a;
    a.author_pubkey = c.key(2).public_key;
    a.entry_type = LedgerEntryType::IdentityVerified;
    const std::string about = "{\"display\":\"Bee\",\"wallet\":\"" + c.key(1).id.to_b58() + "\"}";
    a.content_summary = Bytes(about.begin(), about.end());
    a.entry_id = id_of(0x1E, 1);
    return one(Action(a));
  });
  add("authority", "a verified key's account moved to a one-of-one multi-signature", 1, [](Chain& c) {
    ChangeAccountAuthority a;
    a.account_id = c.key(1).id;
    a.new_auth_policy = auth_policy::MultiSig{1, 1, {c.key(1).public_key}};
    a.require_identity_verified = true;
    return one(Action(a));
  });
  Step& ns = *add("child_chains", "a namespace application on its bond", kRichest, [](Chain& c) {
    const DevKey& owner = c.key(kRichest);
    ChildChainRegister a;
    a.namespace_ = "@faults";
    a.display_name = "Display";
    a.description = "Description";
    a.owner_pubkey = owner.public_key;
    a.bond_lock_id = namespace_bond(owner).id.bytes;
    const Bytes32 digest = tesmir::test::checked(namespace_application_digest(*c.answering.db, a), "digest");
    auto sig = crypto::mldsa44::sign(owner.secret_key, digest);
    EXPECT_TRUE(sig);
    if (sig) a.applicant_signature = Bytes(sig->begin(), sig->end());
    return one(Action(a));
  });
  ns.before = [](World& w) {
    const records::TimeLockContract l = namespace_bond(w.keys[richest(w)]);
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(l.sender);
    ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
    (*a)->balance -= l.amount;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  add("bound_anchors", "the matured anchor released", 2, [](Chain& c) {
    return one(Action(BoundAnchorRelease{kAnchor, kAnchorSecret, c.key(2).id}));
  }, 60);
  // A reference deed: the deed shell and the signal registry opened, the registry side of the
  // deed planted, its posting and its funding (a native settlement, in its own bracket).
  Step& post = *add("deeds", "a deed posted", 0, [](Chain& c) {
    return one(deedworld::strategy_action(deedworld::command(Bytes32{}, deedworld::ov::Post{deed_intent(c.answering)})));
  });
  post.before = [](World& w) {
    ASSERT_TRUE(w.db->begin_atomic());
    for (auto [slot, purpose] : {std::pair{"reserved_activation_ts_02", "deed_shell_activation_v1"},
                                 std::pair{"reserved_activation_ts_01", "signal_registry_activation_v1"}}) {
      const std::string claim = std::string("\"") + purpose + "\"";
      const std::string at = std::to_string(kGenesisTs);
      ASSERT_TRUE(w.db->put_meta(std::string(slot) + "_claim", Bytes(claim.begin(), claim.end())));
      ASSERT_TRUE(w.db->put_meta(slot, Bytes(at.begin(), at.end())));
    }
    for (std::uint8_t n : {0x31, 0x32, 0x41}) {
      records::Account a;
      a.account_id = state::deedtest::account(n);
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, n)};
      ASSERT_TRUE(w.db->put_account(a));
    }
    deedworld::plant_registry(*w.db, deed_intent(w), deedworld::hourly_entry());
    ASSERT_TRUE(w.db->commit_atomic());
  };
  add("deeds", "the deed funded", 0, [](Chain& c) {
    const records::FundingIntent intent = deed_intent(c.answering);
    return one(Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                           intent.mandate.maturity, c.last_tx.bytes}}));
  });
  add("timelocks", "the matured lock delivered, the promise paid, the conditional returned", 3, tick, 120);
  add("refusals", "a verb that refuses every instance", 0, [](Chain&) {
    FinderCommit f;
    f.bond_amount = 1;
    return one(Action(f));
  })->applies = false;
  add("instruments", "the invoice lapsed by the expiry sweep", 3, tick, 3'600);
  add("timelocks", "a new day: the epoch rotates, the daily loan sweeps and the rewards run", 3, tick, 86'400);
  Step& fire = *add("instruments", "the oracle sweep fires the trigger", 3, tick);
  fire.before = [](World& w) {
    meta("oracle_price_qv_usd_cents", "150")(w);
    meta("hedgeqv_oracle_trigger_enabled", "true")(w);
  };
  return std::move(b.steps);
}

}  // namespace
}  // namespace mixed_corpus_cases

Corpus mixed_corpus() { return mixed_corpus_cases::corpus(); }

namespace mixed_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, EveryFamilyInterleavedWithTheClockDrivenSweeps) {
  Chain c;
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("every family interleaved") << "\n";
}

}  // namespace
}  // namespace mixed_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
