// p2p/node.hpp: the peer node: the process's libp2p host, its identity, its addresses and
// connected peers, and the periodic connection-status report.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "p2p/config.hpp"

namespace vrek::p2p {

using libp2p::crypto::PeerId;
using libp2p::multiaddr::Multiaddr;

// Owns the host, the io_context it runs on and the one thread that runs it; the status report
// is a service on that io_context. Every operation may be called from any thread once NewNode returned;
// fields are written only while it builds the node.
class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::shared_ptr<libp2p::host::Host> Host() const { return host; }
  // The circuit relay client of the host (dials through relays, makes reservations).
  std::shared_ptr<libp2p::protocol::relay::Client> RelayClient() const { return relay_client_; }
  const PeerId& ID() const noexcept { return host->id(); }
  // The listen addresses expanded to the interface addresses; no relayed ones.
  std::vector<Multiaddr> Addresses() const;
  // Peers with at least one open connection, in no fixed order.
  std::vector<PeerId> Peers() const;
  std::int64_t ConnectedPeers() const;

  // Cancels the node's context, then closes the host and stops its thread. Idempotent.
  core::Status Close();

  struct Private {
    explicit Private() = default;
  };
  Node(Private, Config settings, core::CancellableContext context);

 private:
  friend core::Result<std::shared_ptr<Node>> NewNode(const core::Context& ctx,
                                                     const std::vector<Option>& options);

  void startBackgroundTasks();
  // Every 30 s until the node's context ends. Runs on the io thread; the node outlives it,
  // since Close() (also from the destructor) ends the io thread first.
  asio::awaitable<core::Status> reportStatus();
  void logConnectionStatus() const;

  // The record after all options were applied; kept, not consulted.
  Config config;
  // The node's context, derived from the one given to NewNode, and its cancel function.
  core::Context ctx;
  core::CancelFunc cancel;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread io_thread_;
  std::promise<void> io_done_;  // set when the io thread's run() returns
  std::shared_ptr<libp2p::host::Host> host;
  std::shared_ptr<libp2p::protocol::relay::Client> relay_client_;
  bool closed_ = false;
};

// Builds the node: defaults, then each option in order; parses the listen addresses; creates
// the host with a new Ed25519 identity (TCP, Noise, yamux, identify, ping); starts the
// status task. Errors: "invalid listen address %s: %w", "failed to create libp2p host: %w".
core::Result<std::shared_ptr<Node>> NewNode(const core::Context& ctx,
                                            const std::vector<Option>& options = {});

// The status report's lines for a node ID and its peers, as logConnectionStatus prints them.
std::string connection_status_text(const PeerId& self, const std::vector<PeerId>& peers);

}  // namespace vrek::p2p
