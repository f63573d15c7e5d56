#include "state/stores/instruments/partial_releases.hpp"

#include <string>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::JournaledStore;
using stores::RawCodec;
using stores::Refusal;
using stores::TreeSpec;
using stores::bytes_of;
using stores::text_of;
using Histories = JournaledStore<TreeSpec<Tree::partial_release_history, RawCodec, Refusal::DatabaseError>>;
}  // namespace

Result<void> append_partial_release(StateDb& db, const Bytes32& lock_id, ByteView entry) {
  const std::string key = crypto::hex_encode(lock_id);
  auto raw = TESMIR_TRY(Histories::get_raw(db, bytes_of(key)));
  json::Array list;
  if (raw && !raw->empty()) {
    // A history that is not an array is dropped, not reported: the new entry starts over.
    auto old = json::parse(text_of(*raw));
    if (old && old->is_array()) list = std::move(old->as_array());
  }
  auto e = json::parse(text_of(entry));
  list.push_back(e ? std::move(*e) : json::Value());
  // Parsed objects hold their members in name order; the writer keeps that order.
  const std::string text = json::to_string(json::Value(std::move(list)), json::Order::Sorted);
  return db.journaled_put(Histories::tree, bytes_of(key), bytes_of(text), &Histories::store_error);
}

Result<void> put_latest_partial_release(StateDb& db, const Bytes32& id, ByteView entry) {
  return db.journaled_put(Tree::partial_release_history, id, entry);
}

}  // namespace tesmir::state
