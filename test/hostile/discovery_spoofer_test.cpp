// test/hostile/discovery_spoofer_test.cpp: an mDNS spoofer on the link announces 200
// instances of 4 peers with 16 addresses each, all on ports that accept and then stall; two
// honest nodes started while it runs (the second once the first is busy with the spoofer's
// peers) connect to each other within 20 s.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libp2p/discovery/mdns_node.hpp"
#include "libp2p/discovery/netns_lab.hpp"
#include "peer_discovery/mdns.hpp"

namespace vrek::peer_discovery {
namespace {

using namespace std::chrono_literals;
namespace mdns = libp2p::discovery::mdns;

// Listening sockets that are never accepted from: the kernel completes the handshake, then
// nothing more is said (and once the backlog is full, SYNs go unanswered).
class StallingPorts {
 public:
  StallingPorts(const std::string& ns, int n) {
    testing::in_namespace(ns, [&] {
      for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {  // NOLINT: sockaddr API
          if (fd >= 0) ::close(fd);
          continue;
        }
        fds_.push_back(fd);
        ports_.push_back(ntohs(a.sin_port));
      }
    });
  }
  ~StallingPorts() {
    for (int fd : fds_) ::close(fd);
  }
  StallingPorts(const StallingPorts&) = delete;
  StallingPorts& operator=(const StallingPorts&) = delete;
  const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
};

// One spoofed instance: 4 fresh identities, each announced on every stalling port.
mdns::Message spoofed_instance(const std::string& service, int n, const std::string& ip,
                               const std::vector<std::uint16_t>& ports) {
  const std::string label = "spoof" + std::to_string(n);
  mdns::Message m = testing::fake_announcement(service, label, testing::random_peer_id(), {});
  auto& txt = std::get<mdns::TxtData>(m.answers[1].data);
  for (int p = 0; p < 4; ++p) {
    const std::string id = testing::random_peer_id().to_base58();
    for (auto port : ports) txt.strings.push_back("dnsaddr=/ip4/" + ip + "/tcp/" + std::to_string(port) + "/p2p/" + id);
  }
  m.answers[0].ttl = m.answers[1].ttl = 4500;
  return m;
}

TEST(DiscoverySpoofer, TwoHonestNodesConnectWithinTwentySecondsWhileItRuns) {
  testing::NetnsLab lab(3);
  VREK_REQUIRE_LAB(lab);
  const std::string service = "vrek-peer-discovery.local";
  testing::RawMdns spoofer(lab.ns(0));
  StallingPorts stalling(lab.ns(0), 16);
  ASSERT_TRUE(spoofer.ok());
  ASSERT_EQ(stalling.ports().size(), 16u);
  std::vector<mdns::Message> instances;
  for (int i = 0; i < 200; ++i) instances.push_back(spoofed_instance(service, i, lab.ip4(0), stalling.ports()));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread spoofing([&] {
    // Every instance about twice a second, as long as the test runs.
    while (!stop) {
      for (const auto& m : instances) {
        if (stop) break;
        if (spoofer.send(m)) ++sent;
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  testing::StdoutCapture out;
  std::this_thread::sleep_for(2s);  // the spoofer has the link before the honest nodes start

  // The first honest node is busy with the spoofer's peers when the second one comes.
  testing::NetnsHost a(lab.ns(1)), b(lab.ns(2));
  ASSERT_TRUE(a.ok() && b.ok());
  auto da = NewMDNSDiscovery(core::Context::Background(), a.host(), "");
  ASSERT_TRUE(da);
  ASSERT_TRUE(out.wait_line([](const std::string& l) { return l.starts_with("🤝 Discovered peer"); }, 5000ms));
  std::this_thread::sleep_for(5s);
  const auto started = std::chrono::steady_clock::now();
  auto db = NewMDNSDiscovery(core::Context::Background(), b.host(), "");
  ASSERT_TRUE(db);
  auto connected = [&] {
    return libp2p::host::blocking::connectedness(a.host(), b.host()->id()) ==
           libp2p::host::Connectedness::kConnected;
  };
  while (!connected() && std::chrono::steady_clock::now() - started < 20s) std::this_thread::sleep_for(50ms);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool made_it = connected();
  stop = true;
  spoofing.join();
  const auto attempts = out.count([](const std::string& l) { return l.starts_with("🤝 Discovered peer"); });
  std::cerr << "[ figures  ] spoofer sent " << sent << " announcements; honest pair connected: " << made_it
            << " after " << took << " s; " << attempts << " connection attempts in all\n";
  EXPECT_TRUE(made_it) << "not connected after " << took << " s";
  // The spoofer did engage the connect loops.
  EXPECT_GE(attempts, 2u);
  EXPECT_TRUE((*da)->Close());
  EXPECT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace vrek::peer_discovery
