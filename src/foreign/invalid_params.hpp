#pragma once
// A request the foreign readers cannot read: the text the caller answers with as invalid
// parameters. The library never sees RPC types.
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"

namespace tesmir::foreign {

struct InvalidParams {
  std::string message;
  friend bool operator==(const InvalidParams&, const InvalidParams&) = default;
};

// Without Unicode White_Space at either end (the text is taken as UTF-8; bytes that are
// not valid UTF-8 are never white space).
std::string_view trim_unicode_space(std::string_view s);

// Hex text in either letter case; the error is "{prefix}{decoder text}".
std::expected<crypto::Bytes, InvalidParams> decode_hex_param(std::string_view text, std::string_view prefix);

}  // namespace tesmir::foreign
