// The version-1 strategy record (231): one signed midnight observation or the maturity
// request for a native reference strategy, whose deed is a funded native QV cash deed. The
// command moves no value; it names the complete mandate and the exact committed strategy it
// was prepared against (revision and host state digest), so a command prepared on an older
// state is refused rather than applied to a newer one, and each transaction executes at most
// one event. Nothing is written before every check and the transition have passed; the event,
// its execution record and the new sidecar are then written together inside the bracket.
#include <algorithm>
#include <limits>

#include "core/actions/deeds.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "native_strategy/host.hpp"
#include "state/db.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/refusals.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/families/deeds/strategy_record.hpp"
#include "state/families/deeds/verbs.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "state/stores/deeds/strategies.hpp"

namespace tesmir::engine {

namespace ns = native_strategy;
namespace op = ns::observation_operation;

namespace {

TesmirError stored_error(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

std::string_view text_chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Result<ns::ObservationCommand> decode_observation_command(Payload payload) {
  wire::Reader r(payload);
  ns::ObservationCommand command;
  ns::read_observation_command(r, command);
  if (!r.ok()) return fail(stored_error("strategy decoding: " + r.error()));
  if (r.remaining() != 0) return fail(stored_error("strategy decoding: Slice had bytes remaining after deserialization"));
  const Bytes again = TESMIR_TRY(ns::encode_observation_command(command));
  if (again.size() != payload.size() || !std::equal(again.begin(), again.end(), payload.begin()))
    return fail(stored_error("noncanonical strategy bytes"));
  return command;
}

Result<StrategyDeedFunding> load_strategy_deed_funding(const state::StateDb& db, const Bytes32& chain,
                                                       const Bytes32& deed_id) {
  auto deed = TESMIR_TRY(state::load_committed_native_deed(db, native_qv_cash::Identity{chain, deed_id}));
  if (!deed) return fail(refuse<DeedsText::NativeStrategyDeedUnfunded>());
  auto [binding, execution] =
      TESMIR_TRY(ns::bind_native_strategy_funding(std::move(deed->ledger), ns::StrategyIdentity{chain, deed_id}));
  return StrategyDeedFunding{binding, execution};
}

VerbResult apply_native_strategy_record(const VerbCtx& c, Payload payload) {
  TESMIR_TRY(c.staging.require_bracket());
  const Transaction& tx = c.tx;
  if (!TESMIR_TRY(check_strategy_record_sole_action(tx))) return fail(refuse<DeedsText::NotStrategyRecordAction>());
  // The command speaks for the transaction that carries it, and for no other.
  const auto* first = tx.actions.front().get_if<NativeReferenceStrategyRecord>();
  const bool bound = first && first->payload.size() == payload.size() &&
                     std::equal(payload.begin(), payload.end(), first->payload.begin()) &&
                     c.sender.account_id == tx.from && !deeds::detail::zero32(tx.tx_id.bytes) &&
                     tx.nonce != std::numeric_limits<Nonce>::max() && tx.actions.size() == 1;
  if (!bound) return fail(TesmirError::InvalidSignature());
  if (payload.size() > STRATEGY_COMMAND_MAX_BYTES) return fail(refuse<Refusal::StrategyCommandByteBound>());
  const ns::ObservationCommand command = TESMIR_TRY(decode_observation_command(payload));
  if (command.version != 1 || deeds::detail::zero32(command.deed_id))
    return fail(refuse<DeedsText::StrategyObservationUnsupported>());

  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  const StrategyDeedFunding funding = TESMIR_TRY(c.view.read<&load_strategy_deed_funding>(chain, command.deed_id));
  const std::int64_t now = c.site.chain_now;
  const Bytes32& tx_id = tx.tx_id.bytes;
  if (now < funding.execution.chain_time || tx_id == funding.execution.id)
    return fail(refuse<DeedsText::ObservationPrecedesFunding>());

  const ns::StrategyIdentity identity{chain, command.deed_id};
  auto committed =
      TESMIR_TRY(c.view.read<&state::load_committed_strategy>(identity, funding.binding, funding.execution));
  ns::StrategySnapshot current;
  Bytes32 state_digest{};
  // A loaded snapshot's canonical bytes are the ones it was loaded from: the loader accepted
  // them only because re-encoding gave them back, so they stand for the preceding encoding.
  std::optional<Bytes> current_bytes;
  if (committed) {
    current = std::move(committed->snapshot);
    current_bytes = std::move(committed->snapshot_bytes);
    state_digest = committed->state_digest;
  } else {
    auto initial = ns::native_reference_initial_state(command.mandate, funding.binding);
    if (!initial) return fail(refuse<DeedsText::StrategyMandateRefused>(initial.error().debug()));
    current = std::move(*initial);
  }
  if (!command.mandate.eq(current.mandate) || command.expected_revision != current.revision ||
      command.expected_state_digest != state_digest)
    return fail(refuse<DeedsText::StrategyReviewedStateChanged>());
  const std::string execution_key = state::strategy_execution_key(chain, tx_id);
  if (TESMIR_TRY(c.view.meta(execution_key))) return fail(refuse<DeedsText::StrategyExecutionConsumed>());

  const std::uint64_t revision = current.revision;
  ns::StrategySnapshot next;
  ns::StoredEffect effect;
  if (std::holds_alternative<op::Maturity>(command.operation)) {
    auto settled = ns::settle_native_strategy_terminal(current, revision, now);
    if (!settled) return fail(refuse<DeedsText::StrategyOriginalMaturity>(settled.error().debug()));
    // The settlement step cannot leave the outcome unset; a state that did could never load.
    if (!settled->terminal) return fail(stored_error("maturity resolution missing"));
    effect = ns::stored_effect::Terminal{*settled->terminal};
    next = std::move(*settled);
  } else {
    const auto& midnight = std::get<op::Midnight>(command.operation);
    auto step =
        ns::verify_midnight_observation(command.mandate, current.market, midnight.recipe, midnight.observation, now);
    if (!step) return fail(refuse<DeedsText::StrategyMidnightEvidence>(step.error().debug()));
    auto day = ns::apply_native_strategy_day(current, revision, *step, now);
    if (!day) return fail(refuse<DeedsText::StrategyObservationRefused>(day.error().debug()));
    next = std::move(day->first);
    effect = ns::stored_effect::Midnight{midnight.recipe, std::move(day->second)};
  }

  const std::string next_event_key = state::strategy_event_key(chain, command.deed_id, revision + 1);
  if (TESMIR_TRY(c.view.meta(next_event_key))) return fail(stored_error("strategy next event already exists"));
  auto preceding_bytes = current_bytes ? ns::Hosted<Bytes>(std::move(*current_bytes))
                                       : ns::encode_stored_strategy(current, funding.binding);
  if (!preceding_bytes) return fail(stored_error("preceding strategy encoding: " + preceding_bytes.error().debug()));
  auto next_bytes = ns::encode_stored_strategy(next, funding.binding);
  if (!next_bytes) return fail(stored_error("strategy encoding: " + next_bytes.error().debug()));
  Bytes32 preceding_event{};
  if (revision != 0) {
    const auto previous = TESMIR_TRY(c.view.meta(state::strategy_event_key(chain, command.deed_id, revision)));
    if (!previous) return fail(stored_error("preceding event disappeared"));
    preceding_event = ns::strategy_event_digest(*previous);
  }

  ns::StoredEvent event;
  event.version = 1;
  event.identity = identity;
  event.sequence = revision + 1;
  event.execution_id = tx_id;
  event.executed_at = now;
  event.preceding_state_digest = state_digest;
  event.preceding_audit_commitment = current.audit_commitment;
  event.preceding_event_digest = preceding_event;
  event.resulting_snapshot_digest = ns::strategy_snapshot_digest(*next_bytes);
  event.preceding_snapshot = std::move(*preceding_bytes);
  event.effect = std::move(effect);
  const Bytes event_bytes = TESMIR_TRY(ns::encode_stored_event(event));
  const Bytes32 event_digest = ns::strategy_event_digest(event_bytes);
  const state::StrategySidecar sidecar{
      1, funding.execution.id, funding.execution.chain_time, std::move(*next_bytes), tx_id, now, event_digest};
  const Bytes sidecar_bytes = TESMIR_TRY(state::encode_strategy_sidecar(sidecar));

  TESMIR_TRY(c.staging.put_meta_now(next_event_key, text_chars(event_bytes)));
  TESMIR_TRY(
      c.staging.put_meta_now(execution_key, std::string_view(reinterpret_cast<const char*>(event_digest.data()), 32)));
  return c.staging.put_meta_now(ns::strategy_record_key(identity), text_chars(sidecar_bytes));
}

}  // namespace tesmir::engine
