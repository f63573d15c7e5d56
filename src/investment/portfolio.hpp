#pragma once
// The portfolio book: its admission rule (the accounting, every strategy against its deed,
// strategies and deeds one to one), the host's application of one command, the canonical
// JSON of requests and of the stored record, and the record's key and digest. Pure values:
// the store reader and the verb live with the state engine.
#include <cstdint>
#include <string>
#include <string_view>

#include "investment/anchor_strategy.hpp"
#include "investment/errors.hpp"
#include "investment/model.hpp"

namespace tesmir::json {
class Writer;
}

namespace tesmir::investment {

inline constexpr std::size_t PORTFOLIO_REQUEST_MAX_BYTES = 196'608;
inline constexpr std::size_t PORTFOLIO_RECORD_MAX_BYTES = 1'048'576;
inline constexpr std::uint16_t PORTFOLIO_REQUEST_VERSION = 1;
inline constexpr std::uint16_t PORTFOLIO_RECORD_VERSION = 1;
inline constexpr std::string_view kPortfolioRecordTag = "tesmir:investment:portfolio:v1";
inline constexpr std::string_view kPortfolioKeyPrefix = "investment_portfolio:v1:";

// The admission rule of a book; the canonical book (accounting in key order, strategies by
// deed id) or the first failure.
Hosted<PortfolioSnapshot> validate_portfolio_snapshot(PortfolioSnapshot book);

// The host's application of one command to the committed book for `actor` at `now`, with
// the applying transaction's id as the execution id: the next book, validated, or a refusal.
Hosted<PortfolioSnapshot> apply_portfolio_command(const PortfolioSnapshot& book, const PortfolioCommand& command,
                                                  const Id& actor, std::int64_t now, const Id& execution_id);

// Whether the command takes claims out of the book (the withdrawal commands), and so rides
// the exit verb.
bool portfolio_command_is_exit(const PortfolioCommand& command);
// The command's name, as refusals show it ("CancelQuote" for an accounting command).
std::string_view portfolio_command_name(const PortfolioCommand& command);

// The request's canonical JSON: version 1, at most 196,608 bytes.
enum class RequestCodecError : std::uint8_t { Version, TooLarge, Encoding, NonCanonical };
std::expected<std::string, RequestCodecError> portfolio_request_canonical_bytes(const PortfolioRequest& request);
// The host error a codec failure is reported as.
PortfolioHostError request_codec_error(RequestCodecError e);

// "investment_portfolio:v1:" + hex chain domain + ":" + hex book id.
std::string portfolio_book_key(const PortfolioId& id);

// The stored record: the compact JSON of {"version":1,"portfolio":...}. A book whose record
// would pass the storage bound is refused, since it could never be loaded again.
enum class RecordError : std::uint8_t { TooLarge, UnsupportedFormat, WrongChainOrBook, NotCanonical, Codec, Invalid };
struct RecordFault {
  RecordError kind = RecordError::Codec;
  std::string detail;  // the codec's cause, or the validation error's text
};
std::expected<std::string, RecordFault> encode_portfolio_record(const PortfolioSnapshot& book);
// Accepts only the canonical record of `id` that validates; the book comes back as stored.
std::expected<PortfolioSnapshot, RecordFault> decode_portfolio_record(std::string_view bytes, const PortfolioId& id);
// BLAKE3 over the record tag, its zero byte and the stored bytes.
Id portfolio_record_digest(std::string_view bytes);

// The JSON members `accounting` and `strategies` of a book, as the committed record holds them.
void serialize_accounting_field(json::Writer& w, const PortfolioSnapshot& book);
void serialize_strategies_field(json::Writer& w, const PortfolioSnapshot& book);

}  // namespace tesmir::investment
