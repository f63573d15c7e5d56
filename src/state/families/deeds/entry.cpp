// The version-2 strategy command from its payload to its handler. A command is accepted only
// in the bytes the canonical encoder writes for it, since approvals sign those bytes; it is
// bound to the transaction that carries it before anything is decoded; and a command that
// acts on a deed reaches its handler only with the deed's own state, of this chain.
#include <limits>

#include "core/actions/deeds.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/verbs.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::engine {

namespace {

// Raw payload bytes become a checked command, and the command becomes one plan that is applied at
// the end. The version is the first two bytes, low byte first (02 00 is 2), so every caller here
// tests the length before asking for it. apply_strategy_command_v2 binds the payload to its
// transaction, decodes it and passes it to apply_m4_command, which sends postings straight to
// their handlers and loads the deed's state for the rest. The two bool queries reuse the same
// strict decoder, so they recognise only commands that the decoder accepts.
std::uint16_t version_of(Payload payload) { return static_cast<std::uint16_t>(payload[0] | (payload[1] << 8)); }

}  // namespace

// Decodes the body, encodes the result again and demands the same bytes. Different spellings of
// one command, or extra bytes that the body decoder might let pass, are therefore refused here.
Result<records::StrategyCommandV2> deeds::decode_strategy_command_v2(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return fail(refuse<DeedsText::StrategyCommandTooShort>(std::to_string(payload.size())));
  const std::uint16_t version = version_of(payload);
  if (version == 1) return fail(refuse<DeedsText::V2VersionOneIsNotV2>());
  if (version != 2) return fail(refuse<DeedsText::StrategyCommandVersionUnsupported>(std::to_string(version)));
  auto decoded = records::decode_strategy_command_v2_body(version, payload.subspan(2));
  if (!decoded) return fail(refuse<DeedsText::V2BodyDidNotDecode>(decoded.error().detail));
  auto again = records::encode_strategy_command_v2(*decoded);
  if (!again) return fail(refuse<DeedsText::V2CommandReencoding>(again.error().detail));
  if (again->size() != payload.size() || !std::equal(again->begin(), again->end(), payload.begin()))
    return fail(refuse<DeedsText::V2BodyNotCanonical>());
  // A posting must carry a zero deed id and every other operation a nonzero one; the two tests
  // have to agree. A posting with an id gives true against false and is refused, as is a deed
  // operation without one.
  if (deeds::detail::is_posting(decoded->operation) != deeds::detail::zero32(decoded->deed_id))
    return fail(refuse<DeedsText::V2DeedIdZeroRule>());
  return std::move(*decoded);
}

// Answers false for another version, a payload that does not decode, or a zero deed id, but passes
// on errors from reading the chain identity or the store. True means only that something is stored
// under the deed's key; the stored state is not decoded.
std::expected<bool, TesmirError> names_existing_m4_deed(const state::StateDb& db, Payload payload) {
  if (payload.size() < 2 || version_of(payload) != 2) return false;
  auto command = deeds::decode_strategy_command_v2(payload);
  if (!command || deeds::detail::zero32(command->deed_id)) return false;
  const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
  auto stored = TESMIR_TRY(db.get_meta(state::m4_deed_key(state::kM4Prefix, chain, command->deed_id)));
  return stored.has_value();
}

// A payload that does not decode is simply not a plain posting; the decoding error is dropped.
bool is_post_plain_command(Payload payload) {
  if (payload.size() < 2 || version_of(payload) != 2) return false;
  auto command = deeds::decode_strategy_command_v2(payload);
  return command && std::holds_alternative<ov::PostPlain>(command->operation);
}

VerbResult apply_strategy_command_v2(const VerbCtx& c, Payload payload) {
  TESMIR_TRY(c.staging.require_bracket());
  const Transaction& tx = c.tx;
  // This check comes first because the next step reads only the first action of the transaction.
  if (!TESMIR_TRY(check_strategy_record_sole_action(tx))) return fail(refuse<DeedsText::V2NotStrategyRecord>());
  // The command speaks for the transaction that carries it, and for no other.
  const auto* first = tx.actions.front().get_if<NativeReferenceStrategyRecord>();
  // The payload must be byte for byte the one in the transaction, the sender must be the loaded
  // account, and the transaction id must not be zero. The highest nonce is refused as well, so a
  // successor nonce always exists.
  const bool bound = first && first->payload.size() == payload.size() &&
                     std::equal(payload.begin(), payload.end(), first->payload.begin()) &&
                     c.sender.account_id == tx.from && !deeds::detail::zero32(tx.tx_id.bytes) &&
                     tx.nonce != std::numeric_limits<Nonce>::max();
  if (!bound) return fail(TesmirError::InvalidSignature());
  const records::StrategyCommandV2 command = TESMIR_TRY(deeds::decode_strategy_command_v2(payload));
  if (std::holds_alternative<ov::Bind>(command.operation)) return fail(refuse<DeedsText::V2LaterBindRefused>());
  // Bind and Fill decode correctly but have no branch in apply_m4_command, so both are turned away
  // here with refusals of their own.
  if (std::holds_alternative<ov::Fill>(command.operation)) return fail(refuse<DeedsText::V2FillIsTwoPhase>());
  return deeds::apply_m4_command(c, payload.size(), command);
}

namespace deeds {

// Handlers do not write the deed themselves: each returns a plan, and apply_m4_plan is the one
// place where it takes effect. Postings return early with a zero deed id, since no deed exists for
// them yet.
Result<void> apply_m4_command(const VerbCtx& c, std::uint64_t command_bytes, const StrategyCommandV2& command) {
  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  const Bytes32 no_deed{};
  if (const auto* post = std::get_if<ov::Post>(&command.operation)) {
    const M4OperationPlan plan = TESMIR_TRY(post_strategy_intent(c, chain, post->intent));
    return apply_m4_plan(c, chain, no_deed, plan);
  }
  if (const auto* post = std::get_if<ov::PostPlain>(&command.operation)) {
    const M4OperationPlan plan = TESMIR_TRY(post_plain_intent(c, chain, post->intent));
    return apply_m4_plan(c, chain, no_deed, plan);
  }

  const Bytes32& deed = command.deed_id;
  auto stored = TESMIR_TRY(c.view.meta(state::m4_deed_key(state::kM4Prefix, chain, deed)));
  if (!stored) return fail(refuse<DeedsText::M4NoDeed>());
  DeedStateM4 state = TESMIR_TRY(records::decode_deed_state_m4(*stored));
  // The chain is checked on the decoded state too, not just through the key, before any handler
  // sees it.
  TESMIR_TRY(records::check_deed_chain(state, chain));

  // The time is read once, so the handler's expiry, maturity and window checks all use the same
  // moment.
  const Timestamp now = c.site.chain_now;
  M4OperationPlan plan;
  // The state is moved into the chosen handler and must not be used here afterwards; the handler's
  // result comes back only through the plan. The length in command_bytes goes to those handlers
  // that take it as an argument.
  if (const auto* v = std::get_if<ov::Valuation>(&command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_valuation>(now, chain, deed, std::move(state), *v));
  } else if (const auto* d = std::get_if<ov::ReserveDeposit>(&command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_reserve_deposit>(c.sender.type_k_delay_secs, c.sender.type_k_enabled, c.tx,
                                                             now, chain, deed, std::move(state), d->amount));
  } else if (std::holds_alternative<ov::Intent>(command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_intent>(c.tx, now, command_bytes, chain, deed, std::move(state), command));
  } else if (std::holds_alternative<ov::CloseIntent>(command.operation)) {
    plan = TESMIR_TRY(
        c.view.read<&apply_m4_close_intent>(c.tx, now, command_bytes, chain, deed, std::move(state), command));
  } else if (std::holds_alternative<ov::Receipt>(command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_receipt>(c.sender.balance, c.tx, now, command_bytes, chain, deed,
                                                     std::move(state), command));
  } else if (std::holds_alternative<ov::Corpus>(command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_corpus_receipt>(c.sender.balance, c.tx, now, command_bytes, chain, deed,
                                                            std::move(state), command));
  } else if (const auto* d = std::get_if<ov::Delivery>(&command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_delivery>(c.sender, c.tx, now, command_bytes, chain, deed, std::move(state),
                                                      d->operation));
  } else if (std::holds_alternative<ov::DeliveryReceipt>(command.operation)) {
    plan = TESMIR_TRY(c.view.read<&apply_m4_delivery_receipt>(c.sender.balance, c.tx, now, command_bytes, chain, deed,
                                                              std::move(state), command));
  } else {
    // An operation that no branch names ends in a refusal, so an empty plan is never applied by
    // accident.
    return fail(refuse<DeedsText::M4UnreachableOperation>());
  }
  return apply_m4_plan(c, chain, deed, plan);
}

}  // namespace deeds

}  // namespace tesmir::engine
