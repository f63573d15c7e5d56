#pragma once
// Native QV deeds (tags 229 and 230), the native reference strategy record (231) and the
// native portfolio requests (227 and 228), with the records a portfolio request carries.
//
// A portfolio request is one typed command for one book of prefunded, asset-denominated
// reserve claims, bound to the book's identity and to the revision and state digest the signer
// expects. The exit verb carries the same request; which commands it takes is decided where it
// is applied. Version, revision, digest, amounts and deadlines are carried as they are: their
// rules belong to the portfolio host. The records it carries (asset identity, the strategy
// mandate bound to a new deed, the signed oracle evidence delivered to it) hold prices,
// thresholds and rates as integers (atomic units, basis points, seconds, the RSI scale); none
// of the strategy's bounds are shape rules, so the codec checks none of them. The codec carries
// the payload of tag 231 unchanged: its form and size limits are checked where the verb is
// admitted and applied.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// The records a portfolio request carries

// An opaque 32-byte identifier or digest (deed, book, quote, withdrawal, compartment and party
// ids, chain domains, term hashes); no length prefix.
using Id = Bytes32;

namespace asset_kind {
// The native asset of the chain the AssetId names.
struct Native {
  TESMIR_FIELDS(Native)
};
struct Token {
  Bytes20 contract{};
  TESMIR_FIELDS(Token, contract)
};
}  // namespace asset_kind

using AssetKind = std::variant<asset_kind::Native, asset_kind::Token>;

// 9 bytes for a native asset, 29 for a token.
struct AssetId {
  std::uint32_t chain_id = 0;
  std::uint8_t network = 0;
  AssetKind kind;
  TESMIR_FIELDS(AssetId, chain_id, network, kind)
};

// Candle closes t satisfy t mod candle_period_secs = close_offset_secs; an OracleSignature
// names its key by position in `public_keys`.
struct FeedPolicy {
  Id source_id{};
  Id feed_id{};
  std::vector<DilithiumPublicKey> public_keys;
  std::uint8_t threshold = 0;
  std::uint32_t candle_period_secs = 0;
  std::uint32_t close_offset_secs = 0;
  std::int64_t first_close_at = 0;
  std::uint32_t max_age_secs = 0;
  TESMIR_FIELDS(FeedPolicy, source_id, feed_id, public_keys, threshold, candle_period_secs, close_offset_secs,
                first_close_at, max_age_secs)
};

// Always 34 bytes. The spend share includes the fill fee.
struct SizeRule {
  std::uint16_t spend_available_bps = 0;
  u128 minimum_principal_units = 0;
  u128 maximum_principal_units = 0;
  TESMIR_FIELDS(SizeRule, spend_available_bps, minimum_principal_units, maximum_principal_units)
};

TESMIR_ENUM(Smoothing, SimpleMovingAverage, Wilder)

// Strict: the RSI must pass the threshold; Inclusive: equality triggers.
TESMIR_ENUM(ThresholdBoundary, Strict, Inclusive)

TESMIR_ENUM(SignalReuse, OncePerCandle, EachTradePeriod)

// The RSI mandate bound to a deed. RSI thresholds are on the scale 1,000,000 = 100.
struct StrategyTerms {
  Id chain_domain{};
  Id book_id{};
  Id deed_id{};
  Id deed_terms_hash{};
  AssetId base_asset;
  AssetId quote_asset;
  u128 base_lot_units = 0;
  FeedPolicy feed;
  std::uint16_t rsi_period = 0;
  Smoothing smoothing{};
  std::uint32_t buy_below = 0;
  std::uint32_t sell_above = 0;
  ThresholdBoundary threshold_boundary{};
  SizeRule buy_size;
  SizeRule sell_size;
  std::uint16_t price_deviation_bps = 0;
  std::uint32_t minimum_trade_interval_secs = 0;
  SignalReuse signal_reuse{};
  TESMIR_FIELDS(StrategyTerms, chain_domain, book_id, deed_id, deed_terms_hash, base_asset, quote_asset,
                base_lot_units, feed, rsi_period, smoothing, buy_below, sell_above, threshold_boundary, buy_size,
                sell_size, price_deviation_bps, minimum_trade_interval_secs, signal_reuse)
};

// Always 16 bytes.
struct Candle {
  std::int64_t close_at = 0;
  std::uint64_t close_price = 0;
  TESMIR_FIELDS(Candle, close_at, close_price)
};

struct ObservationBatch {
  Id terms_hash{};
  std::uint64_t sequence = 0;
  std::int64_t published_at = 0;
  std::vector<Candle> candles;
  TESMIR_FIELDS(ObservationBatch, terms_hash, sequence, published_at, candles)
};

// 9 bytes plus the signature's length.
struct OracleSignature {
  std::uint8_t key_index = 0;
  DilithiumSignature signature;
  TESMIR_FIELDS(OracleSignature, key_index, signature)
};

struct SignedObservationBatch {
  ObservationBatch batch;
  std::vector<OracleSignature> signatures;
  TESMIR_FIELDS(SignedObservationBatch, batch, signatures)
};

// ---------------------------------------------------------------------------------------
// Portfolio requests

// Claim units of one reserve compartment.
struct Leg {
  Id compartment_id{};
  u128 units = 0;
  TESMIR_FIELDS(Leg, compartment_id, units)
};

struct AssetRule {
  AssetId asset;
  std::vector<Id> allowed_compartments;  // a fixed whitelist
  Bytes beneficiary_destination;         // exact external script or address bytes
  std::optional<u128> lifetime_fee_cap_units;
  TESMIR_FIELDS(AssetRule, asset, allowed_compartments, beneficiary_destination, lifetime_fee_cap_units)
};

// A deed's immutable terms. The two asset rules are a fixed pair written back to back with no
// count in front.
struct DeedTerms {
  Id beneficiary{};
  Id trader{};
  std::int64_t maturity = 0;
  std::array<AssetRule, 2> assets;
  std::uint16_t fee_bps = 0;
  Id fee_recipient{};
  TESMIR_FIELDS(DeedTerms, beneficiary, trader, maturity, assets, fee_bps, fee_recipient)
};

// The accounting commands of a book: quote supply, expiry and the withdrawal life cycle.
// Deadlines and times are Unix seconds.
namespace accounting_command {
// Unlike the portfolio command of the same name, it binds no strategy.
struct CreateDeed {
  Id deed_id{};
  DeedTerms terms;
  std::vector<Leg> funding;
  TESMIR_FIELDS(CreateDeed, deed_id, terms, funding)
};
struct OpenQuote {
  Id quote_id{};
  std::uint64_t maker_nonce = 0;
  Id deed_id{};
  Leg maker_gives;
  Leg deed_gives;
  u128 fee_units = 0;
  std::int64_t expires_at = 0;
  TESMIR_FIELDS(OpenQuote, quote_id, maker_nonce, deed_id, maker_gives, deed_gives, fee_units, expires_at)
};
struct ReserveTrade {
  Id quote_id{};
  TESMIR_FIELDS(ReserveTrade, quote_id)
};
struct SettleTrade {
  Id quote_id{};
  TESMIR_FIELDS(SettleTrade, quote_id)
};
struct CancelQuote {
  Id quote_id{};
  TESMIR_FIELDS(CancelQuote, quote_id)
};
struct ExpireQuote {
  Id quote_id{};
  TESMIR_FIELDS(ExpireQuote, quote_id)
};
// To the matured deed's fixed destination.
struct ReserveWithdrawal {
  Id withdrawal_id{};
  Id deed_id{};
  Leg leg;
  std::int64_t expires_at = 0;
  TESMIR_FIELDS(ReserveWithdrawal, withdrawal_id, deed_id, leg, expires_at)
};
// An account's own claims to an external destination of its choosing.
struct ReserveAccountWithdrawal {
  Id withdrawal_id{};
  Leg leg;
  Bytes destination;
  std::int64_t expires_at = 0;
  TESMIR_FIELDS(ReserveAccountWithdrawal, withdrawal_id, leg, destination, expires_at)
};
struct AmendUnsignedWithdrawal {
  Id withdrawal_id{};
  std::uint64_t expected_generation = 0;
  u128 units = 0;
  Bytes destination;
  std::int64_t expires_at = 0;
  TESMIR_FIELDS(AmendUnsignedWithdrawal, withdrawal_id, expected_generation, units, destination, expires_at)
};
struct CancelUnsignedWithdrawal {
  Id withdrawal_id{};
  TESMIR_FIELDS(CancelUnsignedWithdrawal, withdrawal_id)
};
struct CancelUnsignedWithdrawalGeneration {
  Id withdrawal_id{};
  std::uint64_t expected_generation = 0;
  TESMIR_FIELDS(CancelUnsignedWithdrawalGeneration, withdrawal_id, expected_generation)
};
struct MarkWithdrawalSigning {
  Id withdrawal_id{};
  Id attempt_id{};
  TESMIR_FIELDS(MarkWithdrawalSigning, withdrawal_id, attempt_id)
};
struct MarkWithdrawalSigningGeneration {
  Id withdrawal_id{};
  std::uint64_t expected_generation = 0;
  Id attempt_id{};
  TESMIR_FIELDS(MarkWithdrawalSigningGeneration, withdrawal_id, expected_generation, attempt_id)
};
// The external chain's transaction and the event's index in it.
struct RecordWithdrawalSubmission {
  Id withdrawal_id{};
  Id transaction_id{};
  std::uint32_t event_index = 0;
  TESMIR_FIELDS(RecordWithdrawalSubmission, withdrawal_id, transaction_id, event_index)
};
}  // namespace accounting_command

using Command =
    std::variant<accounting_command::CreateDeed, accounting_command::OpenQuote, accounting_command::ReserveTrade,
                 accounting_command::SettleTrade, accounting_command::CancelQuote, accounting_command::ExpireQuote,
                 accounting_command::ReserveWithdrawal, accounting_command::ReserveAccountWithdrawal,
                 accounting_command::AmendUnsignedWithdrawal, accounting_command::CancelUnsignedWithdrawal,
                 accounting_command::CancelUnsignedWithdrawalGeneration, accounting_command::MarkWithdrawalSigning,
                 accounting_command::MarkWithdrawalSigningGeneration,
                 accounting_command::RecordWithdrawalSubmission>;

namespace portfolio_command {
// Creates a deed with its terms, binds the strategy that trades for it and funds it.
struct CreateDeed {
  Id deed_id{};
  DeedTerms terms;
  StrategyTerms strategy;
  std::vector<Leg> funding;
  TESMIR_FIELDS(CreateDeed, deed_id, terms, strategy, funding)
};
// Oracle observations signed by the deed's feed observers.
struct Observe {
  Id deed_id{};
  SignedObservationBatch evidence;
  TESMIR_FIELDS(Observe, deed_id, evidence)
};
struct Fill {
  Id quote_id{};
  TESMIR_FIELDS(Fill, quote_id)
};
// The accounting command's own index and fields follow this variant's index directly.
struct Accounting {
  Command command;
  TESMIR_TRANSPARENT(Accounting, command)
};
// Asserts that no book exists yet and creates an empty one.
struct OpenBook {
  TESMIR_FIELDS(OpenBook)
};
}  // namespace portfolio_command

using PortfolioCommand = std::variant<portfolio_command::CreateDeed, portfolio_command::Observe, portfolio_command::Fill,
                                      portfolio_command::Accounting, portfolio_command::OpenBook>;

struct PortfolioId {
  Id chain_domain{};
  Id book_id{};
  TESMIR_FIELDS(PortfolioId, chain_domain, book_id)
};

// The request header (version, identity, revision, digest) is 106 bytes.
struct PortfolioRequest {
  std::uint16_t version = 0;
  PortfolioId identity;
  std::uint64_t expected_revision = 0;  // a concurrency token
  Id expected_digest{};
  PortfolioCommand command;
  TESMIR_FIELDS(PortfolioRequest, version, identity, expected_revision, expected_digest, command)
};

// Tag 227. The request is far larger than a typical action, so it lives in its own allocation;
// on the wire its fields stand inline after the tag.
struct AnchorPortfolioExecute {
  wire::Box<PortfolioRequest> request;
  TESMIR_FIELDS(AnchorPortfolioExecute, request)
};

// Tag 228: the exit path of the same book; differs from tag 227 on the wire only in the tag.
struct AnchorPortfolioExit {
  wire::Box<PortfolioRequest> request;
  TESMIR_FIELDS(AnchorPortfolioExit, request)
};

// ---------------------------------------------------------------------------------------
// Native QV deeds and the reference strategy record

// Always 88 bytes. It carries no deed id: the deed's identity is assigned when it is applied.
struct NativeQvDeedFunding {
  AccountId beneficiary;
  u128 amount_velkins = 0;
  std::int64_t maturity = 0;
  Bytes32 policy_commitment{};  // commits to the deed's complete immutable policy
  TESMIR_FIELDS(NativeQvDeedFunding, beneficiary, amount_velkins, maturity, policy_commitment)
};

// Tag 229: an irrevocable debit of the sender for a fixed beneficiary and maturity.
struct NativeQvDeedFund {
  NativeQvDeedFunding funding;
  TESMIR_FIELDS(NativeQvDeedFund, funding)
};

// Always 72 bytes. The expected revision is a concurrency token, not an authority.
struct NativeQvDeedRedemption {
  Bytes32 deed_id{};
  std::uint64_t expected_revision = 0;
  Bytes32 expected_snapshot_digest{};
  TESMIR_FIELDS(NativeQvDeedRedemption, deed_id, expected_revision, expected_snapshot_digest)
};

// Tag 230: the fixed beneficiary redeems in native cash at or after maturity.
struct NativeQvDeedRedeem {
  NativeQvDeedRedemption redemption;
  TESMIR_FIELDS(NativeQvDeedRedeem, redemption)
};

// Tag 231: signed strategy evidence or a terminal observation; moves no principal.
struct NativeReferenceStrategyRecord {
  Bytes payload;
  TESMIR_FIELDS(NativeReferenceStrategyRecord, payload)
};

}  // namespace tesmir
