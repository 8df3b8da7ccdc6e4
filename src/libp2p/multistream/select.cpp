// libp2p/multistream/select.cpp: multistream-select negotiation.
#include "libp2p/multistream/select.hpp"

#include <algorithm>
#include <array>

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::multistream {
namespace {

namespace mf = multiformats;

// Remote text in error messages is cut here, so that a peer cannot make our logs long.
constexpr std::size_t kMaxQuotedSize = 64;

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text.substr(0, kMaxQuotedSize)) {
    // Control bytes and double quotes become '?', so remote text can neither split a log line nor
    // end the quotation early. The cast keeps bytes from 0x80 up from comparing as negative where
    // char is signed.
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == '"' ? '?' : c);
  }
  if (text.size() > kMaxQuotedSize) out += "...";
  out += "\"";
  return out;
}

core::Error violation(std::string what) {
  return core::Error(core::ErrorCode::kProtocolViolation, std::move(what));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::string>> read_message(Stream& s) {
  // The prefix of a message within kMaxMessageSize takes at most 2 bytes; reading byte by
  // byte up to the varint bound lets the decoder report over-long or non-minimal prefixes.
  std::array<std::byte, mf::kMaxUvarintSize> prefix{};
  std::size_t have = 0;
  std::uint64_t length = 0;
  for (;;) {
    // The stream cannot take bytes back, so reading ahead would swallow part of the body or of
    // whatever protocol follows.
    if (auto r = co_await read_exact(s, std::span(prefix).subspan(have, 1)); !r) {
      co_return std::unexpected(std::move(r).error());
    }
    ++have;
    // The whole prefix is decoded again after each byte. At nine bytes the decoder gives a value
    // or an error, never "more", so `have` cannot run past the array.
    auto v = mf::decode_uvarint_prefix(std::span(prefix).first(have));
    if (!v) co_return std::unexpected(std::move(v).error().wrap("multistream: message length"));
    if (v->has_value()) {
      length = (*v)->value;
      break;
    }
  }
  // Must come before the allocation: the varint can claim up to 2^63 - 1 bytes, and this caps the
  // body at kMaxMessageSize.
  if (auto ok = check_length(length); !ok) co_return std::unexpected(std::move(ok).error());
  Bytes body(static_cast<std::size_t>(length));
  if (auto r = co_await read_exact(s, body); !r) co_return std::unexpected(std::move(r).error());
  co_return decode_body(body);
}

asio::awaitable<Result<std::string>> select_one(Stream& s, std::vector<std::string> protocols) {
  if (protocols.empty())
    co_return core::fail(core::ErrorCode::kInvalidArgument, "multistream: select: no protocols");
  // All IDs are checked before the first write, so a bad one late in the list cannot break off a
  // negotiation already under way.
  for (const auto& p : protocols) {
    if (!is_valid_line(p)) {
      co_return core::fail(core::ErrorCode::kInvalidArgument,
                           "multistream: select: invalid protocol id " + quote(p));
    }
  }
  // Sending both messages together lets a responder that knows the first protocol settle the
  // negotiation in one round trip.
  Bytes first;
  append_message(first, kProtocolId);
  append_message(first, protocols[0]);
  if (auto w = co_await s.write(first); !w)
    co_return std::unexpected(std::move(w).error().wrap("multistream: select: write"));

  // The responder's header comes once, ahead of its answers, so it is read outside the loop.
  auto header = co_await read_message(s);
  if (!header) co_return std::unexpected(std::move(header).error().wrap("multistream: select: read header"));
  if (*header != kProtocolId)
    co_return std::unexpected(violation("multistream: select: unexpected header " + quote(*header)));

  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header. With {"/a", "/b"}, an "na" to "/a"
    // leads to the second pass, which writes "/b" and reads its answer.
    if (i > 0) {
      if (auto w = co_await s.write(encode_message(protocols[i])); !w) {
        co_return std::unexpected(std::move(w).error().wrap("multistream: select: write"));
      }
    }
    auto answer = co_await read_message(s);
    if (!answer)
      co_return std::unexpected(std::move(answer).error().wrap("multistream: select: read answer"));
    if (*answer == protocols[i]) co_return std::move(*answer);
    // Only "na" moves on to the next proposal. Any other text means the two sides disagree about
    // which proposal is being answered, so the negotiation ends.
    if (*answer != kNotAvailable) {
      co_return std::unexpected(violation("multistream: select: unexpected answer " + quote(*answer) +
                                          " to " + quote(protocols[i])));
    }
  }
  co_return core::fail(core::ErrorCode::kNotFound,
                       "multistream: select: protocols not supported: " + join(protocols));
}

asio::awaitable<Result<std::string>> handle(Stream& s, std::vector<std::string> supported) {
  // Written before anything is read, so neither side waits for the other to speak first.
  if (auto w = co_await s.write(encode_message(kProtocolId)); !w) {
    co_return std::unexpected(std::move(w).error().wrap("multistream: handle: write"));
  }
  auto header = co_await read_message(s);
  if (!header) co_return std::unexpected(std::move(header).error().wrap("multistream: handle: read header"));
  if (*header != kProtocolId)
    co_return std::unexpected(violation("multistream: handle: unexpected header " + quote(*header)));

  std::size_t rejected = 0;
  for (;;) {
    auto proposal = co_await read_message(s);
    if (!proposal)
      co_return std::unexpected(std::move(proposal).error().wrap("multistream: handle: read proposal"));
    Bytes answer;
    // "ls" is excluded first, so it is treated as a request for the list even when `supported`
    // holds that very string.
    const bool agreed =
        *proposal != kList && std::find(supported.begin(), supported.end(), *proposal) != supported.end();
    if (agreed) {
      answer = encode_message(*proposal);
    } else if (*proposal == kList) {
      std::vector<std::string> listed;
      // An ID that could not be sent as a line is left out, since its newline or length would
      // spoil the nested messages.
      std::copy_if(supported.begin(), supported.end(), std::back_inserter(listed),
                   [](const std::string& p) { return is_valid_line(p); });
      answer = encode_list(listed);
    } else {
      answer = encode_message(kNotAvailable);
    }
    if (auto w = co_await s.write(answer); !w)
      co_return std::unexpected(std::move(w).error().wrap("multistream: handle: write"));
    // Returns only after the echo is written, so the echo goes ahead of anything the caller sends
    // under the agreed protocol.
    if (agreed) co_return std::move(*proposal);
    // Counted after the answer has gone out: the 64th refusal or listing is still sent, and then
    // the negotiation fails.
    if (++rejected >= kMaxRejectedProposals) {
      co_return std::unexpected(violation("multistream: handle: too many rejected proposals"));
    }
  }
}

}  // namespace vrek::libp2p::multistream
