// test/libp2p/crypto/key_protobuf_fuzz_replay_test.cpp: replays the key protobuf fuzz target.
#include <gtest/gtest.h>

#include "libp2p/crypto/key.hpp"
#include "libp2p/crypto/key_vectors.hpp"
#include "libp2p/multiformats/fuzz_replay.hpp"

namespace vrek::libp2p::crypto {
namespace {

namespace tv = test_vectors;

// Hands well-formed key protobufs and peer IDs, in binary and text form, to the shared corpus
// replayer as seeds.
TEST(KeyProtobufFuzzReplay, SeedCorpusKeepsInvariants) {
  // Two of the seeds are derived from this ID, so it is parsed first, and the assertion ends the
  // test before a failed result is dereferenced.
  auto id = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(id.has_value());
  testing::replay_fuzz_corpus({
      core::from_hex(tv::kEd25519Public),
      core::from_hex(tv::kEd25519Private),
      core::from_hex(tv::kSecp256k1Public),
      core::from_hex(tv::kEcdsaPublic),
      id->bytes(),
      core::to_bytes(id->to_base58()),
      core::to_bytes("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"),
      core::to_bytes("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"),
  });
}

}  // namespace
}  // namespace vrek::libp2p::crypto
