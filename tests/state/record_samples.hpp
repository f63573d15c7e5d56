/*
 * Builds fixed sample records: a plain function fills one kind from ver, and the table at the end
 * ties the record type to that function, so a template that knows only the type can ask for its
 * sample. Nothing is shared or random, so the same ver builds the same record again. Fields a
 * function leaves alone keep the defaults of their type. ver has to be 1 or 2: some fields test
 * for 1, others for 2, and others multiply by it, so deposit(3) would be Matured with no
 * settled_at.
 */
#pragma once
// Records of every stored kind in two versions (1 and 2, differing in fields and variants),
// shared by the store round trips through a real directory and the round trip of every
// stored record through its form. Sample<T>::make(ver) names each kind's sample.
#include <optional>
#include <string>

#include "state/records/all_records.hpp"
#include "state/stores_fixture.hpp"

namespace tesmir::state::test {

using namespace records;

// Makes the narrowing to a byte explicit. Only the low eight bits survive: 1 and 2 pass unchanged,
// 256 would become 0.
inline std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v); }

inline DepositRecord deposit(int ver) {
  DepositRecord d;
  d.deposit_id = id32(0x11);
  d.depositor_pubkey = {1, 2, 3};
  d.obligor_pubkey = {4};
  // The unsigned factor makes the product unsigned: 1000 for version 1, 2000 for version 2. A
  // negative ver would wrap to a huge amount.
  d.principal_velkins = 1000u * ver;
  d.compounding = ver == 1 ? "Daily" : "Simple";
  d.status = ver == 1 ? DepositStatus::Active : DepositStatus::Matured;
  // Absent in version 1 and present in version 2, so both forms of an optional field are met. The
  // type is spelled out because nullopt and a plain number have no common type for the
  // conditional.
  d.settled_at = ver == 2 ? std::optional<std::uint64_t>(77) : std::nullopt;
  return d;
}
inline InvoiceRecord invoice(int ver) {
  InvoiceRecord i;
  i.invoice_id = id32(0x12);
  i.issuer_pubkey = {9, 9};
  i.amount_velkins = 5u * ver;
  i.memo_hash = ver == 2 ? std::optional(id32(3)) : std::nullopt;
  i.status = ver == 1 ? InvoiceStatus::Open : InvoiceStatus::Rejected;
  i.paid_by_pubkey = ver == 2 ? std::optional(b("no")) : std::nullopt;
  return i;
}
inline ChargeOffRecord charge_off(int ver) {
  ChargeOffRecord c;
  c.loan_id = id32(0x13);
  c.charged_off_amount_qv_velkins = 10u * ver;
  // Both arms become a ChargeOffReason first, since a conditional needs one type and the two
  // alternatives are different ones. Version 1 takes the alternative built without data, version 2
  // the one carrying text.
  c.reason = ver == 1 ? ChargeOffReason(charge_off_reason::BorrowerDeceased{})
                      : ChargeOffReason(charge_off_reason::Other{"gone"});
  c.lender_wallet = "L";
  c.tx_id = "t" + std::to_string(ver);
  return c;
}
inline TwapOrderRecord twap(int ver) {
  TwapOrderRecord t;
  t.order_id = id32(0x14);
  t.wallet = "W";
  // The one is widened before the shift, as a 32-bit int can't be shifted by 61 or 62 places. The
  // results are 2^61 and 2^62.
  t.qv_remaining = u128{1} << (60 + ver);
  t.status = ver == 1 ? "Active" : "Done";
  return t;
}
inline HedgeTwapOrderRecord hedge(int ver) {
  HedgeTwapOrderRecord h;
  h.order_id = id32(0x15);
  h.wallet = "H";
  h.max_rate_bps = ver == 2 ? std::optional<std::uint32_t>(50) : std::nullopt;
  h.partial_fill_ok = ver == 2;
  h.status = "Active";
  return h;
}
inline LoanDefaultRecord loan_default(int ver) {
  LoanDefaultRecord l;
  l.loan_id = id32(0x16);
  l.days_overdue = u8(ver);
  l.memo = ver == 1 ? "" : "late";
  return l;
}
inline FriendlyLoanRecord friendly(int ver) {
  FriendlyLoanRecord f;
  f.loan_id = id32(0x17);
  f.lender = "lender";
  f.borrower_wallet = ver == 2 ? std::optional<std::string>("bw") : std::nullopt;
  f.status = ver == 1 ? "Open" : "Repaid";
  return f;
}
inline RelicVowRecord vow(int ver) {
  RelicVowRecord r;
  r.vow_id = id32(0x18);
  r.relic_id = id32(0x19);
  r.keeper = acct(0x1A);
  r.terms_version = 1;
  // Version 1 leaves the status a new record starts with; version 2 replaces it with an
  // alternative that carries an id and a number.
  if (ver == 2) r.status = vow_status::Released{id32(0x1B), 99};
  return r;
}
inline RelicOfferRecord relic_offer(int ver) {
  RelicOfferRecord o;
  o.offer_id = id32(0x1C);
  // The same seed as in vow, so the two samples name one relic.
  o.relic_id = id32(0x19);
  o.offerer = "A";
  o.recipient = "B";
  o.status = ver == 1 ? RelicOfferStatus::Pending : RelicOfferStatus::Accepted;
  o.payment_reference = ver == 2 ? std::optional(id32(0x1D)) : std::nullopt;
  return o;
}
inline CommitmentLifecycleState lifecycle(int ver) {
  CommitmentLifecycleState s;
  s.closed = ver == 2;
  s.closed_at = 7u * ver;
  s.retained_versions.push_back({id32(0x20), 1, 2});
  // retained_versions gets an entry in both versions, grace_entries only in version 2, so the two
  // versions also differ in the length of a list.
  if (ver == 2) s.grace_entries.push_back({id32(0x21), 3, 4});
  return s;
}
inline StorageCommitmentRecord commitment(int ver) {
  StorageCommitmentRecord c;
  c.escrow_velkins = 100u * ver;
  c.subject_id = id32(0x22);
  c.owner = acct(0x23);
  c.recorded_at = u8(ver);
  return c;
}
inline PendingReward reward(int ver) {
  PendingReward p;
  p.amount_velkins = 9u * ver;
  p.payee = acct(0x24);
  p.attributed_by = acct(0x25);
  p.attributed_at = ver;
  p.reward_id = id32(0x26);
  return p;
}
inline SignOfLifeRecord sign_of_life(int ver) {
  SignOfLifeRecord s;
  s.lock_id = "lock-1";
  s.grantor_pubkey = {1};
  s.guardian_pubkey = ver == 2 ? std::optional(Bytes{2, 2}) : std::nullopt;
  // Status, responsible and the guardian's key change together: Active with Grantor and no key,
  // then Transitioned with Guardian and a key.
  s.status = ver == 1 ? SignOfLifeStatus::Active : SignOfLifeStatus::Transitioned;
  s.responsible = ver == 1 ? "Grantor" : "Guardian";
  return s;
}
inline ExecutorWithdrawalRecord withdrawal(int ver) {
  ExecutorWithdrawalRecord w;
  w.lock_id = std::string(64, 'a');
  w.destination = "D";
  w.amount_velkins = u8(ver);
  w.status = ver == 1 ? "PendingExecutor" : "Cancelled";
  return w;
}
inline LockExtensionOfferRecord ext_offer(int ver) {
  LockExtensionOfferRecord o;
  o.lock_id = id32(0x27);
  o.extension_seconds = 60u * ver;
  o.status = "Pending";
  return o;
}
inline LockExtensionRequestRecord ext_request(int ver) {
  LockExtensionRequestRecord r;
  r.lock_id = id32(0x28);
  r.extension_seconds = 30u * ver;
  r.requested_by = "B";
  return r;
}
inline InheritanceDirective directive(int ver) {
  InheritanceDirective d;
  d.owner = acct(0x29);
  d.bequests.push_back({acct(0x2A), 5});
  // The bequest is the same in both versions, so this field alone tells them apart.
  if (ver == 2) d.residuary_beneficiary = acct(0x2B);
  return d;
}
inline LedgerEntryRecord ledger_entry(int ver) {
  LedgerEntryRecord e;
  // The seed is 0x2D, then 0x2E, both short of the promise's 0x2F. The sum is an int, hence the
  // cast.
  e.entry_id = id32(static_cast<std::uint8_t>(0x2C + ver));  // a second entry in version 2
  e.author_pubkey = {1};
  e.promise_id = id32(0x2F);
  e.entry_type = "Decision";
  e.timestamp = ver;
  return e;
}
inline PromiseChainRecord chain(int ver) {
  PromiseChainRecord c;
  c.promise_id = id32(0x30);
  // Version 1 lists the id once and version 2 lists the same id twice, so the longer list holds a
  // duplicate.
  c.entry_ids.assign(static_cast<std::size_t>(ver), id32(0x31));
  c.last_anchor_at = ver == 2 ? std::optional<std::uint64_t>(5) : std::nullopt;
  return c;
}
inline OracleSubmission submission(int ver) {
  return OracleSubmission{acct(0x32), "QV/USD", 100u * ver, ver};
}
inline OracleSnapshot snapshot(int ver) { return OracleSnapshot{"QV/USD", 100u * ver, 3, 10, 1}; }
inline TypeKSettingChange setting(int ver) { return TypeKSettingChange{id32(0x33), acct(0x34), ver == 2, 86400u * ver, 9}; }
inline GroupRecord group(int ver) {
  GroupRecord g;
  g.group_id = id32(0x35);
  g.members.push_back({1, 2});
  if (ver == 2) g.status = GroupStatus::Dissolved;
  return g;
}
inline AgentRecord agent(int ver) {
  AgentRecord a;
  a.agent_name = "agent";
  a.status = ver == 1 ? "Active" : "Retired";
  return a;
}
inline AgentCustodyRecord custody(int ver) {
  AgentCustodyRecord c;
  c.lock_id = "lock";
  c.amount_velkins = u8(ver);
  return c;
}
inline GrantRecord grant(int ver) {
  GrantRecord g;
  g.grant_id = id32(0x36);
  g.pool_qv = u8(ver);
  return g;
}
inline ScheduledPromiseRecord promise(int ver) {
  ScheduledPromiseRecord p;
  p.promise_id = id32(0x37);
  p.windows_paid = u8(ver);
  p.set_tag = ver == 2 ? std::optional<std::string>("members") : std::nullopt;
  return p;
}
inline ChildChainRecordEntry child(int ver) {
  ChildChainRecordEntry c;
  c.name_space = "ns";
  // The id follows the version, r1 then r2, so the versions differ in record_id within one
  // name_space, where most samples keep their ids.
  c.record_id = "r" + std::to_string(ver);
  c.payload = "p";
  // Gives 1'700'000'001, then 1'700'000'002. The sum is done in unsigned and stays below
  // 4'294'967'295, the most 32 bits hold.
  c.stored_at = 1'700'000'000u + static_cast<unsigned>(ver);
  c.dag_vertex_id = "v";
  return c;
}

inline CreditRecord credit(int ver) {
  CreditRecord c;
  c.credit_id = id32(0x60);
  c.ceiling_velkins = 100;
  // 10, then 20: both stay within the ceiling of 100 set above.
  c.drawn_velkins = 10u * unsigned(ver);
  return c;
}
inline CreditFacilityRecord facility(int ver) {
  CreditFacilityRecord f;
  f.facility_id = id32(0x61);
  f.status = ver == 1 ? "Active" : "Terminated";
  f.memo = ver == 2 ? std::optional<std::string>("m") : std::nullopt;
  return f;
}
inline CertificateSchema schema(int ver) {
  CertificateSchema s;
  s.schema_id = 256;
  s.name = "S";
  s.version = unsigned(ver);
  // One entry in either version, with a threshold of 1, then 2. Its class is the one the provider
  // sample carries.
  s.provider_class_thresholds.push_back({"kyc", unsigned(ver)});
  return s;
}
inline ProviderRecord provider(int ver) {
  ProviderRecord p;
  p.provider_id = acct(0x62);
  p.provider_class = "kyc";
  if (ver == 2) p.status = provider_status::Revoked{5};
  return p;
}
inline VerifierRecord verifier(int ver) {
  VerifierRecord r;
  r.wallet_address = "Vwallet";
  r.status = ver == 1 ? "Active" : "Exited";
  return r;
}
inline TimeLockContract timelock(int ver) {
  TimeLockContract t;
  t.id = TxId{id32(0x63)};
  t.sender = acct(0x64);
  t.amount = u128(ver);
  t.memo = ver == 2 ? std::optional<std::string>("m") : std::nullopt;
  return t;
}
inline ConditionalRecord conditional(int ver) {
  ConditionalRecord c;
  c.type_v_id = id32(0x65);
  c.fallback = "Void";
  c.amount_velkins = u8(ver);
  return c;
}
inline BindingOfferRecord binding_offer(int ver) {
  BindingOfferRecord o;
  o.offer_id = id32(0x66);
  o.escrow_velkins = u8(ver);
  return o;
}
inline TypeKRecord type_k(int ver) {
  TypeKRecord t;
  t.record_id = id32(0x67);
  t.amount_velkins = u128(ver);
  // Version 1 keeps the completion of a new record, so the field is met both at its default and
  // holding a value with an id.
  if (ver == 2) t.completion = type_k_completion::FundGroupFaucet{id32(0x68)};
  return t;
}
inline OfferRecord consent_offer(int ver) {
  OfferRecord o;
  o.offer_id = id32(0x69);
  o.status = ver == 1 ? OfferStatus::Pending : OfferStatus::Lapsed;
  return o;
}
inline ClaimState claim(int ver) {
  ClaimState c;
  c.lock_id = TxId{id32(0x6A)};
  c.lane = u8(ver);
  return c;
}
// Braces reject narrowing, and an int variable going into an unsigned member counts as that, so
// ver is made unsigned first. Version 2 gives 2, 2 and 600; the middle value never changes.
inline DrainState drain(int ver) { return DrainState{1u * unsigned(ver), 2, 300u * unsigned(ver)}; }
inline StorerEnrollment enrollment(int ver) { return StorerEnrollment{id32(0x6B), u8(ver), 1}; }

// Declared without a body, so asking for a kind that has no line in the table below fails to
// compile instead of yielding an empty record.
template <class T>
struct Sample;
// Writes a full specialization whose make forwards to the named function, which must be declared
// above the table. The expansion ends in its own semicolon, so the table's lines take none.
#define TESMIR_RECORD_SAMPLE(T, make_fn)            \
  template <>                                       \
  struct Sample<T> {                                \
    static T make(int ver) { return make_fn(ver); } \
  };
// A new kind needs its function above and a line here. A type listed twice would define one
// specialization twice, which doesn't compile. The macro is dropped after the last line, so
// includers don't inherit it.
TESMIR_RECORD_SAMPLE(DepositRecord, deposit)
TESMIR_RECORD_SAMPLE(InvoiceRecord, invoice)
TESMIR_RECORD_SAMPLE(ChargeOffRecord, charge_off)
TESMIR_RECORD_SAMPLE(TwapOrderRecord, twap)
TESMIR_RECORD_SAMPLE(HedgeTwapOrderRecord, hedge)
TESMIR_RECORD_SAMPLE(LoanDefaultRecord, loan_default)
TESMIR_RECORD_SAMPLE(FriendlyLoanRecord, friendly)
TESMIR_RECORD_SAMPLE(RelicVowRecord, vow)
TESMIR_RECORD_SAMPLE(RelicOfferRecord, relic_offer)
TESMIR_RECORD_SAMPLE(CommitmentLifecycleState, lifecycle)
TESMIR_RECORD_SAMPLE(StorageCommitmentRecord, commitment)
TESMIR_RECORD_SAMPLE(PendingReward, reward)
TESMIR_RECORD_SAMPLE(SignOfLifeRecord, sign_of_life)
TESMIR_RECORD_SAMPLE(ExecutorWithdrawalRecord, withdrawal)
TESMIR_RECORD_SAMPLE(LockExtensionOfferRecord, ext_offer)
TESMIR_RECORD_SAMPLE(LockExtensionRequestRecord, ext_request)
TESMIR_RECORD_SAMPLE(InheritanceDirective, directive)
TESMIR_RECORD_SAMPLE(LedgerEntryRecord, ledger_entry)
TESMIR_RECORD_SAMPLE(PromiseChainRecord, chain)
TESMIR_RECORD_SAMPLE(OracleSubmission, submission)
TESMIR_RECORD_SAMPLE(OracleSnapshot, snapshot)
TESMIR_RECORD_SAMPLE(TypeKSettingChange, setting)
TESMIR_RECORD_SAMPLE(GroupRecord, group)
TESMIR_RECORD_SAMPLE(AgentRecord, agent)
TESMIR_RECORD_SAMPLE(AgentCustodyRecord, custody)
TESMIR_RECORD_SAMPLE(GrantRecord, grant)
TESMIR_RECORD_SAMPLE(ScheduledPromiseRecord, promise)
TESMIR_RECORD_SAMPLE(ChildChainRecordEntry, child)
TESMIR_RECORD_SAMPLE(CreditRecord, credit)
TESMIR_RECORD_SAMPLE(CreditFacilityRecord, facility)
TESMIR_RECORD_SAMPLE(CertificateSchema, schema)
TESMIR_RECORD_SAMPLE(ProviderRecord, provider)
TESMIR_RECORD_SAMPLE(VerifierRecord, verifier)
TESMIR_RECORD_SAMPLE(TimeLockContract, timelock)
TESMIR_RECORD_SAMPLE(ConditionalRecord, conditional)
TESMIR_RECORD_SAMPLE(BindingOfferRecord, binding_offer)
TESMIR_RECORD_SAMPLE(TypeKRecord, type_k)
TESMIR_RECORD_SAMPLE(OfferRecord, consent_offer)
TESMIR_RECORD_SAMPLE(ClaimState, claim)
TESMIR_RECORD_SAMPLE(DrainState, drain)
TESMIR_RECORD_SAMPLE(StorerEnrollment, enrollment)
#undef TESMIR_RECORD_SAMPLE

}  // namespace tesmir::state::test
