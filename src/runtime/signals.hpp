// runtime/signals.hpp: the process's one subscription to SIGINT and SIGTERM, and SIGUSR1's
// summary request.
#pragma once

#include <asio/any_io_executor.hpp>

#include <functional>

#include "core/threading.hpp"

namespace vrek::runtime {

// Call first in main, before any thread starts. Blocks SIGINT, SIGTERM and SIGUSR1 in the
// calling thread, so every thread started later inherits the block, and starts the one thread
// that takes them from a signalfd (joined by stop_signals()). SIGUSR1 never has its default effect (which
// would end the process): until on_summary_request() it is taken and ignored. Until subscribe_signals() a
// signal keeps its default effect: that thread restores the default disposition and raises it again, which
// ends the process at once with no shutdown line and no closes. Fatal if the signalfd cannot be made.
void block_signals();

// From now on a signal goes into a queue of capacity one instead; later ones are absorbed and
// interrupt nothing. The signals are also marked caught in /proc/<pid>/status (SigCgt), which
// is how an operator or a test sees that the subscription is in place; that handler never
// runs, since no thread leaves the signals unblocked.
void subscribe_signals();

// Blocks until a signal has been taken from the queue.
void wait_for_signal();

// From now on each SIGUSR1 runs `summary` on a thread of `workers` (started from `io`);
// SIGUSR1s that arrive while it runs are folded into one more run. SIGUSR1 is then marked
// caught in /proc/<pid>/status, like the shutdown signals. `workers` outlives the signal
// thread (main owns both). Call once.
void on_summary_request(core::WorkerPool& workers, asio::any_io_executor io, std::function<void()> summary);

// Ends and joins the signal thread; signals then stay blocked and pending. Main thread only.
void stop_signals();

}  // namespace vrek::runtime
