/*
 * Expands the method rows into one constant array checked at compile time, then looks rows up,
 * judges registrations against them and runs whole-state walks. A Method value, a row's index and
 * its slot in methods_ are one number, the row's order less one, and the lookups rely on it.
 * Registration goes through admit, which records a misfit as text instead of stopping; verify
 * joins those texts with the Live rows still lacking a body, so it belongs after the last
 * registration. Walks consult a per-thread flag that tells whether a permit is already held.
 */
#include "rpc/method_table.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "rpc/context.hpp"
#include "rpc/method_admission.hpp"

namespace tesmir::rpc {

namespace {

constexpr MethodRow kRows[] = {
#define TESMIR_METHOD(order, name, module, token, guard, body, params) \
  MethodRow{order, #name, Module::module, TokenFrom::token, ReadGuard::guard, Body::body, params},
#include "rpc/method_rows.inc"
#undef TESMIR_METHOD
};

// kMethodCount also sizes the registry's slot array, so a row added without raising it would be
// indexed past the end.
static_assert(std::size(kRows) == kMethodCount);

constexpr bool rows_are_consistent() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const MethodRow& r = kRows[i];
    // Orders start at 1 and have no gaps: the row at index 0 has order 1. Slots are reached both
    // by `order - 1` and by Method value, and a gap would make the two disagree.
    if (r.order != i + 1) return false;
    // A body cannot exist before its parameters are listed.
    if (r.body == Body::Live && r.params == "-") return false;
    // The token has to come last because the registry appends its optionality after those of the
    // body's own parameters.
    if (r.token == TokenFrom::Param && r.params != "-" && !r.params.ends_with("auth_token?")) return false;
    // A comma means a second parameter, while the token is read from a single object.
    if (r.token == TokenFrom::ObjectMember && r.params != "-" && r.params.find(',') != std::string_view::npos)
      return false;
  }
  return true;
}
static_assert(rows_are_consistent(), "method_rows.inc: orders, body states or token parameters disagree");

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view module_prefix(Module m) {
  switch (m) {
    case Module::Ltc: return "merge ltc RPC: ";
    case Module::Btc: return "merge btc RPC: ";
    case Module::Swap: return "merge swap RPC: ";
    case Module::Main: break;
  }
  return "";
}

}  // namespace

std::span<const MethodRow> method_rows() { return kRows; }

const MethodRow& row_of(Method m) { return kRows[static_cast<std::size_t>(m)]; }

const MethodRow* find_row(std::string_view name) {
  // Built on the first call, under the language's guarantee that a static local is initialized
  // once even with several threads. The map is never deleted, so lookups stay valid during program
  // exit; its keys view the names in kRows.
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const MethodRow*>();
    map->reserve(std::size(kRows));
    for (const auto& r : kRows) map->emplace(r.name, &r);
    return map;
  }();
  const auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

std::optional<std::vector<ParamSpec>> row_params(const MethodRow& row) {
  if (row.params == "-") return std::nullopt;
  std::vector<ParamSpec> out;
  std::string_view rest = row.params;
  // For "tx_hex, auth_token?" the first pass yields tx_hex, required, and the second auth_token,
  // optional. An empty text yields an empty list, a method without parameters, unlike "-", which
  // yields nothing.
  while (!trim_spaces(rest).empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim_spaces(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    ParamSpec p;
    bool own_spelling_only = false;
    // Marks are peeled from the end in either order, so "x?!" and "x!?" both give an optional x
    // without a separate alias.
    while (!piece.empty() && (piece.back() == '?' || piece.back() == '!')) {
      if (piece.back() == '?') p.optional = true;
      else own_spelling_only = true;
      piece.remove_suffix(1);
    }
    p.name = std::string(piece);
    p.alias = own_spelling_only ? p.name : camel_alias(piece);
    out.push_back(std::move(p));
  }
  return out;
}

std::variant<std::vector<ParamSpec>, std::string> admit_registration(const MethodRow& row, bool any_row,
                                                                      const std::vector<bool>& optional,
                                                                      bool object_param) {
  // This test comes before the parameter list is read, so a Pending row is reported as such even
  // when its list is "-".
  if (row.body == Body::Pending && !any_row) return std::string("is Pending in the table: its body cannot be registered");
  auto specs = row_params(row);
  if (!specs) return std::string("has no parameter list");
  if (specs->size() != optional.size())
    return "declares " + std::to_string(specs->size()) + " parameters, its body takes " + std::to_string(optional.size());
  for (std::size_t i = 0; i < optional.size(); ++i)
    if ((*specs)[i].optional != optional[i]) return "parameter `" + (*specs)[i].name + "` optionality differs";
  if (row.token == TokenFrom::ObjectMember && !object_param)
    return std::string("takes its token from its object parameter, which its body must take as a JSON value");
  return std::move(*specs);
}

std::optional<std::vector<ParamSpec>> MethodRegistry::admit(Method m, const std::vector<bool>& optional,
                                                            bool object_param) {
  const MethodRow& row = row_of(m);
  auto fault = [&](const std::string& text) -> std::optional<std::vector<ParamSpec>> {
    faults_.push_back(std::string(module_prefix(row.module)) + "Method: " + std::string(row.name) + " " + text);
    return std::nullopt;
  };
  // The first registration keeps the slot; a second is recorded as a fault and replaces nothing.
  if (methods_[static_cast<std::size_t>(m)]) return fault("was already registered");
  auto verdict = admit_registration(row, any_row_, optional, object_param);
  if (auto* text = std::get_if<std::string>(&verdict)) return fault(*text);
  return std::move(std::get<std::vector<ParamSpec>>(verdict));
}

const RegisteredMethod* MethodRegistry::find(std::string_view name) const {
  const MethodRow* row = find_row(name);
  if (row == nullptr) return nullptr;
  const auto& slot = methods_[row->order - 1u];
  return slot ? &*slot : nullptr;
}

const RegisteredMethod* MethodRegistry::find(Method m) const {
  const auto& slot = methods_[static_cast<std::size_t>(m)];
  return slot ? &*slot : nullptr;
}

std::size_t MethodRegistry::size() const {
  std::size_t n = 0;
  for (const auto& m : methods_) n += m.has_value();
  return n;
}

std::vector<std::string_view> MethodRegistry::names() const {
  std::vector<std::string_view> out;
  for (const auto& r : kRows)
    if (methods_[r.order - 1u]) out.push_back(r.name);
  return out;
}

std::vector<std::string> MethodRegistry::faults() const {
  std::vector<std::string> out = faults_;
  // Faults met while registering are still returned here; only the search for Live rows without a
  // body is skipped.
  if (any_row_) return out;  // a stub registry binds what its test needs
  for (const auto& r : kRows)
    if (r.body == Body::Live && !methods_[r.order - 1u])
      out.push_back(std::string(module_prefix(r.module)) + "Method: " + std::string(r.name) +
                    " is Live in the table but has no body");
  return out;
}

RpcResult<void> MethodRegistry::verify() const {
  const auto all = faults();
  if (all.empty()) return {};
  std::string text;
  for (const auto& f : all) {
    if (!text.empty()) text += "; ";
    text += f;
  }
  return std::unexpected(internal_error(std::move(text)));
}

RpcResult<NoDeps> no_deps(const RpcServer&) { return NoDeps{}; }

std::optional<std::string_view> token_member(const json::Value& params) {
  const json::Value* t = params.find("auth_token");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string_view(t->as_string());
}

namespace {
// Per thread, so a turn held by one call does not let a walk on another thread skip the permit.
thread_local bool t_whole_state_turn = false;
}  // namespace

// The previous value is kept and restored, so nested scopes unwind correctly when destroyed in
// reverse order.
ScopedWholeStateTurn::ScopedWholeStateTurn(bool held) : prev_(t_whole_state_turn) { t_whole_state_turn = held; }
ScopedWholeStateTurn::~ScopedWholeStateTurn() { t_whole_state_turn = prev_; }

namespace detail {
RpcResult<void> check_token(const RpcServer& s, std::optional<std::string_view> given) {
  return s.check_auth_token(given);
}

namespace {
// A whole-state walk handed to the low-priority lane, and its answer. The caller waits until
// `done`: set once the walk has run, or once the lane dropped it unrun (its runtime stopped),
// so that the caller never leaves while the walk may still read the call's arguments.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  std::optional<RpcError> answer;
  void finish() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
};
// The queued task shares one of these, so its destructor runs when the last copy of the task is
// gone, run or not. Finishing twice is harmless: `done` is merely set again.
struct FinishOnDrop {
  explicit FinishOnDrop(std::shared_ptr<Handoff> handoff) : h(std::move(handoff)) {}
  FinishOnDrop(const FinishOnDrop&) = delete;
  FinishOnDrop& operator=(const FinishOnDrop&) = delete;
  ~FinishOnDrop() { h->finish(); }
  std::shared_ptr<Handoff> h;
};
}  // namespace

std::optional<RpcError> run_whole_state(const RpcServer& s, const std::function<std::optional<RpcError>()>& body) {
  // A null pointer here means no permit is taken: either this thread's turn already holds one, or
  // the server has none configured. Release then does nothing.
  SourcePermits* permits = t_whole_state_turn ? nullptr : s.whole_state_permits.get();
  if (permits != nullptr && !permits->try_acquire()) return busy_whole_state_error();
  // Declared before the walk starts, so the permit is given back on every return below, and only
  // after the wait has ended.
  struct Release {
    SourcePermits* p;
    ~Release() {
      if (p) p->release();
    }
  } release{permits};
  if (!s.run_low_priority) return body();
  auto h = std::make_shared<Handoff>();
  auto drop = std::make_shared<FinishOnDrop>(h);
  // `body` is captured by reference and lives in the caller's frame, which is why this function
  // must not return while the task could still run. The handoff is shared because the task may
  // outlast the wait.
  const bool taken = s.run_low_priority([h, drop, &body] {
    h->answer = body();
    h->ran = true;
    h->finish();
  });
  // Gives up this function's own reference. Were it kept, a task dropped unrun would never trigger
  // the destructor and the wait below would not end.
  drop.reset();
  // The lane did not accept the walk, so it runs on the calling thread, still under the permit.
  if (!taken) return body();
  std::unique_lock l(h->mu);
  h->cv.wait(l, [&] { return h->done; });
  // `done` without `ran` means the task was destroyed before it started, so `answer` is empty and
  // would otherwise read as success.
  if (!h->ran) return internal_error("the node stopped before the read could run");
  return std::move(h->answer);
}
}  // namespace detail

}  // namespace tesmir::rpc
