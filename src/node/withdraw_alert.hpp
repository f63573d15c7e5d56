#pragma once
// The executor-withdrawal alert: for every executor withdrawal the node applies, one POST to
// the alert-notification relay, which mails it to the alert mailbox while the owner can still
// cancel. It goes through the outbound gate: under --offline or --no-telemetry it only logs
// that the operator must watch the log instead. Nothing waits for it or depends on it.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesmir {
struct Transaction;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class Runtime;

// The maker's notification service (a setting; TESMIR_NOTIFY_BASE_URL replaces it, a
// trailing "/" dropped) and the path of its relay, used when NOTIFY_API_URL is unset.
inline constexpr std::string_view kBuiltInNotifyBaseUrl = "https://notify.tesmir.example";
inline constexpr std::string_view kNotifyPath = "/notify";
// The alert mailbox.
inline constexpr std::string_view kExecutorAlertRecipient = "alerts@tesmir.example";
inline constexpr std::uint64_t kExecutorAlertTimeoutSeconds = 15;
inline constexpr std::int64_t kDefaultExecutorWithdrawDelaySeconds = 86'400;

struct ExecutorWithdrawAlert {
  std::string lock_id;      // "TL:" and the 64 hex digits of the lock id
  std::string destination;  // Base58
  std::uint64_t amount_qv = 0;
  std::int64_t submitted_at = 0;
  std::int64_t finalize_at = 0;
  bool offline = false;
  bool no_telemetry = false;
};

// EXECUTOR_WITHDRAW_DELAY_SECONDS as given (nothing when unset): a signed 64-bit decimal
// with an optional sign; anything else is the default delay.
std::int64_t executor_withdraw_delay_seconds(const char* value);

// The facts of every executor withdrawal of an applied transaction, in action order; the
// amount comes from the stored withdrawal record (0 when there is none or it cannot be
// read), the delay is read from the environment anew for each.
std::vector<ExecutorWithdrawAlert> executor_withdraw_alerts(const state::StateDb& db, const Transaction& tx,
                                                            bool offline, bool no_telemetry);

// NOTIFY_API_URL unchanged when set and UTF-8 (even empty), else the default relay.
std::string notify_endpoint();

std::string executor_withdraw_alert_subject(std::string_view lock_id);
std::string executor_withdraw_alert_text(const ExecutorWithdrawAlert& a);
// The request body: alert_type, body, email, subject, compact.
std::string executor_withdraw_alert_body(const ExecutorWithdrawAlert& a, std::string_view recipient);

// The task body: one request (or the suppression warning) and one log line; blocks until
// the request ends, or soon after `stop` is raised.
void run_executor_withdraw_alert(const ExecutorWithdrawAlert& a, const std::atomic<bool>* stop = nullptr);

// Starts the task detached on the runtime's blocking pool.
void spawn_executor_withdraw_alert(Runtime& rt, ExecutorWithdrawAlert a);
// The apply loop's step after a committed transaction: one detached alert task per
// executor withdrawal, in action order.
void spawn_executor_withdraw_alerts(Runtime& rt, const state::StateDb& db, const Transaction& tx, bool offline,
                                    bool no_telemetry);

}  // namespace tesmir::node
