#include "state/stores/instruments/credits_schemas.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
using PlainCredits = IdStore<TreeSpec<Tree::credits, BinaryCodec<records::CreditRecord>>>;

using Credits = Filed<PlainCredits, &refile_credit>;
using Facilities = IdStore<TreeSpec<Tree::credit_facilities, BinaryCodec<records::CreditFacilityRecord>>>;
using Schemas = JournaledStore<TreeSpec<Tree::schemas, BinaryCodec<records::CertificateSchema>>>;
using AssetLocks = IdStore<TreeSpec<Tree::asset_locks, RawCodec>>;
}  // namespace

Result<std::optional<records::CreditRecord>> get_credit(const StateDb& db, const Bytes32& credit_id) {
  return Credits::get(db, credit_id);
}
Result<void> put_credit(StateDb& db, const records::CreditRecord& credit) {
  return Credits::put(db, credit.credit_id, credit);
}

Result<void> walk_credits(const StateDb& db, const std::function<bool(records::CreditRecord&&)>& visit) {
  return Credits::walk(db, {}, [&](ByteView, records::CreditRecord&& c) { return visit(std::move(c)); });
}

Result<void> update_credit(StateDb& db, const Bytes32& credit_id, records::CreditStatus status) {
  return update_record<Credits>(db, credit_id, "credit", [&](records::CreditRecord& c) {
    c.status = status;
    return Result<void>{};
  });
}

Result<records::CreditRecord> accumulate_credit_draw(StateDb& db, const Bytes32& credit_id,
                                                     std::uint64_t amount_velkins) {
  return read_modify_write<Credits>(db, credit_id, "credit", false, [&](records::CreditRecord& c) -> Result<void> {
    if (c.drawn_velkins > UINT64_MAX - amount_velkins)
      return fail(
          TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::CreditDrawnVelkinsAccumulation>()));
    if (c.outstanding_velkins > UINT64_MAX - amount_velkins)
      return fail(TesmirError::ArithmeticOverflow(
          state::store_message<state::StoreText::CreditOutstandingVelkinsAccumulation>()));
    c.drawn_velkins += amount_velkins;
    c.outstanding_velkins += amount_velkins;
    if (c.drawn_velkins >= c.ceiling_velkins) c.status = records::CreditStatus::Exhausted;
    return {};
  });
}

Result<std::optional<records::CreditFacilityRecord>> get_credit_facility(const StateDb& db,
                                                                         const Bytes32& facility_id) {
  return Facilities::get(db, facility_id);
}
Result<void> put_credit_facility(StateDb& db, const records::CreditFacilityRecord& facility) {
  return Facilities::put(db, facility.facility_id, facility);
}

Result<void> put_schema(StateDb& db, const records::CertificateSchema& schema) {
  return Schemas::put(db, records::schema_key(schema.schema_id), schema);
}
Result<std::optional<records::CertificateSchema>> get_schema(const StateDb& db, SchemaId schema_id) {
  return Schemas::get(db, records::schema_key(schema_id));
}

Result<SchemaId> allocate_schema_id(StateDb& db) {
  static constexpr std::string_view kKey = "next_schema_id";
  auto raw = TESMIR_TRY(db.get_meta(kKey));
  SchemaId id = 1;
  if (raw) {
    if (raw->size() != 8)
      return fail(TesmirError::Storage(ErrorText(fmt::format("next_schema_id is {} bytes, not 8", raw->size()))));
    id = 0;
    for (std::uint8_t b : *raw) id = (id << 8) | b;
  }
  if (id == std::numeric_limits<SchemaId>::max())
    return fail(TesmirError::ArithmeticOverflow(ErrorText(std::string("schema id allocation"))));
  std::array<std::uint8_t, 8> next{};
  for (int i = 7, v = 0; i >= 0; --i, ++v) next[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((id + 1) >> (8 * v));
  TESMIR_TRY(db.put_meta(kKey, next));
  return id;
}

Result<void> put_asset_lock(StateDb& db, const Bytes32& key, const Bytes32& value) {
  return AssetLocks::put(db, key, Bytes(value.begin(), value.end()));
}
Result<void> remove_asset_lock(StateDb& db, const Bytes32& key) { return AssetLocks::remove(db, key); }
Result<bool> has_asset_lock(const StateDb& db, const Bytes32& key) { return AssetLocks::contains(db, key); }

}  // namespace tesmir::state
