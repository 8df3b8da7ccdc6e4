// p2p/node.cpp: node construction, accessors, status report, close.
#include "p2p/node.hpp"

#include "p2p/identity.hpp"

#include <chrono>
#include <future>
#include <system_error>

#include "core/async.hpp"
#include "core/output.hpp"
#include "core/threading.hpp"
#include "core/ticker.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/keepalive.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/protocol/relay/hop.hpp"
#include "libp2p/transport/tcp/transport.hpp"

namespace vrek::p2p {

namespace {
constexpr std::chrono::seconds kStatusPeriod{30};
constexpr std::chrono::seconds kCloseGrace{2};
}  // namespace

Node::Node(Private, Config settings, core::CancellableContext context)
    : config(std::move(settings)),
      ctx(std::move(context.ctx)),
      cancel(std::move(context.cancel)),
      work_(asio::make_work_guard(io_)) {}

Node::~Node() { (void)Close(); }

core::Result<std::shared_ptr<Node>> NewNode(const core::Context& parent, const std::vector<Option>& options) {
  Config config = DefaultConfig();
  for (const Option& option : options) option(config);

  core::CancellableContext node_ctx = core::WithCancel(parent);

  std::vector<Multiaddr> listen;
  listen.reserve(config.ListenAddresses.size());
  for (const std::string& text : config.ListenAddresses) {
    auto addr = Multiaddr::parse(text);
    if (!addr) {
      node_ctx.cancel();
      return std::unexpected(core::Error::wrap("invalid listen address " + text, std::move(addr).error()));
    }
    listen.push_back(std::move(*addr));
  }

  // The io_context's epoll, eventfd and timerfd and the node's threads are what fails first
  // when the process is out of descriptors or threads: an error like any other reason the host
  // cannot start, never an exception out of NewNode.
  try {
    auto node = std::make_shared<Node>(Node::Private{}, std::move(config), std::move(node_ctx));

    std::shared_ptr<const libp2p::crypto::KeyPair> key;
    if (node->config.IdentityFile.empty()) {
      key = std::make_shared<const libp2p::crypto::KeyPair>(libp2p::crypto::KeyPair::generate());
    } else {
      auto kept = load_or_create_identity(node->config.IdentityFile);
      if (!kept) {
        node->cancel();
        return std::unexpected(std::move(kept).error());
      }
      key = std::make_shared<const libp2p::crypto::KeyPair>(std::move(*kept));
    }
    // TCP for everything the node listens on; circuit addresses are dialled through the relay client.
    auto circuit = std::make_shared<libp2p::protocol::relay::CircuitTransport>();
    libp2p::host::HostOptions host_options;
    host_options.transports = {std::make_shared<libp2p::transport::tcp::TcpTransport>(), circuit};
    auto host =
        libp2p::host::Host::create(node->ctx, node->io_.get_executor(), key, listen, std::move(host_options));
    if (!host) {
      node->cancel();
      return std::unexpected(core::Error::wrap("failed to create libp2p host", std::move(host).error()));
    }
    node->host = std::move(*host);
    libp2p::protocol::identify::Service::install(node->host);
    libp2p::protocol::ping::install(*node->host);
    // Drops connections whose peer vanished without a FIN (and so the peer from the mesh).
    libp2p::protocol::ping::KeepAlive::start(node->host);
    // Circuit relay as a client: answers stop, makes no reservation; serves hop only when asked.
    libp2p::protocol::relay::ClientOptions relay_options;
    relay_options.transport = circuit;
    node->relay_client_ = libp2p::protocol::relay::Client::install(node->host, relay_options);
    if (node->config.RelayService) {
      libp2p::protocol::relay::HopService::install(
          node->host, libp2p::protocol::relay::HopLimits::scaled(libp2p::host::MachineResources::current()));
    }
    try {
      node->io_thread_ = std::thread([n = node.get()] {
        n->io_.run();
        n->io_done_.set_value();
      });
    } catch (const std::system_error&) {
      node->io_.stop();  // so that closing the node does not wait for an io thread that never ran
      throw;
    }

    node->startBackgroundTasks();
    return node;
  } catch (const std::system_error& e) {
    // The node's context ends with its CancelFunc, wherever the node's construction got to.
    return std::unexpected(core::Error::wrap("failed to create libp2p host",
                                             core::Error(core::ErrorCode::kResourceExhausted, e.what())));
  }
}

std::vector<Multiaddr> Node::Addresses() const { return libp2p::host::blocking::addresses(host); }

std::vector<PeerId> Node::Peers() const { return libp2p::host::blocking::peers(host); }

std::int64_t Node::ConnectedPeers() const { return static_cast<std::int64_t>(Peers().size()); }

void Node::startBackgroundTasks() {
  core::start_service(io_.get_executor(), ctx, "p2p: status", reportStatus(), nullptr);
}

asio::awaitable<core::Status> Node::reportStatus() {
  core::Ticker ticker(kStatusPeriod);
  for (;;) {
    // Sleeps on the executor until the tick is due; the ticker then takes it without waiting.
    if (auto slept = co_await core::sleep_for(ctx, ticker.next() - core::Clock::now()); !slept)
      co_return slept;
    if (!ticker.wait(ctx)) co_return core::Status{};
    logConnectionStatus();
  }
}

std::string connection_status_text(const PeerId& self, const std::vector<PeerId>& peers) {
  std::string text =
      fmt::format("🐝 Vrek Node Status - ID: {}, Connected Peers: {}\n", self.short_text(), peers.size());
  if (peers.empty()) return text;
  text += "   Connected to: ";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) text += ", ";
    text += peers[i].short_text();
  }
  text += '\n';
  return text;
}

void Node::logConnectionStatus() const { core::print(connection_status_text(ID(), Peers())); }

core::Status Node::Close() {
  if (closed_) return {};
  closed_ = true;
  cancel();
  if (host) libp2p::host::blocking::close(host);
  // Let the host's coroutines see the close and finish; the io thread then runs dry.
  work_.reset();
  if (io_thread_.joinable()) {
    // Let the host's coroutines see the close and finish, so that the io thread runs dry;
    // a peer that holds a socket open longer is not waited for.
    if (io_done_.get_future().wait_for(kCloseGrace) != std::future_status::ready) io_.stop();
    io_thread_.join();
  }
  return {};
}

}  // namespace vrek::p2p
