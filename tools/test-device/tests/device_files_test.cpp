// The test device's files: the identity file (format, 0600, written through FILE.new and a
// rename, refusals of damaged files) and the decoded pictures as PNG and raw I420.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "lumaro/test_device/identity_file.h"
#include "lumaro/test_device/picture_files.h"

namespace lumaro::test_device {
namespace {

namespace fs = std::filesystem;

// Gives a test a folder of its own and removes it with its contents when the test returns,
// including the early return of a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. The path then copies the name out of it.
    char tmpl[] = "/tmp/lm-test-device-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  // Drops the file type bits and keeps the permissions: a regular file's 0100600 becomes 0600. If
  // stat failed, the zeroed struct gives 0.
  return st.st_mode & 0777;
}

void expect_same(const DeviceIdentity& a, const DeviceIdentity& b) {
  // Compared through equals inside EXPECT_TRUE, so a failure does not print the private key.
  EXPECT_TRUE(a.keys.private_key.equals(b.keys.private_key.view()));
  EXPECT_EQ(a.keys.public_key, b.keys.public_key);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.name, b.name);
}

// --- Identity file -------------------------------------------------------------------------------

TEST(IdentityFile, IsMadeOnceAndReadBackWithTheHostAfterPairing) {
  TempDir dir;
  const fs::path file = dir.path() / "id.bin";
  auto made = load_or_create_identity(file, "Bench Tab");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->identity.name, "Bench Tab");
  EXPECT_FALSE(made->host.has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  // The temporary name must be gone: the rename moves it to the final name and leaves no second
  // copy.
  EXPECT_FALSE(fs::exists(dir.path() / "id.bin.new"));

  // A second run finds it (the name given is only for a file made now).
  auto again = load_or_create_identity(file, "Other");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  expect_same(again->identity, made->identity);
  // Comparing with the first run shows that nothing changed; this shows that the two halves of the
  // loaded key pair belong together.
  EXPECT_EQ(again->identity.keys.public_key, transport::public_key_of(again->identity.keys.private_key));

  const transport::PublicKey host = transport::KeyPair::generate().public_key;
  again->host = host;
  // Pairing is stored by writing the whole identity again with the host added, so the keys, id and
  // name must come through unchanged.
  ASSERT_TRUE(write_identity_file(file, *again).has_value());
  auto paired = read_identity_file(file);
  ASSERT_TRUE(paired.has_value()) << paired.error().text();
  expect_same(paired->identity, made->identity);
  EXPECT_EQ(paired->host, host);
  // The file holds exactly the text made from what was read, so reading and writing again loses
  // nothing.
  EXPECT_EQ(read_text(file), identity_file_text(*paired));
  // The line breaks on both sides make sure that the host key stands on a line of its own.
  EXPECT_NE(read_text(file).find("\nhost " + transport::hex_key(host) + "\n"), std::string::npos);
}

TEST(IdentityFile, IsReplacedByARenameOfA0600NewFile) {
  TempDir dir;
  const fs::path file = dir.path() / "id.bin";
  const fs::path temp = dir.path() / "id.bin.new";
  const StoredIdentity first{DeviceIdentity::generate("One"), std::nullopt};
  ASSERT_TRUE(write_identity_file(file, first).has_value());
  ::chmod(file.c_str(), 0644);
  // A second name for the old file: an in-place write would change what it shows.
  fs::create_hard_link(file, dir.path() / "old");
  // A left-over temporary file, readable by others, with other content.
  { std::ofstream(temp) << "left over from a crash\n"; }
  ::chmod(temp.c_str(), 0644);

  const StoredIdentity second{DeviceIdentity::generate("Two"), transport::KeyPair::generate().public_key};
  ASSERT_TRUE(write_identity_file(file, second).has_value());
  // The new content is under the real name, while the hard link still shows the old one. That is
  // possible only if the name now points to another file. The mode is 0600 although both the
  // replaced file and the left-over one were 0644, so it is taken from neither.
  EXPECT_EQ(read_text(file), identity_file_text(second));
  EXPECT_EQ(read_text(dir.path() / "old"), identity_file_text(first));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  // Into a folder that does not exist: an error, nothing made.
  auto failed = write_identity_file(dir.path() / "missing" / "id.bin", second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("missing/id.bin"), std::string::npos) << failed.error().text();
  auto unreadable = load_or_create_identity(dir.path() / "missing" / "id.bin", "Three");
  EXPECT_FALSE(unreadable.has_value());
}

TEST(IdentityFile, RefusesDamagedFiles) {
  // 64 hexadecimal digits stand for 32 bytes.
  const std::string key(64, 'a');
  const std::string good_rest = "key " + key + "\nid 0123456789abcdef\nname Tab\n";
  const std::string head = "lumaro-test-device identity 1\n";
  // The undamaged text must parse first, otherwise the cases below could fail for a reason they
  // share and not for the one change each makes.
  ASSERT_TRUE(parse_identity_file(head + good_rest).has_value());
  struct Case {
    std::string text;
    std::string error;
  };
  // The last case has a complete 64-digit host key and lacks just the final line break. It is
  // refused because a text without that break may have been cut off anywhere in its last line.
  const Case cases[] = {
      {"", "not a test device identity"},
      {"lumaro-test-device identity 2\n" + good_rest, "not a test device identity"},
      {head + "key " + key + "\nid 0123456789abcdef\n", "key, id or name is missing"},
      {head + "key abc\nid 0123456789abcdef\nname Tab\n", "the key is not 64 hexadecimal digits"},
      {head + "key " + key + "\nid 0123\nname Tab\n", "the id is not 16 hexadecimal digits"},
      {head + "key " + key + "\nid 0123456789abcdeg\nname Tab\n", "the id is not 16 hexadecimal digits"},
      {head + good_rest + "host 12\n", "the host key is not 64 hexadecimal digits"},
      {head + good_rest + "name Pad\n", "\"name\" appears twice"},
      {head + good_rest + "colour blue\n", "unknown line \"colour blue\""},
      {head + good_rest + "host " + key, "the last line is cut"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_identity_file(c.text);
    // ASSERT and not EXPECT, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

// --- Pictures ------------------------------------------------------------------------------------

// A 3x3 picture (odd sides: the last chroma sample covers one column and row) of known colours.
DecodedPicture sample_picture(PictureLayout layout) {
  DecodedPicture p;
  p.width = 3;
  p.height = 3;
  p.layout = layout;
  // Three rows of three. The first two rows are the same, so a difference between them in the
  // output comes from chroma.
  p.luma = {16, 235, 81, 16, 235, 81, 145, 41, 210};
  // Chroma samples (2x2): neutral, red / blue-ish, red.
  const std::uint8_t u[] = {128, 90, 240, 90};
  const std::uint8_t v[] = {128, 240, 110, 240};
  // NV12 keeps each U next to its V, which gives 128,128, 90,240, 240,110, 90,240. The planar
  // layout below has the four U values first and then the four V values. Both are 8 bytes, as 3
  // pixels a side round up to 2 chroma samples.
  for (int i = 0; i < 4; ++i) {
    if (layout == PictureLayout::Nv12) {
      p.chroma.push_back(u[i]);
      p.chroma.push_back(v[i]);
    }
  }
  if (layout == PictureLayout::Planar420) {
    p.chroma.assign(u, u + 4);
    p.chroma.insert(p.chroma.end(), v, v + 4);
  }
  return p;
}

TEST(PictureFiles, ConvertsBothLayoutsToTheSameRgbAndI420) {
  const DecodedPicture planar = sample_picture(PictureLayout::Planar420);
  const DecodedPicture nv12 = sample_picture(PictureLayout::Nv12);
  const base::Bytes rgb = picture_rgb(planar);
  EXPECT_EQ(picture_rgb(nv12), rgb);
  ASSERT_EQ(rgb.size(), 27u);
  struct Pixel {
    std::size_t x, y;
    std::uint8_t r, g, b;
  };
  // Limited-range black and white, BT.601 red; the odd last column and row take the last
  // chroma sample.
  const Pixel pixels[] = {{0, 0, 0, 0, 0}, {1, 0, 255, 255, 255}, {2, 0, 255, 0, 0}, {2, 1, 255, 0, 0},
                          {2, 2, 255, 149, 149}};
  // Worked example for pixel 2,2: luma 210 with chroma sample 1,1, which is U 90 and V 240. Scaled
  // luma is 1.164 * 194 = 226. Red is 226 + 1.596 * 112, about 405, and is clamped to 255. Green
  // is 226 + 15 - 91, about 149, and blue is 226 - 77, also about 149. The tolerance of 2 leaves
  // room for integer rounding.
  for (const auto& p : pixels) {
    const std::uint8_t* px = &rgb[(p.y * 3 + p.x) * 3];
    EXPECT_NEAR(px[0], p.r, 2) << p.x << "," << p.y;
    EXPECT_NEAR(px[1], p.g, 2) << p.x << "," << p.y;
    EXPECT_NEAR(px[2], p.b, 2) << p.x << "," << p.y;
  }
  const base::Bytes i420 = picture_i420(planar);
  EXPECT_EQ(picture_i420(nv12), i420);
  const base::Bytes expected_chroma{128, 90, 240, 90, 128, 240, 110, 240};
  // Skips the 9 luma bytes. What follows is the U plane and then the V plane, so the NV12 input
  // must have been taken apart to match.
  EXPECT_EQ(base::Bytes(i420.begin() + 9, i420.end()), expected_chroma);
}

TEST(PictureFiles, APngDecodesToTheSamePixelsWithCheckedCrcs) {
  const std::uint32_t w = 37, h = 5;
  base::Bytes rgb(w * h * 3);
  // The values wrap at 256 and neighbouring bytes differ, so swapped channels or shifted rows
  // would show.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  const base::Bytes png = encode_png(w, h, rgb);
  const base::Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk: 4 for the length, 4 for the
  // type, 13 of data and 4 for the CRC. The type therefore starts at byte 12.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(base::Bytes(png.begin(), png.begin() + 8), signature);
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) GTEST_SKIP() << "libavcodec has no PNG decoder";
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // The first flag has the decoder verify checksums, the second turns a mismatch into an error.
  // Without them the damaged file below might still decode.
  ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  av_log_set_level(AV_LOG_QUIET);  // the damaged file below is reported
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The packet only points at the bytes held by the vector, which must stay alive while the
  // decoder is given them.
  packet->data = const_cast<std::uint8_t*>(png.data());
  packet->size = static_cast<int>(png.size());
  ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
  ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
  EXPECT_EQ(frame->width, static_cast<int>(w));
  EXPECT_EQ(frame->height, static_cast<int>(h));
  ASSERT_EQ(frame->format, AV_PIX_FMT_RGB24);
  base::Bytes decoded;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are copied one by one because linesize may include padding beyond the 37 * 3 = 111
    // bytes of pixels.
    const std::uint8_t* row = frame->data[0] + y * frame->linesize[0];
    decoded.insert(decoded.end(), row, row + w * 3);
  }
  EXPECT_EQ(decoded, rgb);

  // One flipped bit inside the image data fails the CRC check.
  base::Bytes damaged = png;
  // IHDR ends at byte 33, and the length and type of the next chunk take 8 more, so its data
  // begins at byte 41 and byte 45 lies within it.
  damaged[45] ^= 0x01;
  packet->data = damaged.data();
  packet->size = static_cast<int>(damaged.size());
  const int sent = avcodec_send_packet(ctx, packet);
  // The decoder may report the error on taking the packet or only when asked for the picture, so
  // either counts.
  EXPECT_TRUE(sent < 0 || avcodec_receive_frame(ctx, frame) < 0);
  av_frame_free(&frame);
  // The bytes belong to the vector, so the packet lets go of them before it is freed.
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace lumaro::test_device
