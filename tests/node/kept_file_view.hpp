#pragma once
// What a kept file on disk holds, as the tests read it: the ids it keeps, in the order a start
// takes them up, read with the node's own reader.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "node/kept_file.hpp"

namespace tesmir::node::test {

inline KeptFileRead read_kept_file_at(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_kept_file(bytes);
}

inline std::vector<TxId> ids_kept_in(const std::filesystem::path& file) {
  std::vector<TxId> out;
  for (const KeptEntry& e : read_kept_file_at(file).kept) out.push_back(e.tx.tx_id);
  return out;
}

}  // namespace tesmir::node::test
