// The deed reads that show stored records as they are: deed ids, the chain clock, the deed
// state under the committed chain identity, the delivery and corpus receipt pages, the posted
// funding intents with their mandate and terms views. Each record is read by the deed
// engine's own loader; what is added here is the identity checks a reader outside the engine
// makes, the paging and the views.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/int128.hpp"
#include "core/type_shapes.hpp"
#include "crypto/encoding.hpp"
#include "foreign/invalid_params.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "state/db.hpp"
#include "state/engine/refusals.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::rpc {

namespace {

// The lookup and the wrong-width message share this one spelling of the key, so the error names
// the key that was read.
constexpr std::string_view kChainTimeKey = "chain_time_high_water";

TesmirError deed_storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

using body_helpers::hex32;
using body_helpers::evm_text;

// ---- the records' own JSON form

template <class T>
struct is_byte_array_t : std::false_type {};
// Matches arrays of bytes alone. An array of another element type stays false here and, having no
// branch of its own in raw_json, has to qualify as a record to compile.
template <std::size_t N>
struct is_byte_array_t<std::array<std::uint8_t, N>> : std::true_type {};

// Writes bytes as a list of numbers, not as hex text: the bytes 01 ff become [1,255]. Each byte is
// widened first, so the element is built from an integer and not from a character type.
json::Value byte_numbers(std::span<const std::uint8_t> bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (std::uint8_t b : bytes) a.emplace_back(std::uint64_t{b});
  return a;
}

// False when a 128-bit amount has no JSON number (above 2^64 - 1): the whole view fails.
template <class T>
bool raw_json(const T& v, json::Value& out) {
  // The order of the branches matters, since a type takes the first one it fits. The 128-bit test
  // comes before the integral ones so that no amount can reach a plain narrowing cast, and bool
  // comes before them because it is itself an unsigned integral type and would otherwise be
  // written as 0 or 1.
  if constexpr (std::is_same_v<T, u128>) {
    if (v > std::numeric_limits<std::uint64_t>::max()) return false;
    out = json::Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out = json::Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = json::Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out = json::Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = json::Value(v);
  } else if constexpr (std::is_same_v<T, AccountId>) {
    out = byte_numbers(v.bytes);
  } else if constexpr (is_byte_array_t<T>::value || std::is_same_v<T, Bytes>) {
    out = byte_numbers(v);
  } else if constexpr (is_optional_t<T>::value) {
    // An empty optional is written as null and counts as success, so its member stays in the
    // enclosing object instead of disappearing from it.
    if (!v) {
      out = nullptr;
      return true;
    }
    return raw_json(*v, out);
  } else if constexpr (is_vector_t<T>::value) {
    json::Array a;
    a.reserve(v.size());
    // emplace_back adds a null element and hands back a reference, which the recursive call fills
    // in place. A failing element leaves the loop before the list reaches out.
    for (const auto& e : v)
      if (!raw_json(e, a.emplace_back())) return false;
    out = std::move(a);
  } else if constexpr (is_pair_t<T>::value) {
    // A pair has no member names to show, so it becomes a two-element list in order: (3, true) is
    // written as [3,true].
    json::Array a(2);
    if (!raw_json(v.first, a[0]) || !raw_json(v.second, a[1])) return false;
    out = std::move(a);
  } else if constexpr (wire::UnitEnum<T>) {
    out = json::Value(std::string(wire::enum_name(v)));
  } else if constexpr (is_variant_t<T>::value) {
    // A variant becomes an object with a single member, named by the held alternative's
    // tesmir_name and carrying that alternative's own form, so a reader can tell which one was
    // stored.
    return std::visit(
        [&out](const auto& alt) {
          json::Value inner;
          if (!raw_json(alt, inner)) return false;
          json::Object o;
          o.push_back(std::string(std::remove_cvref_t<decltype(alt)>::tesmir_name), std::move(inner));
          out = std::move(o);
          return true;
        },
        v);
  } else {
    // A field of an unsupported type stops the build here, so it can't be left out of the view
    // unnoticed at run time.
    static_assert(wire::Record<T>, "a field type the record view does not know");
    constexpr auto names = wire::field_names<T>();
    json::Object o;
    // The position arrives as a type, not as a run-time number, which lets it pick the name at the
    // same place in names. The lambda answers false for a field that has no JSON form, and that
    // failure is passed up through the enclosing records.
    const bool ok = wire::all_fields(v, [&](auto index, const auto& field) {
      json::Value member;
      if (!raw_json(field, member)) return false;
      o.push_back(std::string(names[decltype(index)::value]), std::move(member));
      return true;
    });
    if (!ok) return false;
    // The members were appended in the order the record declares its fields; this puts them in the
    // sorted order the header promises.
    o.sort_unique();
    out = std::move(o);
  }
  return true;
}

// One amount out of range, however deeply nested, fails the whole record with a serialization
// error. The half-built value is dropped with it, so a caller gets a complete view or none.
template <class T>
Result<json::Value> record_json(const T& record) {
  json::Value out;
  if (!raw_json(record, out))
    return fail(TesmirError::Serialization(engine::refusal_message<engine::Refusal::NumberOutOfRange>()));
  return out;
}

// ---- deliveries

json::Value destination_view(const records::DeliveryRoute& route) {
  // The member name tells the reader which route was stored; own_line carries just a marker, as
  // that route has no address to show here. The last branch stands for the EVM route, and std::get
  // would throw there if the variant held a further kind.
  json::Object o;
  if (std::holds_alternative<records::delivery_route::ReceiverLine>(route)) {
    o.push_back("own_line", true);
  } else if (const auto* s = std::get_if<records::delivery_route::LitecoinScript>(&route)) {
    o.push_back("script", crypto::hex_encode(s->script));
  } else {
    o.push_back("evm_address", evm_text(std::get<records::delivery_route::Evm>(route).address));
  }
  return o;
}

// Members are pushed in sorted order by name, with the underscore ahead of letters, so tx_id comes
// before txid. Nothing sorts them afterwards, so a new member has to be inserted at its place.
// Note that tx_id belongs to the outcome record, while txid and vout come from the delivered
// alternative.
json::Value outcome_view(const records::DeliveryOutcomeRecord& r) {
  json::Object o;
  if (const auto* d = std::get_if<records::delivery_outcome::Delivered>(&r.outcome)) {
    o.push_back("amount", to_decimal(d->amount));
    o.push_back("evidence", crypto::hex_encode(d->evidence));
    o.push_back("fee", to_decimal(d->fee));
    o.push_back("kind", "delivered");
    o.push_back("recorded_at", r.recorded_at);
    o.push_back("tx_id", crypto::hex_encode(r.tx_id));
    o.push_back("txid", crypto::hex_encode(d->txid));
    o.push_back("vout", d->vout);
  } else {
    // This branch takes whatever is not Delivered, so an alternative added to the outcome later
    // would also be shown as expired until it gets a branch of its own.
    o.push_back("kind", "expired");
    o.push_back("recorded_at", r.recorded_at);
    o.push_back("tx_id", crypto::hex_encode(r.tx_id));
  }
  return o;
}

// Sequence numbers begin at 1, so a missing cursor and a cursor of 0 both start at 1, while a
// cursor of 7 starts at 8.
std::uint32_t first_after(std::optional<std::uint32_t> after_seq) {
  if (!after_seq) return 1;
  // The last number there is lists nothing after it: the cursor never wraps to the first.
  return *after_seq == std::numeric_limits<std::uint32_t>::max() ? *after_seq : *after_seq + 1;
}

// A posted record under `key`, accepted as its encoder writes it.
template <class T>
Result<std::optional<T>> load_posting(const state::StateDb& db, const std::string& key, records::M4Kind kind) {
  // An absent key is a successful empty answer, while a failed read or bytes that don't decode are
  // errors. T and kind are passed separately, so the caller must name the kind that belongs to T.
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<T>{};
  auto decoded = TESMIR_TRY(records::decode_m4_record<T>(*raw, kind));
  return std::optional<T>(std::move(decoded));
}

}  // namespace

// ---- ids, the clock and the deed state

ReadResult<Bytes32> parse_deed_id(std::string_view text) {
  auto bytes = crypto::hex_decode(foreign::trim_unicode_space(text));
  if (!bytes) return std::unexpected(read_invalid_params("invalid deed id: " + bytes.error().message()));
  // The length has to be settled before the copy below, which writes as many bytes as were decoded
  // into a fixed array of 32. That means 64 hex digits once the blanks are trimmed.
  if (bytes->size() != 32) return std::unexpected(read_invalid_params("deed id must be 32 bytes of hex"));
  Bytes32 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  // Sixty-four zeros pass both the decoding and the length test, so the zero id needs a refusal of
  // its own.
  if (id == Bytes32{}) return std::unexpected(read_invalid_params("the deed id cannot be zero"));
  return id;
}

Result<std::uint64_t> read_chain_time_high_water(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kChainTimeKey));
  if (!raw) return std::uint64_t{0};
  // The width is checked before the loop, because a ninth byte would shift the first one out of
  // the 64-bit value, and a shorter record would read as a small but plausible time.
  if (raw->size() != 8) return fail(deed_storage(fmt::format("signal state {}: clock is not 8 bytes", kChainTimeKey)));
  std::uint64_t v = 0;
  // The first byte is the most significant: six zero bytes followed by 01 02 give 1 * 256 + 2 =
  // 258.
  for (std::uint8_t b : *raw) v = (v << 8) | b;
  return v;
}

Result<std::optional<records::DeedStateM4>> load_deed_state_m4(const state::StateDb& db, const Bytes32& chain,
                                                              const Bytes32& deed) {
  auto raw = TESMIR_TRY(db.get_meta(state::m4_deed_key(state::kM4Prefix, chain, deed)));
  // No record is an ordinary answer and not an error; list_deed_deliveries turns it into an empty
  // page.
  if (!raw) return std::optional<records::DeedStateM4>{};
  records::DeedStateM4 s = TESMIR_TRY(records::decode_deed_state_m4(*raw));
  // The key names the chain too, but the state is trusted only when its own mandate agrees.
  TESMIR_TRY(records::check_deed_chain(s, chain));
  return std::optional<records::DeedStateM4>(std::move(s));
}

// ---- deliveries and corpus receipts

ReadResult<std::uint32_t> page_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDeedPage;
  if (*limit == 0) return std::unexpected(read_invalid_params("limit must be at least 1"));
  // A limit above the page size is refused, not lowered: 100 passes and 101 is an error, so a
  // short page is not the result of a silently reduced limit.
  if (*limit > kDeedPage)
    return std::unexpected(read_invalid_params(fmt::format("at most {} records per page", kDeedPage)));
  return *limit;
}

RpcDelivery delivery_view(const Bytes32& deed, const records::DeliveryRecord& r) {
  const records::DeliveryOperation& op = r.operation;
  RpcDelivery d;
  d.deed = hex32(deed);
  d.account = r.account;
  d.by_receiver = r.by_receiver;
  d.seq = r.seq;
  // Both this choice and the network below test for one value and give the other name to the rest,
  // so a third enumerator would need its own case here.
  d.asset = op.asset == records::DeliveryAsset::Denom ? "denom" : "holdable";
  d.ltc_network = op.ltc_network == records::LtcNetwork::Mainnet ? "mainnet" : "testnet";
  d.evm_chain_id = op.evm_chain_id;
  d.descriptor = hex32(op.descriptor);
  d.inputs.reserve(op.inputs.size());
  for (const records::LtcOutpoint& in : op.inputs) d.inputs.push_back(RpcDeliveryInput{hex32(in.txid), in.vout});
  d.amount = op.amount;
  d.destination = destination_view(op.destination);
  d.fee_ceiling = op.fee_ceiling;
  d.nonce = op.nonce;
  d.expiry = op.expiry;
  d.tx_id = hex32(r.tx_id);
  d.recorded_at = r.recorded_at;
  // A delivery without a recorded outcome leaves this member unset, which sets it apart from one
  // that expired.
  if (r.outcome) d.outcome = outcome_view(*r.outcome);
  return d;
}

Result<std::vector<RpcDelivery>> list_deed_deliveries(const state::StateDb& db, const Bytes32& deed,
                                                      std::optional<std::uint32_t> after_seq, std::uint32_t limit) {
  const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
  auto s = TESMIR_TRY(load_deed_state_m4(db, chain, deed));
  std::vector<RpcDelivery> out;
  if (!s) return out;
  const std::uint32_t count = s->deliveries;
  // The state's delivery count is also the highest sequence number. With 5 deliveries, a cursor of
  // 2 and a limit of 2, the page holds 3 and 4; a cursor of 5 starts at 6 and gives an empty page.
  for (std::uint32_t seq = first_after(after_seq); seq <= count && out.size() < limit; ++seq) {
    auto r = TESMIR_TRY(engine::deeds::load_delivery_record(db, chain, deed, seq));
    // A number within the count must have its record. A gap means that the state and the records
    // disagree, so the page fails instead of skipping it.
    if (!r) return fail(deed_storage(fmt::format("delivery {} is missing", seq)));
    out.push_back(delivery_view(deed, *r));
    // Incrementing the largest 32-bit number would wrap to 0, which still satisfies seq <= count,
    // so the loop has to end here.
    if (seq == std::numeric_limits<std::uint32_t>::max()) break;
  }
  return out;
}

// The method table's parameter check and both page reads go through this one function, so a bad id
// or limit meets the same refusal on either path.
ReadResult<DeedPage> parse_deed_page_params(std::string_view deed_id, std::optional<std::uint32_t> limit) {
  const Bytes32 deed = TESMIR_TRY(parse_deed_id(deed_id));
  const std::uint32_t n = TESMIR_TRY(page_limit(limit));
  return DeedPage{deed, n};
}

ReadResult<std::vector<RpcDelivery>> get_deliveries(const state::StateDb& db, std::string_view deed_id,
                                                    std::optional<std::uint32_t> after_seq,
                                                    std::optional<std::uint32_t> limit) {
  const auto [deed, n] = TESMIR_TRY(parse_deed_page_params(deed_id, limit));
  auto page = list_deed_deliveries(db, deed, after_seq, n);
  // Parameter refusals have already returned above in their own form; whatever fails from here on
  // is a failure of the store or its records and is reported as internal.
  if (!page) return std::unexpected(read_internal(page.error()));
  return std::move(*page);
}

ReadResult<std::vector<RpcCorpusReceipt>> get_corpus_receipts(const state::StateDb& db, std::string_view deed_id,
                                                              std::optional<std::uint32_t> after_seq,
                                                              std::optional<std::uint32_t> limit) {
  const auto [deed, n] = TESMIR_TRY(parse_deed_page_params(deed_id, limit));
  // The cursor is handed on as the caller gave it, without first_after: where the page begins is
  // decided by the receipt reader.
  auto page = state::deeds::list_corpus_receipts(db, deed, after_seq, n);
  if (!page) return std::unexpected(read_internal(page.error()));
  // The reader's items, with the parties as the accounts every answer names them by.
  const auto accounts = [](const std::vector<json::Hex32>& ids) {
    std::vector<AccountId> out;
    out.reserve(ids.size());
    for (const json::Hex32& id : ids) out.push_back(AccountId{id.bytes});
    return out;
  };
  std::vector<RpcCorpusReceipt> out;
  out.reserve(page->size());
  // The items are taken by mutable reference because several of their members are moved out. The
  // page is local and is not read again after this loop.
  for (auto& v : *page) {
    RpcCorpusReceipt r;
    r.seq = v.seq;
    r.stage = std::move(v.stage);
    r.network = std::move(v.network);
    r.custody_descriptor = v.custody_descriptor;
    r.outputs.reserve(v.outputs.size());
    for (const auto& o : v.outputs) r.outputs.push_back(RpcCorpusOutput{o.amount, o.txid, o.vout});
    r.confirmations = v.confirmations;
    r.evidence_profile = v.evidence_profile;
    r.evidence = v.evidence;
    r.effect = std::move(v.effect);
    r.amount = std::move(v.amount);
    r.tx_id = v.tx_id;
    r.recorded_at = v.recorded_at;
    r.signers = accounts(v.signers);
    r.attestors = accounts(v.attestors);
    out.push_back(std::move(r));
  }
  return out;
}

// ---- mandate and terms

Result<json::Value> mandate_v2_json(const records::MandateV2& mandate) { return record_json(mandate); }
// record_json is local to this source file, so these two functions are how other code reaches it,
// for these two record types.
Result<json::Value> execution_terms_json(const records::ExecutionTerms& terms) { return record_json(terms); }

// ---- posted funding intents

ReadResult<std::optional<RpcFundingIntent>> get_funding_intent(const state::StateDb& db, std::string_view post_id) {
  // Posting ids follow the same rules as deed ids and share the parser, so a refusal here also
  // speaks of a deed id. It stays outside the lambda below to remain a parameter error and not
  // become an internal one.
  const Bytes32 id = TESMIR_TRY(parse_deed_id(post_id));
  auto read = [&]() -> Result<std::optional<RpcFundingIntent>> {
    const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
    auto posted = TESMIR_TRY(load_posting<records::PostedIntent>(db, state::m4_posted_key(state::kM4Prefix, chain, id),
                                                                 records::M4Kind::PostedIntent));
    if (!posted) return std::optional<RpcFundingIntent>{};
    // The key was built from this chain and id, and the record must repeat both. A mismatch is an
    // error and not an empty answer, because something is stored there but belongs elsewhere.
    if (posted->id != id || posted->intent.mandate.chain_domain != chain)
      return fail(records::m4_state_error("", "posted intent identity mismatch"));
    RpcFundingIntent out;
    out.id = hex32(posted->id);
    out.posted_at = posted->posted_at;
    out.intent_hash = hex32(posted->intent_hash);
    out.mandate = TESMIR_TRY(mandate_v2_json(posted->intent.mandate));
    // This hash is computed now from the stored mandate, whereas intent_hash above is copied from
    // the record as it stands.
    const auto digest = TESMIR_TRY(posted->intent.mandate.digest());
    out.mandate_hash = hex32(digest);
    out.terms = TESMIR_TRY(execution_terms_json(posted->intent.terms));
    out.principal_velkins = posted->intent.principal_velkins;
    out.initial_fee_reserve_velkins = posted->intent.initial_fee_reserve_velkins;
    // Left unset until the posting names the deed that was funded from it.
    if (posted->funded_deed) out.funded_deed = hex32(*posted->funded_deed);
    return std::optional<RpcFundingIntent>(std::move(out));
  };
  auto r = read();
  // A TESMIR_TRY inside the lambda returns from the lambda, so the failures of its several steps
  // meet here and are mapped in one place.
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

ReadResult<std::optional<RpcPlainFundingIntent>> get_plain_funding_intent(const state::StateDb& db,
                                                                          std::string_view post_id) {
  const Bytes32 id = TESMIR_TRY(parse_deed_id(post_id));
  auto read = [&]() -> Result<std::optional<RpcPlainFundingIntent>> {
    const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
    // Plain postings have their own key function and record kind, and both must change together if
    // this read is ever pointed at another record.
    auto posted = TESMIR_TRY(load_posting<records::PostedPlain>(
        db, state::m4_posted_plain_key(state::kM4Prefix, chain, id), records::M4Kind::PostedPlain));
    if (!posted) return std::optional<RpcPlainFundingIntent>{};
    // A plain intent carries its chain directly, with no mandate around it, which is also why this
    // view has no mandate, terms or hashes to fill.
    if (posted->id != id || posted->intent.chain_domain != chain)
      return fail(records::m4_state_error("", "posted plain intent identity mismatch"));
    RpcPlainFundingIntent out;
    out.id = hex32(posted->id);
    out.posted_at = posted->posted_at;
    out.grantor = posted->intent.grantor;
    out.beneficiary = posted->intent.beneficiary;
    out.maturity = posted->intent.maturity;
    out.principal_velkins = posted->intent.principal_velkins;
    if (posted->funded_deed) out.funded_deed = hex32(*posted->funded_deed);
    return std::optional<RpcPlainFundingIntent>(std::move(out));
  };
  auto r = read();
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

}  // namespace tesmir::rpc
