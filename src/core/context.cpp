// core/context.cpp: context tree, callbacks, and the one thread that fires deadlines.
#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vrek::core {
namespace detail {

// Key of a context's entry in the deadline queue: (when, sequence number).
using DeadlineKey = std::pair<Clock::time_point, std::uint64_t>;
void drop_deadline(const DeadlineKey& key);

struct ContextState : std::enable_shared_from_this<ContextState> {
  ContextState() = default;
  explicit ContextState(bool is_root) : root(is_root) {}
  ~ContextState() {
    if (deadline_entry) drop_deadline(*deadline_entry);
  }

  const bool root = false;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ErrorCode> reason;  // set once
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback currently running, so that deregistration can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_cv;
  CancelRegistration parent_link;
  std::optional<DeadlineKey> deadline_entry;  // while queued in the deadline thread

  bool is_done() {
    std::lock_guard lock(mu);
    return reason.has_value();
  }

  void cancel(ErrorCode why) {
    std::unique_lock lock(mu);
    if (reason) return;
    reason = why;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      running_cv.notify_all();
    }
    // Drop the link to the parent and the deadline entry: this node can no longer change.
    CancelRegistration link = std::move(parent_link);
    std::optional<DeadlineKey> entry = std::exchange(deadline_entry, std::nullopt);
    lock.unlock();
    if (entry) drop_deadline(*entry);
  }

  std::uint64_t add(std::function<void()> fn, bool& already_done) {
    std::lock_guard lock(mu);
    if (reason) {
      already_done = true;
      return 0;
    }
    already_done = false;
    std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(std::uint64_t id, bool wait) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (!wait) return;
    // A callback may drop its own registration; waiting for itself would deadlock.
    running_cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

namespace {

// Fires deadlines. One thread for the process, started on first use; it holds only weak
// references, so a context that nobody holds any more is not kept alive by its deadline, and
// a context that ends (cancelled, or freed) takes its entry out at once, so the queue holds
// only live deadlines. The queue is never destroyed, since contexts may end during static
// destruction; the thread is joined there (by ThreadJoiner), after which deadlines no longer
// fire.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // NOLINT(cppcoreguidelines-owning-memory)
    return *timer;
  }

  DeadlineKey add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { run(); });
      lock.unlock();
      // Constructed after every static that was made before the first deadline, so destroyed
      // before them: their contexts may still end, and only take their entries out.
      static ThreadJoiner joiner(*this);
      lock.lock();
    }
    DeadlineKey key{when, next_seq_++};
    bool earliest = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, state);
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const DeadlineKey& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() = default;

  // Ends and joins the thread at static destruction.
  struct ThreadJoiner {
    explicit ThreadJoiner(DeadlineTimer& t) : timer(t) {}
    ThreadJoiner(const ThreadJoiner&) = delete;
    ThreadJoiner& operator=(const ThreadJoiner&) = delete;
    ~ThreadJoiner() { timer.stop(); }
    DeadlineTimer& timer;
  };

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed (and freed) while this thread waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = it->second;
      queue_.erase(it);
      lock.unlock();
      if (auto state = weak.lock()) state->cancel(ErrorCode::kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<DeadlineKey, std::weak_ptr<ContextState>> queue_;
  std::uint64_t next_seq_ = 1;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void drop_deadline(const DeadlineKey& key) { DeadlineTimer::instance().remove(key); }

}  // namespace detail

std::size_t queued_deadlines() { return detail::DeadlineTimer::instance().size(); }

using detail::ContextState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->remove(id_, true);
  }
  id_ = 0;
  state_.reset();
}

void CancelRegistration::drop() noexcept {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->remove(id_, false);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>(true);
  return Context(root);
}

bool Context::done() const noexcept { return state_->is_done(); }

bool Context::never_done() const noexcept { return state_->root; }

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reason) return std::nullopt;
  if (*state_->reason == ErrorCode::kDeadlineExceeded) {
    return Error(ErrorCode::kDeadlineExceeded, std::string(kDeadlineExceededText));
  }
  return Error(ErrorCode::kCancelled, std::string(kCanceledText));
}

std::optional<Clock::time_point> Context::deadline() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CancelRegistration Context::on_done(std::function<void()> fn) const {
  bool already = false;
  std::uint64_t id = state_->add(fn, already);
  if (already) {
    fn();
    return {};
  }
  return CancelRegistration(state_, id);
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->reason.has_value(); });
}

bool Context::wait_until(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->reason.has_value(); });
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrorCode::kCancelled);
}

CancellableContext WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent.deadline();
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = parent.state_;
  child->parent_link = parent.on_done([weak, weak_parent] {
    auto s = weak.lock();
    auto p = weak_parent.lock();
    if (!s) return;
    std::optional<ErrorCode> why;
    if (p) {
      std::lock_guard lock(p->mu);
      why = p->reason;
    }
    s->cancel(why.value_or(ErrorCode::kCancelled));
  });
  return CancellableContext{Context(child), CancelFunc(child)};
}

CancellableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  CancellableContext cc = WithCancel(parent);
  {
    std::lock_guard lock(cc.ctx.state_->mu);
    cc.ctx.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    cc.ctx.state_->cancel(ErrorCode::kDeadlineExceeded);
  } else {
    auto key = detail::DeadlineTimer::instance().add(deadline, cc.ctx.state_);
    std::unique_lock lock(cc.ctx.state_->mu);
    if (cc.ctx.state_->reason) {  // ended meanwhile (its parent was cancelled)
      lock.unlock();
      detail::drop_deadline(key);
    } else {
      cc.ctx.state_->deadline_entry = key;
    }
  }
  return cc;
}

}  // namespace vrek::core
