// runtime/signals.hpp: the process's one subscription to SIGINT and SIGTERM.
#pragma once

namespace vrek::runtime {

// Installs handlers for SIGINT and SIGTERM that put the signal into a queue of capacity one.
// Before this call both signals keep their default effect. Fatal if the queue cannot be made.
void subscribe_signals();

// Blocks until a signal has been taken from the queue. Later signals stay absorbed by the
// handlers: nothing reads them, and they interrupt nothing.
void wait_for_signal();

}  // namespace vrek::runtime
