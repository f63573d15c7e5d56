#pragma once
// The operator's comms policy file (comms_policy.json in the data directory): marks on
// messages, blocked senders and trusted senders. Every operation reads the file afresh;
// a save replaces the whole file atomically.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "rpc/errors.hpp"

namespace tesmir::rpc {

struct CommsPolicy;

enum class SenderFlag : std::uint8_t { Friendly, Spam, Unmarked };
std::string_view flag_text(SenderFlag f);

struct PolicyFile {
  std::map<std::string, SenderFlag> flags;
  std::set<std::string> blocked;
  std::set<std::string> trusted;
  friend bool operator==(const PolicyFile&, const PolicyFile&) = default;
};

// The file's content; a missing, unreadable or unparsable file reads as the empty policy.
PolicyFile load_policy(const std::filesystem::path& path);
// The same for a change about to be saved: a missing file is the empty policy, but a file
// that exists and cannot be read or parsed refuses the change (-32603) rather than being
// overwritten with whatever an empty policy would become.
RpcResult<PolicyFile> load_policy_for_update(const std::filesystem::path& path);
// Parses the file's text; nothing on any failure.
std::optional<PolicyFile> parse_policy(std::string_view text);
std::string serialize_policy(const PolicyFile& p);
// Writes a temporary file beside the target, flushes it to disk and renames it over the
// target. Errors: "serialize comms policy" / "write comms policy" (-32603).
RpcResult<void> save_policy(const std::filesystem::path& path, const PolicyFile& p);

bool is_sender_blocked(const std::filesystem::path& path, std::string_view sender);
bool is_trusted(const CommsPolicy& policy, std::string_view sender);

class MethodRegistry;
// tesmir_setCommsFlag, tesmir_blockCommsSender, tesmir_unblockCommsSender,
// tesmir_getCommsPolicy, tesmir_getChannelInfo.
void register_comms_methods(MethodRegistry& registry);

}  // namespace tesmir::rpc
