/*
 * Turns binary decode refusals and JSON reader errors into serialization errors, keeping the
 * binary detail unchanged.
 */
#include "state/records/frame.hpp"

#include "core/json/reader.hpp"

namespace tesmir::records {

TesmirError serialization_error(const CodecError& e) { return TesmirError::Serialization(e.detail); }

TesmirError serialization_error(const json::Error& e) { return TesmirError::Serialization(e.to_string()); }

}  // namespace tesmir::records
