// reach/bootstrap.hpp: the operator's bootstrap peers: parsed from their setting, dialled at
// start-up, kept connected (reconnecting with backoff) and protected from the connection
// manager, with a line when one is reached, lost and back.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/host/host.hpp"

namespace vrek::reach {

using libp2p::crypto::PeerId;
using libp2p::multiaddr::Multiaddr;

// One bootstrap peer: its identity and the addresses given for it (several entries of one
// peer are merged, in order).
struct BootstrapPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

// The setting's text: multiaddresses separated by commas, each ending in /p2p/<peer id>
// (a /p2p-circuit address through a relay included); white space around entries and empty
// entries are ignored. InvalidArgument names the first entry that is not such an address.
core::Result<std::vector<BootstrapPeer>> parse_bootstrap_peers(std::string_view text);

struct BootstrapOptions {
  // Each connection attempt's bound.
  std::chrono::milliseconds connect_timeout{10'000};
  // The wait after a failed attempt starts here and doubles up to max_backoff; a success
  // starts it over.
  std::chrono::milliseconds min_backoff{1'000};
  std::chrono::milliseconds max_backoff{60'000};
  // Where the lines go (one whole line per call, with its newline).
  std::function<void(std::string)> print;
};

// The tag under which bootstrap peers are protected on the host.
inline constexpr std::string_view kProtectTag = "bootstrap";

// Keeps each bootstrap peer connected: a coroutine per peer on the host's io executor, bound
// to the host's life and to close(). Lines:
//   "🌍 Connected to bootstrap peer <short id>"
//   "⚠️ Lost connection to bootstrap peer <short id>, reconnecting..."
//   "🔁 Bootstrap peer <short id> is back"
//   "❌ Failed to connect to bootstrap peer <short id>: <error> (next attempt in <n> s)"
class Bootstrap : public std::enable_shared_from_this<Bootstrap> {
 public:
  struct Private {
    explicit Private() = default;
  };
  // Call on the io executor. Protects every peer and starts dialling at once.
  static std::shared_ptr<Bootstrap> start(const std::shared_ptr<libp2p::host::Host>& host,
                                          std::vector<BootstrapPeer> peers, BootstrapOptions options);
  Bootstrap(const std::shared_ptr<libp2p::host::Host>& host, BootstrapOptions options, Private);

  // Call on the io executor: ends every peer's loop and unprotects the peers. Idempotent.
  void close();

 private:
  struct Watch {
    asio::steady_timer wake;   // cancelled when one of the peer's connections closes
    asio::steady_timer retry;  // the backoff between attempts
    explicit Watch(asio::any_io_executor ex) : wake(ex), retry(ex) {}
  };
  // Ends every wait of the loops (on the io executor).
  void wake_all();
  asio::awaitable<void> keep(BootstrapPeer peer, std::shared_ptr<Watch> watch);
  void say(std::string line) const;

  std::weak_ptr<libp2p::host::Host> host_;
  BootstrapOptions options_;
  core::CancellableContext life_;
  core::CancelRegistration ended_;  // the host's close ends the loops' waits
  libp2p::host::SubscriptionId subscription_ = 0;
  std::unordered_map<PeerId, std::shared_ptr<Watch>> watches_;
  bool closed_ = false;
};

}  // namespace vrek::reach
