// The node health report: twelve signals and the figures they rest on. Nothing it reads can
// make it fail; an unreadable input is itself what a signal reports.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/clock.hpp"
#include "core/refusals/refused_transactions.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/reads.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/store_health.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::rpc {

namespace {

// Builds a traffic-light report on the node from its store, engine, peer registry and record of
// refused transactions. The inputs are gathered first, with separate flags for values the store
// failed to give, and then turned into signals in a fixed order. Signals and their levels are kept
// in two parallel lists; the worst level becomes the report's colour and the first signal at that
// level gives its main reason. The numeric order of this enum matters twice: it indexes the level
// names, and the largest value counts as the worst.
enum class Level : std::uint8_t { Green, Yellow, Red };
// Indexed by the numeric value of Level, so the two must keep the same order and length.
constexpr std::array<std::string_view, 3> kLevelNames = {"green", "yellow", "red"};

// Six hours. An event exactly 21600 seconds old still counts, since the test drops only greater
// ages.
constexpr std::int64_t kChurnWindowSecs = 21'600;
// Compared with opens and closes added together: 20 opens and 19 closes stay green, one more event
// turns the signal yellow. Churn never goes red.
constexpr std::uint64_t kChurnYellowAt = 40;
// Both frontier bounds belong to the worse level: a lag of 3599 s is green, 3600 s is yellow and
// 7200 s is red.
constexpr std::uint64_t kFrontierYellowSecs = 3'600;
constexpr std::uint64_t kFrontierRedSecs = 7'200;
// The largest gap still accepted, in either direction: with a local day of 10, peers at 8 to 12
// agree and a peer at 13 diverges.
constexpr std::uint64_t kChainDayTolerance = 2;

constexpr std::string_view kLatchText =
    "supply halt LATCHED — this node has closed admission and will not reopen. The latch is one-way for the life of "
    "the process; only a rolled binary through the release path clears it, never an on-chain act.";
constexpr std::string_view kHaltRecordText =
    "halt record PRESENT but UNREADABLE — admission is closed fail-closed, because a brake that cannot be read is "
    "treated as a brake that is pulled. This is NOT the supply latch: repair the `halt_intervals` row, do not roll "
    "the binary.";
// While the store fails, what it could not be read for is said so, never read as absent.
constexpr std::string_view kUnreadHaltRecordText =
    "the halt record could not be read: the node's store is failing (see store_faults). Admission is closed until "
    "the store answers; the `halt_intervals` row is not known to be damaged";
constexpr std::string_view kUnreadChainIdText =
    "the committed genesis root could not be read: the node's store is failing (see store_faults)";
constexpr std::string_view kUnreadFrontierText =
    "the frontier could not be read: the node's store is failing (see store_faults)";
constexpr std::string_view kUnreadEnrolmentText =
    "the operator's enrolment could not be read: the node's store is failing (see store_faults)";
constexpr std::string_view kSweepText =
    "a time-driven sweep FAILED its last pass — most likely a row its CAS guard could not decode. The sweep "
    "re-selects the same rows next block, so the value moves LATE and not never. This is NOT the supply latch and "
    "NOT the halt record: admission is open, the node is DEGRADED rather than divergent. Repair the offending row; "
    "do not roll the binary.";

// Unix seconds as a UTC time.
std::string utc_text(std::int64_t secs) {
  // Zero stands for an event that has not happened, so it must not be printed as a date in 1970.
  if (secs <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fills the local struct instead of the shared buffer gmtime uses, so reports built on several
  // threads at once do not overwrite each other's time. The year counts from 1900 and the month
  // from 0, hence the additions below.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}
constexpr std::string_view kCeilingText =
    "the PoW ceiling CLAMPED a difficulty this node's own derivation demanded — `required_pow_difficulty` applies "
    "`.min(ceiling)` to the SUM, so the committed ceiling bounds the TOTAL and the excess is discarded silently. "
    "NOTHING HAS FAILED: the node is pricing work exactly as its committed parameters instruct, and this says those "
    "parameters have stopped expressing what the derivation asked for. Admission is open and unchanged. The repair "
    "is a manifest that raises `pow_difficulty_ceiling`, not a rolled binary and not a repaired row.";

// A meta value of exactly `N` bytes, or nothing (absent, another length). A value the store
// cannot read is nothing too, and sets `unread`: the answer then says it could not be read, never
// what an absent value would mean.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> meta_fixed(const state::StateDb& db, std::string_view key, bool& unread) {
  const auto raw = db.get_meta(key);
  // The flag is set on failure and never cleared, so several reads can share one and it tells
  // whether any of them failed.
  if (!raw) unread = true;
  // The outer test is for a failed read, the inner one for an absent key. The length test must
  // come before the copy, which would otherwise run past the array for a longer value.
  if (!raw || !*raw || (*raw)->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy((*raw)->begin(), (*raw)->end(), out.begin());
  return out;
}

// Reads the eight bytes as a big-endian number: leading zeros followed by 0x01 and 0x02 give 1 *
// 256 + 2 = 258. Absent, wrongly sized and unreadable values all return 0, so a caller must look
// at the flag before giving a zero any meaning.
std::uint64_t meta_be_u64(const state::StateDb& db, std::string_view key, bool& unread) {
  const auto b = meta_fixed<8>(db, key, unread);
  if (!b) return 0;
  std::uint64_t v = 0;
  for (std::uint8_t x : *b) v = v << 8 | x;
  return v;
}

// A configured wallet takes precedence over the account of the operator key. If its text does not
// parse the answer is false, with no fall back to the key, so a mistyped wallet is not hidden by
// another account's enrolment.
bool operator_enrolled(const NodeDeps& cx, bool& unread) {
  std::optional<AccountId> account;
  if (cx.operator_wallet && *cx.operator_wallet) {
    auto id = AccountId::from_b58(**cx.operator_wallet);
    if (!id) return false;
    account = *id;
  } else {
    account = cx.operator_key_account;
  }
  if (!account) return false;
  const auto enrolled = state::is_node_rewards_enrolled(*cx.db, *account);
  // A failed lookup also returns false, so the caller has to test the flag before it reports the
  // operator as not enrolled.
  if (!enrolled) unread = true;
  return enrolled && *enrolled;
}

}  // namespace

// The store pointer is required and is dereferenced at once. The clock, the engine and the refusal
// record may each be null, and their parts are then skipped or replaced by a default.
NodeHealth get_node_health(const NodeDeps& cx) {
  const state::StateDb& db = *cx.db;
  NodeHealth h;

  // The chain day and the high-water mark share the frontier flag, so failing to read either one
  // makes the frontier signal say it could not be read.
  bool root_unread = false, frontier_unread = false, enrolment_unread = false;
  const auto root = meta_fixed<32>(db, "genesis_params_root", root_unread);
  // A missing root becomes 64 zeros, which keeps the prefix at eight characters; the chain_id
  // signal later recognises the all-zero text as no committed root.
  const std::string root_hex = root ? crypto::hex_encode(*root) : std::string(64, '0');
  h.chain_id_prefix = root_hex.substr(0, 8);
  h.chain_day = meta_be_u64(db, "last_rotated_epoch", frontier_unread);
  const std::uint64_t high_water = meta_be_u64(db, "chain_time_high_water", frontier_unread);

  // The system clock stands in when none was given. A clock that yields no time counts as 0, and
  // the lag below is then 0 as well.
  const std::int64_t now = (cx.clock ? *cx.clock : system_clock()).unix_seconds().value_or(0);
  // The wall clock behind the stored mark is no lag; the subtraction saturates.
  h.frontier_lag_secs = now > 0 && static_cast<std::uint64_t>(now) > high_water
                            ? static_cast<std::uint64_t>(now) - high_water
                            : 0;

  const bool enrolled = operator_enrolled(cx, enrolment_unread);
  // A halt record the store could not read is the store's fault, not a damaged row: which one the
  // operator is told to mend rests on it.
  bool halt_unread_by_store = false;
  if (cx.engine) {
    // Taken before the halt record is read, so that a store fault met during that read shows as
    // movement afterwards. The order of these two lines must stay.
    const state::StoreFaultMark mark;
    h.halt_record_unreadable = !cx.engine->halt_intervals().has_value();
    // A store already known to be failing is blamed too, even if this read added no new fault.
    halt_unread_by_store = h.halt_record_unreadable && (mark.moved() || db.store_health().failing());
  }

  const PeerRegistryView& registry = cx.registry();
  const std::vector<PeerGroupView> groups = registry.groups();
  h.connection_count = registry.connections();
  for (const auto& g : groups) {
    // An inactive group adds nothing to the node count and cannot be reported as divergent.
    if (!g.active) continue;
    ++h.distinct_nodes;
    bool divergent = false;
    if (g.chain_id_prefix) {
      std::string p = *g.chain_id_prefix;
      // The peer's text may be in upper case, so it is lowered before comparing. The character
      // goes through unsigned char because tolower is undefined for negative values.
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Tested both ways because the peer's text may be shorter or longer than the root's: "ab12"
      // agrees with a root starting "ab12", and an empty text agrees with any root.
      divergent = !root_hex.starts_with(p) && !p.starts_with(root_hex);
    }
    if (g.chain_day) {
      const std::uint64_t d = *g.chain_day;
      // The smaller day is subtracted from the larger because the values are unsigned: 10 - 13
      // would wrap to a huge number instead of giving a gap of 3.
      const std::uint64_t gap = d > h.chain_day ? d - h.chain_day : h.chain_day - d;
      // Can only add a divergence; a day that agrees does not excuse a different chain prefix.
      if (gap > kChainDayTolerance) divergent = true;
    }
    // Groups may share a peer id, so an id already listed is not added again.
    if (divergent && std::find(h.divergent_peers.begin(), h.divergent_peers.end(), g.peer_id) == h.divergent_peers.end())
      h.divergent_peers.push_back(g.peer_id);
  }

  for (const auto& e : registry.churn_log()) {
    // An event stamped later than now, as after the clock was set back, gets age 0 and counts as
    // recent.
    const std::int64_t age = e.at > now ? 0 : now - e.at;
    if (age > kChurnWindowSecs) continue;
    // The conditional picks one of the two counters itself, not a copy, so the increment lands in
    // the report.
    ++(e.established ? h.churn_establishes : h.churn_closes);
  }

  // The flags of the node's own engine; a node without one has raised none.
  if (cx.engine) {
    // The flags are loaded one after another, so they are not a single snapshot: one may be raised
    // between two loads.
    const engine::EngineLatches& latches = cx.engine->latches();
    h.supply_halt_latched = latches.apply_latched.load(std::memory_order_acquire);
    h.sweep_pass_failed = latches.sweep_pass_failed.load(std::memory_order_acquire);
    h.pow_ceiling_clamp_bound = latches.pow_ceiling_clamp_bound.load(std::memory_order_acquire);
  }

  // The store's own failures: a signal of their own, whatever a sweep did.
  const state::StoreFaultFigures store = db.store_health().figures();
  // Filled by position, so the order here must follow the fields of NodeStoreFault; neighbours of
  // the same type could be swapped without a compile error. The given-up figure is asked of the
  // live health object, while the others come from the copy taken just above.
  h.store_fault = NodeStoreFault{store.answered_at,    store.disk_floor_bytes, store.disk_free_bytes,
                                 store.disk_full,      store.failing,          store.failures,
                                 store.faults,         db.store_health().given_up(), store.last_error,
                                 store.last_failed_at, store.refused,          store.restart_needed,
                                 store.resumes,        store.retries,          store.since,
                                 store.store,          store.where};

  // Appends the signal and hands its level back for the caller to push onto the levels list. Both
  // must happen together, since the main reason is found by using an index from one list in the
  // other.
  auto signal = [&](std::string_view id, Level level, std::string detail) {
    h.signals.push_back({std::string(kLevelNames[static_cast<std::size_t>(level)]), std::move(detail), std::string(id)});
    return level;
  };
  std::vector<Level> levels;
  levels.push_back(h.supply_halt_latched ? signal("supply_halt", Level::Red, std::string(kLatchText))
                                         : signal("supply_halt", Level::Green, "no supply halt latched (admission open)"));
  // The store's failure is tested first because the unreadable flag is set in that case too, and
  // the other text would send the operator to repair a row that may be intact.
  if (halt_unread_by_store)
    levels.push_back(signal("halt_record_readable", Level::Red, std::string(kUnreadHaltRecordText)));
  else
    levels.push_back(h.halt_record_unreadable ? signal("halt_record_readable", Level::Red, std::string(kHaltRecordText))
                                              : signal("halt_record_readable", Level::Green, "halt record readable"));
  levels.push_back(h.sweep_pass_failed ? signal("sweep_passes", Level::Yellow, std::string(kSweepText))
                                       : signal("sweep_passes", Level::Green, "all sweep passes completed"));
  // Sizes are divided as integers and so rounded down: 1,572,864 bytes is shown as 1 MiB.
  constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
  // The branches run from the state that needs the most from the operator to none, and the first
  // match wins. The held disk has to be tested before the plain full disk, because it is a full
  // disk with one more condition and would otherwise never be reported.
  if (!store.restart_needed.empty())
    levels.push_back(signal("store_faults", Level::Red,
                            fmt::format("the {} store can be brought back only by a RESTART of the node: {}. It takes "
                                        "and answers nothing until then; the transactions it kept are in the kept "
                                        "file for the next start",
                                        store.store, store.restart_needed)));
  else if (store.disk_full && store.disk_held)
    levels.push_back(signal(
        "store_faults", Level::Red,
        fmt::format("the disk of the {} store is held FULL: it has {} MiB free again, above its floor of {} MiB, but "
                    "it filled again soon after it last had room (since {}), so the node waits until the room has "
                    "held for {} s. It takes no writes of its own meanwhile and refuses submissions; what comes is "
                    "kept and applied then",
                    store.store, store.disk_free_bytes / kMiB, store.disk_floor_bytes / kMiB,
                    utc_text(store.disk_full_at), store.disk_hold_ms / 1000)));
  else if (store.disk_full)
    levels.push_back(signal(
        "store_faults", Level::Red,
        fmt::format("the disk of the {} store is FULL: {} MiB free, below its floor of {} MiB, since {}. The node takes "
                    "no writes of its own and refuses submissions; what comes meanwhile is kept and applied once the "
                    "disk has room again",
                    store.store, store.disk_free_bytes / kMiB, store.disk_floor_bytes / kMiB,
                    utc_text(store.disk_full_at))));
  else if (store.failing)
    levels.push_back(signal(
        "store_faults", Level::Red,
        fmt::format("the {} store is FAILING since {}: {} failures, the last at {} ({}): {}. What needs it is refused "
                    "({} so far); the transactions it refused are kept and applied once it answers ({} tried again)",
                    store.store, utc_text(store.since), store.failures, utc_text(store.last_failed_at), store.where,
                    store.last_error, store.refused, store.retries)));
  else if (store.last_failed_at > 0 || store.disk_full_at > 0) {
    // What the store met before, each said only where it happened: a full disk is no failure.
    std::string said = fmt::format("the {} store answers", store.store);
    // Both kinds of past trouble may apply, so these are separate tests that extend one sentence.
    // The signal stays green because the store answers now.
    if (store.last_failed_at > 0)
      said += fmt::format("; it last failed at {} ({}): {}", utc_text(store.last_failed_at), store.where,
                          store.last_error);
    if (store.disk_full_at > 0)
      said += fmt::format("; its disk was last full at {} and has room again ({} MiB free, floor {} MiB)",
                          utc_text(store.disk_full_at), store.disk_free_bytes / kMiB, store.disk_floor_bytes / kMiB);
    levels.push_back(signal("store_faults", Level::Green, std::move(said)));
  }
  else
    levels.push_back(signal("store_faults", Level::Green, fmt::format("the {} store has not failed", store.store)));
  levels.push_back(h.pow_ceiling_clamp_bound ? signal("pow_ceiling_clamp", Level::Yellow, std::string(kCeilingText))
                                             : signal("pow_ceiling_clamp", Level::Green, "PoW ceiling clamp has not bound"));
  // The failed read is tested first because the root text is all zeros then as well, and the last
  // branch would wrongly claim that none is committed.
  levels.push_back(root_unread ? signal("chain_id", Level::Red, std::string(kUnreadChainIdText))
                   : root_hex.find_first_not_of('0') != std::string::npos
                       ? signal("chain_id", Level::Green,
                                fmt::format("chain_id {}… (committed genesis root)", h.chain_id_prefix))
                       : signal("chain_id", Level::Red,
                                "no genesis_params_root committed — this node has no chain identity"));
  // Counts active groups, not connections: several links to one node still give yellow.
  if (h.distinct_nodes > 1)
    levels.push_back(signal("distinct_nodes", Level::Green, fmt::format("{} distinct nodes connected", h.distinct_nodes)));
  else if (h.distinct_nodes == 1)
    levels.push_back(signal("distinct_nodes", Level::Yellow, fmt::format("only {} node connected (want ≥ {})", 1, 2)));
  else
    levels.push_back(signal("distinct_nodes", Level::Red, "only 0 nodes connected"));
  const std::uint64_t lag = h.frontier_lag_secs;
  // Must come before the lag is judged: an unreadable mark was taken as 0, which makes the lag the
  // whole time since 1970 and would report a stale frontier. A mark that is merely absent does
  // take that path and goes red.
  if (frontier_unread)
    levels.push_back(signal("frontier", Level::Yellow, std::string(kUnreadFrontierText)));
  else if (lag < kFrontierYellowSecs)
    levels.push_back(signal("frontier", Level::Green, fmt::format("frontier lag {}s (tracking wall-clock)", lag)));
  else if (lag < kFrontierRedSecs)
    levels.push_back(signal("frontier", Level::Yellow, fmt::format("frontier lagging {}s", lag)));
  else
    levels.push_back(signal("frontier", Level::Red, fmt::format("frontier stale ({}s behind wall-clock)", lag)));
  // A single divergent peer is enough for red, however many others agree.
  levels.push_back(h.divergent_peers.empty()
                       ? signal("consensus", Level::Green, "no divergent peer chain hints")
                       : signal("consensus", Level::Red,
                                fmt::format("peer on divergent chain: {}", fmt::join(h.divergent_peers, ", "))));
  // The cap lies far above the yellow bound, so it cannot change the level; the text prints the
  // two counts uncapped.
  const std::uint64_t churn = std::min<std::uint64_t>(h.churn_establishes + h.churn_closes,
                                                      std::numeric_limits<std::uint32_t>::max());
  levels.push_back(signal("churn", churn < kChurnYellowAt ? Level::Green : Level::Yellow,
                          fmt::format("reconnect churn last {}h: {} up / {} down", kChurnWindowSecs / 3600,
                                      h.churn_establishes, h.churn_closes)));
  // The unread case is tested first because the enrolment result is false then too. Either way the
  // signal is at worst yellow.
  levels.push_back(enrolment_unread ? signal("enrollment", Level::Yellow, std::string(kUnreadEnrolmentText))
                   : enrolled       ? signal("enrollment", Level::Green, "operator enrolled")
                                    : signal("enrollment", Level::Yellow, "operator not enrolled (observer mode)"));
  // Vertices its peers hold that this node refused for a nonce spent here by another
  // transaction, or that wait on a parent refused here: the network is divided on them.
  const RefusedTransactions::Disagreement disagreement =
      cx.refused ? cx.refused->disagreement() : RefusedTransactions::Disagreement{};
  if (disagreement.count == 0) {
    levels.push_back(signal("peer_agreement", Level::Green, "no vertex its peers offer is refused here"));
  } else {
    // A non-zero count must come with a first entry, which is dereferenced here without a test.
    // The reference points into the local disagreement value, which lives until the function
    // returns.
    const RefusedTransactions::Entry& first = *disagreement.first;
    // Adds the id of the transaction applied in its place when the entry has one; otherwise the
    // refusal text stands alone.
    std::string why = first.applied_in_place ? fmt::format("{} (in place of {}, applied here)", first.text,
                                                           first.applied_in_place->to_hex())
                                             : first.text;
    levels.push_back(signal(
        "peer_agreement", Level::Red,
        fmt::format("this node disagrees with its peers: {} vertices they hold are refused here, first {} at {}: {}",
                    disagreement.count, first.id.to_hex(), utc_text(first.since), why)));
  }

  // The list is never empty, since the supply_halt signal is pushed on every path, so the iterator
  // can be dereferenced.
  const Level worst = *std::max_element(levels.begin(), levels.end());
  h.color = std::string(kLevelNames[static_cast<std::size_t>(worst)]);
  h.primary_reason = "all signals green";
  // Red is searched before yellow, so an earlier yellow cannot hide a red: with sweep_passes
  // yellow and distinct_nodes red, the reason is "only 0 nodes connected". Among equals the first
  // pushed wins, which makes the order of the signals above their order of priority.
  for (Level want : {Level::Red, Level::Yellow}) {
    const auto it = std::find(levels.begin(), levels.end(), want);
    if (it != levels.end()) {
      // The position in levels is used as the index into signals, which holds because the two grew
      // in step.
      h.primary_reason = h.signals[static_cast<std::size_t>(it - levels.begin())].detail;
      break;
    }
  }
  return h;
}

}  // namespace tesmir::rpc
