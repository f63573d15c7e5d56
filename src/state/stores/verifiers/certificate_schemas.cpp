/*
 * Stores certificate schemas by id and hands out the ids from a counter kept in meta. Allocating
 * and storing are separate steps: allocate_schema_id only advances the counter, and put_schema
 * files under whatever id the record carries without consulting it.
 */
#include "state/stores/verifiers/certificate_schemas.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::JournaledStore;
using stores::TreeSpec;
using Schemas = JournaledStore<TreeSpec<Tree::schemas, BinaryCodec<records::CertificateSchema>>>;
}  // namespace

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
    // Highest byte first: a stored value ending in 01 02 yields id 258, and one ending in 01 03 is
    // written back.
    id = 0;
    for (std::uint8_t b : *raw) id = (id << 8) | b;
  }
  // Tested before the write, so exhaustion leaves the counter as it was. The highest id is never
  // handed out, because it has no successor to store.
  if (id == std::numeric_limits<SchemaId>::max())
    return fail(TesmirError::ArithmeticOverflow(ErrorText(std::string("schema id allocation"))));
  std::array<std::uint8_t, 8> next{};
  for (int i = 7, v = 0; i >= 0; --i, ++v) next[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((id + 1) >> (8 * v));
  TESMIR_TRY(db.put_meta(kKey, next));
  return id;
}

}  // namespace tesmir::state
