#pragma once
// The network loop's decisions that need no network: how a message is named in the logs, how
// long a bootstrap peer waits before its next redial, and what a peer's identify tags earn it.
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/messages.hpp"

namespace tesmir::p2p {

// "NewVertex(len=N)", "SyncTips(n=N)", "BackfillRequest(tips=N)", "BackfillBatch(n=N, rem=R)",
// and for the other kinds their debug text cut to 48 characters.
std::string message_kind_label(const P2pMessage& m);
// The debug text: the variant's name, and " { field: value }" for a variant with a field.
std::string message_debug_text(const P2pMessage& m);

// Seconds until the next redial, from the redials already issued: 15 × 2^min(attempt, 6),
// at most 600.
std::uint64_t redial_backoff_seconds(std::uint32_t attempt);

// Whether a publish error is worth another try: no peer to send to yet.
bool publish_error_is_retryable(std::string_view error_text);
inline constexpr int kPublishAttempts = 5;
// The wait before the attempt after `attempt` (counted from 0): 200 ms × (attempt + 1).
inline constexpr std::uint32_t publish_retry_delay_ms(std::uint32_t attempt) { return 200 * (attempt + 1); }

struct LocalTags {
  std::string chain;
  std::string kinds;
  std::string consensus;
};

struct IdentityVerdict {
  enum class Action : std::uint8_t { Admit, Ban, Disconnect };
  Action action = Action::Admit;
  // The tag that failed (index 0 chain, 1 kinds, 2 consensus) and the peer's value or "none".
  std::size_t failed_tag = 0;
  std::string peer_tag;
};

// Chain first (another chain is banned), then kinds and consensus (disconnected); a missing
// tag counts as a mismatch of that tag.
IdentityVerdict judge_identity(std::string_view protocol_version, const LocalTags& local);

}  // namespace tesmir::p2p
