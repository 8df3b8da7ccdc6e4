// test/libp2p/pubsub/wire_test.cpp: the RPC codec's bounds and the signing policy's checks.
#include "libp2p/pubsub/wire.hpp"

#include <gtest/gtest.h>

#include "libp2p/pubsub/pubsub_fixture.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using testing::signed_message;

// Each section gets its own values, such as id1 to id5 across three control lists, so the
// whole-struct comparison at the end catches a field that is dropped or decoded into the wrong
// list.
TEST(PubsubWire, FullRpcSurvivesEncoding) {
  crypto::ensure_sodium();
  auto key = crypto::KeyPair::generate();
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  rpc.publish = {signed_message(key, "a", "data", 7)};
  // Set by hand so that the key field goes through the codec too, whatever the fixture put there.
  rpc.publish[0].key = key.public_key().marshal();
  rpc.control.ihave = {{"a", {core::to_bytes("id1"), core::to_bytes("id2")}}};
  rpc.control.iwant = {{{core::to_bytes("id3")}}};
  rpc.control.graft = {{"a"}};
  rpc.control.idontwant = {{{core::to_bytes("id4"), core::to_bytes("id5")}}};
  rpc.control.prune = {
      {"b", {{crypto::PeerId::from_public_key(key.public_key()).bytes(), core::to_bytes("rec")}}, 60}};
  auto back = decode_rpc(encode_rpc(rpc));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, rpc);
}

TEST(PubsubWire, RefusesMoreEntriesThanTheBound) {
  // With kMaxRpcEntries - 1 ids the total is exactly the bound and decoding succeeds; one id more
  // puts it over and must give kProtocolViolation.
  for (std::size_t n : {kMaxRpcEntries - 1, kMaxRpcEntries}) {
    Rpc rpc;
    rpc.control.iwant.push_back(ControlIWant{std::vector<Bytes>(n, Bytes{std::byte{1}})});
    auto r = decode_rpc(encode_rpc(rpc));
    // The IWANT entry itself counts too.
    if (n + 1 <= kMaxRpcEntries) {
      EXPECT_TRUE(r.has_value()) << n;
    } else {
      ASSERT_FALSE(r.has_value()) << n;
      EXPECT_EQ(r.error().code(), core::ErrorCode::kProtocolViolation);
    }
  }
}

TEST(PubsubWire, SigningPolicyChecks) {
  crypto::ensure_sodium();
  auto key = crypto::KeyPair::generate();
  auto other = crypto::KeyPair::generate();
  Message good = signed_message(key, "t", "hello", 1);
  struct Case {
    const char* name;
    Message m;
    bool strict;
    bool passes;
  };
  std::vector<Case> cases;
  // Apart from the broken signature, which the fixture builds, the failing cases are copies of
  // this message with one field changed, so a refusal points to that field.
  cases.push_back({"signed, key inlined in the origin", good, true, true});
  Message with_key = good;
  with_key.key = key.public_key().marshal();
  cases.push_back({"signed, key carried as js does", with_key, true, true});
  cases.push_back({"broken signature", signed_message(key, "t", "hello", 1, true), true, false});
  Message tampered = good;
  // Changing the case of the last letter keeps the length at 5, so just the content disagrees with
  // the signature.
  tampered.data = core::to_bytes("hellO");
  cases.push_back({"data changed after signing", tampered, true, false});
  Message foreign_key = good;
  foreign_key.key = other.public_key().marshal();
  cases.push_back({"carried key is not the origin's", foreign_key, true, false});
  Message short_seqno = good;
  short_seqno.seqno.pop_back();
  cases.push_back({"seqno of 7 bytes", short_seqno, true, false});
  Message bad_origin = good;
  bad_origin.from = core::to_bytes("not a peer id");
  cases.push_back({"origin not a peer id", bad_origin, true, false});
  Message unsigned_message = good;
  unsigned_message.signature.clear();
  cases.push_back({"unsigned under strict verification", unsigned_message, true, false});
  // The same message as in the case before, now accepted: a missing signature is refused under
  // strict verification alone.
  cases.push_back({"unsigned without strict verification", unsigned_message, false, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = verify_message(c.m, c.strict);
    EXPECT_EQ(s.has_value(), c.passes);
    if (!s) {
      // Malformed fields, such as the short seqno, must report the same code as a bad signature,
      // unlike the codec's kProtocolViolation.
      EXPECT_EQ(s.error().code(), core::ErrorCode::kUnauthenticated);
    }
  }
}

}  // namespace
}  // namespace vrek::libp2p::pubsub
