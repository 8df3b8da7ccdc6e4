// libp2p/host/resource_limits.cpp: the limits scaled to the machine; inbound stream admission.
#include "libp2p/host/resource_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace vrek::libp2p::host {
namespace {

// Derives a host's resource bounds from the machine's memory and descriptor limit, and counts
// inbound streams against them. current() leaves 0 for what it cannot learn, and scaled() replaces
// 0 with an assumed value before deriving anything. A stream is expected to pass admit(),
// negotiated(), start_serving() and finished_serving() in that order. StreamLimiter keeps a
// reference to its limits, so they must outlive it.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ull * 1024;
// What a descriptor limit that cannot be read is taken to be.
constexpr std::uint64_t kAssumedDescriptors = 1024;
// yamux: the window every new stream is granted before any update.
constexpr std::uint64_t kStreamWindow = 256 * 1024;

std::size_t to_size(std::uint64_t v) { return static_cast<std::size_t>(v); }

// cgroup v2: a number of bytes, or "max".
std::uint64_t cgroup_memory_limit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  // 0 stands for "no limit known": a missing file, "max", and text that stoull rejects or that
  // overflows all end there.
  if (!(in >> text) || text == "max") return 0;
  try {
    return std::stoull(text);
  } catch (...) {
    return 0;
  }
}

}  // namespace

MachineResources MachineResources::current() {
  MachineResources m;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf() reports failure as -1, so both values are checked before the cast to unsigned.
  if (pages > 0 && page_size > 0)
    m.memory_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  if (std::uint64_t cg = cgroup_memory_limit(); cg > 0 && (m.memory_bytes == 0 || cg < m.memory_bytes))
    m.memory_bytes = cg;
  rlimit nofile{};
  // An unlimited or unreadable descriptor count stays 0, for which scaled() assumes 1024.
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
    m.file_descriptors = static_cast<std::uint64_t>(nofile.rlim_cur);
  return m;
}

ResourceLimits ResourceLimits::scaled(const MachineResources& machine) {
  const std::uint64_t memory = machine.memory_bytes == 0 ? kGiB : machine.memory_bytes;
  const std::uint64_t fds = machine.file_descriptors == 0 ? kAssumedDescriptors : machine.file_descriptors;
  const std::uint64_t mem_gib = std::max<std::uint64_t>(1, memory / kGiB);
  // Descriptors kept for everything but connections (files, the HTTP client, mDNS, ...).
  const std::uint64_t reserve = std::min<std::uint64_t>(fds / 4, 256);
  // With 16 GiB and 65536 descriptors the reserve is 256 and memory decides: 128 + 64 * 16 = 1152
  // connections. Of these 72 are pending, and the other 1080 split into 720 inbound and 360
  // outbound.
  const std::uint64_t connections =
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(fds - reserve, 128 + 64 * mem_gib), 24, 8192);

  ResourceLimits l;
  // Pending upgrades hold descriptors too: they come out of the same budget.
  const std::uint64_t pending = std::clamp<std::uint64_t>(connections / 16, 16, 256);
  l.max_pending_inbound_upgrades = to_size(pending);
  l.max_inbound_connections = to_size(std::max<std::uint64_t>(16, (connections - pending) * 2 / 3));
  l.max_outbound_connections = to_size(std::max<std::uint64_t>(8, (connections - pending) / 3));
  l.max_inbound_connections_per_address = std::min<std::size_t>(32, l.max_inbound_connections);

  // The bounds below derive from this clamped value, so it must be set first. 16 GiB gives 1 GiB
  // in all, 32 MiB per connection, 4096 streams and 1024 per protocol.
  l.max_buffered_bytes = to_size(std::clamp<std::uint64_t>(memory / 16, 64 * kMiB, 4 * kGiB));
  l.max_buffered_bytes_per_connection =
      to_size(std::clamp<std::uint64_t>(l.max_buffered_bytes / 32, 4 * kMiB, 64 * kMiB));
  // Room for every served stream's first window within the host's buffer bound.
  l.max_inbound_streams =
      to_size(std::clamp<std::uint64_t>(l.max_buffered_bytes / kStreamWindow, 256, 16384));
  l.max_inbound_streams_per_protocol = std::max<std::size_t>(64, l.max_inbound_streams / 4);
  return l;
}

ResourceLimits ResourceLimits::for_this_machine() { return scaled(MachineResources::current()); }

std::string address_key(const multiaddr::Multiaddr& remote) {
  if (remote.empty()) return {};
  const auto& parts = remote.components();
  // Starts at 1 because each step also looks at the component before it. This search precedes the
  // IP check, so a relay's own IP never becomes the key of a circuit.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].code == multiaddr::kP2pCircuit && parts[i - 1].code == multiaddr::kP2p)
      return parts[i - 1].to_string() + parts[i].to_string();
  }
  const auto& first = remote.components().front();
  // The port is left out, so connections from different ports of one IP share a key.
  if (first.code == multiaddr::kIp4 || first.code == multiaddr::kIp6) return first.to_string();
  return remote.to_string();
}

bool StreamLimiter::admit(std::uint64_t conn_id, std::size_t open_streams) {
  std::size_t& negotiating = negotiating_[conn_id];
  // open_streams already includes the new stream, hence > here, while negotiating does not count
  // it yet, hence >=.
  if (open_streams > limits_.max_streams_per_connection ||
      negotiating >= limits_.max_negotiating_streams_per_connection)
    return false;
  ++negotiating;
  return true;
}

void StreamLimiter::negotiated(std::uint64_t conn_id) {
  // Does nothing once forget() has erased the connection, so a late call cannot wrap the count
  // below zero.
  if (auto it = negotiating_.find(conn_id); it != negotiating_.end() && it->second > 0) --it->second;
}

bool StreamLimiter::start_serving(const std::string& protocol) {
  if (serving_ >= limits_.max_inbound_streams) return false;
  // Both bounds are checked before either count changes, so a refusal needs no undoing.
  auto it = serving_by_protocol_.try_emplace(protocol, 0).first;
  if (it->second >= limits_.max_inbound_streams_per_protocol) return false;
  ++it->second;
  ++serving_;
  return true;
}

void StreamLimiter::finished_serving(const std::string& protocol) {
  auto it = serving_by_protocol_.find(protocol);
  if (it == serving_by_protocol_.end()) return;
  // Call once per successful start_serving(), with the same protocol. Erasing at zero keeps
  // finished protocols from piling up in the map.
  if (--it->second == 0) serving_by_protocol_.erase(it);
  if (serving_ > 0) --serving_;
}

}  // namespace vrek::libp2p::host
