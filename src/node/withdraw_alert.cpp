#include "node/withdraw_alert.hpp"

#include <charconv>
#include <limits>

#include "core/json/writer.hpp"
#include "core/transaction.hpp"
#include "node/log.hpp"
#include "node/outbound.hpp"
#include "node/runtime_impl.hpp"
#include "node/text.hpp"
#include "state/db.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

std::int64_t capped_add_i64(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                        : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::string notify_base_url() {
  std::string base(kBuiltInNotifyBaseUrl);
  if (const char* v = env_or_null("TESMIR_NOTIFY_BASE_URL"); v != nullptr && *v != '\0' && is_valid_utf8(v)) base = v;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::int64_t executor_withdraw_delay_seconds(const char* value) {
  if (value == nullptr) return kDefaultExecutorWithdrawDelaySeconds;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return kDefaultExecutorWithdrawDelaySeconds;
  // One optional sign, then digits only; from_chars alone would refuse "+" and accept nothing else.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultExecutorWithdrawDelaySeconds;
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (r.ec != std::errc() || r.ptr != signed_text.data() + signed_text.size()) return kDefaultExecutorWithdrawDelaySeconds;
  return v;
}

std::vector<ExecutorWithdrawAlert> executor_withdraw_alerts(const state::StateDb& db, const Transaction& tx,
                                                            bool offline, bool no_telemetry) {
  std::vector<ExecutorWithdrawAlert> out;
  for (const Action& act : tx.actions) {
    const auto* w = act.get_if<ExecutorWithdraw>();
    if (w == nullptr) continue;
    ExecutorWithdrawAlert a;
    a.lock_id = w->lock_id.to_string();
    a.destination = w->destination.to_b58();
    auto rec = state::get_executor_withdrawal(
        db, state::ByteView(reinterpret_cast<const std::uint8_t*>(a.lock_id.data()), a.lock_id.size()));
    if (rec && *rec) a.amount_qv = (*rec)->amount_velkins / 1'000'000;
    a.submitted_at = tx.timestamp;
    a.finalize_at = capped_add_i64(tx.timestamp, executor_withdraw_delay_seconds(env_or_null("EXECUTOR_WITHDRAW_DELAY_SECONDS")));
    a.offline = offline;
    a.no_telemetry = no_telemetry;
    out.push_back(std::move(a));
  }
  return out;
}

std::string notify_endpoint() {
  if (const char* v = env_or_null("NOTIFY_API_URL"); v != nullptr && is_valid_utf8(v)) return v;
  return notify_base_url() + std::string(kNotifyPath);
}

std::string executor_withdraw_alert_subject(std::string_view lock_id) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F KERTA ExecutorWithdraw Submitted \xE2\x80\x94 Lock " +
         std::string(lock_id.substr(0, 16));
}

std::string executor_withdraw_alert_text(const ExecutorWithdrawAlert& a) {
  return "KERTA ExecutorWithdraw Alert\n"
         "\n"
         "Lock ID: " + a.lock_id + "\n"
         "Amount: " + std::to_string(a.amount_qv) + " QV\n"
         "Destination: " + a.destination + "\n"
         "Submitted: " + std::to_string(a.submitted_at) + " (Unix)\n"
         "Finalization: " + std::to_string(a.finalize_at) + " (Unix)\n"
         "\n"
         "If this is unexpected, cancel immediately.\n"
         "The lock is in PendingExecutor status and can be cancelled before finalization.";
}

std::string executor_withdraw_alert_body(const ExecutorWithdrawAlert& a, std::string_view recipient) {
  std::string out;
  json::Writer w(out);
  w.ch('{');
  w.key("alert_type");
  w.string("executor_withdraw");
  w.ch(',');
  w.key("body");
  w.string(executor_withdraw_alert_text(a));
  w.ch(',');
  w.key("email");
  w.string(recipient);
  w.ch(',');
  w.key("subject");
  w.string(executor_withdraw_alert_subject(a.lock_id));
  w.ch('}');
  return out;
}

void run_executor_withdraw_alert(const ExecutorWithdrawAlert& a, const std::atomic<bool>* stop) {
  auto client = outbound_client(a.offline, a.no_telemetry, OutboundPath::ExecutorWithdrawAlert,
                                kExecutorAlertTimeoutSeconds);
  if (!client) {
    log::event(Level::Warn, log::kNode,
               "ExecutorWithdraw alert NOT sent — outbound suppressed by --offline/--no-telemetry. Cancel window is "
               "still open; watch this log, not your inbox.",
               {Field("lock_id", a.lock_id), Field("amount_qv", a.amount_qv), Field("finalize_at", a.finalize_at)});
    return;
  }
  const std::string endpoint = notify_endpoint();
  const std::string body = executor_withdraw_alert_body(a, kExecutorAlertRecipient);
  auto status = client->post(endpoint, "application/json", body, stop);
  if (!status) {
    log::event(Level::Warn, log::kNode, "failed to send ExecutorWithdraw alert email",
               {Field("lock_id", a.lock_id), Field("error", status.error().text)});
    return;
  }
  if (*status >= 200 && *status <= 299) {
    log::event(Level::Info, log::kNode, "ExecutorWithdraw alert email sent to " + std::string(kExecutorAlertRecipient),
               {Field("lock_id", a.lock_id)});
    return;
  }
  log::event(Level::Warn, log::kNode, "ExecutorWithdraw alert email failed",
             {Field("lock_id", a.lock_id), Field("status", http::status_text(*status))});
}

void spawn_executor_withdraw_alert(Runtime& rt, ExecutorWithdrawAlert a) {
  // The request blocks for up to its time-out: it runs on the blocking pool, never on a worker.
  // The node's stop joins that pool, and cuts the request short so as not to wait for the
  // time-out; the alert is then lost, and its warning says so.
  asio::post(rt.impl().blocking, [a = std::move(a), stop = &rt.stop_flag()] { run_executor_withdraw_alert(a, stop); });
}

void spawn_executor_withdraw_alerts(Runtime& rt, const state::StateDb& db, const Transaction& tx, bool offline,
                                    bool no_telemetry) {
  for (ExecutorWithdrawAlert& a : executor_withdraw_alerts(db, tx, offline, no_telemetry))
    spawn_executor_withdraw_alert(rt, std::move(a));
}

}  // namespace tesmir::node
