// The operator notices feed and its poller: the signing bytes, the ten-step signature check
// under the fixture feed keys, the document's two forms and its limits, the filters and the
// cache file as polls of an HTTPS server on 127.0.0.1 leave them, and the poller's staleness
// alarm in virtual time.
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "node/fleet_fixture.hpp"
#include "node/fleet_comms.hpp"
#include "node/http.hpp"
#include "node/notices.hpp"
#include "node/service.hpp"

namespace tesmir::node::test {
namespace {
namespace notices_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The second at which the virtual clocks start. Expiry times are set relative to it: the default,
// an hour later, is the 1789044236 seen in the cache text below.
constexpr std::int64_t kNow = 1'789'040'636;

// Reads the secret half of a fixture key pair from its JSON file, for signing feeds that the check
// accepts under its built-in keys.
Bytes fixture_secret(const char* name) {
  auto key = json::parse(read_file_text(std::string(TESMIR_SOURCE_DIR) + "/tests/node/fixtures/" + name));
  EXPECT_TRUE(key);
  return *crypto::hex_decode(key->find("secret_key")->as_string());
}

// Signs the canonical bytes, not the published text. Those bytes leave out `sig`, so whatever the
// feed holds there beforehand has no effect.
std::string sign_feed(const NoticesFeed& feed, const char* key = "feed-active-key.json") {
  const std::string bytes = feed_signing_bytes(feed);
  auto sig = crypto::mldsa44::sign(fixture_secret(key), bytes_of(bytes));
  EXPECT_TRUE(sig);
  return crypto::hex_encode(*sig);
}

// The body carries the seq, so notices with different seqs also differ in content. Two notices of
// one seq are told apart by title or expiry.
OperatorNotice notice(std::uint64_t seq, std::int64_t expires = kNow + 3600, std::string title = "t") {
  return OperatorNotice{seq, std::move(title), "body " + std::to_string(seq), "high", expires, 1'789'000'000};
}

// Every change to a notice or to `feed_ts` after this call makes the signature stale. Tests that
// want a bad signature replace `sig` on a copy instead.
NoticesFeed signed_feed(std::vector<OperatorNotice> notices, std::int64_t feed_ts = 1'789'040'000) {
  NoticesFeed f{feed_ts, std::move(notices), {}};
  f.sig = sign_feed(f);
  return f;
}

// The document as the maker publishes it (object form, members in declaration order).
std::string document(const NoticesFeed& f, std::string_view extra = {}) {
  // Written by hand so that the member order differs from the alphabetical order of the signing
  // bytes. `extra` goes between the notices and `sig` and must bring its own leading comma, as in
  // `,"extra":1`.
  std::string out = "{\"feed_ts\":" + std::to_string(f.feed_ts) + ",\"notices\":[";
  for (std::size_t i = 0; i < f.notices.size(); ++i) {
    const auto& n = f.notices[i];
    out += (i ? "," : "") + std::string("{\"seq\":") + std::to_string(n.seq) + ",\"title\":" + json::encode(n.title) +
           ",\"body\":" + json::encode(n.body) + ",\"priority\":" + json::encode(n.priority) +
           ",\"expires\":" + std::to_string(n.expires) + ",\"published\":" + std::to_string(n.published) + "}";
  }
  return out + "]" + std::string(extra) + ",\"sig\":\"" + f.sig + "\"}";
}

TEST(NodeServicesNotices, TheSigningBytesAreRebuiltCanonically) {
  // The literal is split after `\x01` because a hex escape takes in all the hex digits that
  // follow, and the `d` would become part of it. The title covers a quote, a backslash, a control
  // character, a slash and a two-byte UTF-8 letter.
  NoticesFeed f{5, {OperatorNotice{1, "a\"b\\c\x01" "d/e\xC3\xA9", "b", "high", 10, -3}}, {}};
  EXPECT_EQ(feed_signing_bytes(f), "{\"feed_ts\":5,\"notices\":[{\"body\":\"b\",\"expires\":10,\"priority\":\"high\","
                                   "\"published\":-3,\"seq\":1,\"title\":\"a\\\"b\\\\c\\u0001d/e\xC3\xA9\"}]}");
  // The "x" in `sig` does not show up in the result: the signature is no part of what is signed.
  EXPECT_EQ(feed_signing_bytes(NoticesFeed{0, {}, "x"}), "{\"feed_ts\":0,\"notices\":[]}");
  f.sig = sign_feed(f);
  // One feed in three spellings: the object in published order, the object with its members
  // shuffled, extra white space and escapes for the slash and the accented letter, and the
  // positional array. A single signature has to hold for all three, which works only if the bytes
  // are rebuilt from the decoded values.
  const std::string forms[] = {
      document(f),
      "{\"sig\":\"" + f.sig + "\",\n \"notices\" : [ {\"title\":\"a\\\"b\\\\c\\u0001d\\/e\\u00e9\",\"published\":-3,"
          "\"expires\":10,\"priority\":\"high\",\"body\":\"b\",\"seq\":1} ],\t\"feed_ts\":5 }\r\n",
      "[5,[[1,\"a\\\"b\\\\c\\u0001d/e\xC3\xA9\",\"b\",\"high\",10,-3]],\"" + f.sig + "\"]",
  };
  for (const std::string& text : forms) {
    auto decoded = decode_notices_feed(text);
    ASSERT_TRUE(decoded) << decoded.error() << "\n" << text;
    EXPECT_EQ(feed_signing_bytes(*decoded), feed_signing_bytes(f));
    EXPECT_TRUE(verify_feed_signature(*decoded));
  }
}

TEST(NodeServicesNotices, TheSignatureCheck) {
  const NoticesFeed good = signed_feed({notice(1)});
  struct Case {
    std::string name;
    std::string sig;
    std::string error;  // empty: verifies
  };
  // A good signature has 2420 bytes, two hex digits each, so adding "00" makes 2421 and cutting
  // two digits makes 2419. The long one is refused for its size, while the short one gets as far
  // as the keys and fails there, hence the different texts. Cutting one digit leaves an odd
  // number, which is a fault of the hex itself.
  const std::string sig = good.sig;
  const Case cases[] = {
      {"2421 bytes", sig + "00", "invalid Dilithium2 signature bytes"},
      {"2419 bytes", sig.substr(0, sig.size() - 2), "feed signature verification failed (tried ACTIVE and RESERVE keys)"},
      {"an odd number of digits", sig.substr(1), "feed signature is not valid hex"},
      {"a digit that is not hexadecimal", "zz" + sig.substr(2), "feed signature is not valid hex"},
      {"upper-case digits", [&] {
         std::string up = sig;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(), ""},
      {"another document's signature", signed_feed({notice(2)}).sig,
       "feed signature verification failed (tried ACTIVE and RESERVE keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the signature is swapped; the content stays the one that `good` signs.
    NoticesFeed f = good;
    f.sig = c.sig;
    auto v = verify_feed_signature(f);
    if (c.error.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
    }
  }
  // The built-in keys' own faults, each in its step.
  const std::string active(service::NOTICES_FEED_ACTIVE_KEY_HEX), reserve(service::NOTICES_FEED_RESERVE_KEY_HEX);
  // One key is damaged at a time and the other left intact. A stray letter or an odd digit count
  // fails in decoding, while valid hex of the wrong length fails as a key. The reserve key's
  // faults are reported even though the active key signed this feed, so both keys are checked
  // before either is used to accept it.
  EXPECT_EQ(verify_feed_signature(good, "x" + active, reserve).error().message, "FEED_PUBKEY_ACTIVE is not valid hex");
  EXPECT_EQ(verify_feed_signature(good, active, reserve + "0").error().message, "FEED_PUBKEY_RESERVE is not valid hex");
  EXPECT_EQ(verify_feed_signature(good, active + "00", reserve).error().message, "FEED_PUBKEY_ACTIVE invalid");
  EXPECT_EQ(verify_feed_signature(good, active, reserve.substr(2)).error().message, "FEED_PUBKEY_RESERVE invalid");
  EXPECT_TRUE(verify_feed_signature(good, active, reserve));
  EXPECT_EQ(verify_feed_signature(good, "x" + active, reserve).error().causes.size(), 1u);  // the decoder's text

  NoticesFeed by_reserve{7, {notice(3)}, {}};
  // Signed with the reserve key alone. The debug line is what shows which of the two keys matched,
  // as the return value does not tell.
  by_reserve.sig = sign_feed(by_reserve, "feed-reserve-key.json");
  LogCapture logs;
  EXPECT_TRUE(verify_feed_signature(by_reserve));
  EXPECT_EQ(lines_with(logs.take(), "DEBUG tesmir_node::fleet_comms::notices: feed signature verified active=false "
                                    "reserve=true")
                .size(),
            1u);
}

TEST(NodeServicesNotices, TheDocumentsThatDoNotDecode) {
  const NoticesFeed f = signed_feed({notice(1)});
  const std::string good = document(f);
  auto refused = [](const std::string& text) { return !decode_notices_feed(text).has_value(); };
  EXPECT_FALSE(refused(good));
  std::string negative = good, fraction = good;
  // The replaced lengths are those of the searched texts: 7 characters for `"seq":1` and 22 for
  // `"published":1789000000`. The results are still valid JSON, so the refusals come from the
  // field types: a seq cannot be negative, and a time must be a whole number.
  negative.replace(negative.find("\"seq\":1"), 7, "\"seq\":-1");
  fraction.replace(fraction.find("\"published\":1789000000"), 22, "\"published\":1.5");
  EXPECT_TRUE(refused(negative));
  EXPECT_TRUE(refused(fraction));
  // After the closing brace white space may follow, and nothing else.
  EXPECT_TRUE(refused(good + "x"));
  EXPECT_FALSE(refused(good + " \n"));
  // The positional form takes exactly three elements: four are refused here, and two on the next
  // line with a message that names the count.
  EXPECT_TRUE(refused("[1,[],\"00\",4]"));
  EXPECT_NE(decode_notices_feed("[1,[]]").error().find("struct NoticesFeed with 3 elements"), std::string::npos);
  // A repeated member is refused even when both values agree, and so is a document with `feed_ts`
  // left out.
  EXPECT_TRUE(refused(R"({"feed_ts":1,"feed_ts":1,"notices":[],"sig":""})"));
  EXPECT_TRUE(refused(R"({"notices":[],"sig":""})"));
  // A skipped member counts its levels: 127 in all are read, 128 are refused.
  auto nested = [&](int levels) {
    // Takes off the final brace, adds a member of nested arrays and closes the object again. The
    // object is itself one level, so `levels` needs one bracket pair fewer: 127 levels are the
    // object and 126 arrays.
    return good.substr(0, good.size() - 1) + ",\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_FALSE(refused(nested(127)));
  EXPECT_TRUE(refused(nested(128)));
  EXPECT_NE(decode_notices_feed(nested(128)).error().find("recursion limit exceeded"), std::string::npos);
}

// One poll context over an HTTPS server serving `root`, and the clock it polls by.
struct Feeds {
  // Members are initialised in this order, and `tls`, `root` and `cache` are all built from
  // `tmp.path`, so `tmp` has to stay first.
  TempDir tmp;
  LoopbackTls tls{tmp.path};
  fs::path root = tmp.path / "root";
  fs::path cache = tmp.path / "data" / "operator-notices.json";
  // Optional because the server starts in the constructor's body, once the directory it serves has
  // been made.
  std::optional<LoopbackServer> server;
  TaskRuntime rt;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(kNow);
  // Kept across polls: it holds the highest seq accepted and the time of the last fresh feed, on
  // which the later polls of a test build.
  std::shared_ptr<NoticesPoller> poller = std::make_shared<NoticesPoller>();
  explicit Feeds(const std::string& name, int status = 200) : tmp(name) {
    fs::create_directories(root);
    fs::create_directories(cache.parent_path());
    server.emplace(LoopbackServer::files(tls, tmp.path / "server", root, status));
    poller->cache_path = cache;
    poller->client = std::shared_ptr<const http::Client>(*http::Client::create(10));
    // Comes after the server is started, since `url()` asks the server for its address.
    poller->feeds = {url("feed.json")};
  }
  std::string url(const std::string& file) const { return server->url("/" + file); }
  void publish(const std::string& text, const std::string& file = "feed.json") {
    // The stream is a temporary, so the file is written out and closed when the statement ends,
    // and the next poll reads it whole. Publishing the same name again replaces the earlier text.
    std::ofstream(root / file, std::ios::binary) << text;
  }
  // Runs one pass over the URLs to its end and returns the log lines of that pass alone, so counts
  // of lines never include an earlier poll.
  std::string poll() {
    LogCapture logs;
    rt.run(fetch_notices(poller, PollerEnv{clock, rt.blocking()}));
    return logs.take();
  }
};

TEST(NodeServicesNotices, FiltersAndTheCacheFile) {
  Feeds feeds("notices-filters");
  // At mark 0: seq 0 is dropped; the two notices of seq 4 both pass; expiring this second is
  // kept, a second ago is not; the expired seq 9 does not raise the mark.
  const NoticesFeed f = signed_feed({notice(0), notice(4, kNow, "first \"four\""), notice(4), notice(2, kNow - 1),
                                     notice(9, kNow - 1), notice(3)});
  feeds.publish(document(f, ",\"extra\":{\"a\":[1,2]}"));
  std::string out = feeds.poll();
  const auto rejected = lines_with(out, "rejecting notice with non-monotonic seq");
  // Only seq 0 is refused here, as it is not above the starting mark of 0.
  ASSERT_EQ(rejected.size(), 1u) << out;
  EXPECT_NE(rejected[0].find(" WARN tesmir_node::fleet_comms::notices: rejecting notice with non-monotonic seq seq=0 "
                             "highest=0"),
            std::string::npos);
  // The notices of seq 2 and seq 9, both of which expired one second before the clock's time.
  EXPECT_EQ(lines_with(out, "filtering expired notice").size(), 2u) << out;
  EXPECT_EQ(lines_with(out, "feed verified url=" + feeds.url("feed.json") + " feed_ts=1789040000 notices=6").size(), 1u)
      << out;
  EXPECT_EQ(lines_with(out, "notices cached notices=3 cache=" + feeds.cache.string()).size(), 1u) << out;
  EXPECT_EQ(feeds.poller->highest(), 4u);
  ASSERT_TRUE(feeds.poller->fresh());
  // The cache keeps the publisher's `feed_ts` and `sig` but only the three notices that passed, in
  // feed order. The signature was made over all six, so it does not cover the shortened list in
  // this file.
  const std::string golden =
      "{\n"
      "  \"feed_ts\": 1789040000,\n"
      "  \"notices\": [\n"
      "    {\n"
      "      \"seq\": 4,\n"
      "      \"title\": \"first \\\"four\\\"\",\n"
      "      \"body\": \"body 4\",\n"
      "      \"priority\": \"high\",\n"
      "      \"expires\": 1789040636,\n"
      "      \"published\": 1789000000\n"
      "    },\n"
      "    {\n"
      "      \"seq\": 4,\n"
      "      \"title\": \"t\",\n"
      "      \"body\": \"body 4\",\n"
      "      \"priority\": \"high\",\n"
      "      \"expires\": 1789044236,\n"
      "      \"published\": 1789000000\n"
      "    },\n"
      "    {\n"
      "      \"seq\": 3,\n"
      "      \"title\": \"t\",\n"
      "      \"body\": \"body 3\",\n"
      "      \"priority\": \"high\",\n"
      "      \"expires\": 1789044236,\n"
      "      \"published\": 1789000000\n"
      "    }\n"
      "  ],\n"
      "  \"sig\": \"" + f.sig + "\"\n"
      "}";
  EXPECT_EQ(read_file_text(feeds.cache), golden);

  // The unchanged feed at the next poll: everything at or below the mark is dropped, each with
  // its warning, and the cache keeps what it holds; the feed still counts as fresh.
  feeds.poller->last_fresh.reset();
  out = feeds.poll();
  // Seqs 0, 4, 4, 2 and 3. The notice of seq 2 was counted as expired in the first poll and is
  // counted as non-monotonic now, which shows that the seq is compared before the expiry time.
  EXPECT_EQ(lines_with(out, "rejecting notice with non-monotonic seq").size(), 5u) << out;  // all but the expired 9
  EXPECT_TRUE(lines_with(out, "notices cached").empty());
  EXPECT_EQ(read_file_text(feeds.cache), golden);
  EXPECT_TRUE(feeds.poller->fresh());
  EXPECT_EQ(feeds.poller->highest(), 4u);

  // A seq at the mark is dropped, one above it raises it; two URLs with one document: the
  // cache as the first wrote it.
  const NoticesFeed next = signed_feed({notice(4), notice(5)}, 1'789'040'500);
  // Both URLs serve identical text, so any difference between the two in one poll comes from the
  // mark the first one leaves behind.
  feeds.publish(document(next));
  feeds.publish(document(next), "mirror.json");
  feeds.poller->feeds = {feeds.url("feed.json"), feeds.url("mirror.json")};
  out = feeds.poll();
  EXPECT_EQ(lines_with(out, "notices cached notices=1").size(), 1u) << out;
  // The first URL meets seq 4 at mark 4 and then raises the mark to 5. The second URL in the same
  // poll is therefore measured against 5 and loses both its notices, and with nothing left to
  // store it does not touch the cache.
  EXPECT_EQ(lines_with(out, "rejecting notice with non-monotonic seq seq=4 highest=4").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "rejecting notice with non-monotonic seq seq=5 highest=5").size(), 1u) << out;
  EXPECT_EQ(read_file_text(feeds.cache), notices_cache_text(next.feed_ts, {notice(5)}, next.sig));
  EXPECT_EQ(feeds.poller->highest(), 5u);
}

TEST(NodeServicesNotices, AnExtraMemberVerifiesOnlyWhenTheSignatureLeavesItOut) {
  Feeds feeds("notices-extra");
  const NoticesFeed f = signed_feed({notice(1)});
  // Signed over the document with the extra member in its bytes: no such signature verifies.
  NoticesFeed with_extra = f;
  {
    const std::string text = document(f, ",\"extra\":1");
    // Cuts the text before its `sig` member and closes the object, which leaves the published
    // bytes with the extra member inside. The check rebuilds its bytes from the known fields alone
    // and so never arrives at these.
    const std::string bytes = text.substr(0, text.find(",\"sig\"")) + "}";
    with_extra.sig = crypto::hex_encode(*crypto::mldsa44::sign(fixture_secret("feed-active-key.json"), bytes_of(bytes)));
  }
  feeds.publish(document(with_extra, ",\"extra\":1"));
  std::string out = feeds.poll();
  EXPECT_EQ(lines_with(out, "failed to fetch or verify feed").size(), 1u) << out;
  EXPECT_FALSE(fs::exists(feeds.cache));
  // The same extra member, now with a signature over the canonical bytes: it is skipped when
  // decoding, does not disturb the check and is not carried into the cache.
  feeds.publish(document(f, ",\"extra\":1"));
  out = feeds.poll();
  EXPECT_EQ(lines_with(out, "notices cached notices=1").size(), 1u) << out;
  EXPECT_EQ(read_file_text(feeds.cache).find("extra"), std::string::npos);
}

TEST(NodeServicesNotices, FailuresOfOneUrlAndOfTheCache) {
  {
    // The cache cannot be written: the error, the mark unchanged; the next poll caches.
    Feeds feeds("notices-unwritable");
    // The parent directory does not exist, so the feed verifies but its cache file cannot be
    // created.
    feeds.poller->cache_path = feeds.tmp.path / "missing" / "operator-notices.json";
    feeds.publish(document(signed_feed({notice(1), notice(2)})));
    std::string out = feeds.poll();
    const auto failed = lines_with(out, "failed to process feed");
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_NE(failed[0].find(" ERROR tesmir_node::fleet_comms::notices: failed to process feed url=" + feeds.url("feed.json")),
              std::string::npos);
    // The mark may rise only after the cache is written. Had it gone to 2 here, the next poll
    // would drop both notices as already seen and they would never be stored.
    EXPECT_EQ(feeds.poller->highest(), 0u);
    EXPECT_FALSE(feeds.poller->fresh());
    fs::create_directories(feeds.tmp.path / "missing");
    out = feeds.poll();
    EXPECT_EQ(lines_with(out, "notices cached notices=2").size(), 1u) << out;
    EXPECT_EQ(feeds.poller->highest(), 2u);
  }
  {
    // An error status carrying a signed document is the feed all the same.
    Feeds feeds("notices-status", 500);
    feeds.publish(document(signed_feed({notice(1)})));
    EXPECT_EQ(lines_with(feeds.poll(), "notices cached notices=1").size(), 1u);
  }
  {
    Feeds feeds("notices-bounds");
    // One byte over the limit: 1,048,577 spaces against 1,048,576. The reported error is the size,
    // not the content.
    feeds.publish(std::string(kNoticesBodyLimit + 1, ' '), "big.json");
    feeds.publish("{\"feed_ts\":1,\"notices\":[],\"sig\":\"00\"}", "unsigned.json");
    // Four different failures in one poll: too large, badly signed, not on the server, and a port
    // other than the server's. The warnings come in the order of this list, and a failing URL does
    // not keep the next from being tried.
    feeds.poller->feeds = {feeds.url("big.json"), feeds.url("unsigned.json"), feeds.url("absent.json"),
                           "https://127.0.0.1:1/api/notices.json"};
    const std::string out = feeds.poll();
    const auto failed = lines_with(out, "WARN tesmir_node::fleet_comms::notices: failed to fetch or verify feed");
    ASSERT_EQ(failed.size(), 4u) << out;
    EXPECT_NE(failed[0].find("over the 1048576-byte limit"), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find("error=feed signature verification failed (tried ACTIVE and RESERVE keys)"), std::string::npos);
    EXPECT_FALSE(feeds.poller->fresh());
    EXPECT_FALSE(fs::exists(feeds.cache));

    // No client: one warning per URL, nothing else.
    feeds.poller->client = nullptr;
    const std::string blind = feeds.poll();
    const auto suppressed = lines_with(blind, "failed to fetch or verify feed");
    ASSERT_EQ(suppressed.size(), 4u) << blind;
    for (const auto& line : suppressed)
      EXPECT_NE(line.find("error=outbound suppressed (--offline/--no-telemetry)"), std::string::npos) << line;
  }
}

TEST(NodeServicesNoticesPoller, TheStalenessAlarmInVirtualTime) {
  {
    // One acceptance at the first poll, then nothing but failures.
    Feeds feeds("notices-stale");
    feeds.publish(document(signed_feed({notice(1)})));
    // The poller loops without an end of its own, so the horizon is what lets the run return:
    // 90,000 virtual seconds, or 100 intervals of 900.
    feeds.clock->set_horizon(std::chrono::seconds(100 * 900));
    int polls = 0;
    // The hook runs at each sleep. The third one follows the first poll, so the feed is fetched
    // once and is gone for every later poll.
    feeds.clock->on_sleep = [&] {
      // The initial delay and the first tick come before the first poll.
      if (++polls == 3) fs::remove(feeds.root / "feed.json");
    };
    LogCapture logs;
    feeds.rt.run(run_notices_poller(feeds.poller, PollerEnv{feeds.clock, feeds.rt.blocking()}));
    const std::string out = logs.take();
    // Polls fall at 0, 900 and so on up to 90,000 seconds, 101 in all, and only the first finds
    // the feed.
    EXPECT_EQ(lines_with(out, "failed to fetch or verify feed").size(), 100u);
    const auto alarms = lines_with(out, "OPERATOR STALENESS ALARM: no fresh verified feed in >24 hours");
    // The alarm needs an age above 24 hours. At 86,400 seconds the age is exactly 24 hours and
    // nothing is logged, so the first alarm comes one interval later.
    ASSERT_EQ(alarms.size(), 4u) << out;  // the polls at 87,300, 88,200, 89,100 and 90,000 s
    for (std::size_t i = 0; i < alarms.size(); ++i) {
      EXPECT_NE(alarms[i].find(" ERROR tesmir_node::fleet_comms::notices: "), std::string::npos);
      // The age is cut to whole hours: 87,300 seconds are 24.25 hours and show as 24, and only
      // 90,000 seconds reach 25.
      EXPECT_EQ(field_of(alarms[i], "age_hours"), i < 3 ? "24" : "25");
    }
    EXPECT_TRUE(lines_with(out, "no fresh feed ever received").empty());
  }
  {
    // Never fresh: the warning at every poll and never the alarm; a mark in the future: nothing.
    Feeds feeds("notices-never");
    feeds.poller->client = nullptr;
    feeds.clock->random = 119;
    // Leaves room for the start delay of 119 seconds and two intervals, so polls run at 119, 1,019
    // and 1,919 seconds, which gives the three warnings.
    feeds.clock->set_horizon(std::chrono::seconds(119 + 2 * 900));
    LogCapture logs;
    feeds.rt.run(run_notices_poller(feeds.poller, PollerEnv{feeds.clock, feeds.rt.blocking()}));
    std::string out = logs.take();
    EXPECT_EQ(lines_with(out, "WARN tesmir_node::fleet_comms::notices: no fresh feed ever received").size(), 3u) << out;
    EXPECT_TRUE(lines_with(out, "STALENESS").empty());

    auto future = std::make_shared<NoticesPoller>();
    future->feeds = {"https://127.0.0.1:1/x"};
    // With the mark 100 hours ahead of the clock the age is negative for the whole run. It is
    // neither over the limit nor missing, so both messages stay away although no poll succeeds.
    future->last_fresh = feeds.clock->wall_now() + std::chrono::hours(100);
    // A second clock, because the first has already run to its horizon.
    auto clock = std::make_shared<VirtualClock>(kNow);
    clock->set_horizon(std::chrono::seconds(3 * 900));
    LogCapture later;
    feeds.rt.run(run_notices_poller(future, PollerEnv{clock, feeds.rt.blocking()}));
    out = later.take();
    EXPECT_TRUE(lines_with(out, "STALENESS").empty()) << out;
    EXPECT_TRUE(lines_with(out, "no fresh feed").empty()) << out;
  }
}

TEST(NodeServicesNoticesPoller, WithoutFeedsTheMakersDefaultIsPolled) {
  Feeds feeds("notices-default");
  fs::create_directories(feeds.root / "api");
  feeds.publish(document(signed_feed({notice(1)})), "api/notices.json");
  // The base address goes through the real process environment, as the lookup handed to
  // `parse_args` finds nothing for any name. It is unset again right after the URLs are built, so
  // that later tests in this process do not see it.
  setenv("TESMIR_SERVICE_BASE_URL", feeds.server->url("/").c_str(), 1);
  auto args = std::get<Args>(parse_args({"tesmir-node"}, [](const char*) -> const char* { return nullptr; }));
  feeds.poller->feeds = notices_feed_urls(args);
  unsetenv("TESMIR_SERVICE_BASE_URL");
  // The base was given with the server's root path, and the result still has a single slash before
  // `api`.
  ASSERT_EQ(feeds.poller->feeds, std::vector<std::string>{feeds.url("api/notices.json")});
  EXPECT_EQ(lines_with(feeds.poll(), "feed verified url=" + feeds.url("api/notices.json")).size(), 1u);
  auto given = std::get<Args>(
      parse_args({"tesmir-node", "--notices-feeds", "https://a.example/f,https://b.example/g"},
                 [](const char*) -> const char* { return nullptr; }));
  // A list on the command line is split at the commas, keeps its order and takes the place of the
  // default URL.
  EXPECT_EQ(notices_feed_urls(given), (std::vector<std::string>{"https://a.example/f", "https://b.example/g"}));
}

}  // namespace notices_cases
}  // namespace
}  // namespace tesmir::node::test
