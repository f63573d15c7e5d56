// Every typed store through a real store directory: a record written inside a bracket and
// committed reads back after the directory is reopened; a second write inside a new bracket
// reads back changed, and its rollback restores every tree byte for byte.
#include <functional>

#include "state/db_trees.hpp"
#include "state/record_samples.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/groups/accumulator.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/loans/credit_facilities.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/meta_values.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/verifiers/storer_enrollments.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/accounts/type_k_settings.hpp"
#include "state/stores/oracle.hpp"
#include "state/stores/raw_values.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/instruments/partial_releases.hpp"
#include "state/stores/succession/inheritance_directives.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores_fixture.hpp"

namespace tesmir::state::test {
namespace {

using namespace records;

// One store's scenario, kept as two closures that are stateless between calls. The test runs write
// inside an open bracket and then expect, and it calls expect again with version 1 after the
// reopen and after the rollback. So expect must only read, and must derive the expected values
// from ver alone. All cases run against one database, so their keys and row counts must not
// collide.
struct StoreCase {
  // Not owned, so it must outlive the case; the callers pass string literals. It is only used to
  // label failures through SCOPED_TRACE.
  const char* name;
  // Writes the case's records in version `ver` (1, then 2).
  std::function<void(StateDb&, int ver)> write;
  // Checks that the reads give version `ver`.
  std::function<void(const StateDb&, int ver)> expect;
};

// Writes `rec` (a record of version `ver`) through `put`; checks `get` gives it back.
template <class Rec>
StoreCase record_case(const char* name, Rec (*make)(int), std::function<Result<void>(StateDb&, const Rec&)> put,
                      std::function<Result<std::optional<Rec>>(const StateDb&, const Rec&)> get) {
  // The closures capture by value, so they keep their own copies of make and put after this
  // function returns. The record is built again on each call and nothing is carried over from
  // write to expect.
  return StoreCase{name, [=](StateDb& db, int ver) { ASSERT_OK(put(db, make(ver))); },
                   [=](const StateDb& db, int ver) {
                     // The same record serves twice: get takes its lookup key from it, and it is
                     // the value the read must equal. A changed field therefore shows up as a
                     // mismatch, while a changed key shows up as a missing record.
                     const Rec want = make(ver);
                     EXPECT_EQ(present(get(db, want)), want);
                   }};
}

// A raw-bytes store: put(key, value of version ver); get gives those bytes.
StoreCase raw_case(const char* name, std::function<Result<void>(StateDb&, ByteView, ByteView)> put,
                   std::function<Result<std::optional<Bytes>>(const StateDb&, ByteView)> get, Tree tree) {
  // One key is enough for all raw cases because each names a different tree. Being static, it is
  // used directly by the lambdas instead of being captured, and it lives as long as the program.
  static const Bytes key = b("key\x01");
  return StoreCase{name,
                   [=](StateDb& db, int ver) { ASSERT_OK(put(db, key, b("value-" + std::to_string(ver)))); },
                   [=](const StateDb& db, int ver) {
                     // A store without a typed getter passes nullptr, which makes an empty
                     // std::function that tests false; calling it would throw. The bytes are then
                     // read straight from the named tree. When a getter is given, tree is not
                     // consulted.
                     auto got = get ? get(db, key) : db.get(tree, key);
                     // Version 1 must read back as the bytes of "value-1" and version 2 as those
                     // of "value-2", so the second write has to replace the first under the same
                     // key.
                     EXPECT_EQ(present(std::move(got)), b("value-" + std::to_string(ver)));
                   }};
}

// Builds the list in the order the test runs it. Version 2 takes one of three forms: it overwrites
// the version 1 row, appends beside it, or removes it. The last two depend on version 1 having
// been committed first. A new case should use keys of its own and stay out of trees where another
// case checks a row count or emptiness.
std::vector<StoreCase> cases() {
  std::vector<StoreCase> c;
  // Rec is named explicitly because it cannot be deduced from a lambda passed as a std::function.
  // The put function fits as it is, since it takes the database and the record, while the getter
  // needs a lambda that picks the key out of the record.
  c.push_back(record_case<DepositRecord>("deposits", deposit, put_deposit,
                                         [](const StateDb& db, const DepositRecord& r) { return get_deposit(db, r.deposit_id); }));
  c.push_back(record_case<InvoiceRecord>("invoices", invoice, put_invoice,
                                         [](const StateDb& db, const InvoiceRecord& r) { return get_invoice(db, r.invoice_id); }));
  c.push_back(record_case<ChargeOffRecord>("charge_offs", charge_off, put_charge_off,
                                           [](const StateDb& db, const ChargeOffRecord& r) { return get_charge_off(db, r.loan_id); }));
  c.push_back(record_case<TwapOrderRecord>("twap_orders", twap, put_twap_order,
                                           [](const StateDb& db, const TwapOrderRecord& r) { return get_twap_order(db, r.order_id); }));
  c.push_back(record_case<HedgeTwapOrderRecord>(
      "hedge_twap_orders", hedge, put_hedge_twap_order,
      [](const StateDb& db, const HedgeTwapOrderRecord& r) { return get_hedge_twap_order(db, r.order_id); }));
  // This put takes its key as a separate argument, so a lambda supplies the loan_id from the
  // record itself; writing under one id and reading under another would fail the case.
  c.push_back(record_case<LoanDefaultRecord>(
      "loan_defaults", loan_default, [](StateDb& db, const LoanDefaultRecord& r) { return put_loan_default(db, r.loan_id, r); },
      [](const StateDb& db, const LoanDefaultRecord& r) { return get_loan_default(db, r.loan_id); }));
  c.push_back(record_case<FriendlyLoanRecord>(
      "friendly_loans", friendly, put_friendly_loan,
      [](const StateDb& db, const FriendlyLoanRecord& r) { return get_friendly_loan(db, r.loan_id); }));
  c.push_back(StoreCase{"escrow_deposits",
                        [](StateDb& db, int ver) {
                          // The expiry is negative on purpose of the check below: version 2 stores
                          // amount 10 and expiry -2, which only reads back correctly if the sign
                          // survives storage.
                          ASSERT_OK(put_escrow_deposit(db, id32(0x40), "lw", u128{5} * unsigned(ver), -ver));
                          ASSERT_OK(put_loan_collateral_escrow(db, id32(0x41), "lw", u128{6} * unsigned(ver)));
                        },
                        [](const StateDb& db, int ver) {
                          auto e = present(get_escrow_deposit(db, id32(0x40)));
                          // The comparison is on JSON text, so it also pins the form: the amount
                          // is a quoted decimal string, the expiry a bare number, and the members
                          // come in this order. Version 2 gives
                          // {"amount_velkins":"10","expires_at":-2,"lender_wallet":"lw"}.
                          EXPECT_EQ(json::to_string(e), "{\"amount_velkins\":\"" + std::to_string(5 * ver) +
                                                            "\",\"expires_at\":-" + std::to_string(ver) +
                                                            ",\"lender_wallet\":\"lw\"}");
                          auto rows = iter_escrow_deposits(db).value();
                          // Two rows are expected in both versions, since the second write reuses
                          // the keys of the first. The fatal assertion also guards rows[1] below:
                          // on failure it leaves this lambda before the index is used, though the
                          // test itself carries on.
                          ASSERT_EQ(rows.size(), 2u);
                          // The collateral row shares the tree with the plain deposit and is told
                          // apart by its key, which loan_collateral_key derives from the id. It
                          // must come second in iteration order.
                          EXPECT_EQ(rows[1].first, loan_collateral_key(id32(0x41)));
                          // The collateral put takes no expiry, so the row reads back with 0; its
                          // amount goes from 6 to 12.
                          EXPECT_EQ(json::to_string(rows[1].second),
                                    "{\"amount_velkins\":\"" + std::to_string(6 * ver) +
                                        "\",\"expires_at\":0,\"lender_wallet\":\"lw\"}");
                        }});
  c.push_back(StoreCase{"relic_vows",
                        [](StateDb& db, int ver) { ASSERT_OK(put_relic_vow(db, vow(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_relic_vow(db, id32(0x19), acct(0x1A))), vow(ver));
                          // Putting a vow must also write this index row, whose key has the
                          // account first and the id second, the reverse of the argument order in
                          // the lookup above. The row's value is empty, so the key carries all the
                          // information, and present must tell an empty value from an absent row.
                          auto idx = db.get(Tree::relic_vow_keeper_index,
                                            relic_vow_keeper_index_key(acct(0x1A), id32(0x19)));
                          EXPECT_EQ(present(std::move(idx)), Bytes{});
                        }});
  c.push_back(record_case<RelicOfferRecord>(
      "relic_offers", relic_offer, put_relic_offer,
      [](const StateDb& db, const RelicOfferRecord& r) { return get_relic_offer(db, r.offer_id); }));
  c.push_back(StoreCase{"node_rewards_enrollments",
                        [](StateDb& db, int ver) {
                          // Version 2 is a removal, so it needs the enrollment that version 1
                          // committed. Rolling it back must make the account enrolled again.
                          if (ver == 1) ASSERT_OK(enroll_node_rewards(db, acct(0x42), 1234));
                          else ASSERT_OK(remove_node_rewards_enrollment(db, acct(0x42)));
                        },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(*is_node_rewards_enrolled(db, acct(0x42)), ver == 1);
                          // Removing the one enrollment has to leave the tree empty, which holds
                          // only while no other case enrolls an account.
                          EXPECT_EQ(*node_rewards_enrollments_nonempty(db), ver == 1);
                        }});
  c.push_back(StoreCase{"storage_lifecycle",
                        [](StateDb& db, int ver) { ASSERT_OK(put_storage_lifecycle(db, id32(0x43), lifecycle(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_storage_lifecycle(db, id32(0x43))), lifecycle(ver));
                        }});
  c.push_back(StoreCase{"operator_payees",
                        [](StateDb& db, int ver) { ASSERT_OK(put_operator_payee(db, acct(0x44), acct(u8(ver)))); },
                        [](const StateDb& db, int ver) {
                          // The key account stays the same and the payee changes from acct(1) to
                          // acct(2), so this shows replacement under one key.
                          EXPECT_EQ(present(get_operator_payee(db, acct(0x44))), acct(u8(ver)));
                        }});
  c.push_back(StoreCase{"storage_storer_enrollments",
                        [](StateDb& db, int ver) {
                          ASSERT_OK(put_storage_storer_enrollment(db, id32(0x45), StorerEnrollment{id32(0x46), 1, u8(ver)}));
                        },
                        [](const StateDb& db, int ver) {
                          // Enrollment is a matter of the row existing, so this holds in both
                          // versions; the version itself is only visible in the stored bytes
                          // checked next.
                          EXPECT_TRUE(*is_storer_enrolled(db, id32(0x45)));
                          // Reading the tree directly pins the stored value to exactly what
                          // encode() gives, under the plain 32-byte id as key.
                          EXPECT_EQ(present(db.get(Tree::storage_storer_enrollments, id32(0x45))),
                                    (StorerEnrollment{id32(0x46), 1, u8(ver)}).encode());
                        }});
  c.push_back(StoreCase{"storage_commitments",
                        [](StateDb& db, int ver) { ASSERT_OK(put_storage_commitment(db, id32(0x47), commitment(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_storage_commitment(db, id32(0x47))), commitment(ver));
                        }});
  c.push_back(StoreCase{"pending_rewards",
                        [](StateDb& db, int ver) { ASSERT_OK(put_pending_reward(db, reward(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_pending_reward(db, acct(0x24).bytes, id32(0x26))), reward(ver));
                          // Listing by the first key part alone must give exactly one reward. If
                          // version 2 were stored beside version 1 instead of over it, the lookup
                          // above could still pass but this would see two.
                          EXPECT_EQ(*iter_pending_rewards(db, acct(0x24).bytes), std::vector{reward(ver)});
                        }});
  c.push_back(StoreCase{"distribution markers",
                        [](StateDb& db, int ver) {
                          // Each version marks a new number instead of rewriting the old one: 11
                          // in version 1 and 12 in version 2.
                          ASSERT_OK(mark_node_rewards_distributed(db, 10u + unsigned(ver)));
                          ASSERT_OK(mark_storage_yield_distributed(db, 10u + unsigned(ver)));
                        },
                        [](const StateDb& db, int ver) {
                          EXPECT_TRUE(*node_rewards_distributed(db, 10u + unsigned(ver)));
                          // Number 12 must be unmarked during version 1 and again after the
                          // rollback of version 2, which shows that marks are kept per number and
                          // are undone with the bracket.
                          EXPECT_EQ(*node_rewards_distributed(db, 12), ver == 2);
                          // The storage yield marker is checked as raw metadata: its value is the
                          // single byte 1 under a key built from the number.
                          EXPECT_EQ(present(db.get_meta(storage_yield_distributed_key(10u + unsigned(ver)))), Bytes{1});
                        }});
  c.push_back(StoreCase{"child_records and child_index",
                        [](StateDb& db, int ver) { ASSERT_OK(append_child_record(db, child(ver))); },
                        [](const StateDb& db, int ver) {
                          auto want = child(ver);
                          // The sequence is set by hand because append_child_record assigns it
                          // from the records already in the namespace: the first append gets 1 and
                          // the second gets 2.
                          want.sequence = unsigned(ver);
                          EXPECT_EQ(present(get_child_record(db, "ns", want.record_id)), want);
                          // The record scan and the index scan must both give 1 and then 2, so an
                          // append that updated one tree without the other is caught.
                          EXPECT_EQ(*scan_child_records(db, "ns"), unsigned(ver));
                          EXPECT_EQ(*scan_child_index(db, "ns", 1'700'000'000), unsigned(ver));
                        }});
  c.push_back(StoreCase{"sign_of_life",
                        [](StateDb& db, int ver) { ASSERT_OK(put_sign_of_life(db, v("lock-1"), sign_of_life(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_sign_of_life(db, v("lock-1"))), sign_of_life(ver));
                        }});
  c.push_back(StoreCase{"email_claim_hashes",
                        [](StateDb& db, int ver) { ASSERT_OK(put_email_claim_hash(db, id32(0x48), id32(u8(ver)))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_email_claim_hash(db, id32(0x48))), id32(u8(ver)));
                        }});
  c.push_back(StoreCase{"partial_release_history",
                        [](StateDb& db, int ver) {
                          ASSERT_OK(append_partial_release(db, id32(0x49), v("{\"n\":" + std::to_string(ver) + "}")));
                        },
                        [](const StateDb& db, int ver) {
                          // The second write appends, so version 2 must show both entries in the
                          // order they were added, which depends on version 1 being committed
                          // already.
                          const std::string want = ver == 1 ? "[{\"n\":1}]" : "[{\"n\":1},{\"n\":2}]";
                          // The raw read spells out the key form: the id as hexadecimal text, 64
                          // characters long, not its 32 bytes. The value is one JSON array holding
                          // the whole history.
                          EXPECT_EQ(text(present(db.get(Tree::partial_release_history,
                                                        v(crypto::hex_encode(id32(0x49)))))),
                                    want);
                        }});
  c.push_back(StoreCase{"executor_withdrawals",
                        [](StateDb& db, int ver) {
                          ASSERT_OK(put_executor_withdrawal(db, v(std::string(64, 'a')), withdrawal(ver)));
                        },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_executor_withdrawal(db, v(std::string(64, 'a')))), withdrawal(ver));
                        }});
  c.push_back(record_case<LockExtensionOfferRecord>(
      "lock_extension_offers", ext_offer, put_lock_extension_offer,
      [](const StateDb& db, const LockExtensionOfferRecord& r) { return get_lock_extension_offer(db, r.lock_id); }));
  c.push_back(record_case<LockExtensionRequestRecord>(
      "lock_extension_requests", ext_request, put_lock_extension_request,
      [](const StateDb& db, const LockExtensionRequestRecord& r) { return get_lock_extension_request(db, r.lock_id); }));
  c.push_back(record_case<InheritanceDirective>(
      "inheritance_directives", directive, put_inheritance_directive,
      [](const StateDb& db, const InheritanceDirective& r) { return get_inheritance_directive(db, r.owner); }));
  c.push_back(StoreCase{"ledger_entries and ledger_promise_index",
                        [](StateDb& db, int ver) { ASSERT_OK(put_ledger_entry(db, ledger_entry(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_ledger_entry(db, ledger_entry(ver).entry_id)), ledger_entry(ver));
                          // The two versions have different entry ids, so the second write adds an
                          // entry. It must be absent in version 1 and again once version 2 has
                          // been rolled back.
                          EXPECT_EQ(*has_ledger_entry(db, ledger_entry(2).entry_id), ver == 2);
                          // Both entries belong to the same promise, so its index list grows from
                          // one id to two, in the order of the writes.
                          EntryIdList want{ledger_entry(1).entry_id};
                          if (ver == 2) want.push_back(ledger_entry(2).entry_id);
                          EXPECT_EQ(present(get_ledger_promise_index(db, id32(0x2F))), want);
                        }});
  c.push_back(record_case<PromiseChainRecord>(
      "promise_chains", chain, put_promise_chain,
      [](const StateDb& db, const PromiseChainRecord& r) { return get_promise_chain(db, r.promise_id); }));
  c.push_back(StoreCase{"identity_index",
                        [](StateDb& db, int ver) { ASSERT_OK(append_identity_index(db, v("wallet"), id32(u8(ver)))); },
                        [](const StateDb& db, int ver) {
                          auto raw = present(db.get(Tree::identity_index, v("wallet")));
                          // The row holds a fixed eight bytes plus 32 for each appended id: 40
                          // bytes after the first append and 72 after the second.
                          EXPECT_EQ(raw.size(), 8u + 32u * unsigned(ver));
                        }});
  c.push_back(StoreCase{"oracle_submissions",
                        [](StateDb& db, int ver) { ASSERT_OK(put_oracle_submission(db, submission(ver))); },
                        [](const StateDb& db, int ver) {
                          // Exactly one submission is expected for the pair in either version, so
                          // the second put must replace the first and not add to it.
                          EXPECT_EQ(*oracle_submissions_for_pair(db, "QV/USD"), std::vector{submission(ver)});
                        }});
  c.push_back(StoreCase{"oracle_snapshots",
                        [](StateDb& db, int ver) { ASSERT_OK(put_oracle_snapshot(db, snapshot(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_oracle_snapshot(db, v("QV/USD"))), snapshot(ver));
                        }});
  c.push_back(StoreCase{"binding_offer_reveals",
                        [](StateDb& db, int ver) { ASSERT_OK(put_binding_offer_reveal(db, id32(0x4A), id32(0x4B), u128(ver))); },
                        [](const StateDb& db, int ver) {
                          auto got = scan_binding_offer_reveals(db, id32(0x4A));
                          ASSERT_OK(got);
                          // The scan by the first id gives pairs of the second id and the amount.
                          // One pair remains after the second put because both ids are unchanged.
                          EXPECT_EQ(*got, (std::vector<std::pair<Bytes32, Balance>>{{id32(0x4B), u128(ver)}}));
                        }});
  c.push_back(StoreCase{"type_k_pending_settings",
                        [](StateDb& db, int ver) {
                          // Version 2 removes the change stored by version 1, so both branches use
                          // setting(1); its change_id is the key of the removal.
                          if (ver == 1) ASSERT_OK(put_type_k_setting_change(db, setting(1)));
                          else ASSERT_OK(remove_type_k_pending_setting(db, setting(1).change_id));
                        },
                        [](const StateDb& db, int ver) {
                          // The lookup goes by owner, not by change_id, so a removal that left the
                          // change reachable through its owner would fail here.
                          auto got = pending_type_k_setting_of_owner(db, acct(0x34)).value();
                          EXPECT_EQ(got, ver == 1 ? std::optional(setting(1)) : std::nullopt);
                        }});
  c.push_back(StoreCase{"accumulator trees",
                        [](StateDb& db, int ver) {
                          // Version 1 stores a current leaf and version 2 rotates it away, using
                          // the same number 20000 so that the snapshot can be looked up by it
                          // afterwards.
                          if (ver == 1) ASSERT_OK(put_accumulator_current(db, id32(0x4C), 20000));
                          else ASSERT_OK(rotate_accumulator(db, 20000, id32(0x4D)));
                        },
                        [](const StateDb& db, int ver) {
                          // After the rotation no current leaf may remain in this tree, so first()
                          // must succeed and yield an empty optional; a failed read is caught
                          // separately by the assertion below.
                          auto leaf = db.first(Tree::accumulator_0x00_current);
                          ASSERT_OK(leaf);
                          EXPECT_EQ(leaf->has_value(), ver == 1);
                          // The snapshot is the mirror image of the leaf: absent before the
                          // rotation, present after it, and gone again after the rollback.
                          auto snap = get_accumulator_snapshot(db, 20000);
                          ASSERT_OK(snap);
                          EXPECT_EQ(snap->has_value(), ver == 2);
                        }});
  c.push_back(record_case<GrantRecord>("grants", grant, put_grant,
                                       [](const StateDb& db, const GrantRecord& r) { return get_grant(db, r.grant_id); }));
  c.push_back(record_case<GroupRecord>("groups", group, put_group,
                                       [](const StateDb& db, const GroupRecord& r) { return get_group(db, r.group_id); }));
  // The key is not taken from the record, so put and get both name the same fixed key and the
  // getter ignores its record argument.
  c.push_back(record_case<AgentRecord>(
      "agent_registry", agent, [](StateDb& db, const AgentRecord& r) { return put_agent(db, v("agent-key"), r); },
      [](const StateDb& db, const AgentRecord&) { return get_agent(db, v("agent-key")); }));
  c.push_back(record_case<AgentCustodyRecord>(
      "agent_custody_records", custody,
      [](StateDb& db, const AgentCustodyRecord& r) { return put_agent_custody_record(db, v("lock"), r); },
      [](const StateDb& db, const AgentCustodyRecord&) { return get_agent_custody_record(db, v("lock")); }));
  // These stores are written through their put function but read directly from the tree, so the
  // tree named here must be the one that put writes to.
  c.push_back(raw_case("attestor_failures", put_attestor_failure, nullptr, Tree::attestor_failures));
  c.push_back(raw_case("escalation_errors", put_escalation_error, nullptr, Tree::escalation_errors));
  c.push_back(raw_case("pending_drawrequests", put_pending_drawrequest, nullptr, Tree::pending_drawrequests));
  c.push_back(raw_case("badge_blackouts", put_badge_blackout, nullptr, Tree::badge_blackouts));
  c.push_back(raw_case("loan_memos", put_loan_memo, nullptr, Tree::loan_memos));
  c.push_back(raw_case("escalations", put_escalation, get_escalation, Tree::escalations));
  c.push_back(StoreCase{"convert_to_suggestion",
                        [](StateDb& db, int ver) { ASSERT_OK(put_convert_to_suggestion(db, id32(0x4E), Bytes{u8(ver)})); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(db.get(Tree::convert_to_suggestion, id32(0x4E))), Bytes{u8(ver)});
                        }});
  c.push_back(StoreCase{"authority_grants",
                        [](StateDb& db, int ver) { ASSERT_OK(put_authority_grant(db, id32(0x4F), Bytes{u8(ver), 0})); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_authority_grant(db, id32(0x4F))), (Bytes{u8(ver), 0}));
                        }});
  c.push_back(StoreCase{"asset_locks",
                        [](StateDb& db, int ver) {
                          // The removal needs the lock that version 1 committed; afterwards
                          // has_asset_lock must report false, and true again after the rollback.
                          if (ver == 1) ASSERT_OK(put_asset_lock(db, id32(0x50), id32(0x51)));
                          else ASSERT_OK(remove_asset_lock(db, id32(0x50)));
                        },
                        [](const StateDb& db, int ver) { EXPECT_EQ(*has_asset_lock(db, id32(0x50)), ver == 1); }});
  c.push_back(StoreCase{"scheduled promises (meta)",
                        [](StateDb& db, int ver) { ASSERT_OK(put_scheduled_promise(db, promise(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_scheduled_promise(db, id32(0x37))), promise(ver));
                        }});
  c.push_back(StoreCase{"meta counters",
                        [](StateDb& db, int ver) {
                          // Taking an id changes the stored counter, so the returned value is
                          // checked here and not in expect, which may run repeatedly. The first
                          // call returns 1, and the second returns 2 only because the first was
                          // committed. No other case may advance these counters.
                          ASSERT_EQ(*next_schema_id(db), unsigned(ver));
                          ASSERT_OK(credit_eternal_residual(db, 5));
                          ASSERT_EQ(*increment_relic_mint_count(db, "acct"), unsigned(ver));
                          ASSERT_OK(put_testnet_last_mint(db, kTestnetGlobalMintKey, 100u * unsigned(ver)));
                        },
                        [](const StateDb& db, int ver) {
                          // The stored counter is the next id to hand out, one ahead of the last
                          // returned, as eight bytes with the most significant first: it ends in 2
                          // after version 1 and in 3 after version 2.
                          EXPECT_EQ(present(db.get_meta("next_schema_id")), (Bytes{0, 0, 0, 0, 0, 0, 0, u8(ver + 1)}));
                          // The balance accumulates, 5 and then 10, and is stored as decimal text,
                          // unlike the binary counter above.
                          EXPECT_EQ(text(present(db.get_meta("eternal_residual_balance"))), std::to_string(5 * ver));
                          EXPECT_EQ(*relic_mint_count(db, "acct"), unsigned(ver));
                          EXPECT_EQ(*get_testnet_last_mint(db, kTestnetGlobalMintKey), 100u * unsigned(ver));
                        }});
  c.push_back(record_case<CreditRecord>("credits", credit, put_credit,
                                        [](const StateDb& db, const CreditRecord& r) { return get_credit(db, r.credit_id); }));
  c.push_back(record_case<CreditFacilityRecord>(
      "credit_facilities", facility, put_credit_facility,
      [](const StateDb& db, const CreditFacilityRecord& r) { return get_credit_facility(db, r.facility_id); }));
  c.push_back(record_case<CertificateSchema>("schemas", schema, put_schema,
                                             [](const StateDb& db, const CertificateSchema& r) { return get_schema(db, r.schema_id); }));
  c.push_back(record_case<ProviderRecord>("providers", provider, put_provider,
                                          [](const StateDb& db, const ProviderRecord& r) { return get_provider(db, r.provider_id); }));
  c.push_back(record_case<VerifierRecord>(
      "verifier_registry", verifier,
      [](StateDb& db, const VerifierRecord& r) { return put_verifier(db, v(r.wallet_address), r); },
      [](const StateDb& db, const VerifierRecord& r) { return get_verifier(db, v(r.wallet_address)); }));
  c.push_back(StoreCase{"timelocks",
                        [](StateDb& db, int ver) { ASSERT_OK(put_timelock(db, timelock(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_timelock(db, id32(0x63))), timelock(ver));
                          // The query by sender must return just the one timelock, with the new
                          // contents, so a rewrite may not leave a second or outdated result
                          // behind.
                          EXPECT_EQ(*timelocks_by_sender(db, acct(0x64)), std::vector{timelock(ver)});
                        }});
  c.push_back(StoreCase{"conditionals",
                        [](StateDb& db, int ver) {
                          // Version 2 changes the stored record in place through a different call,
                          // so it can only work on the conditional that version 1 committed.
                          if (ver == 1) ASSERT_OK(put_conditional(db, conditional(1)));
                          else ASSERT_OK(add_conditional_attestation(db, id32(0x65), Bytes{7}, 9));
                        },
                        [](const StateDb& db, int ver) {
                          // The expected record starts from conditional(1) in both versions.
                          // Version 2 may differ only by the one added attestation, so this also
                          // catches any other field being disturbed.
                          auto want = conditional(1);
                          if (ver == 2) want.attestations.push_back({Bytes{7}, 9});
                          EXPECT_EQ(present(get_conditional(db, id32(0x65))), want);
                        }});
  c.push_back(record_case<BindingOfferRecord>(
      "binding_offers", binding_offer, put_binding_offer,
      [](const StateDb& db, const BindingOfferRecord& r) { return get_binding_offer(db, r.offer_id); }));
  c.push_back(StoreCase{"type_k_pending_sends",
                        [](StateDb& db, int ver) { ASSERT_OK(put_type_k_pending_send(db, type_k(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_type_k_pending_send(db, id32(0x67))), type_k(ver));
                          EXPECT_EQ(*load_type_k_pending_sends(db), std::vector{type_k(ver)});
                        }});
  c.push_back(StoreCase{"receive_consent_offers",
                        [](StateDb& db, int ver) { ASSERT_OK(put_receive_consent_offer(db, consent_offer(ver))); },
                        [](const StateDb& db, int ver) {
                          EXPECT_EQ(present(get_receive_consent_offer(db, id32(0x69))), consent_offer(ver));
                          // The version 2 offer is still stored and readable by id but must no
                          // longer count as pending, so the list goes from one offer to none.
                          EXPECT_EQ(pending_receive_consent_offers(db).value().size(), ver == 1 ? 1u : 0u);
                        }});
  c.push_back(record_case<ClaimState>("claims", claim, put_claim_state,
                                      [](const StateDb& db, const ClaimState& r) { return get_claim_state(db, r.lock_id.bytes); }));
  return c;
}

// Runs the cases in three passes: commit version 1, check it after a reopen, then write version 2
// and roll it back. The closures receive the database on each call, so none of them holds on to a
// handle from before the reopen.
TEST(StoresRoundTrip, EveryStoreCommitsAcrossReopenAndRollsBackByteForByte) {
  StoreDb db;
  const auto all = cases();
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db->begin_atomic());
    c.write(*db, 1);
    // Checking before the commit shows that reads inside an open bracket already see its own
    // writes.
    c.expect(*db, 1);
    ASSERT_OK(db->commit_atomic());
  }
  db.reopen();
  // This is a separate pass so that each case is checked after all of them have been written,
  // which also catches one case damaging the rows of another.
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    c.expect(*db, 1);
  }
  // Taken once, after the reopen. It stays valid for the whole loop because each rollback has to
  // bring the database back to exactly this state.
  const auto before = dump(*db);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db->begin_atomic());
    c.write(*db, 2);
    c.expect(*db, 2);
    // Without this, a version 2 write that changed nothing would make the comparison after the
    // rollback pass while proving nothing.
    EXPECT_NE(dump(*db), before);
    ASSERT_OK(db->rollback_atomic());
    c.expect(*db, 1);
    // The typed reads above look only at chosen rows. Comparing the full dump also catches
    // leftovers in index rows or counters that a case does not read itself.
    EXPECT_EQ(dump(*db), before);
  }
}

}  // namespace
}  // namespace tesmir::state::test
