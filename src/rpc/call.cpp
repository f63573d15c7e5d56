#include "rpc/call.hpp"

#include <thread>

#include <spdlog/spdlog.h>

#include "core/json/writer.hpp"
#include "rpc/context.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/store_health.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
// What an answer's text holds room for at first: an account view with no key of its own fits,
// so most answers never grow, and the allocator hands a block of this size as fast as a small
// one.
constexpr std::size_t kAnswerStart = 1024;

void write_error_object(json::Writer& w, const RpcError& e) {
  w.raw(R"({"code":)");
  w.i64(e.code);
  w.raw(R"(,"message":)");
  w.string(e.message);
  if (e.data) {
    w.raw(R"(,"data":)");
    w.raw(*e.data);
  }
  w.ch('}');
}

// The envelope of a failure, without a limit.
std::string unbounded_error(std::string_view id_json, const RpcError& e) {
  std::string out;
  json::Writer w(out);
  w.raw(kHead);
  w.raw(id_json);
  w.raw(R"(,"error":)");
  write_error_object(w, e);
  w.ch('}');
  return out;
}

thread_local CallLogGate t_log_gate;

CallResponse too_big(std::string_view id_json, std::size_t limit) {
  if (!t_log_gate.allow || t_log_gate.allow(t_log_gate.ctx))
    spdlog::error("[tesmir_rpc::server] Error serializing response: Exceeded max limit of {}", limit);
  return {unbounded_error(id_json, response_too_big(limit)), code::kResponseTooBig};
}

}  // namespace

ScopedCallLogGate::ScopedCallLogGate(CallLogGate gate) : prev_(t_log_gate) { t_log_gate = gate; }
ScopedCallLogGate::~ScopedCallLogGate() { t_log_gate = prev_; }

CallResponse error_response(std::string_view id_json, const RpcError& e, std::size_t limit) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Order::Declared, limit);
  w.raw(kHead);
  w.raw(id_json);
  w.raw(R"(,"error":)");
  write_error_object(w, e);
  w.ch('}');
  if (w.overflowed()) return too_big(id_json, limit);
  return {std::move(out), e.code};
}

Call::Call(const RpcServer& server, const RegisteredMethod& method, std::string_view id_json,
           std::optional<std::string_view> params, std::size_t limit)
    : server_(server), method_(method), id_json_(id_json), params_(params), limit_(limit) {}

CallResponse Call::error_answer(const RpcError& e) {
  if (server_.db) {
    // The mark sees the failures of this thread; a body may read on others (a walk split across
    // the blocking lane), whose text still names the store's files.
    const std::string text = mark_ && mark_->moved() ? mark_->last_text() : std::string();
    const state::StoreHealth& health = server_.db->store_health();
    const auto holds = [&](std::string_view s) {
      return (!text.empty() && s.find(text) != std::string_view::npos) || health.holds_local_path(s);
    };
    if (holds(e.message) || (e.data && holds(*e.data))) {
      store_error_ = e.message;
      return error_response(id_json_, RpcError{e.code, std::string(state::kStoreUnreadableText), std::nullopt}, limit_);
    }
  }
  return error_response(id_json_, e, limit_);
}

Call::Next Call::advance() {
  // Every failure of the store met while answering is the store's health; the store answering
  // a read ends a fault.
  const state::StoreFaultMark mark;
  mark_ = &mark;
  store_error_.clear();
  const Next next = attempt();
  mark_ = nullptr;
  if (!server_.db) return next;
  state::StoreHealth& health = server_.db->store_health();
  if (mark.moved() || !store_error_.empty()) {
    health.failed(method_.row->name, mark.moved() ? mark.last_text() : store_error_);
    if (next == Next::Done && response_.code != 0) health.refused();
  } else if (next == Next::Done && method_.row->guard != ReadGuard::None) {
    health.answered(method_.row->name);
  }
  return next;
}

void Call::finish(const std::optional<RpcError>& err, std::string result) {
  if (err) {
    response_ = error_answer(*err);
    return;
  }
  // `result` already carries the head; close it within the limit.
  if (result.size() + 1 > limit_) {
    response_ = too_big(id_json_, limit_);
    return;
  }
  result.push_back('}');
  response_ = {std::move(result), 0};
}

Call::Next Call::attempt() {
  if (!decoded_) {
    decoded_ = true;
    auto inv = method_.decode(params_);
    if (!inv) {
      response_ = error_answer(inv.error());
      return Next::Done;
    }
    invocation_ = std::move(*inv);
    deadline_ = std::chrono::steady_clock::now() + kRetryWindow;
  }
  const ReadGuard guard = method_.row->guard;
  if (guard != ReadGuard::None && !server_.db) {
    response_ = error_answer(internal_error("state database not available"));
    return Next::Done;
  }
  if (guard == ReadGuard::Retrying) return retrying_attempt() ? Next::Done : Next::RetryLater;

  std::string buf;
  buf.reserve(kAnswerStart);
  buf.append(kHead).append(id_json_).append(R"(,"result":)");
  ResultWriter out(buf, limit_ > 0 ? limit_ - 1 : 0);
  std::optional<RpcError> err;
  if (guard == ReadGuard::Committed && method_.options.snapshot) {
    // The guard is held only while the snapshot is taken: its refusals and its one committed
    // state stay, and a bracket may open while the body reads.
    state::StateDb& db = *server_.db;
    auto pinned = db.committed_read<state::StateDb::PinnedSnapshot>(
        [&]() -> Result<state::StateDb::PinnedSnapshot> { return db.pin_snapshot(); });
    if (!pinned) err = internal_error_from_display(pinned.error());
    else err = invocation_(server_, out);
  } else if (guard == ReadGuard::Committed) {
    auto r = server_.db->committed_read<std::optional<RpcError>>(
        [&]() -> Result<std::optional<RpcError>> { return invocation_(server_, out); });
    if (!r) err = internal_error_from_display(r.error());
    else err = std::move(*r);
  } else {
    err = invocation_(server_, out);
  }
  if (!err && out.overflowed()) {
    response_ = too_big(id_json_, limit_);
    return Next::Done;
  }
  finish(err, std::move(buf));
  return Next::Done;
}

bool Call::retrying_attempt() {
  state::StateDb& db = *server_.db;
  auto wait_or_busy = [&]() {
    if (std::chrono::steady_clock::now() < deadline_) return false;
    response_ = error_answer(busy_commit_error());
    return true;
  };
  const std::uint64_t g = db.write_generation();
  std::optional<state::StateDb::PinnedSnapshot> pinned;
  if ((g & 1) == 0 && !db.positions_dirty()) {
    auto residual = db.first(state::Tree::undo_durable);
    if (!residual) {
      response_ = error_answer(internal_error_from_display(residual.error()));
      return true;
    }
    if (*residual) return wait_or_busy();
    if (method_.options.snapshot) {
      pinned.emplace(db.pin_snapshot());
      if (db.write_generation() != g || db.positions_dirty()) pinned.reset();
    }
  } else if (!method_.options.snapshot) {
    return wait_or_busy();
  }
  if (method_.options.snapshot && !pinned) {
    // A bracket is open (or opened while the snapshot was taken): the state it found is a
    // committed one. A bracket open since before the call began is a stuck writer, not a
    // busy one, and is waited for (and answered busy) as the literal read does.
    if (auto base = db.pin_bracket_base(deadline_ - kRetryWindow)) pinned.emplace(std::move(*base));
    if (!pinned) return wait_or_busy();
  }
  std::string buf;
  buf.reserve(kAnswerStart);
  buf.append(kHead).append(id_json_).append(R"(,"result":)");
  ResultWriter out(buf, limit_ > 0 ? limit_ - 1 : 0);
  std::optional<RpcError> err = invocation_(server_, out);
  if (!pinned && (db.write_generation() != g || db.positions_dirty())) return wait_or_busy();
  if (!err && out.overflowed()) {
    response_ = too_big(id_json_, limit_);
    return true;
  }
  finish(err, std::move(buf));
  return true;
}

CallResponse call_blocking(std::shared_ptr<const RpcServer> server, const RegisteredMethod& method,
                           std::string id_json, std::optional<std::string_view> params, std::size_t limit) {
  Call c(*server, method, id_json, params, limit);
  while (c.advance() == Call::Next::RetryLater) std::this_thread::sleep_for(Call::kRetryStep);
  return c.take_response();
}

}  // namespace tesmir::rpc
