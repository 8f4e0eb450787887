// The AVI muxer and packer: the first output, the header's stream lists and
// rates, chunk padding, the index, refused frames, and a file read back by
// the landed AVI reader.
#include <gtest/gtest.h>
#include <qv_testing/shell.h>

#include <string>

#include "avi_demux.h"
#include "avimux.h"
#include "diza_codes.h"
#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

std::string Fourcc(const Bytes& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// A whole file as the format conversion's writer places the outputs.
struct AviFile {
  Bytes bytes;
  Bytes index;
  std::vector<uint32_t> statuses;
};

class Avi : public ::testing::Test {
 protected:
  Avi() : h_(IMUX_CreateHandle()) {}
  ~Avi() override { IMUX_DestroyHandle(h_); }

  MX_INPUT_PARAM Video(uint32_t frame_type) {
    MX_INPUT_PARAM p = Desc(7, frame_type);
    p.audio_codec = audio_codec_;
    p.channels = 1;
    p.sample_rate = audio_codec_ == 0x2001 ? 44100 : 8000;
    p.bits_per_sample = audio_codec_ == 0x2001 ? 16 : 8;
    p.bit_rate = 64000;
    p.frame_rate = frame_rate_;
    return p;
  }
  uint32_t Put(uint32_t frame_type, const Bytes& frame) {
    MX_INPUT_PARAM p = Video(frame_type);
    const uint32_t r = Feed(h_, &p, frame);
    file_.statuses.push_back(r);
    const Output o = Take(h_);
    if (o.status == IMUX_OK) file_.bytes.insert(file_.bytes.end(), o.bytes.begin(), o.bytes.end());
    return r;
  }
  void Finish() {
    MX_DATA_INFO d{};
    ASSERT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
    ASSERT_EQ(IMUX_OutputIndex(h_, &d), IMUX_OK);
    file_.index.assign(d.data, d.data + d.length);
    file_.bytes.insert(file_.bytes.end(), file_.index.begin(), file_.index.end());
    ASSERT_EQ(IMUX_UpdateFileHeader(h_, &d), IMUX_OK);
    ASSERT_EQ(d.length, 8204u);
    std::copy(d.data, d.data + d.length, file_.bytes.begin());
  }

  void* h_;
  uint32_t audio_codec_ = 0x7111;
  float frame_rate_ = 25;
  AviFile file_;
};

TEST_F(Avi, FramesBeforeTheFirstIFrameAreRefused) {
  EXPECT_EQ(Put(IMUX_FRAME_P, Nal(0x41, 40)), IMUX_E_PACKER);
  EXPECT_EQ(Put(IMUX_FRAME_AUDIO, Bytes(160, 1)), IMUX_E_PACKER);
  EXPECT_TRUE(file_.bytes.empty());
  const Bytes odd = Nal(0x65, 100);  // 105 bytes
  ASSERT_EQ(Put(IMUX_FRAME_I, odd), IMUX_OK);
  ASSERT_EQ(file_.bytes.size(), 8204 + 8 + odd.size() + 1);
  EXPECT_EQ(Fourcc(file_.bytes, 0), "RIFF");
  EXPECT_EQ(Fourcc(file_.bytes, 8192), "LIST");
  EXPECT_EQ(Fourcc(file_.bytes, 8200), "movi");
  EXPECT_EQ(Fourcc(file_.bytes, 8204), "00dc");
  EXPECT_EQ(Le32At(file_.bytes, 8208), odd.size());
  EXPECT_EQ(file_.bytes.back(), 0);
  // The first header lists no stream yet: JUNK from the avih on.
  EXPECT_EQ(Fourcc(file_.bytes, 88), "JUNK");
  EXPECT_EQ(Le32At(file_.bytes, 92), 8192 - 88 - 8u);
}

TEST_F(Avi, HeaderIndexAndPadding) {
  audio_codec_ = 0x2001;
  const Bytes i0 = Nal(0x65, 100), p1 = Nal(0x41, 31), p2 = Nal(0x41, 40);
  Bytes adts(7 + 21, 0x33);
  adts[0] = 0xFF;
  ASSERT_EQ(Put(IMUX_FRAME_I, i0), IMUX_OK);        // 105: padded
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, adts), IMUX_OK);  // 21 after the ADTS header: padded
  ASSERT_EQ(Put(IMUX_FRAME_P, p1), IMUX_OK);        // 36
  ASSERT_EQ(Put(IMUX_FRAME_B, p2), IMUX_OK);        // 45
  Finish();
  const Bytes& f = file_.bytes;
  EXPECT_EQ(Le32At(f, 4), f.size() - 8);
  // avih: 40000 us per frame, 3 video frames, 2 streams.
  EXPECT_EQ(Fourcc(f, 24), "avih");
  EXPECT_EQ(Le32At(f, 32), 40000u);
  EXPECT_EQ(Le32At(f, 44), 0x910u);
  EXPECT_EQ(Le32At(f, 48), 3u);
  EXPECT_EQ(Le32At(f, 56), 2u);
  EXPECT_EQ(Le32At(f, 64), 320u);
  // Two strl lists of 2048 bytes, then JUNK up to 8192.
  EXPECT_EQ(Fourcc(f, 88), "LIST");
  EXPECT_EQ(Le32At(f, 92), 2040u);
  EXPECT_EQ(Fourcc(f, 100), "strh");
  EXPECT_EQ(Fourcc(f, 108), "vids");
  EXPECT_EQ(Fourcc(f, 112), "H264");
  EXPECT_EQ(Le32At(f, 128), 1u);   // scale
  EXPECT_EQ(Le32At(f, 132), 25u);  // rate
  EXPECT_EQ(Le32At(f, 140), 3u);   // length
  EXPECT_EQ(Fourcc(f, 88 + 2048), "LIST");
  EXPECT_EQ(Fourcc(f, 88 + 2048 + 20), "auds");
  EXPECT_EQ(Le32At(f, 88 + 2048 + 24), 0xFFu);
  EXPECT_EQ(Le32At(f, 88 + 2048 + 40), 1024u);
  EXPECT_EQ(Le32At(f, 88 + 2048 + 44), 44100u);
  // The 25-byte AAC strf is followed by a pad byte: JUNK on an even offset.
  const size_t strf = 88 + 2048 + 12 + 64;
  EXPECT_EQ(Fourcc(f, strf), "strf");
  EXPECT_EQ(Le32At(f, strf + 4), 25u);
  EXPECT_EQ(f[strf + 8 + 18], 0x12);  // AAC LC, 44.1 kHz, mono
  EXPECT_EQ(f[strf + 8 + 19], 0x08);
  EXPECT_EQ(Fourcc(f, strf + 8 + 26), "JUNK");
  EXPECT_EQ(Fourcc(f, 88 + 4096), "JUNK");
  EXPECT_EQ(Le32At(f, 88 + 4096 + 4), 8192 - 88 - 4096 - 8u);
  // movi: chunks with padding; the index offsets count it.
  const Bytes& x = file_.index;
  ASSERT_EQ(x.size(), 8 + 4 * 16u);
  EXPECT_EQ(Fourcc(x, 0), "idx1");
  EXPECT_EQ(Le32At(x, 4), 64u);
  const char* ids[] = {"00dc", "01wb", "00dc", "00dc"};
  const uint32_t flags[] = {0x10, 0x10, 0, 0};
  const uint32_t offsets[] = {4, 4 + 8 + 106, 4 + 8 + 106 + 8 + 22, 4 + 8 + 106 + 8 + 22 + 8 + 36};
  const uint32_t sizes[] = {105, 21, 36, 45};
  const size_t movi = 8200;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Fourcc(x, 8 + 16 * i), ids[i]);
    EXPECT_EQ(Le32At(x, 8 + 16 * i + 4), flags[i]);
    EXPECT_EQ(Le32At(x, 8 + 16 * i + 8), offsets[i]);
    EXPECT_EQ(Le32At(x, 8 + 16 * i + 12), sizes[i]);
    EXPECT_EQ(Fourcc(f, movi + offsets[i]), ids[i]);
    EXPECT_EQ(Le32At(f, movi + offsets[i] + 4), sizes[i]);
  }
  EXPECT_EQ(Bytes(f.begin() + movi + offsets[1] + 8, f.begin() + movi + offsets[1] + 8 + 21),
            Bytes(adts.begin() + 7, adts.end()));
  EXPECT_EQ(Le32At(f, 8196), f.size() - x.size() - 8192 - 8);
  // The header works once.
  MX_DATA_INFO d{};
  EXPECT_EQ(IMUX_UpdateFileHeader(h_, &d), IMUX_E_PACKER);
}

TEST_F(Avi, FractionalRatesUseAMicrosecondScale) {
  frame_rate_ = 29.97f;
  ASSERT_EQ(Put(IMUX_FRAME_I, Nal(0x65, 20)), IMUX_OK);
  Finish();
  const Bytes& f = file_.bytes;
  EXPECT_EQ(Le32At(f, 32), 33366u);
  EXPECT_EQ(Le32At(f, 128), 1000000u);
  EXPECT_NEAR(Le32At(f, 132), 29970030u, 8u);
}

TEST_F(Avi, AudioAndFrameChecks) {
  audio_codec_ = 0x2001;
  ASSERT_EQ(Put(IMUX_FRAME_I, Nal(0x65, 20)), IMUX_OK);
  EXPECT_EQ(Put(IMUX_FRAME_AUDIO, Bytes(5, 0xFF)), IMUX_E_ARGUMENT);
  EXPECT_EQ(Put(IMUX_FRAME_AUDIO, Bytes(7, 0xFF)), IMUX_E_PACKER);  // nothing after the header
  EXPECT_EQ(Put(0x1002, Nal(0x65, 20)), IMUX_E_UNSUPPORTED);
  MX_INPUT_PARAM p = Video(IMUX_FRAME_P);
  Bytes big(2 * 1024 * 1024, 0);
  EXPECT_EQ(Feed(h_, &p, big), IMUX_E_PACKER);  // does not fit the 2 MiB output
  Bytes huge;
  MX_DATA_INFO in{big.data(), 32u * 1024 * 1024 + 1};
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_ARGUMENT);
  // Refused frames left no trace: the next output is the next frame alone.
  ASSERT_EQ(Put(IMUX_FRAME_P, Nal(0x41, 19)), IMUX_OK);
  EXPECT_EQ(file_.bytes.size(), 8204 + 8 + 26u + 8 + 24);
  Finish();
  EXPECT_EQ(file_.index.size(), 8 + 2 * 16u);
}

TEST_F(Avi, AFullIndexRefusesTheChunkWhole) {
  // 196,607 entries fill the 3 MiB index; the next chunk is refused before
  // anything of it is written or counted.
  ASSERT_EQ(Put(IMUX_FRAME_I, Nal(0x65, 3)), IMUX_OK);
  MX_INPUT_PARAM p = Video(IMUX_FRAME_P);
  Bytes small = Nal(0x41, 3);
  MX_DATA_INFO in{small.data(), static_cast<uint32_t>(small.size())};
  for (uint32_t i = 1; i < (AVIMUX_INDEX_SIZE - 8) / 16; ++i) {
    ASSERT_EQ(IMUX_InputData(h_, &p, &in), IMUX_OK) << i;
  }
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_PACKER);
  Finish();
  const uint32_t entries = (AVIMUX_INDEX_SIZE - 8) / 16;
  EXPECT_EQ(file_.index.size(), 8 + 16u * entries);
  EXPECT_EQ(Le32At(file_.bytes, 48), entries);   // avih total frames
  EXPECT_EQ(Le32At(file_.bytes, 140), entries);  // strh length
  // movi: one 8204-byte header's worth of list head, then 8 + 8 bytes per chunk.
  EXPECT_EQ(Le32At(file_.bytes, 8196), 4 + 16u * entries);
}

TEST_F(Avi, ReadBackByTheAviReader) {
  std::vector<Bytes> video, audio;
  for (int i = 0; i < 10; ++i) {
    const Bytes v =
        i % 5 == 0 ? Cat({Nal(0x67, 8), Nal(0x68, 3), Nal(0x65, 100 + i)}) : Nal(0x41, 30 + i);
    ASSERT_EQ(Put(i % 5 == 0 ? IMUX_FRAME_I : IMUX_FRAME_P, v), IMUX_OK);
    video.push_back(v);
    const Bytes a(160, static_cast<uint8_t>(i));
    ASSERT_EQ(Put(IMUX_FRAME_AUDIO, a), IMUX_OK);
    audio.push_back(a);
  }
  Finish();
  qv_testing::ScratchDir dir;
  const std::string path = dir.File("out.avi");
  ASSERT_TRUE(qv_testing::WriteFile(path, std::string(file_.bytes.begin(), file_.bytes.end())));
  // The landed AVI parser core reads it back chunk by chunk.
  _AVIDEMUX_PARAM_ dp{};
  snprintf(dp.file_path, sizeof(dp.file_path), "%s", path.c_str());
  ASSERT_EQ(AVIDEMUX_GetMemSize(&dp), 0u);
  std::vector<uint64_t> instance((dp.instance_size + 7) / 8);
  std::vector<uint8_t> frame(dp.frame_buffer_size);
  dp.instance_memory = instance.data();
  dp.frame_buffer = frame.data();
  void* core = nullptr;
  ASSERT_EQ(AVIDEMUX_Create(&dp, &core), 0u);
  std::vector<Bytes> v_back, a_back;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(AVIDEMUX_Process(&dp, core), 0u);
    const Bytes chunk(dp.frame_buffer, dp.frame_buffer + dp.frame_length);
    if (dp.media_type == DIZA_CODEC_H264) {
      v_back.push_back(chunk);
      EXPECT_EQ(dp.width, 320u);
      EXPECT_EQ(dp.height, 240u);
      EXPECT_EQ(dp.frame_rate, 25u);
    } else {
      EXPECT_EQ(dp.media_type, DIZA_CODEC_G711A);
      a_back.push_back(chunk);
    }
    if (dp.end_flag) break;
  }
  AVIDEMUX_Detroy(core);
  EXPECT_EQ(v_back, video);
  EXPECT_EQ(a_back, audio);
}

}  // namespace
