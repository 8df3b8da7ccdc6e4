// p2p/identity.hpp: the node's Ed25519 key kept in a file across restarts.
#pragma once

#include <string>

#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::p2p {

// Upper bound on an identity file: an Ed25519 PrivateKey protobuf is 68 bytes (100 in the
// legacy form).
inline constexpr std::size_t kMaxIdentityFileBytes = 4096;

// The key in `path` (libp2p's PrivateKey protobuf), or a new one written there, created with
// mode 0600, when the file does not exist. A file that group or others may read or write,
// one that is no regular file, or one that does not parse is refused with an error naming
// the path: the node must not run under an identity it cannot vouch for. Blocks; for start-up.
core::Result<libp2p::crypto::KeyPair> load_or_create_identity(const std::string& path);

}  // namespace vrek::p2p
