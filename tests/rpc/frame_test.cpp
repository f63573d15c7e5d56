// The call frame: parameter forms and their refusal texts, the envelope, the size limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_admission.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

// Members are destroyed in reverse order of declaration, so dir goes last, after server has
// dropped its hold on the database opened inside that directory. Keep dir first.
struct Frame : ::testing::Test {
  tesmir::test::TempDir dir{tesmir::test::kMemoryBacked, "rpc-frame"};
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  // AnyRow makes this a stub registry, which may bind a body to a row that is still Pending.
  // Parameter rules still apply to it, so the stubs below must match their rows.
  MethodRegistry reg{MethodRegistry::AnyRow{}};
  // Initialised from reg, so it must stay declared after it.
  MethodRegistry::Group<NoDeps> stub = reg.group(&no_deps);
  std::string last_account;

  void SetUp() override {
    // The result is tested before it is dereferenced, and a failed ASSERT leaves SetUp at once.
    // The server then holds the database beyond this function.
    auto db = state::StateDb::open(dir.path);
    ASSERT_TRUE(db);
    server->db = std::shared_ptr<state::StateDb>(std::move(*db));
    // Answers "0" for whatever account it gets, so a differing response in the tests below comes
    // from the frame and not from the body.
    stub.add<std::string>(Method::tesmir_getBalance, [this](const NoDeps&, const std::string& a) -> RpcResult<std::string> {
      last_account = a;
      return std::string("0");
    });
    // Echoes what the frame decoded. An absent optional and an explicit null both arrive as
    // nullopt and are shown as null, while a given limit of 3 is shown as 3.
    stub.add<std::string, std::optional<std::uint64_t>, std::optional<std::uint32_t>>(
        Method::tesmir_getReceivingKeysHistory,
        [](const NoDeps&, const std::string& a, std::optional<std::uint64_t> after,
           std::optional<std::uint32_t> limit) -> RpcResult<json::Value> {
          json::Object o;
          o.set("account", a);
          o.set("after", after ? json::Value(*after) : json::Value());
          o.set("limit", limit ? json::Value(*limit) : json::Value());
          return json::Value(std::move(o));
        });
    // Prints the two numbers as decoded, so "4294967295/0" shows that both ends of the u32 range
    // reach the body unchanged.
    stub.add<std::string, std::uint32_t, std::uint32_t>(
        Method::tesmir_getLocksPaged, [](const NoDeps&, const std::string&, std::uint32_t o, std::uint32_t l) -> RpcResult<std::string> {
          return std::to_string(o) + "/" + std::to_string(l);
        });
    stub.add<>(Method::tesmir_listAccounts, [](const NoDeps&) -> RpcResult<std::vector<std::string>> {
      return std::vector<std::string>{"a", "b"};
    });
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // an empty list.
    ASSERT_TRUE(reg.faults().empty()) << reg.faults().front();
  }

  // params is the raw text of the params member, with nullopt for a request that has none. id is
  // raw JSON too: 1 is a number, and a string id must bring its own quotes.
  CallResponse call(std::string_view method, std::optional<std::string_view> params, std::string id = "1",
                    std::size_t limit = kMaxResponseBytes) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr);
    return call_blocking(server, *m, std::move(id), params, limit);
  }
};

// data_json is pasted in unescaped, so a string must arrive with its quotes and escapes in place.
// The id is fixed at 1, which matches only calls that keep the default id.
std::string invalid(std::string_view data_json) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":)") +
         std::string(data_json) + "}}";
}

// Compares whole responses, byte for byte. Parameters may come as an array or an object, and an
// object key may use either of two spellings, though both at once count as a duplicate. Surplus
// array elements and unknown members are ignored.
TEST_F(Frame, ParameterFormsAndTheirRefusals) {
  struct Case {
    const char* method;
    std::optional<std::string_view> params;
    std::string expect;
  };
  // Columns in array form count from the start of the element, not of the params text: the -1 in
  // ["a",-1,2] is refused at column 2, its own last character. In object form they count over the
  // whole object, so the duplicate accountId is reported at column 29, its closing quote. Text
  // quoted after "but found" is escaped twice, once for the message and once for the JSON around
  // it, which is why one inner quote grows a run of backslashes.
  const Case cases[] = {
      {"tesmir_getBalance", R"(["X"])", R"({"jsonrpc":"2.0","id":1,"result":"0"})"},
      {"tesmir_getBalance", R"({"accountId":"X"})", R"({"jsonrpc":"2.0","id":1,"result":"0"})"},
      {"tesmir_getBalance", R"({"account_id":"X","extra":[1,{"a":null}]})", R"({"jsonrpc":"2.0","id":1,"result":"0"})"},
      {"tesmir_getBalance", R"(["X", 5, {"y":1}])", R"({"jsonrpc":"2.0","id":1,"result":"0"})"},
      {"tesmir_getBalance", R"(["X")", R"({"jsonrpc":"2.0","id":1,"result":"0"})"},  // no closing bracket: not read
      {"tesmir_getBalance", "[]", invalid(R"("No more params")")},
      {"tesmir_getBalance", std::nullopt, invalid(R"("No more params")")},
      {"tesmir_getBalance", "{}", invalid(R"("missing field `account_id` at line 1 column 2")")},
      {"tesmir_getBalance", R"({"account_id":"X","accountId":"Y"})",
       invalid(R"("duplicate field `account_id` at line 1 column 29")")},
      {"tesmir_getBalance", "[ ]", invalid(R"("expected value at line 1 column 2")")},
      {"tesmir_getBalance", "[5]", invalid(R"("invalid type: integer `5`, expected a string at line 1 column 1")")},
      {"tesmir_getBalance", "[null]", invalid(R"("invalid type: null, expected a string at line 1 column 4")")},
      {"tesmir_getBalance", "7", invalid(R"("Invalid params. Expected one of '[', ']' or ',' but found \"7\"")")},
      {"tesmir_getBalance", R"("x\"y")",
       invalid(R"("Invalid params. Expected one of '[', ']' or ',' but found \"\\\"x\\\\\\\"y\\\"\"")")},
      {"tesmir_getBalance", R"({"account_id":"X"} x)", invalid(R"("trailing characters at line 1 column 20")")},
      {"tesmir_getLocksPaged", R"(["a",1 2])",
       invalid(R"("Invalid params. Expected one of '[', ']' or ',' but found \"2]\"")")},
      {"tesmir_getLocksPaged", R"(["a",1x,2])", invalid(R"("trailing characters at line 1 column 2")")},
      {"tesmir_getLocksPaged", R"(["a",-1,2])", invalid(R"("invalid value: integer `-1`, expected u32 at line 1 column 2")")},
      {"tesmir_getLocksPaged", R"(["a",4294967296,2])",
       invalid(R"("invalid value: integer `4294967296`, expected u32 at line 1 column 10")")},
      {"tesmir_getLocksPaged", R"(["a",1.5,2])",
       invalid(R"("invalid type: floating point `1.5`, expected u32 at line 1 column 3")")},
      {"tesmir_getLocksPaged", R"(["a",4294967295,0])", R"({"jsonrpc":"2.0","id":1,"result":"4294967295/0"})"},
      {"tesmir_getReceivingKeysHistory", R"(["a"])",
       R"({"jsonrpc":"2.0","id":1,"result":{"account":"a","after":null,"limit":null}})"},
      {"tesmir_getReceivingKeysHistory", R"({"account":"a","afterSeq":null,"limit":3})",
       R"({"jsonrpc":"2.0","id":1,"result":{"account":"a","after":null,"limit":3}})"},
      {"tesmir_getReceivingKeysHistory", R"(["a",, 3])", invalid(R"("expected value at line 1 column 1")")},
      // Methods without parameters never read the params text, valid JSON or not.
      {"tesmir_listAccounts", "{nonsense", R"({"jsonrpc":"2.0","id":1,"result":["a","b"]})"},
      {"tesmir_listAccounts", "5", R"({"jsonrpc":"2.0","id":1,"result":["a","b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params.value_or("<none>")));
    EXPECT_EQ(call(c.method, c.params).text, c.expect);
  }
}

// The depth counted is that of the value itself, without the params array around it: 127 nested
// arrays pass and 128 are refused.
TEST_F(Frame, NestingLimitOnValueParameters) {
  std::string deep(127, '[');
  deep += std::string(127, ']');
  // Registered here because the test needs a parameter taken as a JSON value; the fixture's stubs
  // take only strings and numbers.
  stub.add<json::Value>(Method::tesmir_sendOperatorComms, [](const NoDeps&, const json::Value&) -> RpcResult<bool> { return true; });
  EXPECT_EQ(call("tesmir_sendOperatorComms", "[" + deep + "]").code, 0);
  // The outer bracket pair is the params array and the inner pair adds one level to the value, 127
  // + 1 = 128.
  const std::string deeper = "[[" + deep + "]]";
  const auto r = call("tesmir_sendOperatorComms", deeper);
  EXPECT_EQ(r.code, code::kInvalidParams);
  EXPECT_NE(r.text.find("recursion limit exceeded"), std::string::npos) << r.text;
}

// The id goes back as the JSON it came in, so "7" keeps its quotes and does not turn into a
// number, and null stays null.
TEST_F(Frame, IdsComeBackInTheirForm) {
  EXPECT_EQ(call("tesmir_getBalance", R"(["X"])", "\"7\"").text, R"({"jsonrpc":"2.0","id":"7","result":"0"})");
  EXPECT_EQ(call("tesmir_getBalance", R"(["X"])", "null").text, R"({"jsonrpc":"2.0","id":null,"result":"0"})");
}

TEST_F(Frame, ResponseLimitIsInclusive) {
  // {"jsonrpc":"2.0","id":1,"result":"0"} is 37 bytes.
  const std::string exact = R"({"jsonrpc":"2.0","id":1,"result":"0"})";
  // Pins the length that the two limits below depend on. If the envelope changes, this fails first
  // and shows that 37 and 36 must move with it.
  ASSERT_EQ(exact.size(), 37u);
  EXPECT_EQ(call("tesmir_getBalance", R"(["X"])", "1", 37).text, exact);
  // One byte under the response's size. The refusal that replaces it is itself longer than 36
  // bytes, so the limit is not applied to the error text.
  const auto over = call("tesmir_getBalance", R"(["X"])", "1", 36);
  EXPECT_EQ(over.code, code::kResponseTooBig);
  EXPECT_EQ(over.text,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32008,"message":"Response is too big","data":"Exceeded max limit of 36"}})");
}

TEST_F(Frame, BodyErrorsPassThroughWithAndWithoutData) {
  // The frame checks the token of a guarded row; the body never sees it.
  stub.add<std::string>(Method::tesmir_sendTransaction, [](const NoDeps&, const std::string&) -> RpcResult<std::string> {
    // The body fails the same way on each call, so a busy error below means that the call got past
    // the token check, and an Unauthorized error means that the body was not reached.
    return std::unexpected(busy_commit_error());
  });
  // No token is configured on the server yet, so the guarded row runs without one. The error's
  // data object must come through as built by the body.
  EXPECT_EQ(call("tesmir_sendTransaction", R"(["00"])").text,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: a commit is in progress on this node, or its recovery is unfinished; retry the read","data":{"retryable":true}}})");
  server->auth_token = "secret";
  // Token left out, null, one character short, differing only in case, and differing in the last
  // character. The answer is identical for all of them and carries no data member.
  for (auto p : {R"(["00"])", R"(["00",null])", R"(["00","secre"])", R"(["00","secreT"])", R"({"tx_hex":"00","authToken":"secrex"})"})
    EXPECT_EQ(call("tesmir_sendTransaction", p).text,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Unauthorized: invalid or missing auth_token"}})")
        << p;
  // Both names are given in their camelCase spelling here, and the matching token lets the call
  // reach the body.
  EXPECT_EQ(call("tesmir_sendTransaction", R"({"txHex":"00","authToken":"secret"})").code, code::kBusy);
  server->auth_token = "";
  EXPECT_EQ(call("tesmir_sendTransaction", R"(["00"])").code, code::kRefused);
  EXPECT_EQ(call("tesmir_sendTransaction", R"(["00",""])").code, code::kBusy);
}

using RpcShapeFrame = Frame;

// The frame, not the body, checks the token of every row that names a source.
TEST_F(RpcShapeFrame, TokenOfAnObjectMemberRowAndOfNoRow) {
  // This row's token is a member of its object parameter, not a parameter of its own. The object
  // may be the first array element or be passed under the name "params".
  stub.add<json::Value>(Method::tesmir_storageCommit, [](const NoDeps&, const json::Value& v) -> RpcResult<bool> {
    // A result of true therefore also proves that the frame did not strip the token from the
    // object.
    return v.find("auth_token") != nullptr;  // the body still sees the whole object
  });
  server->auth_token = "secret";
  const std::string refused = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Unauthorized: invalid or missing auth_token"}})";
  // A token of the wrong type, none at all, a bare string where the object belongs, and the
  // camelCase spelling. That alias works for a token parameter, as in the previous test, but not
  // for a member inside the object.
  for (auto p : {R"([{"auth_token":5}])", R"([{}])", R"(["secret"])", R"({"params":{"authToken":"secret"}})"})
    EXPECT_EQ(call("tesmir_storageCommit", p).text, refused) << p;
  EXPECT_EQ(call("tesmir_storageCommit", R"([{"auth_token":"secret"}])").text, R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_EQ(call("tesmir_storageCommit", R"({"params":{"auth_token":"secret","x":1}})").text,
            R"({"jsonrpc":"2.0","id":1,"result":true})");
  // A row without a token source ignores a token given by name.
  EXPECT_EQ(call("tesmir_getBalance", R"({"account_id":"X","auth_token":"wrong"})").text,
            R"({"jsonrpc":"2.0","id":1,"result":"0"})");
}

TEST(MethodTable, RowsAndRegistrationRules) {
  const auto rows = method_rows();
  // ASSERT, because the fixed indexes below would run past the end of a shorter table. Adding or
  // removing a row means updating this count and perhaps the positions and totals after it.
  ASSERT_EQ(rows.size(), 194u);
  EXPECT_EQ(rows.front().name, "tesmir_getSerializationSourceProfile");
  EXPECT_EQ(rows[178].name, "tesmir_getActionOrdinalDigest");
  EXPECT_EQ(rows[179].name, "ltc_getInfo");
  EXPECT_EQ(rows.back().name, "swap_composeLtcHtlc");
  std::size_t guarded = 0, committed = 0, retrying = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // order is one-based and has no gaps: the first row holds 1 and the last 194.
    EXPECT_EQ(rows[i].order, i + 1);
    // Each comparison adds 0 or 1 to its total.
    guarded += rows[i].token != TokenFrom::None;
    committed += rows[i].guard == ReadGuard::Committed;
    retrying += rows[i].guard == ReadGuard::Retrying;
  }
  EXPECT_EQ(guarded, 18u);
  EXPECT_EQ(committed, 20u);
  EXPECT_EQ(retrying, 7u);
  // Lookup is case-sensitive, and an unknown name gives null.
  EXPECT_EQ(find_row("tesmir_getaccount"), nullptr);

  // The token is listed among the row's own parameters, here as the third, although a body is
  // registered without it.
  EXPECT_EQ(row_params(*find_row("tesmir_setCommsFlag"))->at(2).alias, "authToken");
}

// The registry collects faults instead of stopping at the first, so one registry can gather all
// these mistakes and be inspected afterwards.
TEST(RpcShape, EveryRegistrationFaultIsReported) {
  using R = RpcResult<std::string>;
  auto text = [](const NoDeps&, const std::string&) -> R { return std::string("x"); };
  MethodRegistry reg;
  auto g = reg.group(&no_deps);
  g.add<std::string>(Method::tesmir_getBalance, text);
  // Returns a different text from the first body, so the call near the end can tell which of the
  // two was kept.
  g.add<std::string>(Method::tesmir_getBalance, [](const NoDeps&, const std::string&) -> R { return std::string("second"); });
  g.add<std::string, std::string>(Method::tesmir_getAccount,  // arity
                                  [](const NoDeps&, const std::string&, const std::string&) -> R { return {}; });
  g.add<std::optional<std::string>>(Method::tesmir_getTransaction,  // optionality
                                    [](const NoDeps&, const std::optional<std::string>&) -> R { return {}; });
  g.add<std::string>(Method::tesmir_storageClose, text);               // its token member needs the object
  // A correct registration among the faulty ones: two body parameters plus the token make the
  // three that the row declares.
  g.add<std::string, std::string>(Method::tesmir_setCommsFlag,           // the token parameter counts
                                  [](const NoDeps&, const std::string&, const std::string&) -> R { return {}; });
  g.add_checked<std::string>(Method::tesmir_rejectInvoice, text,  // a check would run before the token's
                             [](const std::string&) -> RpcResult<void> { return {}; });
  // The token is added to the body's count, so these three parameters are reported as four against
  // the two declared.
  g.add<std::string, std::string, std::optional<std::string>>(
      Method::tesmir_blockCommsSender,
      [](const NoDeps&, const std::string&, const std::string&, const std::optional<std::string>&) -> R { return {}; });

  const auto faults = reg.faults();
  // Looks for the complete message, so wording is pinned while the order of the faults is left
  // free.
  auto has = [&](std::string_view text) {
    return std::any_of(faults.begin(), faults.end(), [&](const std::string& f) { return f == text; });
  };
  EXPECT_TRUE(has("Method: tesmir_getBalance was already registered"));
  EXPECT_TRUE(has("Method: tesmir_getAccount declares 1 parameters, its body takes 2"));
  EXPECT_TRUE(has("Method: tesmir_getTransaction parameter `tx_id` optionality differs"));
  EXPECT_TRUE(has("Method: tesmir_storageClose takes its token from its object parameter, which its body must take as "
                  "a JSON value"));
  EXPECT_TRUE(has("Method: tesmir_blockCommsSender declares 2 parameters, its body takes 4"));
  EXPECT_TRUE(has("Method: tesmir_rejectInvoice has a parameter check before its token check"));
  // Every Live row left without a body, the foreign modules' under their merge texts.
  EXPECT_TRUE(has("Method: tesmir_listAccounts is Live in the table but has no body"));
  EXPECT_FALSE(has("Method: tesmir_getBalance is Live in the table but has no body"));
  EXPECT_FALSE(has("Method: tesmir_setCommsFlag is Live in the table but has no body")) << "registered with the token left out";
  // With faults recorded, verify() must answer false.
  EXPECT_FALSE(reg.verify());
  // The first registration stays.
  auto r = call_blocking(std::make_shared<RpcServer>(), *reg.find("tesmir_getBalance"), "1", R"(["a"])");
  EXPECT_EQ(r.text, R"({"jsonrpc":"2.0","id":1,"result":"x"})");
  EXPECT_EQ(reg.find("tesmir_getaccount"), nullptr);


  // The table has no Pending row and no row with unlisted parameters left, so the judgement
  // the registry makes is tried on such rows made from a Live one: a Pending row takes no
  // body but a stub registry's, and no registry binds a row whose parameters are unlisted.
  const MethodRow& live = row_of(Method::tesmir_getBalance);
  // The verdicts below mean something only if the copies start from a Live row, so the test stops
  // here otherwise.
  ASSERT_EQ(live.body, Body::Live);
  // Changes are made to copies, which leaves the shared table as it is for other tests.
  MethodRow pending = live;
  pending.body = Body::Pending;
  MethodRow unlisted = live;
  unlisted.params = "-";
  // Turns the outcome into text: the string alternative holds the reason for a refusal, and the
  // other one means admitted. The last two arguments stay fixed and suit the live row, so
  // differing verdicts come from the row or from any_row.
  auto verdict = [](const MethodRow& row, bool any_row) {
    auto v = admit_registration(row, any_row, {false}, false);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string("admitted");
  };
  EXPECT_EQ(verdict(live, false), "admitted");
  EXPECT_EQ(verdict(pending, false), "is Pending in the table: its body cannot be registered");
  EXPECT_EQ(verdict(pending, true), "admitted");
  EXPECT_EQ(verdict(unlisted, false), "has no parameter list");
  EXPECT_EQ(verdict(unlisted, true), "has no parameter list");
}

// Runs the real registry against the table, where the tests above use stubs. A body whose
// parameters drift from its row fails here.
TEST(RpcShape, TheProgramsBodiesFitTheTable) {
  const MethodRegistry reg = build_registry();
  EXPECT_TRUE(reg.faults().empty()) << ::testing::PrintToString(reg.faults());
  std::size_t live = 0;
  for (const auto& row : method_rows()) {
    live += row.body == Body::Live;
    // Checks both directions: a Live row must have a body, and a row that is not Live must have
    // none.
    EXPECT_EQ(reg.find(row.name) != nullptr, row.body == Body::Live) << row.name;
  }
  // The loop finds entries only by table name. Equal totals also rule out a registered entry that
  // no row accounts for.
  EXPECT_EQ(reg.size(), live);
}

}  // namespace
}  // namespace tesmir::rpc
