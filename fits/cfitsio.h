#pragma once

// CFITSIO, loaded when the first FITS is written rather than at every
// start: it pulls some thirty libraries in after it (network and security
// ones among them), which every run of the program would pay for, a PSD's
// too. The functions the header writer needs, as CFITSIO declares them.

#include <fitsio.h>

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
  decltype(&ffprec) write_record;
  decltype(&ffpkls) write_key_longstr;
  decltype(&ffplsw) write_longstr_warning;
};

// The library's functions, loaded on the first call (from any thread) and
// kept for the life of the process; null when it cannot be loaded.
const TCfitsio* cfitsio();

}  // namespace cmyg2psd
