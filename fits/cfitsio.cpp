#include "fits/cfitsio.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <new>
#include <system_error>

// Defined by a program that links CFITSIO itself (fits/cfitsio_linked.cpp);
// elsewhere the library is loaded.
extern "C" const cmyg2psd::TCfitsio* cmyg_linked_cfitsio() __attribute__((weak));

namespace cmyg2psd {

namespace {

template <typename F>
bool bind(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
  return f != nullptr;
}

TCfitsio* load() {
  // The library this build was made against, else any CFITSIO there is.
  void* library = dlopen(CMYG_CFITSIO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) library = dlopen("libcfitsio.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  static TCfitsio f;
  bool all = true;
#define CMYG_BIND(member, function) all = all && bind(library, #function, f.member);
  CMYG_CFITSIO_FUNCTIONS(CMYG_BIND)
#undef CMYG_BIND
  // Kept loaded: the process may write or read another FITS.
  return all ? &f : nullptr;
}

}  // namespace

const TCfitsio* cfitsio() {
  if (cmyg_linked_cfitsio) return cmyg_linked_cfitsio();
  // A load that failed is tried again at the next call: one started beside
  // the engine's threads may have met an address-space limit that their
  // end lifts.
  static std::atomic<const TCfitsio*> loaded{nullptr};
  static std::mutex loading;
  if (const TCfitsio* f = loaded.load(std::memory_order_acquire)) return f;
  const std::lock_guard<std::mutex> held(loading);
  if (!loaded.load(std::memory_order_relaxed)) loaded.store(load(), std::memory_order_release);
  return loaded.load(std::memory_order_relaxed);
}

std::future<const TCfitsio*> start_loading_cfitsio() {
  if (cmyg_linked_cfitsio) return {};
  try {
    return std::async(std::launch::async, cfitsio);
  } catch (const std::system_error&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace cmyg2psd
