/*
 * Feeds runs of length-prefixed RTP packets to the RTPJTDemux functions and checks return codes,
 * payloads, times and loss flags. Engine owns one demux handle with the memory it works in, and
 * gathers what is handed out in one list, whether it comes through the callback or in the output
 * field after a call. The tests other than the first build packets with JtPacketBytes, join them
 * with LengthPrefixed, pass them to an Engine and then read its list.
 */
#include "rtp_jt_demux.h"

#include <gtest/gtest.h>

#include <memory>

#include "jt1078_builder.h"

namespace {

using namespace qv::demux::testing;

struct Out {
  uint32_t payload_type, ts_high, ts_low, marker, loss;
  Bytes payload;
};

// With the callback on, the demuxer is given this object's address as its user pointer, so an
// Engine must stay where it was built for as long as Call is used.
class Engine {
 public:
  Engine(std::vector<uint32_t> types, bool v2019, bool callback) {
    RTPJT_DEMUX_PARAM p{};
    for (size_t i = 0; i < types.size(); ++i) p.payload_types[i] = types[i];
    p.payload_type_count = static_cast<uint32_t>(types.size());
    p.variant_2019 = v2019 ? 1 : 0;
    if (callback) {
      p.callback = [](RTPJT_DEMUX_OUTPUT* o, void* user) { static_cast<Engine*>(user)->Keep(*o); };
      p.user = this;
    }
    EXPECT_EQ(RTPJTDemux_GetMemSize(&p), 0);
    // One payload type needs 20 + 132 = 152 bytes, two need 172. The size is then rounded up to
    // whole 64-bit words, 22 of them for 172 bytes, which also aligns the block to eight bytes.
    EXPECT_EQ(p.memory_size, 20 * types.size() + 132);
    memory_.reset(new uint64_t[(p.memory_size + 7) / 8]);
    p.memory = memory_.get();
    EXPECT_EQ(RTPJTDemux_Create(&p, &handle_), 0);
  }
  int32_t Call(const Bytes& data, uint32_t* remaining = nullptr) {
    Bytes copy = data;
    // An empty vector may have a null data pointer; the spare byte gives a real address while the
    // length passed on stays 0.
    if (copy.empty()) copy.push_back(0);
    RTPJT_DEMUX_PROCESS proc{};
    proc.data = copy.data();
    proc.length = static_cast<uint32_t>(data.size());
    const int32_t r = RTPJTDemux_Process(&proc, handle_);
    if (remaining) *remaining = proc.remaining;
    if (proc.output != nullptr) Keep(*proc.output);
    return r;
  }
  const std::vector<Out>& out() const { return out_; }

 private:
  // The payload is copied out because it may point into the buffer that Call drops when it
  // returns.
  void Keep(const RTPJT_DEMUX_OUTPUT& o) {
    out_.push_back({o.payload_type, o.timestamp_high, o.timestamp_low, o.marker, o.loss,
                    Bytes(o.payload, o.payload + o.payload_length)});
  }
  std::unique_ptr<uint64_t[]> memory_;
  void* handle_ = nullptr;
  std::vector<Out> out_;
};

TEST(RtpJtDemux, SizesCodesAndVersion) {
  RTPJT_DEMUX_PARAM p{};
  p.payload_type_count = 21;
  EXPECT_EQ(RTPJTDemux_GetMemSize(&p), static_cast<int32_t>(0x80000001));
  EXPECT_EQ(RTPJTDemux_GetMemSize(nullptr), static_cast<int32_t>(0x80000001));
  void* h = nullptr;
  p.payload_type_count = 1;
  // One payload type is an acceptable count, but no memory was supplied, so creation is refused
  // with the code used for a bad parameter.
  EXPECT_EQ(RTPJTDemux_Create(&p, &h), static_cast<int32_t>(0x80000001));
  RTPJT_DEMUX_PROCESS proc{};
  EXPECT_EQ(RTPJTDemux_Process(&proc, nullptr), static_cast<int32_t>(0x80000000));
  EXPECT_EQ(RTPJTDemux_GetSDKVerision(), 0x657E1101u);
}

TEST(RtpJtDemux, EveryDataTypeInBothLayouts) {
  // Header bytes by layout and data type: the 2019 layout is four longer throughout, so a type 3
  // packet with its five-byte body is 26 + 5 = 31 bytes, or 35 in 2019.
  const uint32_t headers[2][5] = {{30, 30, 30, 26, 18}, {34, 34, 34, 30, 22}};
  for (bool v2019 : {false, true}) {
    for (uint32_t type = 0; type <= 4; ++type) {
      SCOPED_TRACE(std::to_string(v2019) + " type " + std::to_string(type));
      JtPacket j;
      j.payload_type = type == 3 ? 6 : 98;
      j.data_type = type;
      j.timestamp = 0x0000000100000002ull;
      j.body = {1, 2, 3, 4, 5};
      j.marker = true;
      const Bytes packet = JtPacketBytes(j, v2019);
      ASSERT_EQ(packet.size(), headers[v2019][type] + 5u);
      Engine e({98, 6}, v2019, true);
      EXPECT_EQ(e.Call(LengthPrefixed({packet})), 0);
      ASSERT_EQ(e.out().size(), 1u);
      EXPECT_EQ(e.out()[0].payload, j.body);
      EXPECT_EQ(e.out()[0].marker, 1u);
      // Transparent data keep the time of the previous packet of their type.
      EXPECT_EQ(e.out()[0].ts_low, type == 4 ? 0u : 2u);
      // A packet cut inside its header is refused before anything is read.
      Engine s({98, 6}, v2019, true);
      // The length prefix matches the shortened packet, so it is the header check that has to
      // refuse it: for type 4 in the first layout, 17 bytes where 18 are needed.
      EXPECT_EQ(s.Call(LengthPrefixed(
                    {Bytes(packet.begin(), packet.begin() + headers[v2019][type] - 1)})),
                1);
      EXPECT_TRUE(s.out().empty());
    }
  }
}

TEST(RtpJtDemux, LossIsFlaggedOnTheNextPacketOfItsType) {
  Engine e({98, 6}, false, true);
  std::vector<Bytes> packets;
  for (uint32_t seq : {5u, 7u, 8u}) {
    JtPacket v;
    v.seq = seq;
    v.timestamp = seq;
    v.body = {static_cast<uint8_t>(seq)};
    packets.push_back(JtPacketBytes(v, false));
    JtPacket a;
    a.payload_type = 6;
    a.data_type = 3;
    a.seq = seq == 7 ? 6 : seq;  // audio runs on without a gap after 5 -> 6
    a.body = {0xAA};
    packets.push_back(JtPacketBytes(a, false));
  }
  // Audio: 5, 6, 8 is a gap too; check video first.
  EXPECT_EQ(e.Call(LengthPrefixed(packets)), 1);
  ASSERT_EQ(e.out().size(), 6u);
  EXPECT_EQ(e.out()[0].loss, 0u);  // the first of its type
  EXPECT_EQ(e.out()[1].loss, 0u);
  EXPECT_EQ(e.out()[2].loss, 1u);  // video 5 -> 7
  EXPECT_EQ(e.out()[3].loss, 0u);  // audio 5 -> 6
  EXPECT_EQ(e.out()[4].loss, 0u);  // video 7 -> 8
  EXPECT_EQ(e.out()[5].loss, 1u);  // audio 6 -> 8
  // A first packet with sequence number 0 and then 3: a gap right after 0.
  Engine z({98}, false, true);
  JtPacket a;
  // Zero has to count as a sequence number already seen; if it stood for "no packet yet", the jump
  // to 3 would pass unflagged.
  a.seq = 0;
  JtPacket b;
  b.seq = 3;
  EXPECT_EQ(z.Call(LengthPrefixed({JtPacketBytes(a, false), JtPacketBytes(b, false)})), 1);
  ASSERT_EQ(z.out().size(), 2u);
  EXPECT_EQ(z.out()[1].loss, 1u);
}

TEST(RtpJtDemux, OnePacketPerCallWithoutCallback) {
  JtPacket j;
  j.body = {9, 9};
  const Bytes a = JtPacketBytes(j, true);
  j.seq = 1;
  const Bytes b = JtPacketBytes(j, true);
  const Bytes run = LengthPrefixed({a, b});
  Engine e({98}, true, false);
  uint32_t remaining = 0;
  EXPECT_EQ(e.Call(run, &remaining), 0);
  // Only the first packet is consumed; what remains is the second with its four-byte length
  // prefix.
  EXPECT_EQ(remaining, b.size() + 4);
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_EQ(e.out()[0].payload, (Bytes{9, 9}));
  // A length prefix beyond the data: 1, the packet left.
  Bytes cut = LengthPrefixed({b});
  // The prefix still announces the full packet while one byte of it is gone.
  cut.pop_back();
  EXPECT_EQ(e.Call(cut, &remaining), 1);
  EXPECT_EQ(remaining, cut.size());
  // Unwanted payload types and magic-less packets.
  JtPacket other;
  other.payload_type = 99;
  Engine w({98}, false, true);
  Bytes bad = JtPacketBytes(j, false);
  bad[0] = 0x31;
  EXPECT_EQ(w.Call(LengthPrefixed({JtPacketBytes(other, false)})), 0);
  EXPECT_EQ(w.Call(LengthPrefixed({bad})), 1);
  EXPECT_TRUE(w.out().empty());
  // A body length past the packet.
  Bytes longer = JtPacketBytes(j, false);
  // Byte 29 is the last of the 30-byte header and the low byte of the body length, which now
  // claims 50 bytes where two follow.
  longer[29] = 50;
  EXPECT_EQ(w.Call(LengthPrefixed({longer})), 1);
}

}  // namespace
