#include "node/runtime.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "node/runtime_impl.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tesmir::node {

namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

std::expected<pthread_t, std::string> start_thread(const char* name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t t{};
  auto* fn = new std::function<void()>(std::move(body));
  if (rc == 0) rc = pthread_create(&t, &attr, thread_main, fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete fn;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  // A name per kind of thread: what a look at the process's threads tells apart.
  (void)pthread_setname_np(t, name);
  return t;
}

void run_context(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A task that throws is a broken invariant: end the process at once.
      std::terminate();
    }
  }
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space), period_text = text.substr(space + 1);
  if (quota_text == "max") return std::nullopt;
  const auto quota = whole_number(quota_text), period = whole_number(period_text);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const auto nl = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, nl);
    // The unified hierarchy's line has hierarchy 0 and no controllers.
    if (line.starts_with("0::/")) {
      std::string path(line.substr(3));
      // A path that climbs out of the hierarchy names no cgroup of it.
      if (path.find("/..") != std::string::npos) return std::nullopt;
      return path;
    }
    if (nl == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

unsigned usable_cpus() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  // A quota on the process's cgroup, or on any above it, caps what its threads get in all.
  if (const auto self = read_small_file("/proc/self/cgroup")) {
    if (auto path = cgroup_v2_path(*self)) {
      for (;;) {
        if (const auto max = read_small_file("/sys/fs/cgroup" + (*path == "/" ? std::string() : *path) + "/cpu.max"))
          if (const auto limit = cpu_max_limit(*max); limit && (n == 0 || *limit < n)) n = *limit;
        if (*path == "/") break;
        const auto slash = path->rfind('/');
        path->resize(slash == 0 ? 1 : slash);
      }
    }
  }
  return std::max(n, 1u);
}

void OutsideEnds::say_ended(std::size_t k) {
  std::lock_guard l(mu);
  ended[k] = true;
  cv.notify_all();
}

bool Lane::post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  job = nullptr;  // outside the lock: its destruction may wake a waiter
  return false;
}

void Lane::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      std::terminate();
    }
  }
}

void Lane::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  dropped.clear();
  if (started) pthread_join(thread, nullptr);
  started = false;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  auto impl = std::make_unique<Impl>();
  impl->workers_guard.emplace(impl->workers.get_executor());
  impl->blocking_guard.emplace(impl->blocking.get_executor());
  impl->outside_guard.emplace(impl->outside.get_executor());
  const unsigned n = workers != 0 ? workers : usable_cpus();
  impl->worker_count = n;
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  Impl& i = *rt->impl_;
  auto fail = [&](std::string why) -> std::unexpected<std::string> {
    rt->shutdown();
    return std::unexpected("starting a runtime thread: " + why);
  };
  for (unsigned k = 0; k < n; ++k) {
    auto t = start_thread("tesmir-worker", [&io = i.workers] { run_context(io); });
    if (!t) return fail(t.error());
    i.store_threads.push_back(*t);
  }
  // The blocking pool: enough threads for the few blocking jobs the node hands off.
  for (unsigned k = 0; k < 4; ++k) {
    auto t = start_thread("tesmir-blocking", [&io = i.blocking] { run_context(io); });
    if (!t) return fail(t.error());
    i.store_threads.push_back(*t);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    {
      std::lock_guard l(i.outside_ends->mu);
      i.outside_ends->ended.push_back(false);
    }
    auto t = start_thread("tesmir-outside", [&io = i.outside, ends = i.outside_ends, k] {
      run_context(io);
      ends->say_ended(k);
    });
    if (!t) {
      // Never started: nothing to wait for, nor to join.
      std::lock_guard l(i.outside_ends->mu);
      i.outside_ends->ended.pop_back();
      return fail(t.error());
    }
    i.outside_threads.push_back(*t);
  }
  // Each lane lowers its own thread once, as it starts: a thread may always lower itself, but
  // raising it back takes a privilege the node need not have, so no thread ever switches.
  for (auto [lane, name] : {std::pair{&i.walks, "tesmir-walks"}, std::pair{&i.saves, "tesmir-keeps"}}) {
    auto t = start_thread(name, [lane] {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowPriorityNice);
      lane->run();
    });
    if (!t) return fail(t.error());
    lane->thread = *t;
    lane->started = true;
  }
  return rt;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  shutdown();
  // A thread left behind keeps its context; every other one goes now, and with it the tasks
  // still pending and whatever they held (the store among them).
  if (impl_ && impl_->abandoned) {
    [[maybe_unused]] asio::io_context* kept = impl_->outside_owned.release();
#if defined(__SANITIZE_ADDRESS__)
    // Kept on purpose, for as long as the process lives: not a leak to report.
    __lsan_ignore_object(kept);
#endif
  }
}

bool Runtime::left_threads_behind() const { return impl_ && impl_->abandoned; }

unsigned Runtime::worker_count() const { return impl_ ? impl_->worker_count : 0; }

const std::atomic<bool>& Runtime::stop_flag() const { return impl_->stop; }

void Runtime::note_walk_stopped() {
  if (impl_) impl_->walks_stopped.fetch_add(1, std::memory_order_relaxed);
}

StoreWorkEnded Runtime::end_store_work() {
  if (!impl_) return {};
  Impl& i = *impl_;
  std::lock_guard l(i.end_mu);
  if (i.ended) return *i.ended;
  const auto start = std::chrono::steady_clock::now();
  i.stop.store(true);
  i.stopped.store(true);
  StoreWorkEnded e;
  // The lanes first: a worker or a blocking job may wait for a lane's job, and learns from
  // its destruction, unrun, that it will not come.
  i.walks.close();
  i.saves.close();
  e.lanes_ms = ms_since(start);
  i.workers_guard.reset();
  i.blocking_guard.reset();
  i.workers.stop();
  i.blocking.stop();
  // No bound: every one of these may be reading or writing the store, and the store must not
  // be closed, nor the process end, under a thread still in it.
  for (pthread_t t : i.store_threads) pthread_join(t, nullptr);
  i.store_threads.clear();
  e.joined_ms = ms_since(start);
  e.walks_stopped = i.walks_stopped.load();
  i.ended = e;
  return e;
}

void Runtime::shutdown() {
  if (!impl_) return;
  end_store_work();
  Impl& i = *impl_;
  if (i.shut) return;
  i.shut = true;
  i.outside_guard.reset();
  i.outside.stop();
  // What runs there never touches the store and may never return (a DHT start that hangs on
  // the network): two seconds on the monotonic clock (a wall clock that is stepped, or set by
  // a test, would make the bound endless, or nothing), then it is left behind. A thread that
  // said it ended has nothing left but to return, so its join is short.
  std::vector<bool> ended;
  {
    OutsideEnds& ends = *i.outside_ends;
    std::unique_lock l(ends.mu);
    ends.cv.wait_until(l, std::chrono::steady_clock::now() + std::chrono::seconds(2), [&] {
      return std::all_of(ends.ended.begin(), ends.ended.end(), [](bool e) { return e; });
    });
    ended = ends.ended;
  }
  for (std::size_t k = 0; k < i.outside_threads.size(); ++k) {
    if (ended[k]) {
      pthread_join(i.outside_threads[k], nullptr);
    } else {
      pthread_detach(i.outside_threads[k]);
      i.abandoned = true;
    }
  }
  i.outside_threads.clear();
}

bool Runtime::post_low_priority(std::function<void()> job) { return impl_ && impl_->walks.post(std::move(job)); }

bool Runtime::post_save(std::function<void()> job) { return impl_ && impl_->saves.post(std::move(job)); }

namespace {
// One parallel run: pieces are claimed by counter, by the caller and by helpers alike. A
// helper that starts after every piece was claimed returns without touching the job, which
// may be gone by then.
struct ParallelRun {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* job = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;

  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      (*job)(i);
      if (done.fetch_add(1) + 1 == n) {
        std::lock_guard l(mu);
        cv.notify_all();
      }
    }
  }
};
}  // namespace

ParallelFor Runtime::parallel_for() {
  return [impl = impl_.get()](std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n <= 1 || impl->stopped) return serial_for(n, job);
    auto run = std::make_shared<ParallelRun>();
    run->n = n;
    run->job = &job;
    for (std::size_t k = 1; k < n; ++k) asio::post(impl->workers, [run] { run->work(); });
    run->work();
    std::unique_lock l(run->mu);
    run->cv.wait(l, [&] { return run->done.load() == n; });
  };
}

}  // namespace tesmir::node
