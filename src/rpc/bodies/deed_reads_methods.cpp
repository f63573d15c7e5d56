// The native deed reads in the method table. The guarded reads take the committed-read guard
// only to open a store snapshot and then read it, so the evaluation of a deed and its 800
// record reads never hold back a bracket of the apply loop; they run on the blocking pool.
// The QV deed and portfolio reads wait for the settlement barrier, also on the blocking pool.
#include "rpc/bodies/deed_reads.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

namespace {

struct DeedDeps {
  const state::StateDb& db;
};

RpcResult<DeedDeps> deed_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  return DeedDeps{*s.db};
}

}  // namespace

void register_deed_reads(MethodRegistry& reg) {
  using Text = const std::string&;
  using D = const DeedDeps&;
  using OptU32 = std::optional<std::uint32_t>;
  constexpr BodyOptions snapshot{.blocking = false, .snapshot = true};
  constexpr BodyOptions snapshot_walk{.blocking = true, .snapshot = true};
  constexpr BodyOptions barrier{.blocking = true};

  auto g = reg.group(&deed_deps);
  g.add<std::string>(Method::tesmir_getNativeQvDeed, [](D d, Text id) { return get_native_qv_deed(d.db, id); }, barrier);
  g.add<std::string>(Method::tesmir_getInvestmentPortfolio,
                     [](D d, Text id) { return get_investment_portfolio(d.db, id); }, barrier);
  // The committed reads refuse a malformed parameter before the guard, as they do without it.
  using Slot = const std::uint64_t&;
  using OptCount = const OptU32&;
  const auto deed_id_check = [](Text id) { return params_refusal(parse_deed_id(id)); };
  const auto page_check = [](Text id, OptCount, OptCount limit) {
    return params_refusal(parse_deed_page_params(id, limit));
  };
  g.add_checked<std::string>(
      Method::tesmir_getReferenceDeedV2, [](D d, Text id) { return get_reference_deed_v2(d.db, id); }, deed_id_check,
      snapshot_walk);
  g.add_checked<std::string, std::uint64_t, std::uint64_t>(
      Method::tesmir_getReferenceDeedV2Fills,
      [](D d, Text id, std::uint64_t from, std::uint64_t to) { return get_reference_deed_v2_fills(d.db, id, from, to); },
      [](Text id, Slot from, Slot to) { return params_refusal(parse_reference_fills_params(id, from, to)); },
      snapshot_walk);
  g.add<>(Method::tesmir_getDeedLimits, [](D d) { return get_deed_limits(d.db); }, snapshot);
  g.add_checked<std::string, OptU32, OptU32>(
      Method::tesmir_getDeliveries,
      [](D d, Text id, OptU32 after, OptU32 limit) { return get_deliveries(d.db, id, after, limit); }, page_check,
      snapshot_walk);
  g.add_checked<std::string, OptU32, OptU32>(
      Method::tesmir_getCorpusReceipts,
      [](D d, Text id, OptU32 after, OptU32 limit) { return get_corpus_receipts(d.db, id, after, limit); }, page_check,
      snapshot_walk);
  g.add_checked<std::string>(
      Method::tesmir_getFundingIntent, [](D d, Text id) { return get_funding_intent(d.db, id); }, deed_id_check,
      snapshot);
  g.add_checked<std::string>(
      Method::tesmir_getPlainFundingIntent, [](D d, Text id) { return get_plain_funding_intent(d.db, id); },
      deed_id_check, snapshot);
}

}  // namespace tesmir::rpc
