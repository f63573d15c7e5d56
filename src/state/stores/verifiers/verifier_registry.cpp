/*
 * Reads and writes verifier records by wallet bytes, and resolves the vault address in two steps:
 * the meta key first, then a walk of the registry. The walk runs only when the meta key gives no
 * text, so a set address decides the answer whatever the registry holds.
 */
#include "state/stores/verifiers/verifier_registry.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/result.hpp"
#include "core/wire.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::JournaledStore;
using stores::TreeSpec;
using stores::text_of;
using Verifiers = JournaledStore<TreeSpec<Tree::verifier_registry, BinaryCodec<records::VerifierRecord>>>;

constexpr std::string_view kVaultAddressKey = "quorbel_vault_address";
constexpr std::string_view kVaultRole = "QuorbelVault";
}  // namespace

Result<std::optional<records::VerifierRecord>> get_verifier(const StateDb& db, ByteView wallet) {
  return Verifiers::get(db, wallet);
}
Result<void> put_verifier(StateDb& db, ByteView wallet, const records::VerifierRecord& verifier) {
  return Verifiers::put(db, wallet, verifier);
}

Result<std::optional<std::string>> quorbel_vault_address(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kVaultAddressKey));
  // An empty value counts as unset and falls through to the registry; a non-empty one that is not
  // UTF-8 is an error, with no fallback.
  if (raw && !raw->empty()) {
    if (auto e = wire::utf8_error(*raw)) return fail(TesmirError::Serialization(ErrorText(*e)));
    return std::optional<std::string>(text_of(*raw));
  }
  std::vector<std::string> vaults;
  TESMIR_TRY(Verifiers::walk(db, {}, [&](ByteView, records::VerifierRecord&& v) {
    if (v.role == kVaultRole && records::is_active(v)) vaults.push_back(std::move(v.wallet_address));
    // The walk goes on after a match, so the refusal below can report the full number.
    return true;
  }));
  // No active vault row is a normal answer, an empty optional, not an error.
  if (vaults.empty()) return std::optional<std::string>{};
  if (vaults.size() > 1)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "the verifier registry holds {} active QuorbelVault rows; refusing to pick one as the vault address by key "
        "order (set quorbel_vault_address)",
        vaults.size()))));
  return std::optional<std::string>(std::move(vaults.front()));
}

}  // namespace tesmir::state
