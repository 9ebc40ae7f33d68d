#pragma once

#include <signal.h>

// The command line's part of safe output: a run ended by SIGINT, SIGTERM or
// SIGHUP first removes the named temporary file it is writing, then ends as
// that signal would; a file-size limit becomes a write error, not a kill.

void install_signal_cleanup();

// Conversions a batch may have in flight at once, each with a lane of its
// own here: one a thread of a single run, which takes at most 8.
constexpr unsigned batch_lanes = 8;

// The named file to remove if a signal ends the run, or none, for the
// conversion on lane.
void set_cleanup_name(unsigned lane, const char* name);
void clear_cleanup_name(unsigned lane);

// A batch's lanes run on threads that block the signals, so the handler
// runs on another thread and may wait for them: it waits for a lane that
// gives its whole picture a name, and a lane about to give it one after
// the handler has started never does. Called on the lane's thread: the
// first before the picture gets its name (it never returns when the run is
// ending), the second once the conversion is over.
void begin_naming(unsigned lane);
void end_naming(unsigned lane);

// While it lives, the calling thread blocks the signals that end a run, and
// so is every thread it starts, for good.
struct TEndingSignalsBlocked {
  sigset_t old;
  TEndingSignalsBlocked();
  ~TEndingSignalsBlocked();
  TEndingSignalsBlocked(const TEndingSignalsBlocked&) = delete;
  TEndingSignalsBlocked& operator=(const TEndingSignalsBlocked&) = delete;
};
