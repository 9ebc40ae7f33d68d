#include "fits/cfitsio.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <new>
#include <system_error>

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
  const bool all = bind(library, "ffimem", f.create_memfile) && bind(library, "ffcrim", f.create_img) &&
                   bind(library, "ffpcom", f.write_comment) && bind(library, "ffpkys", f.write_key_str) &&
                   bind(library, "ffflus", f.flush_file) && bind(library, "ffghadll", f.get_hduaddrll) &&
                   bind(library, "ffpsvc", f.parse_value) && bind(library, "ffmkky", f.make_key) &&
                   bind(library, "ffclos", f.close_file) && bind(library, "ffcrtb", f.create_tbl) &&
                   bind(library, "ffpkyl", f.write_key_log) &&
                   bind(library, "fits_rcomp_short", f.rice_short) && bind(library, "fits_rcomp_byte", f.rice_byte) &&
                   bind(library, "ffdkopn", f.open_diskfile) &&
                   bind(library, "ffthdu", f.get_num_hdus) && bind(library, "ffmahd", f.move_abs_hdu) &&
                   bind(library, "ffgidt", f.get_img_type) && bind(library, "ffgidm", f.get_img_dim) &&
                   bind(library, "ffgiszll", f.get_img_size) && bind(library, "ffgpv", f.read_img) &&
                   bind(library, "ffgerr", f.get_errstatus) && bind(library, "ffpkyj", f.write_key_lng) &&
                   bind(library, "ffpkyd", f.write_key_dbl) &&
                   bind(library, "ffprec", f.write_record) &&
                   bind(library, "ffplsw", f.write_longstr_warning) &&
                   bind(library, "fits_is_reentrant", f.is_reentrant);
  // Kept loaded: the process may write or read another FITS.
  return all ? &f : nullptr;
}

}  // namespace

const TCfitsio* cfitsio() {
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
  try {
    return std::async(std::launch::async, cfitsio);
  } catch (const std::system_error&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace cmyg2psd
