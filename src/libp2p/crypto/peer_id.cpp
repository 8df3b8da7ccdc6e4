// libp2p/crypto/peer_id.cpp: peer IDs as multihashes of the marshalled public key.
#include <sodium.h>

#include <array>
#include <functional>

#include "libp2p/crypto/key.hpp"
#include "libp2p/multiformats/multihash.hpp"
#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::crypto {
namespace {

namespace mf = multiformats;

// peer-ids: keys that marshal to at most 42 bytes are inlined (identity multihash).
constexpr std::size_t kMaxInlineKeySize = 42;
// Identity digests longer than any inlined key are still accepted, up to this bound.
constexpr std::size_t kMaxIdentityDigestSize = 128;
// Longer text cannot be a peer ID of either form.
constexpr std::size_t kMaxPeerIdTextSize = 256;
// Short peer IDs keep the whole text up to this many characters.
constexpr std::size_t kMaxShortTextSize = 10;
constexpr std::uint64_t kCidVersion1 = 1;

// Gives the text-parsing failures one code and prefix, so callers of parse see kInvalidArgument
// whichever step failed.
core::Error parse_error(std::string what) {
  return core::Error(core::ErrorCode::kInvalidArgument, "peer id: parse: " + std::move(what));
}

// RFC 4648 base32, lower case, no padding (multibase 'b').
Result<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  // Five bits per character, rounded down to whole bytes, is exactly the output length of valid
  // text: 8 characters give 5 bytes.
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    std::uint32_t v = 0;
    if (ch >= 'a' && ch <= 'z') {
      v = static_cast<std::uint32_t>(ch - 'a');
    } else if (ch >= '2' && ch <= '7') {
      v = static_cast<std::uint32_t>(ch - '2') + 26;
    } else {
      return std::unexpected(parse_error("invalid base32 character"));
    }
    // At most 7 bits are pending before a character adds 5, so 12 bits hold whatever is still
    // needed and the mask drops bytes already written. For "me", 12 and 4 make 388 with 10 bits;
    // 388 >> 2 gives the byte 97, and the two bits left are zero. "mf" leaves a 1 there and is
    // refused, so two texts cannot decode to the same bytes through their padding.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  // What is left over must be padding bits: fewer than 5 of them, all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(parse_error("invalid base32 length"));
  }
  return out;
}

// <version varint 1><codec varint libp2p-key><multihash>
Result<ByteSpan> multihash_of_cid(ByteSpan cid) {
  // Strips the two varints and returns the rest as a view into `cid`, so the buffer behind it has
  // to outlive the result. The multihash itself is not checked here; from_bytes does that.
  auto version = mf::decode_uvarint(cid);
  if (!version || version->value != kCidVersion1) return std::unexpected(parse_error("not a CIDv1"));
  cid = cid.subspan(version->size);
  auto codec = mf::decode_uvarint(cid);
  if (!codec || codec->value != mf::kLibp2pKeyCode) {
    return std::unexpected(parse_error("CID codec is not libp2p-key"));
  }
  return cid.subspan(codec->size);
}

}  // namespace

// The choice depends on the marshalled size alone: 42 bytes are inlined and can be recovered by
// extract_public_key, while 43 bytes are reduced to a 32-byte SHA-256 digest from which the key
// cannot be had back.
PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes marshalled = key.marshal();
  PeerId id;
  if (marshalled.size() <= kMaxInlineKeySize) {
    id.bytes_ = mf::encode_multihash(mf::kIdentityCode, marshalled);
  } else {
    std::array<std::byte, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),            // NOLINT: libsodium API
                       reinterpret_cast<const unsigned char*>(marshalled.data()),  // NOLINT
                       marshalled.size());
    id.bytes_ = mf::encode_multihash(mf::kSha2_256Code, digest);
  }
  return id;
}

// Checks the multihash code and the identity length, then copies the input, so the caller's buffer
// may go away afterwards. An identity digest is not parsed as a key here; a bad one shows up in
// extract_public_key.
Result<PeerId> PeerId::from_bytes(ByteSpan multihash) {
  auto mh = mf::decode_multihash(multihash);
  if (!mh) return std::unexpected(std::move(mh).error().wrap("peer id"));
  if (mh->code == mf::kIdentityCode) {
    if (mh->digest.size() > kMaxIdentityDigestSize) {
      return core::fail(core::ErrorCode::kProtocolViolation, "peer id: identity multihash too long");
    }
  } else if (mh->code != mf::kSha2_256Code) {
    return core::fail(core::ErrorCode::kProtocolViolation, "peer id: unsupported multihash code");
  }
  PeerId id;
  id.bytes_.assign(multihash.begin(), multihash.end());
  return id;
}

// Takes the two text forms of a peer ID, reduces both to multihash bytes and leaves the checks on
// those to from_bytes.
Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(parse_error("empty"));
  if (text.size() > kMaxPeerIdTextSize) return std::unexpected(parse_error("too long"));
  Bytes decoded;
  ByteSpan multihash;
  // A base58 multihash has no multibase prefix. An identity multihash starts with a zero byte,
  // which base58 writes as '1', and a 32-byte SHA-256 multihash starts with "Qm".
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto raw = base58_decode(text);
    if (!raw) return std::unexpected(parse_error(raw.error().message()));
    decoded = std::move(*raw);
    multihash = decoded;
  } else if (text[0] == 'b' || text[0] == 'z') {
    // The first character is the multibase prefix, 'b' for base32 and 'z' for base58, and is not
    // part of the encoded data.
    auto raw = text[0] == 'b' ? base32_decode(text.substr(1)) : base58_decode(text.substr(1));
    if (!raw) return std::unexpected(parse_error(raw.error().message()));
    decoded = std::move(*raw);
    auto mh = multihash_of_cid(decoded);
    if (!mh) return std::unexpected(std::move(mh).error());
    // Still a view into `decoded`, which is declared outside the branches so that it lives until
    // from_bytes has copied the bytes.
    multihash = *mh;
  } else {
    return std::unexpected(parse_error("not a base58 multihash or CID"));
  }
  // from_bytes reports a protocol violation for a bad code or length; the wrap below turns this
  // into the invalid-argument code used for text.
  auto id = from_bytes(multihash);
  if (!id)
    return std::unexpected(
        Error::wrap(core::ErrorCode::kInvalidArgument, "peer id: parse", std::move(id).error()));
  return id;
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::string PeerId::short_text() const {
  const std::string text = to_base58();
  if (text.size() <= kMaxShortTextSize) return "<peer.ID " + text + ">";
  // Keeps the first two and last six characters: "QmABCDEFGHJK" becomes "<peer.ID Qm*EFGHJK>".
  return "<peer.ID " + text.substr(0, 2) + "*" + text.substr(text.size() - 6) + ">";
}

// Works for inlined keys. A hashed ID yields kNotFound, which lets a caller tell "get the key
// elsewhere" from a malformed ID.
Result<PublicKey> PeerId::extract_public_key() const {
  auto mh = mf::decode_multihash(bytes_);
  if (!mh) return std::unexpected(std::move(mh).error().wrap("peer id: extract public key"));
  if (mh->code != mf::kIdentityCode) {
    return core::fail(core::ErrorCode::kNotFound, "peer id: extract public key: key is hashed, not inlined");
  }
  auto key = unmarshal_public_key(mh->digest);
  if (!key) return std::unexpected(std::move(key).error().wrap("peer id: extract public key"));
  return key;
}

}  // namespace vrek::libp2p::crypto

std::size_t std::hash<vrek::libp2p::crypto::PeerId>::operator()(
    const vrek::libp2p::crypto::PeerId& id) const noexcept {
  // Hashes the raw multihash bytes, so no base58 text is built for a lookup and IDs with equal
  // bytes hash alike.
  return std::hash<std::string_view>{}(vrek::core::as_chars(id.bytes()));
}
