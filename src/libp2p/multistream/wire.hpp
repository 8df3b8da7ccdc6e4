// libp2p/multistream/wire.hpp: multistream-select 1.0 messages (varint length, text, "\n");
// pure encode/decode, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::multistream {

using core::Bytes;
using core::ByteSpan;
using core::Result;

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Bound on one message, newline included: longer protocol lines are refused (the 1024 bytes
// that go-multistream and js-multistream-select accept).
inline constexpr std::size_t kMaxMessageSize = 1024;
// A responder gives up after this many proposals it had to refuse (or "ls" requests).
inline constexpr std::size_t kMaxRejectedProposals = 64;

// A decoded message: its text without the newline, and the bytes it took.
struct Message {
  std::string text;
  std::size_t size = 0;
};

// True when `text` can be sent as one message: non-empty, no newline, within the bound.
bool is_valid_line(std::string_view text) noexcept;

// Appends <varint len><text>"\n". `text` must satisfy is_valid_line (or be empty, for the
// final line of an "ls" answer).
void append_message(Bytes& out, std::string_view text);
Bytes encode_message(std::string_view text);

// Checks a message body (the bytes after the length prefix, newline included).
Result<std::string> decode_body(ByteSpan body);
// Checks a length prefix: ProtocolViolation for 0 or a length over kMaxMessageSize.
core::Status check_length(std::uint64_t length);

// Decodes one message at the start of `in`; std::nullopt means more bytes are needed.
// ProtocolViolation for a bad varint, a length of 0 or over kMaxMessageSize, a body that does
// not end in "\n" or holds another newline.
Result<std::optional<Message>> decode_message(ByteSpan in);

// The answer to "ls": one message whose body is the protocols as messages, then "\n".
Bytes encode_list(const std::vector<std::string>& protocols);

}  // namespace vrek::libp2p::multistream
