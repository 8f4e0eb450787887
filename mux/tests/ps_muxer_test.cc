// The PS muxer through the handle: the media header first, one PES packet
// per OutputData with the frame's first and last marked, the pieces of a
// frame, multi-unit checks, and payload encryption with its descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "imux_api.h"
#include "mux_test_util.h"
#include "private_descriptors.h"

namespace {

using namespace qv::mux::testing;

// One PES packet as Walk reads it; scrambling is the two-bit scrambling control field of the PES
// header.
struct Pes {
  uint32_t stream_id;
  uint32_t scrambling;
  Bytes payload;
};

// The PES packets of a packet buffer, and the descriptor tags of its map.
struct Walked {
  std::vector<Pes> pes;
  // Each entry keeps its tag and length bytes, so it can be compared with a complete descriptor.
  std::vector<Bytes> map_descriptors;
  bool pack = false, system = false;
};

// Steps from start code to start code using the lengths in the stream, so a wrong length field
// shows up as lost sync or as an end that misses the buffer size.
Walked Walk(const Bytes& b) {
  Walked w;
  size_t i = 0;
  while (i + 6 <= b.size()) {
    EXPECT_TRUE(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) << "lost sync at " << i;
    // EXPECT_TRUE records a failure but does not stop, so the loop has to leave by itself before
    // it reads lengths from unsynchronised bytes.
    if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)) break;
    const uint32_t id = b[i + 3];
    if (id == 0xBA) {
      w.pack = true;
      // A pack header has no length field: it is 14 bytes plus the stuffing count in the low three
      // bits of its last byte.
      i += 14 + (b[i + 13] & 7);
      continue;
    }
    const size_t length = Be16At(b, i + 4);
    if (id == 0xBB) w.system = true;
    if (id == 0xBC) {
      // In the program stream map, bytes 8 and 9 give the size of the descriptor area, which
      // starts at byte 10. Each descriptor takes 2 bytes more than its own length byte says.
      const size_t info = Be16At(b, i + 8);
      for (size_t d = i + 10; d + 2 <= i + 10 + info;) {
        w.map_descriptors.emplace_back(b.begin() + d, b.begin() + d + 2 + b[d + 1]);
        d += 2 + b[d + 1];
      }
    } else if (id != 0xBB) {
      // Byte 8 of a PES packet is the length of the optional header fields, so the payload starts
      // at 9 plus that value. The packet length counts from byte 6, hence the end at 6 + length.
      const size_t header = 9 + b[i + 8];
      w.pes.push_back(
          {id, (b[i + 6] >> 4) & 3u, Bytes(b.begin() + i + header, b.begin() + i + 6 + length)});
    }
    i += 6 + length;
  }
  EXPECT_EQ(i, b.size());
  return w;
}

class PsMuxer : public ::testing::Test {
 protected:
  void SetUp() override { h_ = IMUX_CreateHandle(); }
  void TearDown() override { IMUX_DestroyHandle(h_); }
  // Every output of the current frame after the header.
  std::vector<Output> Drain() {
    std::vector<Output> out;
    for (;;) {
      Output o = Take(h_);
      if (o.status != IMUX_OK) {
        EXPECT_EQ(o.status, IMUX_E_NO_OUTPUT);
        return out;
      }
      out.push_back(o);
    }
  }
  static MX_INPUT_PARAM Ps(uint32_t frame_type = IMUX_FRAME_I, uint32_t target = IMUX_TARGET_PS) {
    MX_INPUT_PARAM p = Desc(target, frame_type);
    p.pack_size = 5120;
    p.audio_codec = 0x2001;
    p.sample_rate = 48000;
    p.channels = 2;
    return p;
  }
  void* h_ = nullptr;
};

TEST_F(PsMuxer, HeaderThenOnePacketPerUnitThenNothing) {
  MX_INPUT_PARAM p = Ps(IMUX_FRAME_I, IMUX_TARGET_PS_2);
  const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4), idr = Nal(0x65, 300);
  ASSERT_EQ(Feed(h_, &p, Cat({sps, pps, idr})), IMUX_OK);
  const Output header = Take(h_);
  ASSERT_EQ(header.status, IMUX_OK);
  EXPECT_EQ(header.param.data_type, uint32_t{IMUX_DATA_HEADER});
  ASSERT_EQ(header.bytes.size(), 40u);
  EXPECT_EQ(Le16At(header.bytes, 8), 2u);  // target 8 says 2
  const std::vector<Output> packets = Drain();
  ASSERT_EQ(packets.size(), 3u);
  const Bytes* units[] = {&sps, &pps, &idr};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].param.data_type, uint32_t{IMUX_DATA_VIDEO});
    EXPECT_EQ(packets[i].param.key_frame, 1u);
    EXPECT_EQ(packets[i].param.frame_start, i == 0 ? 1u : 0u);
    EXPECT_EQ(packets[i].param.frame_end, i == 2 ? 1u : 0u);
    const Walked w = Walk(packets[i].bytes);
    // The pack and system headers open the frame and are not repeated for its later units.
    EXPECT_EQ(w.pack, i == 0);
    EXPECT_EQ(w.system, i == 0);
    ASSERT_EQ(w.pes.size(), 1u);
    EXPECT_EQ(w.pes[0].stream_id, 0xE0u);
    EXPECT_EQ(w.pes[0].payload, *units[i]);
  }
  // Audio follows on its own stream id.
  MX_INPUT_PARAM a = Ps(IMUX_FRAME_AUDIO);
  Bytes adts(200, 0x21);
  adts[0] = 0xFF, adts[1] = 0xF1;
  ASSERT_EQ(Feed(h_, &a, adts), IMUX_OK);
  const std::vector<Output> audio = Drain();
  // A single output also shows that the 40-byte media header is not sent again for a second frame
  // on the same handle.
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].param.data_type, uint32_t{IMUX_DATA_AUDIO});
  EXPECT_EQ(Walk(audio[0].bytes).pes.at(0).payload, adts);
}

TEST_F(PsMuxer, LongUnitTakesSeveralPacketsAndTheFrameEndsOnTheLast) {
  MX_INPUT_PARAM p = Ps();
  p.pack_size = 1024;
  const Bytes idr = Nal(0x65, 5000);
  ASSERT_EQ(Feed(h_, &p, idr), IMUX_OK);
  Take(h_);
  const std::vector<Output> packets = Drain();
  // The unit is 4 + 1 + 5000 = 5005 bytes, and with at most 1024 payload bytes in a PES packet it
  // needs at least 5 packets.
  ASSERT_GT(packets.size(), 4u);
  Bytes joined;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].param.frame_end, i + 1 == packets.size() ? 1u : 0u);
    for (const Pes& pes : Walk(packets[i].bytes).pes) {
      EXPECT_LE(pes.payload.size(), 1024u);
      joined.insert(joined.end(), pes.payload.begin(), pes.payload.end());
    }
  }
  EXPECT_EQ(joined, idr);
}

TEST_F(PsMuxer, NoSplitCapabilityKeepsTheFrameWhole) {
  // The capability is set before the first frame is fed. The SPS, PPS and IDR then share one PES
  // payload, start codes included, instead of taking a packet each.
  IMUX_EnableCapacity(h_, IMUX_CAPA_PS_NO_SPLIT, nullptr);
  MX_INPUT_PARAM p = Ps();
  const Bytes frame = Cat({Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 300)});
  ASSERT_EQ(Feed(h_, &p, frame), IMUX_OK);
  Take(h_);
  const std::vector<Output> packets = Drain();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Walk(packets[0].bytes).pes.at(0).payload, frame);
}

TEST_F(PsMuxer, RefusedFramesLeaveNothingToPull) {
  // Unit heads: index, highest index, big-endian body length.
  auto unit = [](uint8_t index, uint8_t highest, const Bytes& body) {
    Bytes head(12, 0);
    head[2] = index;
    head[3] = highest;
    head[4] = static_cast<uint8_t>(body.size() >> 24);
    head[5] = static_cast<uint8_t>(body.size() >> 16);
    head[6] = static_cast<uint8_t>(body.size() >> 8);
    head[7] = static_cast<uint8_t>(body.size());
    return Cat({head, body});
  };
  MX_INPUT_PARAM p = Ps();
  // A good frame goes through first to get the media header out of the way. After that, anything
  // Take returns following a refusal would be left over from the refused frame.
  ASSERT_EQ(Feed(h_, &p, Nal(0x65, 50)), IMUX_OK);
  Take(h_);
  Drain();
  // The frame carries two units, so a count of 3 is refused and a count of 2 lets the same bytes
  // through.
  p.mfi_count = 3;
  const Bytes two_units = Cat({unit(0, 1, Nal(0x65, 40)), unit(1, 1, Nal(0x65, 40))});
  EXPECT_EQ(Feed(h_, &p, two_units), IMUX_E_DATA);
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);
  p.mfi_count = 2;
  ASSERT_EQ(Feed(h_, &p, two_units), IMUX_OK);
  EXPECT_EQ(Drain().size(), 2u);
  // A unit head whose body runs past the frame.
  Bytes cut = unit(0, 0, Nal(0x65, 40));
  cut.resize(cut.size() - 10);
  p.mfi_count = 1;
  EXPECT_EQ(Feed(h_, &p, cut), IMUX_E_DATA);
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);
  p.mfi_count = 0;
  // MxConvertFrameType knows 0x1002 and gives it kind 3, but the PS muxer still refuses it.
  p.frame_type = 0x1002;
  EXPECT_EQ(Feed(h_, &p, Nal(0x65, 40)), IMUX_E_UNSUPPORTED);
}

TEST_F(PsMuxer, EncryptionWithoutAKeyIsRefused) {
  // Clear bytes marked as encrypted would be unreadable to a receiver.
  MX_INPUT_PARAM p = Ps();
  p.encrypt_type = 2;
  EXPECT_EQ(Feed(h_, &p, Nal(0x65, 50)), IMUX_E_ARGUMENT);
  // The media header is queued even though the first frame is refused. The clear frame fed next
  // therefore yields one packet and no second header.
  EXPECT_EQ(Take(h_).param.data_type, uint32_t{IMUX_DATA_HEADER});
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);
  p.encrypt_type = 0;
  ASSERT_EQ(Feed(h_, &p, Nal(0x65, 50)), IMUX_OK);
  EXPECT_EQ(Drain().size(), 1u);
  p.encrypt_type = 1;
  EXPECT_EQ(Feed(h_, &p, Nal(0x65, 50)), IMUX_E_ARGUMENT);
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);
}

TEST_F(PsMuxer, KeysAndTypes) {
  Bytes key(16, 0x42);
  ASSERT_EQ(IMUX_SetEncryptKey(h_, key.data(), 16), IMUX_OK);
  MX_INPUT_PARAM p = Ps();
  p.encrypt_type = 3;  // AES-192 is not offered by this container
  EXPECT_EQ(Feed(h_, &p, Nal(0x65, 50)), IMUX_E_UNSUPPORTED);
  p.encrypt_type = 4;  // a 16-byte key for AES-256
  EXPECT_EQ(Feed(h_, &p, Nal(0x65, 50)), IMUX_E_ARGUMENT);
  // Two refused frames have left one media header between them.
  EXPECT_EQ(Take(h_).status, IMUX_OK);  // the header only
  EXPECT_EQ(Take(h_).status, IMUX_E_NO_OUTPUT);
  // Encryption works on a copy of the caller's frame.
  p.encrypt_type = 2;
  const Bytes frame = Nal(0x65, 100);
  const Bytes before = frame;
  Bytes fed = frame;
  // The frame is passed straight to IMUX_InputData so that this very buffer can be compared after
  // the call.
  MX_DATA_INFO in{fed.data(), static_cast<uint32_t>(fed.size())};
  ASSERT_EQ(IMUX_InputData(h_, &p, &in), IMUX_OK);
  EXPECT_EQ(fed, before) << "the caller's frame was encrypted in place";
  const std::vector<Output> packets = Drain();
  ASSERT_EQ(packets.size(), 1u);
  const Bytes payload = Walk(packets[0].bytes).pes.at(0).payload;
  ASSERT_EQ(payload.size(), frame.size());
  // The 4-byte start code stays in clear while the 16 bytes behind it change. The payload keeps
  // its length, so encryption adds no padding.
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 4, frame.begin()));
  EXPECT_FALSE(std::equal(payload.begin() + 4, payload.begin() + 20, frame.begin() + 4));
}

TEST_F(PsMuxer, EncryptionBytesReachTheDescriptorAndThePesHeader) {
  struct Case {
    uint32_t type;
    // The four values given to the descriptor builder. The second one also has to appear as the
    // PES scrambling control: 2 for types 2 and 4, 1 for type 1, and 0 in clear.
    uint32_t e[4];
    size_t key;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}, 0}, {1, {1, 1, 1, 1}, 16}, {2, {2, 2, 1, 1}, 16}, {4, {3, 2, 1, 3}, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Each row gets its own handle, so neither the key nor the media header already sent carries
    // over from the row before.
    void* h = IMUX_CreateHandle();
    Bytes key(c.key, 0x5C);
    if (c.key != 0) {
      ASSERT_EQ(IMUX_SetEncryptKey(h, key.data(), static_cast<int32_t>(c.key)), 0u);
    }
    MX_INPUT_PARAM p = Ps();
    p.encrypt_type = c.type;
    ASSERT_EQ(Feed(h, &p, Nal(0x65, 100)), IMUX_OK);
    Take(h);
    const Output o = Take(h);
    ASSERT_EQ(o.status, IMUX_OK);
    const Walked w = Walk(o.bytes);
    uint8_t expected[8];
    // The expected bytes come from the library's own builder, so this checks which values the
    // muxer passes on, not the layout of the descriptor.
    PSDSC_fill_encrypt_descriptor(expected, c.e[0], c.e[1], c.e[2], c.e[3]);
    bool found = false;
    for (const Bytes& d : w.map_descriptors) {
      // The map may hold descriptors with other tags, which are skipped. For type 0 none with this
      // tag may be present.
      if (d[0] != expected[0]) continue;
      found = true;
      EXPECT_EQ(d, Bytes(expected, expected + 8));
    }
    EXPECT_EQ(found, c.type != 0);
    EXPECT_EQ(w.pes.at(0).scrambling, c.e[1] & 3);
    IMUX_DestroyHandle(h);
  }
}

}  // namespace
