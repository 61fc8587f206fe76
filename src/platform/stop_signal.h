#pragma once
// SIGINT and SIGTERM as a descriptor that turns readable, whichever thread the
// kernel picks for the signal.
//
// Libraries start threads of their own, some before main() runs, and not every
// one of them blocks the stop signals; a blocked mask plus signalfd therefore
// misses signals that land on such a thread. Process-wide handlers do not
// depend on any thread's mask: the handler only records the signal and writes
// one byte to a non-blocking pipe, and the program's loop (a poll, or a GLib
// source on fd()) watches the read end.
//
// Until the program arms the stop (arm()), a stop signal does what it would do
// without a handler: it ends the process. So every command but the long-running
// one keeps the usual Ctrl-C behaviour.

namespace platform::stop_signal {

// Installs the handlers. Call first thing in main(). False when the pipe
// cannot be made; the signals then keep their default action.
bool install();

// From now on a stop signal is recorded and wakes fd() instead of ending the
// process; one that arrived before is not seen (it ended the process). False
// when install() did not succeed.
bool arm();

// Readable from the first stop signal after arm() on, and stays readable (it is
// never drained); -1 before install().
int fd();

// The first stop signal after arm(); 0 before one arrived.
int received();

// Blocks until a stop signal has arrived; its number.
int wait();

}  // namespace platform::stop_signal
