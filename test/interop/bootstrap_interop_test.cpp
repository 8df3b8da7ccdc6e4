// test/interop/bootstrap_interop_test.cpp: a js-libp2p peer as a bootstrap peer: reached at
// start, its loss noticed when it stops, and reached again when it returns as the same peer
// at the same address; it identifies us each time.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <mutex>

#include "js_events.hpp"
#include "our_peer.hpp"
#include "reach/bootstrap.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
using libp2p::host::Host;

constexpr std::chrono::milliseconds kWait = 30s;

// A loopback port that was free a moment ago.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Lines the bootstrap loop prints (on the io thread), read by the test's thread.
class LineLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  bool wait_for(std::string_view part, std::size_t times, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
        if (n >= times) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::unique_ptr<Process> start_js(const std::string& seed, unsigned short port) {
  std::vector<std::string> argv{VREK_INTEROP_NODE, "bootstrap_peer.mjs"};
  std::vector<std::string> env{"SEED=" + seed, "PORT=" + std::to_string(port)};
  return std::make_unique<Process>(argv, env, false, VREK_INTEROP_DIR);
}

TEST(BootstrapInterop, AJsBootstrapPeerIsReachedLostAndReachedAgain) {
  if (::access(VREK_INTEROP_DIR "/node_modules/libp2p/package.json", R_OK) != 0)
    GTEST_SKIP() << "npm packages of test/interop are not installed (make test installs them)";
  const std::string seed(64, '7');
  const unsigned short port = free_port();
  auto js = start_js(seed, port);
  nlohmann::json started = wait_event(*js, "started", "", kWait);
  ASSERT_FALSE(started.is_null()) << js->err();
  const std::string js_addr = started["addrs"][0].get<std::string>();
  ASSERT_NE(js_addr.find("/tcp/" + std::to_string(port) + "/p2p/"), std::string::npos) << js_addr;
  auto peers = reach::parse_bootstrap_peers(js_addr);
  ASSERT_TRUE(peers && peers->size() == 1);
  const std::string short_js = peers->front().id.short_text();

  OurPeer us;
  LineLog log;
  reach::BootstrapOptions options;
  options.min_backoff = 200ms;
  options.max_backoff = 1s;
  options.print = [&log](std::string l) { log.add(std::move(l)); };
  auto keeper = libp2p::host::blocking::call(
      us.host(), [&](Host&) { return reach::Bootstrap::start(us.host(), *peers, options); });
  ASSERT_TRUE(keeper);

  EXPECT_TRUE(log.wait_for("🌍 Connected to bootstrap peer " + short_js, 1, kWait)) << log.text();
  nlohmann::json identified = wait_event(*js, "identify", us.id().to_base58(), kWait);
  ASSERT_FALSE(identified.is_null()) << js->out() << js->err();
  EXPECT_EQ(identified["agentVersion"], "vrek-node/0.2.0");
  EXPECT_TRUE(libp2p::host::blocking::call(us.host(), [&](Host& h) { return h.is_protected(peers->front().id); }));

  // The js peer stops: we notice, and keep trying.
  js->close_stdin();
  EXPECT_EQ(js->wait(20s), 0);
  EXPECT_TRUE(log.wait_for("⚠️ Lost connection to bootstrap peer " + short_js, 1, kWait)) << log.text();
  EXPECT_TRUE(log.wait_for("❌ Failed to connect to bootstrap peer " + short_js, 1, kWait)) << log.text();

  // It returns as the same peer on the same port: reached again, and it identifies us again.
  auto again = start_js(seed, port);
  ASSERT_FALSE(wait_event(*again, "started", "", kWait).is_null()) << again->err();
  EXPECT_TRUE(log.wait_for("🔁 Bootstrap peer " + short_js + " is back", 1, kWait)) << log.text();
  EXPECT_FALSE(wait_event(*again, "identify", us.id().to_base58(), kWait).is_null()) << again->out();

  libp2p::host::blocking::call(us.host(), [&](Host&) { keeper->close(); });
  again->close_stdin();
  again->wait(20s);
}

}  // namespace
}  // namespace vrek::test
