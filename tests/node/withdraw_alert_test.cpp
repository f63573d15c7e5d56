// The executor-withdrawal alert: its facts, its exact request body as a local HTTPS sink on
// 127.0.0.1 receives it, the outcome lines for the relay's answers, and silence on the wire
// under the outbound gate.
#include "node/withdraw_alert.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "node/log.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kLock = "TL:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ExecutorWithdrawAlert sample(bool offline = false, bool no_telemetry = false) {
  return {kLock, "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ", 1, 1789040100, 1789126500, offline,
          no_telemetry};
}

// The body as the relay must receive it, written out by hand.
const std::string kExpectedBody =
    "{\"alert_type\":\"executor_withdraw\","
    "\"body\":\"KERTA ExecutorWithdraw Alert\\n\\nLock ID: " + kLock + "\\nAmount: 1 QV\\n"
    "Destination: 5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ\\nSubmitted: 1789040100 (Unix)\\n"
    "Finalization: 1789126500 (Unix)\\n\\nIf this is unexpected, cancel immediately.\\n"
    "The lock is in PendingExecutor status and can be cancelled before finalization.\","
    "\"email\":\"alerts@tesmir.example\","
    "\"subject\":\"\xE2\x9A\xA0\xEF\xB8\x8F KERTA ExecutorWithdraw Submitted \xE2\x80\x94 Lock TL:0123456789abc\"}";

std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v) setenv(name.c_str(), v->c_str(), 1);
    else unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// One sink process answering every POST with `status`.
struct Sink {
  fs::path dir;
  std::unique_ptr<Child> child;
  int port = 0;
  Sink(const fs::path& base, int status) : dir(base / ("sink-" + std::to_string(status))) {
    fs::create_directories(dir);
    const fs::path port_file = dir / "port";
    child = std::make_unique<Child>(
        std::vector<std::string>{"python3", std::string(TESMIR_SOURCE_DIR) + "/tests/node/https_sink.py", "--cert",
                                 (base / "cert.pem").string(), "--key", (base / "key.pem").string(), "--status",
                                 std::to_string(status), "--out-dir", dir.string(), "--port-file", port_file.string()},
        clean_env());
    for (int i = 0; i < 1200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    if (!fs::exists(port_file)) ADD_FAILURE() << "the sink did not start";
    else port = std::stoi(read_file_text(port_file));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/notify"; }
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    for (int k = 1; fs::exists(dir / ("request-" + std::to_string(k) + ".json")); ++k) {
      auto v = json::parse(read_file_text(dir / ("request-" + std::to_string(k) + ".json")));
      EXPECT_TRUE(v);
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
};

struct WithdrawAlert : ::testing::Test {
  TempDir tmp{"withdraw-alert"};
  std::unique_ptr<ScopedEnv> trust;
  void SetUp() override {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=tesmir-test -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (tmp.path / "key.pem").string() + " -out " + (tmp.path / "cert.pem").string() +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (tmp.path / "cert.pem").string());
    log::setup(*log::Filter::parse("info"), false);
  }
  static std::string run_alert(const ExecutorWithdrawAlert& a) {
    testing::internal::CaptureStdout();
    run_executor_withdraw_alert(a);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(WithdrawAlert, SinkReceivesTheExactBody) {
  EXPECT_EQ(executor_withdraw_alert_body(sample(), kExecutorAlertRecipient), kExpectedBody);
  Sink sink(tmp.path, 200);
  ScopedEnv url("NOTIFY_API_URL", sink.url());
  const std::string out = run_alert(sample());
  auto reqs = sink.requests();
  ASSERT_EQ(reqs.size(), 1u) << out;
  EXPECT_EQ(reqs[0].find("body")->as_string(), kExpectedBody);
  EXPECT_EQ(reqs[0].find("path")->as_string(), "/notify");
  EXPECT_EQ(reqs[0].find("content_type")->as_string(), "application/json");
  EXPECT_NE(out.find("INFO tesmir_node: ExecutorWithdraw alert email sent to alerts@tesmir.example lock_id=" + kLock +
                     "\n"),
            std::string::npos)
      << out;
}

TEST_F(WithdrawAlert, RelayAnswersAndBadEndpoints) {
  struct Case {
    int status;
    std::string line;
  };
  const Case cases[] = {
      {204, "INFO tesmir_node: ExecutorWithdraw alert email sent to alerts@tesmir.example lock_id=" + kLock + "\n"},
      {404, "WARN tesmir_node: ExecutorWithdraw alert email failed lock_id=" + kLock + " status=404 Not Found\n"},
      {500, "WARN tesmir_node: ExecutorWithdraw alert email failed lock_id=" + kLock +
                " status=500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    Sink sink(tmp.path, c.status);
    ScopedEnv url("NOTIFY_API_URL", sink.url());
    const std::string out = run_alert(sample());
    EXPECT_NE(out.find(c.line), std::string::npos) << c.status << "\n" << out;
    EXPECT_EQ(sink.requests().size(), 1u);
  }
  for (const char* endpoint : {"", "not a url", "http://127.0.0.1:1/notify"}) {
    ScopedEnv url("NOTIFY_API_URL", std::string(endpoint));
    const std::string out = run_alert(sample());
    EXPECT_NE(out.find("WARN tesmir_node: failed to send ExecutorWithdraw alert email lock_id=" + kLock + " error="),
              std::string::npos)
        << endpoint << "\n" << out;
  }
}

TEST_F(WithdrawAlert, OutboundGateSuppressesTheRequest) {
  Sink sink(tmp.path, 200);
  ScopedEnv url("NOTIFY_API_URL", sink.url());
  for (auto [offline, no_telemetry] : {std::pair{true, false}, std::pair{false, true}}) {
    const std::string out = run_alert(sample(offline, no_telemetry));
    EXPECT_NE(out.find("WARN tesmir_node: ExecutorWithdraw alert NOT sent — outbound suppressed by "
                       "--offline/--no-telemetry. Cancel window is still open; watch this log, not your inbox. "
                       "lock_id=" + kLock + " amount_qv=1 finalize_at=1789126500\n"),
              std::string::npos)
        << out;
  }
  // A request that was sent would be on disk before the call returned.
  EXPECT_TRUE(sink.requests().empty());
}

TEST(WithdrawAlertFacts, DelayAndEndpointSettings) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t delay;
  };
  const Case cases[] = {
      {std::nullopt, 86'400}, {"3600", 3'600}, {"+3600", 3'600}, {"-60", -60}, {"", 86'400}, {"+", 86'400},
      {"-", 86'400}, {"soon", 86'400}, {"36 00", 86'400}, {"+-5", 86'400}, {"0x10", 86'400},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 86'400},
      {"\xff", 86'400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(executor_withdraw_delay_seconds(c.value ? c.value->c_str() : nullptr), c.delay) << c.value.value_or("-");

  {
    ScopedEnv unset("NOTIFY_API_URL", std::nullopt);
    ScopedEnv base("TESMIR_NOTIFY_BASE_URL", std::nullopt);
    EXPECT_EQ(notify_endpoint(), "https://notify.tesmir.example/notify");
    ScopedEnv other("TESMIR_NOTIFY_BASE_URL", std::string("https://relay.test/"));
    EXPECT_EQ(notify_endpoint(), "https://relay.test/notify");
  }
  ScopedEnv empty("NOTIFY_API_URL", std::string(""));
  EXPECT_EQ(notify_endpoint(), "") << "a set but empty address is used as it is";
}

TEST(WithdrawAlertFacts, OneAlertPerWithdrawalInActionOrder) {
  TempDir tmp("withdraw-facts");
  auto opened = state::StateDb::open(tmp.path / "db");
  ASSERT_TRUE(opened);
  std::unique_ptr<state::StateDb> db = std::move(*opened);

  Transaction tx;
  tx.timestamp = 1'789'040'100;
  ExecutorWithdraw first, second;
  first.lock_id.id.bytes.fill(0xAB);
  first.destination = AccountId{};
  second.lock_id.id.bytes.fill(0x01);
  tx.actions = {Action(first), Action(Transfer{}), Action(second)};
  const std::string first_text = first.lock_id.to_string();
  ASSERT_EQ(first_text, "TL:" + repeat("ab", 32));
  records::ExecutorWithdrawalRecord rec;
  rec.lock_id = first_text;
  rec.amount_velkins = 1'999'999;
  ASSERT_TRUE(state::put_executor_withdrawal(
      *db, state::ByteView(reinterpret_cast<const std::uint8_t*>(first_text.data()), first_text.size()), rec));

  ScopedEnv delay("EXECUTOR_WITHDRAW_DELAY_SECONDS", std::string("-60"));
  auto alerts = executor_withdraw_alerts(*db, tx, true, false);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].lock_id, first_text);
  EXPECT_EQ(alerts[0].amount_qv, 1u) << "1,999,999 velkins are 1 whole QV";
  EXPECT_EQ(alerts[0].destination, AccountId{}.to_b58());
  EXPECT_EQ(alerts[0].submitted_at, 1'789'040'100);
  EXPECT_EQ(alerts[0].finalize_at, 1'789'040'040);
  EXPECT_TRUE(alerts[0].offline);
  EXPECT_FALSE(alerts[0].no_telemetry);
  EXPECT_EQ(alerts[1].lock_id, "TL:" + repeat("01", 32));
  EXPECT_EQ(alerts[1].amount_qv, 0u) << "no stored withdrawal: amount 0";
  EXPECT_EQ(executor_withdraw_alert_subject(alerts[1].lock_id),
            "\xE2\x9A\xA0\xEF\xB8\x8F KERTA ExecutorWithdraw Submitted \xE2\x80\x94 Lock TL:0101010101010");
}

}  // namespace
}  // namespace tesmir::node::test
