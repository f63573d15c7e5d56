// The stored-record target's seed corpus: each record kind that has a shared sample, written in
// its stored form behind the byte that picks it from the list of stored records, as the target
// reads its input.
#include <gtest/gtest.h>

#include "state/record_samples.hpp"
#include "state/records/stored_forms.hpp"
#include "support/fuzz_seeds.hpp"

namespace tesmir::state::test {
namespace {

namespace forms = records::forms;

template <class F>
void seed_of(std::vector<tesmir::test::FuzzSeed>& seeds, std::uint8_t index, std::string name) {
  using T = typename F::Record;
  if constexpr (requires { Sample<T>::make(2); }) {
    const T sample = Sample<T>::make(2);
    auto value = F::write(sample);
    ASSERT_TRUE(value) << name;
    auto back = F::read(*value);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, sample) << name;
    Bytes seed{index};
    seed.insert(seed.end(), value->begin(), value->end());
    seeds.push_back({std::move(name), std::move(seed)});
  }
}

TEST(FuzzSeeds, TheStoredRecordCorpusHoldsEverySampledRecordInItsForm) {
  std::vector<tesmir::test::FuzzSeed> seeds;
  std::uint8_t index = 0;
#define TESMIR_STORED_RECORD(Form, Record) seed_of<forms::Form<records::Record>>(seeds, index++, #Form "_" #Record);
#include "state/records/stored_records.inc"
#undef TESMIR_STORED_RECORD
  // The target picks its record by the first byte modulo the list's length.
  ASSERT_LE(index, 256);
  tesmir::test::hold_fuzz_seeds("stored_record_fuzz", seeds);
}

}  // namespace
}  // namespace tesmir::state::test
