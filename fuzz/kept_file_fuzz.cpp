// Hostile bytes through the reader of the kept file, what a start takes up after a kill or a
// damaged disk. Nothing may crash; what it takes up is exactly the whole records before the
// damage: the same again from those bytes alone, with no damage; and what a start then writes
// in their place (the records rebuilt, as the rewrite after damage writes them) reads back the
// same kept transactions and refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "node/kept_file.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::node;

bool same_entry(const KeptEntry& a, const KeptEntry& b) {
  return a.place == b.place && a.from == b.from && a.peer == b.peer && a.tx == b.tx;
}

bool same_refusal(const KeptRefusal& a, const KeptRefusal& b) {
  return a.id == b.id && a.from == b.from && a.at == b.at && a.kind == b.kind && a.text == b.text &&
         a.applied_in_place == b.applied_in_place;
}

bool same_taken(const KeptFileRead& a, const KeptFileRead& b) {
  if (a.kept.size() != b.kept.size() || a.refusals.size() != b.refusals.size()) return false;
  for (std::size_t i = 0; i < a.kept.size(); ++i)
    if (!same_entry(a.kept[i], b.kept[i])) return false;
  for (std::size_t i = 0; i < a.refusals.size(); ++i)
    if (!same_refusal(a.refusals[i], b.refusals[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const KeptFileRead read = read_kept_file(in);
  // The whole part is a prefix, and only a damage stops short of the end (an empty file, which
  // is no file of kept transactions either, has nothing to stop short of).
  if (read.whole > size) std::abort();
  if (read.damage.empty() && read.whole != size) std::abort();
  if (!read.damage.empty() && read.whole == size && size != 0) std::abort();
  for (std::size_t i = 1; i < read.kept.size(); ++i)
    if (read.kept[i - 1].place > read.kept[i].place) std::abort();
  for (const KeptEntry& e : read.kept) {
    if (read.version != 2) continue;
    // Each record lies whole inside the part taken up.
    if (e.offset < kKeptFileHead.size() || e.length > read.whole || e.offset > read.whole - e.length) std::abort();
  }
  if (read.whole == 0) {
    if (!read.kept.empty() || !read.refusals.empty()) std::abort();
    return 0;
  }

  // The whole part alone: the same, and undamaged.
  const KeptFileRead again = read_kept_file(in.first(read.whole));
  if (!again.damage.empty() || again.whole != read.whole || again.version != read.version) std::abort();
  if (!same_taken(read, again) || again.undecodable != read.undecodable) std::abort();

  // What a start writes in its place (as the file's compaction writes it: the refusals, then the
  // kept records) reads back as what it took up.
  std::vector<std::uint8_t> rewritten(kKeptFileHead.begin(), kKeptFileHead.end());
  for (const KeptRefusal& f : read.refusals) {
    const Bytes r = kept_record_refused(f);
    rewritten.insert(rewritten.end(), r.begin(), r.end());
  }
  for (const KeptEntry& e : read.kept) {
    const Bytes r = kept_record_kept(e);
    rewritten.insert(rewritten.end(), r.begin(), r.end());
  }
  const KeptFileRead back = read_kept_file(rewritten);
  if (!back.damage.empty() || back.whole != rewritten.size() || back.undecodable != 0) std::abort();
  if (!same_taken(read, back)) std::abort();
  return 0;
}
