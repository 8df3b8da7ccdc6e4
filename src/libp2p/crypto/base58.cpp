// libp2p/crypto/base58.cpp: base58btc (Bitcoin alphabet), leading zero bytes as '1'.
#include <array>
#include <cstdint>

#include "libp2p/crypto/key.hpp"

namespace vrek::libp2p::crypto {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Inverts kAlphabet at compile time; -1 marks ASCII characters that are no base58 digit.
constexpr std::array<std::int8_t, 128> make_index() {
  std::array<std::int8_t, 128> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}
constexpr auto kIndex = make_index();

}  // namespace

// Each input byte multiplies the number so far by 256 and adds itself; digits grow from the least
// significant end and are reversed on output. Bytes 00 01 00 give one leading '1', then 256 = 4 *
// 58 + 24, so the text is "15R".
std::string base58_encode(ByteSpan data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == std::byte{0}) ++zeros;
  // log(256) / log(58) < 1.37: digits needed, little-endian base-58.
  std::vector<std::uint8_t> digits;
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = std::to_integer<std::uint32_t>(data[i]);
    for (auto& d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // little-endian base-256
  std::vector<std::uint8_t> bytes;
  // log(58) / log(256) is just under 0.733, so this reserves enough bytes up front.
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The size test must come first: bytes of 0x80 and above would index past the 128-entry table.
    if (c >= kIndex.size() || kIndex[c] < 0) {
      return core::fail(core::ErrorCode::kInvalidArgument, "base58: invalid character");
    }
    auto carry = static_cast<std::uint32_t>(kIndex[c]);
    // Multiplies the number so far by 58 and adds the new digit: for "5R", 4 * 58 + 24 = 256
    // leaves the bytes 0, 1, least significant first.
    for (auto& b : bytes) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, std::byte{0});
  out.reserve(ones + bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<std::byte>(*it));
  return out;
}

}  // namespace vrek::libp2p::crypto
