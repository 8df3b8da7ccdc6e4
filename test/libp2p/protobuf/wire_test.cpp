// test/libp2p/protobuf/wire_test.cpp: the shared protobuf reader and writer.
#include "libp2p/protobuf/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrek::libp2p::protobuf {
namespace {

// Reads two digits per byte. The bound i + 1 < h.size() drops an unpaired last digit and keeps an
// empty string from entering the loop; a pair that does not start with a hex digit makes
// std::stoul throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes the high four bits first so the text reads in wire order: 0x96 gives 9 from the shift and
// 6 from the mask.
std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += digits[std::to_integer<unsigned>(x) >> 4];
    out += digits[std::to_integer<unsigned>(x) & 15];
  }
  return out;
}

TEST(ProtobufWriter, EncodesEveryWireTypeAsProtoc) {
  Writer nested;
  nested.string(1, "hi");
  Writer w;
  // A key is the field number times 8 plus the wire type: fixed64 field 3 gives 3 * 8 + 1 = 0x19,
  // fixed32 field 4 gives 4 * 8 + 5 = 0x25. The bytes and message fields use type 2 and put a
  // length before their content. The last number is the largest protobuf permits, and its key
  // needs a five-byte varint.
  w.varint(1, 150)
      .boolean(2, true)
      .fixed64(3, 1)
      .fixed32(4, 0x01020304)
      .bytes(5, hex("ff00"))
      .message(6, nested)
      .varint(536870911, 0xffffffffffffffffull);
  // Bytes as protoc writes them for the same fields.
  EXPECT_EQ(to_hex(w.data()),
            "089601"                            // 1: varint 150
            "1001"                              // 2: true
            "190100000000000000"                // 3: fixed64 1, little-endian
            "2504030201"                        // 4: fixed32
            "2a02ff00"                          // 5: bytes
            "32040a026869"                      // 6: message { 1: "hi" }
            "f8ffffff0fffffffffffffffffff01");  // 2^29-1: uint64 max
}

TEST(ProtobufReader, ReadsBackWhatTheWriterWrote) {
  Writer nested;
  nested.string(1, "hi");
  Writer w;
  w.varint(1, 0xffffffffffffffffull)
      .fixed64(3, 42)
      .fixed32(4, 7)
      .bytes(5, hex("ff00"))
      .message(6, nested)
      .boolean(9, true);
  Reader r(w.data(), "test");
  std::vector<std::uint64_t> numbers;
  while (!r.at_end()) {
    auto f = r.next();
    // The fatal assert leaves the test on an error, so a reader that stops advancing on bad input
    // cannot spin in this loop.
    ASSERT_TRUE(f) << f.error().text();
    numbers.push_back(f->number);
    switch (f->number) {
      case 1: EXPECT_EQ(*r.uint64(*f), 0xffffffffffffffffull); break;
      case 3: EXPECT_EQ(f->value, 42u); break;
      case 4: EXPECT_EQ(f->value, 7u); break;
      case 5: EXPECT_EQ(Bytes(f->bytes.begin(), f->bytes.end()), hex("ff00")); break;
      case 6: {
        // A nested message arrives as plain length-delimited bytes, so a second Reader with its
        // own context name parses it.
        Reader inner(f->bytes, "test: nested");
        auto g = inner.next();
        ASSERT_TRUE(g);
        EXPECT_EQ(*inner.string(*g, 16), "hi");
        EXPECT_TRUE(inner.at_end());
        break;
      }
      case 9: EXPECT_EQ(*r.boolean(*f), true); break;
      default: ADD_FAILURE() << "field " << f->number;
    }
  }
  // The switch alone would pass if a field were lost; this list also proves that each one came
  // once and in the order written.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 9}));
}

// Every malformed input is refused with a ProtocolViolation naming the context, and nothing
// past the input is read (ASan would see it).
TEST(ProtobufReader, RefusesMalformedInput) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Tracing two rows: in 0a05616263 the key 0a is field 1 with a length, 05 claims five bytes and
  // three follow. For the overflow rows, nine varint bytes carry 63 bits, so a tenth may add just
  // one more; 7f adds seven, and the other row goes on to an eleventh byte.
  const Case cases[] = {
      {"08", "m: truncated varint"},    // key, then nothing
      {"0880", "m: truncated varint"},  // varint cut inside
      {"08ffffffffffffffffff7f", "m: varint overflows 64 bits"},
      {"08ffffffffffffffffffff01", "m: varint overflows 64 bits"},
      {"0a05616263", "m: truncated field"},              // 5 bytes claimed, 3 there
      {"0affffffffffffffffff01", "m: truncated field"},  // 2^64-1 bytes claimed
      {"0a", "m: truncated varint"},
      {"1901020304", "m: truncated field"},  // fixed64 cut
      {"1d0102", "m: truncated field"},      // fixed32 cut
      {"0b", "m: group fields not supported"},
      {"0c", "m: group fields not supported"},
      {"0e00", "m: invalid wire type"},
      {"0f00", "m: invalid wire type"},
      {"0000", "m: invalid field number"},            // field 0
      {"80808080800100", "m: invalid field number"},  // field 2^32
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.input);
    Reader r(in, "m");
    auto f = r.next();
    // Fatal because error() may not be called on a result that holds a value.
    ASSERT_FALSE(f) << c.input;
    EXPECT_EQ(f.error().code(), core::ErrorCode::kProtocolViolation) << c.input;
    EXPECT_EQ(f.error().text(), c.error) << c.input;
  }
}

TEST(ProtobufReader, TypedReadsCheckWireTypeRangeAndBounds) {
  Writer w;
  w.varint(1, 0x100000000ull).string(2, "abcdef").varint(3, 1);
  Reader r(w.data(), "m");
  auto big = r.next();
  ASSERT_TRUE(big);
  // 0x100000000 is one above the largest 32-bit value. next() accepts the field, and the range is
  // checked by the typed read.
  EXPECT_EQ(r.uint32(*big).error().text(), "m: value out of range");
  EXPECT_EQ(r.bytes(*big).error().text(), "m: wrong wire type");
  auto text = r.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(*r.string(*text, 6), "abcdef");
  // The limit is inclusive: six characters pass with 6 and fail with 5. Typed reads work on the
  // field already returned, so the same one can be read repeatedly without moving the reader.
  EXPECT_EQ(r.string(*text, 5).error().text(), "m: text field too long");
  EXPECT_EQ(r.uint64(*text).error().text(), "m: wrong wire type");
  EXPECT_TRUE(r.check_count(9, 10, "items"));
  // The first argument is the number already held, before one more is added: 9 of 10 leaves room,
  // 10 of 10 does not.
  EXPECT_EQ(r.check_count(10, 10, "items").error().text(), "m: more than 10 items");
}

}  // namespace
}  // namespace vrek::libp2p::protobuf
