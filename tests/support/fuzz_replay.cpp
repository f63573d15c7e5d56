// A main() for a fuzz target built without libFuzzer: it replays the seed files it is given,
// then feeds the target inputs made by a seeded random mutation of those seeds, until a
// run count or a time budget is spent. The target is the usual
// LLVMFuzzerTestOneInput; it signals a fault by aborting (or by a sanitizer's report), and
// the input it was running is then written beside the seed that started the run so the
// fault can be replayed:
//
//   target [-runs=N] [-max_total_time=S] [-max_len=N] [-seed=N] [-artifact_prefix=P] SEED...
//
// A SEED is a file or a directory of files. -runs bounds the mutated inputs (0: replay the
// seeds only); with neither bound there are 10,000. With no -seed the run draws one and
// prints it; a run is repeated exactly by its seed and the same seed files (up to the point
// where a time budget ends it).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Set by the sanitizer runtimes when they are linked: called before a report ends the run.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Bytes = std::string;

struct Options {
  std::optional<std::uint64_t> runs;  // none: no bound but the time
  double max_total_time = 0;
  std::size_t max_len = 4096;
  std::uint64_t seed = 0;
  bool seeded = false;
  std::string artifact_prefix = "./";
  std::vector<std::filesystem::path> seeds;
};

// What is running now, for the fault handlers: they may only call async-signal-safe
// functions, so the path is made before the run starts.
const Bytes* g_current = nullptr;
char g_artifact[4096] = {};

void write_current() {
  if (g_current == nullptr || g_artifact[0] == '\0') return;
  const int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char kNote[] = "\n==fuzz-replay== the input that failed was written to ";
  (void)!::write(2, kNote, sizeof kNote - 1);
  (void)!::write(2, g_artifact, std::strlen(g_artifact));
  (void)!::write(2, "\n", 1);
}

void on_fault(int sig) {
  write_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool parse_flag(std::string_view arg, std::string_view name, std::string_view& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::string_view v;
    const std::string text(a);
    if (parse_flag(a, "-runs", v)) o.runs = std::strtoull(std::string(v).c_str(), nullptr, 10);
    else if (parse_flag(a, "-max_total_time", v)) o.max_total_time = std::strtod(std::string(v).c_str(), nullptr);
    else if (parse_flag(a, "-max_len", v)) o.max_len = std::strtoull(std::string(v).c_str(), nullptr, 10);
    else if (parse_flag(a, "-seed", v)) {
      o.seed = std::strtoull(std::string(v).c_str(), nullptr, 10);
      o.seeded = true;
    } else if (parse_flag(a, "-artifact_prefix", v)) {
      o.artifact_prefix = std::string(v);
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return false;
    } else {
      o.seeds.emplace_back(text);
    }
  }
  return true;
}

std::vector<Bytes> read_seeds(const std::vector<std::filesystem::path>& roots, std::size_t max_len) {
  std::vector<std::filesystem::path> files;
  for (const auto& root : roots) {
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(root, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path());
    } else {
      files.push_back(root);
    }
  }
  // The order of a directory listing is the file system's: sorted, a seed means one run.
  std::sort(files.begin(), files.end());
  std::vector<Bytes> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      std::exit(2);
    }
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() > max_len) b.resize(max_len);
    out.push_back(std::move(b));
  }
  return out;
}

// Pieces that mean something to text decoders: JSON punctuation and literals, escapes,
// numbers at the edges of the integer kinds, and bytes that no UTF-8 text holds.
constexpr std::string_view kTokens[] = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", "\\u", "\\ud800", "\\u0000", "null", "true", "false",
    "0", "-0", "-1", "1e999", "1.5", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
    "340282366920938463463374607431768211456", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    "\"jsonrpc\":\"2.0\"", "\"id\":", "\"method\":", "\"params\":", "\"auth_token\":",
};

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(std::max<std::size_t>(max_len, 1)) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Bytes random_input() {
    Bytes b(below(std::min<std::size_t>(max_len_, 256) + 1), '\0');
    for (char& c : b) c = static_cast<char>(below(256));
    return b;
  }

  // One to eight edits of `b`, another pool entry spliced in now and then.
  void mutate(Bytes& b, const std::vector<Bytes>& pool) {
    for (std::size_t i = 0, n = 1 + below(8); i < n; ++i) edit(b, pool);
    if (b.size() > max_len_) b.resize(max_len_);
  }

 private:
  void edit(Bytes& b, const std::vector<Bytes>& pool) {
    switch (below(9)) {
      case 0:
        if (!b.empty()) b[below(b.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!b.empty()) b[below(b.size())] = static_cast<char>(below(256));
        break;
      case 2: {  // a few random bytes inserted
        Bytes ins(1 + below(8), '\0');
        for (char& c : ins) c = static_cast<char>(below(256));
        b.insert(below(b.size() + 1), ins);
        break;
      }
      case 3:
        if (!b.empty()) {
          const std::size_t at = below(b.size());
          b.erase(at, 1 + below(std::min<std::size_t>(b.size() - at, 64)));
        }
        break;
      case 4:  // a stretch repeated in place
        if (!b.empty()) {
          const std::size_t at = below(b.size());
          const Bytes piece = b.substr(at, 1 + below(std::min<std::size_t>(b.size() - at, 64)));
          for (std::size_t k = 0, n = 1 + below(16); k < n && b.size() < max_len_; ++k) b.insert(at, piece);
        }
        break;
      case 5:
      case 6: {
        const std::string_view t = kTokens[below(std::size(kTokens))];
        b.insert(below(b.size() + 1), t.data(), t.size());
        break;
      }
      case 7:  // a stretch of another entry in place of the tail
        if (!pool.empty()) {
          const Bytes& other = pool[below(pool.size())];
          const std::size_t from = below(other.size() + 1);
          b.resize(below(b.size() + 1));
          b.append(other, from, below(other.size() - from + 1));
        }
        break;
      default:  // a byte that selects a branch at the front, where choices are drawn
        if (!b.empty()) b[below(std::min<std::size_t>(b.size(), 8))] = static_cast<char>(below(256));
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
};

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  if (!o.seeded) o.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  if (!o.runs && o.max_total_time <= 0) o.runs = 10000;

  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fault);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(write_current);

  std::vector<Bytes> pool = read_seeds(o.seeds, o.max_len);
  std::fprintf(stderr, "==fuzz-replay== seed %llu, %zu seed inputs, max_len %zu\n",
               static_cast<unsigned long long>(o.seed), pool.size(), o.max_len);

  const auto start = std::chrono::steady_clock::now();
  auto run = [&](const Bytes& input, const std::string& name) {
    const std::string path = o.artifact_prefix + name;
    std::snprintf(g_artifact, sizeof g_artifact, "%s", path.c_str());
    g_current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    g_current = nullptr;
  };

  for (std::size_t i = 0; i < pool.size(); ++i) run(pool[i], "crash-seed-" + std::to_string(i));
  const Bytes empty;
  run(empty, "crash-empty");

  // Entries that were mutated stay in the pool (up to a bound) so that edits pile up over
  // several generations; the seeds themselves are never replaced.
  const std::size_t seeds = pool.size();
  constexpr std::size_t kPoolBound = 512;
  Mutator m(o.seed, o.max_len);
  std::uint64_t done = 0;
  const std::string tag = "crash-" + hex64(o.seed) + "-";
  for (;; ++done) {
    if (o.runs && done >= *o.runs) break;
    if (o.max_total_time > 0 && (done & 15) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.max_total_time)
      break;
    Bytes input = pool.empty() || m.below(16) == 0 ? m.random_input() : pool[m.below(pool.size())];
    m.mutate(input, pool);
    run(input, tag + std::to_string(done));
    if (m.below(8) == 0) {
      if (pool.size() < seeds + kPoolBound) pool.push_back(std::move(input));
      else pool[seeds + m.below(kPoolBound)] = std::move(input);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "==fuzz-replay== done: %zu seed inputs and %llu mutated inputs in %.1f s (seed %llu)\n",
               seeds, static_cast<unsigned long long>(done), secs, static_cast<unsigned long long>(o.seed));
  return 0;
}
