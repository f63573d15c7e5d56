// The portfolio book: the settlement book's checks, the book's admission rule in its order,
// the stored record's codec and the canonical request bytes.
#include <gtest/gtest.h>

#include "core/json/codec.hpp"
#include "investment/book_fixture.hpp"
#include "investment/portfolio.hpp"
#include "investment/settlement_book.hpp"

namespace tesmir::investment {
namespace {
namespace portfolio_book_cases {

using testing::BookFixture;
using testing::id_of;

// Checks the book from its accounting layer up to the stored record and the request bytes. Most
// cases take a valid fixture, change what the case is about and compare the refusal text, so the
// order of the checks is pinned along with the wording. Validation also sorts its result, which is
// why the record and host tests start from a validated snapshot. This helper reduces a validation
// result to that text, or to "valid".
std::string verdict(const Hosted<PortfolioSnapshot>& r) { return r ? "valid" : r.error().text(); }

TEST(PortfolioBookAccounting, SettlementChecks) {
  const BookFixture f;
  struct Case {
    const char* name;
    void (*edit)(AccountingSnapshot&, const BookFixture&);
    const char* want;
  };
  // A null want means the edited snapshot is valid. The 4,097 quotes also share one id, and the
  // refusal still names the record limit.
  const Case cases[] = {
      {"the fixture", [](AccountingSnapshot&, const BookFixture&) {}, nullptr},
      {"negative time", [](AccountingSnapshot& a, const BookFixture&) { a.chain_time = -1; },
       "invalid accounting snapshot or command: negative chain time"},
      {"too many quotes", [](AccountingSnapshot& a, const BookFixture& f) { a.quotes.assign(4'097, f.quote_of(1)); },
       "accounting record limit exceeded"},
      {"a nonce record", [](AccountingSnapshot& a, const BookFixture&) { a.maker_nonces.emplace_back(); },
       "invalid accounting snapshot or command: unsupported accounting record"},
      {"two compartments of one id",
       [](AccountingSnapshot& a, const BookFixture&) { a.compartments.push_back(a.compartments[0]); },
       "duplicate or replayed compartment"},
      {"two positions of one owner",
       [](AccountingSnapshot& a, const BookFixture&) { a.positions.push_back(a.positions[0]); },
       "duplicate or replayed position"},
      {"a position nowhere",
       [](AccountingSnapshot& a, const BookFixture&) { a.positions[1].compartment_id = id_of(0x77); },
       "unknown compartment"},
      {"a rule in the other asset",
       [](AccountingSnapshot& a, const BookFixture& f) { a.deeds[0].terms.assets[0].allowed_compartments = {f.base_compartment}; },
       "asset is outside the immutable pair or has the wrong position"},
      {"a quote of one asset twice",
       [](AccountingSnapshot& a, const BookFixture& f) {
         a.quotes = {f.quote_of(1)};
         // Moves the maker's leg into the quote compartment, so both legs would pay in the same
         // asset.
         a.quotes[0].maker_gives.compartment_id = f.quote_compartment;
       },
       "asset is outside the immutable pair or has the wrong position"},
      {"fees past the cap", [](AccountingSnapshot& a, const BookFixture&) { a.deeds[0].fees_paid[1] = 1'000'001; },
       "fee differs from the immutable exact rate or exceeds its lifetime budget"},
      {"claims past 128 bits",
       [](AccountingSnapshot& a, const BookFixture&) {
         // The largest 128-bit value plus 1 held unit does not fit, so adding up the claims must
         // report overflow instead of wrapping to 0.
         a.positions[0].available = ~u128{0};
         a.positions[0].trade_held = 1;
       },
       "checked arithmetic overflow"},
      {"a reservation without held units",
       [](AccountingSnapshot& a, const BookFixture& f) {
         // The reserved quote takes 998 units and a fee of 2 from the deed, 1,000 in all, so 999
         // held is one short. The maker's position has nothing held for its 2,000 units either.
         a.quotes = {f.quote_of(1)};
         a.quotes[0].status = quote_status::Reserved{1};
         a.positions[0].trade_held = 999;
       },
       "reserve/claim conservation or reservation reconciliation failed"},
  };
  for (const Case& c : cases) {
    // Every case starts from its own copy, so edits do not add up.
    AccountingSnapshot a = f.accounting();
    c.edit(a, f);
    auto r = SettlementBook::validate(a);
    EXPECT_EQ(r ? std::string("valid") : r.error().text(), c.want ? c.want : "valid") << c.name;
  }
}

// One book is driven through four refusals, then reserve and settle. The refusals come first
// because they must leave the quote open for the reserve that follows.
TEST(PortfolioBookAccounting, TradeStepsRefuseInTheirOrder) {
  const BookFixture f;
  AccountingSnapshot a = f.accounting();
  a.quotes = {f.quote_of(1)};
  SettlementBook book(a);
  const Command reserve{accounting_command::ReserveTrade{id_of(1)}};
  const Command settle{accounting_command::SettleTrade{id_of(1)}};
  // Gives the operation name on success and the error text otherwise, so one comparison covers
  // both outcomes.
  const auto text = [&](const Command& c, std::int64_t now, const Id& actor) {
    auto r = book.apply(c, now, actor);
    return r ? std::string(r->operation) : r.error().text();
  };
  EXPECT_EQ(text(reserve, a.chain_time - 1, f.trader), "consensus time moved backwards");
  EXPECT_EQ(text(reserve, a.chain_time, id_of(9)), "authenticated actor is not authorized for this transition");
  // The quote is still open, and settling needs a reservation first.
  EXPECT_EQ(text(settle, a.chain_time, f.trader), "transition is not permitted from the current state");
  // The deadline is exclusive: the second of maturity is already too late.
  EXPECT_EQ(text(reserve, BookFixture::kMaturity, f.trader), "deadline reached");
  EXPECT_EQ(book.snapshot(), a);  // nothing refused changed the book
  // This also shows that the refused call at maturity did not move the book's clock, or the
  // earlier time used here would count as moving backwards.
  EXPECT_EQ(text(reserve, a.chain_time, f.trader), "ReserveTrade");
  EXPECT_EQ(book.snapshot().revision, 1u);
  // Reads the snapshot afresh on each call, so it sees the state after the latest step. A default
  // position comes back if the deed has none in that compartment.
  const auto deed_position = [&] {
    for (const Position& p : book.snapshot().positions)
      if (owned_by_deed(p, f.deed_id) && p.compartment_id == f.quote_compartment) return p;
    return Position{};
  };
  // The hold covers the deed's leg and the fee: 998 + 2 = 1,000, leaving 1,000 of the 2,000
  // available.
  EXPECT_EQ(deed_position().trade_held, 1'000u);
  EXPECT_EQ(deed_position().available, 1'000u);
  EXPECT_EQ(text(settle, a.chain_time, id_of(9)), "SettleTrade");  // any actor settles
  EXPECT_EQ(book.snapshot().revision, 2u);
}

TEST(PortfolioBookValidation, ChecksInTheirOrder) {
  const BookFixture f;
  const AccountingSnapshot a = f.accounting();
  const StrategySnapshot s = f.observed(a);
  const PortfolioSnapshot book = f.book_of(a, {s});
  EXPECT_EQ(verdict(validate_portfolio_snapshot(book)), "valid");

  // A book with nothing but an identity is valid and comes back unchanged.
  PortfolioSnapshot empty;
  empty.identity = book.identity;
  EXPECT_EQ(*validate_portfolio_snapshot(empty), empty);

  PortfolioSnapshot crowded = book;
  // The negative time is a second fault; the expected text shows that the strategy bound is
  // checked before it.
  crowded.chain_time = -1;
  crowded.strategies.assign(4'097, s);
  EXPECT_EQ(verdict(validate_portfolio_snapshot(crowded)), "portfolio strategy or state bound exceeded");

  // Uses a strategy without candles, because the observed ones close after the accounting time and
  // would themselves be ahead of this chain time. Equal times pass, and one second less is
  // refused.
  PortfolioSnapshot level = f.book_of(a, {f.fresh(a)});
  level.chain_time = a.chain_time;
  EXPECT_EQ(verdict(validate_portfolio_snapshot(level)), "valid");
  level.chain_time = a.chain_time - 1;
  EXPECT_EQ(verdict(validate_portfolio_snapshot(level)), "portfolio consensus time regressed");

  PortfolioSnapshot future = book;
  // The last candle now closes 60 seconds after the book's own time.
  future.strategies[0].last_candle->close_at = book.chain_time + 60;
  future.strategies[0].terms.deed_terms_hash[0] ^= 1;  // its own checks would fail too
  EXPECT_EQ(verdict(validate_portfolio_snapshot(future)), "portfolio consensus time regressed");

  PortfolioSnapshot foreign = book;
  foreign.strategies[0].terms.book_id = id_of(0x0F);
  EXPECT_EQ(verdict(validate_portfolio_snapshot(foreign)), "portfolio identity or strategy domain differs");

  PortfolioSnapshot twice = book;
  // The same strategy twice means two strategies for one deed.
  twice.strategies.push_back(s);
  EXPECT_EQ(verdict(validate_portfolio_snapshot(twice)), "duplicate portfolio strategy");

  PortfolioSnapshot bare = book;
  // The deed stays in the accounting with no strategy to govern it, which the book does not admit.
  bare.strategies.clear();
  EXPECT_EQ(verdict(validate_portfolio_snapshot(bare)), "strategy must be committed with its deed");

  PortfolioSnapshot orphan = book;
  orphan.accounting.deeds.clear();
  // The deed's position goes with it, so no position names a missing owner and the refusal comes
  // from the strategy.
  orphan.accounting.positions.erase(orphan.accounting.positions.begin());
  EXPECT_EQ(verdict(validate_portfolio_snapshot(orphan)), "invalid strategy state or input: unknown strategy deed");

  PortfolioSnapshot bad_accounting = book;
  // A fault inside the accounting comes through with the accounting layer's own text.
  bad_accounting.accounting.compartments.push_back(bad_accounting.accounting.compartments[0]);
  EXPECT_EQ(verdict(validate_portfolio_snapshot(bad_accounting)), "duplicate or replayed compartment");
}

TEST(PortfolioBookValidation, StrategiesComeBackByDeedIdAndStayThere) {
  BookFixture f;
  AccountingSnapshot a = f.accounting();
  BookFixture g = f;
  // Changing the id on the copy carries through to its deed and its strategy terms, since the
  // fixture builds both from this field.
  g.deed_id = id_of(0xD2);
  a.deeds = {g.deed(), f.deed()};  // descending ids
  // Both deeds are in the accounting before the strategies are built from it. Strategies and deeds
  // enter as 0xD2, 0xD1 and must come out as 0xD1, 0xD2.
  const PortfolioSnapshot book = f.book_of(a, {g.observed(a), f.observed(a)});
  auto once = validate_portfolio_snapshot(book);
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(once->strategies[0].terms.deed_id, f.deed_id);
  EXPECT_EQ(once->strategies[1].terms.deed_id, g.deed_id);
  EXPECT_EQ(once->accounting.deeds[0].id, f.deed_id);
  // Validating a second time must change nothing, so the sorted form is stable.
  auto twice = validate_portfolio_snapshot(*once);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
}

TEST(PortfolioBookRecord, StoredRecordAcceptsOnlyItsCanonicalValidForm) {
  const BookFixture f;
  const AccountingSnapshot a = f.accounting();
  // Encoding starts from the validated form, so the decoded record can be compared with it
  // directly.
  const PortfolioSnapshot book = *validate_portfolio_snapshot(f.book_of(a, {f.observed(a)}));
  const std::string record = *encode_portfolio_record(book);
  ASSERT_TRUE(record.starts_with("{\"version\":1,\"portfolio\":{\"identity\":{\"chain_domain\":[193,"));
  EXPECT_EQ(*decode_portfolio_record(record, book.identity), book);
  EXPECT_EQ(portfolio_book_key(book.identity),
            "investment_portfolio:v1:" + crypto::hex_encode(f.chain) + ":" + crypto::hex_encode(f.book));

  // Joins the error kind's number and its detail with a space. An error without detail ends in
  // that space, and kind() below builds the same shape.
  const auto fault = [&](const std::string& bytes, const PortfolioId& id) {
    auto r = decode_portfolio_record(bytes, id);
    return r ? std::string("valid") : std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().detail;
  };
  const auto kind = [](RecordError e, std::string detail = {}) {
    return std::to_string(static_cast<int>(e)) + " " + detail;
  };
  std::string large = record;
  // Pads with spaces before the closing brace, up to one byte past the limit. The text is still
  // JSON, though no longer canonical, and the size is what gets reported.
  large.insert(large.size() - 1, PORTFOLIO_RECORD_MAX_BYTES + 1 - record.size(), ' ');
  ASSERT_EQ(large.size(), PORTFOLIO_RECORD_MAX_BYTES + 1);
  EXPECT_EQ(fault(large, book.identity), kind(RecordError::TooLarge));
  std::string v2 = record;
  // Offset 11 is the digit after {"version": at the start of the record.
  v2.replace(11, 1, "2");
  EXPECT_EQ(fault(v2, book.identity), kind(RecordError::UnsupportedFormat));
  // Version 2 is refused for its format even though the portfolio field is missing; the same gap
  // under version 1 at the end is a codec error.
  EXPECT_EQ(fault("{\"version\":2,\"other\":true}", book.identity), kind(RecordError::UnsupportedFormat));
  EXPECT_EQ(fault(record, PortfolioId{f.chain, id_of(0x0B)}), kind(RecordError::WrongChainOrBook));
  std::string spaced = record;
  // The space leaves the JSON meaning as it was, so this refusal comes from comparing bytes.
  spaced.insert(1, " ");
  EXPECT_EQ(fault(spaced, book.identity), kind(RecordError::NotCanonical));
  PortfolioSnapshot bare = book;
  bare.strategies.clear();
  // Encoding does not validate, which is what allows an inadmissible book to be written here;
  // decoding catches it.
  std::string bare_record = *encode_portfolio_record(bare);
  EXPECT_EQ(fault(bare_record, book.identity), kind(RecordError::Invalid, "strategy must be committed with its deed"));
  EXPECT_TRUE(fault("{\"version\":1}", book.identity).starts_with(kind(RecordError::Codec, "missing field `portfolio`")));
}

TEST(PortfolioBookHost, CommandsTheHostRefuses) {
  const BookFixture f;
  const AccountingSnapshot a = f.accounting();
  const PortfolioSnapshot book = *validate_portfolio_snapshot(f.book_of(a, {f.fresh(a)}));
  const std::int64_t now = BookFixture::kBookTime + 10;
  const auto run = [&](const PortfolioSnapshot& b, PortfolioCommand c, std::int64_t at) {
    auto r = apply_portfolio_command(b, c, f.trader, at, id_of(0xE1));
    return r ? std::string("applied") : r.error().text();
  };
  // A batch signed by both keys, meeting the threshold of 2 and published at the third candle's
  // close. The refusals below that carry it are therefore not due to the batch.
  const SignedObservationBatch batch = f.signed_batch(book.strategies[0], f.candles(), BookFixture::kFirstClose + 120, 2);
  EXPECT_EQ(run(book, portfolio_command::OpenBook{}, now), "portfolio book already exists");
  EXPECT_EQ(run(book, portfolio_command::CreateDeed{}, now), "portfolio command CreateDeed is not available on this node yet");
  // Settling is refused as a bypass of portfolio authorization, whereas expiring a quote is merely
  // not available, so the two must keep separate texts.
  EXPECT_EQ(run(book, portfolio_command::Accounting{accounting_command::SettleTrade{}}, now),
            "raw accounting cannot bypass portfolio authorization");
  EXPECT_EQ(run(book, portfolio_command::Accounting{accounting_command::ExpireQuote{}}, now),
            "portfolio command ExpireQuote is not available on this node yet");
  EXPECT_EQ(run(book, portfolio_command::Observe{id_of(0x0D), batch}, now), "unknown portfolio deed or quote");
  EXPECT_EQ(run(book, portfolio_command::Fill{id_of(0x01)}, now), "unknown portfolio deed or quote");
  EXPECT_EQ(run(book, portfolio_command::Observe{f.deed_id, batch}, book.chain_time - 1), "portfolio consensus time regressed");
  PortfolioSnapshot worn = book;
  // The highest revision: one more would wrap to 0, so the command is refused instead.
  worn.revision = ~std::uint64_t{0};
  EXPECT_EQ(run(worn, portfolio_command::Observe{f.deed_id, batch}, now), "portfolio revision is exhausted");
  // The same batch on the unworn book is accepted, and the book takes its revision, time and
  // execution id from this one command.
  auto observed = apply_portfolio_command(book, portfolio_command::Observe{f.deed_id, batch}, f.trader, now, id_of(0xE1));
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(observed->revision, book.revision + 1);
  EXPECT_EQ(observed->chain_time, now);
  EXPECT_EQ(observed->last_execution_id, id_of(0xE1));
  EXPECT_EQ(observed->strategies[0].samples_seen, 3u);
}

TEST(PortfolioBookRecord, TheTwoFieldWritersWriteWhatTheRecordHolds) {
  const BookFixture f;
  const AccountingSnapshot a = f.accounting();
  const PortfolioSnapshot book = *validate_portfolio_snapshot(f.book_of(a, {f.observed(a)}));
  const std::string record = *encode_portfolio_record(book);
  std::string fields;
  // The writer appends to fields. The caller writes the comma between the two members, so neither
  // function adds one.
  json::Writer w(fields);
  serialize_accounting_field(w, book);
  w.ch(',');
  serialize_strategies_field(w, book);
  ASSERT_TRUE(fields.starts_with("\"accounting\":{\"revision\":0,"));
  // The two closing braces end the portfolio object and the record around it, so these fields have
  // to be the last ones written.
  EXPECT_TRUE(record.ends_with(fields + "}}"));
}

TEST(PortfolioBookRequest, CanonicalBytesVersionAndBound) {
  const PortfolioId id{id_of(1), id_of(2)};
  // Sized to the limit exactly: this request must pass, and the one a byte longer below must not.
  const PortfolioRequest exact = testing::request_of_json_size(PORTFOLIO_REQUEST_MAX_BYTES, id);
  auto bytes = portfolio_request_canonical_bytes(exact);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), PORTFOLIO_REQUEST_MAX_BYTES);
  EXPECT_EQ(*json::decode<PortfolioRequest>(*bytes), exact);
  const PortfolioRequest over = testing::request_of_json_size(PORTFOLIO_REQUEST_MAX_BYTES + 1, id);
  EXPECT_EQ(portfolio_request_canonical_bytes(over).error(), RequestCodecError::TooLarge);
  PortfolioRequest v0 = exact;
  // One digit replaces another, so the size is still at the limit and the version is the reason
  // for the refusal.
  v0.version = 0;
  EXPECT_EQ(portfolio_request_canonical_bytes(v0).error(), RequestCodecError::Version);
  EXPECT_EQ(request_codec_error(RequestCodecError::TooLarge).text(), "portfolio request exceeds its byte limit");

  PortfolioRequest open;
  open.version = 1;
  open.identity = id;
  open.command = portfolio_command::OpenBook{};
  // A command without fields is written as a bare string, not as an object.
  EXPECT_TRUE(portfolio_request_canonical_bytes(open)->ends_with(",\"command\":\"OpenBook\"}"));
  EXPECT_FALSE(portfolio_command_is_exit(open.command));
  // The sized request carries ReserveAccountWithdrawal. That and recording a withdrawal submission
  // count as exits, while opening a book and expiring a quote do not.
  EXPECT_TRUE(portfolio_command_is_exit(exact.command));
  EXPECT_FALSE(portfolio_command_is_exit(PortfolioCommand{portfolio_command::Accounting{accounting_command::ExpireQuote{}}}));
  EXPECT_TRUE(portfolio_command_is_exit(
      PortfolioCommand{portfolio_command::Accounting{accounting_command::RecordWithdrawalSubmission{}}}));
  // For a wrapped accounting command the name is that of the inner command, not of the wrapper.
  EXPECT_EQ(portfolio_command_name(PortfolioCommand{portfolio_command::Accounting{accounting_command::CancelQuote{}}}),
            "CancelQuote");
}

}  // namespace portfolio_book_cases
}  // namespace
}  // namespace tesmir::investment
