// The relic and vow reads, straight from the relic stores. A list is one walk of an index
// and one point read per entry, written into the answer as it is read; an index entry the
// store does not back is a fault of the store and fails the call rather than shortening the
// list, and a list that would pass the answer limit ends its walk with -32008.
#include <fmt/format.h>

#include <variant>

#include "core/int128.hpp"
#include "core/strings.hpp"
#include "core/wire.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/store_health.hpp"
#include "state/families/governance/governance.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::rpc {

using state::ByteView;

namespace {

using body_helpers::storage_text;

// Text that is not an account becomes an invalid-params refusal carrying the decoder's reason, so
// the caller can tell a bad parameter from a keeper without vows, which is an empty list.
ReadResult<AccountId> parse_keeper(std::string_view keeper_b58) {
  auto keeper = AccountId::from_b58(keeper_b58);
  if (!keeper) return std::unexpected(read_invalid_params("invalid keeper account: " + keeper.error().message()));
  return *keeper;
}

using body_helpers::hex32;

// `std::visit` needs a branch for every alternative, so a new kind of backing does not compile
// until it is given a text here. Amounts are written in decimal inside the text: a backing of 500
// reads "Backed(500)".
std::string backing_text(const RelicBacking& backing) {
  return std::visit(Overload{
                        [](const relic_backing::Backed& b) { return "Backed(" + to_decimal(b.entombed_velkins) + ")"; },
                        [](const relic_backing::Unbacked&) { return std::string("Unbacked"); },
                        [](const relic_backing::ForeignAnchored& f) {
                          return "ForeignAnchored(" + f.chain + ", " + to_decimal(f.amount) + ")";
                        },
                    },
                    backing);
}

// The relic view's status: every stored form with its time.
std::string relic_status_text(const records::RelicStatus& status) {
  namespace rs = records::relic_status;
  // Only Live has no time to show. The others carry their own, so a relic melted at 1700 reads
  // "Melted(1700)". The wallet listing reuses these texts for all but Live and TerminalStub, so
  // changing one changes both answers.
  return std::visit(
      Overload{
          [](const rs::Live&) { return std::string("Live"); },
          [](const rs::Expired& s) { return fmt::format("Expired({})", s.expired_at); },
          [](const rs::Melted& s) { return fmt::format("Melted({})", s.melted_at); },
          [](const rs::Revoked& s) { return fmt::format("Revoked({})", s.revoked_at); },
          [](const rs::Fossilized& s) { return fmt::format("Fossilized({})", s.fossilized_at); },
          [](const rs::Dismantled& s) { return fmt::format("Dismantled({})", s.dismantled_at); },
          [](const rs::TerminalStub& s) {
            return fmt::format("TerminalStub(compacted={},was_melted={})", s.compacted_at, s.was_melted);
          },
      },
      status);
}

}  // namespace

// Two different refusals: text that is not hexadecimal, and hexadecimal of another length. For
// example, 62 digits decode to 31 bytes and get the length message, which the caller supplies so
// that the offer read can name its own parameter.
ReadResult<Bytes32> parse_relic_id_hex(std::string_view text, std::string_view length_message) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(read_invalid_params("invalid hex: " + bytes.error().message()));
  // Must come before the copy below, which writes as many bytes as were decoded into a 32-byte
  // array.
  if (bytes->size() != 32) return std::unexpected(read_invalid_params(std::string(length_message)));
  Bytes32 id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Shared by the single-vow read, the keeper's list and the relic view, so a vow looks the same in
// all three.
RpcRelicVow relic_vow_to_rpc(const records::RelicVowRecord& vow) {
  RpcRelicVow out;
  out.vow_id = hex32(vow.vow_id);
  out.relic_id = hex32(vow.relic_id);
  out.keeper = vow.keeper;
  out.terms_version = vow.terms_version;
  out.terms_digest = hex32(vow.terms_digest);
  out.undertaken_at = vow.undertaken_at;
  // The release id and time exist only inside the Released alternative. For any other status they
  // stay unset in the answer and the vow reads "Standing".
  if (const auto* released = std::get_if<records::vow_status::Released>(&vow.status)) {
    out.status = "Released";
    out.release_vow_id = hex32(released->release_vow_id);
    out.released_at = released->released_at;
  } else {
    out.status = "Standing";
  }
  return out;
}

ReadResult<std::optional<RpcRelicVow>> get_relic_vow(const state::StateDb& db, std::string_view relic_id_hex,
                                                     std::string_view keeper_b58) {
  // The relic id is checked first: a call with both parameters bad reports the relic id.
  auto relic_id = parse_relic_id_hex(relic_id_hex);
  if (!relic_id) return std::unexpected(relic_id.error());
  auto keeper = parse_keeper(keeper_b58);
  if (!keeper) return std::unexpected(keeper.error());
  auto vow = state::get_relic_vow(db, *relic_id, *keeper);
  if (!vow) return std::unexpected(read_internal(vow.error()));
  // A well-formed pair with no vow is an empty optional, not an error; only bad parameters and
  // store failures are errors.
  if (!*vow) return std::optional<RpcRelicVow>{};
  return std::optional<RpcRelicVow>{relic_vow_to_rpc(**vow)};
}

// Walks the index keys that start with the keeper's 32 bytes and takes the relic id from the rest
// of each key, then reads the vow itself from the store. The index value is not used. A keeper
// with no index entries gets an empty list.
ReadResult<WrittenList> get_keeper_vows(const state::StateDb& db, std::string_view keeper_b58,
                                        std::size_t answer_limit) {
  auto keeper = parse_keeper(keeper_b58);
  if (!keeper) return std::unexpected(keeper.error());
  ListWriter out(answer_limit);
  std::optional<TesmirError> fault;
  auto walked = db.scan_prefix(state::Tree::relic_vow_keeper_index, keeper->bytes, [&](ByteView key, ByteView) {
    // Checked before the key is split: the copy below starts 32 bytes in and fills a 32-byte id,
    // so a key of another length would be read or written out of bounds.
    if (key.size() != records::kRelicVowKeyLen) {
      fault = storage_text(fmt::format(
          "relic_vow_keeper_index holds a {}-byte key; every key in it is keeper(32)||relic_id(32)", key.size()));
      return false;
    }
    Bytes32 relic_id;
    std::copy(key.begin() + 32, key.end(), relic_id.begin());
    auto vow = state::get_relic_vow(db, relic_id, *keeper);
    if (!vow) {
      fault = std::move(vow.error());
      return false;
    }
    // A missing record is not skipped: the caller would take the shorter list for the keeper's
    // full set of vows.
    if (!*vow) {
      fault = storage_text(fmt::format(
          "relic_vow_keeper_index names relic {} for this keeper but relic_vows holds no such record — the index "
          "and the store disagree, and a vow store that under-reports is the one fault it must never have",
          crypto::hex_encode(relic_id)));
      return false;
    }
    // The writer's answer is also the visitor's, so the walk ends as soon as the writer takes no
    // more. That stop sets no fault; it is reported when the list is taken below.
    return out.add(relic_vow_to_rpc(**vow));
  });
  // A visitor that returns false merely ends the walk, so the reason it left in `fault` has to be
  // looked at separately from the walk's own result.
  if (fault) return std::unexpected(read_internal(*fault));
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return std::move(out).take();
}

// Unlike a vow, an offer is found by its own id alone. An id that no offer has gives an empty
// optional.
ReadResult<std::optional<RpcRelicOffer>> get_relic_offer(const state::StateDb& db, std::string_view offer_id_hex) {
  auto offer_id = parse_relic_id_hex(offer_id_hex, "offer_id must be 32 bytes");
  if (!offer_id) return std::unexpected(offer_id.error());
  auto offer = state::get_relic_offer(db, *offer_id);
  if (!offer) return std::unexpected(read_internal(offer.error()));
  if (!*offer) return std::optional<RpcRelicOffer>{};
  const records::RelicOfferRecord& o = **offer;
  // The stored status as it is: the read compares `expires_at` with no clock.
  return std::optional<RpcRelicOffer>{RpcRelicOffer{hex32(o.offer_id), hex32(o.relic_id), o.offerer, o.recipient,
                                                    o.created_at, o.expires_at,
                                                    std::string(wire::enum_name(o.status))}};
}

// The status a wallet sees, which takes the time into account where the relic view shows only what
// is stored. Without `now` no expiry is worked out, and an `expiry_at` of 0 means the relic has
// none.
std::string wallet_relic_status(const records::RelicRecord& relic, std::optional<std::uint64_t> now) {
  // Tested before the stored status, and strictly: with `expiry_at` 1000, a live relic is "Active"
  // at 1000 and "Expired" at 1001. This text has no time in it, while a stored Expired status
  // falls through to the last line and reads "Expired(1000)".
  if (relic.expiry_at != 0 && now && *now > relic.expiry_at) return "Expired";
  namespace rs = records::relic_status;
  if (std::holds_alternative<rs::Live>(relic.status)) return "Active";
  if (std::holds_alternative<rs::TerminalStub>(relic.status)) return "TerminalStub";
  return relic_status_text(relic.status);
}

ReadResult<RpcWalletRelics> get_wallet_relics(const state::StateDb& db, std::string_view wallet_b58,
                                              std::optional<std::uint64_t> now, std::size_t answer_limit) {
  if (wallet_b58.empty()) return std::unexpected(read_invalid_params("wallet_b58 is required"));
  std::string prefix(wallet_b58);
  // The separator ends the wallet's part of the key. Without it the walk for one wallet would also
  // take in the entries of any wallet whose text begins with the same characters.
  prefix += ':';
  ListWriter relics(answer_limit);
  std::optional<TesmirError> fault;
  auto walked = db.scan_prefix(state::Tree::relic_holder_index,
                               std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()),
                               [&](ByteView, ByteView value) {
                                 if (value.size() != 32) return true;
                                 Bytes32 id;
                                 std::copy(value.begin(), value.end(), id.begin());
                                 // The index value is only the relic's id; what is shown comes
                                 // from the relic's own record, read here once per entry.
                                 auto relic = state::get_relic(db, id);
                                 if (!relic) {
                                   fault = std::move(relic.error());
                                   return false;
                                 }
                                 if (!*relic) return true;
                                 const records::RelicRecord& r = **relic;
                                 return relics.add(RpcWalletRelic{hex32(r.relic_id), r.denomination, r.dedication,
                                                                  wallet_relic_status(r, now), r.minted_at,
                                                                  r.expiry_at, r.tx_id});
                               });
  if (fault) return std::unexpected(read_internal(*fault));
  if (!walked) return std::unexpected(read_internal(walked.error()));
  RpcWalletRelics out;
  out.wallet = std::string(wallet_b58);
  // Read before the list is taken, because taking it moves the writer's contents away. It counts
  // the relics written, so it agrees with the length of the list.
  out.relic_count = relics.count();
  out.relics = TESMIR_TRY(std::move(relics).take());
  return out;
}

// Answers whether the vow terms are sealed, from two sources: the digest of the stored terms
// against the one pinned in the code, and whether the terms can be recovered. Terms that are
// missing or differ are reported in the answer; only a failed read of the stored key is an error.
ReadResult<RpcVowTermsSeal> get_vow_terms_seal(const state::StateDb& db) {
  RpcVowTermsSeal out;
  out.pinned_digest = hex32(engine::VOW_TERMS_V1_SEALED_DIGEST);
  auto stored = db.get_meta("vow_terms_v1");
  if (!stored) return std::unexpected(read_internal(stored.error()));
  bool digest_matches = false;
  // An absent key leaves `key_present` and the stored digest at their defaults and
  // `digest_matches` false.
  if (*stored) {
    const Bytes32 digest = crypto::blake3(std::span<const std::uint8_t>(**stored));
    out.key_present = true;
    out.stored_digest = hex32(digest);
    digest_matches = digest == engine::VOW_TERMS_V1_SEALED_DIGEST;
  }
  // The recovery check runs in every case and never fails the call. A failure of this node's
  // store inside it is said with the fixed text: the store's own names its files.
  const state::StoreFaultMark mark;
  // The mark above has to be made before this call, since `moved()` tells whether a store fault
  // was noted after that point.
  auto recovered = engine::recover_sealed_vow_terms(db);
  out.recoverable = recovered.has_value();
  if (!recovered) out.reason = mark.moved() ? std::string(state::kStoreUnreadableText) : recovered.error().message();
  // A stored copy decides alone when there is one: if its digest differs, the terms are not sealed
  // even when `recoverable` is true. Recovery counts only when the key is absent.
  out.sealed = out.key_present ? digest_matches : out.recoverable;
  return out;
}

ReadResult<std::optional<RpcRelic>> get_relic(const state::StateDb& db, std::string_view relic_id_hex) {
  auto relic_id = parse_relic_id_hex(relic_id_hex);
  if (!relic_id) return std::unexpected(relic_id.error());
  auto relic = state::get_relic(db, *relic_id);
  if (!relic) return std::unexpected(read_internal(relic.error()));

  // Every vow is decoded, so that one unreadable row fails the call, but only the first
  // ones are kept.
  std::vector<RpcRelicVow> vows;
  // Counts every vow under the relic, while `vows` stops growing at `kRelicVowsShown`. The
  // difference between them is what the truncated flag reports.
  std::uint64_t count = 0;
  std::optional<TesmirError> fault;
  // Vow keys start with the relic id, so this prefix selects one relic's vows, in key order. The
  // ones kept are therefore the first by key, not the oldest or newest.
  auto walked = db.scan_prefix(state::Tree::relic_vows, *relic_id, [&](ByteView, ByteView value) {
    auto vow = records::decode_relic_vow_record(value);
    if (!vow) {
      // The decoder's own text, as the vow store reports the same row to every other reader.
      fault = storage_text(std::move(vow.error().detail));
      return false;
    }
    if (vows.size() < kRelicVowsShown) vows.push_back(relic_vow_to_rpc(*vow));
    ++count;
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (fault) return std::unexpected(read_internal(*fault));
  // Decided only after the walk, so an unreadable vow stored under this id fails the call even
  // when no relic has the id.
  if (!*relic) return std::optional<RpcRelic>{};

  const records::RelicRecord& r = **relic;
  RpcRelic out;
  out.relic_id = hex32(r.relic_id);
  out.minter = r.minter;
  out.holder = r.holder;
  out.backing = backing_text(r.backing);
  out.denomination = r.denomination;
  out.expiry_at = r.expiry_at;
  out.dedication = r.dedication;
  out.status = relic_status_text(r.status);
  out.minted_at = r.minted_at;
  out.tx_id = r.tx_id;
  out.sealed = r.sealed;
  out.expiry_payee = std::string(wire::enum_name(r.expiry_payee));
  out.promise_keeper_vows = std::move(vows);
  out.promise_keeper_vow_count = count;
  // Strictly greater: a relic with exactly `kRelicVowsShown` vows shows all of them and is not
  // truncated.
  out.promise_keeper_vows_truncated = count > kRelicVowsShown;
  return std::optional<RpcRelic>{std::move(out)};
}

// An empty prefix matches every key, so this walks the whole relic tree and its cost grows with
// the number of relics. Values are not decoded, so a record that cannot be read still counts.
ReadResult<RpcRelicsMintedCount> get_relics_minted_count(const state::StateDb& db) {
  std::uint64_t count = 0;
  auto walked = db.scan_prefix(state::Tree::relics, ByteView{}, [&](ByteView, ByteView) {
    ++count;
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return RpcRelicsMintedCount{count};
}

}  // namespace tesmir::rpc
