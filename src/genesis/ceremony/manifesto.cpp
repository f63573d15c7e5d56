/*
 * Commits a manifest as a database's permanent chain identity. The order is fixed: an identity
 * already stored is returned at once, then come the checks that write nothing, then the vertex
 * stamps, the manifest bytes and the sealed values, and last the root under `genesis_params_root`.
 * A failing step returns its error with the earlier writes still in place, so the caller must hold
 * an open atomic bracket and roll it back. The startup key check is a function of its own so that
 * callers can run it before opening that bracket.
 */
#include "genesis/ceremony/manifesto.hpp"

#include <algorithm>
#include <string>

#include "core/result.hpp"
#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/emission_seal.hpp"
#include "genesis/ceremony/encoders.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/seal_values.hpp"
#include "genesis/manifest.hpp"
#include "genesis/validate.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::genesis {

namespace {

using ceremony_helpers::refuse;

}  // namespace

// Stops at the first key in table order that is missing or has the wrong form. The thresholds key
// needs an array with at least one unsigned element: [] is refused, while ["x", 5] passes on the
// 5.
Result<void> require_startup_sealed_keys(const json::Value& manifest) {
  for (std::string_view key : STARTUP_SEALED_KEYS) {
    const json::Value* v = manifest.find(key);
    bool usable = v != nullptr && v->is_u64();
    std::string_view form = "an unsigned integer";
    if (key == "balance_tier_thresholds_velkins") {
      form = "an array holding at least one unsigned integer";
      usable = v != nullptr && v->is_array() &&
               std::any_of(v->as_array().begin(), v->as_array().end(), [](const json::Value& e) { return e.is_u64(); });
    }
    if (!usable)
      return fail(refuse("manifest does not seal `" + std::string(key) + "` as " + std::string(form) +
                         ". Every start of a node reads this anti-DoS parameter from the committed meta and refuses to "
                         "run when it is absent; the ceremony would leave it unwritten, committing a chain that no node "
                         "can ever start. Refusing before anything is written."));
  }
  return {};
}

Result<StampCounts> stamp_genesis_vertices(state::StateDb& db, const Bytes32& root) {
  auto stamp = TESMIR_TRY(db.stamp_genesis_vertex_root(root));
  return StampCounts{stamp.parentless, stamp.stamped};
}

Result<Bytes32> commit_genesis_manifesto(state::StateDb& db, const json::Value& manifest) {
  using state::stores::bytes_of;

  // 1. A committed identity is returned as it is; one of an impossible length is refused.
  auto existing = TESMIR_TRY(db.get_meta("genesis_params_root"));
  // This return comes before the manifest is looked at, so a repeated call yields the stored root
  // even when given a different manifest. A caller that needs a particular root must compare the
  // result.
  if (existing) {
    if (existing->size() == 32) {
      Bytes32 id{};
      std::copy(existing->begin(), existing->end(), id.begin());
      return id;
    }
    return fail(refuse("meta key genesis_params_root is " + std::to_string(existing->size()) +
                       " bytes, not 32. This datadir's chain identity is unreadable; it must not be interpreted as a "
                       "root."));
  }

  // 2, 3. The manifest's rules, the keys every start needs, and the emission curve seal.
  TESMIR_TRY(validate_manifest(manifest));
  TESMIR_TRY(require_startup_sealed_keys(manifest));
  // Kept for record_emission_curve_seal below, so the seal is checked before the first write and
  // recorded after the stamping.
  auto sealed = TESMIR_TRY(check_emission_curve_seal(manifest));

  // 4. Chain identity onto the genesis vertices.
  const Bytes32 root = compute_params_root(manifest);
  auto counts = TESMIR_TRY(stamp_genesis_vertices(db, root));
  // Tests the vertices carrying the root, not the newly stamped ones: newly_stamped may be 0 when
  // they already carried this root, and that is no error.
  if (counts.genesis_vertices == 0)
    return fail(refuse("ceremony committed genesis_params_root " + hex_root(root) +
                       " but this datadir holds no parentless vertex to stamp it onto. A chain whose genesis vertex "
                       "carries no root fails DagExportContainer::verify_descent and can never be packed into a DAG "
                       "Recovery Kit. Apply genesis before committing the manifesto, or use "
                       "commit_genesis_manifesto_without_chain if no chain is intended."));
  emit(4699, {counts.genesis_vertices, counts.newly_stamped, hex_root(root)});

  // 5. The exact preimage of the root.
  std::string canonical;
  canonical_params_bytes(manifest, canonical);
  TESMIR_TRY(db.put_meta("genesis_manifesto", bytes_of(canonical)));

  // 6 to 17. The sealed values.
  TESMIR_TRY(record_emission_curve_seal(db, sealed));
  // A null `axioms` counts as absent: no key is written and no event is emitted.
  if (const json::Value* axioms = manifest.find("axioms"); axioms != nullptr && !axioms->is_null()) {
    const std::string text = encode_json_value(*axioms);
    TESMIR_TRY(db.put_meta("genesis_axioms", bytes_of(text)));
    emit(4780, {static_cast<std::uint64_t>(text.size())});
  }
  TESMIR_TRY(seed_activation_gates(db, manifest));
  TESMIR_TRY(seed_sealed_values_first(db, manifest));
  TESMIR_TRY(seed_admission_band(db, manifest));
  TESMIR_TRY(seed_sealed_values_second(db, manifest));
  TESMIR_TRY(seed_registries(db, manifest));

  // 18. The identity last, then make the bracket's writes durable before the caller commits.
  TESMIR_TRY(db.put_meta("genesis_params_root", root));
  // Has to follow the root's write, or the flush would not cover the identity.
  TESMIR_TRY(db.flush());
  emit(5927, {static_cast<std::uint64_t>(canonical.size())});
  return root;
}

}  // namespace tesmir::genesis
