/*
 * Collects registry rows into vectors through the typed stores; the walks differ only in tree,
 * record type and row filter.
 */
#include "state/stores/verifiers/claims_registry_walks.hpp"

#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::JournaledStore;
using stores::TreeSpec;
using ProviderRows = JournaledStore<TreeSpec<Tree::providers, BinaryCodec<records::ProviderRecord>>>;
using SchemaRows = JournaledStore<TreeSpec<Tree::schemas, BinaryCodec<records::CertificateSchema>>>;
using VerifierRows = JournaledStore<TreeSpec<Tree::verifier_registry, BinaryCodec<records::VerifierRecord>>>;
// The row type is left generic so that one filter serves both provider and schema rows.
constexpr auto kAll = [](ByteView, const auto&) { return true; };
}  // namespace

Result<std::vector<records::ProviderRecord>> all_providers(const StateDb& db) { return ProviderRows::collect(db, {}, kAll); }

Result<std::vector<records::CertificateSchema>> all_schemas(const StateDb& db) { return SchemaRows::collect(db, {}, kAll); }

// The filter is given the decoded record, so a verifier is judged inactive only once its row has
// decoded.
Result<std::vector<records::VerifierRecord>> all_active_verifiers(const StateDb& db) {
  return VerifierRows::collect(db, {},
                               [](ByteView, const records::VerifierRecord& v) { return records::is_active(v); });
}

}  // namespace tesmir::state
