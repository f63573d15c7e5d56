#include "node/auto_enroll.hpp"

#include <limits>

#include "core/actions/child_chains.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/actions/verifiers.hpp"
#include "core/int128.hpp"
#include "core/json/writer.hpp"
#include "crypto/blake3.hpp"
#include "node/fleet_state.hpp"
#include "node/log.hpp"
#include "node/runtime_impl.hpp"
#include "node/submit_lane.hpp"
#include "node/supply_halt.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

std::string log_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Checks below 20 and every tenth after are logged; the rest are quiet.
bool loud(std::uint32_t checks) { return checks < 20 || checks % 10 == 0; }

// One check's reads. A record that cannot be read fails the check like the account: taken as
// absent it would plan a bond already posted (a second EnrollOperator debits a second bond).
std::expected<EnrollPlan, std::string> plan_of(const AutoEnroll& a, const AccountId& op) {
  const FleetState& s = *a.state;
  auto account = s.account(op);
  if (!account) return std::unexpected(account.error().message());
  EnrollPlan p;
  p.have = *account ? (*account)->balance : 0;
  auto enrolled = s.node_rewards_enrolled(op);
  if (!enrolled) return std::unexpected(enrolled.error().message());
  p.is_operator = *enrolled;
  if (a.payee) {
    auto bound = s.operator_payee(op);
    if (!bound) return std::unexpected(bound.error().message());
    p.need_enroll = !p.is_operator;
    p.need_payee_bind = !(*bound && (*bound)->to_b58() == *a.payee);
  } else {
    p.need_enroll = !p.is_operator && a.storage_earn;
  }
  if (a.storage_earn) {
    auto storer = s.storer_enrolled(op);
    if (!storer) return std::unexpected(storer.error().message());
    auto cls = s.provider_class(op);
    if (!cls) return std::unexpected(cls.error().message());
    p.need_provider = !*storer && !(*cls && is_storage_class(**cls));
  }
  p.need = (p.need_enroll ? kEnrollBondVelkins : 0) + (p.need_provider ? kProviderBondVelkins : 0);
  return p;
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + log_quoted(*v) + ")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + log_quoted(v[i]);
  return out + "]";
}

bool is_storage_class(std::string_view provider_class) {
  std::string lower(provider_class);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "storer" || lower == "storage" || lower == "storage-provider";
}

Expansion expand_plan(const EnrollPlan& plan, const std::optional<std::string>& payee, const ::tesmir::KeyPair& key) {
  Expansion e;
  if (plan.need_enroll) {
    EnrollOperator enroll;
    enroll.bond_velkins = kEnrollBondVelkins;
    enroll.node_commitment = {};  // no node declared
    e.actions.emplace_back(enroll);
    e.labels.emplace_back("enroll_operator");
  }
  if (plan.need_payee_bind && payee) {
    ChildChainRecord profile;
    profile.namespace_ = "operator_profile";
    profile.record_id = "op_profile:" + key.account_id().to_b58();
    json::Writer w(profile.payload);
    w.ch('{');
    w.key("payee");
    w.string(*payee);
    w.ch('}');
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(profile.payload.data()), profile.payload.size());
    profile.payload_hash = crypto::blake3(bytes);
    if (auto sig = key.sign(bytes)) profile.owner_signature = std::move(*sig);
    profile.previous_record_id = std::nullopt;
    e.actions.emplace_back(std::move(profile));
    e.labels.emplace_back("operator_profile");
  }
  if (plan.need_provider) {
    RegisterProvider provider;
    provider.provider_class = "storage";
    provider.jurisdictions = {"global"};
    provider.bond_amount = kProviderBondVelkins;
    provider.require_identity_verified = std::nullopt;
    e.actions.emplace_back(std::move(provider));
    e.labels.emplace_back("register_provider_storage");
  }
  return e;
}

asio::awaitable<void> run_auto_enroll(AutoEnroll a) {
  TaskClock& clock = *a.clock;
  const AccountId op = a.key->account_id();
  const std::string operator_text = op.to_b58();
  log::event(Level::Info, kAutoEnrollTarget, "auto-enroll: armed (will expand missing opted-in bonds when funded)",
             {Field("operator", operator_text), Field("payee", debug_optional(a.payee)),
              Field("storage_earn", a.storage_earn)});
  std::uint32_t checks = 0;
  for (;;) {
    if (a.lane && a.lane->halted()) {
      log::event(Level::Error, kAutoEnrollTarget,
                 "auto-enroll: STOPPED — this node latched a supply halt. No bond will be posted from a node that cannot "
                 "balance its own books. Only a corrected binary rolled through the release path resumes it.",
                 {Field("operator", operator_text)});
      co_return;
    }
    std::string failure;
    auto plan = plan_of(a, op);
    if (!plan) {
      failure = plan.error();
    } else if (plan->complete()) {
      log::event(Level::Info, kAutoEnrollTarget, "auto-enroll: complete — is_operator + opted storage paths satisfied",
                 {Field("operator", operator_text)});
      co_return;
    } else if (plan->have < plan->need) {
      if (loud(checks))
        log::event(Level::Warn, kAutoEnrollTarget, "auto-enroll: waiting for operator account funding",
                   {Field("operator", operator_text), Field("have_qv", to_decimal(plan->have / 1'000'000)),
                    Field("need_qv", to_decimal(plan->need / 1'000'000))});
    } else {
      Expansion e = expand_plan(*plan, a.payee, *a.key);
      log::event(Level::Info, kAutoEnrollTarget, "auto-enroll: signing single expansion transaction",
                 {Field("operator", operator_text), Field("labels", debug_list(e.labels)),
                  Field("actions", e.actions.size())});
      auto submitted = co_await a.lane->submit("auto-enroll", std::move(e.actions), a.key, a.pow_difficulty);
      if (submitted) {
        if (!co_await clock.sleep_for(std::chrono::milliseconds(500))) co_return;
        log::event(Level::Info, kAutoEnrollTarget, "auto-enroll: submitted expansion txs; re-checking next tick",
                   {Field("operator", operator_text), Field("labels", debug_list(e.labels))});
      } else {
        failure = submitted.error();
      }
    }
    if (!failure.empty() && loud(checks))
      log::event(Level::Warn, kAutoEnrollTarget, "auto-enroll: attempt failed (will retry)",
                 {Field("operator", operator_text), Field("error", failure)});
    if (checks < std::numeric_limits<std::uint32_t>::max()) ++checks;
    const auto pause = checks < 21 ? std::chrono::seconds(30) : std::chrono::seconds(120);
    if (!co_await clock.sleep_for(pause)) co_return;
  }
}

bool spawn_auto_enroll(Runtime& rt, AutoEnroll a) {
  if (!a.payee && !a.storage_earn) return false;
  asio::co_spawn(asio::make_strand(rt.impl().workers), run_auto_enroll(std::move(a)), asio::detached);
  return true;
}

}  // namespace tesmir::node
