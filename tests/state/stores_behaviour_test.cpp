// The rules of the individual stores: read-modify-write operations, counters, key forms,
// the refusal texts, and the places where the stores harden their keys.
#include <random>

#include "core/json/codec.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/groups/accumulator.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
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

// One store for the whole suite (opening one costs seconds on a loaded machine); every test
// runs inside a bracket that is rolled back after it, so each starts from empty trees.
class Stores : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The store is held by a static pointer because the
  // fixture object itself is made anew for every test.
  static void SetUpTestSuite() { store_ = new StoreDb; }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  // From here until TearDown a bracket is open. A test that commits or rolls back by itself has to
  // open another before it ends, so that TearDown finds one to roll back.
  void SetUp() override { ASSERT_OK(db().begin_atomic()); }
  void TearDown() override {
    ASSERT_OK(db().rollback_atomic());
    // Checked after the rollback, so what it finds are rows committed in a test and not cleared
    // again. They would otherwise surface as failures in whichever test runs next on the shared
    // store.
    EXPECT_TRUE(dump(db()).empty()) << "a test left rows behind";
  }
  // Two steps of indirection: the first star follows the static pointer to the StoreDb, the second
  // asks the StoreDb for the StateDb it holds.
  static StateDb& db() { return **store_; }
  // Ends the test's bracket and opens a new one: what was written is rolled back.
  static void restart_bracket() {
    // The rollback comes first and a new bracket follows at once, so the rule that a test body
    // runs inside an open bracket still holds for the caller.
    ASSERT_OK(db().rollback_atomic());
    ASSERT_OK(db().begin_atomic());
  }
  static StoreDb* store_;
};
StoreDb* Stores::store_ = nullptr;

// The stores' refusal texts name an id by its hex digits, so the expected messages are built with
// the same encoding.
std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }

// ---------------------------------------------------------------- deposits and invoices

TEST_F(Stores, DepositJsonAndStatusUpdates) {
  DepositRecord d;
  // id32(n) is an id whose 32 bytes are all n, which is why the stored JSON below can be checked
  // by its first number.
  d.deposit_id = id32(7);
  d.compounding = "Simple";
  ASSERT_OK(put_deposit(db(), d));
  // Reads the row past the typed reader, to hold the bytes on disk and not just the value that
  // comes back.
  const std::string stored = text(present(db().get(Tree::deposits, d.deposit_id)));
  // An id is kept as an array of numbers and not as hex, and it is the first member; the 16
  // characters compared end right after the first 7.
  EXPECT_EQ(stored.substr(0, 16), "{\"deposit_id\":[7");
  // An absent optional is written out as null and its member is not left out.
  EXPECT_NE(stored.find("\"penalty_basis_points\":null"), std::string::npos);
  EXPECT_NE(stored.find("\"settled_at\":null,\"auto_renew\":false"), std::string::npos);

  // The update reads the record, replaces the status and the settlement time, and writes it back.
  // The compounding text set before must survive, which shows the rest of the record is carried
  // over.
  ASSERT_OK(update_deposit(db(), d.deposit_id, DepositStatus::Settled, 500));
  auto got = present(get_deposit(db(), d.deposit_id));
  EXPECT_EQ(got.status, DepositStatus::Settled);
  EXPECT_EQ(got.settled_at, 500u);
  EXPECT_EQ(got.compounding, "Simple");

  // The dump taken before the refused update and compared after it shows that an unknown id
  // neither creates a row nor changes one.
  const auto before = dump(db());
  EXPECT_EQ(msg(update_deposit(db(), id32(8), DepositStatus::Matured, std::nullopt)), "deposit not found: " + hex(id32(8)));
  EXPECT_EQ(dump(db()), before);
}

TEST_F(Stores, InvoiceUpdatesReplaceTheNamedOptions) {
  InvoiceRecord i;
  i.invoice_id = id32(9);
  i.issuer_pubkey = {1, 2};
  i.amount_velkins = 42;
  ASSERT_OK(put_invoice(db(), i));
  ASSERT_OK(update_invoice(db(), i.invoice_id, InvoiceStatus::Fulfilled, 100, std::nullopt));
  auto f = present(get_invoice(db(), i.invoice_id));
  EXPECT_EQ(f.fulfilled_at, 100u);
  EXPECT_EQ(f.amount_velkins, 42u);
  // The optional arguments replace what is stored, even when they are absent: the fulfilment time
  // of 100 set by the previous update is cleared here, not kept. A caller that wants to keep a
  // time has to pass it again.
  ASSERT_OK(update_invoice(db(), i.invoice_id, InvoiceStatus::Lapsed, std::nullopt, std::nullopt));
  auto l = present(get_invoice(db(), i.invoice_id));
  EXPECT_EQ(l.status, InvoiceStatus::Lapsed);
  EXPECT_FALSE(l.fulfilled_at);
  // Passing a memo makes no difference for an unknown invoice; the missing row is reported all the
  // same.
  EXPECT_EQ(msg(update_invoice(db(), id32(1), InvoiceStatus::Rejected, std::nullopt, b("memo"))),
            "invoice not found: " + hex(id32(1)));

  Bytes bad = wire::encode(i);
  // The index comes to 61: 32 bytes of id, an 8-byte length, the 2 key bytes, and 19 more before
  // the status. A key of another length in this test would move the status. The value 5 is the
  // first one past the five valid variants 0 to 4.
  bad[32 + 8 + 2 + 1 + 8 + 8 + 1 + 1] = 5;  // the status, after the 2-byte issuer key
  raw_put(db(), Tree::invoices, id32(2), bad);
  EXPECT_EQ(msg(get_invoice(db(), id32(2))),
            "serialization error: invalid value: integer `5`, expected variant index 0 <= i < 5");
  // A missing row is an empty answer, unlike the damaged row above, which is an error.
  EXPECT_FALSE(get_invoice(db(), id32(3))->has_value());
}

// ---------------------------------------------------------------- schema ids

TEST_F(Stores, SchemaIdsCountFromOneAndRollBack) {
  // With no counter row the first id is 1. The row holds the next id to hand out, so it reads 2
  // after this call, as eight big-endian bytes.
  ASSERT_EQ(*next_schema_id(db()), 1u);
  EXPECT_EQ(present(db().get_meta("next_schema_id")), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  ASSERT_EQ(*next_schema_id(db()), 2u);
  // The counter is journaled like any other row: undoing the bracket makes id 1 available again,
  // together with whatever was written under it.
  restart_bracket();
  EXPECT_EQ(*next_schema_id(db()), 1u);
  // A counter of the wrong length is an error and not a fresh start, since counting from 1 again
  // would hand out ids already in use.
  raw_put(db(), Tree::meta, v("next_schema_id"), Bytes{0, 0, 1});
  EXPECT_EQ(msg(next_schema_id(db())),
            "storage error: next_schema_id holds 3 bytes, not 8; refusing to hand out a schema id");
}

// ---------------------------------------------------------------- child chains

ChildChainRecordEntry child_entry(std::string ns, std::string id, std::uint64_t at) {
  // The fields not named here keep their defaults; the tests set a payload themselves where they
  // need one.
  ChildChainRecordEntry c;
  c.name_space = std::move(ns);
  c.record_id = std::move(id);
  c.stored_at = at;
  return c;
}

TEST_F(Stores, ChildChainSequenceCounter) {
  ASSERT_OK(append_child_record(db(), child_entry("ns", "a", 1)));
  // This counter holds the last sequence used, not the next one as the schema counter does: it
  // reads 1 after the first append, and the second append takes 2.
  EXPECT_EQ(present(db().get_meta("child_seq:ns")), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_OK(append_child_record(db(), child_entry("ns", "b", 1)));
  EXPECT_EQ(present(get_child_record(db(), "ns", "b")).sequence, 2u);

  // A counter at its maximum refuses and leaves all three trees alone.
  raw_put(db(), Tree::meta, v("child_seq:full"), Bytes(8, 0xFF));
  // Eight bytes of 0xFF are the largest 64-bit number, so the next sequence would wrap to 0. The
  // append has to notice this before it writes the record, the index row or the counter.
  const auto before = dump(db());
  EXPECT_EQ(msg(append_child_record(db(), child_entry("full", "x", 1))),
            "storage error: child-chain sequence space exhausted for namespace full");
  EXPECT_EQ(dump(db()), before);

  // A counter of another length counts as absent and is rewritten as 8 bytes.
  raw_put(db(), Tree::meta, v("child_seq:short"), Bytes{0, 0, 0, 9});
  ASSERT_OK(append_child_record(db(), child_entry("short", "x", 1)));
  // The four bytes would read as 9, and continuing from them would give 10; a sequence of 1 shows
  // they were ignored. The schema id counter refuses in the same situation.
  EXPECT_EQ(present(get_child_record(db(), "short", "x")).sequence, 1u);
  EXPECT_EQ(present(db().get_meta("child_seq:short")).size(), 8u);
}

TEST_F(Stores, ChildChainRecordsOverwriteAndIndexByTextOrder) {
  // The three appends take sequences 1, 2 and 3. The record key is made of namespace and record
  // id, so the second "r" replaces the first, while the index key also holds the time, so both
  // times of "r" stay filed.
  ASSERT_OK(append_child_record(db(), child_entry("ns", "r", 40)));
  ASSERT_OK(append_child_record(db(), child_entry("ns", "r", 5)));
  ASSERT_OK(append_child_record(db(), child_entry("ns", "q", 6)));
  EXPECT_EQ(*scan_child_records(db(), "ns"), 2u);
  EXPECT_EQ(present(get_child_record(db(), "ns", "r")).sequence, 2u);  // overwritten
  // Three index rows; "40" sorts before "5", so from 5 on only 5 and 6 count.
  std::vector<std::string> keys;
  const auto collected = db().scan_prefix_collect(Tree::child_index, v("child_idx:ns:")).value();
  for (const auto& [k, val] : collected) keys.push_back(text(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"child_idx:ns:40:r", "child_idx:ns:5:r", "child_idx:ns:6:q"}));
  // The bound is compared as text as well: "40" is below "5" although 40 is the larger number, so
  // the row at 40 is not counted and the answer is 2, not 3.
  EXPECT_EQ(*scan_child_index(db(), "ns", 5), 2u);
  // Appending the same record at the same time leaves one index row.
  ASSERT_OK(append_child_record(db(), child_entry("ns", "q", 6)));
  // The sequence still moves on with such an append, but namespace, time and record id give the
  // same index key, so the row is written over itself.
  EXPECT_EQ(db().scan_prefix_collect(Tree::child_index, v("child_idx:ns:")).value().size(), 3u);

  // The namespace "ab" counts its own rows only, not those of "abc".
  ASSERT_OK(append_child_record(db(), child_entry("ab", "x", 7)));
  ASSERT_OK(append_child_record(db(), child_entry("abc", "x", 7)));
  // The colon that ends the namespace in each key separates the two: "child:abc:x" does not begin
  // with "child:ab:".
  EXPECT_EQ(*scan_child_records(db(), "ab"), 1u);
  EXPECT_EQ(*scan_child_index(db(), "ab", 0), 1u);
  EXPECT_EQ(*scan_child_records(db(), "never"), 0u);
  EXPECT_FALSE(get_child_record(db(), "never", "x")->has_value());
}

TEST_F(Stores, ChildChainNamespacesWithAColonAreRefused) {
  // Without the refusal, "ab:x" + "y" would be the key of "ab" + "x:y": one namespace's
  // writer would overwrite another namespace's records and enter its counts.
  auto victim = child_entry("ab", "x:y", 7);
  victim.payload = "victim";
  // This record really exists under the key the refused namespace would form, so a missing check
  // would show as an overwrite here and not merely as a stray row.
  ASSERT_OK(append_child_record(db(), victim));
  const std::string refusal = "child-chain namespace `ab:x` contains ':'; its keys would reach the records of another namespace";
  const auto before = dump(db());
  EXPECT_EQ(msg(append_child_record(db(), child_entry("ab:x", "y", 7))), refusal);
  EXPECT_EQ(dump(db()), before);
  // The readers refuse too: a lookup in "ab:x" would otherwise return a record of "ab", and a scan
  // would count rows that are not its own.
  EXPECT_EQ(msg(get_child_record(db(), "ab:x", "y")), refusal);
  EXPECT_EQ(msg(scan_child_records(db(), "ab:x")), refusal);
  EXPECT_EQ(msg(scan_child_index(db(), "ab:x", 0)), refusal);
  // Record ids may still hold colons.
  EXPECT_EQ(present(get_child_record(db(), "ab", "x:y")).payload, "victim");
}

TEST_F(Stores, ChildChainJsonForms) {
  auto c = child_entry("ns", "r", 3);
  c.payload = "p\"q";
  ASSERT_OK(append_child_record(db(), c));
  // Compares the whole row, which pins the order of the members, the escaped quote in the payload,
  // and that empty and absent members are still written. A change to any of these changes what
  // existing stores have to be read with.
  EXPECT_EQ(text(present(db().get(Tree::child_records, v("child:ns:r")))),
            "{\"namespace\":\"ns\",\"record_id\":\"r\",\"payload\":\"p\\\"q\",\"payload_hash\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
            "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"stored_at\":3,\"dag_vertex_id\":\"\",\"previous_record_id\":null,"
            "\"record_version\":1,\"sequence\":1,\"consensus_witness\":null}");

  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // A row without the last four members: the previous record id, the record version, the sequence
  // and the consensus witness. It must stay readable, with version 1 and sequence 0 standing in
  // for what it lacks.
  const std::string old = "{\"namespace\":\"n\",\"record_id\":\"o\",\"payload\":\"\",\"payload_hash\":" + zeros +
                          ",\"stored_at\":1,\"dag_vertex_id\":\"d\"}";
  // White space after the closing brace is accepted, while the letter x in the same place further
  // down is refused as trailing characters.
  raw_put(db(), Tree::child_records, v("child:n:o"), v(old + " \n"));
  auto o = present(get_child_record(db(), "n", "o"));
  EXPECT_EQ(o.record_version, 1u);
  EXPECT_EQ(o.sequence, 0u);
  EXPECT_FALSE(o.consensus_witness);
  raw_put(db(), Tree::child_records, v("child:n:t"), v(old + "x"));
  EXPECT_EQ(msg(get_child_record(db(), "n", "t")).substr(0, 40), "serialization error: trailing characters");
  // The array form needs its first seven values.
  raw_put(db(), Tree::child_records, v("child:n:a"), v("[\"n\",\"a\",\"\"," + zeros + ",1,\"d\",null]"));
  EXPECT_EQ(present(get_child_record(db(), "n", "a")).record_version, 1u);
  raw_put(db(), Tree::child_records, v("child:n:s"), v("[\"n\",\"a\",\"\"," + zeros + ",1,\"d\"]"));
  EXPECT_FALSE(get_child_record(db(), "n", "s"));
}

TEST_F(Stores, ChildIndexRefusesANonUtf8Key) {
  ASSERT_OK(append_child_record(db(), child_entry("ns", "a", 10)));
  // The key is 19 bytes: 16 up to the second colon after the namespace, two for a valid accented
  // letter, and the lone 0xFF at index 18. The valid letter in front shows that the position is
  // counted in bytes, not in characters.
  raw_put(db(), Tree::child_index, v("child_idx:ns:11:\xC3\xA9\xFF"), v("x"));
  EXPECT_EQ(msg(scan_child_index(db(), "ns", 10)),
            "storage error: `child_index` holds a key that is not UTF-8 (invalid at byte 18 of 19); refusing rather "
            "than substituting the empty string and reporting a truncated or fabricated answer as if the scan had "
            "completed");
  // The first key after the namespace's rows is read, and checked, too.
  ASSERT_TRUE(db().record_write(Tree::child_index, v("child_idx:ns:11:\xC3\xA9\xFF")).has_value());
  ASSERT_TRUE(raw_store(db()).remove(Tree::child_index, v("child_idx:ns:11:\xC3\xA9\xFF")).has_value());
  // This key belongs to the namespace beginning "nt", past the range being counted, yet the scan
  // has to read it to learn that the range has ended. It is 13 bytes long with the bad one at
  // index 12.
  raw_put(db(), Tree::child_index, v("child_idx:nt\xFF"), v("x"));
  EXPECT_EQ(msg(scan_child_index(db(), "ns", 10)),
            "storage error: `child_index` holds a key that is not UTF-8 (invalid at byte 12 of 13); refusing rather "
            "than substituting the empty string and reporting a truncated or fabricated answer as if the scan had "
            "completed");
}

// ---------------------------------------------------------------- relics

TEST_F(Stores, RelicVowsIndexEachKeeper) {
  RelicVowRecord a;
  a.relic_id = id32(1);
  a.keeper = acct(2);
  // The same relic with another keeper is a second vow, not a replacement, because the vow's key
  // holds both the relic and the keeper.
  RelicVowRecord bv = a;
  bv.keeper = acct(3);
  ASSERT_OK(put_relic_vow(db(), a));
  ASSERT_OK(put_relic_vow(db(), bv));
  EXPECT_EQ(db().scan_prefix_collect(Tree::relic_vows, {}).value().size(), 2u);
  auto idx = db().scan_prefix_collect(Tree::relic_vow_keeper_index, {}).value();
  ASSERT_EQ(idx.size(), 2u);
  // In the index the keeper comes first, so the rows come out by keeper, and the vows of one
  // keeper lie next to each other.
  EXPECT_EQ(idx[0].first, relic_vow_keeper_index_key(acct(2), id32(1)));
  EXPECT_EQ(idx[1].first, relic_vow_keeper_index_key(acct(3), id32(1)));
  // Holds the stored size of a vow with default contents; a field added or widened would show here
  // before it met existing rows.
  EXPECT_EQ(present(db().get(Tree::relic_vows, relic_vow_key(id32(1), acct(2)))).size(), 142u);
}

TEST_F(Stores, RelicOffersReadStrictlyAndWalkLeniently) {
  RelicOfferRecord o;
  o.offer_id = id32(1);
  o.relic_id = id32(5);
  ASSERT_OK(put_relic_offer(db(), o));
  EXPECT_TRUE(text(present(db().get(Tree::relic_offers, o.offer_id))).ends_with(",\"status\":\"Pending\",\"payment_reference\":null}"));
  o.status = RelicOfferStatus::Declined;
  // Writes over the pending offer under the same offer id. One row is left, and since it is
  // declined, relic 5 has no pending offer any more.
  ASSERT_OK(put_relic_offer(db(), o));
  EXPECT_EQ(db().scan_prefix_collect(Tree::relic_offers, {}).value().size(), 1u);
  EXPECT_FALSE(*has_pending_relic_offer(db(), id32(5)));

  // A status that names no variant: refused by the reader (as a storage error), skipped by
  // both walks.
  std::string bad = json::encode(o);
  // Damages the valid text in one place only, replacing the eight letters of the status, so the
  // refusal can come from nothing but the unknown variant.
  bad.replace(bad.find("Declined"), 8, "Unknown");
  raw_put(db(), Tree::relic_offers, id32(2), v(bad));
  EXPECT_EQ(msg(get_relic_offer(db(), id32(2))).substr(0, 35), "storage error: unknown variant `Unk");
  // A damaged row must not hide the other offers from a listing, so the walk passes over it, where
  // the reader asked for that very row reports it.
  EXPECT_TRUE(pending_relic_offers(db()).value().empty());
  // An object without the last member reads with the reference absent.
  std::string no_ref = json::encode(o);
  // Erasing from this comma to the end also takes the closing brace, which is why it is added
  // again on the next line.
  no_ref.erase(no_ref.find(",\"payment_reference\""));
  no_ref += "}";
  raw_put(db(), Tree::relic_offers, id32(3), v(no_ref));
  EXPECT_FALSE(present(get_relic_offer(db(), id32(3))).payment_reference);
}

// ---------------------------------------------------------------- ledger entries and identities

LedgerEntryRecord entry(std::uint8_t id, Timestamp at, std::string type = "IdentityVerified") {
  // Only the id, the type and the time are set, as these are what the ordering and index tests
  // look at.
  LedgerEntryRecord e;
  e.entry_id = id32(id);
  e.entry_type = std::move(type);
  e.timestamp = at;
  return e;
}

TEST_F(Stores, LedgerEntriesKeepThePromiseIndexInWriteOrder) {
  auto e = entry(1, 0, "Decision");
  e.promise_id = id32(9);
  ASSERT_OK(put_ledger_entry(db(), e));
  // The list is an 8-byte count followed by the ids, so one id makes 8 + 32 = 40 bytes.
  EXPECT_EQ(present(db().get(Tree::ledger_promise_index, id32(9))).size(), 40u);
  ASSERT_OK(put_ledger_entry(db(), e));
  EXPECT_EQ(db().scan_prefix_collect(Tree::ledger_entries, {}).value().size(), 1u);
  // Writing the same entry again replaces its row but appends its id once more: the index records
  // writes and does not remove duplicates.
  EXPECT_EQ(present(get_ledger_promise_index(db(), id32(9))), (EntryIdList{id32(1), id32(1)}));
  // An index row that does not decode is replaced by a list of the new id alone.
  raw_put(db(), Tree::ledger_promise_index, id32(9), Bytes(7, 0));
  ASSERT_OK(put_ledger_entry(db(), e));
  EXPECT_EQ(present(get_ledger_promise_index(db(), id32(9))), EntryIdList{id32(1)});
  // Presence does not decode; the read does.
  raw_put(db(), Tree::ledger_entries, id32(2), Bytes{1});
  // One byte is no entry, yet the row counts as present. A caller must not take a positive answer
  // here as proof that the entry can be read.
  EXPECT_TRUE(*has_ledger_entry(db(), id32(2)));
  EXPECT_EQ(msg(get_ledger_entry(db(), id32(2))), "serialization error: io error: unexpected end of file");
}

TEST_F(Stores, IdentityListingsSortByTimeAndSkipMissingEntries) {
  ASSERT_OK(put_ledger_entry(db(), entry(1, 30)));
  ASSERT_OK(put_ledger_entry(db(), entry(2, 10)));
  ASSERT_OK(put_ledger_entry(db(), entry(3, 30)));
  // Id 9 has no ledger entry and id 1 is filed twice, so the listing has to drop the one and keep
  // both of the other.
  for (std::uint8_t id : {1, 2, 9, 3, 1}) ASSERT_OK(append_identity_index(db(), v("W"), id32(id)));
  auto list = *list_identity_entries(db(), v("W"));
  std::vector<Bytes32> ids;
  for (const auto& e : list) ids.push_back(e.entry_id);
  // Entry 2 comes first with time 10. The rest share time 30 and keep the order in which they were
  // filed, 1, 3, 1, so the sort has to be stable.
  EXPECT_EQ(ids, (std::vector<Bytes32>{id32(2), id32(1), id32(3), id32(1)}));
  EXPECT_TRUE(list_identity_entries(db(), v("nobody"))->empty());
  // A list that does not decode lists nothing, and is not silently restarted by an append.
  raw_put(db(), Tree::identity_index, v("X"), Bytes{5});
  EXPECT_TRUE(list_identity_entries(db(), v("X"))->empty());
  // Appending has to read the list first and passes the failure on, so the damaged bytes stay in
  // place. The promise index above does the opposite and starts a new list.
  EXPECT_EQ(msg(append_identity_index(db(), v("X"), id32(1))), "serialization error: io error: unexpected end of file");
}

// ---------------------------------------------------------------- node rewards and storage

TEST_F(Stores, NodeRewardEnrolmentsRefuseDoublesAndAbsences) {
  ASSERT_OK(enroll_node_rewards(db(), acct(1), 100));
  EXPECT_EQ(msg(enroll_node_rewards(db(), acct(1), 200)), "operator already enrolled for node rewards");
  // The value is the enrolment time as eight big-endian bytes. It still reads 100, so the refused
  // second enrolment with 200 did not overwrite it.
  EXPECT_EQ(present(db().get(Tree::node_rewards_enrollments, acct(1).bytes)), (Bytes{0, 0, 0, 0, 0, 0, 0, 100}));
  EXPECT_EQ(msg(remove_node_rewards_enrollment(db(), acct(2))), "operator not enrolled for node rewards");
  // After the one enrolment is removed the same question must answer false, so the failed removal
  // of account 2 above may not have left a row.
  EXPECT_TRUE(*node_rewards_enrollments_nonempty(db()));
  ASSERT_OK(remove_node_rewards_enrollment(db(), acct(1)));
  EXPECT_FALSE(*node_rewards_enrollments_nonempty(db()));
}

TEST_F(Stores, StorageReadersRefuseWhatCannotBeRead) {
  // Sixteen bytes are a row cut short. It is reported with both lengths, while the id without any
  // row is an ordinary empty answer.
  raw_put(db(), Tree::storage_drain_state, id32(1), Bytes(16, 0));
  EXPECT_EQ(msg(get_storage_drain_state(db(), id32(1))).substr(0, 48), "storage error: DrainState too short: 16 < 24. A ");
  EXPECT_FALSE(get_storage_drain_state(db(), id32(2))->has_value());

  // One byte short and one byte long: the payee must be exactly 32 bytes, and a longer value is
  // not cut down to fit.
  raw_put(db(), Tree::operator_payees, acct(1).bytes, Bytes(31, 0));
  raw_put(db(), Tree::operator_payees, acct(2).bytes, Bytes(33, 0));
  EXPECT_EQ(msg(get_operator_payee(db(), acct(1))), "operator_payee record corrupt (need 32 bytes)");
  EXPECT_EQ(msg(get_operator_payee(db(), acct(2))), "operator_payee record corrupt (need 32 bytes)");
  EXPECT_FALSE(get_operator_payee(db(), acct(3))->has_value());

  // Enrolment is decided by the key alone, so even an empty value counts as enrolled.
  raw_put(db(), Tree::storage_storer_enrollments, id32(4), Bytes{});
  EXPECT_TRUE(*is_storer_enrolled(db(), id32(4)));
  EXPECT_FALSE(*is_storer_enrolled(db(), id32(5)));

  raw_put(db(), Tree::storage_lifecycle, id32(6), Bytes(13, 1));
  EXPECT_EQ(msg(get_storage_lifecycle(db(), id32(6))), "storage error: CommitmentLifecycleState too short");

  // The commitment reader is the record's own: a 175-byte value is its older layout, 174
  // bytes are too short; its refusal is returned unchanged.
  StorageCommitmentRecord c;
  c.subject_id = id32(7);
  Bytes full = c.encode();
  raw_put(db(), Tree::storage_commitments, id32(7), std::span(full).first(175));
  // The shortened row reads back equal to the full record because the fields it lacks are at their
  // defaults in this record.
  EXPECT_EQ(present(get_storage_commitment(db(), id32(7))), c);
  raw_put(db(), Tree::storage_commitments, id32(8), std::span(full).first(174));
  // The expected text is taken from the record's own decoder and not spelled out, so this holds
  // that the store adds nothing to it and stays true if the wording changes.
  EXPECT_EQ(msg(get_storage_commitment(db(), id32(8))), msg(StorageCommitmentRecord::decode(std::span(full).first(174))));
}

TEST_F(Stores, PendingRewardsAndDistributionMarkers) {
  EXPECT_TRUE(iter_pending_rewards(db(), id32(1))->empty());
  // Removing a reward that was never stored succeeds, so a caller need not look first.
  ASSERT_OK(remove_pending_reward(db(), id32(1), id32(2)));
  EXPECT_EQ(node_rewards_distributed_key(0), "node_rewards_distributed_epoch_0");
  EXPECT_EQ(storage_yield_distributed_key(12), "storage_yield_distributed_epoch_12");
  EXPECT_FALSE(*node_rewards_distributed(db(), 12));
  // Taken before the marking because the bracket's undo log may already hold entries; only the
  // growth is compared.
  const std::size_t journaled = db().undo_log_snapshot()->size();
  ASSERT_OK(mark_node_rewards_distributed(db(), 12));
  // The second marking finds the marker already set and succeeds too, so paying out can be marked
  // again after a retry.
  ASSERT_OK(mark_node_rewards_distributed(db(), 12));
  EXPECT_TRUE(*node_rewards_distributed(db(), 12));
  EXPECT_EQ(present(db().get_meta("node_rewards_distributed_epoch_12")), Bytes{1});
  // Marking journals the key twice (its own entry, then put_meta's); both restore absence.
  EXPECT_EQ(db().undo_log_snapshot()->size(), journaled + 4);
}

// ---------------------------------------------------------------- lock-side stores

TEST_F(Stores, EmailClaimHashesAndPartialReleases) {
  // A hash of 31 bytes is reported by the reader of that one row, while the scan below passes over
  // this row and still answers.
  raw_put(db(), Tree::email_claim_hashes, id32(1), Bytes(31, 7));
  EXPECT_EQ(msg(get_email_claim_hash(db(), id32(1))), "storage error: corrupt email_claim_hash entry");
  for (std::uint8_t id : {9, 3, 5}) ASSERT_OK(put_email_claim_hash(db(), id32(id), id32(0xAA)));
  ASSERT_OK(put_email_claim_hash(db(), id32(4), id32(0xBB)));
  // The ids were written as 9, 3, 5 and come back in key order. Id 4 holds another hash and stays
  // out.
  EXPECT_EQ(*scan_email_claim_hashes(db(), id32(0xAA)), (std::vector<Bytes32>{id32(3), id32(5), id32(9)}));

  // The history is filed under the hex text of the lock id and not under its 32 bytes, so the raw
  // lookup has to encode the id first.
  auto history = [&](std::uint8_t id) {
    return text(present(db().get(Tree::partial_release_history, v(crypto::hex_encode(id32(id))))));
  };
  // An empty text is no JSON value, but the release is still recorded, as a null in its place, so
  // the history keeps one element per append.
  ASSERT_OK(append_partial_release(db(), id32(1), v("")));
  ASSERT_OK(append_partial_release(db(), id32(1), v("  {\"remaining\":2,\"release_amount\":1}  ")));
  // The appended value is parsed and written anew: the spaces around it are gone and its members
  // are in alphabetical order.
  EXPECT_EQ(history(1), "[null,{\"release_amount\":1,\"remaining\":2}]");
  // The stored value is JSON but not an array, so it cannot be appended to. It is replaced by a
  // new array, and the unreadable "1 x" becomes its single null.
  raw_put(db(), Tree::partial_release_history, v(crypto::hex_encode(id32(2))), v("{}"));
  ASSERT_OK(append_partial_release(db(), id32(2), v("1 x")));
  EXPECT_EQ(history(2), "[null]");
}

// The cascade reads the claim hashes through their index by value; on random histories
// (hashes that change, rows written before the index existed, rows the store cannot read)
// it must name exactly the locks the walk of the whole tree names, in the same order, and a
// rolled-back bracket takes its index entries with it.
TEST_F(Stores, EmailClaimHashIndexAgreesWithTheWalk) {
  // The fixed seed makes the same history on every run, so a failure can be repeated.
  std::mt19937_64 rng(36);
  // Gives five possible hashes, 0xA0 to 0xA4 repeated, few enough that many locks share one and
  // change between them.
  const auto hash = [](std::uint64_t n) { return id32(static_cast<std::uint8_t>(0xA0 + n)); };
  const auto agree = [&](const char* when) {
    for (std::uint64_t h = 0; h < 5; ++h) {
      // The walk over the whole tree is the reference, slow but without any state of its own; the
      // index has to give the same ids in the same order for each of the five hashes.
      auto walked = scan_email_claim_hashes(db(), hash(h));
      auto filed = email_locks_with_claim_hash(db(), hash(h));
      ASSERT_OK(walked);
      ASSERT_OK(filed);
      EXPECT_EQ(*filed, *walked) << when << ", hash " << h;
    }
  };
  // Rows of a database written before the index existed: built at the first read.
  for (std::uint8_t id = 1; id <= 12; ++id) raw_put(db(), Tree::email_claim_hashes, id32(id), hash(id % 5));
  // One byte short of being hash 1: an index that compared just the bytes present would wrongly
  // file this lock there.
  raw_put(db(), Tree::email_claim_hashes, id32(13), Bytes(31, 0xA1));
  agree("built from the tree");
  for (int step = 0; step < 300; ++step) {
    const auto id = static_cast<std::uint8_t>(1 + rng() % 40);
    // About one step in ten overwrites a lock with 33 bytes, which is no hash. If the lock was
    // filed under a hash before, the index has to drop it, just as the walk no longer finds it.
    if (rng() % 10 == 0) raw_put(db(), Tree::email_claim_hashes, id32(id), Bytes(33, 0xA2));
    else ASSERT_OK(put_email_claim_hash(db(), id32(id), hash(rng() % 5)));
    // Checks at steps 0, 25 and so on up to 275. Comparing along the way shows an error near the
    // step that made it, before later writes can cover it.
    if (step % 25 == 0) agree("during the history");
  }
  agree("after the history");
  restart_bracket();
  // The tree is empty after the rollback, so an id still answered here would be an index entry
  // that outlived its row.
  for (std::uint64_t h = 0; h < 5; ++h) EXPECT_EQ(*email_locks_with_claim_hash(db(), hash(h)), std::vector<Bytes32>{});
  // The smallest form of a changing hash: lock 7 moves from hash 1 to hash 2 and has to be found
  // under the second alone.
  ASSERT_OK(put_email_claim_hash(db(), id32(7), hash(1)));
  ASSERT_OK(put_email_claim_hash(db(), id32(7), hash(2)));
  EXPECT_EQ(*email_locks_with_claim_hash(db(), hash(1)), std::vector<Bytes32>{});
  EXPECT_EQ(*email_locks_with_claim_hash(db(), hash(2)), std::vector<Bytes32>{id32(7)});
}

TEST_F(Stores, ExecutorWithdrawalsCountTheLastDay) {
  const std::string key = crypto::hex_encode(id32(0xAB));
  ExecutorWithdrawalRecord w;
  w.lock_id = key;
  // A day has 86,400 seconds, and 100,000 - 86,400 = 13,600, so this record lies exactly on the
  // edge of the window and counts, while the one a second earlier does not.
  w.submitted_at = 13'600;
  ASSERT_OK(put_executor_withdrawal(db(), v(key), w));
  w.submitted_at = 13'599;
  ASSERT_OK(put_executor_withdrawal(db(), v(crypto::hex_encode(id32(0xAC))), w));
  EXPECT_EQ(*iter_executor_withdrawals(db(), 100'000), 1u);
  // Here the window would begin before zero, at 50,000 - 86,400, so both records are inside. A
  // subtraction in unsigned numbers would wrap and count neither.
  EXPECT_EQ(*iter_executor_withdrawals(db(), 50'000), 2u);
  // Other forms of the same lock id are other keys.
  std::string upper = key;
  // The key is the lower-case hex text as given. Neither its upper-case form nor the 32 raw bytes
  // below find the row, so every caller has to form the key alike.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(get_executor_withdrawal(db(), v(upper))->has_value());
  EXPECT_FALSE(get_executor_withdrawal(db(), id32(0xAB))->has_value());
  // One byte is missing at the end, so the failure shows that the reader wants the whole record
  // and does not fill up what is absent.
  Bytes cut = wire::encode(w);
  cut.pop_back();
  raw_put(db(), Tree::executor_withdrawals, v("cut"), cut);
  EXPECT_EQ(msg(get_executor_withdrawal(db(), v("cut"))), "serialization error: io error: unexpected end of file");
}

TEST_F(Stores, InheritanceDirectivesAndReveals) {
  InheritanceDirective d;
  d.owner = acct(1);
  ASSERT_OK(put_inheritance_directive(db(), d));
  d.set_at = 5;
  // The directive is keyed by its owner, so a second one replaces the first; the time read back is
  // 5.
  ASSERT_OK(put_inheritance_directive(db(), d));
  EXPECT_EQ(present(get_inheritance_directive(db(), acct(1))).set_at, 5u);
  ASSERT_OK(remove_inheritance_directive(db(), acct(1)));
  // The second removal finds nothing and still succeeds.
  ASSERT_OK(remove_inheritance_directive(db(), acct(1)));
  EXPECT_FALSE(get_inheritance_directive(db(), acct(1))->has_value());

  Bytes32 a = id32(0x10), a2 = id32(0x10);
  // The two ids differ in their last byte only, so a scan that matched less than the full 32 bytes
  // would bring the amount 99 into the answer for a.
  a2[31] = 0x11;
  ASSERT_OK(put_binding_offer_reveal(db(), a, id32(2), 20));
  ASSERT_OK(put_binding_offer_reveal(db(), a, id32(1), 10));
  ASSERT_OK(put_binding_offer_reveal(db(), a2, id32(1), 99));
  // A reveal's key is 64 bytes, the offer's id and then the second id. This one is built by hand,
  // with the first half overwritten by a and the second half left as 3.
  Bytes k(64, 3);
  std::copy(a.begin(), a.end(), k.begin());
  Bytes twenty = wire::encode(Balance{30});
  // Four bytes follow the encoded balance of 30, and the scan still reads 30: it takes the balance
  // from the front and ignores the rest.
  twenty.insert(twenty.end(), {1, 2, 3, 4});
  raw_put(db(), Tree::binding_offer_reveals, k, twenty);
  // The pairs come out by the second id and not in the order written, in which id 2 came before id
  // 1.
  EXPECT_EQ(*scan_binding_offer_reveals(db(), a),
            (std::vector<std::pair<Bytes32, Balance>>{{id32(1), 10}, {id32(2), 20}, {id32(3), 30}}));
}

TEST_F(Stores, ExtensionContinuationReader) {
  const Bytes32 lock = id32(0xA0);
  auto empty = *read_extension_continuation(db(), lock);
  // With no row the reader makes up an empty state that already carries the lock's id, so the
  // caller need not treat a missing row as a case of its own.
  EXPECT_EQ(empty, (Continuations{1, lock, std::nullopt, std::nullopt}));
  const std::string key = timelock_extension_key(lock);
  // Each call writes over the same row and returns the reader's message, which is "<ok>" when the
  // read succeeds.
  auto stored = [&](const Bytes& value) {
    raw_put(db(), Tree::meta, v(key), value);
    return msg(read_extension_continuation(db(), lock));
  };
  EXPECT_EQ(stored(Bytes{1}), "storage error: io error: unexpected end of file");
  Continuations c{1, lock, LockView{}, std::nullopt};
  Bytes extra = c.encode();
  extra.push_back(0);
  // A byte too many is refused here, unlike in the reveals above, so each state has exactly one
  // accepted encoding.
  EXPECT_EQ(stored(extra), "storage error: Slice had bytes remaining after deserialization");
  // The bytes decode well but name another lock than the key they lie under, and the next case has
  // a first field other than 1. Both are refused after decoding.
  EXPECT_EQ(stored(Continuations{1, id32(0xB0), {}, {}}.encode()), "storage error: noncanonical extension continuation");
  EXPECT_EQ(stored(Continuations{2, lock, {}, {}}.encode()), "storage error: noncanonical extension continuation");
  EXPECT_EQ(stored(c.encode()), "<ok>");
  EXPECT_EQ(*read_extension_continuation(db(), lock), c);
}

// ---------------------------------------------------------------- oracle prices, Type-K settings

TEST_F(Stores, OracleSubmissionsOfAPairExcludeLongerPairs) {
  ASSERT_OK(put_oracle_submission(db(), OracleSubmission{acct(1), "QV/USD", 100, 1}));
  ASSERT_OK(put_oracle_submission(db(), OracleSubmission{acct(2), "QV/USD", 200, 1}));
  // Account 2 has a price for this pair already. The key holds the pair and the account, so 210
  // replaces 200 and the pair keeps two submissions.
  ASSERT_OK(put_oracle_submission(db(), OracleSubmission{acct(2), "QV/USD", 210, 2}));
  // A longer pair shares the shorter pair's key prefix; its prices must not enter the
  // shorter pair's median.
  ASSERT_OK(put_oracle_submission(db(), OracleSubmission{acct(0), "QV/USDX", 1, 1}));
  ASSERT_OK(put_oracle_submission(db(), OracleSubmission{acct(9), "QV/USDX", 1, 1}));
  // The plain prefix scan finds four rows, two of each pair, which proves that the test would
  // catch a reader that relied on the prefix alone.
  EXPECT_EQ(db().scan_prefix_collect(Tree::oracle_submissions, v("QV/USD")).value().size(), 4u);
  auto subs = *oracle_submissions_for_pair(db(), "QV/USD");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].price_cents, 100u);
  EXPECT_EQ(subs[1].price_cents, 210u);
  EXPECT_EQ(oracle_submissions_for_pair(db(), "QV/USDX")->size(), 2u);
  // The 62 bytes are 32 for the account, 8 + 6 for the length and text of the pair, and 16 for the
  // price and the time.
  EXPECT_EQ(present(db().get(Tree::oracle_submissions, oracle_submission_key("QV/USD", acct(1)))).size(), 62u);

  Bytes snap = wire::encode(OracleSnapshot{"QV/USD", 1, 2, 3, 1});
  // The first 30 bytes end before the last field, so the record is cut at a field's edge and not
  // inside one; it is still refused.
  raw_put(db(), Tree::oracle_snapshots, v("cut"), std::span(snap).first(8 + 6 + 8 + 4 + 4));
  EXPECT_EQ(msg(get_oracle_snapshot(db(), v("cut"))), "serialization error: io error: unexpected end of file");
  // The opposite case: a byte after a complete snapshot is ignored and the price is still read.
  snap.push_back(1);
  raw_put(db(), Tree::oracle_snapshots, v("long"), snap);
  EXPECT_EQ(present(get_oracle_snapshot(db(), v("long"))).price_cents, 1u);
}

TEST_F(Stores, UndecodableTypeKSettingsAreInvisibleButRemovable) {
  // The 81 bytes do not decode as a setting. The lookup by owner and the iteration both pass over
  // the row and report no error.
  raw_put(db(), Tree::type_k_pending_settings, id32(1), Bytes(81, 2));
  EXPECT_FALSE(pending_type_k_setting_of_owner(db(), acct(2)).value());
  auto it = TypeKSettingIteration::open(db()).value();
  EXPECT_FALSE(next_readable_type_k_setting(it));
  // Removal works by key and decodes nothing, so a row no reader can show can still be taken away.
  ASSERT_OK(remove_type_k_pending_setting(db(), id32(1)));
  EXPECT_FALSE(db().get(Tree::type_k_pending_settings, id32(1))->has_value());
}

// ---------------------------------------------------------------- meta values

TEST_F(Stores, ScheduledPromisesUnderTheirHexKey) {
  ScheduledPromiseRecord p;
  ASSERT_OK(put_scheduled_promise(db(), p));
  // The promise's id is zero by default, and the key holds it in hex, hence the 64 zeros.
  EXPECT_TRUE(db().get_meta("scheduled_promise:" + std::string(64, '0'))->has_value());
  raw_put(db(), Tree::meta, v("scheduled_promise:" + std::string(64, '0')), Bytes{1});
  // A promise that cannot be decoded reads as absent and is not an error, and the next write
  // simply replaces it.
  EXPECT_FALSE(get_scheduled_promise(db(), p.promise_id)->has_value());
  ASSERT_OK(put_scheduled_promise(db(), p));
  EXPECT_EQ(present(get_scheduled_promise(db(), p.promise_id)), p);
}

TEST_F(Stores, MetaValuesAndTheirLenientReaders) {
  raw_put(db(), Tree::meta, v("latest_state_root"), Bytes(31, 1));
  // A root of the wrong length is treated as no root at all; with 32 bytes the same row is
  // returned.
  EXPECT_FALSE(get_latest_state_root(db())->has_value());
  raw_put(db(), Tree::meta, v("latest_state_root"), Bytes(32, 1));
  EXPECT_EQ(present(get_latest_state_root(db())), id32(1));

  // An absent balance counts as 0, so the first credit leaves 5, stored as decimal text.
  ASSERT_OK(credit_eternal_residual(db(), 5));
  EXPECT_EQ(text(present(db().get_meta("eternal_residual_balance"))), "5");
  // This is 2^128 - 1, the largest 128-bit amount, so a credit of 1 is the smallest that
  // overflows. The stored text must be unchanged after the refusal.
  const std::string max = "340282366920938463463374607431768211455";
  raw_put(db(), Tree::meta, v("eternal_residual_balance"), v(max));
  EXPECT_EQ(msg(credit_eternal_residual(db(), 1)), "arithmetic overflow: eternal_residual credit would overflow");
  EXPECT_EQ(text(present(db().get_meta("eternal_residual_balance"))), max);
  // A balance that is not a whole number is refused and not taken as 0, which would wipe out what
  // had been credited.
  raw_put(db(), Tree::meta, v("eternal_residual_balance"), v("1.5"));
  EXPECT_EQ(msg(credit_eternal_residual(db(), 1)).substr(0, 20), "serialization error:");

  // The mint count is lenient where the balance is strict: "-1" counts as 0, and the increment
  // then writes a clean "1" over it.
  raw_put(db(), Tree::meta, v("relic_mint_count:A"), v("-1"));
  EXPECT_EQ(*relic_mint_count(db(), "A"), 0u);
  EXPECT_EQ(*increment_relic_mint_count(db(), "A"), 1u);
  EXPECT_EQ(text(present(db().get_meta("relic_mint_count:A"))), "1");

  // Spaces around the number are dropped, and what is not an unsigned whole number reads as 0. The
  // last value is 2^64, one more than fits; it gives 0 as well and is not clamped to the maximum.
  const std::vector<std::pair<std::string, std::uint64_t>> marks = {
      {"1700000000", 1'700'000'000}, {" 42 ", 42}, {"abc", 0}, {"-5", 0}, {"4.2", 0}, {"18446744073709551616", 0}};
  for (const auto& [stored, want] : marks) {
    raw_put(db(), Tree::meta, v("testnet_last_mint:w"), v(stored));
    EXPECT_EQ(*get_testnet_last_mint(db(), "w"), want) << stored;
  }
  // The shared mark has a key of its own beside the wallets' marks, so writing it must not change
  // what wallet "w" reads.
  ASSERT_OK(put_testnet_last_mint(db(), kTestnetGlobalMintKey, 0));
  EXPECT_EQ(text(present(db().get_meta("testnet_last_mint:__faucet_global__"))), "0");
  EXPECT_EQ(*get_testnet_last_mint(db(), "w"), 0u);  // still the wallet's own "18446744073709551616"
}

// ---------------------------------------------------------------- daily activity accumulator

TEST_F(Stores, AccumulatorRootMatchesAnIndependentComputation) {
  // tests/state/accumulator_reference.py computes these with hashlib.
  for (std::uint8_t fill : {3, 1, 2}) ASSERT_OK(put_accumulator_current(db(), id32(fill), 20'000));
  ASSERT_OK(put_accumulator_current(db(), id32(1), 20'000));  // the same leaf twice is one row
  // Rotation computes the root and the count over the current leaves, stores them in a snapshot
  // under the day together with the state root passed in, and empties the current tree for the
  // next day.
  auto [root, count] = *rotate_accumulator(db(), 20'000, id32(0xEE));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(hex(root), "b1ff139e48ae18769bc3859dc1450860c571ddc21b5007af3c56cf7b894ad5bd");
  EXPECT_FALSE(db().first(Tree::accumulator_0x00_current)->has_value());
  auto snap = present(get_accumulator_snapshot(db(), 20'000));
  EXPECT_EQ(snap, (AccumulatorSnapshot{20'000, root, 3, id32(0xEE)}));

  // A day with a single leaf, which has no partner to be joined with.
  ASSERT_OK(put_accumulator_current(db(), id32(1), 20'001));
  EXPECT_EQ(hex(rotate_accumulator(db(), 20'001, {})->first),
            "dcffe786ded16d283c663846ad0c4ff26558fccde36ca9d30b2ea19eade9fc0e");
  auto empty = *rotate_accumulator(db(), 20'002, {});
  // A day without leaves gives the zero root and a count of 0, and still leaves a snapshot, so a
  // quiet day can be told from one that was not rotated.
  EXPECT_EQ(empty, (std::pair<Bytes32, std::uint64_t>{Bytes32{}, 0}));
  // The key is day 20,002 as eight big-endian bytes, 0x4E22. The 80 bytes are 8 for the day, 32
  // for the root, 8 for the count and 32 for the state root.
  EXPECT_EQ(present(db().get(Tree::accumulator_0x00_snapshots, Bytes{0, 0, 0, 0, 0, 0, 0x4E, 0x22})).size(), 80u);
  // Day keys are big-endian, so day 1 sorts before day 256.
  ASSERT_OK(rotate_accumulator(db(), 256, {}));
  ASSERT_OK(rotate_accumulator(db(), 1, {}));
  EXPECT_EQ(present(db().first(Tree::accumulator_0x00_snapshots)).first, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Stores, AccumulatorRotationRollsBackAndRefusesBadLeaves) {
  for (std::uint8_t fill : {1, 2}) ASSERT_OK(put_accumulator_current(db(), id32(fill), 7));
  // The leaves are committed first so that the rollback has to bring back rows that existed before
  // the bracket, not merely drop rows written inside it. From here on the test must clean up for
  // itself.
  ASSERT_OK(db().commit_atomic());
  const auto before = dump(db());
  ASSERT_OK(db().begin_atomic());
  ASSERT_OK(rotate_accumulator(db(), 7, {}));
  ASSERT_OK(db().rollback_atomic());
  EXPECT_EQ(dump(db()), before);

  ASSERT_OK(db().begin_atomic());
  // An empty value where a leaf of 33 bytes is expected. Its key sorts after the two good leaves,
  // so the rotation meets it last and still may not have removed anything.
  raw_put(db(), Tree::accumulator_0x00_current, id32(3), Bytes{});
  const auto with_bad = dump(db());
  EXPECT_EQ(msg(rotate_accumulator(db(), 7, {})), "serialization error: accumulator leaf must be 33 bytes");
  EXPECT_EQ(dump(db()), with_bad);
  // Clear the committed leaves so the suite's other tests start empty.
  const auto collected = db().scan_prefix_collect(Tree::accumulator_0x00_current, {}).value();
  for (const auto& [k, val] : collected) {
    // The raw removal needs this call before it, which names the row to the bracket's undo log.
    // The loop runs over a collected copy, so the tree is not changed under a running scan.
    ASSERT_OK(db().record_write(Tree::accumulator_0x00_current, k));
    ASSERT_OK(raw_store(db()).remove(Tree::accumulator_0x00_current, k));
  }
  // The removal has to be committed: left in an open bracket, it would be undone by TearDown and
  // the leaves would return. The bracket opened next is the one TearDown rolls back.
  ASSERT_OK(db().commit_atomic());
  ASSERT_OK(db().begin_atomic());
}

TEST_F(Stores, AccumulatorRotatesOnTheFirstTransactionOfALaterDay) {
  // With no day stored there is nothing to close, so the call only notes day 100 and writes no
  // snapshot.
  ASSERT_OK(rotate_accumulator_for_day(db(), 100));  // first transaction: the day is stored
  EXPECT_EQ(present(db().get_meta("last_rotated_epoch")), (Bytes{0, 0, 0, 0, 0, 0, 0, 100}));
  EXPECT_FALSE(db().first(Tree::accumulator_0x00_snapshots)->has_value());
  ASSERT_OK(put_accumulator_current(db(), id32(1), 100));
  ASSERT_OK(rotate_accumulator_for_day(db(), 100));  // same day: nothing
  EXPECT_TRUE(db().first(Tree::accumulator_0x00_current)->has_value());
  // The rotation takes the state root for its snapshot from this row, so a known value is put
  // there to be found again below.
  raw_put(db(), Tree::meta, v("latest_state_root"), Bytes(32, 9));
  // Day 101 had no transaction. The snapshot is filed under 100, the stored day on which the leaf
  // was collected, and not under the day before the new one.
  ASSERT_OK(rotate_accumulator_for_day(db(), 102));
  auto snap = present(get_accumulator_snapshot(db(), 100));
  EXPECT_EQ(snap.leaf_count, 1u);
  EXPECT_EQ(snap.state_root, id32(9));
  EXPECT_EQ(present(db().get_meta("last_rotated_epoch")), (Bytes{0, 0, 0, 0, 0, 0, 0, 102}));
  const auto before = dump(db());
  // Day 101 lies before the stored 102, so nothing is rotated and the stored day does not move
  // back; otherwise 102 would be closed a second time.
  ASSERT_OK(rotate_accumulator_for_day(db(), 101));  // a clock that went back
  EXPECT_EQ(dump(db()), before);
  // A stored day of the wrong length counts as no day: the call notes 103 in eight bytes, as on
  // the first transaction, and makes no snapshot for 102.
  raw_put(db(), Tree::meta, v("last_rotated_epoch"), Bytes{1});
  ASSERT_OK(rotate_accumulator_for_day(db(), 103));
  EXPECT_FALSE(get_accumulator_snapshot(db(), 102)->has_value());
  EXPECT_EQ(present(db().get_meta("last_rotated_epoch")).size(), 8u);
}

// ---------------------------------------------------------------- raw values

TEST_F(Stores, RawValueTreesStoreWhatTheyAreGiven) {
  ASSERT_OK(put_badge_blackout(db(), v("k"), v("1")));
  ASSERT_OK(put_badge_blackout(db(), v("k"), v("2")));
  EXPECT_EQ(present(db().get(Tree::badge_blackouts, v("k"))), b("2"));
  // An empty value is still a row, so it must come back as present and empty and not as absent.
  ASSERT_OK(put_loan_memo(db(), v("m"), {}));
  EXPECT_EQ(present(db().get(Tree::loan_memos, v("m"))), Bytes{});
  ASSERT_OK(put_escalation(db(), v("12345"), v("{\"x\":1}")));
  EXPECT_EQ(present(get_escalation(db(), v("12345"))), b("{\"x\":1}"));
  // "1234" is the beginning of a stored key. Only the whole key finds the row.
  EXPECT_FALSE(get_escalation(db(), v("1234"))->has_value());

  EXPECT_TRUE(iter_pending_drawrequests(db())->empty());
  // The key holds a byte that is not UTF-8. The listing gives keys as text, so the byte appears as
  // the replacement character, three bytes long, and the value is parsed, which drops the spaces
  // around it.
  ASSERT_OK(put_pending_drawrequest(db(), v("dr:\xFF:1"), v(" [1] ")));
  auto list = *iter_pending_drawrequests(db());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "dr:\xEF\xBF\xBD:1");
  EXPECT_EQ(json::to_string(list[0].second), "[1]");
}

TEST_F(Stores, StoreFailuresTakeEachStoresShape) {
  // The data writes fail; the journal's own writes go through.
  db().set_store_fault(StoreFault{[](StoreFault::Op op, std::optional<Tree> t, ByteView) -> std::optional<std::string> {
    // Puts to the journal's tree are let through so that each writer gets as far as its own data
    // write, whose failure is what the messages below are about.
    if (op == StoreFault::Op::Put && t != Tree::undo_durable) return std::string("disk on fire");
    return std::nullopt;
  }});
  // The first four writers replace the store's text by a fixed one, and the last two pass it on
  // behind their prefix. Callers see these texts, so the difference is held here.
  EXPECT_EQ(msg(put_escalation(db(), v("k"), v("x"))), "database error");
  EXPECT_EQ(msg(put_attestor_failure(db(), v("k"), v("x"))), "database error");
  EXPECT_EQ(msg(put_loan_memo(db(), v("k"), v("x"))), "database error");
  EXPECT_EQ(msg(append_partial_release(db(), id32(1), v("1"))), "database error");
  EXPECT_EQ(msg(put_badge_blackout(db(), v("k"), v("x"))), "storage error: disk on fire");
  EXPECT_EQ(msg(put_convert_to_suggestion(db(), id32(1), v("x"))), "storage error: disk on fire");
  // The store is shared, so a fault left in place would also hit TearDown's rollback and the tests
  // that follow.
  db().set_store_fault({});
}

// ---------------------------------------------------------------- registries

TEST_F(Stores, GroupMembershipAndRegistryKeys) {
  GroupRecord g;
  g.group_id = id32(1);
  g.members = {Bytes{1, 2, 3}, Bytes{4}};
  ASSERT_OK(put_group(db(), g));
  EXPECT_TRUE(*is_group_member(db(), id32(1), Bytes{4}));
  // The key begins with a member's three bytes but is one longer. Members are compared whole.
  EXPECT_FALSE(*is_group_member(db(), id32(1), Bytes{1, 2, 3, 0}));
  // An unknown group has no members, which is an answer and not an error.
  EXPECT_FALSE(*is_group_member(db(), id32(2), Bytes{4}));
  // The member list is left as it was; the status alone ends the membership.
  g.status = GroupStatus::Dissolved;
  ASSERT_OK(put_group(db(), g));
  EXPECT_FALSE(*is_group_member(db(), id32(1), Bytes{4}));

  ASSERT_OK(put_agent(db(), v("ab"), AgentRecord{}));
  EXPECT_FALSE(get_agent(db(), v("AB"))->has_value());
  // The loan's bytes are returned without decoding, so an empty row is present with no bytes,
  // while the id without a row is absent.
  raw_put(db(), Tree::loans, id32(3), Bytes{});
  EXPECT_EQ(present(get_loan_bytes(db(), id32(3))), Bytes{});
  EXPECT_FALSE(get_loan_bytes(db(), id32(4))->has_value());
}

// ---------------------------------------------------------------- loan-side stores

TEST_F(Stores, EscrowRowsAndFriendlyLoans) {
  // An empty lender and an expiry before the epoch are both stored as given; this writer does not
  // judge its values.
  ASSERT_OK(put_escrow_deposit(db(), id32(1), "", 5, -1));
  const Bytes row = present(db().get(Tree::escrow_deposits, id32(1)));
  // The members are in alphabetical order. The amount is text in quotes, which keeps large amounts
  // exact for readers that hold numbers as floating point, while the expiry is a plain number.
  EXPECT_EQ(text(row), "{\"amount_velkins\":\"5\",\"expires_at\":-1,\"lender_wallet\":\"\"}");
  EXPECT_EQ(row.size(), 57u);
  // The reader returns any valid JSON, not only the object the writer makes. A stored null is a
  // present value, which is why it is kept apart from id 4, where no row exists.
  raw_put(db(), Tree::escrow_deposits, id32(2), v("[]"));
  raw_put(db(), Tree::escrow_deposits, id32(3), v("null"));
  EXPECT_EQ(json::to_string(present(get_escrow_deposit(db(), id32(2)))), "[]");
  EXPECT_TRUE(present(get_escrow_deposit(db(), id32(3))).is_null());
  EXPECT_FALSE(get_escrow_deposit(db(), id32(4))->has_value());
  ASSERT_OK(put_loan_collateral_escrow(db(), id32(1), "L", 9));
  // The 51 bytes leave 19 beside the 32 of the loan's id, so the id is in the key as raw bytes and
  // not as hex.
  EXPECT_EQ(loan_collateral_key(id32(1)).size(), 51u);
  ASSERT_OK(remove_loan_collateral(db(), id32(1)));
  ASSERT_OK(remove_escrow_deposit(db(), id32(9)));
  // The rows 1, 2 and 3 remain: neither the removal of the collateral, which uses a key of its
  // own, nor that of the absent id 9 touched them.
  EXPECT_EQ(iter_escrow_deposits(db()).value().size(), 3u);

  FriendlyLoanRecord mine;
  mine.loan_id = id32(1);
  mine.lender = "me";
  FriendlyLoanRecord theirs;
  theirs.loan_id = id32(2);
  theirs.lender = "them";
  // "me" lends in one loan and borrows in the other, so the listing for "me" has to look at both
  // sides.
  theirs.borrower_wallet = "me";
  ASSERT_OK(put_friendly_loan(db(), theirs));
  ASSERT_OK(put_friendly_loan(db(), mine));
  const Bytes first = present(db().get(Tree::friendly_loans, id32(1)));
  // Writing the same loan again must give the same bytes, so the encoding may not depend on
  // anything but the record.
  ASSERT_OK(put_friendly_loan(db(), mine));
  EXPECT_EQ(present(db().get(Tree::friendly_loans, id32(1))), first);
  EXPECT_NE(text(first).find("\"borrower_wallet\":null"), std::string::npos);
  EXPECT_NE(text(first).find("\"servicer\":null}"), std::string::npos);
  auto both = *iter_friendly_loans(db(), "me");
  ASSERT_EQ(both.size(), 2u);
  // The loan with id 2 was written first, but the listing follows the keys.
  EXPECT_EQ(both[0].loan_id, id32(1));
  EXPECT_EQ(iter_friendly_loans(db(), "them")->size(), 1u);
}

TEST_F(Stores, AssetLocksRemoveWhatIsNotThere) {
  // Removing a lock that is not there succeeds and must not leave a row behind, which the next
  // line checks.
  ASSERT_OK(remove_asset_lock(db(), id32(1)));
  EXPECT_FALSE(*has_asset_lock(db(), id32(1)));
  ASSERT_OK(put_asset_lock(db(), id32(1), id32(2)));
  EXPECT_EQ(present(db().get(Tree::asset_locks, id32(1))), Bytes(32, 2));
}

// ---------------------------------------------------------------- credits and schemas

TEST_F(Stores, CreditUpdatesAndDraws) {
  const auto before = dump(db());
  EXPECT_EQ(msg(update_credit(db(), id32(1), CreditStatus::Revoked)), "credit not found: " + hex(id32(1)));
  EXPECT_EQ(dump(db()), before);
  EXPECT_EQ(msg(accumulate_credit_draw(db(), id32(1), 5)), "credit not found: " + hex(id32(1)));

  CreditRecord c;
  c.credit_id = id32(2);
  c.ceiling_velkins = 100;
  c.grantor_pubkey = {1, 2};
  ASSERT_OK(put_credit(db(), c));
  // A draw of 99 under a ceiling of 100 leaves the credit open. One more reaches the ceiling
  // exactly, and that is enough to exhaust it; it need not be exceeded.
  auto below = *accumulate_credit_draw(db(), id32(2), 99);
  EXPECT_EQ(below.status, CreditStatus::Open);
  EXPECT_EQ(below.outstanding_velkins, 99u);
  auto at = *accumulate_credit_draw(db(), id32(2), 1);
  EXPECT_EQ(at.status, CreditStatus::Exhausted);
  // The record returned is the one stored, so a caller can use it without reading again.
  EXPECT_EQ(present(get_credit(db(), id32(2))), at);

  const auto stored = dump(db());
  // 100 is already drawn, so adding the largest 64-bit number overflows both sums. The message
  // names the drawn amount, which is therefore checked first.
  EXPECT_EQ(msg(accumulate_credit_draw(db(), id32(2), UINT64_MAX)),
            "arithmetic overflow: credit drawn_velkins accumulation would overflow");
  c.drawn_velkins = 0;
  // Now the drawn sum would be fine at 1 and the outstanding one alone overflows, which reaches
  // the second check.
  c.outstanding_velkins = UINT64_MAX;
  c.credit_id = id32(3);
  ASSERT_OK(put_credit(db(), c));
  EXPECT_EQ(msg(accumulate_credit_draw(db(), id32(3), 1)),
            "arithmetic overflow: credit outstanding_velkins accumulation would overflow");
  // A change of status keeps the amounts: 100 is still drawn afterwards, so the refused draw above
  // left it alone too.
  ASSERT_OK(update_credit(db(), id32(2), CreditStatus::Lapsed));
  auto lapsed = present(get_credit(db(), id32(2)));
  EXPECT_EQ(lapsed.status, CreditStatus::Lapsed);
  EXPECT_EQ(lapsed.drawn_velkins, 100u);
  (void)stored;
}

TEST_F(Stores, SchemasWalkInNumericOrder) {
  // The largest id is written first. With the low byte in front, the key of 256 would sort before
  // that of 1, so the order expected below needs big-endian keys.
  for (SchemaId id : {256u, 1u, 2u}) {
    CertificateSchema s;
    s.schema_id = id;
    ASSERT_OK(put_schema(db(), s));
  }
  std::vector<SchemaId> order;
  const auto collected = db().scan_prefix_collect(Tree::schemas, {}).value();
  for (const auto& [k, val] : collected)
    order.push_back(decode_certificate_schema(val)->schema_id);
  EXPECT_EQ(order, (std::vector<SchemaId>{1, 2, 256}));
}

// ---------------------------------------------------------------- time locks and extensions

TimeLockContract lock_row(std::uint8_t id, std::int64_t unlock_at) {
  // Sender 0x10 and recipient 0x20 are the same in every row, so rows differ only in id and unlock
  // time. A test that needs other accounts sets them afterwards.
  TimeLockContract t;
  t.id = TxId{id32(id)};
  t.sender = acct(0x10);
  t.recipient_account_id = acct(0x20);
  t.unlock_at = unlock_at;
  return t;
}

// The proposal id is derived as the lock's id plus one, so it never equals the lock's own id in
// these tests and a mix-up of the two would show in the keys.
LockView proposal(std::uint8_t id, std::uint8_t terms) {
  LockView v;
  v.lock_id = id32(id);
  v.proposal_id = id32(static_cast<std::uint8_t>(id + 1));
  v.terms_digest = id32(terms);
  return v;
}

// Plants the row that says which extension proposals are open for a lock, without going through
// the code that makes proposals. put_timelock reads this row before it writes the lock.
void put_marker(StateDb& db, const Continuations& c) {
  raw_put(db, Tree::meta, v(timelock_extension_key(c.lock_id)), c.encode());
}

TEST_F(Stores, TimelockWriteInvalidatesOpenProposalsWhenTheRowChanges) {
  const auto first = lock_row(1, 100);
  // Kept because the invalidation stores a digest of the row as it was, which can no longer be
  // read once the row is replaced.
  const Bytes first_bytes = encode_timelock_contract(first);
  ASSERT_OK(put_timelock(db(), first));
  const LockView offer = proposal(1, 0x50);
  put_marker(db(), Continuations{1, id32(1), offer, std::nullopt});
  const std::string marker = timelock_extension_key(id32(1));
  const std::string inv_key = extension_invalidation_key(id32(1), offer.proposal_id, offer.terms_digest);

  // The same bytes again: rewritten and journaled, nothing invalidated, the marker stays.
  const std::size_t journaled = db().undo_log_snapshot()->size();
  ASSERT_OK(put_timelock(db(), first));
  // One journal entry is the lock's row itself. A removed marker or a new invalidation would each
  // have added more.
  EXPECT_EQ(db().undo_log_snapshot()->size(), journaled + 1);
  EXPECT_TRUE(db().get_meta(marker)->has_value());
  EXPECT_FALSE(db().get_meta(inv_key)->has_value());

  // Changed bytes: one invalidation under the offer's key, with both digests; marker gone.
  const auto second = lock_row(1, 200);
  ASSERT_OK(put_timelock(db(), second));
  EXPECT_FALSE(db().get_meta(marker)->has_value());
  auto inv = wire::decode<ExtensionInvalidation>(present(db().get_meta(inv_key)));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->view, offer);
  EXPECT_EQ(inv->prior_digest, crypto::blake3(first_bytes));
  EXPECT_EQ(inv->new_digest, crypto::blake3(encode_timelock_contract(second)));
  EXPECT_EQ(present(get_timelock(db(), id32(1))), second);
  std::size_t invalidations = 0;
  // Counts all invalidations by their common prefix, so one written under a wrong key would be
  // found as well.
  invalidations = db().scan_prefix_collect(Tree::meta, v("timelock_extension:v1:invalidated:")).value().size();
  EXPECT_EQ(invalidations, 1u);
}

TEST_F(Stores, TimelockInvalidationWithoutPriorRowAndWithEmptySlots) {
  const LockView request = proposal(2, 0x51);
  // The proposal is in the second slot this time, and the lock has no row yet. Writing the first
  // row counts as a change, and the missing earlier row shows as an absent digest.
  put_marker(db(), Continuations{1, id32(2), std::nullopt, request});
  ASSERT_OK(put_timelock(db(), lock_row(2, 5)));
  auto inv = wire::decode<ExtensionInvalidation>(
      present(db().get_meta(extension_invalidation_key(id32(2), request.proposal_id, request.terms_digest))));
  ASSERT_TRUE(inv);
  EXPECT_FALSE(inv->prior_digest);

  // A marker with both slots empty has nothing to invalidate, so it is just removed. The single
  // invalidation counted below is the one of lock 2.
  put_marker(db(), Continuations{1, id32(3), std::nullopt, std::nullopt});
  ASSERT_OK(put_timelock(db(), lock_row(3, 5)));
  EXPECT_FALSE(db().get_meta(timelock_extension_key(id32(3)))->has_value());
  EXPECT_EQ(db().scan_prefix_collect(Tree::meta, v("timelock_extension:v1:invalidated:")).value().size(), 1u);
}

TEST_F(Stores, TimelockInvalidationHistoryMayRepeatButNotConflict) {
  const LockView offer = proposal(4, 0x52);
  const std::string inv_key = extension_invalidation_key(id32(4), offer.proposal_id, offer.terms_digest);
  // Built to be exactly what the write below will produce: the same offer, no earlier row, and the
  // digest of the same new row. The write finds its own record already there and accepts it.
  const Bytes same = ExtensionInvalidation{1, offer, std::nullopt, crypto::blake3(encode_timelock_contract(lock_row(4, 9)))}.encode();
  raw_put(db(), Tree::meta, v(inv_key), same);
  put_marker(db(), Continuations{1, id32(4), offer, std::nullopt});
  ASSERT_OK(put_timelock(db(), lock_row(4, 9)));
  EXPECT_EQ(present(db().get_meta(inv_key)), same);

  restart_bracket();
  // The same key now holds other bytes. History is not overwritten, so the write has to fail.
  raw_put(db(), Tree::meta, v(inv_key), Bytes{1, 2, 3});
  put_marker(db(), Continuations{1, id32(4), offer, std::nullopt});
  // Committed so that the dump shows a settled state, to which the rollback of the refused write
  // is then compared.
  ASSERT_OK(db().commit_atomic());
  const auto before = dump(db());
  ASSERT_OK(db().begin_atomic());
  EXPECT_EQ(msg(put_timelock(db(), lock_row(4, 9))), "storage error: conflicting extension invalidation history");
  // The refusal may come after part of the work is done, so the caller has to roll the bracket
  // back; the comparison is made after that.
  ASSERT_OK(db().rollback_atomic());
  EXPECT_EQ(dump(db()), before);

  // A marker that does not decode blocks every write to the lock.
  ASSERT_OK(db().begin_atomic());
  raw_put(db(), Tree::meta, v(timelock_extension_key(id32(4))), Bytes{1});
  EXPECT_EQ(msg(put_timelock(db(), lock_row(4, 10))), "storage error: io error: unexpected end of file");
  // Leave the suite's store empty again.
  ASSERT_OK(db().record_write(Tree::meta, v(inv_key)));
  ASSERT_OK(raw_store(db()).remove(Tree::meta, v(inv_key)));
  ASSERT_OK(db().record_write(Tree::meta, v(timelock_extension_key(id32(4)))));
  ASSERT_OK(raw_store(db()).remove(Tree::meta, v(timelock_extension_key(id32(4)))));
  ASSERT_OK(db().commit_atomic());
  ASSERT_OK(db().begin_atomic());
}

TEST(StoresTimelocks, OutsideABracketOnlyAMarkerlessLockIsWritten) {
  // This test has a store of its own because the suite's store is inside a bracket whenever a test
  // runs.
  StoreDb store;
  StateDb& db = *store;
  const std::uint64_t gen = db.write_generation();
  ASSERT_OK(put_timelock(db, lock_row(1, 1)));
  // The write generation has to rise even without a bracket, so that whoever compares it notices
  // the new row.
  EXPECT_GT(db.write_generation(), gen);
  EXPECT_TRUE(db.get(Tree::timelocks, id32(1))->has_value());
  EXPECT_FALSE(db.first(Tree::meta)->has_value());

  // The marker's slots are both empty, yet its presence alone is enough to demand a bracket:
  // removing it and writing the lock are two writes that must stand or fall together.
  ASSERT_OK(raw_store(db).insert(Tree::meta, v(timelock_extension_key(id32(2))), Continuations{1, id32(2), {}, {}}.encode()));
  const auto before = dump(db);
  EXPECT_EQ(msg(put_timelock(db, lock_row(2, 1))), "storage error: native portfolio write requires its outer atomic bracket");
  EXPECT_EQ(dump(db), before);
  // The refusal comes before any write, so the index of positions by account is not left marked as
  // out of date.
  EXPECT_FALSE(db.positions_dirty());
}

TEST_F(Stores, TimelockWalksByAccount) {
  auto a = lock_row(1, 1);
  auto other = lock_row(3, 1);
  // The second lock is sent by 0x11 to 0x10, so account 0x10 is the sender of one lock and the
  // recipient of the other, and a walk that looked at the wrong side would return the wrong row.
  other.sender = acct(0x11);
  other.recipient_account_id = acct(0x10);
  ASSERT_OK(put_timelock(db(), a));
  ASSERT_OK(put_timelock(db(), other));
  EXPECT_EQ(*timelocks_by_sender(db(), acct(0x10)), std::vector{a});
  EXPECT_EQ(*timelocks_by_recipient(db(), acct(0x10)), std::vector{other});
  raw_put(db(), Tree::timelocks, id32(2), Bytes{1, 2});
  // A row that cannot be decoded might belong to the account asked for, so the walk fails and does
  // not give a list that may be incomplete. The iteration over readable locks skips it instead.
  EXPECT_EQ(msg(timelocks_by_sender(db(), acct(0x10))), "serialization error: io error: unexpected end of file");
  EXPECT_EQ(msg(timelocks_by_recipient(db(), acct(0x10))), "serialization error: io error: unexpected end of file");
  EXPECT_EQ(iter_readable_timelocks(db()).value(), (std::vector{a, other}));
}

// ---------------------------------------------------------------- conditionals

TEST_F(Stores, ConditionalAttestationsAndStatuses) {
  ConditionalRecord c;
  c.type_v_id = id32(1);
  c.fallback = "Return";
  c.min_attestors = 2;
  ASSERT_OK(put_conditional(db(), c));
  // Reads the record, appends the attestor's key and the time, and stores it. The whole record is
  // compared next, so a field changed along the way would show.
  auto got = *add_conditional_attestation(db(), id32(1), Bytes{9, 9}, 77);
  ConditionalRecord want = c;
  want.attestations.push_back({Bytes{9, 9}, 77});
  EXPECT_EQ(got, want);
  EXPECT_EQ(present(get_conditional(db(), id32(1))), want);
  // Clean here means that the index of positions was kept up by the writers themselves and needs
  // no rebuilding.
  EXPECT_FALSE(db().positions_dirty());

  const auto before = dump(db());
  EXPECT_EQ(msg(add_conditional_attestation(db(), id32(2), Bytes{1}, 1)), "conditional not found: " + hex(id32(2)));
  EXPECT_EQ(msg(set_conditional_status(db(), id32(2), ConditionalStatus::Released)), "conditional not found: " + hex(id32(2)));
  EXPECT_EQ(dump(db()), before);

  ConditionalRecord released = c;
  released.type_v_id = id32(3);
  ASSERT_OK(put_conditional(db(), released));
  ASSERT_OK(set_conditional_status(db(), id32(3), ConditionalStatus::Released));
  // Of the three rows one is released and this one does not decode. The walk passes over both and
  // returns the open one.
  raw_put(db(), Tree::conditionals, id32(2), Bytes{0});
  auto open = *iter_open_conditionals(db());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].type_v_id, id32(1));
}

// ---------------------------------------------------------------- protected sends and offers

TEST_F(Stores, TypeKPendingSends) {
  TypeKRecord t;
  t.record_id = id32(1);
  ASSERT_OK(put_type_k_pending_send(db(), t));
  EXPECT_EQ(present(db().get(Tree::type_k_pending_sends, id32(1))).size(), 136u);
  // This completion carries a group's 32-byte id, which takes the row from 136 to 168 bytes.
  t.completion = type_k_completion::FundGroupFaucet{id32(5)};
  ASSERT_OK(put_type_k_pending_send(db(), t));
  EXPECT_EQ(present(db().get(Tree::type_k_pending_sends, id32(1))).size(), 168u);
  EXPECT_FALSE(db().positions_dirty());

  TypeKRecord settled = t;
  settled.record_id = id32(2);
  settled.status = TypeKStatus::Settled;
  ASSERT_OK(put_type_k_pending_send(db(), settled));
  // Only the pending record is loaded; the settled one stays in the tree but is passed over.
  EXPECT_EQ(*load_type_k_pending_sends(db()), std::vector{t});
  // A row copied under another key is refused by the reader and fails the whole walk.
  raw_put(db(), Tree::type_k_pending_sends, id32(3), encode_type_k_record(t));
  EXPECT_EQ(msg(get_type_k_pending_send(db(), id32(3))), msg(decode_type_k_record(id32(3), encode_type_k_record(t))));
  EXPECT_FALSE(load_type_k_pending_sends(db()));
  // Clears the misplaced row, which would fail the walk by itself, so that the next failure can
  // come from the short key alone.
  restart_bracket();
  raw_put(db(), Tree::type_k_pending_sends, Bytes(31, 1), encode_type_k_record(t));
  EXPECT_EQ(msg(load_type_k_pending_sends(db())), "storage error: Type-K record key must be exactly 32 bytes");
}

TEST_F(Stores, ReceiveConsentOffers) {
  OfferRecord o;
  o.offer_id = id32(1);
  ASSERT_OK(put_receive_consent_offer(db(), o));
  EXPECT_EQ(present(db().get(Tree::receive_consent_offers, id32(1))).size(), 137u);
  OfferRecord full = o;
  full.offer_id = id32(2);
  // Three optional ids of 32 bytes are filled, and 137 + 3 * 32 = 233. An absent one therefore
  // costs no more than the mark both forms have.
  full.payment_reference = full.claimant_group = full.condition_commitment = id32(7);
  full.status = OfferStatus::Accepted;
  ASSERT_OK(put_receive_consent_offer(db(), full));
  EXPECT_EQ(present(db().get(Tree::receive_consent_offers, id32(2))).size(), 233u);
  // The listing passes over this row and the accepted offer alike and returns the first offer
  // only, while the reader asked for the row reports it.
  raw_put(db(), Tree::receive_consent_offers, id32(3), Bytes{1});
  EXPECT_EQ(pending_receive_consent_offers(db()).value(), std::vector{o});
  EXPECT_EQ(msg(get_receive_consent_offer(db(), id32(3))), "serialization error: io error: unexpected end of file");
  // The same offer written again as lapsed replaces the pending row, which leaves the listing
  // empty.
  o.status = OfferStatus::Lapsed;
  ASSERT_OK(put_receive_consent_offer(db(), o));
  EXPECT_TRUE(pending_receive_consent_offers(db()).value().empty());
}

// ---------------------------------------------------------------- verified identities and the vault

struct IdentityFixture {
  DilithiumPublicKey verifier_key = Bytes(1312, 0x42);
  // The verifier's wallet is the base58 form of the blake3 digest of its public key. The registry
  // is looked up by this text, so the two members have to be made from the same key bytes.
  std::string verifier_wallet = AccountId{crypto::blake3(Bytes(1312, 0x42))}.to_b58();

  // Writing again under the same wallet replaces the status, which lets a test move one verifier
  // through several states.
  void register_verifier(StateDb& db, std::string status) const {
    VerifierRecord r;
    r.wallet_address = verifier_wallet;
    r.status = std::move(status);
    ASSERT_OK(put_verifier(db, v(verifier_wallet), r));
  }
  LedgerEntryRecord entry(std::uint8_t id, Timestamp at, std::string type, std::string content) const {
    LedgerEntryRecord e;
    e.entry_id = id32(id);
    // Each entry is signed for by the same key, so whether it counts depends on that key's row in
    // the registry at the time of reading.
    e.author_pubkey = verifier_key;
    e.entry_type = std::move(type);
    e.content_summary = b(content);
    e.timestamp = at;
    return e;
  }
  // Both writes are needed: the view finds entries through the index of wallet "W", and an indexed
  // id without an entry is skipped.
  void add(StateDb& db, const LedgerEntryRecord& e) const {
    ASSERT_OK(put_ledger_entry(db, e));
    ASSERT_OK(append_identity_index(db, v("W"), e.entry_id));
  }
};

TEST_F(Stores, VerifiedIdentityViewOfTheLatestEntry) {
  IdentityFixture f;
  f.register_verifier(db(), "Active");
  // A wallet without entries has no view at all, which differs from a view that is not verified.
  EXPECT_FALSE(get_verified_identity(db(), v("W"), 0)->has_value());
  f.add(db(), f.entry(1, 10, "IdentityVerified",
                      "{\"display\":\"Ann\",\"code\":\"K1\",\"color\":\"blue\",\"notes\":7,\"expires\":1000}"));
  // The time asked for equals the expiry of 1000 and the identity is still valid; at 1001 it is
  // not. The last valid second is the expiry itself.
  auto id = present(get_verified_identity(db(), v("W"), 1000));
  EXPECT_TRUE(id.verified);
  EXPECT_EQ(id.display_name, "Ann");
  EXPECT_EQ(id.badge_code, "K1");
  EXPECT_EQ(id.badge_color, "blue");
  EXPECT_FALSE(id.issuer_notes);  // not a string
  EXPECT_EQ(id.expires_at, 1000u);
  // The issuer is shown as the hex of its whole public key, not as the base58 wallet under which
  // the registry keeps it.
  EXPECT_EQ(id.issuer_wallet, crypto::hex_encode(f.verifier_key));
  EXPECT_EQ(id.entry_id, id32(1));
  EXPECT_FALSE(present(get_verified_identity(db(), v("W"), 1001)).verified);

  // A later entry of another kind decides: not verified, but its badge members shown.
  f.add(db(), f.entry(2, 20, "IdentityRevoked", "{\"display\":\"Gone\"}"));
  auto revoked = present(get_verified_identity(db(), v("W"), 0));
  EXPECT_FALSE(revoked.verified);
  EXPECT_EQ(revoked.display_name, "Gone");
}

TEST_F(Stores, VerifiedIdentityExpiryForms) {
  IdentityFixture f;
  f.register_verifier(db(), "Active");
  // None of these is a positive whole number, so each means no expiry. The last is not even JSON
  // and leaves every badge member at its default, yet the entry still verifies.
  const std::vector<std::string> unlimited = {"{\"expires\":0}", "{\"expires\":-5}", "{\"expires\":1.5}",
                                              "{\"expires\":\"9\"}", "not json at all \xFF"};
  std::uint8_t n = 1;
  for (const auto& content : unlimited) {
    // The counter serves as both id and time, so the entry just added is the latest one and
    // decides the view.
    f.add(db(), f.entry(n, n, "IdentityVerified", content));
    // The largest possible time is past any expiry that could have been read, so staying verified
    // proves that there is none.
    auto id = present(get_verified_identity(db(), v("W"), UINT64_MAX));
    EXPECT_TRUE(id.verified) << content;
    EXPECT_FALSE(id.expires_at) << content;
    EXPECT_EQ(id.display_name, "") << content;
    EXPECT_FALSE(id.badge_color) << content;
    ++n;
  }
}

TEST_F(Stores, VerifiedIdentityCountsOnlyEntriesOfActiveVerifiers) {
  IdentityFixture f;
  const auto e = f.entry(1, 10, "IdentityVerified", "{}");
  f.add(db(), e);
  // The author is in no registry row: the entry verifies nothing.
  EXPECT_FALSE(present(get_verified_identity(db(), v("W"), 0)).verified);
  // Nothing about the entry changes between these checks. The status is looked up at each read, so
  // a slashed verifier's entries stop counting at once and count again when it is active.
  f.register_verifier(db(), "Slashed");
  EXPECT_FALSE(present(get_verified_identity(db(), v("W"), 0)).verified);
  f.register_verifier(db(), "Active");
  EXPECT_TRUE(present(get_verified_identity(db(), v("W"), 0)).verified);
  // A registry row that cannot be decoded fails the read; it does not pass as an unknown verifier.
  raw_put(db(), Tree::verifier_registry, v(f.verifier_wallet), Bytes{1});
  EXPECT_EQ(msg(get_verified_identity(db(), v("W"), 0)).substr(0, 20), "serialization error:");
}

TEST_F(Stores, VaultAddressFromMetaOrFromOneActiveVault) {
  // The wallet is the key of the row as well as a member of it, so each call with a new name adds
  // a row.
  auto vault = [&](std::string wallet, std::string role, std::string status) {
    VerifierRecord r;
    r.wallet_address = wallet;
    r.role = std::move(role);
    r.status = std::move(status);
    ASSERT_OK(put_verifier(db(), v(wallet), r));
  };
  EXPECT_FALSE(quorbel_vault_address(db())->has_value());
  // This row has the right role but is not active, and the next is active with another role. Only
  // the third meets both conditions.
  vault("A-inactive", "QuorbelVault", "Exited");
  vault("B-finder", "BondedFinder", "Active");
  vault("C-vault", "QuorbelVault", "Active");
  EXPECT_EQ(present(quorbel_vault_address(db())), "C-vault");
  // An empty setting counts as no setting, so the registry still decides.
  raw_put(db(), Tree::meta, v("quorbel_vault_address"), v(""));
  EXPECT_EQ(present(quorbel_vault_address(db())), "C-vault");

  // A second active vault makes the registry ambiguous: no address is picked by key order.
  vault("D-vault", "QuorbelVault", "Active");
  EXPECT_EQ(msg(quorbel_vault_address(db())),
            "the verifier registry holds 2 active QuorbelVault rows; refusing to pick one as the vault address by key "
            "order (set quorbel_vault_address)");
  // An address set in meta is taken before the registry is considered, which is the way out of the
  // ambiguity the message names.
  raw_put(db(), Tree::meta, v("quorbel_vault_address"), v("Set"));
  EXPECT_EQ(present(quorbel_vault_address(db())), "Set");
  // 0xE2 begins a character of three bytes and the third is missing, so the text breaks off at
  // index 1. The setting is refused, with no fallback to the registry.
  raw_put(db(), Tree::meta, v("quorbel_vault_address"), Bytes{'a', 0xE2, 0x82});
  EXPECT_EQ(msg(quorbel_vault_address(db())), "serialization error: incomplete utf-8 byte sequence from index 1");

  // The setting in meta would answer before the registry is read, so it has to go before the
  // damaged registry row can be tried.
  restart_bracket();
  raw_put(db(), Tree::verifier_registry, v("bad"), Bytes{1});
  EXPECT_EQ(msg(quorbel_vault_address(db())).substr(0, 20), "serialization error:");
}

// ---------------------------------------------------------------- position-bearing writers

TEST_F(Stores, PositionalWritersFileTheirRecordsAndRollbackUnfilesThem) {
  auto lock = lock_row(1, 1);
  ASSERT_OK(put_timelock(db(), lock));
  ConditionalRecord c;
  c.type_v_id = id32(2);
  // A conditional holds its sender's public key and no account id, so it is filed under the blake3
  // digest of that key, as the lookup below computes it.
  c.sender_pubkey = Bytes(1312, 5);
  ASSERT_OK(put_conditional(db(), c));
  TypeKRecord k;
  k.record_id = id32(3);
  k.sender = acct(0x30);
  ASSERT_OK(put_type_k_pending_send(db(), k));
  const Bytes k1(32, 1), k2(32, 2), k3(32, 3);
  // The time lock is looked up under 0x10, the sender lock_row sets, and the answer is the list of
  // row keys, here the lock's id.
  EXPECT_EQ(*db().account_positions(PositionKind::TimeLock, acct(0x10)), std::vector<Bytes>{k1});
  EXPECT_EQ(*db().account_positions(PositionKind::Conditional, AccountId{crypto::blake3(c.sender_pubkey)}), std::vector<Bytes>{k2});
  EXPECT_EQ(*db().account_positions(PositionKind::TypeKPendingSend, acct(0x30)), std::vector<Bytes>{k3});
  restart_bracket();
  // The index has to follow the rollback: an entry left behind would point to a row that no longer
  // exists.
  EXPECT_TRUE(db().account_positions(PositionKind::TimeLock, acct(0x10))->empty());
  EXPECT_TRUE(db().account_positions(PositionKind::TypeKPendingSend, acct(0x30))->empty());
}

}  // namespace
}  // namespace tesmir::state::test
