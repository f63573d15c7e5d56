// The signal registry's entries, bindings and samples, and the handler of a signal record. An
// entry's name is taken for ever and its orientation is declared once; a binding's deposit lock
// backs no second binding, ever; a slot keeps its original sample and at most 9,999
// corrections, none ever replaced. Nothing is written until every check and the comms fee have
// passed.
#include "state/families/signals/registry.hpp"

#include <limits>

#include "core/actions/child_chains.hpp"
#include "core/error.hpp"
#include "core/int128.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/signals/family.hpp"
#include "state/families/signals/signal_helpers.hpp"
#include "state/families/signals/texts.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::signal {

namespace {

// Times are stored unsigned; the handler only runs once the registry is live, at a chain time
// that is never negative.
std::uint64_t stored_time(Timestamp now) { return static_cast<std::uint64_t>(now); }

Result<bool> meta_present(const state::StateDb& db, std::string_view key) {
  return TESMIR_TRY(db.get_meta(key)).has_value();
}

// For entry ids that come from the sender's record, where an unknown id is an ordinary refusal.
// Code that follows a stored binding to its entry reports a state error instead.
Result<sig::SignalEntry> existing_entry(const state::StateDb& db, const Bytes32& entry) {
  auto e = TESMIR_TRY(sig::load_signal_entry(db, entry));
  if (!e) return fail(refuse<SignalsText::SignalNoSuchEntry>());
  return std::move(*e);
}

// The transaction id becomes the entry's id, so the later records for this entry name that id. The
// result is not marked as priced, and the entry and its name index are returned together so that
// neither exists without the other.
Result<SignalRegistryResult> protocol_add(const state::StateDb& db, const SignalContext& ctx, const ProtocolAdd& a) {
  const std::string entry_key = sig::signal_entry_key(ctx.tx_id);
  if (TESMIR_TRY(meta_present(db, entry_key))) return fail(refuse<SignalsText::SignalEntryIdTaken>());
  const std::string name_key = sig::signal_entry_name_key(a.name.text);
  if (TESMIR_TRY(meta_present(db, name_key))) return fail(refuse<SignalsText::SignalEntryNameTaken>(a.name.text));
  sig::SignalEntry e;
  e.name = a.name;
  e.quantity = a.quantity;
  e.provider = a.provider;
  e.value_type = a.value_type;
  e.scale = a.scale;
  e.valid_min = a.valid_min;
  e.valid_max = a.valid_max;
  e.slots_per_day = a.slots_per_day;
  e.deadline_secs_after_slot = a.deadline_secs_after_slot;
  e.consumption_lifetime_slots = a.consumption_lifetime_slots;
  e.schema_rev = a.schema_rev;
  // The history starts with the first revision, and protocol_revise appends to it, so its last
  // item matches schema_rev.
  e.schema_history = {sig::SchemaHistoryItem{a.schema_rev, stored_time(ctx.now)}};
  e.created_at = stored_time(ctx.now);
  SignalRegistryResult out;
  auto entry_value = TESMIR_TRY(sig::encode_signal_entry_record(e));
  out.writes.push_back({entry_key, std::move(entry_value)});
  // This index is what the name test above looks up; without it a second entry could take the same
  // name.
  auto name_value = TESMIR_TRY(sig::encode_signal_value(sig::EntryNameIndex{ctx.tx_id}));
  out.writes.push_back({name_key, std::move(name_value)});
  return out;
}

// Accepts exactly the revision after the stored one: an entry at 1 takes 2 and refuses 3, and
// sending 2 again is refused because the next is then 3.
Result<SignalRegistryResult> protocol_revise(const state::StateDb& db, const SignalContext& ctx,
                                             const ProtocolRevise& r) {
  sig::SignalEntry e = TESMIR_TRY(existing_entry(db, r.entry));
  // At the largest value the increment below would wrap to 0.
  if (e.schema_rev == std::numeric_limits<std::uint32_t>::max())
    return fail(refuse<SignalsText::SignalSchemaRevExhausted>());
  const std::uint32_t next = e.schema_rev + 1;
  if (r.new_schema_rev != next)
    return fail(refuse<SignalsText::SignalSchemaRevNext>(std::to_string(next), std::to_string(r.new_schema_rev)));
  e.schema_rev = next;
  e.schema_history.push_back(sig::SchemaHistoryItem{next, stored_time(ctx.now)});
  SignalRegistryResult out;
  // The entry grows by one history item per revision, so its encoder is what ends the history.
  auto entry_value = TESMIR_TRY(sig::encode_signal_entry_record(e));
  out.writes.push_back({sig::signal_entry_key(r.entry), std::move(entry_value)});
  // The revision is also stored under its own key, beside the history item inside the entry.
  auto revision_value = TESMIR_TRY(sig::encode_signal_value(sig::RevisionRecord{next, ctx.now}));
  out.writes.push_back({sig::signal_revision_key(r.entry, next), std::move(revision_value)});
  return out;
}

Result<SignalRegistryResult> orientation(const state::StateDb& db, const Orientation& o) {
  // Called for its refusal alone; the entry itself is not used.
  TESMIR_TRY(existing_entry(db, o.entry));
  if (TESMIR_TRY(sig::load_signal_orientation(db, o.entry)))
    return fail(refuse<SignalsText::SignalOrientationDeclared>());
  SignalRegistryResult out;
  auto orientation_value = TESMIR_TRY(sig::encode_orientation_record({o.base, o.quote}));
  out.writes.push_back({sig::signal_orientation_key(o.entry), std::move(orientation_value)});
  return out;
}

// now + lifetime slots of the entry, and `extra` seconds before them; none on a signed overflow.
std::optional<Timestamp> horizon_after(Timestamp now, std::int64_t extra, const sig::SignalEntry& e) {
  // Both factors are below 2^32, so the product fits 64 bits and stays below 2^63.
  const auto lifetime = static_cast<std::int64_t>(std::uint64_t{e.consumption_lifetime_slots} * sig::slot_len_secs(e));
  // The sum is built in two checked steps. With now = 1,000,000, extra = 0 and a lifetime of 15
  // slots of 3,600 s, the result is 1,054,000.
  Timestamp h = 0;
  if (__builtin_add_overflow(now, extra, &h) || __builtin_add_overflow(h, lifetime, &h)) return std::nullopt;
  return h;
}

// The sender binds itself: the binding's key, the deposit check and the binding list all use
// ctx.sender. The three writes belong together, since later records find the binding by its key,
// the spent lock by the deposit key and the account's entries by the list.
Result<SignalRegistryResult> bind_entry(const state::StateDb& db, const SignalContext& ctx, const Bind& b) {
  const sig::SignalEntry e = TESMIR_TRY(existing_entry(db, b.entry));
  const std::string bind_key = sig::signal_bind_key(b.entry, ctx.sender);
  if (TESMIR_TRY(meta_present(db, bind_key))) return fail(refuse<SignalsText::SignalAlreadyBound>());
  // This key outlasts the state of the binding: halting or resuming does not touch it, so a lock
  // stays used once it has backed a binding.
  const std::string used_key = sig::signal_deposit_used_key(b.deposit_lock_id);
  if (TESMIR_TRY(meta_present(db, used_key))) return fail(refuse<SignalsText::SignalDepositBacksBinding>());
  if (ctx.deposit_backs_namespace) return fail(refuse<SignalsText::SignalDepositBacksNamespace>());
  auto lock = TESMIR_TRY(backing_lock(db, ctx.staging, b.deposit_lock_id));
  if (!lock) return fail(refuse<SignalsText::SignalDepositMissing>());
  // Keeps the cast below from turning a large unsigned setting into a negative number, which would
  // shorten the horizon.
  if (ctx.horizon_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(refuse<SignalsText::SignalHorizonOverflow>());
  const auto horizon = horizon_after(ctx.now, static_cast<std::int64_t>(ctx.horizon_secs), e);
  if (!horizon) return fail(refuse<SignalsText::SignalHorizonOverflow>());
  TESMIR_TRY(check_publisher_deposit_lock(*lock, b.deposit_lock_id, ctx.sender, ctx.deposit, *horizon, ctx.now));
  const std::string list_key = sig::signal_binds_of_key(ctx.sender);
  // An account without a list starts from an empty one, so its first binding writes a list of one
  // id.
  std::vector<Bytes32> ids = TESMIR_TRY(sig::load_signal_id_list(db, list_key)).value_or(std::vector<Bytes32>{});
  // Tested before the new id is added, so the stored list can reach the cap but not pass it.
  if (ids.size() >= kMaxBindingsPerAccount)
    return fail(refuse<SignalsText::SignalBindingCap>(std::to_string(kMaxBindingsPerAccount)));
  ids.push_back(b.entry);
  SignalRegistryResult out;
  auto bind_value = TESMIR_TRY(sig::encode_signal_binding_record(
      sig::SignalBinding{b.deposit_lock_id, b.guardian, stored_time(ctx.now), false}));
  out.writes.push_back({bind_key, std::move(bind_value)});
  auto used_value = TESMIR_TRY(sig::encode_deposit_use_record({b.entry, ctx.sender}));
  out.writes.push_back({used_key, std::move(used_value)});
  auto list_value = TESMIR_TRY(sig::encode_binds_of_record(ids));
  out.writes.push_back({list_key, std::move(list_value)});
  return out;
}

// The order goes from the sender's right to publish, through the deposit and the schema revision,
// to the slot's time window and the value, and ends with the original or correction rule. The
// result holds either a new original or a new correction with its counter.
Result<SignalRegistryResult> sample(const state::StateDb& db, const SignalContext& ctx, const Sample& s) {
  auto binding = TESMIR_TRY(sig::decode_signal_binding(db, s.entry, ctx.sender));
  if (!binding) return fail(refuse<SignalsText::SignalNotBound>());
  if (binding->halted) return fail(refuse<SignalsText::SignalBindingHalted>());
  const std::string entry_key = sig::signal_entry_key(s.entry);
  auto e = TESMIR_TRY(sig::load_signal_entry_at(db, entry_key));
  if (!e) return fail(sig::signal_state_error(entry_key, "a binding names a missing entry"));
  // The lock is looked up again for each sample, since it may have changed after the bind. It has
  // to pass the same deposit check, now against the sample's own horizon.
  auto lock = TESMIR_TRY(backing_lock(db, ctx.staging, binding->deposit_lock_id));
  if (!lock) return fail(refuse<SignalsText::SignalDepositGone>());
  // No extra seconds here, unlike a bind, which adds horizon_secs: the lock has to cover the
  // entry's lifetime counted from now.
  const auto horizon = horizon_after(ctx.now, 0, *e);
  if (!horizon) return fail(refuse<SignalsText::SignalHorizonOverflow>());
  TESMIR_TRY(check_publisher_deposit_lock(*lock, binding->deposit_lock_id, ctx.sender, ctx.deposit, *horizon, ctx.now));
  // The revision must be the entry's current one, so after a revision to 2 a sample that still
  // names 1 is refused.
  if (s.schema_rev != e->schema_rev)
    return fail(refuse<SignalsText::SignalSampleRev>(std::to_string(s.schema_rev), std::to_string(e->schema_rev)));

  const std::uint64_t len = sig::slot_len_secs(*e);
  std::uint64_t close_u = 0;
  Timestamp deadline = 0;
  // The tests depend on their order: slot + 1 must not wrap before the multiplication, and the
  // close must fit a signed time before it is cast and the deadline added. Slot 10 with slots of
  // 3,600 s closes at 11 * 3,600 = 39,600, and a deadline of 900 s makes the last moment 40,500.
  if (s.slot == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(s.slot + 1, len, &close_u) ||
      close_u > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ||
      __builtin_add_overflow(static_cast<Timestamp>(close_u), Timestamp{e->deadline_secs_after_slot}, &deadline))
    return fail(refuse<SignalsText::SignalSlotRange>());
  const auto close = static_cast<Timestamp>(close_u);
  const std::string slot_text = std::to_string(s.slot), now_text = std::to_string(ctx.now);
  // Both ends of the window are included: with a close of 39,600 and a deadline of 40,500, times
  // 39,600 and 40,500 are accepted, 39,599 is still open and 40,501 is late.
  if (ctx.now < close) return fail(refuse<SignalsText::SignalSlotOpen>(slot_text, std::to_string(close), now_text));
  if (ctx.now > deadline)
    return fail(refuse<SignalsText::SignalSlotLate>(slot_text, std::to_string(deadline), now_text));
  // The range is inclusive, so a value equal to valid_min or valid_max passes.
  if (s.value < e->valid_min || s.value > e->valid_max)
    return fail(
        refuse<SignalsText::SignalValueRange>(to_decimal(s.value), to_decimal(e->valid_min), to_decimal(e->valid_max)));

  const sig::SampleRecord record{s.value, s.schema_rev, ctx.now, ctx.tx_id};
  const std::string sample_key = sig::signal_sample_key(s.entry, ctx.sender, s.slot);
  // Read for both paths: an original needs the key to be free, a correction needs it to be taken.
  const bool original_exists = TESMIR_TRY(sig::load_sample_record(db, sample_key)).has_value();
  SignalRegistryResult out;
  out.priced = true;
  if (!s.correction) {
    if (original_exists) return fail(refuse<SignalsText::SignalOriginalExists>(slot_text));
    auto sample_value = TESMIR_TRY(sig::encode_sample_record(record));
    out.writes.push_back({sample_key, std::move(sample_value)});
    return out;
  }
  if (!original_exists) return fail(refuse<SignalsText::SignalNoOriginal>(slot_text));
  const std::string seq_key = sig::signal_correction_seq_key(s.entry, ctx.sender, s.slot);
  const std::uint64_t n = TESMIR_TRY(sig::read_counter_u64(db, seq_key));
  // Compared before the increment, so a counter one below the limit still admits one more
  // correction.
  if (n >= kMaxCorrectionsPerSlot) return fail(refuse<SignalsText::SignalCorrectionsExhausted>());
  auto correction_value = TESMIR_TRY(sig::encode_sample_record(record));
  // A correction goes under its own numbered key and leaves the original's key alone, so readers
  // can see both.
  out.writes.push_back({sig::signal_correction_key(s.entry, ctx.sender, s.slot, n + 1), std::move(correction_value)});
  out.writes.push_back({seq_key, sig::encode_counter_u64(n + 1)});
  return out;
}

// The bytes a priced record keeps for ever: its payload text and every signature of its
// transaction.
std::uint64_t persisted_bytes(const ChildChainRecord& a, const Transaction& tx) {
  // Counts the hexadecimal text, two characters per byte: a sample's envelope is 3 + 61 = 64
  // bytes, so 128 characters, and one 64-byte signature brings the total to 192.
  std::uint64_t bytes = a.payload.size();
  // On overflow the result stays at the largest value, since a wrapped sum would price a huge
  // record as a small one.
  for (const TaggedSignature& s : tx.signatures)
    if (__builtin_add_overflow(bytes, std::uint64_t{s.signature.size()}, &bytes))
      return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

}  // namespace

// Chooses the handler by the payload's type at compile time. The last arm takes only an
// Orientation, so a new alternative needs an arm of its own before this builds.
Result<SignalRegistryResult> apply_signal_registry(const state::StateDb& db, const SignalContext& ctx,
                                                   const SignalPayload& payload) {
  return std::visit(
      [&](const auto& p) -> Result<SignalRegistryResult> {
        using T = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ProtocolAdd>) return protocol_add(db, ctx, p);
        else if constexpr (std::is_same_v<T, Bind>) return bind_entry(db, ctx, p);
        else if constexpr (std::is_same_v<T, Sample>) return sample(db, ctx, p);
        else if constexpr (std::is_same_v<T, Halt>) return apply_halt_or_resume(db, ctx.sender, ctx.now, p.ref, true);
        else if constexpr (std::is_same_v<T, Resume>) return apply_halt_or_resume(db, ctx.sender, ctx.now, p.ref, false);
        else if constexpr (std::is_same_v<T, ProtocolRevise>) return protocol_revise(db, ctx, p);
        else if constexpr (std::is_same_v<T, ReceivingKeys>) return apply_receiving_keys(db, ctx, p);
        else return orientation(db, p);
      },
      payload);
}

// Runs in four steps: check and decode the envelope, gather what the kind needs into ctx, compute
// the writes, then charge and store them. The handlers return their writes instead of storing
// them, which keeps the charge ahead of the first write.
VerbResult apply_signal_record(const VerbCtx& c, const ChildChainRecord& a) {
  const SignalPayload payload =
      TESMIR_TRY(check_signal_envelope(a.record_id, a.payload, a.payload_hash, a.previous_record_id));
  // The optional inputs are read just for the kinds that use them and keep their defaults
  // otherwise, so a handler that starts to use another field needs a matching read here.
  SignalContext ctx;
  ctx.tx_id = c.site.tx_id.bytes;
  ctx.sender = c.sender.account_id;
  ctx.now = c.site.chain_now;
  ctx.staging = &c.staging;
  // Adding an entry, revising it and declaring its orientation need governance authority. The
  // other kinds skip this test and rely on the sender, binding and proof checks in their handlers.
  if (std::holds_alternative<ProtocolAdd>(payload) || std::holds_alternative<ProtocolRevise>(payload) ||
      std::holds_alternative<Orientation>(payload))
    TESMIR_TRY(c.view.read<&check_governance_authority>(c.sender, c.tx, c.tx.timestamp, c.site.chain_now));
  const Bind* bind_record = std::get_if<Bind>(&payload);
  if (bind_record || std::holds_alternative<Sample>(payload))
    ctx.deposit = TESMIR_TRY(c.view.read<&signal_publisher_deposit>());
  if (bind_record) {
    ctx.horizon_secs = TESMIR_TRY(c.view.read<&state::deed_max_horizon_secs>());
    // Without figures, or with the flag unset, the derived registry is read.
    ctx.deposit_backs_namespace = TESMIR_TRY(c.view.read<&deposit_lock_backs_namespace>(
        bind_record->deposit_lock_id,
        c.figures && c.figures->literal_namespace_registry ? RegistryRead::Literal : RegistryRead::Derived));
  }
  if (std::holds_alternative<ReceivingKeys>(payload))
    ctx.chain_identity = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  const SignalRegistryResult result = TESMIR_TRY(c.view.read<&apply_signal_registry>(ctx, payload));
  // Samples, halts, resumes and receiving keys set priced; the governance kinds and binds do not,
  // so this charge skips them.
  if (result.priced)
    TESMIR_TRY(charge_persisted_bytes(c, persisted_bytes(a, c.tx), "signal sample permanence",
                                      "signal sample permanence to node-rewards pool"));
  for (const state::MetaWrite& w : result.writes) TESMIR_TRY(c.staging.put_meta_bytes_now(w.key, w.value));
  return {};
}

}  // namespace tesmir::engine::signal

namespace tesmir::engine {

namespace {

// The registry takes the namespace's records once its activation slot has fired; until then
// they are ordinary child-chain records.
Result<bool> signal_registry_live(const VerbCtx& c) {
  // The slot's time itself counts as live: with a value of 1,000 a record at 999 stays an ordinary
  // child-chain record and one at 1,000 goes to the handler. The sign test comes before the cast,
  // which would make a negative time look far in the future.
  const auto& slot = reserved::signal_registry_activation;
  const auto read = TESMIR_TRY(c.view.read_reserved_slot(slot.slot, slot.purpose));
  return read.state == state::ReservedSlotRead::State::Value && c.site.chain_now >= 0 &&
         static_cast<std::uint64_t>(c.site.chain_now) >= read.value;
}

}  // namespace

// The table is static so that the returned rows can still refer to it after the call. The liveness
// function sits beside the handler in the row, which is how the namespace changes hands without a
// second route.
ChildChainRoutes signal_routes() {
  static const ChildChainRoute rows[] = {
      {"signal", "", &signal::apply_signal_record, &signal_registry_live},
  };
  return rows;
}

}  // namespace tesmir::engine
