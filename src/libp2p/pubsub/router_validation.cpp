// libp2p/pubsub/router_validation.cpp: received messages through validation (here or on the
// validation thread), then seen, cached, delivered to our subscriptions and forwarded.
#include "libp2p/pubsub/router_internal.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

namespace vrek::libp2p::pubsub {

namespace {

// Takes a message a peer sent us from first checks to delivery and forwarding. handle_message
// drops what is unwanted, already seen or over the queue limit, then either validates at once or
// queues the message for dispatch_validation, which runs validate on another executor. Both ways
// end in finish_validation, which frees the slot, applies the verdict and hands accepted messages
// to accept_message for caching, local delivery and forward. Router state is touched on the
// router's own executor; a job on the other one works on its PendingValidation alone.
std::uint64_t load_be64(ByteSpan b) {
  std::uint64_t v = 0;
  // Most significant byte first: a span ending in 01 02 after zeros gives (1 << 8) | 2 = 258.
  for (std::byte x : b) v = (v << 8) | std::to_integer<std::uint64_t>(x);
  return v;
}

}  // namespace

namespace detail {

// Builds the view that both the topic validator and the subscribers get. A sequence number that is
// not 8 bytes long is reported as 0, which can happen for unsigned messages, since verify_message
// checks the length only on signed ones.
ReceivedMessage received_message(const Message& m, const PeerId& origin, const PeerId& received_from) {
  ReceivedMessage rm;
  rm.data = m.data;
  rm.from = origin;
  rm.seqno = m.seqno.size() == 8 ? load_be64(m.seqno) : 0;
  rm.topic = m.topic;
  rm.received_from = received_from;
  return rm;
}

// Wraps one already encoded message as a complete length-prefixed RPC. The result is shared and
// immutable, so one buffer can be queued to many peers.
std::shared_ptr<const Bytes> publish_frame(ByteSpan encoded_message) {
  Bytes rpc;
  rpc.reserve(encoded_message.size() + 8);
  append_encoded_message(rpc, encoded_message);
  return std::make_shared<const Bytes>(frame_rpc(rpc));
}

}  // namespace detail

using detail::publish_frame;
using detail::received_message;

// Runs on either executor, so it must not read Router members; the strict flag is passed in for
// that reason.
Validation Router::validate(PendingValidation& pending, bool strict) {
  if (!verify_message(pending.message, strict)) return Validation::kReject;
  // Set before the validator runs, so that finish_validation can tell a refusal by the validator
  // from a failed signature check.
  pending.signature_checked = true;
  if (!pending.validator) return Validation::kAccept;
  PeerId origin = pending.source->id;
  // An unsigned message let through in non-strict mode may carry an origin that does not parse;
  // the validator then sees the sending peer as origin.
  if (auto o = crypto::PeerId::from_bytes(pending.message.from)) origin = std::move(*o);
  return (*pending.validator)(received_message(pending.message, origin, pending.source->id));
}

// An empty validator removes the topic's entry. Messages already pending hold their own shared
// pointer, so they finish with the validator they started with. The validator can be called on the
// router's executor or on the validation one and must cope with both.
Status Router::set_validator(const std::string& topic, TopicValidator validator) {
  if (!validator)
    topic_validators_.erase(topic);
  else
    topic_validators_[topic] = std::make_shared<const TopicValidator>(std::move(validator));
  return {};
}

void Router::handle_message(const std::shared_ptr<Peer>& peer, Message m) {
  auto subs = subscriptions_.find(m.topic);
  // Topics without a local subscription are neither validated nor relayed.
  if (subs == subscriptions_.end() || subs->second.empty()) return;
  Bytes id = message_id(m);
  if (seen_.contains(id)) {
    ++stats_.duplicates;
    return;
  }
  if (m.from == self_.bytes()) return;  // our own message coming back
  // A copy of a message in validation (the same signature, so the same message) is not
  // validated again; its sender is not forwarded the message afterwards.
  auto copies = in_validation_.find(id);
  if (copies != in_validation_.end() && copies->second.first == m.signature) {
    ++stats_.duplicates;
    auto& senders = copies->second.second;
    if (std::find(senders.begin(), senders.end(), peer->id) == senders.end()) senders.push_back(peer->id);
    return;
  }
  // The message is dropped without being marked seen, so a later copy from another peer can still
  // be validated. This comes before the peer's count is raised, because only finish_validation
  // lowers it.
  if (validation_queue_.size() >= config_.validation_queue_size) {
    ++stats_.validation_dropped;
    return;
  }
  ++peer->validating;
  std::shared_ptr<const TopicValidator> validator;
  if (auto v = topic_validators_.find(m.topic); v != topic_validators_.end()) validator = v->second;
  // Must be read before the message is moved into the pending entry below.
  const bool large = m.data.size() >= config_.idontwant_min_size;
  auto pending = std::make_shared<PendingValidation>(
      PendingValidation{std::move(m), std::move(id), peer, std::move(validator), false, false});
  // A message with the same ID but another signature is validated on its own and does not track
  // copies, so finishing it leaves the first one's entry in place.
  if (copies == in_validation_.end()) {
    in_validation_.emplace(pending->id, std::make_pair(pending->message.signature, std::vector<PeerId>{}));
    pending->tracks_copies = true;
    // Before validation, so that the mesh stops sending its copies while we check ours.
    if (large) send_idontwant(pending->message.topic, pending->id, peer->id);
  }
  if (validating_ == 0 && validation_queue_.empty()) {
    // Nothing ahead of it: checked here at once, which saves two thread hops of latency
    // (one Ed25519 verification, as a Noise handshake does on this thread too). Under load
    // the checks go to the validation thread, so that reading goes on meanwhile.
    ++validating_;
    Validation verdict = validate(*pending, config_.strict_verify);
    finish_validation(std::move(pending), verdict);
    return;
  }
  validation_queue_.push_back(std::move(pending));
  dispatch_validation();
}

// Called after a message is queued and again whenever one finishes, so the queue keeps draining
// while at most validation_throttle checks are running.
void Router::dispatch_validation() {
  while (!validation_queue_.empty() && validating_ < config_.validation_throttle) {
    std::shared_ptr<PendingValidation> pending = std::move(validation_queue_.front());
    validation_queue_.pop_front();
    ++validating_;
    // A weak pointer, so a check still waiting does not keep the router alive; if the router is
    // gone, the verdict is discarded.
    std::weak_ptr<Router> weak = weak_from_this();
    bool strict = config_.strict_verify;
    asio::post(validators_, [pending, weak, strict, ex = executor_]() mutable {
      Validation verdict = validate(*pending, strict);
      // The verdict goes back to the router's executor, because finish_validation changes
      // counters, maps and scores that have no lock.
      asio::post(ex, [pending = std::move(pending), weak, verdict]() mutable {
        if (auto self = weak.lock()) self->finish_validation(std::move(pending), verdict);
      });
    });
  }
}

void Router::finish_validation(std::shared_ptr<PendingValidation> pending, Validation verdict) {
  // The slot is released before dispatch_validation is called, or that call would still see the
  // throttle as full.
  --validating_;
  Peer& source = *pending->source;
  // Compares the count before the decrement, so the cancel fires just on the step from the limit
  // to one below it: with a limit of 4, on 4 to 3 but not on 3 to 2.
  if (source.validating-- == config_.max_queued_per_peer) source.validation_slot.cancel();
  dispatch_validation();
  if (stopped()) return;
  std::vector<PeerId> also_from;
  if (pending->tracks_copies) {
    if (auto c = in_validation_.find(pending->id); c != in_validation_.end()) {
      also_from = std::move(c->second.second);
      in_validation_.erase(c);
    }
  }
  if (verdict != Validation::kAccept) {
    // A validly signed message the validator refused is seen: its copies from other peers are
    // not validated again. A bad signature is not: it may carry another message's ID.
    if (pending->signature_checked) seen_.add(pending->id, Clock::now());
    if (verdict == Validation::kReject) {
      if (pending->signature_checked) ++stats_.validator_rejected;
      penalise_invalid(source.id);
    } else {
      ++stats_.validator_ignored;
    }
    return;
  }
  // Two messages with one ID and different signatures can both be accepted; the one that finishes
  // second stops here, so subscribers get the ID once.
  if (seen_.contains(pending->id)) {
    ++stats_.duplicates;
    return;
  }
  scores_.first_delivery(source.id);
  accept_message(pending->id, std::move(pending->message), source.id, also_from);
}

// Tells mesh members that speak v1.2 not to send us this message. The sender is left out, since
// its copy has already arrived. The frame is built when the first such member is found and then
// shared.
void Router::send_idontwant(const std::string& topic, const Bytes& id, const PeerId& source) {
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end()) return;
  std::shared_ptr<const Bytes> frame;
  for (const PeerId& member : mesh->second) {
    if (member == source) continue;
    auto p = peers_.find(member);
    if (p == peers_.end() || p->second->protocol != PeerProtocol::kMeshV12) continue;
    if (!frame) {
      Rpc rpc;
      rpc.control.idontwant.push_back(ControlIDontWant{{id}});
      frame = std::make_shared<const Bytes>(frame_rpc(encode_rpc(rpc)));
    }
    send(*p->second, frame);
    ++stats_.idontwant_sent;
  }
}

void Router::handle_idontwant(Peer& peer, const std::vector<ControlIDontWant>& idontwant) {
  for (const ControlIDontWant& d : idontwant)
    for (const Bytes& id : d.message_ids) {
      // The count lives in the peer and runs on across calls. With a limit of 10, the tenth ID is
      // stored and the eleventh ends the call, dropping the rest of the list.
      if (peer.dont_want_read++ >= config_.max_idontwant_ids) return;
      // Expiry is counted in heartbeats, and an ID sent again gets a fresh one.
      peer.dont_want[id] = heartbeats_ + config_.idontwant_ttl;
    }
}

// A received_from equal to our own ID marks a message as ours, which selects the flooding rule in
// forward_targets. The ID is marked seen before delivery and forwarding, so copies coming back are
// dropped as duplicates.
void Router::accept_message(const Bytes& id, Message m, const PeerId& received_from,
                            const std::vector<PeerId>& also_from) {
  Clock::time_point now = Clock::now();
  seen_.add(id, now);
  promises_.erase(id);
  // Encoded once; the cache and the forwarded frame use the same bytes.
  CachedMessage cached{m.topic, std::make_shared<const Bytes>(encode_message(m))};
  mcache_.put(id, cached);
  bool own = received_from == self_;
  PeerId origin = self_;
  if (!own) {
    auto o = crypto::PeerId::from_bytes(m.from);
    if (o) origin = std::move(*o);
  }
  if (auto subs = subscriptions_.find(m.topic); subs != subscriptions_.end()) {
    for (auto& s : subs->second) {
      ReceivedMessage rm = received_message(m, origin, received_from);
      s->push(std::move(rm));
    }
    // Counts the message once, however many subscriptions it was pushed to.
    ++stats_.delivered;
  }
  forward(cached, id, m.topic, received_from, origin, own, also_from);
}

// Our own messages, with flooding on, go to every known topic peer at or above the publish
// threshold. Otherwise the targets are the floodsub peers above that bar plus the mesh, or the
// fanout if the topic has no mesh entry. The raw pointers are valid only while peers_ keeps those
// peers.
std::vector<Router::Peer*> Router::forward_targets(const std::string& topic, const PeerId& source,
                                                   const PeerId& origin, bool own, const Bytes* message) {
  std::vector<Peer*> targets;
  auto add = [&](const PeerId& id) {
    if (id == source || id == origin) return;
    // A peer whose stream is still being opened gets the frame once it is.
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Peer* p = it->second.get();
    if (message != nullptr && p->dont_want.contains(*message)) {
      ++stats_.idontwant_skipped;
      return;
    }
    // A peer can qualify both as a floodsub speaker and as a mesh member; it must get the frame
    // once.
    if (std::find(targets.begin(), targets.end(), p) == targets.end()) targets.push_back(p);
  };
  auto tp = topics_.find(topic);
  if (own && config_.flood_publish) {
    if (tp != topics_.end())
      for (const PeerId& id : tp->second)
        if (scores_.score(id) >= scores_.params().publish_threshold) add(id);
  } else {
    if (tp != topics_.end())
      for (const PeerId& id : tp->second) {
        auto it = peers_.find(id);
        if (it != peers_.end() && speaks_floodsub(*it->second) &&
            scores_.score(id) >= scores_.params().publish_threshold)
          add(id);
      }
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
      for (const PeerId& id : m->second) add(id);
    } else if (auto f = fanout_.find(topic); f != fanout_.end()) {
      for (const PeerId& id : f->second) add(id);
    }
  }
  return targets;
}

void Router::forward(const CachedMessage& cached, const Bytes& id, const std::string& topic, const PeerId& source,
                     const PeerId& origin, bool own, const std::vector<PeerId>& also_from) {
  std::vector<Peer*> targets = forward_targets(topic, source, origin, own, &id);
  // Peers that sent a copy during validation already have the message.
  std::erase_if(targets, [&](const Peer* p) {
    return std::find(also_from.begin(), also_from.end(), p->id) != also_from.end();
  });
  if (targets.empty()) return;
  std::shared_ptr<const Bytes> frame = publish_frame(*cached.encoded);
  for (Peer* p : targets) send(*p, frame);
}

}  // namespace vrek::libp2p::pubsub
