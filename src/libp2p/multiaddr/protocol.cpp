// libp2p/multiaddr/protocol.cpp: protocol table and value codecs.
#include "libp2p/multiaddr/protocol.hpp"

#include <array>
#include <optional>

#include "libp2p/crypto/key.hpp"
#include "libp2p/multiformats/multihash.hpp"

namespace vrek::libp2p::multiaddr {
namespace {

// DNS names are at most 253 characters; zones and SNI names stay well within this.
constexpr std::size_t kMaxNameSize = 255;
// A certificate hash is a multihash of a digest; 128 bytes covers every hash in use.
constexpr std::size_t kMaxCerthashSize = 128;

// Both find_protocol overloads scan this table and return pointers into it, which stay valid for
// the whole program. The first match wins, so codes and names must be unique. A new row with an
// existing kind needs no codec change; a new kind needs a case in each of the four switches
// further down.
constexpr ProtocolInfo kProtocols[] = {
    {kIp4, "ip4", ValueKind::kIp4Address},
    {kTcp, "tcp", ValueKind::kPort},
    {kDccp, "dccp", ValueKind::kPort},
    {kIp6, "ip6", ValueKind::kIp6Address},
    {kIp6Zone, "ip6zone", ValueKind::kName},
    {kIpCidr, "ipcidr", ValueKind::kCidr},
    {kDns, "dns", ValueKind::kName},
    {kDns4, "dns4", ValueKind::kName},
    {kDns6, "dns6", ValueKind::kName},
    {kDnsaddr, "dnsaddr", ValueKind::kName},
    {kSctp, "sctp", ValueKind::kPort},
    {kUdp, "udp", ValueKind::kPort},
    {kWebrtcDirect, "webrtc-direct", ValueKind::kNone},
    {kWebrtc, "webrtc", ValueKind::kNone},
    {kP2pCircuit, "p2p-circuit", ValueKind::kNone},
    {kUdt, "udt", ValueKind::kNone},
    {kUtp, "utp", ValueKind::kNone},
    {kP2p, "p2p", ValueKind::kPeerId},
    {kHttps, "https", ValueKind::kNone},
    {kTls, "tls", ValueKind::kNone},
    {kSni, "sni", ValueKind::kName},
    {kNoise, "noise", ValueKind::kNone},
    {kQuic, "quic", ValueKind::kNone},
    {kQuicV1, "quic-v1", ValueKind::kNone},
    {kWebtransport, "webtransport", ValueKind::kNone},
    {kCerthash, "certhash", ValueKind::kMultibaseHash},
    {kWs, "ws", ValueKind::kNone},
    {kWss, "wss", ValueKind::kNone},
    {kHttp, "http", ValueKind::kNone},
};

// Quotes the rejected text, for use by value_from_text; bad_bytes is the binary counterpart and
// gives a reason instead.
core::Error bad_text(const ProtocolInfo& p, std::string_view text) {
  return core::Error(core::ErrorCode::kInvalidArgument,
                     "invalid value \"" + std::string(text) + "\" for protocol " + std::string(p.name));
}

core::Error bad_bytes(const ProtocolInfo& p, std::string_view why) {
  return core::Error(core::ErrorCode::kProtocolViolation,
                     "invalid value for protocol " + std::string(p.name) + ": " + std::string(why));
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Decimal without sign, leading zeros allowed (as strconv.ParseUint), at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) noexcept {
  // Without this an empty string would pass the loop and read as 0.
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so v stays at or below max before the next step. With the largest
    // max used here, 65535, the step reaches at most 655359 and cannot overflow.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Dotted decimal, four parts, no leading zeros (as Go's net.ParseIP since Go 1.17).
std::optional<std::array<std::byte, 4>> parse_ip4(std::string_view s) noexcept {
  std::array<std::byte, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    // The last part takes everything left, so "1.2.3.4.5" leaves the field "4.5", which
    // parse_decimal rejects for its dot.
    const std::size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view field = s.substr(0, dot);
    // The zero rule is needed here because parse_decimal itself accepts "01"; a lone "0" is
    // allowed.
    if (field.empty() || field.size() > 3 || (field.size() > 1 && field[0] == '0')) return std::nullopt;
    auto v = parse_decimal(field, 255);
    if (!v) return std::nullopt;
    out[part] = static_cast<std::byte>(*v);
    s = dot < s.size() ? s.substr(dot + 1) : std::string_view();
    if (part < 3 && s.empty()) return std::nullopt;
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which parse_ip6 uses to find the end of a
// group.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text: hex groups, one "::", an optional trailing dotted IPv4 part. A bare IPv4
// address gives its IPv4-mapped form, as Go's net.ParseIP(s).To16() does.
std::optional<std::array<std::byte, 16>> parse_ip6(std::string_view s) noexcept {
  std::array<std::byte, 16> out{};
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parse_ip4(s);
    if (!v4) return std::nullopt;
    out[10] = out[11] = std::byte{0xff};
    std::copy(v4->begin(), v4->end(), out.begin() + 12);
    return out;
  }
  std::size_t n = 0;  // bytes filled
  int ellipsis = -1;  // byte offset of "::"
  std::size_t i = 0;
  // A leading "::" is taken here because the loop expects a group before each colon. For "::"
  // alone the loop never runs and the address is all zeros.
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    // n is even, so passing this test leaves room for both bytes of a group.
    if (n >= 16) return std::nullopt;
    std::size_t j = i;
    std::uint32_t group = 0;
    // Reads up to five digits, one more than a group may have, so that "12345" is seen as too long
    // below rather than split.
    while (j < s.size() && j - i < 5 && hex_value(s[j]) >= 0) {
      group = group * 16 + static_cast<std::uint32_t>(hex_value(s[j]));
      ++j;
    }
    if (j < s.size() && s[j] == '.') {
      // The IPv4 tail fills the last 4 bytes.
      if (n > 12 || (ellipsis < 0 && n != 12)) return std::nullopt;
      // The digits just scanned as hex belong to a decimal field, so group is dropped and parsing
      // restarts at i.
      auto v4 = parse_ip4(s.substr(i));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(n));
      n += 4;
      i = s.size();
      break;
    }
    // An empty group catches stray colons, as in ":1" or ":::1".
    if (j == i || j - i > 4) return std::nullopt;
    out[n] = static_cast<std::byte>(group >> 8);
    out[n + 1] = static_cast<std::byte>(group & 0xff);
    n += 2;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // Two gaps would leave their sizes ambiguous.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    const auto e = static_cast<std::size_t>(ellipsis);
    const std::size_t tail = n - e;
    // Moves the groups after "::" to the end and zeroes the gap. For "1::2", n is 4 and e is 2, so
    // bytes 2-3 go to 14-15 and bytes 2-13 become zero. Source and target may overlap with the
    // target later, hence the backward copy.
    std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(e),
                       out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(e), out.end() - static_cast<std::ptrdiff_t>(tail),
              std::byte{0});
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return out;
}

std::string ip4_to_text(ByteSpan b) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(std::to_integer<unsigned>(b[i]));
  }
  return out;
}

// Shared by both codecs. A '/' must be refused in binary names too, or the rendered text would
// read back as extra components.
bool valid_name(std::string_view s) noexcept {
  return !s.empty() && s.size() <= kMaxNameSize && s.find('/') == std::string_view::npos;
}

// A character's index is its 6-bit value, so find() serves as the decoding table.
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(ByteSpan in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::byte b : in) {
    acc = (acc << 8) | std::to_integer<std::uint32_t>(b);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      // Only the low bits of acc are still pending; older ones are masked off here and eventually
      // shift out of the top.
      out.push_back(kBase64Url[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the remaining 2 or 4 bits with zeros and writes no '='. The single byte ff gives 63, then
  // 110000 or 48: "_w".
  if (bits > 0) out.push_back(kBase64Url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Accepts exactly what base64url_encode can produce. "_w" decodes to ff with four zero bits left
// over, while "_x" leaves 0001 and is refused, so one byte string has one spelling.
std::optional<Bytes> base64url_decode(std::string_view s) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const auto pos = kBase64Url.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // At most 12 bits are pending at this point, so the mask drops only bits already written out.
    acc = ((acc << 6) | static_cast<std::uint32_t>(pos)) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  // Unpadded: a leftover of 6 bits is a malformed length; leftover bits must be zero.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

const ProtocolInfo* find_protocol(std::string_view name) noexcept {
  // Only the lookup key changes: the row found is named p2p, so addresses written with ipfs render
  // as /p2p.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const ProtocolInfo* find_protocol(std::uint64_t code) noexcept {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// Lists every kind without a default, which lets compilers warn when a new one is not handled.
// from_bytes and the binary writer both depend on this answer to agree on the layout.
bool is_length_prefixed(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::kName:
    case ValueKind::kPeerId:
    case ValueKind::kMultibaseHash: return true;
    case ValueKind::kNone:
    case ValueKind::kIp4Address:
    case ValueKind::kIp6Address:
    case ValueKind::kPort:
    case ValueKind::kCidr: return false;
  }
  return false;
}

// A 0 is ambiguous between no value and variable size, so callers also consult is_length_prefixed.
std::size_t fixed_value_size(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::kIp4Address: return 4;
    case ValueKind::kIp6Address: return 16;
    case ValueKind::kPort: return 2;
    case ValueKind::kCidr: return 1;
    case ValueKind::kNone:
    case ValueKind::kName:
    case ValueKind::kPeerId:
    case ValueKind::kMultibaseHash: return 0;
  }
  return 0;
}

Result<Bytes> value_from_text(const ProtocolInfo& p, std::string_view text) {
  switch (p.kind) {
    case ValueKind::kNone: return Bytes{};
    case ValueKind::kIp4Address: {
      auto v = parse_ip4(text);
      if (!v) return std::unexpected(bad_text(p, text));
      return Bytes(v->begin(), v->end());
    }
    case ValueKind::kIp6Address: {
      auto v = parse_ip6(text);
      if (!v) return std::unexpected(bad_text(p, text));
      return Bytes(v->begin(), v->end());
    }
    case ValueKind::kPort: {
      // The bound makes the cast to 16 bits lossless; 4001 is stored as 0f a1.
      auto v = parse_decimal(text, 65535);
      if (!v) return std::unexpected(bad_text(p, text));
      Bytes out(2);
      core::store_be16(out.data(), static_cast<std::uint16_t>(*v));
      return out;
    }
    case ValueKind::kCidr: {
      auto v = parse_decimal(text, 255);
      if (!v) return std::unexpected(bad_text(p, text));
      return Bytes{static_cast<std::byte>(*v)};
    }
    case ValueKind::kName:
      if (!valid_name(text)) return std::unexpected(bad_text(p, text));
      return core::to_bytes(text);
    case ValueKind::kPeerId: {
      auto id = crypto::PeerId::parse(text);
      // Keeps the usual invalid-value message and attaches the peer ID parser's error as its
      // cause.
      if (!id) return std::unexpected(core::Error::wrap(bad_text(p, text).message(), std::move(id).error()));
      return id->bytes();
    }
    case ValueKind::kMultibaseHash: {
      std::optional<Bytes> raw;
      // The first character is the multibase prefix: 'u' for unpadded base64url, 'z' for
      // base58btc. Any other prefix leaves raw empty and is refused below.
      if (text.starts_with('u')) {
        raw = base64url_decode(text.substr(1));
      } else if (text.starts_with('z')) {
        auto b = crypto::base58_decode(text.substr(1));
        if (b) raw = std::move(*b);
      }
      // The order matters: raw is dereferenced only once it is known to be set, and the size limit
      // comes before multihash decoding.
      if (!raw || raw->size() > kMaxCerthashSize || !multiformats::decode_multihash(*raw)) {
        return std::unexpected(bad_text(p, text));
      }
      return std::move(*raw);
    }
  }
  return std::unexpected(bad_text(p, text));
}

Result<std::string> value_to_text(const ProtocolInfo& p, ByteSpan value) {
  // Must precede the switch, whose fixed-size cases read bytes without checking bounds. For kNone
  // it also refuses a value that is not empty.
  if (!is_length_prefixed(p.kind) && value.size() != fixed_value_size(p.kind)) {
    return std::unexpected(bad_bytes(p, "wrong size"));
  }
  switch (p.kind) {
    case ValueKind::kNone: return std::string();
    case ValueKind::kIp4Address: return ip4_to_text(value);
    case ValueKind::kIp6Address: return ip6_to_text(value);
    case ValueKind::kPort: return std::to_string(core::load_be16(value.data()));
    case ValueKind::kCidr: return std::to_string(std::to_integer<unsigned>(value[0]));
    case ValueKind::kName: {
      const std::string_view s = core::as_chars(value);
      if (!valid_name(s)) return std::unexpected(bad_bytes(p, "empty, too long or holding '/'"));
      return std::string(s);
    }
    case ValueKind::kPeerId: {
      auto id = crypto::PeerId::from_bytes(value);
      if (!id)
        return std::unexpected(core::Error::wrap("invalid value for protocol p2p", std::move(id).error()));
      return id->to_base58();
    }
    case ValueKind::kMultibaseHash:
      if (value.size() > kMaxCerthashSize || !multiformats::decode_multihash(value)) {
        return std::unexpected(bad_bytes(p, "not a multihash"));
      }
      // The output is always base64url, so a hash entered with 'z' comes back with 'u' once parse
      // canonicalizes it.
      return "u" + base64url_encode(value);
  }
  return std::unexpected(bad_bytes(p, "unknown kind"));
}

// Needs at least 16 bytes and does not check; value_to_text tests the size beforehand and
// from_tcp_endpoint passes exactly 16.
std::string ip6_to_text(ByteSpan b) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool mapped = b[10] == std::byte{0xff} && b[11] == std::byte{0xff};
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == std::byte{0};
  if (mapped) return "::ffff:" + ip4_to_text(b.subspan(12));

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = core::load_be16(b.data() + 2 * i);
  // Longest run of zero groups, at least two long; the first of equal runs.
  std::size_t best_start = 8, best_len = 0;
  // Where no run qualifies, best_start stays 8, an index the output loop never reaches, so no "::"
  // is written.
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, and the first group needs none.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g >> shift) & 0xf;
      // Skips leading zeros, so 0db8 prints as "db8", but the last digit is always written so that
      // a zero group prints "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace vrek::libp2p::multiaddr
