// The MP4 muxer through the handle: times of audio around the first I
// frame, signed composition offsets of reordered video, AAC headers, the
// index buffer's growth, the reserved area running full, capabilities,
// fragment indexes through the detail callback, and the next file after the
// index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_boxes.h"
#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

// Unit sizes count the one-byte header and the four-byte start code, so the default frame is 17 +
// 9 + 205 = 231 bytes.
Bytes Idr(size_t body = 200) { return Cat({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, body)}); }
Bytes Slice(size_t body = 100) { return Nal(0x41, body); }
// Builds one ADTS frame whose length field counts the header too. Byte 4 takes the length from bit
// 3 up and byte 5 its low three bits: a payload of 20 gives 27, so the bytes are 0x03 and 0x7F.
// The two top bits of the 13-bit field live in byte 3, which is fixed here, so the whole frame has
// to stay below 2048 bytes.
Bytes Adts(size_t payload, bool crc = false) {
  const size_t length = payload + (crc ? 9 : 7);
  Bytes b = {
      0xFF, static_cast<uint8_t>(crc ? 0xF0 : 0xF1), 0x4C,
      0x80, static_cast<uint8_t>(length >> 3),       static_cast<uint8_t>((length & 7) << 5 | 0x1F),
      0xFC};
  if (crc) b.insert(b.end(), {0xAB, 0xCD});
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(0x30 + i));
  return b;
}

class Mp4 : public ::testing::Test {
 protected:
  Mp4() : h_(IMUX_CreateHandle()) {}
  ~Mp4() override { IMUX_DestroyHandle(h_); }

  // Takes the stream description from the fixture's members, so a test that wants another target,
  // codec or reserved size sets them before its first Put.
  MX_INPUT_PARAM Frame(uint32_t frame_type, uint32_t time) {
    MX_INPUT_PARAM p = Desc(target_, frame_type);
    p.audio_codec = audio_codec_;
    p.channels = 1;
    p.sample_rate = 48000;
    p.bits_per_sample = 16;
    p.pack_size = pack_size_;
    p.time_stamp = time;
    return p;
  }
  // Feeds one frame and collects its output. With `custom` the type and time arguments go unused.
  // The output is taken even after a refusal, but media_ and last_ change only when both calls
  // succeed, so media_ stays the exact byte sequence of the accepted frames. The status returned
  // is that of the feed.
  uint32_t Put(uint32_t frame_type, const Bytes& data, uint32_t time,
               MX_INPUT_PARAM* custom = nullptr) {
    MX_INPUT_PARAM p = custom != nullptr ? *custom : Frame(frame_type, time);
    const uint32_t r = Feed(h_, &p, data);
    const Output o = Take(h_);
    if (r == IMUX_OK && o.status == IMUX_OK) {
      media_.insert(media_.end(), o.bytes.begin(), o.bytes.end());
      last_ = o;
    }
    return r;
  }
  Bytes Index(uint32_t* status = nullptr) {
    MX_DATA_INFO d{};
    const uint32_t r = IMUX_OutputIndex(h_, &d);
    if (status != nullptr) *status = r;
    return r == IMUX_OK ? Bytes(d.data, d.data + d.length) : Bytes();
  }

  void* h_;
  uint32_t target_ = IMUX_TARGET_MP4_INDEX_FIRST;
  uint32_t audio_codec_ = 0x2001;
  uint32_t pack_size_ = 0;
  Bytes media_;
  Output last_;
};

TEST_F(Mp4, AudioBeforeTheFirstIFrameIsAbsoluteAndRelativeAfter) {
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Adts(20), 100), IMUX_OK);
  EXPECT_EQ(last_.param.data_type, static_cast<uint32_t>(IMUX_DATA_AUDIO));
  EXPECT_EQ(last_.bytes.size(), 20u);  // without its ADTS header
  ASSERT_EQ(Put(IMUX_FRAME_I, Idr(), 1000), IMUX_OK);
  EXPECT_EQ(last_.param.key_frame, 1u);
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Adts(20), 1100), IMUX_OK);  // 100 after the I frame
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Adts(20), 1140), IMUX_OK);  // 140
  ASSERT_EQ(Put(IMUX_FRAME_P, Slice(), 1040), IMUX_OK);
  ASSERT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
  const Bytes index = Index();
  // 100 is not after 100: the first delta is the frame interval (40 ms);
  // 140 is 40 ms after 100. Absolute times would have given 1000 ms.
  EXPECT_EQ(TableOf(index, "soun", "stts"), (std::vector<uint32_t>{1, 3, 1920}));
}

TEST_F(Mp4, ReorderedVideoGetsSignedCompositionOffsets) {
  // Decode order I P B B with presentation 0, 120, 40, 80 at 40 ms frames.
  const struct {
    uint32_t type, number, time;
  } frames[] = {
      {IMUX_FRAME_I, 0, 0}, {IMUX_FRAME_P, 1, 120}, {IMUX_FRAME_B, 2, 40}, {IMUX_FRAME_B, 3, 80}};
  for (const auto& f : frames) {
    MX_INPUT_PARAM p = Frame(f.type, f.time);
    // The frame number follows decode order while the time stamp carries presentation. The
    // expected offset is the difference: picture 1 decodes at 40 and shows at 120, giving 80, and
    // pictures 2 and 3 give 40 - 80 and 80 - 120, both -40, which share one run.
    p.reorder_depth = 1;
    p.frame_number = f.number;
    ASSERT_EQ(Put(f.type, f.type == IMUX_FRAME_I ? Idr() : Slice(), f.time, &p), IMUX_OK);
  }
  IMUX_SetStreamEnd(h_);
  const Bytes index = Index();
  EXPECT_EQ(TableOf(index, "vide", "ctts"),
            (std::vector<uint32_t>{3, 1, 0, 1, 80, 2, static_cast<uint32_t>(-40)}));
  // TableOf drops the version word, so the box is looked up again. Version 1 of ctts is what makes
  // a reader take the offsets as signed.
  Box trak, ctts;
  ASSERT_TRUE(Trak(index, "vide", &trak));
  ASSERT_TRUE(Find(index, "mdia/minf/stbl/ctts", &ctts, trak.at + 8, trak.at + trak.size));
  EXPECT_EQ(BeAt(index, ctts.at + 8), 0x01000000u);
}

TEST_F(Mp4, AacHeadersAndRefusedFrames) {
  // Five bytes cannot hold even the shorter, seven-byte ADTS header.
  EXPECT_EQ(Put(IMUX_FRAME_AUDIO, Bytes(5, 0xFF), 0), IMUX_E_ARGUMENT);
  ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Adts(16, true), 0), IMUX_OK);
  const Bytes plain = Adts(16);
  EXPECT_EQ(last_.bytes, Bytes(plain.begin() + 7, plain.end()));  // the CRC went too
  EXPECT_EQ(Put(0x1002, Idr(), 0), IMUX_E_UNSUPPORTED);
  EXPECT_EQ(Put(IMUX_FRAME_I, Bytes{0, 0, 2, 0x65, 1}, 0), IMUX_E_PACKER);
  const uint8_t key[16] = {1};
  // The key goes to a handle of its own, so h_ stays unkeyed for the checks that follow.
  void* keyed = IMUX_CreateHandle();
  ASSERT_EQ(IMUX_SetEncryptKey(keyed, const_cast<uint8_t*>(key), 16), IMUX_OK);
  MX_INPUT_PARAM p = Frame(IMUX_FRAME_I, 0);
  EXPECT_EQ(Feed(keyed, &p, Idr()), IMUX_E_UNSUPPORTED);
  IMUX_DestroyHandle(keyed);
  MX_DATA_INFO d{};
  EXPECT_EQ(IMUX_UpdateFileHeader(h_, &d), IMUX_E_UNSUPPORTED);
}

TEST_F(Mp4, IndexBufferDoublesPastTwoMebibytes) {
  target_ = IMUX_TARGET_MP4;
  audio_codec_ = 0;
  ASSERT_EQ(Put(IMUX_FRAME_I, Idr(), 0), IMUX_OK);
  // Sizes that differ and times that do: 16 index bytes a frame.
  for (uint32_t i = 1; i < 140000; ++i) {
    ASSERT_EQ(Put(IMUX_FRAME_P, Nal(0x41, 1 + i % 2), i * 40 + i % 3), IMUX_OK);
  }
  IMUX_SetStreamEnd(h_);
  const Bytes moov = Index();
  ASSERT_GT(moov.size(), 2u * 1024 * 1024);
  Box b;
  ASSERT_TRUE(Find(moov, "moov", &b));
  EXPECT_EQ(b.size, moov.size());
  EXPECT_EQ(TableOf(moov, "vide", "stsz")[1], 140000u);
  // The file is whole: the last chunk offset holds the last sample.
  const Bytes file = Cat({media_, moov});
  const auto co64 = TableOf(moov, "vide", "co64");
  // The last word of co64 is the low half of the last offset, enough for a file this small. Frame
  // 139999 is odd, so its unit has a header and two body bytes, and its length prefix reads 3.
  EXPECT_EQ(BeAt(file, co64.back()), 3u);
  // After the index the next frame starts a new file.
  ASSERT_EQ(Put(IMUX_FRAME_I, Idr(), 0), IMUX_OK);
  EXPECT_EQ(std::string(last_.bytes.begin() + 4, last_.bytes.begin() + 8), "ftyp");
}

TEST_F(Mp4, IndexOutputToggledByCapability5) {
  ASSERT_EQ(IMUX_EnableCapacity(h_, IMUX_CAPA_MP4_INDEX, nullptr), IMUX_OK);
  ASSERT_EQ(Put(IMUX_FRAME_I, Idr(), 0), IMUX_OK);
  // A recognisable pointer and length: with index output switched off the call still succeeds but
  // has to leave the caller's record as it was.
  MX_DATA_INFO d{reinterpret_cast<uint8_t*>(this), 77};
  ASSERT_EQ(IMUX_OutputIndex(h_, &d), IMUX_OK);
  EXPECT_EQ(d.data, reinterpret_cast<uint8_t*>(this));
  EXPECT_EQ(d.length, 77u);
  // Twice: on again (for muxers created afterwards).
  void* twice = IMUX_CreateHandle();
  // The switch outlives the handle it was set through. This second call undoes the one made on h_;
  // without it `again` would get no index below, and the setting would leak into later tests.
  IMUX_EnableCapacity(twice, IMUX_CAPA_MP4_INDEX, nullptr);
  MX_INPUT_PARAM p = Frame(IMUX_FRAME_I, 0);
  ASSERT_EQ(Feed(twice, &p, Idr()), IMUX_OK);
  IMUX_DestroyHandle(twice);
  void* again = IMUX_CreateHandle();
  ASSERT_EQ(IMUX_EnableCapacity(again, IMUX_CAPA_MP4_PRIVATE, nullptr), IMUX_OK);
  p.private_codec = 0xBDBF;
  ASSERT_EQ(Feed(again, &p, Idr()), IMUX_OK);
  // Copied once the private codec is set, so picture and private frame describe the same streams.
  MX_INPUT_PARAM q = p;
  q.frame_type = IMUX_FRAME_PRIVATE;
  q.private_type = 1;
  ASSERT_EQ(Feed(again, &q, Bytes(5, 0x11)), IMUX_OK);
  const Output unit = Take(again);
  EXPECT_EQ(unit.param.data_type, static_cast<uint32_t>(IMUX_DATA_PRIVATE));
  EXPECT_EQ(unit.bytes.size(), 4u + 8 + 5 + 3);  // the private unit
  q.time_stamp = 40;
  ASSERT_EQ(Feed(again, &q, Bytes(5, 0x11)), IMUX_OK);
  MX_DATA_INFO d2{};
  ASSERT_EQ(IMUX_OutputIndex(again, &d2), IMUX_OK);
  const Bytes index(d2.data, d2.data + d2.length);
  Box trak;
  EXPECT_TRUE(Trak(index, "hint", &trak));
  IMUX_DestroyHandle(again);
}

TEST_F(Mp4, FullReservedAreaRefusesFramesAndKeepsTheFileWhole) {
  target_ = IMUX_TARGET_MP4_RESERVED;
  audio_codec_ = 0;
  pack_size_ = 2048;
  ASSERT_EQ(Put(IMUX_FRAME_I, Idr(), 0), IMUX_OK);
  uint32_t r = IMUX_OK;
  uint32_t t = 40;
  // Runs until the index estimate refuses a frame, so r holds the refusal and t is already one
  // step past it. The next Put shows that the refusal is lasting and not tied to one frame.
  for (; r == IMUX_OK; t += 40) r = Put(IMUX_FRAME_P, Slice(50 + t % 5), t);
  EXPECT_EQ(r, IMUX_E_BOX_BUFFER);
  EXPECT_EQ(Put(IMUX_FRAME_P, Slice(50), t), IMUX_E_BOX_BUFFER);
  IMUX_SetStreamEnd(h_);
  const Bytes index = Index();
  ASSERT_EQ(index.size(), 2048u);
  Bytes file = media_;
  // The reserved area is the start of the media output, so the finished index is laid over it and
  // no sample moves.
  std::copy(index.begin(), index.end(), file.begin());
  const auto stsz = TableOf(index, "vide", "stsz");
  const auto co64 = TableOf(index, "vide", "co64");
  ASSERT_EQ(stsz[1], co64[0]);
  // Every chunk offset holds its sample, and the last ends the file.
  size_t at = 2048;
  // Word 0 of co64 is the count, followed by high and low halves, so offset i has its low half at
  // 2 + 2 * i. stsz has a size and a count first, so sample i is at 2 + i. Adding the sizes up
  // from 2048 proves that there are neither gaps nor a trace of the refused frames.
  for (uint32_t i = 0; i < co64[0]; ++i) {
    EXPECT_EQ(co64[2 + 2 * i], at);
    at += stsz[2 + i];
  }
  EXPECT_EQ(at, file.size());
  Box mdat;
  ASSERT_TRUE(Find(file, "mdat", &mdat));
  EXPECT_EQ(mdat.at + mdat.size, file.size());
}

struct Details {
  std::vector<Bytes> indexes;
  std::vector<uint32_t> codes;
};

TEST_F(Mp4, FragmentIndexesReachTheDetailCallback) {
  EXPECT_EQ(IMUX_RegisterDetailCallBack(nullptr, nullptr, nullptr), IMUX_E_STATE);
  const uint32_t para[2] = {1, 0};
  EXPECT_EQ(IMUX_SetFMP4Para(h_, nullptr), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetFMP4Para(nullptr, para), IMUX_E_STATE);
  ASSERT_EQ(IMUX_SetFMP4Para(h_, para), IMUX_OK);
  Details details;
  ASSERT_EQ(IMUX_RegisterDetailCallBack(
                h_,
                [](MX_DETAIL_DATA_INFO* info, void* user) {
                  Details* d = static_cast<Details*>(user);
                  // The bytes are copied within the callback, while codes keeps just the values of
                  // the latest call.
                  d->indexes.emplace_back(info->data, info->data + info->length);
                  d->codes = {info->type, info->sub_type, info->kind};
                },
                &details),
            IMUX_OK);
  target_ = IMUX_TARGET_FMP4;
  // A group of 400 pictures: its index outgrows the 3,072-byte buffer.
  for (uint32_t i = 0; i < 800; ++i) {
    ASSERT_EQ(
        Put(i % 400 == 0 ? IMUX_FRAME_I : IMUX_FRAME_P, i % 400 == 0 ? Idr() : Slice(), i * 40),
        IMUX_OK);
    if (i % 10 == 0) {
      ASSERT_EQ(Put(IMUX_FRAME_AUDIO, Adts(30), i * 40), IMUX_OK);
    }
  }
  ASSERT_EQ(details.indexes.size(), 1u);
  EXPECT_EQ(details.codes, (std::vector<uint32_t>{13, 5, 4}));
  // The init segment, then the end closes the open fragment.
  const Bytes init = Index();
  Box mvex;
  EXPECT_TRUE(Find(init, "moov/mvex", &mvex));
  ASSERT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
  ASSERT_EQ(details.indexes.size(), 2u);
  for (const Bytes& b : details.indexes) {
    Box sidx, moof, trun;
    ASSERT_TRUE(Find(b, "sidx", &sidx));
    ASSERT_TRUE(Find(b, "moof/traf/trun", &trun));
    // The sample count of trun stands behind the 8-byte box header and the version word. Find
    // enters the first traf, which is the video's.
    EXPECT_EQ(BeAt(b, trun.at + 12), 400u);
    EXPECT_GT(b.size(), 3072u);
  }
}

}  // namespace
