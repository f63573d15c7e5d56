// tesmir_getOperatorNotices through the method frame: the two cache files as the poller leaves
// them, and the marks the comms policy gives each notice (its id, its sender, the operator's
// flag before the blocked and trusted sets).
#include <gtest/gtest.h>

#include <fstream>

#include "rpc/storage_operator_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc::test::storage_operator_fixture {
namespace {

class RpcStorageOperatorNotices : public StorageOperatorDb {
 protected:
  tesmir::test::TempDir files{tesmir::test::kMemoryBacked, "tesmir-notices"};
  std::filesystem::path feed = files.path / "operator-notices.json";
  std::filesystem::path releases = files.path / "release-notices.json";
  std::filesystem::path policy_file = files.path / "comms_policy.json";

  void SetUp() override {
    StorageOperatorDb::SetUp();
    server->operator_notices_path = feed;
    server->release_notices_path = releases;
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  void policy(std::string_view text, std::vector<std::string> governance = {}) {
    server->comms_policy = CommsPolicy{policy_file, std::move(governance)};
    std::filesystem::remove(policy_file);
    if (!text.empty()) write(policy_file, text);
  }
  std::string notices() { return call("tesmir_getOperatorNotices"); }
  static constexpr std::string_view kEmptyPolicy = R"({"flags":{},"blocked":[],"trusted":[]})";
};

TEST_F(RpcStorageOperatorNotices, TheCachedFeedMarkedByThePolicy) {
  EXPECT_EQ(notices(), result(R"({"feed_ts":null,"notices":[],"release_notices":[]})"));
  server->operator_notices_path.clear();
  EXPECT_EQ(notices(), result(R"({"feed_ts":null,"notices":[],"release_notices":[]})"));
  server->operator_notices_path = feed;

  struct Case {
    const char* name;
    std::string policy;  // empty: the node has no comms policy
    std::vector<std::string> governance;
    std::string notice;
    std::string marked;
  };
  const std::vector<Case> cases = {
      {"an empty policy", std::string(kEmptyPolicy), {}, R"({"seq":5,"title":"t"})",
       R"({"blocked":false,"flag":"unmarked","from":"governance","id":"notice:5","seq":5,"title":"t","trusted":false})"},
      {"governance trusted", R"({"flags":{},"blocked":[],"trusted":["governance"]})", {}, R"({"seq":5,"title":"t"})",
       R"({"blocked":false,"flag":"friendly","from":"governance","id":"notice:5","not_spam":true,"seq":5,"title":"t","trusted":true})"},
      {"a governance wallet of the node", std::string(kEmptyPolicy), {"governance"}, R"({"seq":5})",
       R"({"blocked":false,"flag":"friendly","from":"governance","id":"notice:5","not_spam":true,"seq":5,"trusted":true})"},
      {"a stored spam flag beats trust", R"({"flags":{"notice:5":"spam"},"blocked":[],"trusted":["governance"]})", {},
       R"({"seq":5,"not_spam":true})",
       R"({"blocked":false,"flag":"spam","from":"governance","id":"notice:5","seq":5,"trusted":true})"},
      {"a blocked sender stays, marked", R"({"flags":{},"blocked":["mallory"],"trusted":[]})", {},
       R"({"from":"mallory","id":"n1"})",
       R"({"blocked":true,"flag":"spam","from":"mallory","id":"n1","trusted":false})"},
      {"a number as from is no sender", R"({"flags":{},"blocked":["x"],"trusted":["x"]})", {},
       R"({"from":5,"sender":"x","seq":2})",
       R"({"blocked":false,"flag":"unmarked","from":5,"id":"notice:2","sender":"x","seq":2,"trusted":false})"},
      {"a sender member and a text seq", R"({"flags":{},"blocked":[],"trusted":["x"]})", {},
       R"({"sender":"x","seq":"a"})",
       R"({"blocked":false,"flag":"friendly","id":"notice:\"a\"","not_spam":true,"sender":"x","seq":"a","trusted":true})"},
      {"the record id keys a flag when there is no id", R"({"flags":{"17":"friendly"},"blocked":[],"trusted":[]})", {},
       R"({"operator_wallet":"w","record_id":17})",
       R"({"blocked":false,"flag":"friendly","from":"governance","operator_wallet":"w","record_id":17,"trusted":false})"},
      {"no policy: the notice as cached", "", {}, R"({"seq":5,"title":"t"})", R"({"seq":5,"title":"t"})"},
  };
  write(releases, R"([{"version":"9.6.0"}])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.policy.empty()) server->comms_policy.reset();
    else policy(c.policy, c.governance);
    write(feed, R"({"feed_ts":1789040000,"notices":[)" + c.notice + R"(,7]})");
    EXPECT_EQ(notices(), result(R"({"feed_ts":1789040000,"notices":[)" + c.marked +
                                R"(,7],"release_notices":[{"version":"9.6.0"}]})"));
  }

  // A document that is not an object is answered unchanged, without release notices.
  policy(kEmptyPolicy);
  write(feed, R"([{"seq":1}])");
  EXPECT_EQ(notices(), result(R"([{"seq":1}])"));
  // A cache that is half written, not JSON or not UTF-8 reads as none.
  for (std::string_view broken : {std::string_view(R"({"feed_ts":1,"noti)"), std::string_view("\xff\xfe{}")}) {
    write(feed, broken);
    write(releases, broken);
    EXPECT_EQ(notices(), result(R"({"feed_ts":null,"notices":[],"release_notices":[]})"));
  }
  // A missing or unreadable policy file is an empty policy.
  policy("", {});
  write(feed, R"({"notices":[{"seq":9}]})");
  EXPECT_EQ(notices(),
            result(R"({"notices":[{"blocked":false,"flag":"unmarked","from":"governance","id":"notice:9","seq":9,)"
                   R"("trusted":false}],"release_notices":[]})"));
}

}  // namespace
}  // namespace tesmir::rpc::test::storage_operator_fixture
