#include "app/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {

// One name per lane, each written only by the thread of its lane, before
// its bands start and after they end; read by the handler on any thread.
char cleanup_path[batch_lanes][4097];
std::atomic<int> cleanup_armed[batch_lanes];
// Set by the handler; per lane, whether it is giving a picture its name.
std::atomic<int> ending{0};
std::atomic<int> naming[batch_lanes];

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads these");

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void end_by_signal(int sig) {
  ending.store(1);
  // A picture that is getting its name gets it: a hidden copy left behind
  // would be worse than the one more picture. A rename takes far less than
  // the two seconds this waits at most, whatever holds it up.
  int waits = 20000;
  for (unsigned lane = 0; lane < batch_lanes; ++lane) {
    while (naming[lane].load() != 0 && waits-- > 0) {
      const struct timespec pause = {0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
  for (unsigned lane = 0; lane < batch_lanes; ++lane)
    if (cleanup_armed[lane].load()) unlink(cleanup_path[lane]);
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
  for (const int sig : ending_signals) {
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored, as nohup expects.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

void set_cleanup_name(unsigned lane, const char* name) {
  const size_t n = std::strlen(name);
  if (lane >= batch_lanes || n >= sizeof cleanup_path[lane]) return;  // no such name can be created
  cleanup_armed[lane].store(0);
  std::memcpy(cleanup_path[lane], name, n + 1);
  cleanup_armed[lane].store(1);
}

void clear_cleanup_name(unsigned lane) {
  if (lane < batch_lanes) cleanup_armed[lane].store(0);
}

void begin_naming(unsigned lane) {
  if (lane >= batch_lanes) return;
  naming[lane].store(1);
  if (ending.load() == 0) return;
  // The handler has started and may not have seen this lane: it must not
  // wait for it, and the picture stays unnamed until the process ends.
  naming[lane].store(0);
  for (;;) pause();
}

void end_naming(unsigned lane) {
  if (lane < batch_lanes) naming[lane].store(0);
}

TEndingSignalsBlocked::TEndingSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending_signals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
}

TEndingSignalsBlocked::~TEndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
