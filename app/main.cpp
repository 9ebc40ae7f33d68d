#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/pipeline.h"
#include "app/signals.h"

using namespace cmyg2psd;

namespace {

// A descriptor of 0, 1 or 2 that is closed would be taken by the first file
// the run opens, and the messages would then land inside the picture.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd && null >= 0) ::close(null);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // Each message reaches a pipe or a log as it happens, and none is lost
  // when the run is killed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  install_signal_cleanup();
  return run_conversion(argc, argv);
}
