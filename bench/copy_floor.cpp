// The floor of a conversion's cost: read the input once, write a picture's
// worth of bytes (40 + 6 x width x height) once, compute nothing. Both sides
// go through the same stdio calls as the converter, and the output buffer is
// touched before it is written, as a converter's planes are.
//
//   copy_floor [--huge] INPUT OUTPUT [WIDTH HEIGHT]   (default 2288 1708)
//
// --huge asks for huge pages under both buffers, as the converter does for
// its planes; without it the buffers get whatever a plain allocation gets.

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool huge = false;

void* allocate(size_t bytes) {
  void* data = std::malloc(bytes);
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t page = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + bytes) & ~(page - 1);
  if (data && huge && end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--huge") == 0) {
    huge = true;
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: copy_floor [--huge] INPUT OUTPUT [WIDTH HEIGHT]\n");
    return 2;
  }
  const uint64_t width = argc == 5 ? std::strtoull(argv[3], nullptr, 10) : 2288;
  const uint64_t height = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1708;
  if (width == 0 || height == 0 || width > 65536 || height > 65536) return 2;

  FILE* in = std::fopen(argv[1], "rb");
  if (!in || std::fseek(in, 0, SEEK_END) != 0) return 1;
  const long size = std::ftell(in);
  if (size <= 0 || std::fseek(in, 0, SEEK_SET) != 0) return 1;
  auto* input = static_cast<unsigned char*>(allocate(static_cast<size_t>(size)));
  if (!input || std::fread(input, 1, static_cast<size_t>(size), in) != static_cast<size_t>(size)) return 1;
  std::fclose(in);

  const size_t out_bytes = static_cast<size_t>(40 + 6 * width * height);
  auto* output = static_cast<unsigned char*>(allocate(out_bytes));
  if (!output) return 1;
  // One byte of the input, so the compiler cannot drop the read.
  std::memset(output, input[0], out_bytes);
  std::free(input);

  FILE* out = std::fopen(argv[2], "wb");
  if (!out || std::fwrite(output, 1, out_bytes, out) != out_bytes) return 1;
  if (std::fclose(out) != 0) return 1;
  std::free(output);
  return 0;
}
