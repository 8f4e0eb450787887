// The TS muxer and packer: the media header, PAT and PMT bytes, PES and TS
// packet layout (PTS, PCR, private data, stuffing), continuity, target 9's
// delimiters and large PES, refused frames and short output buffers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mux_test_util.h"
#include "tsmux.h"

namespace {

using namespace qv::mux::testing;

// One TS packet read back.
struct Packet {
  uint32_t pid;
  bool unit_start;
  uint32_t continuity;
  Bytes adaptation;  // the field after its length byte; empty without one
  bool has_adaptation;
  Bytes payload;
};

std::vector<Packet> Parse(const Bytes& b) {
  std::vector<Packet> out;
  EXPECT_EQ(b.size() % 188, 0u);
  for (size_t at = 0; at + 188 <= b.size(); at += 188) {
    const uint8_t* p = b.data() + at;
    EXPECT_EQ(p[0], 0x47);
    Packet k;
    k.pid = (p[1] & 0x1F) << 8 | p[2];
    k.unit_start = (p[1] & 0x40) != 0;
    k.continuity = p[3] & 0x0F;
    size_t o = 4;
    k.has_adaptation = (p[3] & 0x20) != 0;
    if (k.has_adaptation) {
      const uint32_t len = p[4];
      k.adaptation.assign(p + 5, p + 5 + len);
      o = 5 + len;
    }
    EXPECT_LE(o, 188u);
    k.payload.assign(p + o, p + 188);
    out.push_back(k);
  }
  return out;
}

// PES packets of one PID, each with the adaptation field of its first packet.
struct Pes {
  Bytes bytes;
  Bytes first_adaptation;
};

std::vector<Pes> PesOf(const std::vector<Packet>& packets, uint32_t pid) {
  std::vector<Pes> out;
  for (const Packet& k : packets) {
    if (k.pid != pid) continue;
    if (k.unit_start) out.push_back({{}, k.adaptation});
    if (!out.empty())
      out.back().bytes.insert(out.back().bytes.end(), k.payload.begin(), k.payload.end());
  }
  return out;
}

// The payload of a PES after its header.
Bytes PesPayload(const Bytes& pes) { return Bytes(pes.begin() + 9 + pes[8], pes.end()); }

uint64_t Pts(const uint8_t* p) {
  return (uint64_t{p[0]} >> 1 & 7) << 30 | uint64_t{Be16At(Bytes(p + 1, p + 3), 0)} >> 1 << 15 |
         Be16At(Bytes(p + 3, p + 5), 0) >> 1;
}

class Ts : public ::testing::Test {
 protected:
  Ts() : h_(IMUX_CreateHandle()) {}
  ~Ts() override { IMUX_DestroyHandle(h_); }

  MX_INPUT_PARAM Param(uint32_t frame_type, uint32_t target = 3) {
    MX_INPUT_PARAM p = Desc(target, frame_type);
    p.pack_size = pack_size_;
    p.audio_codec = audio_;
    p.channels = 1;
    p.sample_rate = 8000;
    p.bit_rate = 64000;
    p.clip_width = 320;
    p.clip_height = 240;
    p.abs_time[0] = 2024;
    p.abs_time[1] = 5;
    p.abs_time[3] = 17;
    p.abs_time[4] = 13;
    p.abs_time[5] = 45;
    p.abs_time[6] = 30;
    p.abs_time[7] = 500;
    return p;
  }

  // Feeds a frame and collects every output until the frame is used up
  // (the muxer reads the caller's frame while it packs).
  std::vector<Output> Mux(MX_INPUT_PARAM p, Bytes frame, uint32_t* status = nullptr) {
    MX_DATA_INFO in{frame.data(), static_cast<uint32_t>(frame.size())};
    const uint32_t r = IMUX_InputData(h_, &p, &in);
    if (status != nullptr) *status = r;
    std::vector<Output> out;
    if (r != IMUX_OK) return out;
    for (;;) {
      Output o = Take(h_);
      if (o.status != IMUX_OK) {
        EXPECT_EQ(o.status, IMUX_E_NO_OUTPUT);
        break;
      }
      out.push_back(o);
    }
    return out;
  }
  static Bytes Join(const std::vector<Output>& outs, size_t from = 0) {
    Bytes b;
    for (size_t i = from; i < outs.size(); ++i) {
      b.insert(b.end(), outs[i].bytes.begin(), outs[i].bytes.end());
    }
    return b;
  }

  void* h_;
  uint32_t pack_size_ = 4096;
  uint32_t audio_ = 0x7111;
};

TEST(TsPacker, CrcOfTheCheckString) {
  const char* s = "123456789";
  EXPECT_EQ(TSMUX_mpeg2_crc(reinterpret_cast<const uint8_t*>(s), 9), 0x0376E6E7u);
}

TEST_F(Ts, HeaderThenPatAndPmtWithTheDescriptors) {
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I);
  p.frame_number = 0x01020304;
  p.time_stamp = 1000;
  const Bytes frame = Cat({Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 300)});
  const auto outs = Mux(p, frame);
  ASSERT_GE(outs.size(), 4u);
  EXPECT_EQ(outs[0].param.data_type, IMUX_DATA_HEADER);
  ASSERT_EQ(outs[0].bytes.size(), 40u);
  EXPECT_EQ(std::string(outs[0].bytes.begin(), outs[0].bytes.begin() + 4), "IMQZ");
  EXPECT_EQ(Le16At(outs[0].bytes, 8), 3u);
  // Three NAL units, one PES each; PAT and PMT before the first only.
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs[1].param.frame_start, 1u);
  EXPECT_EQ(outs[3].param.frame_end, 1u);
  EXPECT_EQ(outs[1].param.key_frame, 1u);
  const auto packets = Parse(outs[1].bytes);
  ASSERT_GE(packets.size(), 3u);
  const Bytes pat(outs[1].bytes.begin(), outs[1].bytes.begin() + 188);
  EXPECT_EQ(Bytes(pat.begin(), pat.begin() + 6), (Bytes{0x47, 0x40, 0x00, 0x30, 166, 0}));
  const Bytes section(pat.begin() + 172, pat.end());
  EXPECT_EQ(Bytes(section.begin(), section.begin() + 12),
            (Bytes{0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC3, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20}));
  EXPECT_EQ(TSMUX_mpeg2_crc(section.data(), 16), 0u);  // a section with its CRC sums to 0

  const Bytes pmt(outs[1].bytes.begin() + 188, outs[1].bytes.begin() + 376);
  EXPECT_EQ(Bytes(pmt.begin(), pmt.begin() + 4), (Bytes{0x47, 0x40, 0x20, 0x30}));
  const uint32_t length = 16 + 16 + 20 + 5 + 16 + 12 + 5 + 12;
  EXPECT_EQ(pmt[4], 182 - length);
  const Bytes s(pmt.end() - length, pmt.end());
  EXPECT_EQ(pmt[188 - length - 1], 0);  // pointer_field
  EXPECT_EQ(TSMUX_mpeg2_crc(s.data(), length), 0u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 12),
            (Bytes{0x02, 0xB0, static_cast<uint8_t>(length - 3), 0x00, 0x01, 0xC3, 0, 0, 0xE0, 0x21,
                   0xF0, 36}));
  // Basic: "ZQ", 1, 0, 2024-05-17 13:45:30.500 packed, tail 0, layout, FF FF FF.
  const Bytes basic(s.begin() + 12, s.begin() + 28);
  EXPECT_EQ(basic, (Bytes{0x40, 14, 'Z', 'Q', 1, 0, 24, 0x58, 0xB6, 0xD7, 0xAF, 0xA0, 0, 0xFF, 0xFF,
                          0xFF}));
  EXPECT_EQ(Bytes(s.begin() + 28, s.begin() + 32), (Bytes{0x41, 18, 'Z', 'Q'}));
  // Video entry: H.264 on 0x21 with the video and clip descriptors.
  const size_t v = 48;
  EXPECT_EQ(Bytes(s.begin() + v, s.begin() + v + 5), (Bytes{0x1B, 0xE0, 0x21, 0xF0, 28}));
  // 19800; 2019-11-04; 320x240; attributes 2; rate mode 0; FF; 3600 ticks and a 1.
  EXPECT_EQ(Bytes(s.begin() + v + 5, s.begin() + v + 21),
            (Bytes{0x42, 14, 0x4D, 0x58, 0x27, 0x64, 0x01, 0x40, 0x00, 0xF0, 0x02, 0x00, 0xFF, 0x00,
                   0x1C, 0x21}));
  EXPECT_EQ(Bytes(s.begin() + v + 21, s.begin() + v + 33),
            (Bytes{0x44, 10, 0, 0, 0x80, 0, 0x01, 0x40, 0x00, 0xF0, 0xFF, 0xFF}));
  // Audio entry: A-law on 0x22 with its descriptor (mono, 8000 Hz, 64000 b/s).
  const size_t a = v + 33;
  EXPECT_EQ(Bytes(s.begin() + a, s.begin() + a + 17),
            (Bytes{0x90, 0xE0, 0x22, 0xF0, 12, 0x43, 10, 0, 0, 0xFE, 0x00, 0x7D, 0x03, 0x03, 0xE8,
                   0x03, 0xFF}));

  // PES: PTS 90000, PCR base 90000, frame number as private data.
  const auto pes = PesOf(Parse(Join(outs, 1)), 0x21);
  ASSERT_EQ(pes.size(), 3u);
  for (size_t i = 0; i < pes.size(); ++i) {
    const Bytes& ad = pes[i].first_adaptation;
    ASSERT_EQ(ad.size() >= 12, true);
    EXPECT_EQ(ad[0] & 0x12, 0x12);  // PCR and private data
    const uint64_t base =
        uint64_t{ad[1]} << 25 | ad[2] << 17 | ad[3] << 9 | ad[4] << 1 | ad[5] >> 7;
    EXPECT_EQ(base, 90000u);
    EXPECT_EQ(Bytes(ad.begin() + 7, ad.begin() + 12), (Bytes{4, 1, 2, 3, 4}));
    const Bytes& b = pes[i].bytes;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0, 0, 1, 0xE0}));
    ASSERT_EQ(b[7], 0x80);
    EXPECT_EQ(Pts(b.data() + 9), 90000u);
    EXPECT_EQ((b[8] + 9 + (Be16At(b, 4) - 3 - b[8])) % 4, 0u);
  }
  EXPECT_EQ(PesPayload(pes[2].bytes).size() >= 304, true);
}

// The unit sizes around the packet edges: every byte comes back, the PES
// ends in its last packet, and headers plus payload are a multiple of 4.
TEST_F(Ts, StuffingAroundThePacketEdges) {
  audio_ = 0;
  uint32_t frame_number = 0;
  std::map<uint32_t, uint32_t> continuity;
  for (uint32_t size : {1u,   100u, 150u, 160u, 164u, 165u, 166u, 167u, 168u, 169u, 170u, 171u,
                        172u, 180u, 181u, 182u, 183u, 184u, 185u, 186u, 340u, 344u, 350u, 351u,
                        352u, 353u, 354u, 355u, 356u, 360u, 365u, 366u, 367u, 368u, 1000u}) {
    SCOPED_TRACE(size);
    for (uint32_t type : {IMUX_FRAME_P, IMUX_FRAME_I}) {
      MX_INPUT_PARAM p = Param(type);
      p.frame_number = ++frame_number;
      const Bytes frame = Nal(0x41, size);
      const auto outs = Mux(p, frame);
      ASSERT_FALSE(outs.empty());
      const Bytes all = Join(outs, outs[0].param.data_type == IMUX_DATA_HEADER ? 1 : 0);
      const auto packets = Parse(all);
      for (const Packet& k : packets) {
        if (continuity.count(k.pid) != 0) {
          EXPECT_EQ(k.continuity, (continuity[k.pid] + 1) & 15) << "pid " << k.pid;
        }
        continuity[k.pid] = k.continuity;
      }
      const auto pes = PesOf(packets, 0x21);
      ASSERT_EQ(pes.size(), 1u);
      EXPECT_EQ(PesPayload(pes[0].bytes), frame);
      EXPECT_EQ(pes[0].bytes.size() % 4, 0u);
      EXPECT_EQ(Be16At(pes[0].bytes, 4) + 6u, pes[0].bytes.size());
      const uint8_t marker = pes[0].bytes[8 + pes[0].bytes[8]];
      EXPECT_EQ(marker, 0xFC);  // starts and ends the unit
    }
  }
}

TEST_F(Ts, LongUnitsAreCutToThePackSize) {
  for (uint32_t pack : {1024u, 1027u, 1025u, 4096u}) {
    SCOPED_TRACE(pack);
    IMUX_DestroyHandle(h_);
    h_ = IMUX_CreateHandle();
    pack_size_ = pack;
    // Units of every length near a multiple of the PES payload, among them
    // the one that fills a 1027-byte PES to its last byte plus one.
    for (uint32_t body : {1005u, 1006u, 1007u, 1008u, 1009u, 3000u}) {
      const Bytes frame = Cat({Nal(0x67, 10), Nal(0x65, body)});
      const auto outs = Mux(Param(IMUX_FRAME_I), frame);
      const Bytes all = Join(outs, outs[0].param.data_type == IMUX_DATA_HEADER ? 1 : 0);
      const auto packets = Parse(all);
      const auto pes = PesOf(packets, 0x21);
      Bytes back;
      size_t pat = 0;
      for (const Packet& k : packets) pat += k.pid == 0 ? 1 : 0;
      for (const Pes& e : pes) {
        EXPECT_LE(e.bytes.size(), pack);
        EXPECT_EQ(Be16At(e.bytes, 4) + 6u, e.bytes.size());
        const Bytes payload = PesPayload(e.bytes);
        back.insert(back.end(), payload.begin(), payload.end());
      }
      EXPECT_EQ(back, frame);
      // PAT and PMT before each PES of the first unit (one PES), none later.
      EXPECT_EQ(pat, 1u);
    }
  }
}

TEST_F(Ts, AKeyFrameWhoseFirstUnitTakesTwoPesHasPsiBeforeBoth) {
  pack_size_ = 1024;
  const Bytes frame = Cat({Nal(0x65, 1500), Nal(0x65, 100)});
  const auto outs = Mux(Param(IMUX_FRAME_I), frame);
  ASSERT_EQ(outs.size(), 4u);  // header, two PES of the first unit, one of the second
  for (size_t i = 1; i < 4; ++i) {
    const auto packets = Parse(outs[i].bytes);
    const bool psi = packets[0].pid == 0 && packets[1].pid == 0x20;
    EXPECT_EQ(psi, i < 3) << i;
    // The first TS packet of each PES: random access (0x40 when the PES ends
    // the unit, 0x60 when more follow), PCR, private data.
    const Packet& first = packets[psi ? 2 : 0];
    EXPECT_TRUE(first.unit_start);
    EXPECT_EQ(first.adaptation[0], i == 1 ? 0x72 : 0x52) << i;
  }
  // The second PES continues the unit: no PTS, no alignment flag.
  const auto pes = PesOf(Parse(Join(outs, 1)), 0x21);
  ASSERT_EQ(pes.size(), 3u);
  EXPECT_EQ(pes[0].bytes[6], 0x8C);
  EXPECT_EQ(pes[0].bytes[7], 0x80);
  EXPECT_EQ(pes[1].bytes[6], 0x88);
  EXPECT_EQ(pes[1].bytes[7], 0x00);
  // A P frame afterwards: no PSI, no random access.
  const auto p = Mux(Param(IMUX_FRAME_P), Nal(0x41, 50));
  ASSERT_EQ(p.size(), 1u);
  const auto packets = Parse(p[0].bytes);
  EXPECT_EQ(packets[0].pid, 0x21u);
  EXPECT_EQ(packets[0].adaptation[0], 0x12);
}

TEST_F(Ts, PsiVersionRisesWithEveryKeyFrame) {
  for (uint32_t k = 1; k <= 33; ++k) {
    const auto outs = Mux(Param(IMUX_FRAME_I), Nal(0x65, 20));
    const Bytes& b = outs.back().bytes;
    EXPECT_EQ(b[172 + 5], 0xC1 | (k & 31) << 1) << k;
    EXPECT_EQ(b[188 + 4 + 1 + b[188 + 4] + 1 + 5], 0xC1 | (k & 31) << 1) << k;
  }
}

TEST_F(Ts, AudioAndPrivatePes) {
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I);
  p.private_codec = 0xBDBF;
  p.private_type = 1;
  Mux(p, Nal(0x65, 20));
  p.frame_type = IMUX_FRAME_AUDIO;
  p.time_stamp = 20;
  const Bytes audio(160, 0xD5);
  auto outs = Mux(p, audio);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].param.data_type, IMUX_DATA_AUDIO);
  auto packets = Parse(outs[0].bytes);
  EXPECT_EQ(packets[0].pid, 0x22u);
  EXPECT_EQ(packets[0].adaptation[0], 0x02);  // no PCR on audio beside video
  auto pes = PesOf(packets, 0x22);
  EXPECT_EQ(pes[0].bytes[3], 0xC0);
  EXPECT_EQ(PesPayload(pes[0].bytes), audio);
  EXPECT_EQ(Pts(pes[0].bytes.data() + 9), 20u * 90);

  // Private data of 300,000 bytes: one unit cut into chunks with heads.
  p.frame_type = IMUX_FRAME_PRIVATE;
  Bytes priv(300000);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(i * 7);
  outs = Mux(p, priv);
  ASSERT_FALSE(outs.empty());
  pes = PesOf(Parse(Join(outs)), 0x23);
  Bytes unit;
  for (const Pes& e : pes) {
    EXPECT_EQ(e.bytes[3], 0xBD);
    const Bytes b = PesPayload(e.bytes);
    unit.insert(unit.end(), b.begin(), b.end());
  }
  // The second chunk's head is followed by 8 bytes whose first four differ
  // from the unit's bytes 4-7, so that a TS reader drops all 12.
  ASSERT_EQ(unit.size(), 4u + 8 + 300000 + 12);
  EXPECT_EQ(Be16At(unit, 0), 1u);
  EXPECT_EQ(Be16At(unit, 2), 65535u);
  const size_t second = 4 + 262140;
  EXPECT_EQ(Be16At(unit, second), 1u);
  EXPECT_EQ(Be16At(unit, second + 2), (8 + 300000u + 8 - 262140) / 4);
  EXPECT_NE(Bytes(unit.begin() + second + 4, unit.begin() + second + 8),
            Bytes(unit.begin() + 4, unit.begin() + 8));
  Bytes back(unit.begin() + 12, unit.begin() + second);
  back.insert(back.end(), unit.begin() + second + 12, unit.end());
  EXPECT_EQ(back, priv);
}

TEST_F(Ts, Target9DelimitsPicturesAndLeavesPesLengthsOpen) {
  struct Case {
    uint32_t codec;
    Bytes frame;
    Bytes expected_start;
  };
  const Case cases[] = {
      {0x100,
       Cat({Nal(0x67, 8), Nal(0x65, 5000)}),
       {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 0, 0, 1, 0x67}},
      {0x100, Cat({Nal(0x09, 1), Nal(0x65, 100)}), {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65}},
      {5, Cat({Nal(0x40, 8), Nal(0x26, 100)}), {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x40}},
      {5, Cat({Nal(0x46, 1), Nal(0x26, 100)}), {0, 0, 0, 1, 0x46, 0x10, 0, 0, 0, 1, 0x26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    IMUX_DestroyHandle(h_);
    h_ = IMUX_CreateHandle();
    MX_INPUT_PARAM p = Param(IMUX_FRAME_I, 9);
    p.video_codec = c.codec;
    p.pack_size = 100;  // target 9 takes any size
    const auto outs = Mux(p, c.frame);
    ASSERT_GE(outs.size(), 2u);
    EXPECT_EQ(Le16At(outs[0].bytes, 8), 3u);  // announced as a TS
    const auto packets = Parse(Join(outs, 1));
    const auto pes = PesOf(packets, 0x21);
    Bytes back;
    for (const Pes& e : pes) {
      EXPECT_EQ(Be16At(e.bytes, 4), 0u);
      const Bytes b = PesPayload(e.bytes);
      back.insert(back.end(), b.begin(), b.end());
    }
    ASSERT_GE(back.size(), c.expected_start.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + c.expected_start.size()), c.expected_start);
    // No descriptors; no private stream.
    const Packet& pmt = packets[1];
    ASSERT_EQ(pmt.pid, 0x20u);
    const Bytes s(pmt.payload.begin() + 1, pmt.payload.end());
    EXPECT_EQ(Be16At(s, 10), 0xF000u);
    p.frame_type = IMUX_FRAME_PRIVATE;
    uint32_t status = 0;
    Mux(p, Bytes(8, 1), &status);
    EXPECT_EQ(status, IMUX_E_UNSUPPORTED);
  }
}

TEST_F(Ts, Target9TakesPicturesAndAudioOfAnySize) {
  // A unit of 1.5 MB goes out as one PES (length 0) in an output sized for
  // it; an audio frame of 100,000 bytes in PES whose 16-bit lengths
  // still count their bytes. Both come back whole.
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I, 9);
  Bytes picture = Nal(0x65, 1500000);
  for (size_t i = 5; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 13 | 1);
  auto outs = Mux(p, picture);
  ASSERT_GE(outs.size(), 2u);
  auto pes = PesOf(Parse(Join(outs, 1)), 0x21);
  ASSERT_EQ(pes.size(), 2u);  // the delimiter, the picture
  EXPECT_EQ(PesPayload(pes[0].bytes), Bytes({0, 0, 0, 1, 0x09, 0x30, 0, 0}));
  EXPECT_EQ(PesPayload(pes[1].bytes), picture);

  p.frame_type = IMUX_FRAME_AUDIO;
  Bytes audio(100000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 5);
  outs = Mux(p, audio);
  pes = PesOf(Parse(Join(outs)), 0x22);
  ASSERT_GE(pes.size(), 2u);
  Bytes back;
  for (const Pes& e : pes) {
    const size_t length = Be16At(e.bytes, 4);
    ASSERT_GE(e.bytes.size(), 6 + length);
    // The rest of the last TS packet is stuffing past the counted bytes.
    const Bytes counted(e.bytes.begin(), e.bytes.begin() + 6 + length);
    const Bytes b = PesPayload(counted);
    back.insert(back.end(), b.begin(), b.end());
  }
  EXPECT_EQ(back, audio);
}

TEST_F(Ts, RefusedFramesLeaveTheStreamWhole) {
  uint32_t status = 0;
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I);
  Mux(p, Nal(0x65, 20));
  p.frame_type = 0x1002;
  Mux(p, Nal(0x65, 20), &status);
  EXPECT_EQ(status, IMUX_E_UNSUPPORTED);
  p.frame_type = IMUX_FRAME_P;
  Bytes big;
  MX_DATA_INFO in{big.data() + 0, 32u * 1024 * 1024 + 1};
  in.data = reinterpret_cast<uint8_t*>(&status);  // never read
  EXPECT_EQ(IMUX_InputData(h_, &p, &in), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
  MX_DATA_INFO d{};
  EXPECT_EQ(IMUX_OutputIndex(h_, &d), IMUX_E_UNSUPPORTED);
  const auto outs = Mux(p, Nal(0x41, 20));
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(Parse(outs[0].bytes)[0].continuity, 1u);
  // A pack size out of range refuses the stream, and the next frame retries.
  IMUX_DestroyHandle(h_);
  h_ = IMUX_CreateHandle();
  pack_size_ = 512;
  Mux(Param(IMUX_FRAME_I), Nal(0x65, 20), &status);
  EXPECT_EQ(status, IMUX_E_ARGUMENT);
  pack_size_ = 1024;
  EXPECT_EQ(Mux(Param(IMUX_FRAME_I), Nal(0x65, 20), &status).size(), 2u);
}

// An output buffer too small for the packets: -1, and the stream goes on
// from where it was (no continuity gap, the unit not consumed).
TEST(TsPacker, ShortOutputLeavesTheCountersAlone) {
  TSMUX_STREAM_INFO info{};
  info.stream_flags = TSMUX_STREAM_VIDEO;
  info.max_pes_size = 4096;
  info.video_stream_type = 0x1B;
  uint32_t memory[TSMUX_CONTEXT_SIZE / 4];
  TSMUX_PARAM param{};
  EXPECT_EQ(TSMUX_GetMemSize(&param), TSMUX_OK);
  EXPECT_EQ(param.memory_size, TSMUX_CONTEXT_SIZE);
  param.memory = memory;
  param.stream_info = &info;
  void* h = nullptr;
  param.memory_size = 219;
  EXPECT_EQ(TSMUX_Create(&param, &h), TSMUX_E_ARGUMENT);
  param.memory_size = 220;
  ASSERT_EQ(TSMUX_Create(&param, &h), TSMUX_OK);
  const Bytes unit = Nal(0x65, 1000);
  Bytes out(188 * 3);
  TSMUX_PROCESS_PARAM rec{};
  rec.frame_kind = TSMUX_FRAME_P;
  rec.unit = unit.data();
  rec.unit_length = static_cast<uint32_t>(unit.size());
  rec.output = out.data();
  rec.output_size = static_cast<uint32_t>(out.size());
  rec.one_pes = 1;
  EXPECT_EQ(TSMUX_Process(h, &rec), TSMUX_E_SPACE);
  EXPECT_EQ(rec.consumed, 0u);
  rec.frame_kind = 9;
  EXPECT_EQ(TSMUX_Process(h, &rec), TSMUX_E_KIND);
  rec.frame_kind = TSMUX_FRAME_I;
  rec.key_frame = 1;
  rec.write_psi = 1;
  rec.output_size = 563;
  EXPECT_EQ(TSMUX_Process(h, &rec), TSMUX_E_ARGUMENT);
  out.resize(188 * 10);
  rec.output = out.data();
  rec.output_size = static_cast<uint32_t>(out.size());
  rec.write_psi = 0;
  ASSERT_EQ(TSMUX_Process(h, &rec), TSMUX_OK);
  EXPECT_EQ(rec.consumed, unit.size());
  const auto packets = Parse(Bytes(out.begin(), out.begin() + rec.written));
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].continuity, i);
  EXPECT_EQ(PesPayload(PesOf(packets, 0x21)[0].bytes), unit);
}

}  // namespace
