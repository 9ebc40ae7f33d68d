#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

// Written only while no other thread of the run exists, before the bands
// start and after they end; read by the handler on any thread.
char cleanup_path[4097];
volatile sig_atomic_t cleanup_armed = 0;

extern "C" void end_by_signal(int sig) {
  if (cleanup_armed) unlink(cleanup_path);
  // The handler was reset to the default on entry, and the signal is not
  // blocked in here, so this ends the process as the signal itself would.
  raise(sig);
}

}  // namespace

void install_signal_cleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = end_by_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored, as nohup expects.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

void set_cleanup_name(const char* name) {
  const size_t n = std::strlen(name);
  if (n >= sizeof cleanup_path) return;  // no such name can be created
  cleanup_armed = 0;
  std::memcpy(cleanup_path, name, n + 1);
  cleanup_armed = 1;
}

void clear_cleanup_name() { cleanup_armed = 0; }
