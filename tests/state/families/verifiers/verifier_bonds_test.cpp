// Verifier bonds on the development chain: registration by the governance or founder wallet
// with its minimum, its entrance-exit guard and the Protected Send it turns on, the exit that
// refunds whoever posted the bond, and the slash waterfall, with the conservation check
// passing after every step.
#include <gtest/gtest.h>

#include "core/actions/verifiers.hpp"
#include "state/engine/claim_chain.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/families/verifiers/entry_exit.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"

namespace tesmir::engine::testing {
namespace {
namespace verifier_bond_cases {

// Only the wallet and the bond vary; the other fields are fixed, so a refusal in these tests comes
// from the sender, the wallet, the bond or the chain's state. The bond is passed in velkins,
// whatever the field's suffix suggests.
Action register_verifier(std::string wallet, std::uint64_t bond) {
  VerifierRegister r;
  r.verifier_name = "Aldhaven Notaries";
  r.wallet_address = std::move(wallet);
  r.bond_amount_qv = bond;
  r.dilithium2_public_key_hex = "ab01";
  r.jurisdiction = "DE";
  r.role = "BondedFinder";
  return Action(std::move(r));
}
Action exit_bond(std::string wallet) { return Action(VerifierBondExit{std::move(wallet)}); }
Action slash(std::string wallet, std::string challenger = "", Bytes32 conditional = {}) {
  VerifierBondSlash s;
  s.verifier_wallet = std::move(wallet);
  s.slash_reason = "false attestation";
  s.conditional_id = conditional;
  s.challenger = std::move(challenger);
  return Action(std::move(s));
}

// A wallet id nobody holds an account for.
std::string fresh_wallet(std::uint8_t n) {
  // The id depends on n alone: equal n gives the same wallet again, different n a different one.
  // Tests that need an unused record must therefore pick an n not used before in the same test.
  AccountId id{};
  id.bytes.fill(0x40);
  id.bytes[0] = n;
  return id.to_b58();
}

// Shared fixture for the suites below. Each suite name is an alias of this class, so the tests are
// reported under separate names but start from the same chain setup.
class Verifiers : public ClaimChain {
 protected:
  // Borrowed from w.keys and compared by address in other(), so it must point at an element of
  // that container, not at a copy of the key.
  const DevKey* gov = nullptr;

  void SetUp() override {
    // The base has to run first, since the lines below read w.db and w.keys.
    ClaimChain::SetUp();
    // The governance seat of the development genesis when it is funded; else a funded seat
    // named governance here.
    auto stored = w.db->get_meta("governance_wallet");
    // This checks only that the store could be read. A missing seat passes here, leaves gov null
    // after the loop and is handled by seating w.keys[0].
    ASSERT_TRUE(stored);
    for (const DevKey& k : w.keys)
      if (*stored && std::string((*stored)->begin(), (*stored)->end()) == k.id.to_b58()) gov = &k;
    if (!gov) {
      gov = &w.keys[0];
      meta("governance_wallet", gov->id.to_b58());
    }
    // With no founder seated, a registration by anyone but gov is refused unless a test seats a
    // founder itself.
    no_meta("founder_wallet");
    // The minimum becomes 1000 velkins, so the bonds of 1'000 used below sit exactly on the limit
    // and are accepted.
    meta("verifier_stake_velkins", "1000");
  }
  // Gives the i-th key that is not gov, in the order of w.keys. The counter moves only on such
  // keys: with gov at index 0, other(0) is keys[1] and other(1) is keys[2]. An index past the end
  // yields the last key, so tests that need distinct parties rely on enough keys.
  const DevKey& other(std::size_t i) const {
    std::size_t seen = 0;
    for (const DevKey& k : w.keys)
      if (&k != gov && seen++ == i) return k;
    return w.keys.back();
  }
  std::optional<records::VerifierRecord> verifier(const std::string& wallet) {
    // Records are looked up by the bytes of the wallet's Base58 text, not by the decoded id. A
    // failed read fails the test and then looks like an absent record to the caller.
    auto v = state::get_verifier(*w.db,
                                 state::ByteView(reinterpret_cast<const std::uint8_t*>(wallet.data()), wallet.size()));
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
};

// ---------------------------------------------------------------- registration

using VerifierBond = Verifiers;

TEST_F(VerifierBond, RegistrationRefusalsInTheirOrder) {
  // Without the stored stake the built-in minimum applies, which the last case expects to be
  // 1000000000 velkins.
  no_meta("verifier_stake_velkins");
  const DevKey& v = other(0);
  struct Case {
    const char* name;
    const DevKey* from;
    std::string wallet;
    std::uint64_t bond;
    std::string want;
  };
  // The first case also has a bond of 0 and still gets the wallet message, so the wallet is
  // checked before the bond. The second offers a full bond, leaving the sender as its only defect.
  // The third is short by a single velkin.
  const Case cases[] = {
      {"wallet not Base58", gov, "0OIl", 0,
       "VerifierRegister wallet_address 0OIl is not a valid account id; refusing rather than substituting a fallback "
       "account"},
      {"neither governance nor founder", &v, v.id.to_b58(), 1'000'000'000,
       "only the governance or founder wallet may register verifiers"},
      {"one velkin under the stake", gov, v.id.to_b58(), 999'999'999,
       "verifier bond below minimum: supplied 999999999 velkins, minimum is 1000000000 velkins (1000 QV). NOTE: the "
       "wire field is named `bond_amount_qv` but is DENOMINATED IN VELKINS — the handler does no QV-to-velkins "
       "conversion. Supply 1000000000, not 1000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refused(*c.from, {register_verifier(c.wallet, c.bond)}, c.want);
  }
}

TEST_F(VerifierBond, RegistrationTurnsOnProtectedSendAndExitRefundsTheFunder) {
  const DevKey& v = other(0);
  // One wallet has an account and the other does not; both can be registered.
  const std::string wallet = v.id.to_b58(), absent = fresh_wallet(1);
  const Balance gov_before = balance(gov->id);
  ok(*gov, {register_verifier(wallet, 1'000), register_verifier(absent, 2'000)});
  // The poster pays both bonds, 1'000 + 2'000, and nothing else: the exact difference leaves no
  // room for a fee.
  EXPECT_EQ(balance(gov->id), gov_before - 3'000);
  auto rec = verifier(wallet);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "Active");
  EXPECT_EQ(rec->bond_amount_qv, 1'000u);
  EXPECT_EQ(rec->approval_date, static_cast<std::uint64_t>(now));
  auto account = w.db->get_account(v.id);
  ASSERT_TRUE(account && *account);
  // Registration changes the verifier's own account, not that of the wallet that paid. The delay
  // is 30 days: 30 * 86'400 = 2'592'000 seconds.
  EXPECT_TRUE((*account)->type_k_enabled);
  EXPECT_EQ((*account)->type_k_delay_secs, 2'592'000u);
  EXPECT_TRUE(verifier(absent));
  // Registering a wallet without an account stores the verifier record but creates no account row
  // for it.
  EXPECT_FALSE(*w.db->get_account(*AccountId::from_b58(absent)));
  expect_supply_whole();

  // A larger bond does not top up or replace a standing one; the message quotes the 1000 already
  // held.
  refused(
      *gov, {register_verifier(wallet, 5'000)},
      "VerifierRegister " + wallet +
          " is already registered with a bond of 1000 velkins; it must exit or be slashed before it registers again");
  // Posting the bond gives no right to withdraw it. Only the verifier wallet can ask for the exit,
  // although the money goes back to the poster.
  refused(*gov, {exit_bond(wallet)}, "Sender is not the verifier wallet owner");
  ok(v, {exit_bond(wallet)});
  EXPECT_EQ(balance(gov->id), gov_before - 2'000);  // the bond returns to the wallet that posted it
  // The earlier rec is a copy taken before the exit, so the record has to be read again.
  rec = verifier(wallet);
  EXPECT_EQ(rec->status, "Exited");
  EXPECT_EQ(rec->bond_amount_qv, 0u);
  EXPECT_EQ(rec->exit_requested_epoch, static_cast<std::uint64_t>(now));
  expect_supply_whole();
  refused(v, {exit_bond(wallet)}, "Verifier status is 'Exited', must be 'Active' to exit");

  // An exited record holds no bond: a new registration overwrites it.
  ok(*gov, {register_verifier(wallet, 1'500)});
  // The overwritten record holds the new bond of 1'500 alone, with nothing carried over from the
  // first registration.
  EXPECT_EQ(verifier(wallet)->status, "Active");
  EXPECT_EQ(verifier(wallet)->bond_amount_qv, 1'500u);
  expect_supply_whole();
}

TEST_F(VerifierBond, TheFounderWalletMayRegisterButNotSlash) {
  const DevKey& founder = other(1);
  meta("founder_wallet", founder.id.to_b58());
  const std::string wallet = fresh_wallet(2);
  ok(founder, {register_verifier(wallet, 1'000)});
  // The founder seat opens registration only; slashing looks at the governance seat alone.
  refused(founder, {slash(wallet)}, "Only governance may slash verifier bonds");
  // With the governance seat gone, the founder can still register, while a slash now fails because
  // the seat is unset rather than because the sender is the wrong wallet.
  no_meta("governance_wallet");
  ok(founder, {register_verifier(fresh_wallet(3), 1'000)});
  refused(founder, {slash(wallet)}, "governance_wallet not set");
}

// ---------------------------------------------------------------- the guard

using EntryExitGuard = Verifiers;

TEST_F(EntryExitGuard, EveryExitMustBeLiveWhenTheBondIsPosted) {
  struct Case {
    const char* disabled;
    std::string names;
  };
  const Case cases[] = {{"VerifierBondExit", "VerifierBondExit"}, {"VerifierBondSlash", "VerifierBondSlash"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disabled);
    // A verb is switched off by a meta row under its name. VerifierRegister itself stays enabled,
    // so the refusal comes from the exit that cannot run.
    meta(std::string("verb_disabled:") + c.disabled, "1");
    refused(
        *gov, {register_verifier(fresh_wallet(4), 1'000)},
        "VerifierRegister rejected: posting a verifier bond would put value into conservation bucket 13 while exit " +
            c.names + " cannot run, so the bond could never be returned. Enable " + c.names +
            " before registering verifiers");
    // Cleared before the next round, which would otherwise run with both exits disabled and no
    // longer show that one is enough to block the entrance.
    no_meta(std::string("verb_disabled:") + c.disabled);
  }
  EXPECT_TRUE(check_entry_exit_requirements(*w.db, "VerifierRegister"));
  EXPECT_TRUE(check_entry_exit_requirements(*w.db, "Transfer"));  // no entrance
  // The guard is not specific to verifiers: a disabled claim blocks the funding verb of the group
  // faucet in the same way.
  meta("verb_disabled:GroupFaucetClaim", "1");
  auto faucet = check_entry_exit_requirements(*w.db, "GroupFaucetFund");
  ASSERT_FALSE(faucet);
  EXPECT_NE(faucet.error().message().find("exit GroupFaucetClaim cannot run"), std::string::npos);
  meta("verb_disabled:VerifierBondExit", "yes");  // unreadable breaker: an error, not a pass
  auto unreadable = check_entry_exit_requirements(*w.db, "VerifierRegister");
  ASSERT_FALSE(unreadable);
  // The error kind separates a breaker row that cannot be understood from an ordinary refusal
  // about a disabled exit.
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Storage);
}

// ---------------------------------------------------------------- the slash waterfall

using VerifierSlash = Verifiers;

TEST_F(VerifierSlash, TheWaterfallPaysRestitutionThenBountyThenThePool) {
  const DevKey& harmed = other(0);  // the sender of the conditional a false attestation released
  const DevKey& finder = other(1);  // the challenger
  struct Case {
    const char* name;
    std::uint64_t bond;
    std::string share;
    std::string challenger;  // "" / "000": none; "finder": the finder's Base58
    std::optional<std::pair<std::string, std::uint64_t>> conditional;  // fallback, released
    Balance restitution, bounty, residue;
  };
  // Restitution is the released amount capped by the bond, the bounty is the share of what is
  // left, rounded down, and the pool takes the rest. For a bond of 1'000 with 300 released at 1000
  // bps: 300, then 700 * 1000 / 10000 = 70, then 630. A bond of 1 gives 1 * 1000 / 10000 = 0, so
  // the pool gets it whole.
  const Case cases[] = {
      {"no conditional, no challenger", 1'000, "1000", "", std::nullopt, 0, 0, 1'000},
      {"challenger 000 is none", 1'000, "1000", "000", std::nullopt, 0, 0, 1'000},
      {"bond 1 at share 1000", 1, "1000", "finder", std::nullopt, 0, 0, 1},
      {"share 10000", 1'000, "10000", "finder", std::nullopt, 0, 1'000, 0},
      {"restitution first", 1'000, "1000", "finder", std::pair<std::string, std::uint64_t>{"Return", 300}, 300, 70,
       630},
      {"escrow pays the sender too", 1'000, "1000", "", std::pair<std::string, std::uint64_t>{"Escrow", 300}, 300, 0,
       700},
      {"Void makes nobody whole", 1'000, "1000", "finder", std::pair<std::string, std::uint64_t>{"Void", 300}, 0, 100,
       900},
      {"released past the bond", 100, "1000", "finder", std::pair<std::string, std::uint64_t>{"Return", 300}, 100, 0,
       0},
  };
  // Lowered so that the cases with bonds of 1 and 100 can be posted at all.
  meta("verifier_stake_velkins", "1");
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jump(now + 61);  // past the per-sender transaction window
    meta("node_slash_challenger_share_bps", c.share);
    const std::string wallet = fresh_wallet(++n);
    ok(*gov, {register_verifier(wallet, c.bond)});
    Bytes32 cid{};
    if (c.conditional) {
      // n has already moved on for this case, so each conditional gets an id of its own, as each
      // wallet does.
      cid.fill(n);
      records::ConditionalRecord r;
      r.type_v_id = cid;
      // Restitution finds its receiver through this key, which is why the test watches the balance
      // of harmed.
      r.sender_pubkey = harmed.public_key;
      r.amount_velkins = c.conditional->second;  // wholly released: no escrow left to count
      r.released_velkins = c.conditional->second;
      r.fallback = c.conditional->first;
      r.status = records::ConditionalStatus::Released;
      ASSERT_TRUE(state::put_conditional(*w.db, r));
    }
    const std::string challenger = c.challenger == "finder" ? finder.id.to_b58() : c.challenger;
    // Taken after the registration and anew for each case, because the cases share one chain and
    // its balances keep growing. The differences below then measure the slash alone.
    const Balance h0 = balance(harmed.id), f0 = balance(finder.id), p0 = pool();
    ok(*gov, {slash(wallet, challenger, cid)});
    EXPECT_EQ(balance(harmed.id) - h0, c.restitution);
    EXPECT_EQ(balance(finder.id) - f0, c.bounty);
    EXPECT_EQ(pool() - p0, c.residue);
    auto rec = verifier(wallet);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, "Slashed");
    EXPECT_EQ(rec->bond_amount_qv, 0u);
    EXPECT_EQ(rec->slashed_epoch, static_cast<std::uint64_t>(now));
    expect_supply_whole();
  }
}

// Two slashes of one transaction credit the same challenger and the same pool: both credits
// are staged copies, so neither replaces the other.
TEST_F(VerifierSlash, CreditsOfOneTransactionAddUp) {
  const DevKey& finder = other(1);
  const std::string a = fresh_wallet(50), b = fresh_wallet(51);
  ok(*gov, {register_verifier(a, 1'000), register_verifier(b, 3'000)});
  const Balance f0 = balance(finder.id), p0 = pool();
  ok(*gov, {slash(a, finder.id.to_b58()), slash(b, finder.id.to_b58())});
  // A tenth of each bond: 100 + 300 for the finder and 900 + 2'700 for the pool. Had the second
  // credit replaced the first, the finder would show only 300 and the pool 2'700.
  EXPECT_EQ(balance(finder.id) - f0, 400u);
  EXPECT_EQ(pool() - p0, 3'600u);
  expect_supply_whole();
}

TEST_F(VerifierSlash, RefusalsLeaveTheBondStanding) {
  const std::string wallet = fresh_wallet(40);
  ok(*gov, {register_verifier(wallet, 1'000)});
  // One basis point over the ceiling, the smallest value that must be refused.
  meta("node_slash_challenger_share_bps", "10001");
  refused(*gov, {slash(wallet, other(1).id.to_b58())},
          "node_slash_challenger_share_bps is 10001 bps, above the 10000 bps ceiling; a share above 100% would mint "
          "value out of a bond");
  // Back within range, so that the refusals below are met for their own reasons.
  meta("node_slash_challenger_share_bps", "1000");
  refused(*gov, {slash(wallet, "not-an-account")},
          "Invalid challenger account: " + AccountId::from_b58("not-an-account").error().message());
  Bytes32 cid{};
  cid.fill(0xcc);
  // Written straight to the store with more released than the conditional ever held. The slash
  // must stop on it instead of paying restitution from such a figure.
  records::ConditionalRecord corrupt;
  corrupt.type_v_id = cid;
  corrupt.amount_velkins = 5;
  corrupt.released_velkins = 6;
  corrupt.fallback = "Return";
  corrupt.status = records::ConditionalStatus::Released;
  ASSERT_TRUE(state::put_conditional(*w.db, corrupt));
  refused(*gov, {slash(wallet, "", cid)},
          "conditional " + crypto::hex_encode(cid) + " is corrupt: released_so_far 6 exceeds amount 5");
  refused(*gov, {slash(fresh_wallet(41))}, "unknown account: " + fresh_wallet(41));
  Action with_ext = slash(wallet);
  // The payload is changed in place inside the action. The result is taken from send because only
  // the start of the message is compared.
  with_ext.get_if<VerifierBondSlash>()->ext = Bytes{1, 2, 3};
  auto r = send(*gov, {with_ext});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("VerifierBondSlash.ext must be empty: 3 bytes supplied."))
      << r.error().message();
  // The governance wallet's own record.
  ok(*gov, {register_verifier(gov->id.to_b58(), 1'000)});
  // The sender passes as governance here, so it is the match between sender and verifier that
  // refuses the slash.
  refused(*gov, {slash(gov->id.to_b58())}, "Verifier cannot slash themselves");
  EXPECT_EQ(verifier(wallet)->status, "Active");
  // The same bond can still be slashed after the refusals above, which shows that none of them
  // consumed it. The repeat then fails on the status.
  ok(*gov, {slash(wallet)});
  refused(*gov, {slash(wallet)}, "Verifier status is 'Slashed', must be 'Active' to slash");
}

// ---------------------------------------------------------------- the seats

// The governance and founder seats are read by the one seat reader: the bare Base58 text the
// genesis seal and SetGovernanceAuthority write and the JSON string form both seat the wallet,
// for registration and for the slash's governance check; bytes that are not text are a store
// that cannot be read, never a seat nobody holds or a wallet that is not the sender.
using HouseInOrderVerifierSeat = Verifiers;

TEST_F(HouseInOrderVerifierSeat, EitherFormSeatsTheWalletAndBytesNotTextAreAStoreError) {
  const DevKey& founder = other(1);
  const std::string me = gov->id.to_b58();
  struct Case {
    const char* name;
    const char* seat;
    const DevKey* from;
    std::string value;
  };
  // The JSON form is the same Base58 text inside double quotes; both must let the same sender
  // register.
  const Case cases[] = {
      {"governance, bare", "governance_wallet", gov, me},
      {"governance, JSON string", "governance_wallet", gov, "\"" + me + "\""},
      {"founder, bare", "founder_wallet", &founder, founder.id.to_b58()},
      {"founder, JSON string", "founder_wallet", &founder, "\"" + founder.id.to_b58() + "\""},
  };
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta(c.seat, c.value);
    ok(*c.from, {register_verifier(fresh_wallet(++n), 1'000)});
    // Puts back a bare governance seat and no founder, so the next case differs from this state
    // only by the seat it sets.
    meta("governance_wallet", me);
    no_meta("founder_wallet");
  }
  // The slash reads the JSON seat as governance: it gets past the seat to the verifier's record.
  const std::string unknown = fresh_wallet(++n);
  meta("governance_wallet", "\"" + me + "\"");
  // Complaining about the missing record proves the sender was accepted as governance; an
  // unrecognised seat would have been refused earlier.
  refused(*gov, {slash(unknown)}, "unknown account: " + unknown);
  for (const char* seat : {"governance_wallet", "founder_wallet"}) {
    SCOPED_TRACE(seat);
    // Repairs the seat broken in the previous round, so that in the founder round only the founder
    // row is unreadable.
    meta("governance_wallet", me);
    // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the row exists but is
    // not text.
    ASSERT_TRUE(w.db->put_meta(seat, Bytes{0xc3, 0x28}));
    // The sender is the wallet that normally holds the broken seat. Being told it is not
    // governance or founder would hide the store failure.
    const DevKey& from = std::string_view(seat) == "governance_wallet" ? *gov : founder;
    auto r = send(from, {register_verifier(fresh_wallet(++n), 1'000)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("storage error: `" + std::string(seat) +
                                                 "` is present but does not decode as UTF-8 ("))
        << r.error().message();
  }
  meta("governance_wallet", me);
  no_meta("founder_wallet");
}

}  // namespace verifier_bond_cases
}  // namespace
}  // namespace tesmir::engine::testing
