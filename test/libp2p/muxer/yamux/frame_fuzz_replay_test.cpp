// libp2p/muxer/yamux/frame_fuzz_replay_test.cpp: replays the yamux frame fuzz target.
#include <gtest/gtest.h>

#include "libp2p/multiformats/fuzz_replay.hpp"

namespace vrek::libp2p::muxer::yamux {
namespace {

TEST(YamuxFrameFuzzReplay, SeedCorpusKeepsInvariants) {
  libp2p::testing::replay_fuzz_corpus({
      core::from_hex("000000010000000100000003616263"),  // data, SYN, body "abc"
      core::from_hex("000100020000000200040000"),        // window update, ACK
      core::from_hex("00020001000000000000002a"),        // ping
      core::from_hex("000300000000000000000001"),        // go away, protocol error
      core::from_hex("000000040000000500000400"),        // data at the bound, body missing
  });
}

}  // namespace
}  // namespace vrek::libp2p::muxer::yamux
