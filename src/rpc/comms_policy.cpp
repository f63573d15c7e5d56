#include "rpc/comms_policy.hpp"


#include <fstream>
#include <mutex>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

namespace {

std::optional<SenderFlag> flag_from_text(std::string_view t) {
  if (t == "friendly") return SenderFlag::Friendly;
  if (t == "spam") return SenderFlag::Spam;
  if (t == "unmarked") return SenderFlag::Unmarked;
  return std::nullopt;
}

bool read_text(json::Reader& r, std::string& out) {
  if (r.parse_whitespace() != '"') return false;
  r.eat();
  return r.parse_str(out);
}

bool read_flags(json::Reader& r, std::map<std::string, SenderFlag>& out) {
  if (r.parse_whitespace() != '{' || !r.enter()) return false;
  r.eat();
  bool first = true;
  for (;;) {
    const auto step = r.next_key(first);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    r.eat();
    std::string key, value;
    if (!r.parse_str(key) || !r.parse_object_colon() || !read_text(r, value)) return false;
    auto f = flag_from_text(value);
    if (!f) return false;
    out[key] = *f;  // a repeated message id keeps its last value
  }
  r.leave();
  r.end_map();
  return r.ok();
}

bool read_senders(json::Reader& r, std::set<std::string>& out) {
  if (r.parse_whitespace() != '[' || !r.enter()) return false;
  r.eat();
  bool first = true;
  for (;;) {
    const auto step = r.next_element(first);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    std::string s;
    if (!read_text(r, s)) return false;
    out.insert(std::move(s));
  }
  r.leave();
  r.end_seq();
  return r.ok();
}

void write_pretty_string(std::string& out, std::string_view s) {
  json::Writer w(out);
  w.string(s);
}

enum class FileRead : std::uint8_t { Ok, Missing, Unreadable };

FileRead read_file(const std::filesystem::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) || ec ? FileRead::Unreadable : FileRead::Missing;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return FileRead::Unreadable;
  text = std::move(ss).str();
  return FileRead::Ok;
}

}  // namespace

std::string_view flag_text(SenderFlag f) {
  switch (f) {
    case SenderFlag::Friendly: return "friendly";
    case SenderFlag::Spam: return "spam";
    case SenderFlag::Unmarked: return "unmarked";
  }
  return "unmarked";
}

std::optional<PolicyFile> parse_policy(std::string_view text) {
  if (!utf8::is_valid(utf8::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) return std::nullopt;
  PolicyFile p;
  json::Reader r(text);
  const int c = r.parse_whitespace();
  if (c == '{') {
    if (!r.enter()) return std::nullopt;
    r.eat();
    bool first = true, have_flags = false, have_blocked = false, have_trusted = false;
    for (;;) {
      const auto step = r.next_key(first);
      if (step == json::Reader::Step::Fail) return std::nullopt;
      if (step == json::Reader::Step::End) break;
      r.eat();
      std::string key;
      if (!r.parse_str(key) || !r.parse_object_colon()) return std::nullopt;
      bool ok = true;
      if (key == "flags") {
        ok = !have_flags && read_flags(r, p.flags);
        have_flags = true;
      } else if (key == "blocked") {
        ok = !have_blocked && read_senders(r, p.blocked);
        have_blocked = true;
      } else if (key == "trusted") {
        ok = !have_trusted && read_senders(r, p.trusted);
        have_trusted = true;
      } else {
        ok = r.ignore_value();
      }
      if (!ok) return std::nullopt;
    }
    r.leave();
    r.end_map();
    if (!r.ok() || !have_flags || !have_blocked || !have_trusted) return std::nullopt;
  } else if (c == '[') {
    if (!r.enter()) return std::nullopt;
    r.eat();
    bool first = true;
    for (int i = 0; i < 3; ++i) {
      if (r.next_element(first) != json::Reader::Step::Item) return std::nullopt;
      const bool ok = i == 0 ? read_flags(r, p.flags) : read_senders(r, i == 1 ? p.blocked : p.trusted);
      if (!ok) return std::nullopt;
    }
    if (r.next_element(first) != json::Reader::Step::End) return std::nullopt;
    r.leave();
    r.end_seq();
    if (!r.ok()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!r.end()) return std::nullopt;
  return p;
}

std::string serialize_policy(const PolicyFile& p) {
  std::string out = "{\n  \"flags\": ";
  if (p.flags.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [id, f] : p.flags) {
      out += "    ";
      write_pretty_string(out, id);
      out += ": ";
      write_pretty_string(out, flag_text(f));
      out += ++i < p.flags.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  auto senders = [&](std::string_view name, const std::set<std::string>& s) {
    out += ",\n  \"";
    out += name;
    out += "\": ";
    if (s.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    std::size_t i = 0;
    for (const auto& x : s) {
      out += "    ";
      write_pretty_string(out, x);
      out += ++i < s.size() ? ",\n" : "\n";
    }
    out += "  ]";
  };
  senders("blocked", p.blocked);
  senders("trusted", p.trusted);
  out += "\n}";
  return out;
}

PolicyFile load_policy(const std::filesystem::path& path) {
  std::string text;
  if (read_file(path, text) != FileRead::Ok) return {};
  return parse_policy(text).value_or(PolicyFile{});
}

RpcResult<PolicyFile> load_policy_for_update(const std::filesystem::path& path) {
  std::string text;
  switch (read_file(path, text)) {
    case FileRead::Missing: return PolicyFile{};
    case FileRead::Unreadable: return std::unexpected(internal_error("comms policy file cannot be read; not overwritten"));
    case FileRead::Ok: break;
  }
  auto p = parse_policy(text);
  if (!p) return std::unexpected(internal_error("comms policy file does not parse; not overwritten"));
  return std::move(*p);
}

RpcResult<void> save_policy(const std::filesystem::path& path, const PolicyFile& p) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string text = serialize_policy(p);
  if (!core::write_file_atomic(path, text, 0666)) return std::unexpected(internal_error("write comms policy"));
  return {};
}

bool is_sender_blocked(const std::filesystem::path& path, std::string_view sender) {
  return load_policy(path).blocked.contains(std::string(sender));
}

bool is_trusted(const CommsPolicy& policy, std::string_view sender) {
  for (const auto& w : policy.governance_wallets)
    if (w == sender) return true;
  return load_policy(policy.path).trusted.contains(std::string(sender));
}

namespace {

json::Value ok_object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return json::Value(std::move(o));
}

template <class Change>
RpcResult<void> update(const CommsPolicy& cp, Change&& change) {
  std::lock_guard lock(*cp.file_mutex);
  auto p = load_policy_for_update(cp.path);
  if (!p) return std::unexpected(p.error());
  change(*p);
  return save_policy(cp.path, *p);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace {
// The comms bodies read the policy handle alone (absent when the node has no data directory).
struct CommsDeps {
  const std::optional<CommsPolicy>& policy;
};
RpcResult<CommsDeps> comms_deps(const RpcServer& s) { return CommsDeps{s.comms_policy}; }
}  // namespace

void register_comms_methods(MethodRegistry& registry) {
  const BodyOptions file_io{.blocking = true};
  using Text = const std::string&;
  auto comms = registry.group(&comms_deps);
  comms.add<std::string, std::string>(
      Method::tesmir_setCommsFlag,
      [](const CommsDeps& d, Text message_id, Text flag) -> RpcResult<json::Value> {
        if (!d.policy) return std::unexpected(refused("comms policy not configured (data_dir missing)"));
        const std::string lowered = ascii_lower(flag);
        SenderFlag applied;
        if (lowered == "friendly" || lowered == "friend") applied = SenderFlag::Friendly;
        else if (lowered == "spam") applied = SenderFlag::Spam;
        else if (lowered == "unmarked" || lowered == "none" || lowered == "clear") applied = SenderFlag::Unmarked;
        else return std::unexpected(rpc_error(code::kInvalidParams, "flag must be friendly|spam|unmarked"));
        auto saved = update(*d.policy, [&](PolicyFile& p) {
          if (applied == SenderFlag::Unmarked) p.flags.erase(message_id);
          else p.flags[message_id] = applied;
        });
        if (!saved) return std::unexpected(saved.error());
        return ok_object({{"flag", std::string(flag_text(applied))}, {"message_id", message_id}, {"ok", true}});
      },
      file_io);
  comms.add<std::string>(
      Method::tesmir_blockCommsSender,
      [](const CommsDeps& d, Text sender) -> RpcResult<json::Value> {
        if (!d.policy) return std::unexpected(refused("comms policy not configured"));
        auto saved = update(*d.policy, [&](PolicyFile& p) { p.blocked.insert(sender); });
        if (!saved) return std::unexpected(saved.error());
        return ok_object({{"blocked", sender}, {"ok", true}});
      },
      file_io);
  comms.add<std::string>(
      Method::tesmir_unblockCommsSender,
      [](const CommsDeps& d, Text sender) -> RpcResult<json::Value> {
        if (!d.policy) return std::unexpected(refused("comms policy not configured"));
        auto saved = update(*d.policy, [&](PolicyFile& p) { p.blocked.erase(sender); });
        if (!saved) return std::unexpected(saved.error());
        return ok_object({{"ok", true}, {"unblocked", sender}});
      },
      file_io);
  comms.add<>(
      Method::tesmir_getCommsPolicy,
      [](const CommsDeps& d) -> RpcResult<json::Value> {
        json::Array blocked, trusted, wallets;
        json::Object flags;
        if (d.policy) {
          const PolicyFile p = load_policy(d.policy->path);
          for (const auto& b : p.blocked) blocked.emplace_back(b);
          for (const auto& t : p.trusted) trusted.emplace_back(t);
          for (const auto& [id, f] : p.flags) flags.set(id, std::string(flag_text(f)));
          std::set<std::string> seen;
          for (const auto& w : d.policy->governance_wallets)
            if (seen.insert(w).second) wallets.emplace_back(w);
        }
        return ok_object({{"blocked", std::move(blocked)},
                          {"flags", std::move(flags)},
                          {"governance_wallets", std::move(wallets)},
                          {"trusted", std::move(trusted)}});
      },
      file_io);
  registry.group(&no_deps).add<std::string>(Method::tesmir_getChannelInfo, [](const NoDeps&, Text id) -> RpcResult<json::Value> {
    return ok_object({{"channel_id", id},
                      {"message", "Payment channels are Phase 2 — scaffolding only in this build."},
                      {"status", "not_found"}});
  });
}

}  // namespace tesmir::rpc
