// The services the verb families share. Each is the one reading of its rule: a family that
// needs the unreleasable test, the account-creation minimum or a derived id calls it here.
#include "state/engine/services.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/auth_policy.hpp"
#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/transaction_record.hpp"
#include "core/wire.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/refusals.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine {

namespace {

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A governed 128-bit price: an absent or undecodable value reads as the default; a store that
// cannot read it is its error, never a price the chain did not set.
Result<u128> governed_price(const state::StateDb& db, std::string_view key, u128 fallback) {
  const std::optional<Bytes> raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  const Bytes& b = *raw;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!v) return fallback;
  auto exact = v->exact_u128();
  return exact ? *exact : fallback;
}

}  // namespace

bool is_protocol_pool_account(const AccountId& id) { return state::is_protocol_pool_account(id); }

bool is_unreleasable(const records::Account& account) { return state::is_unreleasable_destination(account); }

records::Account account_opened_by_receipt(const AccountId& id) {
  records::Account a;
  a.account_id = id;
  return a;
}

Result<std::optional<std::string>> seat_wallet(const state::StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::string>{};
  if (auto text = state::decode_json_string(*raw)) return std::optional<std::string>(std::move(*text));
  std::string plain(raw->begin(), raw->end());
  if (AccountId::from_b58(plain)) return std::optional<std::string>(std::move(plain));
  // Bytes that are not even text are a store that cannot be read, never an empty seat.
  if (auto bad = wire::utf8_error(*raw))
    return fail(TesmirError::Storage(ErrorText(fmt::format("`{}` is present but does not decode as UTF-8 ({})", key, *bad))));
  return std::optional<std::string>{};
}

Result<records::Account> stored_or_opened(const state::StateDb& db, const AccountId& id) {
  auto stored = TESMIR_TRY(db.get_account(id));
  if (stored) return std::move(*stored);
  return account_opened_by_receipt(id);
}

Result<void> check_account_creation_minimum(const state::StateDb& db, const AccountId& to, Balance amount) {
  auto slot = TESMIR_TRY(reserved::account_creation_min_velkins.read(db));
  if (slot.state != state::ReservedSlotRead::State::Value || amount >= Balance{slot.value}) return {};
  auto existing = TESMIR_TRY(db.get_account(to));
  if (existing) return {};
  return fail(refuse<Refusal::ExistentialMinimum>(to.to_b58(), std::to_string(slot.value), to_decimal(amount)));
}

Result<ReferenceMatch> check_require_match(const state::StateDb& db, const records::Account* recipient,
                                           const std::optional<Bytes32>& payment_reference,
                                           const std::optional<Bytes>& sender_key) {
  if (!payment_reference) return fail(TesmirError::RequireMatchMissingReference());
  if (!recipient) return ReferenceMatch{*payment_reference, false};
  if (recipient->reference_exhausted) return fail(TesmirError::RequireMatchReferenceExhausted());
  if (recipient->match_sender_group) {
    if (!sender_key) return fail(refuse<Refusal::GroupGatedTransferNeedsKey>());
    if (!TESMIR_TRY(state::is_group_member(db, *recipient->match_sender_group, *sender_key)))
      return fail(TesmirError::RequireMatchSenderNotInGroup());
  }
  if (recipient->expected_reference && *recipient->expected_reference != *payment_reference)
    return fail(TesmirError::RequireMatchReferenceMismatch());
  return ReferenceMatch{*payment_reference, recipient->matched_disposition != 0};
}

// The credits of the staging handle (state/engine/verb.hpp), beside the shared rules they keep.
Result<void> Staging::credit_with_tithes(records::Account& recipient, Balance amount) {
  struct Share {
    AccountId destination;
    Balance velkins;
  };
  std::vector<Share> shares;
  Balance total = 0;
  if (!recipient.type_k_enabled) {
    for (const TitheSplit& split : recipient.tithe_splits) {
      const Balance bps = split.basis_points;
      if (bps != 0 && amount > ~Balance{0} / bps) return fail(overflow("tithe split (weight multiply)"));
      const Balance share = amount * bps / 10'000;
      if (share == 0) continue;
      total = TESMIR_TRY(credited(total, share, "tithe split (running total)"));
      shares.push_back({split.destination, share});
    }
    if (total > amount) return fail(overflow("tithe split (splits exceeded the credit)"));
  }
  if (is_unreleasable(recipient))
    return fail(refuse<Refusal::InboundCreditUnreleasable>(recipient.account_id.to_b58()));
  const Balance kept = TESMIR_TRY(credited(recipient.balance, amount - total, "balance addition"));

  // Destinations are read and credited before anything is handed back, so that a refusal
  // leaves the recipient and the staging handle as they were.
  std::vector<records::Account> destinations;
  destinations.reserve(shares.size());
  for (const Share& s : shares) {
    auto dest = TESMIR_TRY(db_.get_account(s.destination));
    if (!dest) return fail(TesmirError::TitheDestinationNotFound(ErrorText(s.destination.to_b58())));
    records::Account d = std::move(*dest);
    if (is_unreleasable(d)) return fail(refuse<Refusal::TitheDestinationUnreleasable>(d.account_id.to_b58()));
    d.balance = TESMIR_TRY(credited(d.balance, s.velkins, "tithe destination credit"));
    destinations.push_back(std::move(d));
  }
  recipient.balance = kept;
  for (auto& d : destinations) stage_account_at_end(std::move(d));
  return {};
}

const std::optional<Bytes>& sender_public_key(const VerbCtx& c) { return c.tx.sender_public_key; }

Result<void> sender_key_admitted(const VerbCtx& c, const Bytes& key) {
  return c.view.read<&auth_policy_admits_key>(key, c.sender.auth_policy);
}

Bytes32 derived_id(const Bytes32& parent, std::string_view domain, std::optional<std::uint32_t> index) {
  crypto::Blake3Hasher h;
  h.update(parent).update(domain);
  if (index) h.update(le32(*index));
  return h.finalize();
}

Bytes32 receive_consent_offer_id(const TxId& tx_id, std::uint32_t action_index) {
  return derived_id(tx_id.bytes, "offer", action_index);
}
Bytes32 cascade_offer_id(const Bytes32& declined) { return derived_id(declined, "cascade_to_residuary"); }
Bytes32 waterfall_advance_id(const Bytes32& previous) { return derived_id(previous, "waterfall_advance"); }

std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }

TesmirError overflow(std::string_view operation) { return TesmirError::ArithmeticOverflow(ErrorText(operation)); }

Result<Balance> credited(Balance balance, Balance amount, std::string_view operation) {
  Balance sum = 0;
  if (__builtin_add_overflow(balance, amount, &sum)) return fail(overflow(operation));
  return sum;
}

records::Account zero_key_account(const AccountId& id) {
  records::Account a;
  a.account_id = id;
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  return a;
}

Result<void> Staging::credit_node_rewards_pool(records::Account& sender, Balance amount, std::string_view operation) {
  if (amount == 0) return {};
  const AccountId& pool = state::node_rewards_pool_account();
  const auto overflow = [&] { return fail(TesmirError::ArithmeticOverflow(ErrorText(std::string(operation)))); };
  if (pool == sender.account_id) {
    Balance sum = 0;
    if (__builtin_add_overflow(sender.balance, amount, &sum)) return overflow();
    sender.balance = sum;
    return {};
  }
  auto stored = TESMIR_TRY(db_.get_account(pool));
  records::Account a = stored ? std::move(*stored) : zero_key_account(pool);
  if (__builtin_add_overflow(a.balance, amount, &a.balance)) return overflow();
  stage_account_at_end(std::move(a));
  return {};
}

VerbResult charge_persisted_bytes(const VerbCtx& c, std::uint64_t bytes, std::string_view debit_label,
                                  std::string_view credit_label) {
  const u128 rate = TESMIR_TRY(c.view.read<&governed_price>("comms_fee_velkins_per_byte", 1));
  const u128 floor = TESMIR_TRY(c.view.read<&governed_price>("comms_fee_floor_velkins", 1000));
  u128 fee = 0;
  if (__builtin_mul_overflow(u128{bytes}, rate, &fee))
    return fail(overflow("persisted-byte price: bytes * comms_fee_velkins_per_byte"));
  if (fee < floor) fee = floor;
  // The balance is judged before the debit routine, which alone answers a spend lock: a
  // spend-locked sender short of the fee is told it is short.
  if (c.sender.balance < fee) return fail(TesmirError::InsufficientBalance(fee, c.sender.balance));
  TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, fee, state::debit_route::Tariff{debit_label}));
  return c.staging.credit_node_rewards_pool(c.sender, fee, credit_label);
}

using state::ByteView;

Bytes le64(std::uint64_t v) {
  Bytes b(8);
  for (std::size_t i = 0; i < 8; ++i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  return b;
}

namespace {
template <class Values>
Bytes32 digest_of_parts(const Bytes32& params_root, std::string_view domain, const Values& values) {
  crypto::Blake3Hasher h;
  h.update(params_root);
  const auto part = [&](ByteView v) {
    h.update(le64(v.size()));
    h.update(v);
  };
  part(ByteView(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  for (const auto& v : values) part(ByteView(v));
  return h.finalize();
}
}  // namespace

Bytes32 typed_message_digest(const Bytes32& params_root, std::string_view domain, std::span<const Bytes> values) {
  return digest_of_parts(params_root, domain, values);
}

Bytes32 typed_message_digest(const Bytes32& params_root, std::string_view domain,
                             std::initializer_list<ByteView> values) {
  return digest_of_parts(params_root, domain, values);
}

Result<Bytes32> genesis_params_root(const state::StateDb& db) {
  Bytes32 root{};
  if (auto raw = TESMIR_TRY(db.get_meta("genesis_params_root")); raw && raw->size() == 32)
    std::copy(raw->begin(), raw->end(), root.begin());
  return root;
}

Result<Bytes32> typed_signing_digest(const state::StateDb& db, std::string_view domain,
                                     std::initializer_list<ByteView> values) {
  const Bytes32 root = TESMIR_TRY(genesis_params_root(db));
  return digest_of_parts(root, domain, values);
}

}  // namespace tesmir::engine
