#pragma once

// The command line's part of safe output: a run ended by SIGINT, SIGTERM or
// SIGHUP first removes the named temporary file it is writing, then ends as
// that signal would; a file-size limit becomes a write error, not a kill.

void install_signal_cleanup();

// The named file to remove if a signal ends the run, or none.
void set_cleanup_name(const char* name);
void clear_cleanup_name();
