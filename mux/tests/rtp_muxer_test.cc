// The RTP muxer and packer through the handle: the media header, the
// codec-parameter block once, payload types and clocks, single NAL units and
// fragments, stream-information packets, the encryption extension,
// multi-unit trailers and private units.
#include <gtest/gtest.h>

#include <vector>

#include "imux_api.h"
#include "mux_test_util.h"
#include "rtppack.h"

namespace {

using namespace qv::mux::testing;

struct Rtp {
  uint32_t pt, seq, ts, ssrc;
  bool marker, extension, padding;
  Bytes ext;      // the header extension with its 4-byte head
  Bytes payload;  // padding removed
};

std::vector<Rtp> Records(const Bytes& b) {
  std::vector<Rtp> out;
  size_t i = 0;
  while (i + 4 <= b.size()) {
    const size_t n = static_cast<size_t>(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3];
    EXPECT_LE(i + 4 + n, b.size());
    if (i + 4 + n > b.size() || n < 12) break;
    const uint8_t* p = b.data() + i + 4;
    Rtp r;
    EXPECT_EQ(p[0] >> 6, 2);
    r.padding = (p[0] & 0x20) != 0;
    r.extension = (p[0] & 0x10) != 0;
    r.marker = (p[1] & 0x80) != 0;
    r.pt = p[1] & 0x7F;
    r.seq = p[2] << 8 | p[3];
    r.ts = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    r.ssrc = static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
    size_t at = 12;
    size_t end = n;
    if (r.padding) end -= p[n - 1];
    if (r.extension && r.pt != RTPPACK_PT_PRIVATE) {
      const size_t words = p[at + 2] << 8 | p[at + 3];
      r.ext.assign(p + at, p + at + 4 + 4 * words);
      at += 4 + 4 * words;
    }
    r.payload.assign(p + at, p + end);
    out.push_back(r);
    i += 4 + n;
  }
  EXPECT_EQ(i, b.size());
  return out;
}

class RtpMuxer : public ::testing::Test {
 protected:
  void SetUp() override { h_ = IMUX_CreateHandle(); }
  void TearDown() override { IMUX_DestroyHandle(h_); }
  static MX_INPUT_PARAM Rtp4(uint32_t frame_type = IMUX_FRAME_I) {
    MX_INPUT_PARAM p = Desc(IMUX_TARGET_RTP, frame_type);
    p.pack_size = 1400;
    return p;
  }
  // The packets of the current frame, after the header and block if due.
  std::vector<Rtp> Packets(std::vector<Output>* raw = nullptr) {
    std::vector<Rtp> out;
    for (;;) {
      Output o = Take(h_);
      if (o.status != IMUX_OK) {
        EXPECT_EQ(o.status, IMUX_E_NO_OUTPUT);
        return out;
      }
      if (o.param.data_type == IMUX_DATA_HEADER || o.param.data_type == IMUX_DATA_CODEC_PARAMS) {
        if (raw) raw->push_back(o);
        continue;
      }
      if (raw) raw->push_back(o);
      for (Rtp& r : Records(o.bytes)) out.push_back(r);
    }
  }
  static std::vector<Rtp> Media(const std::vector<Rtp>& all) {
    std::vector<Rtp> out;
    for (const Rtp& r : all) {
      if (r.pt != RTPPACK_PT_PRIVATE) out.push_back(r);
    }
    return out;
  }
  void* h_ = nullptr;
};

TEST_F(RtpMuxer, HeaderThenTheParameterBlockOnceThenPackets) {
  MX_INPUT_PARAM p = Rtp4();
  p.audio_codec = 0x2001;
  p.sample_rate = 16000;
  const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4, 3);
  ASSERT_EQ(Feed(h_, &p, Cat({sps, pps, Nal(0x65, 300)})), IMUX_OK);
  std::vector<Output> raw;
  const std::vector<Rtp> packets = Packets(&raw);
  ASSERT_GE(raw.size(), 3u);
  EXPECT_EQ(raw[0].param.data_type, uint32_t{IMUX_DATA_HEADER});
  EXPECT_EQ(raw[0].bytes.size(), 40u);
  EXPECT_EQ(raw[1].param.data_type, uint32_t{IMUX_DATA_CODEC_PARAMS});
  const Bytes& block = raw[1].bytes;
  ASSERT_EQ(block.size(), 12 + 4 + sps.size() + 4 + pps.size());
  EXPECT_EQ(Be16At(block, 2), block.size() - 4);
  EXPECT_EQ(Le32At(block, 4), 96u);
  EXPECT_EQ(Le32At(block, 8), 104u);
  EXPECT_EQ(Le32At(block, 12), sps.size());
  EXPECT_EQ(Bytes(block.begin() + 16, block.begin() + 16 + sps.size()), sps);
  EXPECT_EQ(Le32At(block, 16 + sps.size()), pps.size());
  // Two stream-information packets lead the key frame, then one packet per unit.
  ASSERT_EQ(packets.size(), 5u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(packets[i].pt, 112u);
    EXPECT_TRUE(packets[i].marker && packets[i].extension);
    EXPECT_EQ(packets[i].ssrc, 0u);
  }
  EXPECT_EQ(packets[2].payload, Bytes(sps.begin() + 4, sps.end()));
  EXPECT_EQ(packets[3].payload, Bytes(pps.begin() + 3, pps.end()));
  EXPECT_EQ(packets[4].ssrc, 0x55667788u);
  EXPECT_TRUE(packets[4].marker);
  EXPECT_FALSE(packets[3].marker);
  EXPECT_EQ((packets[3].seq + 1) & 0xFFFF, packets[4].seq);
  // A second key frame: no second block.
  p.time_stamp = 40;
  ASSERT_EQ(Feed(h_, &p, Cat({sps, pps, Nal(0x65, 300)})), IMUX_OK);
  raw.clear();
  const std::vector<Rtp> again = Packets(&raw);
  for (const Output& o : raw) EXPECT_NE(o.param.data_type, uint32_t{IMUX_DATA_CODEC_PARAMS});
  EXPECT_EQ(Media(again).back().ts, 40u * 90);
}

TEST_F(RtpMuxer, KeyFrameWithoutPpsGivesNoBlock) {
  MX_INPUT_PARAM p = Rtp4();
  ASSERT_EQ(Feed(h_, &p, Cat({Nal(0x67, 10), Nal(0x65, 300)})), IMUX_OK);
  std::vector<Output> raw;
  Packets(&raw);
  for (const Output& o : raw) EXPECT_NE(o.param.data_type, uint32_t{IMUX_DATA_CODEC_PARAMS});
  // No audio: the block's audio type is -1.
  ASSERT_EQ(Feed(h_, &p, Cat({Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 30)})), IMUX_OK);
  const Output block = Take(h_);
  ASSERT_EQ(block.param.data_type, uint32_t{IMUX_DATA_CODEC_PARAMS});
  EXPECT_EQ(Le32At(block.bytes, 8), 0xFFFFFFFFu);
}

TEST_F(RtpMuxer, AudioPayloadTypesAndClocks) {
  struct Case {
    uint32_t codec, rate, pt, ms, ts;
  };
  const Case cases[] = {
      {0x7111, 8000, 8, 1000, 8000},
      {0x7110, 8000, 0, 1000, 8000},
      {0x2001, 16000, 104, 1000, 16000},
      {0x2001, 44100, 104, 1000, 44100},  // a clock of 44 would drift
      // After 28 hours: ms x rate passes 32 bits, the clock wraps only at
      // its own 32 bits (4,800,000,000 mod 2^32).
      {0x2001, 48000, 104, 100000000, 505032704},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    void* h = IMUX_CreateHandle();
    MX_INPUT_PARAM p = Rtp4(IMUX_FRAME_AUDIO);
    p.audio_codec = c.codec;
    p.sample_rate = c.rate;
    p.time_stamp = c.ms;
    Bytes frame(160, 0x55);
    frame[0] = 0xFF, frame[1] = 0xF1;
    ASSERT_EQ(Feed(h, &p, frame), IMUX_OK);
    ASSERT_EQ(Take(h).param.data_type, uint32_t{IMUX_DATA_HEADER});
    const Output o = Take(h);
    ASSERT_EQ(o.status, IMUX_OK);
    const std::vector<Rtp> r = Records(o.bytes);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pt, c.pt);
    EXPECT_EQ(r[0].ts, c.ts);
    EXPECT_EQ(r[0].ssrc, 0x11223344u);
    EXPECT_TRUE(r[0].marker);
    if (c.codec == 0x2001) {
      // AU headers: 16 bits of headers, the AU size (frame less ADTS) in 13 bits.
      ASSERT_EQ(r[0].payload.size(), 4 + 153u);
      EXPECT_EQ(Be16At(r[0].payload, 0), 16u);
      EXPECT_EQ(Be16At(r[0].payload, 2) >> 3, 153u);
    } else {
      EXPECT_EQ(r[0].payload, frame);
    }
    IMUX_DestroyHandle(h);
  }
}

TEST_F(RtpMuxer, SingleUnitsAndFragments) {
  MX_INPUT_PARAM p = Rtp4(IMUX_FRAME_P);
  const Bytes unit = Nal(0x41, 999);  // 1,000 bytes behind a 4-byte code
  ASSERT_EQ(Feed(h_, &p, unit), IMUX_OK);
  Take(h_);
  const Output one = Take(h_);
  ASSERT_EQ(one.bytes.size(), 4u + 1012);
  const std::vector<Rtp> r = Records(one.bytes);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].marker);
  EXPECT_EQ(r[0].payload, Bytes(unit.begin() + 4, unit.end()));
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);

  const Bytes big = Nal(0x65, 4999, 3);
  p.frame_type = IMUX_FRAME_I;
  ASSERT_EQ(Feed(h_, &p, big), IMUX_OK);
  const std::vector<Rtp> fu = Media(Packets());
  ASSERT_EQ(fu.size(), 4u);
  Bytes joined = {0x65};
  for (size_t i = 0; i < fu.size(); ++i) {
    EXPECT_LE(fu[i].payload.size() + 12, 1400u);
    EXPECT_EQ(fu[i].payload[0], 0x60 | 28);
    EXPECT_EQ(fu[i].payload[1] & 0x1F, 5);  // the NAL type in every FU header
    EXPECT_EQ((fu[i].payload[1] & 0x80) != 0, i == 0);
    EXPECT_EQ((fu[i].payload[1] & 0x40) != 0, i + 1 == fu.size());
    EXPECT_EQ(fu[i].marker, i + 1 == fu.size());
    joined.insert(joined.end(), fu[i].payload.begin() + 2, fu[i].payload.end());
  }
  EXPECT_EQ(joined, Bytes(big.begin() + 3, big.end()));
}

TEST_F(RtpMuxer, PacketSizeRounding) {
  // 1001 rounds to 1004, outside 1024..8192: 5120. 1000 stays.
  for (const uint32_t size : {1001u, 1000u}) {
    void* h = IMUX_CreateHandle();
    MX_INPUT_PARAM p = Rtp4(IMUX_FRAME_P);
    p.pack_size = size;
    ASSERT_EQ(Feed(h, &p, Nal(0x41, 2000)), IMUX_OK);
    Take(h);
    const Output o = Take(h);
    const std::vector<Rtp> r = Records(o.bytes);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload.size(), size == 1001 ? 2001u : 1000u - 12);
    IMUX_DestroyHandle(h);
  }
}

TEST_F(RtpMuxer, EncryptedH265CarriesTheExtension) {
  Bytes key(16, 0x77);
  ASSERT_EQ(IMUX_SetEncryptKey(h_, key.data(), 16), IMUX_OK);
  MX_INPUT_PARAM p = Rtp4(IMUX_FRAME_P);
  p.video_codec = 5;
  p.encrypt_type = 1;
  const Bytes unit = Nal(0x02, 200);
  ASSERT_EQ(Feed(h_, &p, unit), IMUX_OK);
  Take(h_);
  const Output o = Take(h_);
  ASSERT_EQ(o.status, IMUX_OK);
  ASSERT_GE(o.bytes.size(), 4u + 24);
  EXPECT_EQ(o.bytes[4] & 0x10, 0x10);
  const std::vector<Rtp> r = Records(o.bytes);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].ext.size(), 12u);
  EXPECT_EQ(Be16At(r[0].ext, 0), 0x4000u);
  EXPECT_EQ(Be16At(r[0].ext, 2), 2u);
  EXPECT_EQ(r[0].ext[4], 0x80);
  EXPECT_EQ(r[0].ext[5], 6);
  EXPECT_EQ(r[0].ext[8], 1 * 16 + 1);  // fifth x 16 + third
  EXPECT_EQ(r[0].ext[9], 1 * 16 + 1);  // key code x 16 + fourth
  EXPECT_EQ(r[0].ext[10], 1);          // algorithm
  // The payload starts at byte 24 with the clear NAL header.
  EXPECT_EQ(o.bytes[4 + 24], unit[4]);
  // Without a key the frame is refused.
  void* h = IMUX_CreateHandle();
  EXPECT_EQ(Feed(h, &p, unit), IMUX_E_ARGUMENT);
  IMUX_DestroyHandle(h);
}

TEST_F(RtpMuxer, MultiUnitTrailers) {
  auto unit = [](uint8_t index, uint8_t highest, const Bytes& body) {
    Bytes head(12, 0);
    head[2] = index;
    head[3] = highest;
    head[6] = static_cast<uint8_t>(body.size() >> 8);
    head[7] = static_cast<uint8_t>(body.size());
    return Cat({head, body});
  };
  MX_INPUT_PARAM p = Rtp4(IMUX_FRAME_P);
  p.mfi_count = 2;
  ASSERT_EQ(Feed(h_, &p, Cat({unit(0, 1, Nal(0x41, 41)), unit(1, 1, Nal(0x41, 42))})), IMUX_OK);
  const std::vector<Rtp> r = Media(Packets());
  ASSERT_EQ(r.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(r[i].padding);
    EXPECT_EQ(r[i].marker, i == 1);  // H.264 closes only the last unit
  }
  // The raw trailer of the first packet: 0xFF, kind and flags, unit index
  // and count, bytes added.
  MX_INPUT_PARAM q = p;
  void* h = IMUX_CreateHandle();
  ASSERT_EQ(Feed(h, &q, Cat({unit(0, 1, Nal(0x41, 41)), unit(1, 1, Nal(0x41, 42))})), IMUX_OK);
  Take(h);
  const Output o = Take(h);
  const size_t n = o.bytes.size();
  const uint8_t added = o.bytes[n - 1];
  ASSERT_GE(added, 4);
  EXPECT_EQ(o.bytes[n - 4], 0xFF);
  EXPECT_EQ(o.bytes[n - 3], 0x40 | 0x08 | 0x04 | 1);  // video, first and last of unit 0, P
  EXPECT_EQ(o.bytes[n - 2], 0 << 4 | 2);
  EXPECT_EQ((n - 4) % 4, 0u);
  IMUX_DestroyHandle(h);
}

TEST_F(RtpMuxer, PrivateUnitsInOneStep) {
  MX_INPUT_PARAM p = Rtp4(IMUX_FRAME_PRIVATE);
  p.private_codec = 0xBDBF;
  p.private_type = 1;
  ASSERT_EQ(Feed(h_, &p, Bytes(5000, 0x31)), IMUX_OK);
  Take(h_);
  const Output o = Take(h_);
  ASSERT_EQ(o.status, IMUX_OK);
  EXPECT_EQ(o.param.data_type, uint32_t{IMUX_DATA_PRIVATE});
  EXPECT_EQ(o.param.frame_end, 1u);
  const std::vector<Rtp> r = Records(o.bytes);
  ASSERT_EQ(r.size(), 4u);  // (12 + 5000 - 12) / 1376 + 1 fragments
  size_t carried = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].pt, 112u);
    EXPECT_EQ(r[i].marker, i + 1 == r.size());
    // The fragment header's length field: the fragment plus 8, in words.
    EXPECT_EQ(Be16At(r[i].payload, 2), (r[i].payload.size() - 12 + 8) / 4);
    carried += r[i].payload.size() - 12;
  }
  EXPECT_EQ(carried, 5000u);
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);

  // A unit of more than 65,535 words is chunked: every chunk head says its
  // own length, so a receiver finds the unit's end.
  ASSERT_EQ(Feed(h_, &p, Bytes(300000, 0x32)), IMUX_OK);
  const Output big = Take(h_);
  ASSERT_EQ(big.status, IMUX_OK);
  Bytes unit;
  bool first = true;
  for (const Rtp& f : Records(big.bytes)) {
    if (first) unit.insert(unit.end(), f.payload.begin(), f.payload.begin() + 12);
    unit.insert(unit.end(), f.payload.begin() + 12, f.payload.end());
    first = false;
  }
  const size_t second = 4 + 262140;
  ASSERT_GT(unit.size(), second + 4);
  EXPECT_EQ(Be16At(unit, second), 1u);  // the same private type
  EXPECT_EQ(4 + Be16At(unit, second + 2) * 4u, unit.size() - second);
}

// A packer in its own memory, and a record for one whole piece of a frame
// into an output buffer.
struct Packer {
  explicit Packer(const RTPPACK_STREAM_INFO& s) : memory(RTPPACK_MEM_SIZE / 8 + 1) {
    RTPPACK_PARAM param{};
    param.memory = memory.data();
    param.memory_size = RTPPACK_MEM_SIZE;
    param.stream_info = s;
    created = RTPPACK_Create(&param, &handle);
  }
  std::vector<uint64_t> memory;
  void* handle = nullptr;
  uint32_t created = 0;
};

RTPPACK_PROCESS_PARAM PieceRecord(uint32_t kind, const Bytes& piece, Bytes& out) {
  RTPPACK_PROCESS_PARAM r{};
  r.frame_kind = kind;
  r.first_piece = r.last_piece = r.first_packet = 1;
  r.piece = piece.data();
  r.piece_length = static_cast<uint32_t>(piece.size());
  r.output = out.data();
  r.output_size = static_cast<uint32_t>(out.size());
  return r;
}

TEST(RtpPacker, PacketSizesWithoutRoomForPrivateData) {
  // Sizes on the 4-byte grid are taken as given: one that leaves no room
  // behind the private packet's heads is refused, the next one packs the
  // unit in packets no longer than it.
  for (const uint32_t size : {0u, 24u, 28u}) {
    SCOPED_TRACE(size);
    RTPPACK_STREAM_INFO s{};
    s.stream_flags = RTPPACK_STREAM_PRIVATE;
    s.packet_size = size;
    Packer packer(s);
    ASSERT_EQ(packer.created, RTPPACK_OK);
    const Bytes unit(100, 0x31);
    Bytes out(4096);
    RTPPACK_PROCESS_PARAM r = PieceRecord(RTPPACK_FRAME_PRIVATE, unit, out);
    const uint32_t status = RTPPACK_Process(packer.handle, &r);
    if (size < 28) {
      EXPECT_EQ(status, RTPPACK_E_OUTPUT);
      continue;
    }
    ASSERT_EQ(status, RTPPACK_OK);
    out.resize(r.written);
    const std::vector<Rtp> packets = Records(out);
    EXPECT_EQ(packets.size(), 22u);  // 12 bytes of head, then 88 in fours
    for (const Rtp& p : packets) EXPECT_LE(12 + p.payload.size(), size);
  }
}

TEST(RtpPacker, TrailerComesOnTopOfAFullPayload) {
  // The payload room is the packet size less the 12-byte header; in
  // multi-unit mode the 4-byte trailer follows a full payload, so such a
  // packet is 4 bytes longer than the packet size.
  RTPPACK_STREAM_INFO s{};
  s.stream_flags = RTPPACK_STREAM_AUDIO;
  s.audio_stream_type = 0x03;  // MPEG audio: a 4-byte payload header
  s.audio_payload_type = 14;
  s.packet_size = 48;
  s.padding = 1;
  s.multi_unit = 1;
  Packer packer(s);
  ASSERT_EQ(packer.created, RTPPACK_OK);
  const Bytes frame(100, 0x31);
  Bytes out(4096);
  RTPPACK_PROCESS_PARAM r = PieceRecord(RTPPACK_FRAME_AUDIO, frame, out);
  r.one_packet = 1;
  r.first_packet_of_unit = 1;
  r.unit_count = 1;
  ASSERT_EQ(RTPPACK_Process(packer.handle, &r), RTPPACK_OK);
  EXPECT_EQ(r.packet_count, 1u);
  EXPECT_EQ(r.consumed, 48u - 12 - 4);
  ASSERT_EQ(r.written, 4u + 52);
  out.resize(r.written);
  EXPECT_EQ(Be16At(out, 0) << 16 | Be16At(out, 2), 52u);
  EXPECT_EQ(out[4] & 0x20, 0x20);  // padding bit
  // 0xFF; audio, the first packet of the unit but not its last; unit 0 of
  // 1; 4 bytes of trailer and no fill.
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0xFF, 0x59, 0x01, 0x04}));
}

}  // namespace
