// libp2p/multistream/select.hpp: multistream-select 1.0 negotiation over a Stream, as
// initiator (select_one) and as responder (handle).
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/multistream/wire.hpp"

namespace vrek::libp2p::multistream {

// Both entry points run on the stream's executor and read no byte past the negotiation, so
// the stream carries the agreed protocol afterwards. They have no deadline of their own: the
// caller races them against its Context or a timer. Errors: ProtocolViolation for a peer
// that breaks the protocol (wrong header, malformed or over-long message, unexpected answer),
// NotFound when no protocol is agreed, the stream's own error for I/O failures.

// Initiator: sends the multistream header with the first proposal in one write, then tries
// each protocol in order until the responder echoes one; returns it. Every protocol ID must
// be a valid line (InvalidArgument otherwise).
asio::awaitable<Result<std::string>> select_one(Stream& s, std::vector<std::string> protocols);

// Responder: sends its header at once, answers "na" to proposals outside `supported`, lists
// `supported` on "ls", and returns the first supported proposal (after echoing it). Gives up
// after kMaxRejectedProposals refusals.
asio::awaitable<Result<std::string>> handle(Stream& s, std::vector<std::string> supported);

// One message from `s`, read without over-reading: the varint byte by byte, then the body.
asio::awaitable<Result<std::string>> read_message(Stream& s);

}  // namespace vrek::libp2p::multistream
