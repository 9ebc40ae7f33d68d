// Whether CFITSIO's archive links with fits/cfitsio_linked.cpp alone.
#include "fits/cfitsio.h"

extern "C" const cmyg2psd::TCfitsio* cmyg_linked_cfitsio();

int main() { return cmyg_linked_cfitsio()->is_reentrant() >= 0 ? 0 : 1; }
