// libp2p/multistream/wire.cpp: multistream-select message codec.
#include "libp2p/multistream/wire.hpp"

#include <algorithm>

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::multistream {
namespace {

namespace mf = multiformats;

core::Error violation(std::string what) {
  return core::Error(core::ErrorCode::kProtocolViolation, "multistream: " + std::move(what));
}

}  // namespace

bool is_valid_line(std::string_view text) noexcept {
  // Strictly less, to leave room for the newline: 1023 bytes of text make a message of 1024, the
  // most check_length accepts.
  return !text.empty() && text.size() < kMaxMessageSize && text.find('\n') == std::string_view::npos;
}

void append_message(Bytes& out, std::string_view text) {
  // The length counts the newline, so "na" goes out as 0x03, 'n', 'a', '\n'.
  mf::append_uvarint(out, text.size() + 1);
  core::append(out, core::as_bytes(text));
  out.push_back(std::byte{'\n'});
}

Bytes encode_message(std::string_view text) {
  Bytes out;
  append_message(out, text);
  return out;
}

core::Status check_length(std::uint64_t length) {
  if (length == 0) return std::unexpected(violation("empty message"));
  if (length > kMaxMessageSize) {
    return std::unexpected(violation("message of " + std::to_string(length) + " bytes exceeds " +
                                     std::to_string(kMaxMessageSize)));
  }
  return {};
}

Result<std::string> decode_body(ByteSpan body) {
  // Emptiness is tested first because back() on an empty span is undefined.
  if (body.empty() || body.back() != std::byte{'\n'}) {
    return std::unexpected(violation("message does not end in a newline"));
  }
  const std::string_view text = core::as_chars(body.first(body.size() - 1));
  if (text.find('\n') != std::string_view::npos) return std::unexpected(violation("message holds a newline"));
  return std::string(text);
}

Result<std::optional<Message>> decode_message(ByteSpan in) {
  auto len = mf::decode_uvarint_prefix(in);
  if (!len) return std::unexpected(std::move(len).error().wrap("multistream: message length"));
  if (!len->has_value()) return std::optional<Message>();
  const mf::Uvarint prefix = **len;
  // Checked before asking for the body, so an oversized message fails at once instead of making
  // the caller buffer toward it.
  if (auto ok = check_length(prefix.value); !ok) return std::unexpected(std::move(ok).error());
  const auto body_size = static_cast<std::size_t>(prefix.value);
  // Cannot wrap below zero: the prefix was decoded from these same bytes, so prefix.size is at
  // most in.size().
  if (in.size() - prefix.size < body_size) return std::optional<Message>();
  auto text = decode_body(in.subspan(prefix.size, body_size));
  if (!text) return std::unexpected(std::move(text).error());
  // The size covers prefix and body, which is how far the caller must advance to reach the next
  // message.
  return std::optional<Message>(Message{std::move(*text), prefix.size + body_size});
}

Bytes encode_list(const std::vector<std::string>& protocols) {
  // The body is built first because the outer prefix needs its size. For {"/a"} it is 0x03,
  // "/a\n", "\n": five bytes, so the outer prefix is 0x05.
  Bytes body;
  for (const auto& p : protocols) append_message(body, p);
  body.push_back(std::byte{'\n'});
  Bytes out;
  mf::append_uvarint(out, body.size());
  core::append(out, body);
  return out;
}

}  // namespace vrek::libp2p::multistream
