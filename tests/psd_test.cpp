#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "psd/writer.h"
#include "support.h"

using namespace cmyg2psd;

namespace {

struct TWritten {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

// Writes the picture to a fresh file and reads back what reached it.
TWritten write_picture(const std::vector<TRgb16>& rgb, int32_t width, int32_t height,
                       const std::string& name = "picture.psd") {
  const std::string path = test::temp_path(name);
  TWritten w;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    ADD_FAILURE() << "cannot create " << path;
    return w;
  }
  w.ok = write_psd(f, rgb.data(), width, height);
  EXPECT_EQ(std::fclose(f), 0);
  w.bytes = test::read_file(path);
  return w;
}

// A stream of fixed capacity that records every byte offered to it. Once it
// has refused a write it accepts nothing more but still counts what the
// writer tries, so a writer that goes on after a failure shows.
struct TSink {
  size_t capacity = 0;
  std::vector<uint8_t> stored;
  bool refused = false;
  size_t offered_after_refusal = 0;
};

ssize_t sink_write(void* cookie, const char* buf, size_t size) {
  TSink& sink = *static_cast<TSink*>(cookie);
  if (sink.refused) {
    sink.offered_after_refusal += size;
    return 0;
  }
  const size_t n = std::min(size, sink.capacity - sink.stored.size());
  sink.stored.insert(sink.stored.end(), buf, buf + n);
  if (n < size) sink.refused = true;
  return static_cast<ssize_t>(n);
}

// Unbuffered, so each write of the writer reaches the sink as it is made.
FILE* open_sink(TSink& sink) {
  cookie_io_functions_t io{};
  io.write = sink_write;
  FILE* f = fopencookie(&sink, "wb", io);
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// A small picture whose every component differs from every other one and
// uses both bytes.
std::vector<TRgb16> numbered_pixels(size_t count) {
  std::vector<TRgb16> rgb(count);
  for (size_t i = 0; i < count; ++i) {
    rgb[i].r = static_cast<uint16_t>(0x1000 + 3 * i * 257);
    rgb[i].g = static_cast<uint16_t>(0x1001 + 3 * i * 257);
    rgb[i].b = static_cast<uint16_t>(0x1002 + 3 * i * 257);
  }
  return rgb;
}

// The file the writer must produce, assembled byte by byte from the format.
std::vector<uint8_t> expected_file(const std::vector<TRgb16>& rgb, uint32_t width, uint32_t height) {
  std::vector<uint8_t> f = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
  for (uint32_t v : {height, width})
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(v >> shift));
  for (uint8_t b : {0, 16, 0, 3}) f.push_back(b);
  f.resize(40, 0);
  for (uint16_t TRgb16::*component : {&TRgb16::r, &TRgb16::g, &TRgb16::b})
    for (const TRgb16& px : rgb) {
      f.push_back(static_cast<uint8_t>(px.*component >> 8));
      f.push_back(static_cast<uint8_t>(px.*component & 0xFF));
    }
  return f;
}

}  // namespace

TEST(psd, swap32_reverses_the_four_bytes) {
  struct TCase {
    uint32_t in, out;
  };
  const TCase cases[] = {
      {0x12345678u, 0x78563412u}, {0x00000000u, 0x00000000u}, {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x000004B4u, 0xB4040000u}, {0xFF000000u, 0x000000FFu}, {0x80000001u, 0x01000080u},
  };
  for (const TCase& c : cases) EXPECT_EQ(swap32(c.in), c.out) << std::hex << c.in;
}

TEST(psd, prefix_for_1616x1204) {
  const std::vector<TRgb16> rgb(1616 * 1204, TRgb16{0x1234, 0x5678, 0x9ABC});
  const TWritten w = write_picture(rgb, 1616, 1204);
  ASSERT_TRUE(w.ok);
  const std::vector<uint8_t> prefix = {
      0x38, 0x42, 0x50, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
      0x00, 0x00, 0x04, 0xB4, 0x00, 0x00, 0x06, 0x50, 0x00, 0x10, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  ASSERT_EQ(w.bytes.size(), 11674024u);
  EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + 40), prefix);
  // First and last sample of each plane.
  const size_t plane = 2 * 1616 * 1204;
  EXPECT_EQ(test::be16(w.bytes, 40), 0x1234u);
  EXPECT_EQ(test::be16(w.bytes, 40 + plane - 2), 0x1234u);
  EXPECT_EQ(test::be16(w.bytes, 40 + plane), 0x5678u);
  EXPECT_EQ(test::be16(w.bytes, 40 + 2 * plane - 2), 0x5678u);
  EXPECT_EQ(test::be16(w.bytes, 40 + 2 * plane), 0x9ABCu);
  EXPECT_EQ(test::be16(w.bytes, 40 + 3 * plane - 2), 0x9ABCu);
}

TEST(psd, size_fields_and_length_follow_the_picture) {
  struct TCase {
    int32_t width, height;
    uint8_t size_bytes[8];  // bytes 14 to 21: height, then width
    size_t length;
  };
  const TCase cases[] = {
      {1616, 1204, {0x00, 0x00, 0x04, 0xB4, 0x00, 0x00, 0x06, 0x50}, 11674024},
      {2288, 1708, {0x00, 0x00, 0x06, 0xAC, 0x00, 0x00, 0x08, 0xF0}, 23447464},
      {3, 70000, {0x00, 0x01, 0x11, 0x70, 0x00, 0x00, 0x00, 0x03}, 40 + 6 * 3 * 70000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::vector<TRgb16> rgb(static_cast<size_t>(c.width) * c.height, TRgb16{1, 2, 3});
    const TWritten w = write_picture(rgb, c.width, c.height);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.bytes.size(), c.length);
    EXPECT_EQ(std::memcmp(w.bytes.data() + 14, c.size_bytes, 8), 0);
  }
}

TEST(psd, two_by_one_picture_is_followed_by_its_twelve_bytes) {
  const std::vector<TRgb16> rgb = {{0x0102, 0x0304, 0x0506}, {0x0A0B, 0x0C0D, 0x0E0F}};
  const TWritten w = write_picture(rgb, 2, 1);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.bytes.size(), 52u);
  const std::vector<uint8_t> data(w.bytes.begin() + 40, w.bytes.end());
  EXPECT_EQ(data, (std::vector<uint8_t>{0x01, 0x02, 0x0A, 0x0B, 0x03, 0x04, 0x0C, 0x0D, 0x05, 0x06, 0x0E, 0x0F}));
}

TEST(psd, samples_are_written_with_all_sixteen_bits_big_endian) {
  const std::vector<TRgb16> rgb = {{0xFFFF, 0x0FFF, 0x0000}, {0x8001, 0x00FF, 0xFF00}};
  const TWritten w = write_picture(rgb, 2, 1);
  ASSERT_TRUE(w.ok);
  const std::vector<uint8_t> data(w.bytes.begin() + 40, w.bytes.end());
  EXPECT_EQ(data, (std::vector<uint8_t>{0xFF, 0xFF, 0x80, 0x01, 0x0F, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x00}));
}

// Odd sizes and lengths that are not a multiple of any vector width, so a
// vectorised channel fill must handle its tail, with nothing between rows.
TEST(psd, every_byte_matches_the_format_for_odd_sizes) {
  const int32_t sizes[][2] = {{1, 1}, {7, 5}, {33, 3}, {1, 67}, {101, 13}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    const std::vector<TRgb16> rgb = numbered_pixels(static_cast<size_t>(s[0]) * s[1]);
    const TWritten w = write_picture(rgb, s[0], s[1]);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.bytes, expected_file(rgb, static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1])));
  }
}

TEST(psd, empty_picture_is_the_prefix_alone) {
  const int32_t sizes[][2] = {{0, 0}, {0, 1204}, {1616, 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    const TWritten w = write_picture({}, s[0], s[1]);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.bytes, expected_file({}, static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1])));
  }
}

TEST(psd, size_that_does_not_fit_writes_nothing) {
  constexpr int32_t max = std::numeric_limits<int32_t>::max();
  constexpr int32_t min = std::numeric_limits<int32_t>::min();
  // 715827883 pixels of 6 bytes are just over 2^32 bytes.
  const int32_t sizes[][2] = {{-1, 4}, {4, -1}, {min, 1}, {0, -1}, {max, max}, {65536, 65536}, {1, 715827883}};
  const TRgb16 pixel{};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    TSink sink;
    sink.capacity = 1 << 20;
    FILE* f = open_sink(sink);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(write_psd(f, &pixel, s[0], s[1]));
    std::fclose(f);
    EXPECT_TRUE(sink.stored.empty());
    EXPECT_FALSE(sink.refused);
  }
}

TEST(psd, unstored_prefix_fails_before_any_image_data) {
  const std::vector<TRgb16> rgb = numbered_pixels(6);
  for (size_t capacity : {0, 1, 39}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    TSink sink;
    sink.capacity = capacity;
    FILE* f = open_sink(sink);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(write_psd(f, rgb.data(), 3, 2));
    std::fclose(f);
    EXPECT_TRUE(sink.refused);
    EXPECT_EQ(sink.offered_after_refusal, 0u);
  }
}

TEST(psd, prefix_refused_by_a_full_device_fails) {
  FILE* f = std::fopen("/dev/full", "wb");
  if (!f) GTEST_SKIP() << "no /dev/full here";
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<TRgb16> rgb = numbered_pixels(4);
  EXPECT_FALSE(write_psd(f, rgb.data(), 2, 2));
  std::fclose(f);
}

TEST(psd, read_only_stream_fails_and_keeps_the_file) {
  const std::string path = test::temp_path("read_only.psd");
  const std::vector<uint8_t> before = {1, 2, 3, 4, 5};
  test::write_file(path, before);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const std::vector<TRgb16> rgb = numbered_pixels(4);
  EXPECT_FALSE(write_psd(f, rgb.data(), 2, 2));
  std::fclose(f);
  EXPECT_EQ(test::read_file(path), before);
}

// A channel plane that is not stored whole fails at once: the planes after
// it are not even tried, and what was stored before stays.
TEST(psd, short_channel_write_stops_at_that_channel) {
  const int32_t width = 5, height = 3;
  const size_t plane = 2 * width * height;
  const std::vector<TRgb16> rgb = numbered_pixels(width * height);
  const std::vector<uint8_t> whole = expected_file(rgb, width, height);
  struct TCase {
    size_t capacity;
    bool ok;
  };
  const TCase cases[] = {
      {40, false},                  // nothing of red
      {40 + plane - 1, false},      // red one byte short
      {40 + plane, false},          // red whole, nothing of green
      {40 + plane + 1, false},      // one byte of green
      {40 + 2 * plane - 1, false},  // green one byte short: blue not tried
      {40 + 3 * plane - 2, false},  // blue one sample short
      {40 + 3 * plane, true},       // exactly the file
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    TSink sink;
    sink.capacity = c.capacity;
    FILE* f = open_sink(sink);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_psd(f, rgb.data(), width, height), c.ok);
    std::fclose(f);
    EXPECT_EQ(sink.offered_after_refusal, 0u);
    EXPECT_EQ(sink.stored, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.capacity)));
  }
}

TEST(psd, large_picture_goes_out_whole_and_stops_at_any_short_write) {
  // More pixels than one write's worth, and a count that leaves a remainder,
  // so each channel takes several writes.
  const int32_t width = 611, height = 1031;
  const size_t plane = 2ull * width * height;
  const std::vector<TRgb16> rgb = numbered_pixels(static_cast<size_t>(width) * height);
  const std::vector<uint8_t> whole = expected_file(rgb, width, height);
  const size_t capacities[] = {40 + plane / 3,     40 + plane + 1,      40 + plane + 524288,
                               40 + 2 * plane - 2, 40 + 3 * plane - 1, 40 + 3 * plane};
  for (const size_t capacity : capacities) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    TSink sink;
    sink.capacity = capacity;
    FILE* f = open_sink(sink);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_psd(f, rgb.data(), width, height), capacity == whole.size());
    std::fclose(f);
    EXPECT_EQ(sink.offered_after_refusal, 0u);
    EXPECT_TRUE(sink.stored == std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(capacity)));
  }
}

// The writer fills each channel in chunks, and the streaming engine in
// bands, so a channel must come out the same cut anywhere: each piece's
// blocks of eight start where the piece does, and its tail stays its own.
TEST(psd, channel_of_pieces_equals_the_channel_of_the_whole) {
  constexpr uint16_t unwritten = 0xF00D;
  constexpr size_t guard = 8;
  const std::vector<TRgb16> rgb = numbered_pixels(301);
  const auto piece_of = [&](size_t start, size_t count, int component) {
    std::vector<uint16_t> channel(count + guard, unwritten);
    psd_channel(rgb.data() + start, channel.data(), count, component);
    EXPECT_EQ(std::vector<uint16_t>(channel.begin() + static_cast<std::ptrdiff_t>(count), channel.end()),
              std::vector<uint16_t>(guard, unwritten))
        << "written beyond " << count << " samples from " << start;
    channel.resize(count);
    return channel;
  };
  for (const size_t count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 64, 301}) {
    for (int component = 0; component < 3; ++component) {
      SCOPED_TRACE(testing::Message() << count << " pixels, component " << component);
      const std::vector<uint16_t> whole = piece_of(0, count, component);
      for (size_t i = 0; i < count; ++i) {
        const uint16_t value = component == 0 ? rgb[i].r : component == 1 ? rgb[i].g : rgb[i].b;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&whole[i]);
        ASSERT_EQ(bytes[0], value >> 8) << "sample " << i;
        ASSERT_EQ(bytes[1], value & 0xFF) << "sample " << i;
      }
      for (const size_t piece : {1, 2, 3, 7, 8, 9, 17}) {
        std::vector<uint16_t> pieces;
        for (size_t start = 0; start < count; start += piece) {
          const std::vector<uint16_t> part = piece_of(start, std::min(piece, count - start), component);
          pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_EQ(pieces, whole) << "pieces of " << piece;
      }
    }
  }
}
