// libp2p/pubsub/subscription.cpp: the receiving end of one subscription, filled on the io
// thread and drained by any thread.
#include "libp2p/pubsub/router_internal.hpp"

#include <mutex>
#include <utility>

namespace vrek::libp2p::pubsub {

bool SubscriptionState::push(ReceivedMessage m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    const bool over_bytes =
        capacity_bytes != 0 && !queue_.empty() && queued_bytes_ + m.data.size() > capacity_bytes;
    if (queue_.size() >= capacity || over_bytes) {
      dropped.fetch_add(1);
      return false;
    }
    queued_bytes_ += m.data.size();
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

void SubscriptionState::close(core::Error why) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = std::move(why);
  }
  cv_.notify_all();
}

Result<ReceivedMessage> SubscriptionState::next(core::Context ctx) {
  // Registered before the lock is taken: an already-done context runs the callback here.
  core::CancelRegistration wake = ctx.on_done([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || !queue_.empty() || closed_.has_value(); });
  if (auto e = ctx.err()) return std::unexpected(*e);
  if (!queue_.empty()) {
    ReceivedMessage m = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= m.data.size();
    return m;
  }
  return std::unexpected(*closed_);
}

}  // namespace vrek::libp2p::pubsub
