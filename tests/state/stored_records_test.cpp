// Every stored record through the form its value is kept in, driven by the one list of stored
// records: the default value, the shared sample where there is one and a run of random values
// each write, read back equal and write again to the same bytes; and a written value with
// bytes after it reads back as its form promises.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "core/random_value.hpp"
#include "state/record_samples.hpp"
#include "state/records/stored_forms.hpp"

namespace tesmir::state::test {
namespace {

namespace forms = records::forms;

template <class T>
concept Randomizable = requires(tesmir::test::Rng& r, T& v) { tesmir::test::Random<T>::fill(r, v, 0); };

template <class F>
void preflight_record(std::string_view name) {
  using T = typename F::Record;
  SCOPED_TRACE(std::string(name));
  EXPECT_TRUE(forms::round_trips<F>(T{})) << "the default value";
  bool populated = false;
  if constexpr (requires { Sample<T>::make(2); }) {
    for (int ver : {1, 2}) {
      const T sample = Sample<T>::make(ver);
      EXPECT_TRUE(forms::round_trips<F>(sample)) << "sample version " << ver;
    }
    EXPECT_FALSE(Sample<T>::make(2) == T{}) << "the sample carries values";
    populated = true;
  }
  if constexpr (Randomizable<T>) {
    tesmir::test::Rng rng(std::hash<std::string_view>{}(name));
    for (int i = 0; i < 100; ++i) {
      const T v = tesmir::test::random_value<T>(rng);
      ASSERT_TRUE(forms::round_trips<F>(v)) << "random value #" << i;
      Bytes tailed = *F::write(v);
      tailed.insert(tailed.end(), {0x00, 0x01, 0xFF});
      ASSERT_TRUE(forms::rewrites_as_read<F>(tailed)) << "random value #" << i << " with bytes after it";
    }
    populated = true;
  }
  EXPECT_TRUE(populated) << "every stored record needs a populated value: a sample or random values";
}

TEST(EngineShapeStoredRecords, EveryStoredRecordRoundTripsThroughItsForm) {
#define TESMIR_STORED_RECORD(Form, Record) preflight_record<forms::Form<records::Record>>(#Form " " #Record);
#include "state/records/stored_records.inc"
#undef TESMIR_STORED_RECORD
}

}  // namespace
}  // namespace tesmir::state::test
