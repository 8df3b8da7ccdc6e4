// fuzz/libp2p/noise/handshake_fuzz.cpp: the Noise handshake payload decoder and the XX
// handshake state machine, pure parts only. Arbitrary messages fed to either side are refused
// as the peer's fault without crashing, and a failed handshake stays failed. Arbitrary
// payloads carried by an honest handshake arrive unchanged, and the two sides end with the
// same hash and matching transport ciphers. Keys are fixed so that every run of an input does
// the same thing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "../../fuzz_target.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/security/noise/handshake_state.hpp"
#include "libp2p/security/noise/primitives.hpp"
#include "libp2p/security/noise/wire.hpp"

namespace vrek::fuzz {
namespace {

namespace noise = libp2p::security::noise;
constexpr std::string_view kTarget = "noise_handshake";

noise::DhKeyPair fixed_key(std::uint8_t which) {
  std::array<std::byte, noise::kDhLen> private_key{};
  for (std::size_t i = 0; i < private_key.size(); ++i)
    private_key[i] = static_cast<std::byte>(which * 31 + i * 7 + 1);
  auto pair = noise::dh_keypair_from_private(private_key);
  check(pair.has_value(), kTarget, "a fixed private key is refused");
  return std::move(*pair);
}

noise::HandshakeState make_side(bool initiator) {
  const auto base = static_cast<std::uint8_t>(initiator ? 0 : 2);
  return noise::HandshakeState(initiator, {}, fixed_key(base),
                               fixed_key(static_cast<std::uint8_t>(base + 1)));
}

void payload_round_trip(Input in) {
  auto payload = noise::decode_handshake_payload(in);
  if (!payload) {
    check(payload.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
          "a bad payload is not the peer's fault");
    return;
  }
  auto again = noise::decode_handshake_payload(noise::encode_handshake_payload(*payload));
  check(again.has_value() && again->identity_key == payload->identity_key &&
            again->identity_sig == payload->identity_sig,
        kTarget, "a decoded payload does not survive encoding");
}

// A failed side must refuse everything afterwards.
void check_stays_failed(noise::HandshakeState& side) {
  check(!side.is_complete(), kTarget, "a failed handshake reports complete");
  check(!side.write_message({}).has_value() && !side.read_message({}).has_value(), kTarget,
        "a failed handshake goes on");
}

void arbitrary_to_initiator(Input message2) {
  auto initiator = make_side(true);
  check(initiator.write_message({}).has_value(), kTarget, "the initiator cannot write message 1");
  auto second = initiator.read_message(message2);
  if (!second) {
    check(second.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
          "a bad message 2 is not the peer's fault");
    check_stays_failed(initiator);
  }
}

// The responder reads message 1 and 3 from the input; the initiator reads message 2.
void arbitrary_messages(Input in) {
  arbitrary_to_initiator(in.subspan(1));
  const std::size_t split = std::min<std::size_t>(std::to_integer<std::size_t>(in[0]), in.size() - 1);
  const auto rest = in.subspan(1);
  {
    auto responder = make_side(false);
    auto first = responder.read_message(rest.first(split));
    if (!first) {
      check(first.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
            "a bad message 1 is not the peer's fault");
      check_stays_failed(responder);
    } else {
      // A low-order ephemeral key in message 1 is caught at the first DH, when answering.
      auto second = responder.write_message({});
      if (!second) {
        check(second.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
              "the responder cannot answer message 1 for a reason of its own");
        check_stays_failed(responder);
        return;
      }
      auto third = responder.read_message(rest.subspan(split));
      if (third) {
        check(responder.is_complete(), kTarget, "the handshake is not complete after message 3");
      } else {
        check(third.error().code() == core::ErrorCode::kProtocolViolation, kTarget,
              "a bad message 3 is not the peer's fault");
        check_stays_failed(responder);
      }
    }
  }
}

// An honest handshake carrying parts of the input as payloads.
void honest_handshake(Input in) {
  const std::size_t a = in.size() / 3;
  const std::size_t b = (in.size() - a) / 2;
  const Input payloads[3] = {in.first(a), in.subspan(a, b), in.subspan(a + b)};
  auto initiator = make_side(true);
  auto responder = make_side(false);
  for (std::size_t i = 0; i < 3; ++i) {
    auto& writer = i % 2 == 0 ? initiator : responder;
    auto& reader = i % 2 == 0 ? responder : initiator;
    auto message = writer.write_message(payloads[i]);
    check(message.has_value(), kTarget, "an honest side cannot write");
    auto payload = reader.read_message(*message);
    check(payload.has_value(), kTarget, "an honest message is refused");
    check(std::equal(payload->begin(), payload->end(), payloads[i].begin(), payloads[i].end()), kTarget,
          "a payload arrives changed");
  }
  check(initiator.is_complete() && responder.is_complete(), kTarget, "an honest handshake does not complete");
  check(initiator.handshake_hash() == responder.handshake_hash(), kTarget, "the handshake hashes differ");
  check(initiator.remote_static_public_key() == responder.local_static_public_key() &&
            responder.remote_static_public_key() == initiator.local_static_public_key(),
        kTarget, "a side learnt the wrong static key");
  auto ci = initiator.split();
  auto cr = responder.split();
  check(ci.has_value() && cr.has_value(), kTarget, "split fails after a complete handshake");
  auto sealed = ci->send.encrypt_with_ad({}, payloads[0]);
  check(sealed.has_value(), kTarget, "the initiator cannot encrypt");
  auto opened = cr->receive.decrypt_with_ad({}, *sealed);
  check(opened.has_value() &&
            std::equal(opened->begin(), opened->end(), payloads[0].begin(), payloads[0].end()),
        kTarget, "the responder cannot open the initiator's transport message");
}

}  // namespace

int noise_handshake(Input in) {
  static const bool sodium_ready = libp2p::crypto::ensure_sodium();
  if (!sodium_ready) return 0;
  payload_round_trip(in);
  if (in.empty()) return 0;
  arbitrary_messages(in);
  honest_handshake(in.subspan(1));
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(noise_handshake)
