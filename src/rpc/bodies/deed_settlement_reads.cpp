// The committed settlement records a wallet builds its next request on: one native QV cash
// deed with its canonical snapshot, and one investment portfolio book. Both are read under
// the settlement host barrier that the apply loop holds while it processes a vertex, after
// the quiescence check (which refuses rather than waits), and the barrier is held for the
// one load alone: re-hashing the snapshot and writing the answer happen after it is released.
#include <algorithm>

#include "crypto/encoding.hpp"
#include "investment/portfolio.hpp"
#include "native_qv_cash/snapshot.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "state/db.hpp"
#include "state/sealed_authority.hpp"
#include "state/settlement_barrier.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "state/stores/deeds/portfolio_books.hpp"

namespace tesmir::rpc {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 64 hexadecimal digits of either case, nothing around them.
std::optional<Bytes32> exact_hex32(std::string_view text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), hex_digit)) return std::nullopt;
  auto b = crypto::hex_decode_array<32>(text);
  if (!b) return std::nullopt;
  return *b;
}

using body_helpers::hex32;

RpcFundingClock clock_view(const native_qv_cash::FundingClock& c) {
  return RpcFundingClock{hex32(c.history_reference), hex32(c.halt_ledger_commitment), c.wall_seconds, c.active_seconds,
                         c.is_halted};
}

}  // namespace

ReadResult<std::optional<RpcNativeQvDeed>> get_native_qv_deed(const state::StateDb& db, std::string_view deed_id) {
  const auto id = exact_hex32(deed_id);
  if (!id || *id == Bytes32{})
    return std::unexpected(read_invalid_params("native QV deed ID must be a nonzero 32-byte hexadecimal value"));

  std::optional<state::CommittedNativeDeed> loaded;
  {
    std::optional<Result<std::optional<state::CommittedNativeDeed>>> r;
    auto barrier = state::settlement_host_barrier_read(db, [&] {
      r.emplace([&]() -> Result<std::optional<state::CommittedNativeDeed>> {
        TESMIR_TRY(db.ensure_settlement_quiescent());
        const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
        return state::load_committed_native_deed(db, native_qv_cash::Identity{chain, *id});
      }());
    });
    if (!barrier) return std::unexpected(read_internal(TesmirError::Storage(ErrorText(barrier.error().text()))));
    if (!*r) return std::unexpected(read_internal(r->error()));
    loaded = std::move(**r);
  }
  if (!loaded) return std::optional<RpcNativeQvDeed>{};

  // The loader hashed the stored bytes; the answer's snapshot is the ledger encoded again,
  // and the two must be one.
  const native_qv_cash::Ledger& ledger = loaded->ledger;
  auto encoded = native_qv_cash::native_deed_snapshot_digest(ledger);
  if (!encoded) return std::unexpected(internal_error(encoded.error().to_string()));
  if (encoded->digest != loaded->snapshot_digest)
    return std::unexpected(internal_error("native cash canonical snapshot digest mismatch"));
  if (!ledger.grant()) return std::unexpected(internal_error("committed native cash lacks its immutable grant"));
  const native_qv_cash::GrantTerms& grant = *ledger.grant();

  RpcNativeQvDeed v;
  v.format_version = encoded->format_version;
  v.snapshot_format_version = encoded->format_version;
  v.chain_domain = hex32(ledger.identity().chain_domain);
  v.deed_id = hex32(ledger.identity().deed_id);
  v.revision = ledger.revision();
  v.digest = hex32(encoded->digest);
  // The snapshot admits a granted ledger only funded in full or redeemed in full.
  v.cash_state = ledger.principal_cash() == 0 ? "redeemed" : "funded";
  v.grantor = AccountId{grant.grantor};
  v.beneficiary = AccountId{grant.beneficiary};
  v.maturity_unix = grant.maturity;
  v.policy_commitment = hex32(grant.grant_commitment);
  v.original_principal_velkins = ledger.original_principal();
  v.principal_cash_velkins = ledger.principal_cash();
  // The view shows the deed's cash side only: realised profit is not a deed's to report.
  v.realized_cash_velkins = 0;
  v.reserve_velkins = loaded->reserve;
  if (ledger.funding_execution()) {
    v.funding_execution_id = hex32(ledger.funding_execution()->id);
    v.funded_at_unix = ledger.funding_execution()->chain_time;
  }
  if (encoded->format_version == native_qv_cash::snapshot::CLOCKED_FORMAT_VERSION) {
    v.protected_funding_admission_available = false;
    if (const auto& clocked = ledger.clocked_protected_funding()) {
      const native_qv_cash::ClockedSuspenseBinding& b = clocked->binding();
      RpcFundingProvenance p;
      p.clock_policy_version = b.clock_policy_version;
      p.protected_record_id = hex32(b.protected_record_id);
      p.original_execution_id = hex32(b.original_execution.id);
      p.original_intent = hex32(b.original_intent);
      p.creation_clock = clock_view(b.creation_clock);
      p.cancel_until_active = b.cancel_until_active;
      p.processing_clock = clock_view(clocked->processing_clock());
      v.funding_provenance = std::move(p);
    }
  } else {
    v.funding_bound_at_unix = ledger.funding_binding_at().value_or(0);
  }
  v.snapshot_hex.bytes = std::move(encoded->bytes);
  return std::optional<RpcNativeQvDeed>(std::move(v));
}

ReadResult<RpcInvestmentPortfolio> get_investment_portfolio(const state::StateDb& db, std::string_view book_id) {
  const auto book = exact_hex32(book_id);
  if (!book)
    return std::unexpected(read_invalid_params("portfolio book ID must contain exactly 64 hexadecimal characters"));
  auto chain = state::committed_chain_identity(db);
  if (!chain) return std::unexpected(read_internal(chain.error()));
  const investment::PortfolioId id{*chain, *book};

  std::optional<state::CommittedPortfolio> loaded;
  {
    std::optional<std::string> refused;
    auto barrier = state::settlement_host_barrier_read(db, [&] {
      if (auto quiet = db.ensure_settlement_quiescent(); !quiet) {
        refused = state::SettlementHostError::storage(quiet.error().message()).display();
        return;
      }
      auto r = state::load_committed_portfolio(db, id);
      if (!r) refused = r.error().display();
      else loaded = std::move(*r);
    });
    if (!barrier) return std::unexpected(internal_error(barrier.error().display()));
    if (refused) return std::unexpected(internal_error(*refused));
  }

  RpcInvestmentPortfolio p;
  p.chain_domain = hex32(id.chain_domain);
  p.book_id = hex32(id.book_id);
  p.revision = loaded->revision;
  p.digest = hex32(loaded->digest);
  // The same JSON form in which the committed record holds its snapshot.
  p.snapshot_json = json::encode(loaded->snapshot);
  if (loaded->snapshot.last_execution_id) p.last_execution_id = hex32(*loaded->snapshot.last_execution_id);
  return p;
}

}  // namespace tesmir::rpc
