// libp2p/crypto/secret.hpp: move-only secret bytes, wiped on destruction.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vrek::libp2p::crypto {

// Holds key material (identity key, Noise static/ephemeral keys, DH outputs, cipher keys).
// No printing, no JSON: only spans for the crypto calls that need the bytes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size) {}
  explicit Secret(std::span<const std::byte> b) : bytes_(b.begin(), b.end()) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  std::span<std::byte> span() noexcept { return bytes_; }
  std::span<const std::byte> span() const noexcept { return bytes_; }
  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(bytes_.data()); }  // NOLINT
  const unsigned char* data() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }  // NOLINT
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  void wipe() noexcept {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  std::vector<std::byte> bytes_;
};

}  // namespace vrek::libp2p::crypto
