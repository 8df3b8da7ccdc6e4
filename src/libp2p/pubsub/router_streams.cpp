// libp2p/pubsub/router_streams.cpp: peers as they connect and leave, the stream we write to
// each (with its bounded queue) and the stream each writes to us.
#include "libp2p/pubsub/router_internal.hpp"

#include <algorithm>
#include <utility>

#include "core/async.hpp"

namespace vrek::libp2p::pubsub {

using core::ErrorCode;
using namespace detail;

std::shared_ptr<Router::Peer> Router::ensure_peer(const PeerId& id) {
  auto it = peers_.find(id);
  if (it != peers_.end()) return it->second;
  auto peer = std::make_shared<Peer>(id, executor_, life_.ctx);
  peers_.emplace(id, peer);
  core::spawn(executor_, "libp2p: gossipsub stream", open_outbound(peer), shared_from_this());
  return peer;
}

void Router::on_connected(const std::shared_ptr<host::Connection>& conn) {
  if (stopped() || conn->remote_peer() == self_) return;
  std::shared_ptr<Peer> peer = ensure_peer(conn->remote_peer());
  if (conn->direction() == host::Direction::kOutbound) peer->dialled = true;
}

void Router::on_disconnected(const std::shared_ptr<host::Connection>& conn) {
  if (host_->connectedness(conn->remote_peer()) == host::Connectedness::kConnected) return;
  remove_peer(conn->remote_peer());
}

void Router::remove_peer(const PeerId& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  peers_.erase(it);
  peer->close();
  for (const std::string& t : peer->topics) {
    auto tp = topics_.find(t);
    if (tp != topics_.end()) {
      tp->second.erase(id);
      if (tp->second.empty()) topics_.erase(tp);
    }
  }
  for (auto& [t, m] : mesh_) {
    if (m.erase(id) > 0) mark_mesh_member(t, id, false);
  }
  for (auto& [t, f] : fanout_) f.erase(id);
}

bool Router::is_current(const Peer& peer) const {
  auto it = peers_.find(peer.id);
  return !peer.closed && it != peers_.end() && it->second.get() == &peer;
}

// Until our own stream is negotiated, the protocol of the peer's stream to us tells: a
// floodsub peer subscribed through it gets what we forward (queued until our stream opens).
bool Router::speaks_floodsub(const Peer& peer) {
  return peer.protocol ? *peer.protocol == PeerProtocol::kFlood : peer.inbound_flood;
}

bool Router::is_gossipsub(const Peer& peer) const {
  return peer.protocol && *peer.protocol != PeerProtocol::kFlood;
}

asio::awaitable<void> Router::open_outbound(std::shared_ptr<Peer> peer) {
  std::vector<std::string> protocols{std::string(kMeshsubV12), std::string(kMeshsubV11), std::string(kMeshsubV10),
                                     std::string(kFloodsub)};
  // A stream can die with its connection while another connection to the peer lives on
  // (both sides dialled at once): the stream is opened again, a few times at most.
  for (int attempt = 0; attempt < kMaxOutboundAttempts; ++attempt) {
    if (attempt > 0) {
      Status paused = co_await core::sleep_for(peer->life.ctx, kOutboundRetryDelay * attempt);
      if (!paused) co_return;
    }
    if (!is_current(*peer)) co_return;
    auto s = co_await host_->new_stream(peer->life.ctx, peer->id, protocols);
    if (peer->closed) {
      if (s) s->stream->close();
      co_return;
    }
    if (!s) {
      // Gone, or it does not speak pubsub (then the retries fail alike).
      if (host_->connectedness(peer->id) != host::Connectedness::kConnected) break;
      continue;
    }
    peer->outbound = s->stream;
    peer->protocol = s->protocol == kMeshsubV12   ? PeerProtocol::kMeshV12
                     : s->protocol == kMeshsubV11 ? PeerProtocol::kMeshV11
                     : s->protocol == kMeshsubV10 ? PeerProtocol::kMeshV10
                                                  : PeerProtocol::kFlood;
    // Hello: our subscriptions go first.
    Rpc hello;
    for (const auto& [topic, subs] : subscriptions_)
      if (!subs.empty()) hello.subscriptions.push_back(SubOpts{true, topic});
    if (!hello.empty()) {
      auto frame = std::make_shared<const Bytes>(frame_rpc(encode_rpc(hello)));
      peer->queued_bytes += frame->size();
      peer->queue.push_front(std::move(frame));
    }
    bool failed = co_await write_loop(peer);
    if (!failed || peer->closed) co_return;
    peer->outbound.reset();
    if (host_->connectedness(peer->id) != host::Connectedness::kConnected) break;
  }
  if (is_current(*peer)) remove_peer(peer->id);
}

bool Router::has_room(const Peer& peer, std::size_t bytes) const {
  return peer.queue.size() < config_.max_pending_rpcs && peer.queued_bytes + bytes <= config_.max_pending_bytes;
}

void Router::send(Peer& peer, std::shared_ptr<const Bytes> frame) {
  if (peer.closed) return;
  if (!has_room(peer, frame->size())) {
    ++stats_.outbound_dropped;
    return;
  }
  peer.queued_bytes += frame->size();
  peer.queue.push_back(std::move(frame));
  peer.wake.cancel();
}

void Router::send_rpc(Peer& peer, const Rpc& rpc) {
  if (rpc.empty()) return;
  if (peer.protocol == PeerProtocol::kFlood && rpc.publish.empty() && rpc.subscriptions.empty()) return;
  if (peer.protocol == PeerProtocol::kFlood && !rpc.control.empty()) {
    Rpc plain = rpc;
    plain.control = {};
    send(peer, std::make_shared<const Bytes>(frame_rpc(encode_rpc(plain))));
    return;
  }
  send(peer, std::make_shared<const Bytes>(frame_rpc(encode_rpc(rpc))));
}

asio::awaitable<bool> Router::write_loop(std::shared_ptr<Peer> peer) {
  Bytes batch;
  while (!peer->closed) {
    if (peer->queue.empty()) {
      peer->wake.expires_at(asio::steady_timer::time_point::max());
      co_await core::wait_notified(peer->wake);
      continue;
    }
    std::shared_ptr<const Bytes> first = std::move(peer->queue.front());
    peer->queue.pop_front();
    ByteSpan out = *first;
    if (!peer->queue.empty() && first->size() < kMaxWriteBatch) {
      batch.assign(first->begin(), first->end());
      while (!peer->queue.empty() && batch.size() + peer->queue.front()->size() <= kMaxWriteBatch) {
        core::append(batch, *peer->queue.front());
        peer->queue.pop_front();
      }
      out = batch;
    }
    peer->queued_bytes -= out.size();
    Status written = co_await peer->outbound->write(out);
    if (!written) {
      ++stats_.stream_failures;
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> Router::serve_inbound(std::shared_ptr<Router> self, host::IncomingStream in) {
  co_await self->serve_stream(std::move(in));
}

asio::awaitable<void> Router::serve_stream(host::IncomingStream in) {
  PeerId id = in.connection->remote_peer();
  if (stopped()) {
    in.stream->close();
    co_return;
  }
  std::shared_ptr<Peer> peer = ensure_peer(id);
  if (in.connection->direction() == host::Direction::kOutbound) peer->dialled = true;
  // One inbound stream per peer: a new one replaces the old.
  if (peer->inbound) peer->inbound->close();
  peer->inbound = in.stream;
  peer->inbound_flood = in.protocol == kFloodsub;
  co_await read_loop(peer, in.stream);
}

asio::awaitable<void> Router::read_loop(std::shared_ptr<Peer> peer, std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  while (!peer->closed) {
    auto frame = co_await read_delimited(*stream, kMaxRpcSize);
    if (peer->closed) co_return;
    if (!frame || !*frame) {
      // A length over the bound or a broken prefix is the peer's doing; a reset or EOF is not.
      if (!frame && frame.error().code() == ErrorCode::kProtocolViolation) {
        ++stats_.rpc_refused;
        penalise_invalid(peer->id);
      }
      stream->close();
      if (peer->inbound == stream) peer->inbound.reset();
      co_return;
    }
    auto rpc = decode_rpc(**frame);
    if (!rpc) {
      ++stats_.rpc_refused;
      penalise_invalid(peer->id);
      stream->close();
      if (peer->inbound == stream) peer->inbound.reset();
      co_return;
    }
    handle_rpc(peer, std::move(*rpc));
    // Backpressure: a peer with too many messages in validation is not read from.
    while (!peer->closed && peer->validating >= config_.max_queued_per_peer) {
      peer->validation_slot.expires_at(asio::steady_timer::time_point::max());
      co_await core::wait_notified(peer->validation_slot);
    }
  }
}

}  // namespace vrek::libp2p::pubsub
