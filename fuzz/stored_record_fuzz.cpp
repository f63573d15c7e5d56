// Hostile stored values through the reader of every stored record: nothing may crash or
// reserve more than the input justifies, and whatever reads must write back as its form
// promises (state/records/stored_forms.hpp): the binary records to exactly the bytes they
// were read from, JSON and hand-laid ones to one value that reads back to the same record.
// The first byte picks the record from the list of stored records; the rest is the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "state/records/all_records.hpp"
#include "state/records/stored_forms.hpp"

namespace {

using namespace tesmir::records;

template <class F>
void check(std::span<const std::uint8_t> in) {
  if (!forms::rewrites_as_read<F>(in)) std::abort();
}

using Fn = void (*)(std::span<const std::uint8_t>);
constexpr Fn kReaders[] = {
#define TESMIR_STORED_RECORD(Form, Record) check<forms::Form<Record>>,
#include "state/records/stored_records.inc"
#undef TESMIR_STORED_RECORD
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % std::size(kReaders)](std::span(data + 1, size - 1));
  return 0;
}
