// The anchor portfolio verbs on the development genesis, through the driver with signed
// transactions: opening a book (its record to the byte and its digest against an outside
// BLAKE3), the revision and digest a command names, the value-out gate, the admission rules of
// the carrier and the request's bytes, the anchor strategy's Observe and Fill on a book
// written as a fixture, and the loader's refusals of a damaged record. After every refusal the
// state root is as it was.
#include <gtest/gtest.h>

#include "core/actions/deeds.hpp"
#include "investment/book_fixture.hpp"
#include "investment/portfolio.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/portfolio_books.hpp"
#include "support/b3sum.hpp"

namespace tesmir::engine::testing {
namespace {
namespace portfolio_verbs_cases {

namespace inv = investment;
using inv::testing::BookFixture;
using inv::testing::id_of;

// Writes the bytes as a JSON array of decimal numbers without spaces, because the golden record is
// compared byte for byte. An id starting 0xB0, 0x00 comes out as [176,0 and so on.
std::string byte_array(const Bytes32& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// The tests address one book, named by `chain` and `book`, in the world `w`. Commands go through
// send as signed transactions; put_meta and edit_sender write to the store directly, around the
// engine, to prepare the state a test needs.
class PortfolioVerb : public ::testing::Test {
 protected:
  World w;
  // Time given to the next transaction. It grows by one only when send applies something, so the
  // last applied transaction ran at ts - 1, which the Settled check after the fill relies on.
  Timestamp ts = kGenesisTs;
  Bytes32 chain{};
  Bytes32 book = id_of(0xB0);

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 1u);
    // Read from the store rather than fixed here, since a request that names another chain is
    // refused before its book is looked at.
    chain = *state::committed_chain_identity(*w.db);
  }
  const DevKey& sender() const { return w.keys[0]; }

  // The defaults, revision 0 and a zero digest, are what a request names while there is no book
  // yet. Once a book is committed, a command has to name the pair that committed() returns.
  PortfolioRequest request(PortfolioCommand command, std::uint64_t revision = 0, Bytes32 digest = {}) const {
    PortfolioRequest r;
    r.version = 1;
    r.identity = PortfolioId{chain, book};
    r.expected_revision = revision;
    r.expected_digest = digest;
    r.command = std::move(command);
    return r;
  }
  // Both carriers wrap the same request type and neither helper checks that the command fits, so a
  // test can build the wrong pairing and leave it to admission to refuse.
  static Action execute(PortfolioRequest r) { return Action(AnchorPortfolioExecute{std::move(r)}); }
  static Action exit(PortfolioRequest r) { return Action(AnchorPortfolioExit{std::move(r)}); }

  // Applies one signed transaction; a refusal must leave the state root as it was.
  std::string send(std::vector<Action> actions, Transaction* out = nullptr) {
    // Taken before the transaction is applied, so that a refusal can be compared with it. An
    // applied transaction is not compared, as it is expected to change the root.
    const Bytes32 before = *w.db->compute_state_root();
    Transaction t = w.tx(sender(), std::move(actions), ts);
    // Copied out before the transaction is applied, so the caller has its id whatever the outcome.
    // Tests need that id to predict last_execution_id.
    if (out) *out = t;
    auto r = apply_transaction(*w.engine, t);
    if (r) {
      ts += 1;
      return "applied";
    }
    EXPECT_EQ(*w.db->compute_state_root(), before) << r.error().message();
    return r.error().message();
  }
  std::string send(Action a, Transaction* out = nullptr) { return send(std::vector<Action>{std::move(a)}, out); }

  // The dereference unwraps the read's result and leaves the optional, which is empty when no
  // record stands under the book's key.
  std::optional<Bytes> stored() const { return *w.db->get_meta(inv::portfolio_book_key(PortfolioId{chain, book})); }
  // Loads the book through the same loader whose refusals are tested below. A failed load is
  // recorded as a test failure and gives revision 0 with a zero digest, so the caller goes on with
  // values that match no open book.
  std::pair<std::uint64_t, Bytes32> committed() const {
    auto c = state::load_committed_portfolio(*w.db, PortfolioId{chain, book});
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? std::pair{c->revision, c->digest} : std::pair{std::uint64_t{0}, Bytes32{}};
  }
  // Plants raw bytes in a bracket of its own. The engine does not see this write, so its supply
  // tracker is told to forget what it holds before the next transaction. A failed ASSERT leaves
  // this helper only, not the test that called it.
  void put_meta(const std::string& key, const Bytes& value) {
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_meta(key, value));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }
  // Edits a copy of the sender's stored account and writes it back whole. The edit is a plain
  // function pointer, so the lambdas passed in cannot capture anything.
  void edit_sender(void (*edit)(records::Account&)) {
    records::Account a = **w.db->get_account(sender().id);
    edit(a);
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(a));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }
};

// The expected text fixes the order of the fields and the absence of spaces as well as the values.
// It can only be built after the transaction, because last_execution_id holds that transaction's
// id.
TEST_F(PortfolioVerb, OpenBookStoresTheGoldenRecord) {
  Transaction opened;
  ASSERT_EQ(send(execute(request(portfolio_command::OpenBook{})), &opened), "applied");
  const std::string golden = R"({"version":1,"portfolio":{"identity":{"chain_domain":)" + byte_array(chain) +
                             R"(,"book_id":)" + byte_array(book) +
                             R"(},"revision":1,"chain_time":1789040036,"last_execution_id":)" +
                             byte_array(opened.tx_id.bytes) +
                             R"(,"accounting":{"revision":0,"chain_time":0,"compartments":[],"positions":[],"deeds":[],)"
                             R"("maker_nonces":[],"quotes":[],"withdrawals":[]},"strategies":[]}})";
  const auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(record->begin(), record->end()), golden);
  const auto [revision, digest] = committed();
  EXPECT_EQ(revision, 1u);
  // The digest covers the stored bytes exactly as read back, under a domain tag, so a change of
  // either the encoding or the tag shows up here.
  EXPECT_EQ(crypto::hex_encode(digest), ::tesmir::test::b3sum_tagged("tesmir:investment:portfolio:v1", *record));

  // A second opening at revision 0 meets the existing book. Naming revision 1 with the zero digest
  // does not get further: it draws the revalidation text instead.
  EXPECT_EQ(send(execute(request(portfolio_command::OpenBook{}))), "settlement book already exists");
  EXPECT_EQ(send(execute(request(portfolio_command::OpenBook{}, 1))),
            "settlement book state changed; request must be revalidated");
  // CancelQuote serves as a probe: its "not available" answer comes only after the named revision
  // and digest have been accepted. Each is therefore wrong once on its own, a digest with one bit
  // flipped and a revision of 2 instead of 1, before both are right.
  const PortfolioCommand cancel = portfolio_command::Accounting{accounting_command::CancelQuote{id_of(1)}};
  Bytes32 wrong = digest;
  wrong[0] ^= 1;
  EXPECT_EQ(send(execute(request(cancel, 1, wrong))), "settlement book state changed; request must be revalidated");
  EXPECT_EQ(send(execute(request(cancel, 2, digest))), "settlement book state changed; request must be revalidated");
  EXPECT_EQ(send(execute(request(cancel, 1, digest))), "portfolio command CancelQuote is not available on this node yet");

  // Another chain's request is refused before the book is read.
  int reads = 0;
  const std::string key = inv::portfolio_book_key(PortfolioId{id_of(0x99), book});
  // The hook returns nullopt for every key, so no read is made to fail; it only counts reads whose
  // key contains the portfolio prefix.
  w.db->set_store_fault(state::StoreFault({}, [&](state::Tree, state::ByteView k) -> std::optional<std::string> {
    if (std::string_view(reinterpret_cast<const char*>(k.data()), k.size()).find("investment_portfolio:") !=
        std::string_view::npos)
      ++reads;
    return std::nullopt;
  }));
  PortfolioRequest foreign = request(portfolio_command::OpenBook{});
  foreign.identity.chain_domain = id_of(0x99);
  EXPECT_EQ(send(execute(foreign)), "portfolio identity or strategy domain differs");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(send(execute(request(cancel, 1, digest))), "portfolio command CancelQuote is not available on this node yet");
  EXPECT_GT(reads, 0);  // the counting store does see a book read
  // The hook refers to `reads`, a local of this test, while the store belongs to the fixture and
  // outlives it, so the hook is replaced before the test ends.
  w.db->set_store_fault(state::StoreFault{});
}

TEST_F(PortfolioVerb, TheValueOutGate) {
  const PortfolioCommand cancel = portfolio_command::Accounting{accounting_command::CancelQuote{id_of(1)}};
  const PortfolioCommand open_quote = portfolio_command::Accounting{accounting_command::OpenQuote{}};
  EXPECT_EQ(send(execute(request(cancel))), "settlement book is missing");
  ASSERT_EQ(send(execute(request(portfolio_command::OpenBook{}))), "applied");
  // The pair stays valid for the rest of the test: the later commands are refused and the account
  // edits do not touch the book.
  const auto [revision, digest] = committed();

  // With the lock marker set, CancelQuote still reaches the availability answer while OpenQuote
  // stops at the lock. The gate thus depends on the command and is judged before availability.
  edit_sender([](records::Account& a) { a.lock_marker = Bytes{1}; });
  EXPECT_EQ(send(execute(request(cancel, revision, digest))),
            "portfolio command CancelQuote is not available on this node yet");
  EXPECT_EQ(send(execute(request(open_quote, revision, digest))), TesmirError::AccountLocked().message());

  // An enabled type K with a delay of 0 does not stop OpenQuote; the same account with a delay of
  // 5 does. Both the flag and a nonzero delay are needed for the refusal.
  edit_sender([](records::Account& a) {
    a.lock_marker.reset();
    a.type_k_enabled = true;
    a.type_k_delay_secs = 0;
  });
  EXPECT_EQ(send(execute(request(open_quote, revision, digest))),
            "portfolio command OpenQuote is not available on this node yet");
  edit_sender([](records::Account& a) { a.type_k_delay_secs = 5; });
  EXPECT_EQ(send(execute(request(open_quote, revision, digest))),
            "protected-send delay cannot be bypassed by a foreign-claim encumbrance");
}

TEST_F(PortfolioVerb, AdmissionChecksTheCarrierAndTheRequestBytes) {
  PortfolioRequest withdrawal = request(portfolio_command::Accounting{accounting_command::ReserveWithdrawal{}});
  const std::string carrier = "portfolio command uses the wrong execution/exit carrier";
  // No book is open in this test, so getting the carrier text instead of "settlement book is
  // missing" shows that the carrier is judged before the book.
  EXPECT_EQ(send(exit(request(portfolio_command::OpenBook{}))), carrier);
  EXPECT_EQ(send(execute(withdrawal)), carrier);
  // Calls the admission check directly on a single action, without a transaction or a store. It
  // tells apart a portfolio action, an action of another kind and a refusal.
  const auto sole = [](Action a) {
    std::vector<Action> one{std::move(a)};
    auto r = check_portfolio_sole_action(one);
    return r ? (*r ? std::string("portfolio") : std::string("none")) : r.error().message();
  };
  // The byte limit is inclusive: a request of exactly the maximum is admitted and one byte more is
  // refused.
  const PortfolioRequest exact = inv::testing::request_of_json_size(inv::PORTFOLIO_REQUEST_MAX_BYTES, {chain, book});
  EXPECT_EQ(sole(exit(exact)), "portfolio");
  EXPECT_EQ(sole(exit(inv::testing::request_of_json_size(inv::PORTFOLIO_REQUEST_MAX_BYTES + 1, {chain, book}))),
            "portfolio request exceeds its byte limit");
  PortfolioRequest v2 = request(portfolio_command::OpenBook{});
  v2.version = 2;
  EXPECT_EQ(sole(execute(v2)), "unsupported portfolio request version");
  EXPECT_EQ(send({execute(request(portfolio_command::OpenBook{})), transfer(w.keys[0].id, 1)}),
            "portfolio command must be the transaction's sole action");
  // The exact-size request passes admission and is judged by the book.
  EXPECT_EQ(send(exit(exact)), "settlement book is missing");
}

TEST_F(PortfolioVerb, ObserveAndFillOnAFixtureBook) {
  BookFixture f;
  // The fixture must carry this test's chain and book before any snapshot is built from it, or the
  // record would name an identity other than the one the requests use.
  f.chain = chain;
  f.book = book;
  inv::AccountingSnapshot a = f.accounting();
  a.quotes = {f.quote_of(0x01)};
  const inv::PortfolioSnapshot fixture = *inv::validate_portfolio_snapshot(f.book_of(a, {f.fresh(a)}));
  const std::string record = *inv::encode_portfolio_record(fixture);
  put_meta(inv::portfolio_book_key(fixture.identity), Bytes(record.begin(), record.end()));
  auto [revision, digest] = committed();
  ASSERT_EQ(revision, 1u);

  // The quote exists and the revision and digest are right, so the refusal concerns the command
  // itself: a trade is reserved through Fill, not through the accounting command.
  EXPECT_EQ(send(execute(request(portfolio_command::Accounting{accounting_command::ReserveTrade{id_of(0x01)}}, revision,
                                 digest))),
            "raw accounting cannot bypass portfolio authorization");
  EXPECT_EQ(send(execute(request(portfolio_command::Fill{id_of(0x01)}, revision, digest))),
            "no strategy-authorized trade: MissingObservation");

  Transaction observed;
  const SignedObservationBatch batch = f.signed_batch(fixture.strategies[0], f.candles(), BookFixture::kFirstClose + 120, 2);
  // Applying the observation moves the book from revision 1 to 2 and changes its digest, so the
  // fill below has to name the pair loaded afterwards.
  ASSERT_EQ(send(execute(request(portfolio_command::Observe{f.deed_id, batch}, revision, digest)), &observed), "applied");
  auto after = state::load_committed_portfolio(*w.db, fixture.identity);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->revision, 2u);
  EXPECT_EQ(after->snapshot.last_execution_id, observed.tx_id.bytes);
  EXPECT_EQ(after->snapshot.strategies[0].samples_seen, 3u);

  Transaction filled;
  ASSERT_EQ(send(execute(request(portfolio_command::Fill{id_of(0x01)}, after->revision, after->digest)), &filled),
            "applied");
  auto traded = state::load_committed_portfolio(*w.db, fixture.identity);
  ASSERT_TRUE(traded);
  EXPECT_EQ(traded->revision, 3u);
  // The accounting part keeps a revision of its own: it stands at 2 here while the portfolio
  // stands at 3.
  EXPECT_EQ(traded->snapshot.accounting.revision, 2u);
  EXPECT_EQ(traded->snapshot.accounting.quotes[0].status, inv::QuoteStatus{inv::quote_status::Settled{ts - 1}});
  EXPECT_EQ(traded->snapshot.strategies[0].last_trade_execution_id, filled.tx_id.bytes);
  EXPECT_EQ(send(execute(request(portfolio_command::Fill{id_of(0x07)}, traded->revision, traded->digest))),
            "unknown portfolio deed or quote");
}

TEST_F(PortfolioVerb, TheLoaderRefusesADamagedRecordAsAStorageFault) {
  BookFixture f;
  f.chain = chain;
  f.book = book;
  const inv::AccountingSnapshot a = f.accounting();
  const inv::PortfolioSnapshot fixture = *inv::validate_portfolio_snapshot(f.book_of(a, {f.fresh(a)}));
  const std::string record = *inv::encode_portfolio_record(fixture);
  std::string large = record;
  // Pads with spaces before the closing brace up to one byte over the limit. The text is still
  // JSON but no longer canonical, so the size answer also shows that size is checked before
  // canonical form.
  large.insert(large.size() - 1, inv::PORTFOLIO_RECORD_MAX_BYTES + 1 - record.size(), ' ');
  std::string v2 = record;
  // In {"version":1 the digit stands at index 11, after the brace, the quoted name and the colon.
  v2.replace(11, 1, "2");
  inv::PortfolioSnapshot other = fixture;
  // A well-formed record of another book, which is then stored under this book's key.
  other.identity.book_id = id_of(0x0B);
  std::string spaced = record;
  spaced.insert(1, " ");
  inv::PortfolioSnapshot bare = fixture;
  // Removes the strategies but leaves the accounting as it was, so a deed is left without its
  // strategy.
  bare.strategies.clear();
  const std::string prefix = "storage error: committed portfolio cannot be validated: ";
  const std::pair<std::string, std::string> cases[] = {
      {large, "settlement book exceeds its bounded storage size"},
      {v2, "unsupported settlement book format"},
      {*inv::encode_portfolio_record(other), "settlement book belongs to a different chain or book"},
      {spaced, "settlement book bytes are not canonical"},
      {*inv::encode_portfolio_record(bare), "strategy must be committed with its deed"},
      {"{\"version\":1}", "settlement book codec failed: missing field `portfolio` at line 1 column 13"},
  };
  const PortfolioCommand cancel = portfolio_command::Accounting{accounting_command::CancelQuote{id_of(1)}};
  for (const auto& [bytes, text] : cases) {
    put_meta(inv::portfolio_book_key(fixture.identity), Bytes(bytes.begin(), bytes.end()));
    // The request names the digest of the damaged bytes themselves, so a refusal cannot be put
    // down to a stale digest and has to come from validating the record.
    const std::string refused = send(execute(request(cancel, 1, inv::portfolio_record_digest(bytes))));
    EXPECT_EQ(refused, prefix + text);
  }
}

// A book holds claims on foreign reserves, never QV: writing one keeps the supply totals
// incremental instead of sending the transaction to the full walk.
TEST_F(PortfolioVerb, ABookWriteKeepsTheSupplyTotalsIncremental) {
  const SupplyTotals before = walk_supply_totals(*w.db).value();
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_meta(inv::portfolio_book_key(PortfolioId{chain, book}), Bytes{'{', '}'}));
  // Called while the bracket is still open, with the totals from before it. An empty optional
  // would mean that the totals could not be carried forward; the value given has to equal a fresh
  // full walk. The two bytes {} are no valid book, but nothing on this path decodes them.
  auto kept = supply_after_bracket(*w.db, before);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, walk_supply_totals(*w.db).value());
  ASSERT_TRUE(w.db->rollback_atomic());
}

}  // namespace portfolio_verbs_cases
}  // namespace
}  // namespace tesmir::engine::testing
