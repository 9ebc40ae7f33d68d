// The provenance's parts on their own: SHA-256 against the standard's
// vectors and sha256sum on both loops, the digest made on a thread, and
// the XMP packet of names no XML takes as they are.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sha256.h"
#include "convert/input_hash.h"
#include "convert/provenance.h"
#include "process.h"
#include "support.h"

using namespace cmyg2psd;

namespace {

std::string digest(const std::string& text, size_t piece) {
  TSha256 sha;
  for (size_t at = 0; at < text.size(); at += piece) sha256_update(sha, text.data() + at, std::min(piece, text.size() - at));
  return sha256_hex(sha);
}

// FIPS 180-4's examples, and lengths on both sides of a block's padding.
TEST(sha256, gives_the_standards_digests_in_pieces_of_any_size) {
  const struct {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16) + " (" + std::to_string(c.text.size()) + " bytes)");
    for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20})
      EXPECT_EQ(digest(c.text, piece), c.hex) << piece;
  }
}

// The thread's digest of a file is sha256sum's.
TEST(sha256, a_files_digest_made_on_its_thread_is_sha256sums) {
  for (const size_t size : {size_t{0}, size_t{55}, size_t{56}, size_t{2940928}, size_t{5865472 + 3}}) {
    SCOPED_TRACE(size);
    const std::string path = test::temp_path("hashed.raw");
    ASSERT_TRUE(test::write_file(path, test::random_frame(size, size + 1)));
    const test::TEnd sum = test::run_tool("sha256sum", {path});
    ASSERT_EQ(sum.status, 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TInputHash hash;
    start_input_hash(hash, fd, size);
    EXPECT_TRUE(wait_input_hash(hash));
    EXPECT_EQ(hash.hex, sum.out.substr(0, 64));
    ::close(fd);
  }
}

// A file that lost bytes since it was measured has no digest: the
// conversion fails as it does when its bands cannot be read.
TEST(sha256, a_file_shorter_than_measured_gives_no_digest) {
  const std::string path = test::temp_path("short.raw");
  ASSERT_TRUE(test::write_file(path, test::random_frame(1000, 3)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TInputHash hash;
  start_input_hash(hash, fd, 1001);
  EXPECT_FALSE(wait_input_hash(hash));
  ::close(fd);
}

TProvenance sample() {
  TProvenance p;
  p.format = TFormat::tiff;
  p.has_frame = true;
  p.pars = default_pars[1];
  p.mode = 1;
  p.matrix = settle_matrix(false);
  p.has_input = true;
  p.input_size = 5865472;
  p.input_sha256 = std::string(64, 'a');
  p.input_mtime = 86400 * 365;
  return p;
}

// A file name is bytes: markup is escaped, what is no UTF-8 or no XML
// character becomes '?', and real UTF-8 stays.
TEST(provenance, a_names_markup_and_stray_bytes_never_break_the_packet) {
  const struct {
    std::string name;
    const char* written;
  } cases[] = {
      {"a<b>&\"c\".raw", "<dc:source>a&lt;b&gt;&amp;&quot;c&quot;.raw</dc:source>"},
      {"caf\xC3\xA9.raw", "<dc:source>caf\xC3\xA9.raw</dc:source>"},
      {"bad\xFF\xC3.raw", "<dc:source>bad??.raw</dc:source>"},
      {"over\xC0\xAF.raw", "<dc:source>over??.raw</dc:source>"},
      {"tab\x01.raw", "<dc:source>tab?.raw</dc:source>"},
      {"]]>.raw", "<dc:source>]]&gt;.raw</dc:source>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    TProvenance p = sample();
    p.input_name = c.name;
    const std::string xmp = provenance_xmp(p);
    EXPECT_NE(xmp.find(c.written), std::string::npos) << xmp;
  }
}

// The same record, the same bytes; the moment of the conversion is in
// none of them, the input's modification time is.
TEST(provenance, the_packet_depends_on_the_record_alone) {
  const TProvenance p = sample();
  EXPECT_EQ(provenance_xmp(p), provenance_xmp(sample()));
  EXPECT_NE(provenance_xmp(p).find("<cmyg:InputModifyDate>1971-01-01T00:00:00Z</cmyg:InputModifyDate>"),
            std::string::npos);
  TProvenance later = p;
  later.input_mtime += 1;
  EXPECT_NE(provenance_xmp(later), provenance_xmp(p));
}

// A setting another stage adds is one more property and one more keyword,
// after the record's own (the last of them here: the compression).
TEST(provenance, an_extra_setting_follows_the_records_own) {
  TProvenance p = sample();
  p.deflate = true;
  p.extra.push_back({"Example", "CMYGXMPL", TValueKind::flag, "True", "a setting of another stage"});
  const std::vector<TProvenanceValue> values = provenance_values(p);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back().name, "cmyg:Example");
  EXPECT_EQ(values.back().keyword, "CMYGXMPL");
  const std::string xmp = provenance_xmp(p);
  EXPECT_LT(xmp.find("<cmyg:Compression>"), xmp.find("<cmyg:Example>True</cmyg:Example>"));
}

// The mosaic plane says so, and records no mode or matrix: none made it.
TEST(provenance, a_mosaic_records_no_mode_or_matrix) {
  TProvenance p = sample();
  p.mosaic = true;
  const std::string xmp = provenance_xmp(p);
  EXPECT_NE(xmp.find("<cmyg:Mosaic>True</cmyg:Mosaic>"), std::string::npos) << xmp;
  EXPECT_NE(xmp.find("<cmyg:Pattern>"), std::string::npos);
  for (const char* left_out : {"cmyg:Interpolation", "cmyg:Matrix"})
    EXPECT_EQ(xmp.find(left_out), std::string::npos) << left_out;
  const std::string summary = provenance_summary(p);
  EXPECT_NE(summary.find("the mosaic plane"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("matrix"), std::string::npos) << summary;
  // An RGB picture's record has neither the flag nor a compression.
  const std::string rgb = provenance_xmp(sample());
  EXPECT_EQ(rgb.find("cmyg:Mosaic"), std::string::npos);
  EXPECT_EQ(rgb.find("cmyg:Compression"), std::string::npos);
  EXPECT_NE(rgb.find("<cmyg:Interpolation>simple</cmyg:Interpolation>"), std::string::npos);
}

}  // namespace
