// fuzz/libp2p/pubsub/rpc_fuzz.cpp: the pubsub RPC decoder. A decoded RPC stays within the
// entry bound, survives encoding (unknown fields and field order are not kept), encodes
// stably, and its messages go through ID, signing input and verification without harm.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../../fuzz_target.hpp"
#include "libp2p/pubsub/wire.hpp"

namespace vrek::fuzz {

int pubsub_rpc(Input in) {
  namespace pubsub = libp2p::pubsub;
  constexpr std::string_view kTarget = "pubsub_rpc";
  auto rpc = pubsub::decode_rpc(in);
  if (!rpc) {
    check(rpc.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
          "a bad RPC is not the peer's fault");
    return 0;
  }
  std::size_t entries = rpc->subscriptions.size() + rpc->publish.size() + rpc->control.ihave.size() +
                        rpc->control.iwant.size() + rpc->control.graft.size() + rpc->control.prune.size();
  for (const auto& h : rpc->control.ihave) entries += h.message_ids.size();
  for (const auto& w : rpc->control.iwant) entries += w.message_ids.size();
  for (const auto& p : rpc->control.prune) entries += p.peers.size();
  check(entries <= pubsub::kMaxRpcEntries, kTarget, "more entries than the bound");
  const auto encoded = pubsub::encode_rpc(*rpc);
  auto again = pubsub::decode_rpc(encoded);
  check(again.has_value() && *again == *rpc, kTarget, "a decoded RPC does not survive encoding");
  check(pubsub::encode_rpc(*again) == encoded, kTarget, "encoding is not stable");
  for (const auto& m : rpc->publish) {
    auto id = pubsub::message_id(m);
    check(id.size() == m.from.size() + m.seqno.size(), kTarget, "message id is not origin and seqno");
    auto input = pubsub::signing_input(m);
    auto verdict = pubsub::verify_message(m, true);
    check(verdict || verdict.error().code() == core::ErrorCode::kUnauthenticated, kTarget,
          "a message that fails verification is not refused as unauthenticated");
    check(!pubsub::verify_message(m, true) || !m.signature.empty(), kTarget, "an unsigned message verifies");
    (void)input;
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(pubsub_rpc)
