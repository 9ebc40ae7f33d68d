#include <cstdio>

#include "app/pipeline.h"
#include "app/signals.h"

int main(int argc, char** argv) {
  // Each message reaches a pipe or a log as it happens, and none is lost
  // when the run is killed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  install_signal_cleanup();
  return run_conversion(argc, argv);
}
