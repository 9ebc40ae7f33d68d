#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "raw/reader.h"
#include "support.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

// Never a 12-bit value, so any store into a sentinel element shows.
constexpr uint16_t sentinel = 0xF00D;
// Elements behind the plane that must never be touched.
constexpr size_t guard = 64;
// Filler for bytes outside the fields, which the reader never looks at.
constexpr uint8_t junk = 0xA5;

// A 12-bit value that changes from row to row and column to column and
// reaches all twelve bits.
uint16_t pattern(uint64_t row, uint64_t col) {
  return static_cast<uint16_t>((row * 131 + col * 7 + (row ^ col) * 1024) & 0xFFF);
}

TFramePars make_pars(int32_t width, int32_t height, int32_t offset0, int32_t rows0, int32_t offset1,
                     int32_t rows1) {
  TFramePars p{};
  p.width = width;
  p.height = height;
  p.file_size = 0;
  p.cfa_pattern[0] = 'Y';
  p.cfa_pattern[1] = 'C';
  p.cfa_pattern[2] = 'G';
  p.cfa_pattern[3] = 'M';
  p.field[0] = {offset0, rows0};
  p.field[1] = {offset1, rows1};
  return p;
}

// A raw file whose fields hold pattern(plane row, column), even past the
// plane's last row when a field has more rows than fit, and junk elsewhere;
// cut or padded to size bytes.
std::vector<uint8_t> make_file(const TFramePars& p, size_t size) {
  std::vector<uint8_t> file(size, junk);
  const auto width = static_cast<uint32_t>(p.width);
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<uint16_t> samples;
    const auto rows = static_cast<uint32_t>(p.field[i].rows);
    if (rows == 0) continue;  // its offset may be far beyond the file
    for (uint32_t k = 0; k < rows; ++k)
      for (uint32_t c = 0; c < width; ++c) samples.push_back(pattern(2 * k + i, c));
    test::put_bytes(file, static_cast<uint32_t>(p.field[i].offset), test::pack12(samples));
  }
  file.resize(size, junk);
  return file;
}

// A sentinel-filled plane (with its guard) into which the first groups[i]
// groups of field i have been stored.
std::vector<uint16_t> expected_plane(const TFramePars& p, uint64_t groups0, uint64_t groups1) {
  const uint64_t width = static_cast<uint32_t>(p.width), height = static_cast<uint32_t>(p.height);
  std::vector<uint16_t> plane(width * height + guard, sentinel);
  const uint64_t groups[2] = {groups0, groups1};
  for (uint64_t i = 0; i < 2; ++i) {
    for (uint64_t s = 0; s < 2 * groups[i]; ++s) {
      const uint64_t row = 2 * (s / width) + i, col = s % width;
      if (row >= height) {
        ADD_FAILURE() << "expected plane model stores outside the plane";
        return plane;
      }
      plane[row * width + col] = pattern(row, col);
    }
  }
  return plane;
}

// Groups that field i of p holds in full.
uint64_t field_groups(const TFramePars& p, int i) {
  return uint64_t{static_cast<uint32_t>(p.field[i].rows)} * static_cast<uint32_t>(p.width) / 2;
}

// Index of the first element where the planes differ, or -1 when they are
// equal; for planes too large to print.
int64_t first_mismatch(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want) {
  if (got.size() != want.size()) return static_cast<int64_t>(std::min(got.size(), want.size()));
  const auto m = std::mismatch(got.begin(), got.end(), want.begin());
  return m.first == got.end() ? -1 : static_cast<int64_t>(m.first - got.begin());
}

struct TRead {
  bool ok = false;
  std::vector<uint16_t> plane;
};

// Bytes a source must hold for plane row y to be read: the end of its row
// in its field, or 0 where no field reaches. Used only where fields_fit
// holds, so every field row lies in the plane.
uint64_t row_end(const TFramePars& p, int32_t y) {
  const uint64_t width = static_cast<uint32_t>(p.width);
  const int i = y % 2;
  const uint64_t k = static_cast<uint64_t>(y / 2);
  if (width == 0 || k >= static_cast<uint32_t>(p.field[i].rows)) return 0;
  return static_cast<uint32_t>(p.field[i].offset) + (k + 1) * (width / 2 * 3);
}

// The smallest source fields_fit accepts for p, from the geometry alone; 0
// when no size would do or nothing is to be read.
uint64_t measured_size(const TFramePars& p) {
  if (!fields_fit(p, UINT64_MAX)) return 0;
  uint64_t size = 0;
  for (int32_t y = 0; y < p.height; ++y) size = std::max(size, row_end(p, y));
  EXPECT_TRUE(fields_fit(p, size));
  if (size > 0) {
    EXPECT_FALSE(fields_fit(p, size - 1)) << "fields_fit accepts a byte less than the fields need";
  }
  return size;
}

// Band reads through the reader the program runs, from a source holding
// held bytes (its size may say more, as when the file shrank since it was
// measured): every split into bands, the whole plane in one band among
// them, succeeds exactly where its rows' bytes are held, and then gives the
// oracle's rows, with 0 where no field reaches. Nothing behind the band's
// rows is ever written.
void expect_bands_match(const TRawSource& source, uint64_t held, const TFramePars& p,
                        const std::vector<uint16_t>& plane) {
  const int32_t width = p.width, height = p.height;
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * height > 4000000) return;
  for (const int32_t band : {1, 3, 64, height}) {
    std::vector<uint16_t> rows(static_cast<size_t>(band) * width + guard, sentinel);
    TBuff<uint8_t> scratch;
    for (int32_t r0 = 0; r0 < height; r0 += band) {
      SCOPED_TRACE(testing::Message() << "band " << band << ", rows " << r0 << " to " << std::min(height, r0 + band));
      const int32_t r1 = std::min(height, r0 + band);
      uint64_t needed = 0;
      for (int32_t y = r0; y < r1; ++y) needed = std::max(needed, row_end(p, y));
      std::fill(rows.begin(), rows.end(), sentinel);
      const bool ok = read_plane_rows(source, p, r0, r1, rows.data(), scratch);
      ASSERT_EQ(ok, needed <= held);
      const size_t count = static_cast<size_t>(r1 - r0) * width;
      for (size_t i = count; i < rows.size(); ++i) ASSERT_EQ(rows[i], sentinel) << "written behind the rows";
      if (!ok) continue;
      for (size_t i = 0; i < count; ++i) {
        const uint16_t stored = plane[static_cast<size_t>(r0) * width + i];
        ASSERT_EQ(rows[i], stored == sentinel ? 0 : stored) << "element " << i;
      }
    }
  }
}

// Writes file and reads it into a sentinel-filled plane with a guard behind
// it, through a descriptor and again from memory, which must agree; so must
// fields_fit, which tells the outcome from the size alone, and the band
// reads. Where only the bytes fall short, the band reads are given the size
// the fields need, as from a file measured before it shrank: through a
// descriptor whose size says more than the file holds, and from memory
// holding only the file (its size is that of its bytes, by the source's
// contract).
TRead read_bytes(const std::vector<uint8_t>& file, const TFramePars& p) {
  const std::string path = test::temp_path("frame.raw");
  test::write_file(path, file);
  TRead r;
  const uint64_t pixels = uint64_t{static_cast<uint32_t>(p.width)} * static_cast<uint32_t>(p.height);
  r.plane.assign(pixels + guard, sentinel);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return r;
  }
  const TRawSource from_file{fd, nullptr, file.size()};
  r.ok = test::read_ccd_data(from_file, r.plane.data(), p);
  std::vector<uint16_t> again(r.plane.size(), sentinel);
  const TRawSource from_memory{-1, file.data(), file.size()};
  EXPECT_EQ(test::read_ccd_data(from_memory, again.data(), p), r.ok);
  EXPECT_TRUE(again == r.plane) << "memory and file sources differ";
  EXPECT_EQ(fields_fit(p, file.size()), r.ok);
  const uint64_t measured = measured_size(p);
  if (r.ok) {
    expect_bands_match(from_file, file.size(), p, r.plane);
    expect_bands_match(from_memory, file.size(), p, r.plane);
  } else if (measured > 0) {
    EXPECT_GT(measured, file.size());
    // The oracle stops at the first field that falls short; the band reads
    // may still reach the other, so it gets each field on its own.
    std::vector<uint16_t> each(r.plane.size(), sentinel);
    for (int i = 0; i < 2; ++i) {
      TFramePars alone = p;
      alone.field[1 - i].rows = 0;
      test::read_ccd_data(from_memory, each.data(), alone);
    }
    {
      SCOPED_TRACE("descriptor measured before it shrank");
      expect_bands_match(TRawSource{fd, nullptr, measured}, file.size(), p, each);
    }
    {
      SCOPED_TRACE("memory holding less than was measured");
      expect_bands_match(from_memory, file.size(), p, each);
    }
  }
  close(fd);
  return r;
}

}  // namespace

TEST(reader, unpacks_each_group_most_significant_bits_first) {
  struct TCase {
    uint8_t bytes[3];
    uint16_t a, b;
  };
  const TCase cases[] = {
      {{0xAB, 0xCD, 0xEF}, 0xABC, 0xDEF},
      {{0xFF, 0xFF, 0xFF}, 0xFFF, 0xFFF},
      {{0x00, 0xF0, 0x0F}, 0x00F, 0x00F},
      {{0x12, 0x34, 0x56}, 0x123, 0x456},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
    // One row of two groups at offset 5: the group under test lands in
    // columns 2 and 3, behind a group of zeros.
    std::vector<uint8_t> file(5, junk);
    for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{0}, c.bytes[0], c.bytes[1], c.bytes[2]}) file.push_back(b);
    const TRead r = read_bytes(file, make_pars(4, 1, 5, 1, 0, 0));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.plane[0], 0);
    EXPECT_EQ(r.plane[1], 0);
    EXPECT_EQ(r.plane[2], c.a);
    EXPECT_EQ(r.plane[3], c.b);
    EXPECT_EQ(r.plane[4], sentinel);
  }
}

TEST(reader, fields_fill_even_and_odd_rows_wherever_they_lie_in_the_file) {
  struct TCase {
    int32_t height, offset0, rows0, offset1, rows1;
  };
  const TCase cases[] = {
      {6, 0, 3, 40, 3},   // field 0 first, a gap of junk between the fields
      {6, 50, 3, 3, 3},   // field 1 first
      {6, 0, 3, 18, 3},   // fields back to back
      {5, 0, 3, 30, 2},   // odd height: field 1 has a row less
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offsets " << c.offset0 << ", " << c.offset1);
    const TFramePars p = make_pars(4, c.height, c.offset0, c.rows0, c.offset1, c.rows1);
    const std::vector<uint8_t> file = make_file(p, 80);
    const TRead r = read_bytes(file, p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.plane, expected_plane(p, field_groups(p, 0), field_groups(p, 1)));
  }
}

TEST(reader, field_without_rows_is_skipped_even_with_its_offset_beyond_the_end) {
  struct TCase {
    int32_t offset0, rows0, offset1, rows1;
  };
  const TCase cases[] = {
      {0, 2, 0x7FFFFFF0, 0},    // field 1 empty, offset far beyond the file
      {-1, 0, 12, 2},           // field 0 empty at offset 0xFFFFFFFF
      {0x10000, 0, 0x20000, 0}, // both empty: nothing to read at all
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.rows0 << ", " << c.rows1);
    const TFramePars p = make_pars(4, 4, c.offset0, c.rows0, c.offset1, c.rows1);
    TFramePars filled = p;  // the same fields, without the bogus offsets
    if (c.rows0 == 0) filled.field[0].offset = 0;
    if (c.rows1 == 0) filled.field[1].offset = 0;
    const TRead r = read_bytes(make_file(filled, 24), p);
    EXPECT_TRUE(r.ok);
    // Rows of the empty field keep what they held.
    EXPECT_EQ(r.plane, expected_plane(p, field_groups(p, 0), field_groups(p, 1)));
  }
}

TEST(reader, nothing_to_read_stores_nothing) {
  const std::string path = test::temp_path("untouched.raw");
  test::write_file(path, std::vector<uint8_t>(30, junk));
  const TFramePars cases[] = {
      make_pars(4, 4, 0x7FFFFFF0, 0, -1, 0),  // no rows in either field
      make_pars(0, 4, 0x7FFFFFF0, 2, -1, 2),  // rows of no samples
  };
  for (const TFramePars& p : cases) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint16_t> plane(16 + guard, sentinel);
    EXPECT_TRUE(test::read_ccd_data(TRawSource{fd, nullptr, 30}, plane.data(), p));
    EXPECT_EQ(plane, std::vector<uint16_t>(16 + guard, sentinel));
    close(fd);
  }
}

TEST(reader, zero_width_reads_nothing_and_succeeds) {
  const TRead r = read_bytes({}, make_pars(0, 1204, 0, 602, 0x167000, 602));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.plane, std::vector<uint16_t>(guard, sentinel));
}

TEST(reader, row_beyond_the_plane_fails_before_any_of_it_is_stored) {
  struct TCase {
    int32_t height, rows0, rows1;
    bool ok;
    uint64_t stored0, stored1;  // rows expected in the plane from each field
  };
  const TCase cases[] = {
      {1204, 602, 602, true, 602, 602},
      {1204, 603, 602, false, 602, 0},  // field 0 fails before field 1 is read
      {1204, 602, 603, false, 602, 602},
      {1203, 602, 601, true, 602, 601},
      {1203, 602, 602, false, 602, 601},
      {1203, 603, 601, false, 602, 0},
      {1, 1, 0, true, 1, 0},
      {1, 1, 1, false, 1, 0},
      {0, 1, 0, false, 0, 0},
      {0, 0, 1, false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << ", rows " << c.rows0 << ", " << c.rows1);
    // The file holds every row the fields claim, so only the plane refuses.
    const int32_t field_bytes = 603 * 6;
    const TFramePars p = make_pars(4, c.height, 0, c.rows0, field_bytes, c.rows1);
    const TRead r = read_bytes(make_file(p, 2 * field_bytes), p);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.plane, expected_plane(p, c.stored0 * 2, c.stored1 * 2));
  }
}

TEST(reader, negative_rows_fill_the_fields_rows_of_the_plane_then_fail) {
  struct TCase {
    int32_t height, rows0, rows1;
    uint64_t stored0, stored1;
  };
  const TCase cases[] = {
      {6, -1, 3, 3, 0},  // field 0 claims 0xFFFFFFFF rows
      {6, 3, -5, 3, 3},  // field 1 claims 0xFFFFFFFB rows
      {5, 3, -1, 3, 2},  // odd height: field 1 has two rows of room
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.rows0 << ", " << c.rows1);
    const TFramePars p = make_pars(4, c.height, 0, c.rows0, 100, c.rows1);
    // Enough data for five rows in each field, more than the plane holds.
    const TRead r = read_bytes(make_file(make_pars(4, c.height, 0, 5, 100, 5), 200), p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.plane, expected_plane(p, c.stored0 * 2, c.stored1 * 2));
  }
}

TEST(reader, odd_width_fails_without_storing_anything) {
  struct TCase {
    int32_t width, rows0, rows1;
    bool ok;
  };
  const TCase cases[] = {
      {3, 2, 2, false},
      {1, 0, 1, false},
      {5, 1, 0, false},
      {3, 0, 0, true},  // no rows: nothing to unpack
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", rows " << c.rows0 << ", " << c.rows1);
    const TFramePars p = make_pars(c.width, 4, 0, c.rows0, 0, c.rows1);
    const TRead r = read_bytes(std::vector<uint8_t>(64, 0x11), p);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.plane, expected_plane(p, 0, 0));
  }
}

TEST(reader, offset_at_or_beyond_the_end_fails) {
  // Fields of 2 rows x 4 samples, 12 bytes each; the file is 30 bytes long.
  struct TCase {
    int32_t offset0, offset1;
    uint64_t stored0, stored1;  // groups expected in the plane
  };
  const TCase cases[] = {
      {30, 0, 0, 0},          // field 0 starts exactly at the end
      {31, 0, 0, 0},          // field 0 starts past the end
      {-1, 0, 0, 0},          // offset 0xFFFFFFFF
      {0, 30, 4, 0},          // field 0 read, field 1 at the end
      {0, 0x40000000, 4, 0},  // field 1 far beyond the end
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offsets " << c.offset0 << ", " << c.offset1);
    const TFramePars p = make_pars(4, 4, c.offset0, 2, c.offset1, 2);
    TFramePars placed = p;
    if (c.offset0 < 0 || c.offset0 >= 30) placed.field[0].rows = 0;
    if (c.offset1 < 0 || c.offset1 >= 30) placed.field[1].rows = 0;
    const TRead r = read_bytes(make_file(placed, 30), p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.plane, expected_plane(p, c.stored0, c.stored1));
  }
}

// Every cut of a small frame, including cuts inside field 0, in the gap and
// inside field 1, fails and leaves exactly the whole groups before the cut;
// the band reads, told the uncut size, fail on every band that reaches
// past the cut and read the others whole.
TEST(reader, truncated_file_keeps_the_whole_groups_before_the_cut) {
  const int32_t offset1 = 23;  // a gap of 5 junk bytes behind field 0 (18 bytes)
  const TFramePars p = make_pars(6, 4, 0, 2, offset1, 2);
  const size_t end = static_cast<size_t>(offset1) + 18;
  const std::vector<uint8_t> whole = make_file(p, end);
  for (size_t length = 0; length <= end; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const TRead r = read_bytes(cut, p);
    const uint64_t groups0 = std::min<uint64_t>(length / 3, 6);
    const uint64_t groups1 =
        groups0 < 6 || length <= static_cast<size_t>(offset1) ? 0 : std::min<uint64_t>((length - offset1) / 3, 6);
    EXPECT_EQ(r.ok, length == end);
    EXPECT_EQ(r.plane, expected_plane(p, groups0, groups1));
  }
}

// A field of about two megabytes cut at, and a few bytes around, the usual
// block boundaries (powers of two and three times powers of two), so that
// reads that end exactly on a boundary and just after it are both met.
TEST(reader, field_cut_at_a_block_boundary_keeps_the_whole_groups_before_it) {
  const int32_t offset0 = 7;
  const TFramePars p = make_pars(1000, 2600, offset0, 1300, 0, 0);
  const size_t field_bytes = 1300 * 1500;
  std::vector<size_t> cuts;
  for (size_t block = 4096; block < field_bytes; block *= 2)
    for (size_t unit : {block, 3 * block})
      for (size_t n = 1; n <= 2; ++n)
        for (size_t delta : {0, 1, 2, 3, 4, 5})
          if (n * unit - 1 + delta < field_bytes) cuts.push_back(n * unit - 1 + delta);
  // Longest first, so each cut only shortens the file further.
  std::sort(cuts.begin(), cuts.end(), std::greater<size_t>());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const std::string path = test::temp_path("block.raw");
  test::write_file(path, make_file(p, offset0 + field_bytes));
  for (size_t cut : cuts) {
    SCOPED_TRACE(testing::Message() << "field cut after " << cut << " bytes");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(offset0 + cut)), 0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint16_t> plane(1000 * 2600 + guard, sentinel);
    EXPECT_FALSE(test::read_ccd_data(TRawSource{fd, nullptr, offset0 + cut}, plane.data(), p));
    EXPECT_EQ(first_mismatch(plane, expected_plane(p, cut / 3, 0)), -1);
    // The reader the program runs, told the size measured before the cut:
    // the rows before the last whole field row read as the oracle's, one
    // row more fails, and so does the whole plane.
    const TRawSource measured{fd, nullptr, offset0 + field_bytes};
    const int32_t whole_rows = static_cast<int32_t>(cut / 1500);
    std::vector<uint16_t> rows(1000 * 2600 + guard, sentinel);
    TBuff<uint8_t> scratch;
    ASSERT_TRUE(read_plane_rows(measured, p, 0, 2 * whole_rows, rows.data(), scratch));
    const size_t count = static_cast<size_t>(2 * whole_rows) * 1000;
    for (size_t i = 0; i < count; ++i) {
      const uint16_t want = plane[i] == sentinel ? 0 : plane[i];
      ASSERT_EQ(rows[i], want) << "element " << i;
    }
    EXPECT_FALSE(read_plane_rows(measured, p, 0, 2 * whole_rows + 1, rows.data(), scratch));
    EXPECT_FALSE(read_plane_rows(measured, p, 2 * whole_rows, 2 * whole_rows + 1, rows.data(), scratch));
    EXPECT_FALSE(read_plane_rows(measured, p, 0, 2600, rows.data(), scratch));
    EXPECT_EQ(rows[1000 * 2600], sentinel);
    close(fd);
  }
}

TEST(reader, builtin_geometries_give_the_expected_plane) {
  struct TCase {
    int32_t width, height, offset1, rows;
    size_t file_size;
  };
  const TCase cases[] = {
      {1616, 1204, 0x167000, 602, 2940928},
      {2288, 1708, 0x2CC000, 854, 5865472},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const TFramePars p = make_pars(c.width, c.height, 0, c.rows, c.offset1, c.rows);
    const TRead r = read_bytes(make_file(p, c.file_size), p);
    ASSERT_TRUE(r.ok);
    std::vector<uint16_t> expected(static_cast<size_t>(c.width) * c.height + guard, sentinel);
    for (int32_t row = 0; row < c.height; ++row)
      for (int32_t col = 0; col < c.width; ++col)
        expected[static_cast<size_t>(row) * c.width + col] = pattern(row, col);
    EXPECT_EQ(first_mismatch(r.plane, expected), -1);
  }
}
