// The FLV muxer and packer: the first frame only sets up, tags of an I frame
// (sequence header, then the slice), nothing before the parameter sets, the
// AAC sequence header, the file head, the composition time of reordered
// frames, private frames and oversized parameter sets.
#include <gtest/gtest.h>

#include <string>

#include "flvmux.h"
#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

// The bytes promote to int before the shifts, and the shifts bind tighter than the ors, so 00 01
// 0C reads as 268.
uint32_t Be24At(const Bytes& b, size_t at) { return b[at] << 16 | b[at + 1] << 8 | b[at + 2]; }
uint32_t Be32At(const Bytes& b, size_t at) { return Be24At(b, at) << 8 | b[at + 3]; }

// A tag as written: previous tag size, type, time, body.
struct Tag {
  uint32_t previous, type, time;
  Bytes body;
};

// Each step covers 15 + size bytes: four of previous tag size, eleven of tag header, then the
// body. The last three header bytes are stepped over unread. The loop ends once fewer than 15
// bytes are left, so a shorter tail adds no tag and raises no failure here.
std::vector<Tag> Tags(const Bytes& b) {
  std::vector<Tag> tags;
  for (size_t at = 0; at + 15 <= b.size();) {
    Tag t;
    t.previous = Be32At(b, at);
    t.type = b[at + 4];
    const uint32_t size = Be24At(b, at + 5);
    // FLV stores the low 24 bits of the time first and the top eight in the byte after them.
    t.time = Be24At(b, at + 8) | static_cast<uint32_t>(b[at + 11]) << 24;
    EXPECT_LE(at + 15 + size, b.size());
    // EXPECT_LE only records the failure, so this break is what keeps assign from reading past the
    // end of a truncated body.
    if (at + 15 + size > b.size()) break;
    t.body.assign(b.begin() + at + 15, b.begin() + at + 15 + size);
    tags.push_back(t);
    at += 15 + size;
  }
  return tags;
}

class Flv : public ::testing::Test {
 protected:
  Flv() : h_(IMUX_CreateHandle()) {}
  ~Flv() override { IMUX_DestroyHandle(h_); }

  // The codec is read from the fixture at each call, so a test that wants another one sets
  // video_codec_ before its first Put.
  MX_INPUT_PARAM Param(uint32_t frame_type, uint32_t time = 0) {
    MX_INPUT_PARAM p = Desc(IMUX_TARGET_FLV, frame_type);
    p.video_codec = video_codec_;
    p.audio_codec = 0x2001;
    p.channels = 2;
    p.sample_rate = 44100;
    p.bit_rate = 128000;
    p.time_stamp = time;
    return p;
  }
  // The tags of one frame (after the first call, which only sets up).
  Output Put(uint32_t frame_type, const Bytes& frame, uint32_t time = 0,
             uint32_t* status = nullptr) {
    MX_INPUT_PARAM p = Param(frame_type, time);
    // The very first frame is fed twice: one call sets the muxer up and yields nothing, the next
    // muxes the same bytes. Later frames are fed once.
    if (!started_) {
      EXPECT_EQ(Feed(h_, &p, frame), IMUX_OK);
      EXPECT_EQ(Take(h_).status, IMUX_E_STATE);  // nothing yet
      started_ = true;
    }
    const uint32_t r = Feed(h_, &p, frame);
    // The feed result is handed out apart from the output's status, because a frame can be
    // accepted and still produce no output.
    if (status != nullptr) *status = r;
    return Take(h_);
  }

  void* h_;
  bool started_ = false;
  uint32_t video_codec_ = 0x100;
};

// A four-byte start code and seven bytes of NAL unit; the seven comes back as the length at the
// end of seq_head below.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};

TEST_F(Flv, IFrameGivesSequenceHeaderAndSlice) {
  // Nal's last argument picks the three-byte start code here, leaving 1 + 20 = 21 bytes of NAL
  // unit, the length written in slice_head.
  const Bytes idr = Nal(0x65, 20, 3);
  const Output o = Put(IMUX_FRAME_I, Cat({Nal(0x09, 1), Nal(0x06, 5, 3), kSps, kPps, idr}), 40);
  ASSERT_EQ(o.status, IMUX_OK);
  EXPECT_EQ(o.param.key_frame, 1u);
  const std::vector<Tag> tags = Tags(o.bytes);
  ASSERT_EQ(tags.size(), 2u);  // no SEI, no delimiter
  // The first media tag follows the script tag of the file head, so its previous size is that
  // tag's.
  EXPECT_EQ(tags[0].previous, FLVMUX_SCRIPT_TAG_SIZE);
  EXPECT_EQ(tags[0].type, 9u);
  // A key frame with packet type 0 and a zero composition time, then the decoder configuration.
  // Its 42 C0 1E are bytes 5 to 7 of kSps.
  const Bytes seq_head = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 7};
  EXPECT_EQ(Bytes(tags[0].body.begin(), tags[0].body.begin() + 13), seq_head);
  // The previous size counts the eleven header bytes and the body, but not the four-byte size
  // field itself.
  EXPECT_EQ(tags[1].previous, 11 + tags[0].body.size());
  EXPECT_EQ(tags[1].time, 0u);  // the first video tag is the reference
  const Bytes slice_head = {0x17, 1, 0, 0, 0, 0, 0, 0, 21};
  EXPECT_EQ(Bytes(tags[1].body.begin(), tags[1].body.begin() + 9), slice_head);
  EXPECT_EQ(Bytes(tags[1].body.begin() + 9, tags[1].body.end()), Bytes(idr.begin() + 3, idr.end()));
  // A P frame 40 ms later: one tag, no sequence header.
  const Output p = Put(IMUX_FRAME_P, Nal(0x41, 10), 80);
  const std::vector<Tag> more = Tags(p.bytes);
  ASSERT_EQ(more.size(), 1u);
  // Times are relative to the first video tag: 80 - 40 = 40.
  EXPECT_EQ(more[0].time, 40u);
  EXPECT_EQ(more[0].body[0], 0x27);
}

TEST_F(Flv, NothingBeforeParameterSets) {
  uint32_t r = 1;
  EXPECT_EQ(Put(IMUX_FRAME_P, Nal(0x41, 10), 0, &r).status, IMUX_E_STATE);
  EXPECT_EQ(r, IMUX_OK);
  // A key frame alone is not enough: without an SPS and PPS it is accepted but gives no tag
  // either.
  EXPECT_EQ(Put(IMUX_FRAME_I, Nal(0x65, 10), 40, &r).status, IMUX_E_STATE);
  EXPECT_EQ(r, IMUX_OK);
}

TEST_F(Flv, FirstAacFrameHasItsSequenceHeader) {
  // Seven ADTS header bytes and three of payload. The header's own length field says 16 (0x02 <<
  // 3), yet the expected body has 10 - 7 = 3 bytes, so the size follows the length fed in.
  Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21, 0x10, 0x04};
  const Output o = Put(IMUX_FRAME_AUDIO, adts, 20);
  ASSERT_EQ(o.status, IMUX_OK);
  EXPECT_EQ(o.param.data_type, static_cast<uint32_t>(IMUX_DATA_AUDIO));
  ASSERT_GE(o.bytes.size(), 19u);
  const std::vector<Tag> tags = Tags(o.bytes);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].previous, 279u);
  EXPECT_EQ(tags[0].type, 8u);
  // 44100 Hz is index 4, two channels.
  EXPECT_EQ(tags[0].body, (Bytes{0xAF, 0, 0x12, 0x10}));
  EXPECT_EQ(tags[1].body, (Bytes{0xAF, 1, 0x21, 0x10, 0x04}));
  // Shorter than its ADTS header: refused.
  uint32_t r = 0;
  Put(IMUX_FRAME_AUDIO, Bytes(6, 0xFF), 40, &r);
  EXPECT_EQ(r, IMUX_E_ARGUMENT);
}

TEST_F(Flv, HeadRightAfterSetUp) {
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I);
  // Feed is called directly, once, so the head is fetched after set-up alone and before any tag
  // has been output.
  ASSERT_EQ(Feed(h_, &p, Cat({kSps, kPps, Nal(0x65, 4)})), IMUX_OK);
  MX_DATA_INFO d{};
  ASSERT_EQ(IMUX_OutputIndex(h_, &d), IMUX_OK);
  const Bytes head(d.data, d.data + d.length);
  ASSERT_EQ(head.size(), FLVMUX_HEAD_SIZE);
  // Four bytes stand before the FLV signature, which moves every file offset by four. The
  // nine-byte FLV header and a zero previous size follow, so the script tag's type, 18, is at 4 +
  // 9 + 4 = 17.
  const Bytes start = {0, 0, 1, 0x17, 'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0, 18};
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 18), start);
  EXPECT_EQ(Be24At(head, 18), FLVMUX_SCRIPT_TAG_SIZE - 11);
  EXPECT_EQ(std::string(head.begin() + 31, head.begin() + 41), "onMetaData");
  // The head ends with the script data's end marker and no trailing size; the first media tag
  // brings that size along.
  EXPECT_EQ(Bytes(head.end() - 3, head.end()), (Bytes{0, 0, 9}));
}

// Reordered frames: the tag time is the decode time, the composition time
// the signed distance to the presentation time.
TEST_F(Flv, ReorderedFramesCarryCompositionTime) {
  struct Frame {
    uint32_t type, number, shown;
    int32_t cts;
  };
  // In decode order at 40 ms a frame, the P frame is decoded at 40 and shown at 120, hence 80. The
  // B frame is decoded and shown at 80, hence 0.
  const Frame frames[] = {
      {IMUX_FRAME_I, 0, 40, 40}, {IMUX_FRAME_P, 1, 120, 80}, {IMUX_FRAME_B, 2, 80, 0}};
  for (const Frame& f : frames) {
    MX_INPUT_PARAM p = Param(f.type, f.shown);
    p.reorder_depth = 1;
    p.frame_number = f.number;
    const Bytes frame = f.type == IMUX_FRAME_I ? Cat({kSps, kPps, Nal(0x65, 8)}) : Nal(0x41, 8);
    if (!started_) {
      ASSERT_EQ(Feed(h_, &p, frame), IMUX_OK);
      started_ = true;
    }
    ASSERT_EQ(Feed(h_, &p, frame), IMUX_OK);
    const std::vector<Tag> tags = Tags(Take(h_).bytes);
    ASSERT_FALSE(tags.empty());
    const Tag& t = tags.back();
    EXPECT_EQ(t.time, f.number * 40);
    // Moving the 24-bit field up by eight puts its sign bit in bit 31, and the signed shift back
    // extends it: FF FF D8 would read as -40.
    EXPECT_EQ(static_cast<int32_t>(Be24At(t.body, 2) << 8) >> 8, f.cts);
  }
}

TEST_F(Flv, RefusedFramesAndSets) {
  uint32_t r = 0;
  // The set-up call inside Put accepts even this frame; only the second feed, which would mux it,
  // refuses it.
  Put(IMUX_FRAME_PRIVATE, Bytes(16, 1), 0, &r);
  EXPECT_EQ(r, IMUX_E_UNSUPPORTED);  // private data only with capability 3
  Bytes big_sps = kSps;
  // 1030 bytes including the start code, so the set itself is 1026 bytes long.
  big_sps.resize(1030, 0x11);
  Put(IMUX_FRAME_I, Cat({big_sps, kPps, Nal(0x65, 4)}), 0, &r);
  EXPECT_EQ(r, IMUX_E_PACKER);
}

TEST_F(Flv, HevcPpsOf100BytesIsRefused) {
  video_codec_ = 5;
  // The PPS is 1 + 98 = 99 bytes without its start code, the longest accepted; the one with 99
  // payload bytes further down reaches 100 and is refused.
  const Bytes vps = Nal(0x40, 20), sps = Nal(0x42, 30), pps_ok = Nal(0x44, 98);
  uint32_t r = 0;
  Output o = Put(IMUX_FRAME_I, Cat({vps, sps, pps_ok, Nal(0x26, 10)}), 0, &r);
  EXPECT_EQ(r, IMUX_OK);
  const std::vector<Tag> tags = Tags(o.bytes);
  ASSERT_EQ(tags.size(), 2u);
  // The high half marks a key frame and the low half, 12, is the codec id used for HEVC in FLV.
  EXPECT_EQ(tags[0].body[0], 0x1C);
  EXPECT_EQ(tags[1].body[0], 0x1C);
  Put(IMUX_FRAME_I, Cat({vps, sps, Nal(0x44, 99), Nal(0x26, 10)}), 40, &r);
  EXPECT_EQ(r, IMUX_E_PACKER);
}

TEST(FlvPacker, StartCodesAndSampleIndex) {
  const uint8_t three[] = {9, 0, 0, 1, 0x65, 1, 2, 3};
  // The result is the offset of the start code's first byte, not of the NAL unit behind it.
  EXPECT_EQ(search_avc_start_code(three, sizeof(three)), 1);
  const uint8_t none[] = {0, 0, 2, 0, 0, 0, 1};  // the code starts in the last 4 bytes
  EXPECT_EQ(search_avc_start_code(none, sizeof(none)), -1);
  EXPECT_EQ(get_sample_index(48000), 3u);
  EXPECT_EQ(get_sample_index(7350), 12u);
  // A rate that is not in the AAC table falls back to 8, the index of 16000 Hz.
  EXPECT_EQ(get_sample_index(12345), 8u);
  uint32_t size = 0;
  EXPECT_EQ(FLVMUX_GetMemSize(&size, nullptr), FLVMUX_OK);
  EXPECT_EQ(size, 1508u);
}

}  // namespace
