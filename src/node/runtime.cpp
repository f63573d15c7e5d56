#include "node/runtime.hpp"

#include <atomic>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "node/runtime_impl.hpp"

namespace tesmir::node {

namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

std::expected<pthread_t, std::string> start_thread(std::function<void()> body) {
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

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  auto impl = std::make_unique<Impl>();
  impl->workers_guard.emplace(impl->workers.get_executor());
  impl->blocking_guard.emplace(impl->blocking.get_executor());
  impl->low_priority_guard.emplace(impl->low_priority.get_executor());
  unsigned n = workers != 0 ? workers : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  Impl& i = *rt->impl_;
  auto fail = [&](std::string why) -> std::unexpected<std::string> {
    rt->shutdown();
    return std::unexpected("starting a runtime thread: " + why);
  };
  for (unsigned k = 0; k < n; ++k) {
    auto t = start_thread([&io = i.workers] { run_context(io); });
    if (!t) return fail(t.error());
    i.threads.push_back(*t);
  }
  // The blocking pool: enough threads for the few blocking jobs the node hands off.
  for (unsigned k = 0; k < 4; ++k) {
    auto t = start_thread([&io = i.blocking] { run_context(io); });
    if (!t) return fail(t.error());
    i.threads.push_back(*t);
  }
  // The lane lowers its own thread once, as it starts: a thread may always lower itself, but
  // raising it back takes a privilege the node need not have, so no thread ever switches.
  auto lane = start_thread([&io = i.low_priority] {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowPriorityNice);
    run_context(io);
  });
  if (!lane) return fail(lane.error());
  i.threads.push_back(*lane);
  return rt;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  shutdown();
  // Contexts that a left-behind thread may still touch are not destroyed.
  if (impl_ && impl_->abandoned) (void)impl_.release();
}

void Runtime::shutdown() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->workers_guard.reset();
  impl_->blocking_guard.reset();
  impl_->low_priority_guard.reset();
  impl_->workers.stop();
  impl_->blocking.stop();
  impl_->low_priority.stop();
  // The two seconds are measured on the monotonic clock: a wall clock that is stepped (or
  // set by a test) would make the bound endless, or nothing.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 2;
  for (pthread_t t : impl_->threads) {
    if (pthread_clockjoin_np(t, nullptr, CLOCK_MONOTONIC, &deadline) != 0) {
      pthread_detach(t);
      impl_->abandoned = true;
    }
  }
  impl_->threads.clear();
}

bool Runtime::post_low_priority(std::function<void()> job) {
  if (!impl_ || impl_->stopped) return false;
  asio::post(impl_->low_priority, std::move(job));
  return true;
}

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
