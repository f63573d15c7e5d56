#include "state/families/relics/common.hpp"

#include <algorithm>

#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/genesis_day.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/relics/texts.hpp"
#include "state/records/account.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine {

Result<void> relic_signer_gate(const VerbCtx& c) {
  const auto& key = sender_public_key(c);
  if (!key) return fail(refuse<RelicsText::RelicSenderKeyRequired>());
  return sender_key_admitted(c, *key);
}

Result<records::RelicRecord> stored_relic(const state::StateDb& db, const Bytes32& relic_id) {
  auto rec = TESMIR_TRY(state::get_relic(db, relic_id));
  if (!rec) return fail(TesmirError::RelicNotFound(ErrorText(hex(relic_id))));
  return std::move(*rec);
}

bool relic_is_live(const records::RelicRecord& relic) {
  return std::holds_alternative<records::relic_status::Live>(relic.status);
}

Result<records::RelicRecord> get_live_relic(const state::StateDb& db, const Bytes32& relic_id) {
  records::RelicRecord rec = TESMIR_TRY(stored_relic(db, relic_id));
  if (!relic_is_live(rec)) return fail(TesmirError::RelicNotLive());
  return rec;
}

Result<void> check_relic_unencumbered(const state::StateDb& db, const records::RelicRecord& relic) {
  if (relic.pledge) return fail(TesmirError::RelicPledged());
  if (relic.deployment) return fail(TesmirError::RelicDeployed());
  if (relic.in_assembly) return fail(TesmirError::RelicAssemblyLocked());
  if (TESMIR_TRY(state::relic_has_open_sale(db, relic.relic_id))) return fail(TesmirError::RelicSaleExists());
  return {};
}

namespace {
// Stores `rec` under its new holder, then drops the entry of the former one.
Result<void> rehold(const VerbCtx& c, records::RelicRecord& rec, const std::string& holder) {
  const std::string former = rec.holder;
  rec.holder = holder;
  TESMIR_TRY(c.staging.write_now<&state::put_relic>(rec));
  if (!former.empty() && former != holder)
    TESMIR_TRY(c.staging.write_now<&state::unindex_relic_holder>(former, rec.relic_id));
  return {};
}
}  // namespace

Result<void> move_relic_custody(const VerbCtx& c, records::RelicRecord& relic, const AccountId& new_holder) {
  const std::string holder = new_holder.to_b58();
  if (relic.components) {
    const auto& ids = *relic.components;
    if (ids.size() < 2 || ids.size() > 16) return fail(TesmirError::RelicAssemblySize());
    std::vector<records::RelicRecord> parts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Bytes32& id = ids[i];
      if (id == relic.relic_id || std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), id) != ids.begin() + static_cast<std::ptrdiff_t>(i))
        return fail(TesmirError::RelicComponentNotAssemblable());
      records::RelicRecord part = TESMIR_TRY(c.view.read<&get_live_relic>(id));
      bool held_elsewhere = part.holder != relic.holder || part.in_assembly != relic.relic_id || part.deployment ||
                            part.components || part.pledge;
      if (!held_elsewhere) held_elsewhere = TESMIR_TRY(c.view.read<&state::relic_has_open_sale>(id));
      if (held_elsewhere) return fail(TesmirError::RelicComponentNotAssemblable());
      parts.push_back(std::move(part));
    }
    for (auto& part : parts) TESMIR_TRY(rehold(c, part, holder));
  }
  return rehold(c, relic, holder);
}

Result<bool> relic_offer_pending(const VerbCtx& c, const Bytes32& relic_id) {
  if (c.figures && c.figures->sweep_full_walks) return c.view.read<&state::has_pending_relic_offer_walk>(relic_id);
  return c.view.read<&state::has_pending_relic_offer>(relic_id);
}

Result<std::uint64_t> relic_epoch_day(const state::StateDb& db, std::int64_t t) {
  if (t < 0) return std::uint64_t{0};
  return genesis_day_index(db, static_cast<std::uint64_t>(t));
}

std::string sender_text(const VerbCtx& c) { return c.sender.account_id.to_b58(); }

void log_relic_event(std::string_view event, std::string_view field, const Bytes32& id) {
  logger::info("{}{} {}={}", kLogTarget, event, field, crypto::hex_encode(id));
}

}  // namespace tesmir::engine
