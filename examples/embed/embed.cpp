// embed MODE MATRIX INPUT OUTPUT
//
// Converts a raw frame of a built-in size, held in memory, through the
// cmyg2psd library, and writes the picture that
// `cmyg2psd -i:MODE -m:MATRIX INPUT OUTPUT` writes. MATRIX 0 is the stored
// least-squares matrix, 1 the computed one.

#include <cmyg2psd/cmyg2psd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

using namespace cmyg2psd;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed MODE MATRIX INPUT OUTPUT\n");
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const bool lsq = std::atoi(argv[2]) == 0;
  std::ifstream in(argv[3], std::ios::binary);
  const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  TFramePars pars;
  if (!in.is_open() || settle_frame_pars(raw.size(), no_frame_pars(), pars) != TResult::ok ||
      !frame_size_ok(pars.width, pars.height, TFormat::psd)) {
    std::fprintf(stderr, "embed: %s is no frame of a built-in size\n", argv[3]);
    return 1;
  }
  std::vector<TRgb16> rgb(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height));
  if (convert_frame(raw.data(), raw.size(), pars, mode, settle_matrix(lsq), rgb.data(), rgb.size()) != TResult::ok) {
    std::fprintf(stderr, "embed: %s cannot be converted\n", argv[3]);
    return 1;
  }
  if (write_picture(argv[4], rgb.data(), pars.width, pars.height, TFormat::psd, false) != TResult::ok) {
    std::fprintf(stderr, "embed: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
