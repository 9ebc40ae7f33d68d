// CFITSIO linked into a program from its static archive, where the build
// found one: no library to load at the first FITS, and none of the thirty
// that Debian's shared CFITSIO pulls in after it.

#include "fits/cfitsio.h"

extern "C" {

// Rice coding, which fitsio.h does not declare.
int fits_rcomp_short(short a[], int nx, unsigned char* c, int clen, int nblock);
int fits_rcomp_byte(signed char a[], int nx, unsigned char* c, int clen, int nblock);

const cmyg2psd::TCfitsio* cmyg_linked_cfitsio() {
  static const cmyg2psd::TCfitsio f = [] {
    cmyg2psd::TCfitsio t{};
#define CMYG_TAKE(member, function) t.member = function;
    CMYG_CFITSIO_FUNCTIONS(CMYG_TAKE)
#undef CMYG_TAKE
    return t;
  }();
  return &f;
}

// CFITSIO's drivers for URLs and bzip2 files call these. The programs give
// CFITSIO only files they write, and files that begin as a FITS does,
// through its disk-file open, which takes no URL; so the drivers are never
// reached, and these refuse in their place rather than link libcurl and
// libbz2 into every run.
int curl_global_init(long) { return 2; }  // CURLE_FAILED_INIT
void curl_global_cleanup() {}
void* curl_easy_init() { return nullptr; }
int curl_easy_setopt(void*, int, ...) { return 2; }
int curl_easy_perform(void*) { return 2; }
void curl_easy_cleanup(void*) {}
void* BZ2_bzReadOpen(int* error, void*, int, int, void*, int) {
  if (error) *error = -6;  // BZ_IO_ERROR
  return nullptr;
}
int BZ2_bzRead(int* error, void*, void*, int) {
  if (error) *error = -6;
  return 0;
}
void BZ2_bzReadClose(int* error, void*) {
  if (error) *error = 0;
}

}  // extern "C"
