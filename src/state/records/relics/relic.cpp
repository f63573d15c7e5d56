#include "state/records/relics/relic_json.hpp"

#include "state/records/debug_text.hpp"

namespace tesmir::records {

std::string RelicRecord::serialize() const { return json::encode(*this); }

json::Result<RelicRecord> RelicRecord::deserialize(std::span<const std::uint8_t> bytes) {
  return json::decode<RelicRecord>(bytes);
}

RelicRecord terminal_stub_of(const RelicRecord& relic, std::uint64_t compacted_at, bool was_melted) {
  RelicRecord stub;
  stub.relic_id = relic.relic_id;
  stub.expiry_at = relic.expiry_at;
  stub.minted_at = relic.minted_at;
  stub.expiry_payee = relic.expiry_payee;
  stub.backing = relic_backing::Unbacked{};
  relic_status::TerminalStub s;
  s.compacted_at = compacted_at;
  if (relic.content_hash) s.content_hash = relic.content_hash->digest;
  s.was_melted = was_melted;
  if (!relic.holder.empty()) s.final_holder = relic.holder;
  if (const auto* b = std::get_if<relic_backing::Backed>(&relic.backing)) s.amount_paid = b->entombed_velkins;
  stub.status = std::move(s);
  return stub;
}

namespace {

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  for (; v; v /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  return s;
}

template <class T, class F>
std::string option_debug(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

// The holder between quotes as it is: the relic status form escapes nothing.
std::string quoted_unescaped(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string relic_status_debug(const RelicStatus& status) {
  using namespace relic_status;
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Live>) return "Live";
        else if constexpr (std::is_same_v<S, Expired>) return "Expired { expired_at: " + std::to_string(s.expired_at) + " }";
        else if constexpr (std::is_same_v<S, Melted>) return "Melted { melted_at: " + std::to_string(s.melted_at) + " }";
        else if constexpr (std::is_same_v<S, Revoked>)
          return "Revoked { revoked_at: " + std::to_string(s.revoked_at) +
                 ", reason_hash: " + debug_byte_list(s.reason_hash) + " }";
        else if constexpr (std::is_same_v<S, Fossilized>)
          return "Fossilized { fossilized_at: " + std::to_string(s.fossilized_at) + " }";
        else if constexpr (std::is_same_v<S, Dismantled>)
          return "Dismantled { dismantled_at: " + std::to_string(s.dismantled_at) + " }";
        else
          return "TerminalStub { compacted_at: " + std::to_string(s.compacted_at) +
                 ", content_hash: " + option_debug(s.content_hash, debug_byte_list) +
                 ", was_melted: " + (s.was_melted ? "true" : "false") +
                 ", final_holder: " + option_debug(s.final_holder, quoted_unescaped) +
                 ", amount_paid: " + option_debug(s.amount_paid, u128_text) +
                 ", batch_id: " + option_debug(s.batch_id, debug_byte_list) + " }";
      },
      status);
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::RelicRecord)
