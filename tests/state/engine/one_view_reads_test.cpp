// A handler reaches the store only through its context's view: the context holds no store, the
// view's store read of a staged kind does not compile (that kind reads as the transaction sees
// it), and no family source names a way around it. It writes through its staging handle, at one
// of the two moments the handle names, and the mutable store stays where it is listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/offers/offers.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/verifiers/claims_registry_walks.hpp"
#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace one_view_reads_cases {
namespace {

namespace fs = std::filesystem;
const fs::path kRoot{TESMIR_SOURCE_DIR};

template <class C>
constexpr bool holds_a_store = requires(const C& c) {
  c.db;
};
template <auto Fn, class... Args>
constexpr bool view_reads = requires(const View& v, Args... a) {
  v.template read<Fn>(a...);
};

TEST(OneViewReads, TheContextHoldsNoStoreAndTheViewRefusesAStagedKindsStoreRead) {
  static_assert(!holds_a_store<VerbCtx>);
  // A kind written at once reads through read<>; a member of the store never does (View::meta
  // and View::row read its values).
  static_assert(view_reads<&state::get_deposit, Bytes32>);
  static_assert(!view_reads<&state::StateDb::get_meta, std::string_view>);
  // Every staged kind's store read is refused there: get<T> reads it.
  static_assert(!view_reads<&state::get_timelock, Bytes32>);
  static_assert(!view_reads<&state::get_claim_state, Bytes32>);
  static_assert(!view_reads<&state::get_provider, AccountId>);
  static_assert(!view_reads<&state::get_schema, std::uint64_t>);
  static_assert(!view_reads<&state::get_receive_consent_offer, Bytes32>);
  static_assert(!view_reads<&state::get_type_k_pending_send, Bytes32>);
  static_assert(!view_reads<&state::get_sign_of_life, state::ByteView>);
  static_assert(!view_reads<&state::get_email_claim_hash, Bytes32>);
  // So is every walk or listing of a staged kind: the rows it returns miss the copies earlier
  // actions staged, and the view has no current form of a listing.
  using VisitLock = std::function<bool(records::TimeLockContract&&)>;
  static_assert(!view_reads<&state::timelocks_by_sender, AccountId>);
  static_assert(!view_reads<&state::timelocks_by_recipient, AccountId>);
  static_assert(!view_reads<&state::walk_timelocks, VisitLock>);
  static_assert(!view_reads<&state::walk_all_timelocks, VisitLock>);
  static_assert(!view_reads<&state::iter_readable_timelocks>);
  static_assert(!view_reads<&state::iter_all_timelocks>);
  static_assert(!view_reads<&state::load_type_k_pending_sends>);
  static_assert(!view_reads<&state::pending_receive_consent_offers>);
  static_assert(!view_reads<&state::walk_pending_receive_consent_offers>);
  static_assert(!view_reads<&state::read_receive_consent_offer_row, Bytes32>);
  static_assert(!view_reads<&state::scan_email_claim_hashes, Bytes32>);
  static_assert(!view_reads<&state::all_providers>);
  static_assert(!view_reads<&state::all_schemas>);
  static_assert(requires(const View& v, const Bytes32& id) { v.get<PendingEmailClaimHash>(id); });
  SUCCEED();
}

// Over every source of the families: no context's store, no staging read of a record (the
// engine's store no handler can even name: TypedDoorFigures); the staged kinds' store reads,
// walks and indexes only in the sweeps, which run outside any transaction's actions (and the
// backing-lock read, for its callers without a transaction, and the secret claim's cascade).
TEST(OneViewReads, FamilySourcesReadTheStoreOnlyThroughTheView) {
  const std::regex around(R"(\bc_?\.db\b|\.current<|\bstate::StateDb& db = c_?\.)");
  const std::regex staged_read(
      R"(\b(get_timelock|get_claim_state|get_provider|get_schema|get_receive_consent_offer|get_type_k_pending_send|get_sign_of_life|get_email_claim_hash)\()"
      R"(|\b(timelocks_by_sender|timelocks_by_recipient|walk_timelocks|walk_all_timelocks|iter_readable_timelocks|iter_all_timelocks)\()"
      R"(|\b(load_type_k_pending_sends|pending_receive_consent_offers|walk_pending_receive_consent_offers|read_receive_consent_offer_row)\()"
      R"(|\b(scan_email_claim_hashes|all_providers|all_schemas)\()"
      // the backing-lock read without its staging handle is the store's row alone
      R"(|\bbacking_lock(\([^,()]*,|>\()\s*nullptr)"
      // the due and by-value indexes of the staged kinds, named journaled since they build
      // themselves on first use: they follow the rows written, not the copies staged
      R"(|\b(locks_due|seat_locks_due|receive_consent_offers_due|succession_offers_of|email_locks_with_claim_hash)\b)"
      // and their trees, read raw (`c.view.row(Tree::timelocks, id)`)
      R"(|\bTree::(timelocks|claims|providers|schemas|sign_of_life|email_claim_hash(es|_index)|receive_consent_offer(s|_due)|type_k_pending_sends)\b)");
  const std::map<std::string, int> sweeps = {
      {"child_chains/namespaces.cpp", 1},          // the namespace promotion sweep
      {"node_rewards/operator_enrolment.cpp", 2},  // the seat's matured locks
      {"timelocks/claim_into.cpp", 1},             // their filings, for the node-rewards seat's sweep
      {"offers/offer_verbs.cpp", 8},               // the offer lapse and the succession returns
      {"timelocks/sweeps.cpp", 6},
      // The cascade of a secret claim over the locks of one claim hash: a hash an earlier action
      // staged is the hash of a lock it created, which no exit takes in that transaction.
      {"timelocks/secret.cpp", 2},
      {"timelocks/backing_locks.cpp", 1},  // a caller with no staging handle
  };
  std::vector<std::string> faults;
  std::map<std::string, int> seen;
  std::size_t files = 0;
  const fs::path dir = kRoot / "src/state/families";
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    ++files;
    const std::string rel = fs::relative(e.path(), dir).generic_string();
    std::istringstream lines(text_of(e.path()));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      if (std::regex_search(line, around)) faults.push_back(rel + ":" + std::to_string(n) + ": " + line);
      for (std::sregex_iterator m(line.begin(), line.end(), staged_read), end; m != end; ++m) {
        if (!sweeps.contains(rel)) faults.push_back(rel + ":" + std::to_string(n) + ": " + line);
        ++seen[rel];
      }
    }
  }
  EXPECT_GT(files, 150u);
  for (const auto& [rel, count] : seen) {
    if (sweeps.contains(rel)) {
      EXPECT_EQ(count, sweeps.at(rel)) << rel << ": a staged kind's store read";
    }
  }
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

// The two moments of a write are named in the call, the supply figures only grow, and the family
// sources hold the mutable store only where it is listed here: the compound writes named
// journaled (FamilyLayout.OutsideTheStoresOnlyTheseCompoundWritesAreNamedJournaled). A handler writes
// through its staging handle alone, a sweep through its sweep handle; a new mutable store in a
// family is a change made here, in review.
template <class S>
constexpr bool lends_its_store = requires(S& s) { s.db_; } || requires(S& s) { s.db(); };

TEST(OneViewWrites, TheStagingHandleNamesBothMomentsAndLendsNoStore) {
  static_assert(!lends_its_store<Staging>);
  static_assert(!lends_its_store<const View>);
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  Staging s(*db);
  EXPECT_TRUE(s.add_burned(5));
  EXPECT_TRUE(s.add_minted(~u128{0}));
  EXPECT_FALSE(s.add_minted(1));
  EXPECT_TRUE(s.add_xqv_burned(2));
  EXPECT_EQ(s.burned(), 5u);
  EXPECT_EQ(s.minted(), ~u128{0}) << "a refused addition leaves the figure as it was";
  EXPECT_EQ(s.xqv_burned(), 2u);
  EXPECT_EQ(s.xqv_minted(), 0u);
}

TEST(OneViewWrites, FamilySourcesHoldTheMutableStoreOnlyInTheListedPlaces) {
  const std::map<std::string, int> listed = {
      {"governance/authority_schedules.cpp", 2},
      {"governance/authority_schedules.hpp", 2},
  };

  std::map<std::string, int> found;
  const std::regex read_only(R"(const (state::)?StateDb\s*[&*])");
  const fs::path dir = kRoot / "src/state/families";
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    std::istringstream lines(text_of(e.path()));
    for (std::string line; std::getline(lines, line);) {
      const std::string rest = std::regex_replace(line, read_only, "");
      // A reference or a pointer: either hands the mutable store on.
      static const std::regex mutable_store(R"(\bStateDb\s*[&*])");
      for (std::sregex_iterator m(rest.begin(), rest.end(), mutable_store), end; m != end; ++m)
        ++found[fs::relative(e.path(), dir).generic_string()];
    }
  }
  EXPECT_EQ(found, listed);
}

// A sweep holds a handle, never the engine: its reads through the handle's view, its writes
// each named (a store's journaled write, a status row's transition among them, a meta or
// account write now, the escort residue),
// and the engine's figures as plain values. Nothing lends a sweep the mutable store: the handle's
// declaration names it only as its private member, no member hands it out, and no source of
// the families or the engine casts the view's constness away.
template <class A>
constexpr bool holds_the_engine = requires(const A& a) { a.engine; };
template <auto Fn, class... Args>
constexpr bool sweep_writes = requires(const SweepHandle& s, Args... a) {
  s.template write_now<Fn>(a...);
};
template <class S>
constexpr bool lends_the_whole_store = requires(const S& s) { s.unmoved_store(); } ||
                                       requires(const S& s) { s.store(); } || requires(const S& s) { s.db(); };
Result<void> not_journaled(state::StateDb&, int) { return {}; }

// A line that takes the store (or the engine that holds it) back from a read-only reference:
// any const_cast, since none of the families, the engine, the stores and the records has a
// reason for one, however the type it names is spelt.
bool takes_the_store_back(const std::string& line) {
  static const std::regex taken_back(R"(\bconst_cast\s*<|unmoved_store\(|\.sweep\.store\()");
  return std::regex_search(line, taken_back);
}

TEST(OneViewWrites, ASweepHoldsItsHandleAndNamesEveryWrite) {
  static_assert(!holds_the_engine<SweepArgs>);
  static_assert(std::is_same_v<decltype(std::declval<const SweepArgs&>().sweep), SweepHandle>);
  static_assert(!lends_its_store<SweepHandle>);
  static_assert(!lends_the_whole_store<SweepHandle>);
  static_assert(std::is_same_v<decltype(std::declval<const SweepHandle&>().view()), const state::StateDb&>);
  static_assert(std::is_same_v<decltype(std::declval<const SweepHandle&>().figures()), EngineFigures>);
  static_assert(sweep_writes<&state::put_receive_consent_offer, records::OfferRecord>);
  static_assert(!sweep_writes<&not_journaled, int>);

  // The handle's declaration: a mutable store only in its private member (the templated flush
  // names its own as `Db&`; the rows it writes are the stores' journaled writes).
  const std::string header = text_of(kRoot / "src/state/engine/sweep_table.hpp");
  const std::size_t from = header.find("class SweepHandle {");
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = header.find("\n};", from);
  ASSERT_NE(to, std::string::npos);
  const std::regex read_only(R"(const (state::)?StateDb&)");
  std::vector<std::string> mutable_lines;
  std::istringstream decl(header.substr(from, to - from));
  for (std::string line; std::getline(decl, line);)
    if (std::regex_replace(line, read_only, "").find("StateDb&") != std::string::npos) mutable_lines.push_back(line);
  EXPECT_EQ(mutable_lines, std::vector<std::string>{"  state::StateDb& db_;"});

  // No source of the families, the engine, the stores or the records takes the store back
  // from a read-only reference, or asks a handle for a store it does not lend.
  for (const char* line : {"auto& m = const_cast<state::StateDb&>(s.view());",
                           "auto* m = const_cast<state::StateDb*>(&s.view());",
                           "auto& m = const_cast<tesmir::state::StateDb&>(db);",
                           "auto& e = const_cast<StateEngine&>(s.figures());",
                           "auto& m = const_cast<std::remove_cvref_t<decltype(s.view())>&>(s.view());",
                           "state::StateDb& db = a.sweep.unmoved_store();"})
    EXPECT_TRUE(takes_the_store_back(line)) << line;
  EXPECT_FALSE(takes_the_store_back("const state::StateDb& db = sweep.view();"));
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const char* top : {"src/state/families", "src/state/engine", "src/state/stores", "src/state/records"}) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot / top)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
      ++files;
      std::istringstream lines(text_of(e.path()));
      std::string line;
      for (int n = 1; std::getline(lines, line); ++n)
        if (takes_the_store_back(line))
          faults.push_back(fs::relative(e.path(), kRoot).generic_string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GT(files, 400u);
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
}  // namespace one_view_reads_cases
}  // namespace tesmir::engine::testing
