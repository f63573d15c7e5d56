#pragma once
// A JSON array already written, as the frame would have written the list of its elements:
// compact, a generic value's members in ascending byte order of their names. A listing
// writes its answer into one as it walks (rpc/bodies/bounded_answer.hpp), so that what it
// holds is the text it will send and nothing built beside it.
#include <cstddef>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace tesmir::rpc {

class ListWriter;

class WrittenList {
 public:
  std::size_t count() const { return count_; }
  // The bytes of the array, brackets included.
  std::size_t bytes() const { return bytes_ + 2; }
  const std::vector<std::string>& chunks() const { return chunks_; }

 private:
  friend class ListWriter;
  std::vector<std::string> chunks_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tesmir::rpc

namespace tesmir::json {
template <>
struct Codec<rpc::WrittenList> {
  static constexpr std::size_t kClosingRoom = 4096;
  static void write(Writer& w, const rpc::WrittenList& l) {
    // The buffer takes the whole array, and room for the members of a record and the envelope
    // that close after it, in one step: grown by doubling it could hold twice the answer at once.
    std::string& out = w.buffer();
    const std::size_t need = out.size() + l.bytes() + kClosingRoom;
    if (need <= w.limit() && need > out.capacity()) out.reserve(need);
    w.ch('[');
    for (const std::string& c : l.chunks()) w.raw(c);
    w.ch(']');
  }
};
}  // namespace tesmir::json
