// The process's stop request from outside: SIGINT (Ctrl-C) and SIGTERM. The
// first of them only sets a flag that the engine's main loop, the batch
// pipeline and the score run look at between units of work, so that the run
// ends in order (HTTP server, engine, exit from the main thread); a second
// one ends the process at once, as the signal's default action does.
#ifndef VIMO_CORE_STOP_SIGNAL_H
#define VIMO_CORE_STOP_SIGNAL_H

#include <chrono>
#include <functional>

namespace vimo4 {

// Installs the handler of SIGINT and SIGTERM. Called by the sub-commands
// that run an engine, before they start it.
void installStopSignals();
// Whether SIGINT or SIGTERM arrived since the handler was installed (or
// requestStopSignal was called).
bool stopSignalled();
// Sets the flag as the handler does (async-signal-safe).
void requestStopSignal();

// Runs work on a thread of its own and waits at most limit for it to end.
// True when it ended (the thread is joined). False when it did not: the
// thread is left running and the caller must end the process at once
// (_exit), since work still uses what it was given.
bool runWithin(std::function<void()> work, std::chrono::milliseconds limit);

}  // namespace vimo4

#endif
