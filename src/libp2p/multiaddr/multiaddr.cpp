// libp2p/multiaddr/multiaddr.cpp: multiaddr parsing, rendering and (de)capsulation.
#include "libp2p/multiaddr/multiaddr.hpp"

#include <algorithm>
#include <functional>

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::multiaddr {
namespace {

namespace mf = multiformats;

// Converts network addresses between slash-separated text, packed binary and a vector of
// components, and bridges them to asio TCP endpoints. parse and from_bytes both look each protocol
// up in the table, run its value through the codecs and store bytes plus canonical text, so later
// rendering only concatenates. Encapsulation and decapsulation build new addresses from whole
// components and leave the operands untouched. Text failures are reported as InvalidArgument
// through this helper, while malformed binary input is a ProtocolViolation.
core::Error text_error(std::string what) {
  return core::Error(core::ErrorCode::kInvalidArgument, std::move(what));
}
core::Error binary_error(std::string what) {
  return core::Error(core::ErrorCode::kProtocolViolation, "multiaddr: " + std::move(what));
}

// Writes code, optional length, then value, the layout from_bytes reads back. A code absent from
// the table gets no length prefix, since its kind is unknown.
void append_component(Bytes& out, const Component& c) {
  const ProtocolInfo* p = find_protocol(c.code);
  mf::append_uvarint(out, c.code);
  if (p != nullptr && is_length_prefixed(p->kind)) mf::append_uvarint(out, c.value.size());
  core::append(out, c.value);
}

}  // namespace

std::string Component::to_string() const {
  std::string out = "/" + std::string(name);
  // The kind decides whether a value part is written, not whether text is empty, so "/tls" gets no
  // trailing slash.
  if (const ProtocolInfo* p = find_protocol(code); p != nullptr && p->kind != ValueKind::kNone) {
    out += "/" + text;
  }
  return out;
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.size() > kMaxMultiaddrTextSize) return std::unexpected(text_error("multiaddr too long"));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::unexpected(text_error("empty multiaddr"));
  if (text.front() != '/') return std::unexpected(text_error("multiaddr must begin with /"));
  std::vector<Component> out;
  std::size_t total = 0;
  text.remove_prefix(1);
  // Each pass takes one name and, if its kind needs one, the next segment as value. An empty
  // segment is not skipped: "//tcp" fails as an unknown protocol with an empty name.
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    const ProtocolInfo* p = find_protocol(name);
    if (p == nullptr) return std::unexpected(text_error("unknown protocol: " + std::string(name)));
    Component c{p->code, p->name, {}, {}};
    if (p->kind != ValueKind::kNone) {
      // Trailing slashes are already gone, so a name with no slash after it is the last segment:
      // "/ip4" and "/ip4/" both end here. An empty value in the middle, as in "/ip4//tcp/1", goes
      // on to value_from_text and is rejected there.
      if (text.empty() && slash == std::string_view::npos) {
        return std::unexpected(text_error("missing value for protocol " + std::string(p->name)));
      }
      const std::size_t end = text.find('/');
      const std::string_view value_text = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      auto value = value_from_text(*p, value_text);
      if (!value) return std::unexpected(std::move(value).error());
      c.value = std::move(*value);
      // Render from the bytes, so that text is canonical ("::1" for "0::1", p2p for ipfs).
      auto canonical = value_to_text(*p, c.value);
      // value_to_text reports ProtocolViolation; the message is rewrapped so that parse keeps to
      // InvalidArgument.
      if (!canonical) return std::unexpected(text_error(canonical.error().message()));
      c.text = std::move(*canonical);
    }
    // The binary form's size: fixed-size values carry no length prefix.
    total += mf::uvarint_size(c.code) + c.value.size();
    if (is_length_prefixed(p->kind)) total += mf::uvarint_size(c.value.size());
    if (total > kMaxMultiaddrSize) return std::unexpected(text_error("multiaddr too long"));
    out.push_back(std::move(c));
  }
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::from_bytes(ByteSpan in) {
  if (in.empty()) return std::unexpected(binary_error("empty multiaddr"));
  if (in.size() > kMaxMultiaddrSize) return std::unexpected(binary_error("multiaddr too long"));
  std::vector<Component> out;
  while (!in.empty()) {
    auto code = mf::decode_uvarint(in);
    if (!code) return std::unexpected(std::move(code).error().wrap("multiaddr: protocol code"));
    in = in.subspan(code->size);
    const ProtocolInfo* p = find_protocol(code->value);
    if (p == nullptr)
      return std::unexpected(binary_error("unknown protocol code " + std::to_string(code->value)));
    // For a length-prefixed kind this is 0 and is replaced by the decoded length below.
    std::size_t size = fixed_value_size(p->kind);
    if (is_length_prefixed(p->kind)) {
      auto len = mf::decode_uvarint(in);
      if (!len) return std::unexpected(std::move(len).error().wrap("multiaddr: value length"));
      in = in.subspan(len->size);
      // Compared as the full 64-bit length before the cast, so the narrowing cannot lose bits and
      // first(size) stays within the input.
      if (len->value > in.size())
        return std::unexpected(binary_error("value of " + std::string(p->name) + " truncated"));
      size = static_cast<std::size_t>(len->value);
    } else if (size > in.size()) {
      return std::unexpected(binary_error("value of " + std::string(p->name) + " truncated"));
    }
    const ByteSpan value = in.first(size);
    in = in.subspan(size);
    // Rendering doubles as validation: names, peer IDs and certificate hashes are checked for
    // well-formedness only here.
    auto text = value_to_text(*p, value);
    if (!text) return std::unexpected(std::move(text).error().wrap("multiaddr"));
    // The value is copied, so the address does not depend on the caller's buffer. The name is a
    // view into the static protocol table.
    out.push_back(Component{p->code, p->name, Bytes(value.begin(), value.end()), std::move(*text)});
  }
  return Multiaddr(std::move(out));
}

// Takes the components as they are: callers must supply values of the right size for each code,
// with matching text.
Multiaddr Multiaddr::from_components(std::vector<Component> components) {
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) out += c.to_string();
  return out;
}

Bytes Multiaddr::bytes() const {
  Bytes out;
  for (const auto& c : components_) append_component(out, c);
  return out;
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  std::vector<Component> out = components_;
  out.insert(out.end(), other.components_.begin(), other.components_.end());
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& other) const {
  const auto& needle = other.components_;
  // Also keeps the unsigned subtraction in the loop start from wrapping when the needle is longer
  // than this address.
  if (needle.empty() || needle.size() > components_.size()) return *this;
  // Searches from the last possible position backwards. With three components and a needle of one,
  // the first index tried is 2; testing before decrementing lets index 0 be tried without
  // wrapping.
  for (std::size_t i = components_.size() - needle.size() + 1; i-- > 0;) {
    // Components compare by code and value, so differences in name or text do not prevent a match.
    if (std::equal(needle.begin(), needle.end(), components_.begin() + static_cast<std::ptrdiff_t>(i))) {
      return Multiaddr(
          std::vector<Component>(components_.begin(), components_.begin() + static_cast<std::ptrdiff_t>(i)));
    }
  }
  return *this;
}

Multiaddr Multiaddr::decapsulate_code(std::uint64_t code) const {
  for (std::size_t i = components_.size(); i-- > 0;) {
    if (components_[i].code == code) {
      return Multiaddr(
          std::vector<Component>(components_.begin(), components_.begin() + static_cast<std::ptrdiff_t>(i)));
    }
  }
  return *this;
}

bool Multiaddr::has(std::uint64_t code) const noexcept {
  return std::any_of(components_.begin(), components_.end(),
                     [code](const Component& c) { return c.code == code; });
}

// A component without a value gives an empty string, which differs from the nullopt of an absent
// one. The first match wins here, whereas peer_id takes the last.
std::optional<std::string> Multiaddr::value_for(std::uint64_t code) const {
  for (const auto& c : components_) {
    if (c.code == code) return c.text;
  }
  return std::nullopt;
}

std::optional<crypto::PeerId> Multiaddr::peer_id() const {
  // In /p2p/A/p2p-circuit/p2p/B the result is B, the peer the whole address leads to.
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->code == kP2p) {
      auto id = crypto::PeerId::from_bytes(it->value);
      if (id) return *id;
      // A last /p2p value that does not decode ends the search; an earlier peer is never returned
      // in its place.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<TcpTarget> to_tcp_target(const Multiaddr& addr) {
  const auto& c = addr.components();
  // The size tests come first because they guard the indexing of c[1] and c[2].
  const bool shape_ok = (c.size() == 2 || (c.size() == 3 && c[2].code == kP2p)) && c[1].code == kTcp;
  if (!shape_ok) return std::unexpected(text_error("not a tcp address: " + addr.to_string()));
  switch (c[0].code) {
    case kIp4:
    case kIp6:
    case kDns:
    case kDns4:
    case kDns6: break;
    default: return std::unexpected(text_error("not a tcp address: " + addr.to_string()));
  }
  // load_be16 reads two bytes, the size parse and from_bytes give to a tcp value.
  return TcpTarget{c[0].code, c[0].text, core::load_be16(c[1].value.data())};
}

Result<asio::ip::tcp::endpoint> to_tcp_endpoint(const Multiaddr& addr) {
  auto target = to_tcp_target(addr);
  if (!target) return std::unexpected(std::move(target).error());
  const Bytes& ip = addr.components()[0].value;
  // The transform copies as many bytes as the value holds into a fixed array, so it relies on an
  // ip4 value being exactly 4 bytes, and an ip6 value below 16.
  if (target->host_code == kIp4) {
    asio::ip::address_v4::bytes_type b{};
    std::transform(ip.begin(), ip.end(), b.begin(),
                   [](std::byte x) { return std::to_integer<unsigned char>(x); });
    return asio::ip::tcp::endpoint(asio::ip::address_v4(b), target->port);
  }
  if (target->host_code == kIp6) {
    asio::ip::address_v6::bytes_type b{};
    std::transform(ip.begin(), ip.end(), b.begin(),
                   [](std::byte x) { return std::to_integer<unsigned char>(x); });
    return asio::ip::tcp::endpoint(asio::ip::address_v6(b), target->port);
  }
  // Reached by DNS hosts: they are valid TCP targets, but no name is resolved here.
  return std::unexpected(text_error("not an ip address: " + addr.to_string()));
}

Multiaddr from_tcp_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  std::vector<Component> out;
  asio::ip::address ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    Bytes v(4);
    std::transform(b.begin(), b.end(), v.begin(), [](unsigned char x) { return static_cast<std::byte>(x); });
    // Both dereferences hold because ip4 is in the table and v has the 4 bytes its kind demands.
    // The text is made before v is moved from.
    std::string text = *value_to_text(*find_protocol(kIp4), v);
    out.push_back(Component{kIp4, "ip4", std::move(v), std::move(text)});
  } else {
    const auto b = ip.to_v6().to_bytes();
    Bytes v(16);
    std::transform(b.begin(), b.end(), v.begin(), [](unsigned char x) { return static_cast<std::byte>(x); });
    std::string text = ip6_to_text(v);
    out.push_back(Component{kIp6, "ip6", std::move(v), std::move(text)});
  }
  Bytes port(2);
  core::store_be16(port.data(), endpoint.port());
  out.push_back(Component{kTcp, "tcp", std::move(port), std::to_string(endpoint.port())});
  return Multiaddr::from_components(std::move(out));
}

}  // namespace vrek::libp2p::multiaddr

// Hashes the binary form, which depends on codes and values just as equality does, so equal
// addresses hash alike even if their names or text differ.
std::size_t std::hash<vrek::libp2p::multiaddr::Multiaddr>::operator()(
    const vrek::libp2p::multiaddr::Multiaddr& a) const noexcept {
  const auto b = a.bytes();
  return std::hash<std::string_view>{}(vrek::core::as_chars(b));
}
