// bench/pubsub/pubsub_node.cpp: one node of ours for the cluster bench (host with identify,
// router, one topic), driven like test/interop/gossip_peer.mjs: JSON commands on stdin
// ("dial", "stamped", "report"), JSON events on stdout. Listens on $LISTEN_IP (0.0.0.0).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/host/host.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "resident.hpp"

using namespace vrek;
using nlohmann::json;

namespace {

std::mutex out_mu;
// One JSON object per line. The lock keeps lines whole, and std::endl flushes so a driver reading
// through a pipe sees each event at once.
void emit(const json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

// Wall-clock time rather than a steady clock, because a stamp made here is subtracted on another
// node. The latencies mean something only as far as the nodes' clocks agree.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Three threads share the work: io_thread runs the host's executor, reader takes messages off the
// subscription, and this one obeys stdin until it closes, then shuts everything down.
int main() {
  libp2p::crypto::ensure_sodium();
  const char* ip = std::getenv("LISTEN_IP");
  std::string topic_name = std::getenv("TOPIC") ? std::getenv("TOPIC") : "vrek/coordination/v1";
  asio::io_context io{1};
  // Keeps io.run() from returning while nothing is pending.
  auto work = asio::make_work_guard(io);
  auto key = std::make_shared<const libp2p::crypto::KeyPair>(libp2p::crypto::KeyPair::generate());
  // Port 0 lets the system choose a free port, which is read back below for the "started" event.
  auto listen = libp2p::multiaddr::Multiaddr::parse(std::string("/ip4/") + (ip ? ip : "0.0.0.0") + "/tcp/0");
  auto h = libp2p::host::Host::create(io.get_executor(), key, {*listen});
  if (!h) {
    emit({{"event", "error"}, {"error", h.error().text()}});
    // No thread has started yet, so there is nothing to join.
    return 1;
  }
  std::shared_ptr<libp2p::host::Host> host = *h;
  std::thread io_thread([&] { io.run(); });
  libp2p::host::blocking::call(host, [](libp2p::host::Host& self) {
    libp2p::protocol::identify::Service::install(self.shared_from_this());
    return 0;
  });
  libp2p::pubsub::GossipSubConfig config;
  // Bursts are read as fast as they come; js's message events are not bounded either.
  config.subscription_buffer = 1 << 17;
  auto router = libp2p::pubsub::GossipSub::create(core::Context::Background(), host, config);
  auto topic = (*router)->join(topic_name);
  auto sub = (*topic)->subscribe();

  // Guards latencies and last_delivery_ns, which the reader writes and "report" reads. Both cover
  // the whole run, as a report does not reset them.
  std::mutex mu;
  std::vector<double> latencies;
  std::uint64_t last_delivery_ns = 0;
  std::thread reader([&] {
    for (;;) {
      auto m = (*sub)->next(core::Context::Background());
      if (!m) return;
      // The size test comes first so that the marker at byte 8 can be read. Messages without the
      // marker count in no figure.
      if (m->data.size() < 12 || m->data[8] != std::byte{0x53} || m->received_from == host->id()) continue;
      std::uint64_t sent = 0;
      // Big-endian, the reverse of the loop in "stamped": final bytes 1 and 2 give 1 * 256 + 2 =
      // 258.
      for (int i = 0; i < 8; ++i)
        sent = (sent << 8) | std::to_integer<std::uint64_t>(m->data[static_cast<std::size_t>(i)]);
      std::uint64_t now = now_ns();
      std::lock_guard lock(mu);
      // Nanoseconds to microseconds: a difference of 1500000 is stored as 1500.0.
      latencies.push_back(static_cast<double>(now - sent) / 1e3);
      last_delivery_ns = now;
    }
  });

  // The port is what follows the last slash, so an address ending in /tcp/4001 gives "4001".
  auto port = libp2p::host::blocking::addresses(host).at(0).to_string();
  // Sent only after subscribing, so a driver that waits for it finds the node already on the
  // topic.
  emit(
      {{"event", "started"}, {"peerId", host->id().to_base58()}, {"port", port.substr(port.rfind('/') + 1)}});
  std::string line;
  int publish_failed = 0;
  while (std::getline(std::cin, line)) {
    // With exceptions off, malformed JSON comes back as discarded and the line is skipped without
    // an event.
    auto cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded()) continue;
    std::string c = cmd.value("cmd", "");
    if (c == "dial") {
      std::string addr = cmd["addr"].get<std::string>();
      // The text after "/p2p/" (5 characters) is the peer id, and the text before it is the
      // address to dial.
      auto peer = libp2p::crypto::PeerId::parse(addr.substr(addr.find("/p2p/") + 5));
      auto ma = libp2p::multiaddr::Multiaddr::parse(addr.substr(0, addr.find("/p2p/")));
      std::vector<libp2p::multiaddr::Multiaddr> addrs{*ma};
      auto st = libp2p::host::blocking::connect(host, core::Context::Background(), *peer, addrs);
      emit({{"event", st ? "connected" : "dial-failed"}});
    } else if (c == "stamped") {
      int count = cmd["count"].get<int>();
      int interval = cmd["interval_ms"].get<int>();
      // Runs on the stdin thread, so a "report" sent meanwhile is answered only after
      // "stamped-done".
      for (int i = 0; i < count; ++i) {
        core::Bytes data(64);
        std::uint64_t now = now_ns();
        // Lowest byte last: 258 puts 2 in byte 7 and 1 in byte 6.
        for (int b = 7; b >= 0; --b) {
          data[static_cast<std::size_t>(b)] = static_cast<std::byte>(now & 0xff);
          now >>= 8;
        }
        data[8] = std::byte{0x53};
        // The low 16 bits of the index, high byte first: message 300 gives 1 and 44.
        data[9] = static_cast<std::byte>(i >> 8);
        data[10] = static_cast<std::byte>(i & 0xff);
        // A failure does not stop the run. The count is carried over from one "stamped" command to
        // the next.
        if (auto st = (*topic)->publish(core::Context::Background(), data); !st) ++publish_failed;
        if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      }
      emit({{"event", "stamped-done"}, {"publish_failed", publish_failed}});
    } else if (c == "report") {
      auto stats = (*router)->stats();
      std::vector<double> seen;
      std::uint64_t last = 0;
      {
        std::lock_guard lock(mu);  // copied, so that the reader is not held while we print
        seen = latencies;
        last = last_delivery_ns;
      }
      // "delivered" counts the stamped messages the reader accepted, and "last_delivery_ns" is 0
      // until there is one.
      emit({{"event", "report"},
            {"delivered", seen.size()},
            {"last_delivery_ns", last},
            {"duplicates", stats.duplicates},
            {"latencies_us", seen},
            {"mesh", (*router)->mesh_peers(topic_name).size()},
            {"dropped", stats.outbound_dropped + stats.validation_dropped + (*sub)->dropped()},
            {"dropped_outbound", stats.outbound_dropped},
            {"dropped_validation", stats.validation_dropped},
            {"dropped_subscription", (*sub)->dropped()},
            {"rss_bytes", vrek::bench::resident_bytes()}});
    }
  }
  (*sub)->cancel();
  // Returns once the cancelled subscription makes next() fail, which is why the cancel comes
  // first.
  reader.join();
  router->reset();
  libp2p::host::blocking::close(host);
  work.reset();
  // Makes run() return even if handlers are still queued, so the join below can finish.
  io.stop();
  io_thread.join();
  return 0;
}
