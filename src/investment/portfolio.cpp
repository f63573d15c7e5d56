// The portfolio book's admission rule, the host's command application and the canonical
// JSON of requests and records. A book reaches committed state only through
// validate_portfolio_snapshot, so every stored book holds one strategy per deed, each sound
// against the accounting it trades.
#include "investment/portfolio.hpp"

#include <algorithm>
#include <limits>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "investment/settlement_book.hpp"

namespace tesmir::investment {

namespace {

using HK = PortfolioHostError::Kind;

// Returns a bare `std::unexpected`, which converts to any `Hosted<T>`, so one helper serves every
// function here that refuses with a plain kind.
std::unexpected<PortfolioHostError> portfolio_refuse(HK kind) { return std::unexpected(PortfolioHostError(kind)); }

// Reads the version of a record that does not decode as this format.
struct RecordVersionProbe {
  std::uint16_t version = 0;
  TESMIR_FIELDS(RecordVersionProbe, version)
};

std::unexpected<RecordFault> record_fault(RecordError kind, std::string detail = {}) {
  return std::unexpected(RecordFault{kind, std::move(detail)});
}

}  // namespace

// Takes the book by value because it sorts it on the way: the accounting is checked and put in key
// order first, then each strategy is checked against its deed, and last the strategies are sorted
// by deed id. The first failure ends the check, so the order of the steps decides which refusal a
// book with several faults gets.
Hosted<PortfolioSnapshot> validate_portfolio_snapshot(PortfolioSnapshot book) {
  if (book.strategies.size() > MAX_RECORDS) return portfolio_refuse(HK::BoundExceeded);
  // The book's clock may run ahead of its accounting's but not behind it: an observation moves the
  // book's clock and leaves the accounting as it was. With the accounting at 100, an observation
  // at 160 gives 160 over 100, which passes; 100 over 160 is refused.
  if (book.chain_time < 0 || book.chain_time < book.accounting.chain_time) return portfolio_refuse(HK::TimeRegressed);
  if (auto v = SettlementBook::validate(book.accounting); !v)
    return std::unexpected(PortfolioHostError::settlement(v.error()));
  // Sorting comes after the settlement check, which has proved the deed ids unique. The binary
  // search below needs both the order and the uniqueness.
  SettlementBook::canonicalize(book.accounting);

  // The canonical deeds are sorted by id and unique: each strategy's deed is found by a
  // binary search, as the first (and only) deed with that id.
  const std::vector<Deed>& deeds = book.accounting.deeds;
  // The strategies' deed ids seen so far, ascending; a canonical book gives them in that
  // order, so each is appended.
  std::vector<Id> strategy_deeds;
  strategy_deeds.reserve(book.strategies.size());
  // Returns false for an id already seen. Ids 1, 3, 2 show both paths: 1 and 3 are appended, while
  // 2 is below the last entry and is inserted before 3. A second 3 is not above the last entry
  // either, so the search finds it and reports the duplicate. The list therefore stays ascending
  // for the comparison with the deeds after the loop.
  const auto first_sight = [&](const Id& id) {
    if (strategy_deeds.empty() || strategy_deeds.back() < id) {
      strategy_deeds.push_back(id);
      return true;
    }
    auto at = std::lower_bound(strategy_deeds.begin(), strategy_deeds.end(), id);
    if (at != strategy_deeds.end() && *at == id) return false;
    strategy_deeds.insert(at, id);
    return true;
  };
  for (const StrategySnapshot& s : book.strategies) {
    const StrategyTerms& t = s.terms;
    if (t.chain_domain != book.identity.chain_domain || t.book_id != book.identity.book_id)
      return portfolio_refuse(HK::IdentityDiffers);
    if (!first_sight(t.deed_id)) return portfolio_refuse(HK::DuplicateStrategy);
    if ((s.last_trade_at && book.chain_time < *s.last_trade_at) ||
        (s.last_candle && book.chain_time < s.last_candle->close_at))
      return portfolio_refuse(HK::TimeRegressed);
    auto it = std::lower_bound(deeds.begin(), deeds.end(), t.deed_id,
                               [](const Deed& d, const Id& id) { return d.id < id; });
    // `lower_bound` gives the first deed not below the id, which may be a different deed, hence
    // the equality test. A missing deed goes on as null and the strategy's own check decides the
    // refusal.
    const Deed* deed = it != deeds.end() && it->id == t.deed_id ? &*it : nullptr;
    if (auto v = validate_strategy_snapshot_for(s, deed); !v) return std::unexpected(PortfolioHostError::strategy(v.error()));
  }
  // Both id sets ascend; each strategy's deed exists, so a difference is a deed without one.
  if (strategy_deeds.size() != deeds.size() ||
      !std::equal(strategy_deeds.begin(), strategy_deeds.end(), deeds.begin(),
                  [](const Id& id, const Deed& d) { return id == d.id; }))
    return portfolio_refuse(HK::StrategyWithoutDeed);
  // Duplicates were refused in the loop, so no two strategies compare equal and the resulting
  // order is the same whatever order they arrived in.
  const auto by_deed = [](const StrategySnapshot& a, const StrategySnapshot& b) { return a.terms.deed_id < b.terms.deed_id; };
  // A sorted list is its own stable sort.
  if (!std::is_sorted(book.strategies.begin(), book.strategies.end(), by_deed))
    std::stable_sort(book.strategies.begin(), book.strategies.end(), by_deed);
  return book;
}

// Only accounting commands can be exits, so every other command answers false before the visit. An
// accounting command kind added later also answers false until it is listed here.
bool portfolio_command_is_exit(const PortfolioCommand& command) {
  const auto* a = std::get_if<portfolio_command::Accounting>(&command);
  if (!a) return false;
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        return std::is_same_v<C, accounting_command::ReserveWithdrawal> ||
               std::is_same_v<C, accounting_command::ReserveAccountWithdrawal> ||
               std::is_same_v<C, accounting_command::AmendUnsignedWithdrawal> ||
               std::is_same_v<C, accounting_command::CancelUnsignedWithdrawal> ||
               std::is_same_v<C, accounting_command::CancelUnsignedWithdrawalGeneration> ||
               std::is_same_v<C, accounting_command::MarkWithdrawalSigning> ||
               std::is_same_v<C, accounting_command::MarkWithdrawalSigningGeneration> ||
               std::is_same_v<C, accounting_command::RecordWithdrawalSubmission>;
      },
      a->command);
}

// An accounting command is named by the command it wraps, not by the wrapper, so that a refusal
// tells which accounting step was asked for.
std::string_view portfolio_command_name(const PortfolioCommand& command) {
  if (const auto* a = std::get_if<portfolio_command::Accounting>(&command)) return accounting_command_name(a->command);
  return std::visit([](const auto& c) { return std::string_view(std::decay_t<decltype(c)>::tesmir_name); }, command);
}

// Commands are refused by kind first, before the revision or the clock is looked at. What remains
// is an observation, which replaces one strategy, or a fill, which replaces one strategy and the
// accounting. Either way the change is made on a copy that is returned only if it validates.
Hosted<PortfolioSnapshot> apply_portfolio_command(const PortfolioSnapshot& book, const PortfolioCommand& command,
                                                  const Id& /*actor*/, std::int64_t now, const Id& execution_id) {
  if (std::holds_alternative<portfolio_command::OpenBook>(command)) return portfolio_refuse(HK::BookAlreadyExists);
  if (const auto* a = std::get_if<portfolio_command::Accounting>(&command)) {
    // A deed's trades are its strategy's decision: a direct reservation would skip it.
    if (std::holds_alternative<accounting_command::ReserveTrade>(a->command) ||
        std::holds_alternative<accounting_command::SettleTrade>(a->command))
      return portfolio_refuse(HK::RawAccounting);
    return std::unexpected(PortfolioHostError::not_available(portfolio_command_name(command)));
  }
  if (std::holds_alternative<portfolio_command::CreateDeed>(command))
    return std::unexpected(PortfolioHostError::not_available(portfolio_command_name(command)));

  // Tested before the increment at the end, which would otherwise wrap the largest revision round
  // to zero. A command at exactly the book's time is accepted by the next check, so several
  // commands may share one chain time.
  if (book.revision == std::numeric_limits<std::uint64_t>::max()) return portfolio_refuse(HK::RevisionExhausted);
  if (now < book.chain_time) return portfolio_refuse(HK::TimeRegressed);
  // Gives an index rather than a pointer because the same position is read in `book` and written
  // in `next`. It is -1 when no strategy trades the deed.
  const auto strategy_of = [&](const Id& deed) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < book.strategies.size(); ++i)
      if (book.strategies[i].terms.deed_id == deed) return static_cast<std::ptrdiff_t>(i);
    return -1;
  };
  PortfolioSnapshot next = book;
  if (const auto* o = std::get_if<portfolio_command::Observe>(&command)) {
    const std::ptrdiff_t at = strategy_of(o->deed_id);
    if (at < 0) return portfolio_refuse(HK::UnknownDeedOrQuote);
    auto observed = observe_strategy(book.strategies[at], o->evidence, now, book.accounting);
    if (!observed) return std::unexpected(PortfolioHostError::strategy(observed.error()));
    next.strategies[at] = std::move(*observed);
  } else {
    // `std::get` throws for any alternative but `Fill`, so a new command kind must be handled
    // before this branch.
    const Id& quote_id = std::get<portfolio_command::Fill>(command).quote_id;
    const Quote* quote = nullptr;
    for (const Quote& q : book.accounting.quotes)
      if (q.id == quote_id) {
        quote = &q;
        break;
      }
    // An unknown quote and a quote whose deed has no strategy end in the same refusal.
    const std::ptrdiff_t at = quote ? strategy_of(quote->deed_id) : -1;
    if (at < 0) return portfolio_refuse(HK::UnknownDeedOrQuote);
    auto filled = evaluate_strategy_fill(book.strategies[at], book.accounting, quote_id, now, execution_id);
    if (!filled) return std::unexpected(PortfolioHostError::strategy(filled.error()));
    // The strategy and the accounting come from one evaluation and are replaced together; taking
    // one without the other would leave a trade that the strategy has no record of, or the
    // reverse.
    next.strategies[at] = std::move(filled->strategy);
    next.accounting = std::move(filled->accounting);
  }
  ++next.revision;
  // The clock must be set before validation, which refuses a book older than its accounting, its
  // last trade or its last candle. A fill at 160 on a book still at 100 would fail there.
  next.chain_time = now;
  next.last_execution_id = execution_id;
  return validate_portfolio_snapshot(std::move(next));
}

std::expected<std::string, RequestCodecError> portfolio_request_canonical_bytes(const PortfolioRequest& request) {
  // The version is tested before any encoding, the size after it, on the encoded bytes. A request
  // of exactly the maximum size passes.
  if (request.version != PORTFOLIO_REQUEST_VERSION) return std::unexpected(RequestCodecError::Version);
  std::string out = json::encode(request);
  if (out.size() > PORTFOLIO_REQUEST_MAX_BYTES) return std::unexpected(RequestCodecError::TooLarge);
  return out;
}

PortfolioHostError request_codec_error(RequestCodecError e) {
  switch (e) {
    case RequestCodecError::Version: return PortfolioHostError(HK::UnsupportedRequestVersion);
    case RequestCodecError::TooLarge: return PortfolioHostError(HK::RequestTooLarge);
    case RequestCodecError::Encoding: return PortfolioHostError(HK::CodecFailed);
    case RequestCodecError::NonCanonical: return PortfolioHostError(HK::RequestNotCanonical);
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is left out.
  return PortfolioHostError(HK::CodecFailed);
}

std::string portfolio_book_key(const PortfolioId& id) {
  // Hex digits hold no colon, so the separator keeps the two ids apart and different pairs cannot
  // run together into one key.
  return std::string(kPortfolioKeyPrefix) + crypto::hex_encode(id.chain_domain) + ":" + crypto::hex_encode(id.book_id);
}

std::expected<std::string, RecordFault> encode_portfolio_record(const PortfolioSnapshot& book) {
  std::string out;
  json::Writer w(out);
  // Written by hand, which spares copying the book into a `PortfolioRecord`. The member names and
  // their order must match that type's fields, since decoding reads the bytes as a
  // `PortfolioRecord` and then compares them with this output.
  w.raw("{\"version\":");
  w.u64(PORTFOLIO_RECORD_VERSION);
  w.raw(",\"portfolio\":");
  json::Codec<PortfolioSnapshot>::write(w, book);
  w.ch('}');
  if (out.size() > PORTFOLIO_RECORD_MAX_BYTES) return record_fault(RecordError::TooLarge);
  return out;
}

// The checks run from cheap to costly: size before parsing, then version and identity, then the
// byte comparison, and the full validation last.
std::expected<PortfolioSnapshot, RecordFault> decode_portfolio_record(std::string_view bytes, const PortfolioId& id) {
  if (bytes.size() > PORTFOLIO_RECORD_MAX_BYTES) return record_fault(RecordError::TooLarge);
  auto record = json::decode<PortfolioRecord>(bytes);
  if (!record) {
    // Another format's record need not decode as this one: its version decides the refusal.
    if (auto probe = json::decode<RecordVersionProbe>(bytes); probe && probe->version != PORTFOLIO_RECORD_VERSION)
      return record_fault(RecordError::UnsupportedFormat);
    // Reached when the version cannot be read either, or when it is the current one and the rest
    // is malformed.
    return record_fault(RecordError::Codec, record.error().to_string());
  }
  if (record->version != PORTFOLIO_RECORD_VERSION) return record_fault(RecordError::UnsupportedFormat);
  if (record->portfolio.identity != id) return record_fault(RecordError::WrongChainOrBook);
  // Encodes the decoded book again and demands the same bytes, so a record with other spacing or
  // member order is refused even if it decodes to the same values. This has to precede the
  // validation, which moves the book out and may reorder it.
  auto again = encode_portfolio_record(record->portfolio);
  if (!again || *again != bytes) return record_fault(RecordError::NotCanonical);
  auto valid = validate_portfolio_snapshot(std::move(record->portfolio));
  if (!valid) return record_fault(RecordError::Invalid, valid.error().text());
  return std::move(*valid);
}

Id portfolio_record_digest(std::string_view bytes) {
  // Views the characters as bytes without copying them. The digest covers the bytes as given, with
  // no decoding, so the caller must pass exactly what is stored.
  return tagged_digest(kPortfolioRecordTag,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Writes one key and its value only, so the caller must already have an object open in the writer
// and must close it afterwards.
void serialize_accounting_field(json::Writer& w, const PortfolioSnapshot& book) {
  w.key("accounting");
  json::Codec<AccountingSnapshot>::write(w, book.accounting);
}

void serialize_strategies_field(json::Writer& w, const PortfolioSnapshot& book) {
  w.key("strategies");
  json::Codec<std::vector<StrategySnapshot>>::write(w, book.strategies);
}

}  // namespace tesmir::investment
