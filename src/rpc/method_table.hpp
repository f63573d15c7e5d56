#pragma once
// The method table: every name the node answers, in registration order, with its token
// source, read guard and parameter names, as one data table (method_rows.inc), and the
// registry that binds a body to its row. The frame enforces every column of a row; a body
// sees only its decoded parameters and the small dependencies struct of its group.
// registry.cpp shows how a method group is written.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace tesmir::rpc {

struct RpcServer;

enum class Module : std::uint8_t { Main, Ltc, Btc, Swap };
// Where a guarded method takes the caller's token from. The frame runs the check before
// the body: a Param row's last parameter is `auth_token?`, which its body never sees; an
// ObjectMember row has one object parameter whose text member `auth_token` is the token.
enum class TokenFrom : std::uint8_t { None, Param, ObjectMember };
// The read guard the frame wraps around the body.
enum class ReadGuard : std::uint8_t { None, Committed, Retrying };
// Whether the program has the method's body (see method_rows.inc).
enum class Body : std::uint8_t { Live, Pending };

struct MethodRow {
  std::uint16_t order;
  std::string_view name;
  Module module;
  TokenFrom token;
  ReadGuard guard;
  Body body;
  // Parameter names in declaration order, comma separated: "tx_hex, auth_token?". A
  // trailing '?' marks an optional parameter, a trailing '!' a name accepted under its own
  // spelling only (no lowerCamelCase key); "-" means the parameters are not yet listed.
  std::string_view params;
};

// One constant per row, spelt as the method's name: the only spelling a registration uses.
enum class Method : std::uint16_t {
#define TESMIR_METHOD(order, name, ...) name,
#include "rpc/method_rows.inc"
#undef TESMIR_METHOD
};
inline constexpr std::size_t kMethodCount = 194;

// All 194 rows, in registration order.
std::span<const MethodRow> method_rows();
const MethodRow& row_of(Method m);
// The row of an exact (case-sensitive) name, or null.
const MethodRow* find_row(std::string_view name);
// The parameter descriptors of a row ("-" rows have none and cannot be registered).
std::optional<std::vector<ParamSpec>> row_params(const MethodRow& row);

// A call whose parameters decoded: runs the body and writes its result (the JSON of the
// "result" member) into `out`, bounded by the response limit.
using Invocation = std::function<std::optional<RpcError>(const RpcServer&, ResultWriter& out)>;
using Decoder = std::function<RpcResult<Invocation>(std::optional<std::string_view> params)>;

struct BodyOptions {
  // The body blocks or runs long (file I/O, a walk of a whole tree, a proof-of-work
  // search): the server runs it on the blocking pool, never on a runtime worker.
  bool blocking = false;
  // For a Retrying row whose body walks a whole tree: the validated step of each attempt is
  // the taking of a store snapshot (no bracket open, no recovery waiting, nothing written
  // while it was taken) or, while a bracket is open, the pinning of the snapshot that bracket
  // took as it opened; the body then reads that snapshot, however long it walks. The answer
  // still belongs to one committed state, but a walk longer than the gap between two commits,
  // or a writer that is never idle, no longer fails every attempt. Without it the whole body
  // is the validated step. For a Committed row the guard is held only while the snapshot is
  // taken (refusing as it always does while a bracket is open or recovery waits), and the
  // body reads that snapshot afterwards, so no bracket waits for the read.
  bool snapshot = false;
  // The body walks the whole state (every account, every vertex, every container of value):
  // the frame runs it only while it holds the server's one whole-state permit (the RPC server's
  // callers wait for their turn of it by source, a while; a call that gets none, or any other
  // caller that finds it held, answers busy, -32001 with {"retryable":true}), and on the
  // blocking pool's low-priority lane, so that one such walk takes at most one thread of the
  // pool and yields the processor to everything else. It takes `blocking` (its caller waits for the lane) and
  // cannot take `snapshot` (a pin belongs to the thread that took it, and the walk runs on
  // another).
  bool whole_state = false;
};

struct RegisteredMethod {
  const MethodRow* row = nullptr;
  Decoder decode;
  BodyOptions options;
  // A parameter is read into a generic JSON value, whose tree may cost many times its
  // text: the server reserves that much of its decode budget before the call.
  bool builds_value = false;
  // The body group that registered it (body_groups()); empty for a body added outside one.
  std::string_view group;
};

// What a body group reads, made from the server for each call; a failure (a member the
// node did not provide) is the call's answer and the body does not run.
template <class Deps>
using MakeDeps = RpcResult<Deps> (*)(const RpcServer&);
// The group of bodies that read nothing of the node (fixed answers).
struct NoDeps {};
RpcResult<NoDeps> no_deps(const RpcServer&);

class MethodRegistry {
 public:
  MethodRegistry() = default;
  // A registry for frame tests: a stub body may stand on any listed row, Pending ones too.
  struct AnyRow {};
  explicit MethodRegistry(AnyRow) : any_row_(true) {}

  template <class Deps>
  class Group {
   public:
    // Registers `body` for the row of `m`. P... are the parameter types in the row's
    // declaration order, the token parameter of a Param row left out (std::string,
    // std::uint32_t, std::uint64_t, std::int64_t, bool, std::vector<...>, json::Value,
    // std::optional of those); the body is called as body(const Deps&, const P&...) and
    // returns RpcResult<R> for a writable R (see ResultWriter). A registration that does not
    // fit its row is recorded as a fault and leaves the row without a body.
    template <class... P, class F>
    void add(Method m, F&& body, BodyOptions options = {}) {
      reg_.template add<P...>(m, make_, std::forward<F>(body), options, {});
    }
    // As add, for a row without a token: `check` is called as check(const P&...) once the
    // parameters decode and answers RpcResult<void>; its refusal is the call's answer before
    // the row's read guard is taken, so a parameter the body would refuse is refused so also
    // while the guard would refuse the read. The body still sees every call that passes it.
    template <class... P, class F, class C>
    void add_checked(Method m, F&& body, C&& check, BodyOptions options = {}) {
      reg_.template add<P...>(m, make_, std::forward<F>(body), options,
                              std::function<RpcResult<void>(const P&...)>(std::forward<C>(check)));
    }

   private:
    friend class MethodRegistry;
    Group(MethodRegistry& reg, MakeDeps<Deps> make) : reg_(reg), make_(make) {}
    MethodRegistry& reg_;
    MakeDeps<Deps> make_;
  };

  template <class Deps>
  Group<Deps> group(MakeDeps<Deps> make) {
    return Group<Deps>(*this, make);
  }
  // Names the body group whose registrations follow; each method it adds records the name,
  // so the program can say which group serves a method. The name is kept as a view: it must
  // outlive the registry (body_groups() names are literals).
  void begin_group(std::string_view name) { group_ = name; }

  const RegisteredMethod* find(std::string_view name) const;
  const RegisteredMethod* find(Method m) const;
  std::size_t size() const;
  // The registered names in registration order.
  std::vector<std::string_view> names() const;
  // Every fault met while registering (a body registered twice, one for a Pending row,
  // parameters or a token source that differ from the row's) and every Live row left
  // without a body (not for a stub registry), one text per fault; empty when the table and
  // the bodies agree.
  std::vector<std::string> faults() const;
  // Nothing when faults() is empty, else one error holding them all.
  RpcResult<void> verify() const;

 private:
  template <class... P, class Deps, class F>
  void add(Method m, MakeDeps<Deps> make, F&& body, BodyOptions options,
           std::function<RpcResult<void>(const P&...)> check);
  // The row's parameters when a body of `optional.size()` parameters (the token parameter
  // included) with these optionalities may be registered for it; otherwise the fault is
  // recorded and nothing is returned.
  std::optional<std::vector<ParamSpec>> admit(Method m, const std::vector<bool>& optional, bool object_param);
  void insert(Method m, RegisteredMethod r) { methods_[static_cast<std::size_t>(m)].emplace(std::move(r)); }

  std::array<std::optional<RegisteredMethod>, kMethodCount> methods_;
  std::vector<std::string> faults_;
  std::string_view group_;
  bool any_row_ = false;
};

// A group of bodies as the program registers it. The name is the stem of the source that
// holds its registrations (rpc/bodies/<name>_methods.cpp, rpc/bodies/<name>.cpp or
// rpc/<name>_methods.cpp, rpc/<name>.cpp); `covers` says in a few words what its methods
// answer, for docs/verbs.md's list of methods by group.
struct BodyGroup {
  std::string_view name;
  std::string_view covers;
  void (*add)(MethodRegistry&);
};
// Every body group, in registration order.
std::span<const BodyGroup> body_groups();

// Every body the program has, registered by its group (registry.cpp). A registration that
// does not fit the table is in faults(): start-up refuses such a registry.
MethodRegistry build_registry();

// The token of an ObjectMember row: the `auth_token` member of the object parameter; a
// non-object, a missing member or a non-text member gives none.
std::optional<std::string_view> token_member(const json::Value& params);

// ---------------------------------------------------------------------------------------

namespace detail {

template <class Deps, class F, class Tuple, std::size_t... I>
std::optional<RpcError> run_body(MakeDeps<Deps> make, const F& body, const RpcServer& s, ResultWriter& out,
                                 const Tuple& args, std::index_sequence<I...>) {
  auto deps = make(s);
  if (!deps) return std::move(deps.error());
  auto r = body(std::as_const(*deps), std::get<I>(args)...);
  if (!r) return std::move(r.error());
  if constexpr (std::is_void_v<typename decltype(r)::value_type>) out.raw("null");
  else out.write(*r);
  return std::nullopt;
}

template <class T>
std::optional<std::string_view> text_view(const std::optional<T>& t) {
  if (!t) return std::nullopt;
  return std::string_view(*t);
}

// The server's token check, written once for the frame (context.cpp).
RpcResult<void> check_token(const RpcServer& s, std::optional<std::string_view> given);

// Runs `body` under the server's whole-state permit on its low-priority lane, or answers busy
// when the permit is held (method_table.cpp).
std::optional<RpcError> run_whole_state(const RpcServer& s, const std::function<std::optional<RpcError>()>& body);

}  // namespace detail

// While it lives, the calls run on this thread hold a whole-state permit already: the RPC server
// waited for the call's turn of the permits by its client's source, so the walk takes none of
// its own.
class ScopedWholeStateTurn {
 public:
  explicit ScopedWholeStateTurn(bool held);
  ~ScopedWholeStateTurn();
  ScopedWholeStateTurn(const ScopedWholeStateTurn&) = delete;
  ScopedWholeStateTurn& operator=(const ScopedWholeStateTurn&) = delete;

 private:
  bool prev_;
};

namespace detail {

template <class Deps, class F, class Tuple, std::size_t... I>
std::optional<RpcError> run_row_body(bool whole_state, MakeDeps<Deps> make, const F& body, const RpcServer& s,
                                     ResultWriter& out, const Tuple& args, std::index_sequence<I...> own) {
  if (!whole_state) return run_body(make, body, s, out, args, own);
  return run_whole_state(s, [&] { return run_body(make, body, s, out, args, own); });
}

}  // namespace detail

template <class... P, class Deps, class F>
void MethodRegistry::add(Method m, MakeDeps<Deps> make, F&& body, BodyOptions options,
                         std::function<RpcResult<void>(const P&...)> check) {
  const MethodRow& row = row_of(m);
  const TokenFrom token = row.token;
  if (check && token != TokenFrom::None) {
    faults_.push_back("Method: " + std::string(row.name) + " has a parameter check before its token check");
    return;
  }
  if (options.whole_state && (options.snapshot || !options.blocking)) {
    faults_.push_back("Method: " + std::string(row.name) +
                      " walks the whole state from a snapshot pin or off the blocking pool");
    return;
  }
  constexpr bool object_param = sizeof...(P) == 1 && (std::is_same_v<P, json::Value> && ...);
  std::vector<bool> optional{detail::is_param_optional<P>()...};
  if (token == TokenFrom::Param) optional.push_back(true);
  auto specs = admit(m, optional, object_param);
  if (!specs) return;
  {
    std::size_t i = 0;
    ((specs->at(i++).type_text = detail::param_type_text<P>()), ...);
    if (token == TokenFrom::Param) specs->back().type_text = detail::param_type_text<std::optional<std::string>>();
  }
  struct Entry {
    std::vector<ParamSpec> specs;
    std::decay_t<F> body;
    MakeDeps<Deps> make;
  };
  auto e = std::make_shared<const Entry>(Entry{std::move(*specs), std::forward<F>(body), make});
  constexpr auto own = std::index_sequence_for<P...>{};
  Decoder decode;
  if (token == TokenFrom::Param) {
    decode = [e, own, ws = options.whole_state](std::optional<std::string_view> params) -> RpcResult<Invocation> {
      auto decoded = decode_params<P..., std::optional<std::string>>(e->specs, params);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      // The arguments live in the invocation itself: one allocation a call, not two.
      return Invocation([e, args = std::move(*decoded), own, ws](const RpcServer& s,
                                                                 ResultWriter& out) -> std::optional<RpcError> {
        if (auto t = detail::check_token(s, detail::text_view(std::get<sizeof...(P)>(args))); !t) return t.error();
        return detail::run_row_body(ws, e->make, e->body, s, out, args, own);
      });
    };
  } else {
    decode = [e, own, token, ws = options.whole_state,
              check = std::move(check)](std::optional<std::string_view> params) -> RpcResult<Invocation> {
      auto decoded = decode_params<P...>(e->specs, params);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      if (check)
        if (auto ok = std::apply(check, *decoded); !ok) return std::unexpected(std::move(ok.error()));
      return Invocation([e, args = std::move(*decoded), own, token, ws](
                            const RpcServer& s, ResultWriter& out) -> std::optional<RpcError> {
        if constexpr (object_param) {
          if (token == TokenFrom::ObjectMember)
            if (auto t = detail::check_token(s, token_member(std::get<0>(args))); !t) return t.error();
        }
        return detail::run_row_body(ws, e->make, e->body, s, out, args, own);
      });
    };
  }
  constexpr bool builds_value = (detail::holds_value<P>() || ...);
  insert(m, RegisteredMethod{&row, std::move(decode), options, builds_value, group_});
}

}  // namespace tesmir::rpc
