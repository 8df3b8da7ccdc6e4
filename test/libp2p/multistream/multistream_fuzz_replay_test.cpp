// test/libp2p/multistream/multistream_fuzz_replay_test.cpp: replays the multistream fuzz target.
#include <gtest/gtest.h>

#include "libp2p/multiformats/fuzz_replay.hpp"
#include "libp2p/multistream/wire.hpp"

namespace vrek::libp2p::multistream {
namespace {

// Replays the multistream fuzz target over a header, a refusal, two messages back to back, a list
// answer and the longest valid message, whose 1023 characters and newline make 1024 bytes.
TEST(MultistreamFuzzReplay, SeedCorpusKeepsInvariants) {
  Bytes two = encode_message(kProtocolId);
  core::append(two, encode_message("/noise"));
  testing::replay_fuzz_corpus({encode_message(kProtocolId), encode_message(kNotAvailable), two,
                               encode_list({"/a", "/b"}), encode_message(std::string(1023, 'x'))},
                              200);
}

}  // namespace
}  // namespace vrek::libp2p::multistream
