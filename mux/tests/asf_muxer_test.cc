// The ASF muxer and packer in streaming mode: the header's objects and
// sizes, fixed-size data packets and their payloads read back by a small
// walker, audio chunks, the split of large pictures, and the last packet
// handed out after the stream's end.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

struct Payload {
  uint32_t stream;
  bool key;
  uint32_t object;
  uint32_t offset;
  uint32_t object_size;
  uint32_t time;
  Bytes data;
};

// Reads data packets of `size` bytes: every field where the packer puts it,
// the padding length as the bytes after the last payload.
std::vector<Payload> Walk(const Bytes& b, size_t size, size_t* packets) {
  std::vector<Payload> out;
  EXPECT_EQ(b.size() % size, 0u);
  *packets = b.size() / size;
  for (size_t at = 0; at + size <= b.size(); at += size) {
    const uint8_t* p = b.data() + at;
    EXPECT_EQ(Bytes(p, p + 5), (Bytes{0x82, 0, 0, 0x91, 0x5D}));
    const uint32_t padding = p[5] | p[6] << 8;
    const uint32_t count = p[13] & 0x3F;
    EXPECT_EQ(p[13] & 0xC0, 0x80);
    size_t o = 14;
    for (uint32_t i = 0; i < count; ++i) {
      Payload y;
      y.stream = p[o] & 0x7F;
      y.key = (p[o] & 0x80) != 0;
      y.object = p[o + 1];
      y.offset = Le32At(Bytes(p + o + 2, p + o + 6), 0);
      EXPECT_EQ(p[o + 6], 8);
      y.object_size = Le32At(Bytes(p + o + 7, p + o + 11), 0);
      y.time = Le32At(Bytes(p + o + 11, p + o + 15), 0);
      const uint32_t n = p[o + 15] | p[o + 16] << 8;
      y.data.assign(p + o + 17, p + o + 17 + n);
      o += 17 + n;
      out.push_back(y);
    }
    EXPECT_EQ(o + padding, size);
    for (size_t i = o; i < size; ++i) EXPECT_EQ(p[i], 0);
  }
  return out;
}

class Asf : public ::testing::Test {
 protected:
  Asf() : h_(IMUX_CreateHandle()) {}
  ~Asf() override { IMUX_DestroyHandle(h_); }

  MX_INPUT_PARAM Param(uint32_t frame_type) {
    MX_INPUT_PARAM p = Desc(6, frame_type);
    p.pack_size = pack_size_;
    p.audio_codec = audio_;
    p.channels = 1;
    p.sample_rate = 8000;
    p.bits_per_sample = 8;
    p.bit_rate = 64000;
    if (frame_type == IMUX_FRAME_AUDIO) p.frame_interval = 20;
    return p;
  }
  // Feeds a frame and appends what it gave to `stream_`.
  uint32_t Put(uint32_t frame_type, const Bytes& frame) {
    MX_INPUT_PARAM p = Param(frame_type);
    const uint32_t r = Feed(h_, &p, frame);
    if (r == IMUX_OK) Drain();
    return r;
  }
  void Drain() {
    const Output o = Take(h_);
    ASSERT_EQ(o.status, IMUX_OK);
    outputs_.push_back(o);
    stream_.insert(stream_.end(), o.bytes.begin(), o.bytes.end());
  }

  void* h_;
  uint32_t pack_size_ = 4096;
  uint32_t audio_ = 0x7111;
  Bytes stream_;
  std::vector<Output> outputs_;
};

TEST_F(Asf, HeaderObjectsAndSizes) {
  for (uint32_t audio : {0x7111u, 0u}) {
    SCOPED_TRACE(audio);
    IMUX_DestroyHandle(h_);
    h_ = IMUX_CreateHandle();
    stream_.clear();
    audio_ = audio;
    ASSERT_EQ(Put(IMUX_FRAME_I, Nal(0x65, 100)), IMUX_OK);
    const size_t header = audio != 0 ? 463 : 359;
    ASSERT_EQ(stream_.size(), header);  // the frame's packet is still open
    // Header Object: size, count, reserved 1 and 2.
    EXPECT_EQ(stream_[0], 0x30);
    EXPECT_EQ(Le32At(stream_, 16), header - 50);
    EXPECT_EQ(Le32At(stream_, 24), audio != 0 ? 4u : 3u);
    EXPECT_EQ(stream_[28], 1);
    EXPECT_EQ(stream_[29], 2);
    // File properties: file size, packet count 0, broadcast, packet sizes, rate.
    EXPECT_EQ(Le32At(stream_, 30 + 16), 104u);
    EXPECT_EQ(Le32At(stream_, 30 + 40), header);
    EXPECT_EQ(Le32At(stream_, 30 + 56), 0u);
    EXPECT_EQ(Le32At(stream_, 30 + 88), 1u);
    EXPECT_EQ(Le32At(stream_, 30 + 92), 4096u);
    EXPECT_EQ(Le32At(stream_, 30 + 96), 4096u);
    EXPECT_EQ(Le32At(stream_, 30 + 100), 4096000u);
    EXPECT_EQ(Le32At(stream_, 134 + 16), 46u);  // header extension
    // Video stream properties: stream 1, 320x240, "H264".
    const size_t v = 180;
    EXPECT_EQ(Le32At(stream_, v + 16), 129u);
    EXPECT_EQ(Le16At(stream_, v + 72), 1u);
    EXPECT_EQ(Le32At(stream_, v + 78), 320u);
    EXPECT_EQ(Le32At(stream_, v + 82), 240u);
    EXPECT_EQ(std::string(stream_.begin() + v + 89 + 16, stream_.begin() + v + 89 + 20), "H264");
    if (audio != 0) {
      const size_t a = v + 129;
      EXPECT_EQ(Le32At(stream_, a + 16), 104u);
      EXPECT_EQ(Le16At(stream_, a + 72), 2u);
      EXPECT_EQ(Le16At(stream_, a + 78), 6u);  // A-law
      EXPECT_EQ(Le32At(stream_, a + 82), 8000u);
      EXPECT_EQ(Le32At(stream_, a + 86), 8000u);
    }
    EXPECT_EQ(stream_[header - 50], 0x36);  // Data Object
    EXPECT_EQ(Le32At(stream_, header - 50 + 16), 50u);
    EXPECT_EQ(Le16At(stream_, header - 2), 0x0101u);
    MX_DATA_INFO d{};
    EXPECT_EQ(IMUX_OutputIndex(h_, &d), IMUX_OK);
    EXPECT_EQ(d.length, 0u);
    EXPECT_EQ(IMUX_UpdateFileHeader(h_, &d), IMUX_E_UNSUPPORTED);
  }
}

TEST_F(Asf, AnAudioOnlyStreamStillAnnouncesVideo) {
  MX_INPUT_PARAM p = Param(IMUX_FRAME_AUDIO);
  p.video_codec = 0x100;
  ASSERT_EQ(Feed(h_, &p, Bytes(160, 0xD5)), IMUX_OK);
  Drain();
  ASSERT_EQ(stream_.size(), 463u);
  EXPECT_EQ(Le16At(stream_, 180 + 72), 1u);
}

TEST_F(Asf, PacketsCarryEveryFrameToTheLast) {
  for (uint32_t size : {4096u, 1400u, 128u}) {
    SCOPED_TRACE(size);
    IMUX_DestroyHandle(h_);
    h_ = IMUX_CreateHandle();
    stream_.clear();
    outputs_.clear();
    pack_size_ = size;
    std::vector<Bytes> video, audio;
    for (int i = 0; i < 12; ++i) {
      video.push_back(Nal(i % 4 == 0 ? 0x65 : 0x41, i % 3 == 0 ? 9000 : 300 + i * 37));
      ASSERT_EQ(Put(i % 4 == 0 ? IMUX_FRAME_I : IMUX_FRAME_P, video.back()), IMUX_OK);
      for (int k = 0; k < 2; ++k) {
        // 250 bytes: at S = 128 two chunks of 97 and a rest, each an object.
        audio.push_back(Bytes(250, static_cast<uint8_t>(i * 2 + k)));
        ASSERT_EQ(Put(IMUX_FRAME_AUDIO, audio.back()), IMUX_OK);
      }
    }
    // A frame of a kind ASF does not carry.
    EXPECT_EQ(Put(IMUX_FRAME_PRIVATE, Bytes(10, 1)), IMUX_E_PACKER);
    const size_t header = 463;
    const size_t before_end = stream_.size();
    ASSERT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
    Drain();
    EXPECT_EQ(stream_.size(), before_end + size);  // the last packet
    size_t packets = 0;
    const auto payloads = Walk(Bytes(stream_.begin() + header, stream_.end()), size, &packets);
    // Media objects put back together from their payloads.
    std::map<std::pair<uint32_t, uint32_t>, Bytes> objects;
    std::vector<std::pair<uint32_t, uint32_t>> order;
    std::vector<uint32_t> video_times;
    for (const Payload& y : payloads) {
      auto key = std::make_pair(y.stream, y.object);
      Bytes& o = objects[key];
      if (o.empty()) {
        order.push_back(key);
        if (y.stream == 1) video_times.push_back(y.time);
      }
      EXPECT_EQ(y.offset, o.size());
      o.insert(o.end(), y.data.begin(), y.data.end());
      if (y.stream == 1) {
        EXPECT_EQ(y.key, (y.object - 1) % 4 == 0) << y.object;
      }
    }
    std::vector<Bytes> back_video, back_audio;
    for (const auto& key : order)
      (key.first == 1 ? back_video : back_audio).push_back(objects[key]);
    if (size >= 250 + 31) {
      EXPECT_EQ(back_audio, audio);
    } else {
      // Chunks of S - 31 bytes, each an object of its own.
      Bytes all, fed;
      for (const Bytes& b : back_audio) all.insert(all.end(), b.begin(), b.end());
      for (const Bytes& b : audio) fed.insert(fed.end(), b.begin(), b.end());
      EXPECT_EQ(all, fed);
      ASSERT_EQ(back_audio.size(), 3u * audio.size());
      EXPECT_EQ(back_audio[0].size(), 97u);
      EXPECT_EQ(back_audio[1].size(), 97u);
      EXPECT_EQ(back_audio[2].size(), 56u);
    }
    EXPECT_EQ(back_video, video);
    ASSERT_EQ(video_times.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(video_times[i], i * 40);
  }
}

TEST_F(Asf, AudioFillsAPacketOnlyWhenItFitsWhole) {
  // A picture that leaves exactly 177 bytes free: S - 14 - 17 - n = 177.
  const uint32_t n = 4096 - 14 - 17 - 177;
  ASSERT_EQ(Put(IMUX_FRAME_I, Nal(0x65, n - 5)), IMUX_OK);
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Bytes(160, 1)), IMUX_OK);
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Bytes(160, 2)), IMUX_OK);  // does not fit: the packet closes
  ASSERT_EQ(stream_.size(), 463u + 4096);
  size_t packets = 0;
  const auto payloads = Walk(Bytes(stream_.begin() + 463, stream_.end()), 4096, &packets);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1].data, Bytes(160, 1));
}

TEST_F(Asf, RefusedInput) {
  uint8_t byte = 0;
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I);
  MX_DATA_INFO in{&byte, 0};
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_ARGUMENT);
  p.video_codec = 5;  // H.265 is not carried in ASF
  in.length = 1;
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_UNSUPPORTED);
  p = Param(IMUX_FRAME_I);
  p.pack_size = 127;
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);  // the handle ignores the muxers' answers
  p.pack_size = 4096;
  in.length = 32u * 1024 * 1024 + 1;
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_ARGUMENT);
  EXPECT_EQ(Put(IMUX_FRAME_I, Nal(0x65, 100)), IMUX_OK);
  p.frame_interval = -1;
  in.length = 1;
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_PACKER);
}

}  // namespace
