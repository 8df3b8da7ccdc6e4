// messaging/message.hpp: the JSON envelope of both topics: encoding, lenient decoding, and the
// rendering of its data in log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace vrek::messaging {

// The kind of a message; receivers accept any text.
using MessageType = std::string;

struct Message {
  MessageType Type;
  std::string From;           // the publisher's full peer ID text (base58)
  core::Timestamp Timestamp;  // the publisher's clock, in its local offset
  core::json::Value Data;     // a JSON object, or null when none was given
  std::int64_t HopCount = 0;  // written only when not 0
};

// Compact JSON with the keys "type", "from", "timestamp", "data" and, unless 0, "hop_count"
// in that order; RFC 3339 time with nanoseconds; data keys sorted; <, >, &, U+2028 and U+2029
// escaped; invalid UTF-8 replaced. Fails (InvalidArgument) when Data is neither an object nor
// null, holds a number that is not finite, or the time's year falls outside 0..9999.
core::Result<std::string> encode(const Message& m);

// Reads one envelope leniently: keys match without regard to case, unknown keys are ignored,
// missing ones leave the field empty; numbers inside Data become doubles. A value of the wrong
// JSON type for its field fails the whole envelope, with the decoder's error text.
core::Result<Message> decode(std::string_view bytes);

// Data as log lines show it: "map[k:v ...]" with keys sorted, lists as "[a b]", numbers in
// their shortest form (exponent form from 1e6 up and below 1e-4), null as "<nil>", and no
// data as "map[]". Control characters are escaped (see escape_controls), so the text stays on
// one line whatever a peer sent.
std::string render_data(const core::json::Value& data);

// Peer text made safe for one log line: C0 controls, DEL and C1 controls, U+2028 and U+2029
// are written as escapes (\n, \r, \t, \x1b, \u0085, \u2028), so that a peer can neither break
// a line nor send terminal escape sequences. Everything else, backslashes included, is
// left as it is. `text` is valid UTF-8 (the JSON reader guarantees it).
std::string escape_controls(std::string_view text);

}  // namespace vrek::messaging
