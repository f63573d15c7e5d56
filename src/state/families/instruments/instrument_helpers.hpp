#pragma once
// What the instrument family's sources share, written once for the folder: the names they take
// from the store and the records, and the bytes of a text as the store keeps them. Only this
// folder's sources include it.
#include <cstdint>
#include <string_view>

#include "state/db.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/deposit.hpp"

namespace tesmir::engine {

namespace {

using state::ByteView;

using records::ConditionalRecord;
using records::ConditionalStatus;
using records::DepositStatus;

}  // namespace

namespace instruments_detail {

inline state::ByteView text_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace instruments_detail

}  // namespace tesmir::engine
