// The two read guards around bodies, and the request envelope (single calls, batches,
// refusals of the server itself).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;

struct DbDeps {
  state::StateDb* db;
};
RpcResult<DbDeps> db_deps(const RpcServer& s) { return DbDeps{s.db.get()}; }

struct Guards : ::testing::Test {
  tesmir::test::TempDir dir{tesmir::test::kMemoryBacked, "rpc-guards"};
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg{MethodRegistry::AnyRow{}};
  std::atomic<int> reads{0};

  void SetUp() override {
    auto db = state::StateDb::open(dir.path);
    ASSERT_TRUE(db);
    server->db = std::shared_ptr<state::StateDb>(std::move(*db));
    auto body = [this](const NoDeps&, const std::string& id) -> RpcResult<std::string> {
      ++reads;
      return id;
    };
    auto g = reg.group(&no_deps);
    g.add<std::string>(Method::tesmir_getAccount, body);      // committed-read guard
    g.add<std::string>(Method::tesmir_getTransaction, body);  // retrying guard
    g.add<std::string>(Method::tesmir_getBalance, body);      // no guard
    ASSERT_TRUE(reg.faults().empty());
  }
  std::string call(std::string_view method) {
    return call_blocking(server, *reg.find(method), "1", R"(["x"])").text;
  }
};

TEST_F(Guards, CommittedReadRefusesAtOnceDuringABracket) {
  ASSERT_TRUE(server->db->begin_atomic());
  EXPECT_EQ(call("tesmir_getAccount"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: committed read: atomic work or recovery active"}})");
  EXPECT_EQ(reads.load(), 0);
  EXPECT_EQ(call("tesmir_getBalance"), R"({"jsonrpc":"2.0","id":1,"result":"x"})");  // unguarded reads go on
  ASSERT_TRUE(server->db->commit_atomic());
  EXPECT_EQ(call("tesmir_getAccount"), R"({"jsonrpc":"2.0","id":1,"result":"x"})");
}

TEST_F(Guards, RetryingReadWaitsForAShortCommitAndGivesUpOnALongOne) {
  // The bracket belongs to the thread that opens it, which alone may close it.
  std::promise<bool> opened;
  auto closer = std::async(std::launch::async, [&] {
    const bool open = server->db->begin_atomic().has_value();
    opened.set_value(open);
    if (!open) return false;
    std::this_thread::sleep_for(40ms);
    return server->db->commit_atomic().has_value();
  });
  ASSERT_TRUE(opened.get_future().get());
  EXPECT_EQ(call("tesmir_getTransaction"), R"({"jsonrpc":"2.0","id":1,"result":"x"})");
  EXPECT_TRUE(closer.get());

  ASSERT_TRUE(server->db->begin_atomic());
  reads = 0;
  EXPECT_EQ(call("tesmir_getTransaction"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: a commit is in progress on this node, or its recovery is unfinished; retry the read","data":{"retryable":true}}})");
  EXPECT_EQ(reads.load(), 0);  // nothing was read while the bracket stayed open
  ASSERT_TRUE(server->db->rollback_atomic());
}

TEST_F(Guards, RetryingReadDiscardsAReadThatACommitOverlapped) {
  // The body itself opens and closes a bracket the first time: the generation moves, so its
  // answer is dropped and the read runs again.
  MethodRegistry r{MethodRegistry::AnyRow{}};
  int calls = 0;
  r.group(&db_deps).add<std::string>(Method::tesmir_getTransactionStatus, [&](const DbDeps& d, const std::string&) -> RpcResult<int> {
    if (++calls == 1) {
      (void)d.db->begin_atomic();
      (void)d.db->commit_atomic();
    }
    return calls;
  });
  EXPECT_EQ(call_blocking(server, *r.find("tesmir_getTransactionStatus"), "1", R"(["x"])").text,
            R"({"jsonrpc":"2.0","id":1,"result":2})");
}

TEST(Envelope, SingleCallsBatchesAndServerRefusals) {
  MethodRegistry reg;
  reg.group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                       [](const NoDeps&, const std::string& a) -> RpcResult<std::string> { return a; });
  auto server = std::make_shared<RpcServer>();
  struct Case {
    const char* body;
    const char* answer;  // nullptr: nothing is answered
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tesmir_getBalance","params":["a"]})",
       R"({"jsonrpc":"2.0","id":7,"result":"a"})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"tesmir_getbalance"})",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":[]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["a"]},)"
       R"({"jsonrpc":"2.0","id":2,"method":"nope"},)"
       R"({"jsonrpc":"2.0","id":3,"method":"tesmir_getBalance","params":{"accountId":"c"}}])",
       R"([{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}},{"jsonrpc":"2.0","id":3,"result":"c"}])"},
      {R"([1,{"jsonrpc":"2.0","method":"tesmir_getBalance","params":["n"]}])",
       R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}}])"},
      {R"({"jsonrpc":"2.0","method":"tesmir_getBalance","params":["n"]})", nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"tesmir_getBalance"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"tesmir_getBalance"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m",)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      // A single request is read in the pass that checks the body: what follows it still counts.
      {R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["a"]} x)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      // Escaped names and texts are read as what they name.
      {R"({"jsonrpc":"2\u002e0","id":1,"method":"tesmir_get\u0042alance","par\u0061ms":["e"]})",
       R"({"jsonrpc":"2.0","id":1,"result":"e"})"},
      // A member name that names no character refuses its request, and the next one is read.
      {R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","\ud800":0},)"
       R"({"jsonrpc":"2.0","id":2,"method":"tesmir_getBalance","params":["b"]}])",
       R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}},{"jsonrpc":"2.0","id":2,"result":"b"}])"},
  };
  for (const auto& c : cases) {
    auto got = handle_body_blocking(reg, server, c.body);
    if (c.answer == nullptr) EXPECT_FALSE(got) << c.body;
    else EXPECT_EQ(got.value_or("<none>"), c.answer) << c.body;
  }
}

TEST(Envelope, AHugeBatchStopsOnceItsAnswersPassTheLimit) {
  MethodRegistry reg;
  auto server = std::make_shared<RpcServer>();
  // Two million invalid items would answer about 150 MB; the batch is refused as soon as
  // its joined answers pass 10 MiB, without answering the rest.
  std::string body = "[0";
  for (int i = 0; i < 2'000'000; ++i) body += ",0";
  body += "]";
  EXPECT_EQ(handle_body_blocking(reg, server, body),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32011,"message":"The batch response was too large"}})");
}

}  // namespace
}  // namespace tesmir::rpc
