#pragma once

// CFITSIO, linked into the programs from its static archive where the build
// found one (fits/cfitsio_linked.cpp), else loaded when the first FITS is
// written or read rather than at every start: the shared library pulls some
// thirty libraries in after it (network and security ones among them),
// which every run would pay for, a PSD's too. The functions the header
// writer and the image reader need, as CFITSIO declares them.

#include <fitsio.h>

#include <future>

namespace cmyg2psd {

struct TCfitsio {
  decltype(&ffimem) create_memfile;
  decltype(&ffcrim) create_img;
  decltype(&ffpcom) write_comment;
  decltype(&ffpkys) write_key_str;
  decltype(&ffflus) flush_file;
  decltype(&ffghadll) get_hduaddrll;
  decltype(&ffpsvc) parse_value;
  decltype(&ffmkky) make_key;
  decltype(&ffclos) close_file;
  // A compressed picture's: its table's header, and Rice compression of
  // one tile of 16- or 8-bit samples (into c, of clen bytes; the bytes
  // written, or below 0 when they do not fit).
  decltype(&ffcrtb) create_tbl;
  decltype(&ffpkyl) write_key_log;
  int (*rice_short)(short* a, int nx, unsigned char* c, int clen, int nblock);
  int (*rice_byte)(signed char* a, int nx, unsigned char* c, int clen, int nblock);
  decltype(&ffdkopn) open_diskfile;
  decltype(&ffthdu) get_num_hdus;
  decltype(&ffmahd) move_abs_hdu;
  decltype(&ffgidt) get_img_type;
  decltype(&ffgidm) get_img_dim;
  decltype(&ffgiszll) get_img_size;
  decltype(&ffgpv) read_img;
  decltype(&ffgerr) get_errstatus;
  decltype(&ffpkyj) write_key_lng;
  decltype(&ffpkyd) write_key_dbl;
  decltype(&ffprec) write_record;
  decltype(&ffplsw) write_longstr_warning;
  decltype(&fits_is_reentrant) is_reentrant;
};

// Each member and the CFITSIO function it holds: one list for the loaded
// library's lookups and the linked archive's table alike.
#define CMYG_CFITSIO_FUNCTIONS(X)                                                                               \
  X(create_memfile, ffimem) X(create_img, ffcrim) X(write_comment, ffpcom) X(write_key_str, ffpkys)            \
  X(flush_file, ffflus) X(get_hduaddrll, ffghadll) X(parse_value, ffpsvc) X(make_key, ffmkky)                  \
  X(close_file, ffclos) X(create_tbl, ffcrtb) X(write_key_log, ffpkyl) X(rice_short, fits_rcomp_short)         \
  X(rice_byte, fits_rcomp_byte) X(open_diskfile, ffdkopn) X(get_num_hdus, ffthdu) X(move_abs_hdu, ffmahd)      \
  X(get_img_type, ffgidt) X(get_img_dim, ffgidm) X(get_img_size, ffgiszll) X(read_img, ffgpv)                  \
  X(get_errstatus, ffgerr) X(write_key_lng, ffpkyj) X(write_key_dbl, ffpkyd) X(write_record, ffprec)           \
  X(write_longstr_warning, ffplsw) X(is_reentrant, fits_is_reentrant)

// The library's functions, loaded on the first call (from any thread) and
// kept for the life of the process; null when it cannot be loaded, and
// then tried again at the next call.
const TCfitsio* cfitsio();

// The same loading begun on a thread of its own, for a caller that needs
// the library only later; the future waits for it when it ends. Not valid
// when no thread could start: the first call loads it then.
std::future<const TCfitsio*> start_loading_cfitsio();

}  // namespace cmyg2psd
