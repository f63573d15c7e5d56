#pragma once
// The frame every binary stored record uses: a record is its fields in declaration order
// through the one wire codec, with no version, length or names. Stored values are read with
// the plain (unbudgeted) reader, so a short value reports the unexpected end; whether bytes
// after the last field are accepted is each record's choice.
#include <cstdint>
#include <expected>
#include <span>

#include "core/error.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::json {
struct Error;
}  // namespace tesmir::json

namespace tesmir::records {

// A decode refusal of the binary record scheme; `detail` is the text callers pass on.
using CodecError = wire::WireError;
template <class T>
using CodecResult = std::expected<T, CodecError>;

// The record codec's fault texts that readers outside the codec also raise (the envelope of a
// value too short for its header, a value longer than its record, a budget that cannot hold
// it). Peers and stored-state reports compare them byte for byte; the texts that name a found
// value (a bool byte, an option tag, a variant index, bad UTF-8) are built by the codec itself.
inline constexpr std::string_view kEndOfFileText = "io error: unexpected end of file";
inline constexpr std::string_view kTrailingBytesText = "Slice had bytes remaining after deserialization";
inline constexpr std::string_view kSizeLimitText = "the size limit has been reached";

// The record's value bytes, allocated once at their exact size.
template <class T>
Bytes encode_record(const T& v) {
  return wire::encode(v);
}

// One record from the front of `in`; bytes after its last field are ignored.
template <class T>
CodecResult<T> decode_record(std::span<const std::uint8_t> in) {
  return wire::decode<T>(in, wire::ReadMode::Plain);
}

// The same, but a value with bytes after the record is refused.
template <class T>
CodecResult<T> decode_record_exact(std::span<const std::uint8_t> in) {
  wire::Reader r(in, wire::ReadMode::Plain);
  T v{};
  wire::decode_from(r, v);
  if (!r.ok()) return std::unexpected(r.take_error());
  if (r.remaining() != 0) return std::unexpected(CodecError{std::string(kTrailingBytesText)});
  return v;
}

// How the state accessors surface a decode refusal: "serialization error: " and the text.
TesmirError serialization_error(const CodecError& e);
// The same for a stored JSON record: the reader's message, with " at line L column C" when
// the position is known.
TesmirError serialization_error(const json::Error& e);

}  // namespace tesmir::records
