// Payload encryption: the clear prefix of each codec, how much of a unit is
// encrypted, the 3-round cipher against the published FIPS-197 trace, the
// standard ciphers against openssl, and both kernels bit-identical.
#include "mx_encrypt.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <algorithm>
#include <string>

#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

Bytes Key(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Runs the body once with the table kernel and, where the CPU has it, once
// with AES-NI.
template <typename F>
void BothKernels(F body) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "table kernel" : "chosen kernel");
    qv::mux::MxAesForcePlain(plain);
    body();
  }
  qv::mux::MxAesForcePlain(false);
}

MX_FRAME_INFO OnePiece(Bytes* b) {
  MX_FRAME_INFO info{};
  info.count = 1;
  info.pieces[0].data = b->data();
  info.pieces[0].length = static_cast<uint32_t>(b->size());
  return info;
}

TEST(MxAes, ThreeRoundBlockMatchesTheFipsTrace) {
  // FIPS-197 Appendix C.1: round[3].s_row xor round[3].k_sch, i.e. the
  // cipher stopped after round 3 with a last round without MixColumns.
  BothKernels([] {
    const Bytes key = Key(16);
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0x11 * i);
    MX_AES_KEY k;
    MxAesEnc128R3KeyChange(key.data(), &k);
    EXPECT_EQ(k.rounds, 3u);
    MxAesEnc128R3EncData(block, &k);
    EXPECT_EQ(Hex(block, 16), "8d2656262eb632cc3b3ec75fc430b16c");
  });
}

TEST(MxAes, StandardCiphersMatchOpenssl) {
  QV_REQUIRE_PROGRAM("openssl");
  qv_testing::ScratchDir dir;
  Bytes plain(4096 + 16);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const uint32_t bits : {128u, 192u, 256u}) {
    SCOPED_TRACE(bits);
    Bytes key(bits / 8);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    const std::string in = dir.File("in.bin"), out = dir.File("out.bin");
    ASSERT_TRUE(qv_testing::WriteFile(in, std::string(plain.begin(), plain.end())));
    const auto r =
        qv_testing::RunShell("openssl enc -aes-" + std::to_string(bits) + "-ecb -nopad -K " +
                             Hex(key.data(), key.size()) + " -in " + in + " -out " + out + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string expected = qv_testing::ReadFile(out);
    BothKernels([&] {
      Bytes b = plain;
      MX_AES_KEY k;
      MxAesEncCommonKeyChange(key.data(), bits, &k);
      qv::mux::MxAesEncryptBlocks(b.data(), static_cast<uint32_t>(b.size() / 16), &k);
      EXPECT_EQ(std::string(b.begin(), b.end()), expected);
    });
  }
}

TEST(MxAes, ClearPrefixAndEncryptedSpanPerCodec) {
  // An MJPEG picture: SOI, a 4-byte APP0 segment, SOS with length 8, scan data.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x08};
  jpeg.insert(jpeg.end(), 6, 0x11);  // rest of the scan header
  jpeg.insert(jpeg.end(), 40, 0x5A);
  const uint32_t jpeg_scan = 8 + 2 + 8;
  // A scan header that claims more than the picture holds.
  Bytes bad_jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0xFF, 0xF0};
  bad_jpeg.insert(bad_jpeg.end(), 40, 0x5A);
  Bytes adts(7 + 12, 0x33);
  adts[0] = 0xFF;
  adts[1] = 0xF1;
  Bytes big = Nal(0x65, 10000 - 5);
  struct Case {
    const char* name;
    uint32_t video, audio, kind, type;
    Bytes piece;
    uint32_t first_changed, changed;  // bytes encrypted from first_changed on
  };
  const Case cases[] = {
      {"h264 idr, 4-byte code, 3 rounds", 0x100, 0, 1, 1, Nal(0x65, 100), 4, 16},
      {"h264 idr, 3-byte code, aes-128", 0x100, 0, 1, 2, Nal(0x65, 100, 3), 3, 96},
      // The demux library decrypts H.265 in a program stream from byte 6
      // behind either start code; RTP carries no start code and its
      // receiver begins two bytes after the header.
      {"h265 slice, 3-byte code", 5, 0, 1, 2, Cat({Nal(0x02, 60, 3)}), 6, 48},
      {"h265 slice, 4-byte code", 5, 0, 1, 1, Cat({Nal(0x26, 60)}), 6, 16},
      {"h265 slice, 3-byte code, rtp", 5, 0, MX_KIND_VIDEO_BARE, 2, Cat({Nal(0x02, 60, 3)}), 5, 48},
      {"h265 slice, 4-byte code, rtp", 5, 0, MX_KIND_VIDEO_BARE, 1, Cat({Nal(0x26, 60)}), 6, 16},
      {"10,000-byte unit, aes-256", 0x100, 0, 1, 4, big, 4, 4096},
      {"adts 7 + 12", 0, 0x2001, 2, 2, adts, 7, 0},
      {"mpeg-4", 3, 0, 1, 2, Cat({Bytes{0, 0, 1, 0xB6}, Bytes(37, 0x44)}), 3, 32},
      {"mjpeg to the scan data", 4, 0, 1, 2, jpeg, jpeg_scan, 32},
      {"mjpeg scan header past the end", 4, 0, 1, 2, bad_jpeg, 0, 0},
      {"g.711: no prefix", 0, 0x7111, 2, 2, Bytes(40, 0x55), 0, 32},
  };
  const Bytes key = Key(32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BothKernels([&] {
      MX_INPUT_PARAM p = Desc(IMUX_TARGET_PS);
      p.video_codec = c.video;
      p.audio_codec = c.audio;
      p.encrypt_type = c.type;
      Bytes b = c.piece;
      MX_FRAME_INFO info = OnePiece(&b);
      const uint32_t r = c.type == 1 ? MxAesEnc128R3(&p, &info, key.data(), 32, c.kind)
                                     : MxAesEncCommon(&p, &info, key.data(), 32, c.kind);
      ASSERT_EQ(r, IMUX_OK);
      if (c.changed == 0) {
        if (MxIsSupportEnc(&p, c.kind) == 1 && c.first_changed != 0 && c.first_changed < b.size()) {
          EXPECT_EQ(info.pieces[0].first_encrypted, c.piece[c.first_changed]);
        }
        EXPECT_EQ(b, c.piece);  // nothing touched
        return;
      }
      EXPECT_EQ(MxIsSupportEnc(&p, c.kind), 1u);
      EXPECT_EQ(MxGetEncSkipLen(&p, c.kind, c.piece.data(), static_cast<uint32_t>(b.size())),
                c.first_changed);
      // The saved byte is the clear one (for H.264 the NAL header).
      EXPECT_EQ(info.pieces[0].first_encrypted, c.piece[c.first_changed]);
      for (size_t i = 0; i < b.size(); ++i) {
        const bool inside = i >= c.first_changed && i < c.first_changed + c.changed;
        if (!inside) {
          ASSERT_EQ(b[i], c.piece[i]) << "byte " << i << " changed";
        }
      }
      // Any block left unchanged by a cipher would be a near-impossible
      // coincidence: every encrypted block differs.
      for (uint32_t blk = 0; blk < c.changed / 16; ++blk) {
        const size_t at = c.first_changed + 16 * blk;
        EXPECT_FALSE(std::equal(b.begin() + at, b.begin() + at + 16, c.piece.begin() + at))
            << "block " << blk;
      }
    });
  }
}

TEST(MxAes, SupportAndKeyLengths) {
  MX_INPUT_PARAM p = Desc(IMUX_TARGET_PS);
  for (const uint32_t codec : {1u, 3u, 4u, 5u, 0x100u}) {
    p.video_codec = codec;
    EXPECT_EQ(MxIsSupportEnc(&p, MX_KIND_VIDEO), 1u) << codec;
  }
  p.video_codec = 2;
  EXPECT_EQ(MxIsSupportEnc(&p, MX_KIND_VIDEO), 0u);
  EXPECT_EQ(MxIsSupportEnc(&p, MX_KIND_AUDIO), 1u);
  EXPECT_EQ(MxIsSupportEnc(&p, MX_KIND_PRIVATE), 0u);

  // A key shorter than the cipher needs is refused before anything changes.
  p.video_codec = 0x100;
  const Bytes key = Key(32);
  Bytes b = Nal(0x65, 100);
  const Bytes before = b;
  MX_FRAME_INFO info = OnePiece(&b);
  p.encrypt_type = 4;
  EXPECT_EQ(MxAesEncCommon(&p, &info, key.data(), 16, MX_KIND_VIDEO), IMUX_E_ARGUMENT);
  p.encrypt_type = 3;
  EXPECT_EQ(MxAesEncCommon(&p, &info, key.data(), 16, MX_KIND_VIDEO), IMUX_E_ARGUMENT);
  p.encrypt_type = 1;
  EXPECT_EQ(MxAesEnc128R3(&p, &info, key.data(), 8, MX_KIND_VIDEO), IMUX_E_ARGUMENT);
  p.encrypt_type = 5;
  EXPECT_EQ(MxAesEncCommon(&p, &info, key.data(), 32, MX_KIND_VIDEO), IMUX_E_UNSUPPORTED);
  EXPECT_EQ(MxAesEncCommon(nullptr, &info, key.data(), 32, MX_KIND_VIDEO), IMUX_E_ARGUMENT);
  EXPECT_EQ(b, before);
  EXPECT_EQ(MXGetMjpegDataPos(b.data(), 3), 0u);
}

TEST(MxAes, KernelsAgreeOnEveryRoundCount) {
  if (!qv::mux::MxCpuHasAesNi()) GTEST_SKIP() << "no AES-NI on this CPU";
  Bytes data(16 * 37);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 1);
  const Bytes key = Key(32);
  for (const uint32_t bits : {0u, 128u, 192u, 256u}) {
    MX_AES_KEY k;
    if (bits == 0) {
      MxAesEnc128R3KeyChange(key.data(), &k);
    } else {
      MxAesEncCommonKeyChange(key.data(), bits, &k);
    }
    Bytes a = data, b = data;
    qv::mux::MxAesEncryptBlocksPlain(a.data(), 37, &k);
    qv::mux::MxAesEncryptBlocksNi(b.data(), 37, &k);
    EXPECT_EQ(a, b) << bits;
  }
}

}  // namespace
