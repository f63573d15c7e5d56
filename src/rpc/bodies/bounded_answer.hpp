#pragma once
// The bound every listing holds its answer to. A listing counts what it would write as it
// walks, in the bytes the frame writes it in; once that passes the answer limit the answer
// cannot be sent, so the listing stops at once and is answered as the frame answers any
// answer past its limit (-32008): never a shorter list, and never more than the limit held.
//
// Three forms of the one count:
//   AnswerBudget     the count alone, for a walk that keeps its elements itself;
//   BoundedAnswer<T> the elements kept as values, for a listing that still sorts or annotates
//                    them before they are written;
//   ListWriter       the elements written at once into the text of the answer, for a listing
//                    answered in walk order: what it holds is that text, one chunk at a time,
//                    and the frame copies it into the envelope without building anything.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/records/written_list.hpp"

namespace tesmir::rpc {

// The response limit the frame holds every answer to.
inline constexpr std::size_t kAnswerLimit = std::size_t(10) * 1024 * 1024;

// Past this many records of `min_bytes` each an answer cannot fit `answer_limit`: a listing
// that keeps more ends its walk with the frame's size refusal rather than holding them.
constexpr std::size_t most_records(std::size_t answer_limit, std::size_t min_bytes) {
  return answer_limit / min_bytes + 1;
}

// What a listing has written of its answer so far, counted as the frame writes it (an
// element and its comma, inside the brackets).
class AnswerBudget {
 public:
  // `opening`: what the answer holds before its first element (its brackets).
  explicit AnswerBudget(std::size_t limit, std::size_t opening = 2) : limit_(limit), used_(opening) {}
  // False once the elements charged would pass the limit.
  template <class T>
  bool charge(const T& element) {
    scratch_.clear();
    json::encode_into(scratch_, element);
    return charge_bytes(scratch_.size());
  }
  bool charge_bytes(std::size_t n) {
    used_ += n + 1;
    return used_ <= limit_;
  }
  std::size_t limit() const { return limit_; }
  RpcError refusal() const { return response_too_big(limit_); }

 private:
  std::size_t limit_;
  std::size_t used_;
  std::string scratch_;
};

// The elements a listing keeps, counted by the bytes each is written in.
template <class T>
class BoundedAnswer {
 public:
  // The elements and a comma after each are counted, the brackets not: the frame's writing
  // of the whole envelope is the bound that includes them.
  explicit BoundedAnswer(std::size_t limit) : budget_(limit, 0) {}
  // False once the kept elements would be written in more bytes than the limit.
  bool keep(T v) {
    if (over_ || !budget_.charge(v)) {
      over_ = true;
      items_ = {};
      return false;
    }
    items_.push_back(std::move(v));
    return true;
  }
  bool over() const { return over_; }
  std::size_t size() const { return items_.size(); }
  ReadResult<std::vector<T>> take() && {
    if (over_) return std::unexpected(budget_.refusal());
    return std::move(items_);
  }

 private:
  AnswerBudget budget_;
  bool over_ = false;
  std::vector<T> items_;
};

class ListWriter {
 public:
  explicit ListWriter(std::size_t limit) : limit_(limit) {}
  // Writes `element` into the answer; false once the answer would pass the limit (and from
  // then on), when everything written so far has been let go.
  template <class T>
  bool add(const T& element) {
    if (over_) return false;
    scratch_.clear();
    if (list_.count_ != 0) scratch_.push_back(',');
    json::Writer w(scratch_, json::Order::ValuesSorted);
    json::Codec<T>::write(w, element);
    list_.bytes_ += scratch_.size();
    if (list_.bytes_ + 2 > limit_) {
      over_ = true;
      list_ = WrittenList{};
      std::string().swap(scratch_);
      return false;
    }
    append(scratch_);
    // One large element leaves no buffer of its size behind.
    if (scratch_.capacity() > kChunkBytes) std::string().swap(scratch_);
    ++list_.count_;
    return true;
  }
  bool over() const { return over_; }
  std::size_t count() const { return list_.count_; }
  ReadResult<WrittenList> take() && {
    if (over_) return std::unexpected(response_too_big(limit_));
    return std::move(list_);
  }

 private:
  // Chunks of one fixed size, each filled to the byte (an element may run on into the next),
  // so a held answer costs its text and at most one chunk more: one growing string would at
  // times hold it twice over, and chunks left with room to spare a share more.
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  void append(std::string_view text) {
    while (!text.empty()) {
      if (list_.chunks_.empty() || list_.chunks_.back().size() == kChunkBytes) {
        list_.chunks_.emplace_back();
        list_.chunks_.back().reserve(kChunkBytes);
      }
      std::string& chunk = list_.chunks_.back();
      const std::size_t n = std::min(text.size(), kChunkBytes - chunk.size());
      chunk.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }

  std::size_t limit_;
  bool over_ = false;
  WrittenList list_;
  std::string scratch_;  // the element being written, before it is known to fit
};

}  // namespace tesmir::rpc
