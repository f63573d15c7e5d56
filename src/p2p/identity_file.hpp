#pragma once
// The node's persistent peer-to-peer identity: an Ed25519 key pair in a 68-byte key file.
//
// An existing file is only ever read; it is never rewritten, also when it cannot be read or
// decoded (the operator decides what to do with it). A missing file is created with its
// directory, readable by the owner alone, and appears whole or not at all (core's
// create_file_atomic), so a crash never leaves a truncated identity behind and an identity that
// appeared meanwhile is not replaced.
#include <filesystem>

#include "p2p/libp2p/error.hpp"
#include "p2p/libp2p/keys.hpp"

namespace tesmir::p2p {

struct LoadedIdentity {
  libp2p::IdentityKey key;
  bool created = false;         // true when the file did not exist and was written now
  bool loose_permissions = false;  // an existing file that group or others may read
};

// Loads the identity at `path`, or creates one there. Logs "loaded persistent P2P identity" or
// "generated and saved new P2P identity" (target tesmir_p2p::network, field file), and a
// warning for a key file that other users can read.
libp2p::Expected<LoadedIdentity> load_or_create_identity(const std::filesystem::path& path);

}  // namespace tesmir::p2p
