#include "state/store_health.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/log_budget.hpp"

namespace tesmir::state {

namespace {

constexpr std::string_view kLogTarget = "[tesmir_state::store] ";
// The lines of the store's faults draw from one source of the budget.
constexpr std::string_view kLogSource = "store";
// How long after a failure a test read ends the fault.
constexpr std::chrono::milliseconds kSettle{1'000};

// What a path reads as in a text handed on.
constexpr std::string_view kPathMark = "<file>";

bool is_path_word(std::string_view w) {
  if (w.empty()) return false;
  if (w.front() == '/' || w.starts_with("./") || w.starts_with("../") || w.starts_with("~/")) return true;
  if (w.find(kPathMark) != std::string_view::npos) return true;
  for (std::string_view suffix : {".sst", ".log", ".blob", ".ldb", ".dbtmp"})
    if (w.ends_with(suffix)) return true;
  for (std::string_view prefix : {"MANIFEST-", "OPTIONS-", "CURRENT", "IDENTITY", "LOCK"})
    if (w.starts_with(prefix)) return true;
  return false;
}

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

StoreHealth::StoreHealth(std::string store, std::vector<std::string> local_paths)
    : paths_(std::move(local_paths)), wall_(system_unix_now), steady_([] { return std::chrono::steady_clock::now(); }) {
  f_.store = std::move(store);
}

void StoreHealth::set_local_paths(std::vector<std::string> local_paths) {
  std::lock_guard lock(mu_);
  paths_ = std::move(local_paths);
}

void StoreHealth::set_log_budget(std::shared_ptr<LogBudget> budget) {
  std::lock_guard lock(mu_);
  budget_ = std::move(budget);
}

void StoreHealth::set_wall_clock(WallNow now) {
  std::lock_guard lock(mu_);
  wall_ = now ? std::move(now) : WallNow(system_unix_now);
}

void StoreHealth::set_steady_clock(SteadyNow now) {
  std::lock_guard lock(mu_);
  steady_ = now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); });
}

bool StoreHealth::allow_line() { return !budget_ || budget_->allow(kLogSource, std::chrono::steady_clock::now()); }

std::string StoreHealth::without_paths(std::string_view text) const {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    paths = paths_;
  }
  // The store's directories first, each where it stands in the text: a directory's name may
  // hold a space, which the words below would split.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string whole(text);
  for (const auto& p : paths) {
    if (p.empty()) continue;
    for (std::size_t at = whole.find(p); at != std::string::npos; at = whole.find(p, at + kPathMark.size()))
      whole.replace(at, p.size(), kPathMark);
  }
  text = whole;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // Punctuation that ends a word in the store's texts stays.
    std::size_t k = j;
    while (k > i && (text[k - 1] == ':' || text[k - 1] == ',' || text[k - 1] == ';')) --k;
    const std::string_view word = text.substr(i, k - i);
    const std::string_view tail = text.substr(k, j - k);
    if (is_path_word(word)) out += kPathMark;
    else out += word;
    out += tail;
    i = j;
  }
  return out;
}

void StoreHealth::failed(std::string_view where, std::string_view text) {
  const std::string scrubbed = without_paths(text);
  std::lock_guard lock(mu_);
  const std::int64_t now = wall_();
  last_failed_ = steady_();
  f_.where = std::string(where);
  f_.last_error = scrubbed;
  f_.last_failed_at = now;
  // What fails while the disk is full is the full disk's: its line said so.
  if (f_.failing || f_.disk_full) {
    ++f_.failures;
    return;
  }
  set_failing_locked(true);
  ++f_.faults;
  f_.failures = 1;
  f_.refused = 0;
  f_.retries = 0;
  f_.resumes = 0;
  f_.since = now;
  began_ = last_failed_;
  said_begin_ = allow_line();
  if (said_begin_)
    spdlog::error("{}this node's store is failing: what needs it is refused until it answers again, and the "
                  "transactions it refused are kept and applied then store={} where={} error={}",
                  kLogTarget, f_.store, where, text);
}

void StoreHealth::set_failing_locked(bool failing) {
  f_.failing = failing;
  failing_.store(failing, std::memory_order_release);
}

bool StoreHealth::holds_local_path(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& p : paths_)
    if (!p.empty() && text.find(p) != std::string_view::npos) return true;
  return false;
}

void StoreHealth::say_ended_locked(std::int64_t now_wall) {
  set_failing_locked(false);
  f_.answered_at = now_wall;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_() - began_).count();
  if (said_begin_)
    spdlog::info("{}this node's store answers again store={} failing_ms={} failures={} refused={} retries={} "
                 "resumes={}",
                 kLogTarget, f_.store, ms, f_.failures, f_.refused, f_.retries, f_.resumes);
}

void StoreHealth::answered(std::string_view, Answer proof) {
  if (!failing_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (!f_.failing) return;
  // A read the store answered may have come from its cache while the disk still fails.
  if (proof == Answer::read) return;
  if (held_open_ && proof != Answer::applied) return;
  if (proof == Answer::test_read && steady_() - last_failed_ < kSettle) return;
  say_ended_locked(wall_());
}

void StoreHealth::hold_open(bool held) {
  std::lock_guard lock(mu_);
  held_open_ = held;
}

void StoreHealth::refused(std::uint64_t n) {
  std::lock_guard lock(mu_);
  f_.refused += n;
}

void StoreHealth::retried() {
  std::lock_guard lock(mu_);
  ++f_.retries;
}

void StoreHealth::resumed() {
  std::lock_guard lock(mu_);
  ++f_.resumes;
}

namespace {
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
}  // namespace

void StoreHealth::disk_seen(std::uint64_t free_bytes, std::uint64_t floor_bytes) {
  disk_free_.store(free_bytes, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  f_.disk_free_bytes = free_bytes;
  f_.disk_floor_bytes = floor_bytes;
  const auto at = steady_();
  bool full = false;
  if (floor_bytes == 0) {
    full = false;
  } else if (!f_.disk_full) {
    full = free_bytes < floor_bytes;
  } else if (free_bytes < floor_bytes + floor_bytes / 16) {
    disk_room_since_.reset();
    full = true;
  } else if (disk_hold_.count() > 0) {
    if (!disk_room_since_) disk_room_since_ = at;
    full = at - *disk_room_since_ < disk_hold_;
  }
  f_.disk_held = full && disk_room_since_.has_value();
  if (full == f_.disk_full) return;
  const std::int64_t now = wall_();
  f_.disk_full = full;
  disk_full_.store(full, std::memory_order_release);
  if (full) {
    // Full again soon after it had room: the room must now hold for a while, longer each swing.
    const bool swung = disk_ended_once_ && at - disk_ended_ < kDiskSwingWindow;
    disk_hold_ = swung ? std::clamp(2 * disk_hold_, std::chrono::milliseconds(kDiskHoldFirst), kDiskHoldMost)
                       : std::chrono::milliseconds(0);
    f_.disk_hold_ms = static_cast<std::uint64_t>(disk_hold_.count());
    disk_room_since_.reset();
    disk_began_ = at;
    f_.disk_full_at = now;
    if (!f_.failing) {
      ++f_.faults;
      f_.failures = 0;
      f_.refused = 0;
      f_.retries = 0;
      f_.resumes = 0;
      f_.since = now;
    }
    said_disk_begin_ = allow_line();
    if (said_disk_begin_)
      spdlog::error("{}this node's disk is full: it takes no writes of its own until the disk has room again, and the "
                    "transactions that come meanwhile are kept or refused store={} free_mib={} floor_mib={} hold_ms={}",
                    kLogTarget, f_.store, free_bytes / kMiB, floor_bytes / kMiB, disk_hold_.count());
    return;
  }
  disk_ended_ = at;
  disk_ended_once_ = true;
  disk_room_since_.reset();
  if (!f_.failing) f_.answered_at = now;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - disk_began_).count();
  if (said_disk_begin_)
    spdlog::info("{}this node's disk has room again store={} free_mib={} floor_mib={} full_ms={} failures={} refused={}",
                 kLogTarget, f_.store, free_bytes / kMiB, floor_bytes / kMiB, ms, f_.failures, f_.refused);
}

bool StoreHealth::disk_full() const { return disk_full_.load(std::memory_order_acquire); }
std::uint64_t StoreHealth::disk_free_bytes() const { return disk_free_.load(std::memory_order_relaxed); }

void StoreHealth::restart_needed(std::string_view why) {
  const std::string scrubbed = without_paths(why);
  std::lock_guard lock(mu_);
  if (!f_.restart_needed.empty()) return;
  f_.restart_needed = scrubbed;
  // The operator must hear of it whatever the budget says: nothing else will bring the store back.
  spdlog::error("{}this node's store can be brought back only by a restart of the node store={} why={}", kLogTarget,
                f_.store, why);
}

void StoreHealth::gave_up(const TxKey& id) {
  std::lock_guard lock(mu_);
  ++given_up_total_;
  if (!given_up_.insert(id).second) return;
  given_up_order_.push_back(id);
  while (given_up_order_.size() > kRefusedKept) {
    given_up_.erase(given_up_order_.front());
    given_up_order_.pop_front();
  }
}

bool StoreHealth::gave_up_on(const TxKey& id) const {
  std::lock_guard lock(mu_);
  return given_up_.contains(id);
}

std::uint64_t StoreHealth::given_up() const {
  std::lock_guard lock(mu_);
  return given_up_total_;
}

StoreFaultFigures StoreHealth::figures() const {
  std::lock_guard lock(mu_);
  return f_;
}

bool StoreHealth::failing() const { return failing_.load(std::memory_order_acquire); }

}  // namespace tesmir::state
