// The enforced-meta digest resumed from the first chunk written since the last one, against
// the full pass over the whole text: random histories of every kind of write on the text
// itself, then through the store with brackets rolled back, a restart and a child process
// killed in the middle of a bracket; the cases that must hash from byte 0; and a key written
// often beside a value larger than a chunk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "crypto/sha.hpp"
#include "state/db.hpp"
#include "state/db_impl.hpp"
#include "state/db_test_util.hpp"
#include "state/records/account.hpp"
#include "state/state_root_recomputed.hpp"
#include "support/self_child.hpp"

namespace tesmir::state {
namespace {
namespace digest_resume_cases {

using namespace dbtest;

Bytes key_of(std::uint32_t n) {
  // Keys of several lengths sharing prefixes, so that a proper prefix sorts first.
  std::string k = "rl:tx:" + std::to_string(n);
  if (n % 7 == 0) k.push_back('\0');
  return Bytes(k.begin(), k.end());
}

// A value for a random write: the same length as the present one, a little shorter or
// longer, empty, ordinary, or now and then one larger than a chunk.
Bytes value_for(std::mt19937& rng, const std::map<Bytes, Bytes>& ref, const Bytes& k) {
  const auto it = ref.find(k);
  const std::size_t now = it == ref.end() ? 20 : it->second.size();
  const auto fill = static_cast<std::uint8_t>(rng());
  switch (rng() % 8) {
    case 0: case 1: case 2: return Bytes(now, fill);
    case 3: return Bytes(now > 3 ? now - 1 - rng() % 3 : 0, fill);
    case 4: return Bytes(now + 1 + rng() % 40, fill);
    case 5: return Bytes{};
    case 6: return rng() % 30 == 0 ? Bytes(MetaText::kSplitAt + rng() % 200'000, fill) : Bytes(rng() % 3000, fill);
    default: return Bytes(1 + rng() % 60, fill);
  }
}

// Random writes on a text of many chunks, with snapshots held now and then while it is
// written, and now and then a run of neighbouring keys removed so that chunks merge: after
// every write the resumed digest equals the full pass, and often the digest of the text laid
// out from the map. Most digests resume; the text stays well formed and the snapshots held
// keep the bytes they were taken with.
TEST(DigestResumeMetaText, EveryDigestOfARandomHistoryEqualsTheFullPass) {
  for (std::uint32_t seed : {7u, 78u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<Bytes, Bytes> ref;
    for (std::uint32_t n = 0; n < 5000; ++n) ref[key_of(n * 4 + 1)] = Bytes(1 + n % 50, static_cast<std::uint8_t>(n));
    ref[key_of(9001)] = Bytes(300'000, 0x11);  // a large value among them from the load on
    MetaText text;
    for (const auto& [k, val] : ref) text.append_sorted(k, val);
    // Snapshots held while the text is written, each with its digest when it was taken.
    std::vector<std::pair<MetaText::Snapshot, Bytes32>> held;
    auto held_stand = [&held] {
      for (const auto& [snap, then] : held)
        if (snap.digest() != then) return false;
      return true;
    };
    MetaText::DigestResume resume;
    std::size_t resumed = 0, steps = 0;
    for (int step = 0; step < 2000; ++step, ++steps) {
      const unsigned op = rng() % 20;
      // Mostly overwrites of present keys, as a running node's windows are.
      const Bytes k = op < 12 && !ref.empty() ? std::next(ref.begin(), rng() % ref.size())->first
                                              : key_of(rng() % 24000);
      if (op == 19 && step % 16 == 0) {
        // A run of neighbouring keys removed: what is left of a chunk drops under the merge
        // size and joins a neighbour.
        auto it = ref.find(k);
        if (it == ref.end()) it = ref.lower_bound(k);
        for (std::size_t left = 150 + rng() % 700; left > 0 && it != ref.end(); --left) {
          text.remove(it->first);
          it = ref.erase(it);
        }
        ASSERT_TRUE(text.well_formed()) << "step " << step;
        ASSERT_TRUE(held_stand()) << "step " << step;
        ASSERT_EQ(text.snapshot().digest(), crypto::sha256(recomputed::meta_text(ref))) << "step " << step;
      } else if (op >= 17) {
        text.remove(k);
        ref.erase(k);
      } else {
        const Bytes val = value_for(rng, ref, k);
        text.put(k, val);
        ref[k] = val;
      }
      if (rng() % 5 == 0) {
        MetaText::Snapshot snap = text.snapshot();
        const Bytes32 then = snap.digest();
        held.emplace_back(std::move(snap), then);
      }
      if (held.size() > 3) held.erase(held.begin());
      const MetaText::Snapshot now = text.snapshot();
      MetaText::ResumedAt at;
      const Bytes32 got = now.digest_resumed(resume, &at);
      ASSERT_EQ(got, now.digest()) << "step " << step;
      // The text's own digest, from the first chunk written since its last one.
      ASSERT_EQ(text.digest(), got) << "step " << step;
      if (at.byte > 0) ++resumed;
      if (step % 151 == 0) {
        ASSERT_TRUE(text.well_formed()) << "step " << step;
        ASSERT_TRUE(held_stand()) << "step " << step;
        ASSERT_EQ(got, crypto::sha256(recomputed::meta_text(ref))) << "step " << step;
      }
    }
    // The text's own digest resumes as well.
    ASSERT_EQ(text.digest(), crypto::sha256(recomputed::meta_text(ref)));
    text.put(ref.rbegin()->first, Bytes(ref.rbegin()->second.size(), 0xEE));
    ref.rbegin()->second.assign(ref.rbegin()->second.size(), 0xEE);
    ASSERT_EQ(text.digest(), crypto::sha256(recomputed::meta_text(ref)));
    // Overwrites are most of the history; each of them resumes unless it fell in the first chunk.
    EXPECT_GT(resumed, steps / 3);
  }
}

// Each case writes once after a digest and says whether the next one must start from byte 0.
TEST(DigestResumeMetaText, AMovedCountOrStatesOfAnotherTextHashFromByteZero) {
  auto loaded = [](std::uint8_t fill) {
    auto t = std::make_unique<MetaText>();
    for (std::uint32_t n = 0; n < 4000; ++n) t->append_sorted(key_of(n * 2), Bytes(30, fill));
    return t;
  };
  const Bytes last = key_of(3999 * 2), first = key_of(0);
  struct Case {
    const char* name;
    std::function<void(MetaText&)> write;
    bool from_zero;
  };
  const std::vector<Case> cases = {
      {"a key added", [](MetaText& t) { t.put(key_of(1), Bytes(4, 1)); }, true},
      {"a key removed", [&](MetaText& t) { t.remove(last); }, true},
      {"the last value overwritten, same length", [&](MetaText& t) { t.put(last, Bytes(30, 9)); }, false},
      {"the last value made longer", [&](MetaText& t) { t.put(last, Bytes(90, 9)); }, false},
      {"the first value overwritten", [&](MetaText& t) { t.put(first, Bytes(30, 9)); }, true},
      {"an absent key removed", [](MetaText& t) { t.remove(key_of(1)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = loaded(0x22);
    MetaText::DigestResume resume;
    ASSERT_EQ(text->snapshot().digest_resumed(resume), text->snapshot().digest());
    c.write(*text);
    const auto snap = text->snapshot();
    MetaText::ResumedAt at;
    EXPECT_EQ(snap.digest_resumed(resume, &at), snap.digest());
    EXPECT_EQ(at.byte == 0, c.from_zero) << "resumed at byte " << at.byte;
    if (!c.from_zero) {
      EXPECT_GT(at.chunk, 0u);
    }
  }
  // Nothing written: nothing hashed.
  {
    auto text = loaded(0x22);
    MetaText::DigestResume resume;
    const auto snap = text->snapshot();
    snap.digest_resumed(resume);
    MetaText::ResumedAt at;
    EXPECT_EQ(snap.digest_resumed(resume, &at), snap.digest());
    EXPECT_EQ(at.byte, text->text_size());
  }
  // The states of another text of the same count and layout: no stamp matches, byte 0.
  {
    auto a = loaded(0x22), b = loaded(0x33);
    MetaText::DigestResume resume;
    a->snapshot().digest_resumed(resume);
    ASSERT_EQ(a->count(), b->count());
    ASSERT_EQ(a->chunk_count(), b->chunk_count());
    MetaText::ResumedAt at;
    EXPECT_EQ(b->snapshot().digest_resumed(resume, &at), b->snapshot().digest());
    EXPECT_EQ(at.byte, 0u);
    EXPECT_NE(b->snapshot().digest(), a->snapshot().digest());
  }
  // States cut short or emptied: byte 0.
  {
    auto text = loaded(0x22);
    MetaText::DigestResume resume;
    text->snapshot().digest_resumed(resume);
    resume.before.pop_back();
    MetaText::ResumedAt at;
    EXPECT_EQ(text->snapshot().digest_resumed(resume, &at), text->snapshot().digest());
    EXPECT_EQ(at.byte, 0u);
  }
}

// The text's own digest takes only the chunks from the first one written since its last
// digest and resumes there: each case writes after a digest, in the ways that move, cut, join
// or share chunks before the one written last, and the next digest equals the full pass,
// resumes or hashes from byte 0 as the case says, and the one after a further write too.
TEST(DigestResumeMetaText, TheTextsOwnDigestStartsAtTheFirstChunkWrittenSinceItsLast) {
  std::vector<Bytes> keys;  // in the text's order
  {
    std::set<Bytes> sorted;
    for (std::uint32_t n = 0; n < 8000; ++n) sorted.insert(key_of(n * 2));
    keys.assign(sorted.begin(), sorted.end());
  }
  auto loaded = [&keys](std::uint8_t fill) {
    auto t = std::make_unique<MetaText>();
    for (const auto& k : keys) t->append_sorted(k, Bytes(100, fill));
    return t;
  };
  const Bytes last = keys.back(), mid = keys[4000];
  std::vector<MetaText::Snapshot> held;  // other readers' snapshots, kept to the end
  bool added_after_last = false;
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<MetaText>&)> write;
    bool from_zero;
  };
  const std::vector<Case> cases = {
      {"the last value overwritten", [&](auto& t) { t->put(last, Bytes(100, 9)); }, false},
      {"written while another reader holds a snapshot",
       [&](auto& t) {
         held.push_back(t->snapshot());
         t->put(mid, Bytes(100, 9));
         t->put(last, Bytes(100, 9));
       },
       false},
      {"a chunk cut in two before the one written last",
       [&](auto& t) {
         t->put(keys[1000], Bytes(MetaText::kSplitAt + 10, 9));
         t->put(last, Bytes(100, 9));
       },
       false},
      {"chunks joined before the keys added last, the count as it was",
       [&](auto& t) {
         const auto chunks = t->chunk_count();
         for (std::size_t n = 1000; n < 1300; ++n) t->remove(keys[n]);
         ASSERT_LT(t->chunk_count(), chunks);
         for (int n = 0; n < 300; ++n) {
           Bytes k = last;
           k.push_back(static_cast<std::uint8_t>(1 + n / 200));
           k.push_back(static_cast<std::uint8_t>(n % 200));
           t->put(k, Bytes(100, 9));
         }
         added_after_last = true;
       },
       false},
      {"the text moved into another",
       [&](auto& t) {
         auto moved = std::make_unique<MetaText>(std::move(*t));
         t = std::move(moved);
         t->put(last, Bytes(100, 9));
       },
       false},
      {"two digests side by side, the later one's states kept",
       [&](auto& t) {
         auto first = t->take_resume();
         ASSERT_TRUE(first);
         const auto a = t->snapshot_for_digest(first.get());
         t->put(mid, Bytes(100, 9));
         auto second = std::make_unique<MetaText::DigestResume>();
         const auto b = t->snapshot_for_digest(second.get());
         EXPECT_EQ(b.digest_resumed(*second), b.digest());
         a.digest_resumed(*first);
         t->keep_resume(std::move(second));
         t->keep_resume(std::move(first));  // older: not kept
         t->put(last, Bytes(100, 9));
       },
       false},
      {"the states of another text handed over",
       [&](auto& t) {
         auto other = loaded(0x33);
         other->digest();
         t->keep_resume(other->take_resume());
         t->put(last, Bytes(100, 9));
       },
       true},
      {"a key added", [&](auto& t) { t->put(key_of(7999 * 2 + 1), Bytes(100, 9)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = loaded(0x22);
    ASSERT_TRUE(text->well_formed());
    text->digest();
    c.write(text);
    MetaText::ResumedAt at;
    const Bytes32 got = text->digest(&at);
    EXPECT_EQ(got, text->snapshot().digest());
    EXPECT_EQ(got, crypto::sha256(text->flat_text()));
    EXPECT_EQ(at.byte == 0, c.from_zero) << "resumed at byte " << at.byte;
    EXPECT_TRUE(text->well_formed());
    // The states kept by that digest serve the next one.
    text->put(last, Bytes(100, 7));
    EXPECT_EQ(text->digest(&at), text->snapshot().digest());
    // Where keys were added after it, `last` no longer sorts last.
    if (!added_after_last) {
      EXPECT_EQ(at.chunk, text->chunk_count() - 1);
    }
    added_after_last = false;
  }
  for (const auto& snap : held) EXPECT_EQ(snap.digest(), crypto::sha256(loaded(0x22)->flat_text()));
}

// A key written again and again beside a value larger than a chunk, with a snapshot held at
// every write (a digest in progress): the large value is never copied, whether it came with
// the load or was written later, and stands in a chunk of its own.
TEST(DigestResumeMetaText, AHotKeyBesideALargeValueCopiesOnlyItsOwnChunk) {
  constexpr std::size_t kLarge = 1 << 20;
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "large value loaded" : "large value written");
    std::map<Bytes, Bytes> ref;
    for (std::uint32_t n = 0; n < 300; ++n) ref[key_of(n * 2)] = Bytes(40, 1);
    const Bytes hot = key_of(301), large = key_of(303);
    ref[hot] = Bytes(16, 2);
    if (loaded) ref[large] = Bytes(kLarge, 3);
    MetaText text;
    for (const auto& [k, val] : ref) text.append_sorted(k, val);
    if (!loaded) {
      text.put(large, Bytes(kLarge, 3));
      ref[large] = Bytes(kLarge, 3);
    }
    ASSERT_TRUE(text.well_formed());
    const std::uint64_t before = text.copied_bytes();
    constexpr int kWrites = 40;
    for (int i = 0; i < kWrites; ++i) {
      const MetaText::Snapshot held = text.snapshot();
      ref[hot] = Bytes(16, static_cast<std::uint8_t>(i));
      text.put(hot, ref[hot]);
    }
    EXPECT_LE(text.copied_bytes() - before, std::uint64_t{kWrites} * MetaText::kSplitAt);
    EXPECT_TRUE(text.well_formed());
    EXPECT_EQ(text.digest(), crypto::sha256(recomputed::meta_text(ref)));
  }
}

// ------------------------------------------------------------------ through the store

records::Account account(std::uint32_t n, Balance balance) {
  records::Account a;
  for (int i = 0; i < 4; ++i) a.account_id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  a.account_id.bytes[31] = 0x78;
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{Bytes(64, static_cast<std::uint8_t>(n))};
  return a;
}

std::string meta_key(std::uint32_t n) { return "rl:tx:" + std::to_string(n); }

// One transaction's worth of random writes: mostly overwrites of present windows, of every
// size, and now and then new keys, deletions, a large value, an account.
void random_bracket(StateDb& db, std::mt19937& rng, std::map<std::string, std::size_t>& sizes) {
  const int writes = 1 + static_cast<int>(rng() % 3);
  for (int w = 0; w < writes; ++w) {
    const unsigned op = rng() % 40;
    if (op < 36 && !sizes.empty()) {
      auto it = std::next(sizes.begin(), rng() % sizes.size());
      const std::size_t len = op < 18 ? it->second : rng() % 200;
      ASSERT_TRUE(db.put_meta(it->first, Bytes(len, static_cast<std::uint8_t>(rng()))));
      it->second = len;
    } else if (op < 38) {
      const std::string k = meta_key(rng() % 50'000);
      const std::size_t len = rng() % 40 == 0 ? MetaText::kSplitAt + rng() % 100'000 : rng() % 80;
      ASSERT_TRUE(db.put_meta(k, Bytes(len, static_cast<std::uint8_t>(rng()))));
      sizes[k] = len;
    } else if (!sizes.empty()) {
      auto it = std::next(sizes.begin(), rng() % sizes.size());
      ASSERT_TRUE(db.remove_meta(it->first));
      sizes.erase(it);
    }
  }
  // The chain time, near the head of the text, rises in some transactions only.
  if (rng() % 4 == 0) {
    ASSERT_TRUE(db.put_meta("chain_time_high_water", Bytes(8, static_cast<std::uint8_t>(rng()))));
  }
  if (rng() % 3 == 0) {
    ASSERT_TRUE(db.put_account(account(rng() % 40, 1000 + rng() % 100)));
  }
}

// The child's half of the kill below, run only as its child (this binary started afresh, so
// that no lock or thread of the parent's stores comes with it): it opens the store, runs
// brackets with their roots and kills itself with SIGKILL at a random store operation, most
// likely in the middle of a bracket.
constexpr const char* kKillDirEnv = "TESMIR_DIGEST_RESUME_KILL_DIR";
constexpr const char* kKillSeedEnv = "TESMIR_DIGEST_RESUME_KILL_SEED";

TEST(DigestResumeStoreChild, DISABLED_RunsBracketsUntilKilled) {
  const char* dir = std::getenv(kKillDirEnv);
  const char* seed = std::getenv(kKillSeedEnv);
  if (!dir || !seed) GTEST_SKIP() << "run only as the kill's child";
  auto db = StateDb::open(dir);
  if (!db) _exit(2);
  std::mt19937 rng(static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)));
  std::size_t n = 0;
  const std::size_t kill_at = 20 + rng() % 300;
  (*db)->set_store_fault({[&](StoreFault::Op, std::optional<Tree>, ByteView) -> std::optional<std::string> {
    if (n++ == kill_at) raise(SIGKILL);
    return std::nullopt;
  }});
  std::map<std::string, std::size_t> sizes;
  for (std::uint32_t k = 0; k < 200; ++k) sizes[meta_key(k * 97)] = 10;
  for (;;) {
    if (!(*db)->begin_atomic()) _exit(3);
    random_bracket(**db, rng, sizes);
    if (::testing::Test::HasFailure()) _exit(6);
    if (!(*db)->compute_state_root()) _exit(4);
    if (!(*db)->commit_atomic()) _exit(5);
  }
}

void run_and_kill(const fs::path& dir, std::uint32_t seed) {
  const pid_t pid = tesmir::test::spawn_self_on("DigestResumeStoreChild.DISABLED_RunsBracketsUntilKilled",
                                                {{kKillDirEnv, dir.string()}, {kKillSeedEnv, std::to_string(seed)}});
  ASSERT_GT(pid, 0) << "the child could not be started";
  const auto status = tesmir::test::wait_self_child(pid, std::chrono::minutes(5));
  ASSERT_TRUE(status) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "child exited with " << WEXITSTATUS(*status);
  ASSERT_EQ(WTERMSIG(*status), SIGKILL);
}

// Brackets committed and rolled back at random, a restart and a kill in the middle: every
// state root, taken inside the brackets and after them, equals one recomputed from a scan of
// the store with the full pass over the meta text, and many of them resumed.
TEST(DigestResumeStore, EveryRootOfARandomHistoryWithRollbacksARestartAndAKillIsTheFullPass) {
  TempDir tmp;
  std::map<std::string, std::size_t> sizes;
  {
    auto db = open_ok(tmp.path);
    for (std::uint32_t n = 0; n < 40; ++n) ASSERT_TRUE(db->put_account(account(n, 1000)));
    for (std::uint32_t k = 0; k < 6000; ++k) {
      sizes[meta_key(k * 7)] = 12 + k % 30;
      ASSERT_TRUE(db->put_meta(meta_key(k * 7), Bytes(12 + k % 30, 0x40)));
    }
  }
  std::mt19937 rng(7878);
  StateDb::MetaDigestPasses passes;
  auto run = [&](StateDb& db, int brackets) {
    for (int i = 0; i < brackets; ++i) {
      SCOPED_TRACE("bracket " + std::to_string(i));
      const bool commit = rng() % 3 != 0;
      ASSERT_TRUE(db.begin_atomic());
      auto kept = sizes;
      random_bracket(db, rng, commit ? sizes : kept);
      const auto inside = db.compute_state_root();
      ASSERT_TRUE(inside);
      ASSERT_EQ(*inside, recomputed::state_root(db));
      ASSERT_TRUE(commit ? db.commit_atomic() : db.rollback_atomic());
      const auto after = db.compute_state_root();
      ASSERT_TRUE(after);
      ASSERT_EQ(*after, recomputed::state_root(db));
      if (commit) {
        ASSERT_EQ(*after, *inside);
      }
    }
    const auto p = db.meta_digest_passes();
    passes.full += p.full;
    passes.resumed += p.resumed;
  };
  {
    auto db = open_ok(tmp.path);
    run(*db, 150);
  }
  // A restart: the text is laid out again and its first digest is a full pass.
  {
    auto db = open_ok(tmp.path);
    ASSERT_EQ(db->compute_state_root().value(), recomputed::state_root(*db));
    EXPECT_EQ(db->meta_digest_passes().full, 1u);
    run(*db, 100);
  }
  // A kill in the middle of a bracket; the next open rolls it back.
  run_and_kill(tmp.path, 78);
  {
    auto db = open_ok(tmp.path);
    // The killed child's committed writes are the store's now.
    sizes.clear();
    const auto rows = db->scan_prefix_collect(Tree::meta, v("rl:tx:")).value();
    for (const auto& [k, val] : rows) sizes[std::string(k.begin(), k.end())] = val.size();
    run(*db, 100);
  }
  // A good share of them resumed (the rest moved the count or the head of the text).
  EXPECT_GT(passes.resumed, 60u);
}

// The reference mode hashes every digest whole and gives the same roots.
TEST(DigestResumeStore, TheFullPassModeGivesTheSameRoots) {
  TempDir a_dir, b_dir;
  auto a = open_ok(a_dir.path), b = open_ok(b_dir.path);
  b->set_meta_digest_full_pass(true);
  std::mt19937 ra(5), rb(5);
  std::map<std::string, std::size_t> sa, sb;
  for (std::uint32_t k = 0; k < 3000; ++k) {
    sa[meta_key(k * 5)] = sb[meta_key(k * 5)] = 20;
    ASSERT_TRUE(a->put_meta(meta_key(k * 5), Bytes(20, 1)));
    ASSERT_TRUE(b->put_meta(meta_key(k * 5), Bytes(20, 1)));
  }
  for (int i = 0; i < 60; ++i) {
    random_bracket(*a, ra, sa);
    random_bracket(*b, rb, sb);
    ASSERT_EQ(a->compute_state_root().value(), b->compute_state_root().value()) << i;
  }
  EXPECT_EQ(b->meta_digest_passes().resumed, 0u);
  EXPECT_GT(a->meta_digest_passes().resumed, 0u);
}

}  // namespace digest_resume_cases
}  // namespace
}  // namespace tesmir::state
