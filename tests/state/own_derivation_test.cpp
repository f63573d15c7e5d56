// What the store keeps beside its rows is only what it derives from them itself: a derived
// value equals the same function over the bytes read afresh after every kind of write (a
// journaled put, a removal, a write handed its value before, a bracket rolled back, a row
// planted by a fixture, a reopen), a derivation kept reads nothing, and neither a read that
// fails nor a pinned reader keeps anything. A handler has no way to hand the store a value to
// keep: the derivations take a function of stored bytes alone, the writes need the store
// itself, not its const face, and the view calls no member of the store.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <span>
#include <string>

#include "state/db.hpp"
#include "state/db_derived.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/verb.hpp"
#include "support/held_meta_write.hpp"

namespace tesmir::state {
namespace own_derivation_cases {
namespace {

using dbtest::b;
using dbtest::v;

constexpr std::string_view kLeft = "own derivation left";
constexpr std::string_view kRight = "own derivation right";

// Length and last byte of one value, absent as none.
struct Shape {
  bool present = false;
  std::size_t size = 0;
  std::uint8_t last = 0;
  bool operator==(const Shape&) const = default;
};
Shape shape_of(const std::optional<Bytes>& raw) {
  if (!raw) return {};
  return Shape{true, raw->size(), raw->empty() ? std::uint8_t{0} : raw->back()};
}
// The two values joined, refused when the left one begins with '!'.
Result<std::string> joined(const std::optional<Bytes>& left, const std::optional<Bytes>& right) {
  const std::string l = left ? std::string(left->begin(), left->end()) : "-";
  if (l.starts_with('!')) return fail(TesmirError::Storage("left refused"));
  return l + "|" + (right ? std::string(right->begin(), right->end()) : "-");
}

// A list of words, one value, written a word at a time.
struct Words {
  std::vector<std::string> words;
  bool operator==(const Words&) const = default;
};
Words words_of(const std::optional<Bytes>& raw) {
  Words out;
  if (!raw) return out;
  std::string cur;
  for (std::uint8_t c : *raw) {
    if (c == ' ') {
      out.words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  if (!raw->empty()) out.words.push_back(cur);
  return out;
}
// The stored bytes with the word appended (the list's encoding written afresh when the store
// holds none beside it).
Bytes append_word(Words& d, const Bytes* stored, const std::string& word) {
  Bytes out;
  if (stored) {
    out = *stored;
  } else {
    for (std::size_t i = 0; i < d.words.size(); ++i) {
      if (i) out.push_back(' ');
      out.insert(out.end(), d.words[i].begin(), d.words[i].end());
    }
  }
  if (!d.words.empty()) out.push_back(' ');
  out.insert(out.end(), word.begin(), word.end());
  d.words.push_back(word);
  return out;
}

// Breaks the edit's promise: the word is added to the list but not to the bytes.
Bytes forget_word(Words& d, const Bytes* stored, const std::string& word) {
  Bytes out = append_word(d, stored, word);
  out.resize(out.size() - word.size() - (d.words.size() > 1 ? 1 : 0));
  return out;
}

Result<std::uint64_t> rows_of_vertices(const StateDb& db) {
  std::uint64_t n = 0;
  TESMIR_TRY(db.scan_prefix(Tree::vertices, {}, [&](ByteView, ByteView) {
    ++n;
    return true;
  }));
  return n;
}

class OwnDerivationStore : public ::testing::Test {
 protected:
  void SetUp() override { db = dbtest::open_ok(dir.path); }
  void reopen() {
    db.reset();
    db = dbtest::open_ok(dir.path);
  }
  // The reads of the meta tree `run` makes.
  template <class F>
  std::size_t meta_reads(F&& run) {
    std::size_t reads = 0;
    db->set_store_fault(StoreFault({}, [&](Tree t, ByteView) -> std::optional<std::string> {
      if (t == Tree::meta) ++reads;
      return std::nullopt;
    }));
    run();
    db->set_store_fault({});
    return reads;
  }
  // Both derivations equal their functions over the bytes read now.
  void expect_exact(const std::string& at) {
    auto kept = db->decoded<&shape_of>(kLeft);
    auto fresh = db->decoded_afresh<&shape_of>(kLeft);
    ASSERT_TRUE(kept && fresh) << at;
    EXPECT_EQ(**kept, *fresh) << at;
    auto pair = db->decoded<&joined>(kLeft, kRight);
    auto pair_fresh = db->decoded_afresh<&joined>(kLeft, kRight);
    ASSERT_EQ(pair.has_value(), pair_fresh.has_value()) << at;
    if (pair) EXPECT_EQ(**pair, *pair_fresh) << at;
    else EXPECT_EQ(pair.error().message(), pair_fresh.error().message()) << at;
    // Asked again, with nothing written since, from memory alone.
    EXPECT_EQ(meta_reads([&] {
                ASSERT_TRUE(db->decoded<&shape_of>(kLeft));
                (void)db->decoded<&joined>(kLeft, kRight);
              }),
              0u)
        << at;
  }

  dbtest::TempDir dir;
  std::unique_ptr<StateDb> db;
};

TEST_F(OwnDerivationStore, ADerivedValueIsItsFunctionOverTheBytesAfterEveryKindOfWrite) {
  expect_exact("nothing stored");
  struct Step {
    const char* name;
    std::function<void(StateDb&)> write;
  };
  const std::vector<Step> steps = {
      {"a put", [](StateDb& d) { ASSERT_TRUE(d.put_meta(kLeft, v("abc"))); }},
      {"a put of the other key", [](StateDb& d) { ASSERT_TRUE(d.put_meta(kRight, v("xy"))); }},
      {"a refused value", [](StateDb& d) { ASSERT_TRUE(d.put_meta(kLeft, v("!no"))); }},
      {"a put handed its value before",
       [](StateDb& d) { ASSERT_TRUE(HeldMetaWrite(d).put(kLeft, v("abcd"), b("!no"))); }},
      {"a removal", [](StateDb& d) { ASSERT_TRUE(d.remove_meta(kRight)); }},
      {"a bracket committed",
       [](StateDb& d) {
         ASSERT_TRUE(d.begin_atomic());
         ASSERT_TRUE(d.put_meta(kLeft, v("committed")));
         ASSERT_TRUE(d.commit_atomic());
       }},
      {"a bracket rolled back",
       [](StateDb& d) {
         ASSERT_TRUE(d.begin_atomic());
         ASSERT_TRUE(d.put_meta(kLeft, v("!undone")));
         ASSERT_TRUE(d.put_meta(kRight, v("undone too")));
         // Read inside the bracket: what is kept then is of bytes the rollback takes back.
         ASSERT_TRUE(d.decoded<&shape_of>(kLeft));
         (void)d.decoded<&joined>(kLeft, kRight);
         ASSERT_TRUE(d.rollback_atomic());
       }},
      {"a row a fixture planted", [](StateDb& d) { ASSERT_TRUE(raw_store(d).insert(Tree::meta, v(kRight), v("planted"))); }},
  };
  for (const Step& s : steps) {
    s.write(*db);
    expect_exact(s.name);
  }
  reopen();
  expect_exact("reopened");
}

TEST_F(OwnDerivationStore, AReadThatFailsOrAPinnedReaderKeepsNothing) {
  ASSERT_TRUE(db->put_meta(kLeft, v("one")));
  db->set_store_fault(StoreFault({}, [](Tree t, ByteView k) -> std::optional<std::string> {
    if (t == Tree::meta && std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == kRight)
      return std::string("disk gone");
    return std::nullopt;
  }));
  EXPECT_FALSE(db->decoded<&joined>(kLeft, kRight));
  db->set_store_fault({});
  EXPECT_FALSE(db->decoded_if_derived<&joined>(kLeft, kRight));

  // A reader at a snapshot older than a write neither keeps what it derives nor is answered
  // from what was kept after.
  {
    auto pin = db->pin_snapshot();
    ASSERT_TRUE(db->put_meta(kLeft, v("!two")));
    auto old = db->decoded<&joined>(kLeft, kRight);
    ASSERT_TRUE(old);
    EXPECT_EQ(**old, "one|-");
  }
  EXPECT_FALSE(db->decoded_if_derived<&joined>(kLeft, kRight));
  auto now = db->decoded<&joined>(kLeft, kRight);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().message(), db->decoded_afresh<&joined>(kLeft, kRight).error().message());
  // The refusal is kept: it is the bytes', answered again without a read.
  EXPECT_EQ(meta_reads([&] { EXPECT_FALSE(db->decoded<&joined>(kLeft, kRight)); }), 0u);
}

TEST_F(OwnDerivationStore, ARewriteLeavesItsFunctionOverTheBytesItWrote) {
  constexpr std::string_view key = kLeft;
  const auto exact = [&](const std::string& at) {
    auto kept = db->decoded<&words_of>(key);
    auto fresh = db->decoded_afresh<&words_of>(key);
    ASSERT_TRUE(kept && fresh) << at;
    EXPECT_EQ(**kept, *fresh) << at;
  };
  ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("alpha"))));
  exact("first word");
  // The bytes the store holds beside the words go to the journal: the value is not read back.
  EXPECT_EQ(meta_reads([&] { ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("beta")))); }), 0u);
  exact("second word");
  // A reader holding the words keeps its copy as it was.
  auto held = db->decoded<&words_of>(key);
  ASSERT_TRUE(held);
  ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("gamma"))));
  EXPECT_EQ((*held)->words, (std::vector<std::string>{"alpha", "beta"}));
  exact("third word");

  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("undone"))));
  ASSERT_TRUE(db->rollback_atomic());
  exact("rolled back");
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v(key), v("planted words")));
  ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("after"))));
  exact("over a planted value");
  EXPECT_EQ((*db->decoded<&words_of>(key))->words, (std::vector<std::string>{"planted", "words", "after"}));
  ASSERT_TRUE((db->replace_meta<&words_of, &append_word>(key, std::string("whole"))));
  exact("written whole");
  EXPECT_EQ((*db->decoded<&words_of>(key))->words, (std::vector<std::string>{"whole"}));
  // A value written whole keeps no bytes beside its answer: the next rewrite's journal reads
  // the value back, once, where a rewrite's bytes go to the next one's journal unread.
  ASSERT_TRUE(db->begin_atomic());
  EXPECT_EQ(meta_reads([&] { ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("again")))); }), 1u);
  EXPECT_EQ(meta_reads([&] { ASSERT_TRUE((db->rewrite_meta<&words_of, &append_word>(key, std::string("more")))); }), 0u);
  ASSERT_TRUE(db->commit_atomic());
  exact("rewritten after a whole write");
  ASSERT_TRUE((db->replace_meta<&words_of, &append_word>(key, std::string("whole"))));
  // An edit that leaves what its bytes do not derive writes nothing, and nothing of it is kept.
  for (const bool whole : {false, true}) {
    auto broken = whole ? db->replace_meta<&words_of, &forget_word>(key, std::string("lost"))
                        : db->rewrite_meta<&words_of, &forget_word>(key, std::string("lost"));
    ASSERT_FALSE(broken) << whole;
    EXPECT_EQ(broken.error().kind(), ErrorKind::Storage) << whole;
    EXPECT_NE(broken.error().message().find(key), std::string::npos) << broken.error().message();
    EXPECT_EQ(db->get_meta(key).value(), b("whole"));
    exact("after a broken edit");
  }
  reopen();
  exact("reopened");
}

// A value derived from several keys is found again only under the same keys in the same
// places: the keys the other way round, or one of them twice, are a derivation of their own.
TEST_F(OwnDerivationStore, TheKeysOfADerivationAreKeptInTheirPlaces) {
  ASSERT_TRUE(db->put_meta(kLeft, v("x")));
  ASSERT_TRUE(db->put_meta(kRight, v("y")));
  const std::vector<std::pair<std::string_view, std::string_view>> orders = {
      {kLeft, kRight}, {kRight, kLeft}, {kLeft, kLeft}, {kRight, kRight}, {kLeft, kRight}, {kRight, kLeft}};
  for (const auto& [first, second] : orders) {
    auto kept = db->decoded<&joined>(first, second);
    auto fresh = db->decoded_afresh<&joined>(first, second);
    ASSERT_TRUE(kept && fresh) << first << " then " << second;
    EXPECT_EQ(**kept, *fresh) << first << " then " << second;
  }
  // The two orders of two keys are kept side by side, and a write of one key drops both.
  EXPECT_EQ(meta_reads([&] {
              ASSERT_TRUE(db->decoded<&joined>(kLeft, kRight));
              ASSERT_TRUE(db->decoded<&joined>(kRight, kLeft));
            }),
            0u);
  ASSERT_TRUE(db->put_meta(kRight, v("z")));
  EXPECT_EQ(**db->decoded<&joined>(kRight, kLeft), "z|x");
  EXPECT_EQ(**db->decoded<&joined>(kLeft, kLeft), "x|x");
  EXPECT_EQ(**db->decoded<&joined>(kLeft, kRight), "x|z");
}

TEST_F(OwnDerivationStore, AFigureHoldsUntilOneOfItsTreesIsWritten) {
  const auto figure = [&] { return db->figure<&rows_of_vertices, Tree::vertices>(); };
  const auto exact = [&](const std::string& at) {
    auto kept = figure();
    auto fresh = rows_of_vertices(*db);
    ASSERT_TRUE(kept && fresh) << at;
    EXPECT_EQ(*kept, *fresh) << at;
  };
  std::size_t walks = 0;
  const auto walks_of = [&](auto&& run) {
    walks = 0;
    db->set_store_fault(StoreFault({}, [&](Tree t, ByteView) -> std::optional<std::string> {
      if (t == Tree::vertices) ++walks;
      return std::nullopt;
    }));
    run();
    db->set_store_fault({});
    return walks;
  };
  exact("empty");
  dbtest::jput(*db, Tree::vertices, "v1", "x");
  exact("a put");
  EXPECT_EQ(walks_of([&] { ASSERT_TRUE(figure()); }), 0u) << "kept";
  dbtest::jput(*db, Tree::providers, "k", "x");
  ASSERT_TRUE(db->put_meta(kLeft, v("x")));
  EXPECT_EQ(walks_of([&] { ASSERT_TRUE(figure()); }), 0u) << "another tree written";
  dbtest::jput(*db, Tree::vertices, "v2", "x");
  EXPECT_GT(walks_of([&] { exact("its tree written"); }), 0u);
  dbtest::jdel(*db, Tree::vertices, "v1");
  exact("a removal");
  ASSERT_TRUE(db->begin_atomic());
  dbtest::jput(*db, Tree::vertices, "v3", "x");
  exact("inside a bracket");
  ASSERT_TRUE(db->rollback_atomic());
  exact("rolled back");
  ASSERT_TRUE(raw_store(*db).insert(Tree::vertices, v("v4"), v("x")));
  exact("planted");
  {
    auto pin = db->pin_snapshot();
    dbtest::jput(*db, Tree::vertices, "v5", "x");
    auto at_pin = figure();
    ASSERT_TRUE(at_pin);
    EXPECT_EQ(*at_pin, 2u) << "the pinned reader's own count";
  }
  exact("after the pin");
  EXPECT_EQ(*figure(), 3u);
  reopen();
  exact("reopened");
}

// A handler reaches the store through `const StateDb&` and the view: neither keeps anything
// the store does not derive itself.
Result<int> plant(const StateDb&, int) { return 0; }
std::string planted_value(const std::optional<Bytes>&, int) { return "planted"; }
std::string from_the_callers_value(const std::string&) { return "planted"; }
Result<std::uint64_t> figure_of_a_value(const StateDb&, std::uint64_t v) { return v; }

template <auto Fn, class... Key>
constexpr bool derives = requires(const StateDb& db, Key... k) { db.template decoded<Fn>(k...); };
template <auto Fn, auto Edit, class... Args>
constexpr bool rewrites_through_const = requires(const StateDb& db, Args... a) {
  db.template rewrite_meta<Fn, Edit>(std::string_view{}, a...);
};
template <auto Fn, auto Edit, class... Args>
constexpr bool rewrites = requires(StateDb& db, Args... a) { db.template rewrite_meta<Fn, Edit>(std::string_view{}, a...); };
template <auto Fn>
constexpr bool figures = requires(const StateDb& db) { db.template figure<Fn, Tree::vertices>(); };
template <auto Fn, class... Args>
constexpr bool view_reads = requires(const engine::View& view, Args... a) { view.template read<Fn>(a...); };
// The store's private members, probed through a store type the probe is handed: a member named
// on a type that depends on nothing is looked up, and its access checked, where the probe is
// written, which one compiler takes as an error of the probe rather than its answer.
template <class Db, class... Args>
constexpr bool writes_over_held_of = requires(Db& db, Args... a) { db.put_meta_over(a...); };
template <class... Args>
constexpr bool writes_over_held = writes_over_held_of<StateDb, Args...>;
template <class Db, class... Args>
constexpr bool keeps_a_derivation_of = requires(const Db& db, Args... a) { db.keep_derivation(a...); };
template <class... Args>
constexpr bool keeps_a_derivation = keeps_a_derivation_of<StateDb, Args...>;

TEST(OwnDerivationProbe, AHandlerCannotKeepAValueThroughTheStore) {
  // The forms a derivation takes.
  static_assert(derives<&shape_of, std::string_view>);
  static_assert(derives<&joined, std::string_view, std::string_view>);
  static_assert(rewrites<&words_of, &append_word, std::string>);
  static_assert(figures<&rows_of_vertices>);
  // A function of anything but the stored bytes, or of fewer or more values than keys.
  static_assert(!derives<&planted_value, std::string_view>);
  static_assert(!derives<&from_the_callers_value, std::string_view>);
  static_assert(!derives<&joined, std::string_view>);
  static_assert(!derives<&shape_of, std::string_view, std::string_view>);
  static_assert(!figures<&figure_of_a_value>);
  // A write needs the store itself, which a handler never holds.
  static_assert(!rewrites_through_const<&words_of, &append_word, std::string>);
  // What keeps an answer is the store's own.
  static_assert(!keeps_a_derivation<const void*, std::span<const std::string_view>, std::span<const std::uint64_t>,
                                    std::any, const void*>);
  // Nor is the write that takes the caller's word for what the key holds.
  static_assert(!writes_over_held<std::string_view, ByteView, Bytes>);
  // The view calls no member of the store: neither one that writes its memory through its
  // const face nor one that only reads.
  static_assert(view_reads<&plant, int>);
  static_assert(!view_reads<&ReaderNotes::count_pass, std::string_view>);
  static_assert(!view_reads<&StateDb::first_report, std::string_view>);
  static_assert(!view_reads<&StateDb::get_meta, std::string_view>);
}

}  // namespace
}  // namespace own_derivation_cases
}  // namespace tesmir::state
