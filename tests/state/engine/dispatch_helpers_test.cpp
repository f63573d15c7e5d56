// The helpers the relic and lock verbs share through the dispatch layer: the genesis day
// index and relic media admission.
#include <gtest/gtest.h>

#include "core/actions/relics.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/genesis_day.hpp"
#include "state/engine/media_admission.hpp"

namespace tesmir::engine {
namespace {

using testing::text;
// Counts days since genesis and admits relic media against a store whose meta entries change
// between calls. The first test moves the stored genesis time and reads the day index again. The
// media tests build short reference lists, pass them to admit_relic_media and compare the refusal
// text. Settings stay in the store for the rest of a test, so each step builds on the ones before
// it.
constexpr std::uint64_t G = 1789040036;

using GenesisDay = testing::DispatchDb;

TEST_F(GenesisDay, CountsWholeDaysFromTheSealedOrStoredGenesis) {
  // A time before genesis gives day 0 and does not wrap the unsigned subtraction.
  EXPECT_EQ(genesis_day_index(*db, G - 1).value(), 0u);
  EXPECT_EQ(genesis_day_index(*db, G + 86'399).value(), 0u);
  EXPECT_EQ(genesis_day_index(*db, G + 86'400).value(), 1u);
  meta("genesis_timestamp", "\"1789040036\"");  // not an integer: the sealed time stands
  EXPECT_EQ(genesis_day_index(*db, G + 86'400).value(), 1u);
  meta("genesis_timestamp", "1000");
  EXPECT_EQ(genesis_day_index(*db, 1000 + 3 * 86'400).value(), 3u);
  // A start of -5 would make this day 10. The expected 0 fits the sealed time, which lies far
  // after 864'000.
  meta("genesis_timestamp", "-5");
  EXPECT_EQ(genesis_day_index(*db, 10 * 86'400).value(), 0u);
}

struct Media : testing::DispatchDb {
  static MediaRef ref(std::uint16_t scheme, std::uint64_t len = 10,
                      MediaRetention retention = MediaRetention::Ephemeral) {
    MediaRef m;
    m.media_scheme = scheme;
    m.byte_len = len;
    m.retention = retention;
    return m;
  }
  // An empty string means the list was admitted.
  std::string refusal(const std::vector<MediaRef>& media) {
    auto r = admit_relic_media(*db, media);
    return r ? "" : text(r.error());
  }
};

TEST_F(Media, LimitsAreInclusiveAndChecksRunInListOrder) {
  EXPECT_EQ(refusal({ref(1, 10'240)}), "");
  EXPECT_EQ(refusal({ref(1, 10'241)}), "relic media: byte_len exceeds relic_media_max_bytes");
  // All five schemes are enabled so that the fifth reference can fail only on the count, whose
  // default limit is four.
  meta("relic_media_schemes_enabled", "[1,2,3,4,5]");
  EXPECT_EQ(refusal({ref(1), ref(2), ref(3), ref(4)}), "");
  EXPECT_EQ(refusal({ref(1), ref(2), ref(3), ref(4), ref(5)}),
            "relic media: too many refs (exceeds relic_media_max_refs)");
  EXPECT_EQ(refusal({ref(2), ref(2)}), "relic media: duplicate media_scheme in media list");
  EXPECT_EQ(refusal({ref(9)}), "relic media: media_scheme not enabled");
  EXPECT_EQ(refusal({ref(1, 10, MediaRetention::Entombed)}), "relic media: Entombed retention not yet implemented");
  // Oversize is reported before a duplicate of the same reference.
  EXPECT_EQ(refusal({ref(2), ref(2, 20'000)}), "relic media: byte_len exceeds relic_media_max_bytes");
  meta("relic_media_max_refs", "1");
  meta("relic_media_max_bytes", "\"big\"");  // unreadable: the default applies
  EXPECT_EQ(refusal({ref(1, 10'240)}), "");
  EXPECT_EQ(refusal({ref(1), ref(2)}), "relic media: too many refs (exceeds relic_media_max_refs)");
}

TEST_F(Media, EnabledSchemesFallBackToOneUnlessAWellFormedArray) {
  EXPECT_EQ(enabled_media_schemes(*db).value(), std::vector<std::uint16_t>{1});
  // The stored order is not kept: [2,1] comes back ascending.
  meta("relic_media_schemes_enabled", "[2,1]");
  EXPECT_EQ(enabled_media_schemes(*db).value(), (std::vector<std::uint16_t>{1, 2}));
  // One bad element discards the whole list. 70000 does not fit 16 bits and must not be cut down
  // to 4464.
  for (std::string_view bad : {"[70000]", "{}", "[1,\"2\"]", "[1] x", "[-1]"}) {
    meta("relic_media_schemes_enabled", bad);
    EXPECT_EQ(enabled_media_schemes(*db).value(), std::vector<std::uint16_t>{1}) << bad;
  }
  // An empty array is well formed, so it enables nothing and even scheme 1 is refused.
  meta("relic_media_schemes_enabled", "[]");
  EXPECT_TRUE(enabled_media_schemes(*db).value().empty());
  EXPECT_EQ(refusal({ref(1)}), "relic media: media_scheme not enabled");
}

}  // namespace
}  // namespace tesmir::engine
