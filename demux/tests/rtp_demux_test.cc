#include "rtp_demux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "jpeg_tables.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

constexpr int32_t kParam = static_cast<int32_t>(0x80000001);

struct Out {
  Bytes payload;
  uint32_t kind, codec, timestamp, start, end, marker, encrypt_type, ssrc, lost;
  bool system, stream;
  VEK_DEMUX_MFI_INFO mfi;
  Bytes nal_header;
  uint32_t key_class;
};

// An engine in a heap block, fed one packet per call in packet mode, or
// records with a callback.
class Engine {
 public:
  explicit Engine(std::vector<RTP_DEMUX_TRACK> tracks, bool packet_mode = true,
                  bool callback = false) {
    RTP_DEMUX_PARAM p{};
    for (size_t i = 0; i < tracks.size(); ++i) p.tracks[i] = tracks[i];
    p.track_count = static_cast<uint32_t>(tracks.size());
    p.packet_mode = packet_mode ? 1 : 0;
    if (callback) {
      p.callback = [](RTP_DEMUX_OUTPUT* o, void* user) { static_cast<Engine*>(user)->Keep(o); };
      p.user = this;
    }
    EXPECT_EQ(RTPDemux_GetMemSize(&p), 0);
    memory_.reset(new uint64_t[(p.memory_size + 7) / 8]);
    p.memory = memory_.get();
    EXPECT_EQ(RTPDemux_Create(&p, &handle_), 0);
  }

  // One call; outputs land in out().
  int32_t Process(Bytes data) {
    data_ = std::move(data);
    RTP_DEMUX_PROCESS proc{};
    proc.data = data_.data();
    proc.length = static_cast<uint32_t>(data_.size());
    const int32_t r = RTPDemux_Process(&proc, handle_);
    flags_ = proc.error_flags;
    remaining_ = proc.remaining;
    if (proc.output != nullptr) Keep(proc.output);
    return r;
  }

  const std::vector<Out>& out() const { return out_; }
  const Out& last() const { return out_.back(); }
  uint32_t flags() const { return flags_; }
  uint32_t remaining() const { return remaining_; }
  void* handle() const { return handle_; }
  const Bytes& data() const { return data_; }

 private:
  void Keep(RTP_DEMUX_OUTPUT* o) {
    Out k{};
    k.payload.assign(o->payload, o->payload + o->payload_length);
    k.kind = o->kind;
    k.codec = o->codec;
    k.timestamp = o->timestamp;
    k.start = o->start;
    k.end = o->end;
    k.marker = o->marker;
    k.encrypt_type = o->encrypt_type;
    k.ssrc = o->ssrc;
    k.lost = o->lost;
    k.system = o->system_info != nullptr;
    k.stream = o->stream_info != nullptr;
    k.mfi = *o->mfi_info;
    k.nal_header.assign(o->nal_header, o->nal_header + o->nal_header_length);
    k.key_class = o->stream_info ? o->stream_info->video.key_class : 0;
    out_.push_back(k);
  }

  std::unique_ptr<uint64_t[]> memory_;
  void* handle_ = nullptr;
  Bytes data_;
  std::vector<Out> out_;
  uint32_t flags_ = 0;
  uint32_t remaining_ = 0;
};

Bytes Packet(uint32_t seq, const Bytes& payload, uint32_t pt = 96, bool marker = false,
             uint32_t ssrc = 0x11223344) {
  RtpFields f;
  f.seq = seq;
  f.payload_type = pt;
  f.marker = marker;
  f.ssrc = ssrc;
  f.timestamp = 9000;
  return RtpPacket(f, payload);
}

// A private data packet: the extension (profile = type) holds the unit.
Bytes PrivatePacket(uint32_t seq, uint32_t type, const Bytes& data) {
  RtpFields f;
  f.seq = seq;
  f.payload_type = RTP_PRIVATE_PAYLOAD_TYPE;
  f.extension = true;
  f.profile = type;
  f.extension_data = data;
  return RtpPacket(f, {});
}

Bytes Descriptors() {
  Bytes area(16 + 20 + 16);
  const PSDSC_TIME t = {2024, 1, 2, 3, 4, 5, 6};
  PSDSC_fill_basic_descriptor(area.data(), &t, 0, PSDSC_COMPANY_MARK, 0x80, 0x0102);
  const uint8_t id[16] = {};
  PSDSC_fill_device_descriptor(area.data() + 16, id);
  PSMUX_VIDEO_INFO v{};
  v.width = 640;
  v.height = 480;
  v.frame_interval = 3600;
  PSDSC_fill_video_descriptor(area.data() + 36, &v);
  return area;
}

const RTP_DEMUX_TRACK kH264 = {RTP_CODEC_H264, 96};

TEST(RtpDemux, MemorySizeAndCreate) {
  RTP_DEMUX_PARAM p{};
  p.track_count = 2;
  p.tracks[0] = kH264;
  p.tracks[1] = {RTP_CODEC_PCMA, 8};
  ASSERT_EQ(RTPDemux_GetMemSize(&p), 0);
  EXPECT_EQ(p.memory_size, 18384u);
  p.tracks[1] = {RTP_CODEC_JPEG, 26};
  ASSERT_EQ(RTPDemux_GetMemSize(&p), 0);
  EXPECT_EQ(p.memory_size, 83920u);
  p.track_count = 21;
  EXPECT_EQ(RTPDemux_GetMemSize(&p), kParam);
  EXPECT_EQ(RTPDemux_GetMemSize(nullptr), kParam);
  p.track_count = 1;
  void* h = nullptr;
  EXPECT_EQ(RTPDemux_Create(&p, &h), kParam);  // no memory
  EXPECT_EQ(RTPDemux_Create(nullptr, &h), kParam);
  std::vector<uint64_t> small(100);
  p.memory = small.data();
  p.memory_size = 800;
  EXPECT_EQ(RTPDemux_Create(&p, &h), kParam);
  RTP_DEMUX_PROCESS proc{};
  EXPECT_EQ(RTPDemux_Process(&proc, nullptr), static_cast<int32_t>(0x80000000));
  EXPECT_EQ(RTPDemux_Process(nullptr, small.data()), static_cast<int32_t>(0x80000000));
  Engine e({kH264});
  RTP_DEMUX_PROCESS empty{};
  EXPECT_EQ(RTPDemux_Process(&empty, e.handle()), kParam);
}

TEST(RtpDemux, SequenceGaps) {
  const struct {
    std::vector<uint32_t> seqs;
    std::vector<uint32_t> lost;
  } cases[] = {{{65535, 0}, {0, 0}},   {{10, 12}, {0, 1}},
               {{0, 3}, {0, 1}},  // a gap right after 0 counts too
               {{0, 1, 2}, {0, 0, 0}}, {{500, 501, 503, 504}, {0, 0, 1, 0}},
               {{7, 7}, {0, 1}}};
  for (const auto& c : cases) {
    Engine e({kH264});
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      const int32_t r = e.Process(Packet(c.seqs[i], {0x41, 1, 2, 3}));
      EXPECT_EQ(r, static_cast<int32_t>(c.lost[i])) << c.seqs[i];
      EXPECT_EQ(e.flags(), c.lost[i] ? 0x01u : 0u);
      EXPECT_EQ(e.last().lost, c.lost[i]);
    }
  }
}

TEST(RtpDemux, TracksBySsrc) {
  Engine e({kH264, {RTP_CODEC_PCMU, 0}});
  e.Process(Packet(1, {0x41, 1}, 96, false, 0xA));
  e.Process(Packet(1, {0x41, 2}, 96, false, 0xB));  // a second track, own sequence
  e.Process(Packet(2, {0x41, 3}, 96, false, 0xA));
  EXPECT_EQ(e.flags(), 0u);
  e.Process(Packet(9, {0xFF, 0x7F}, 0, false, 0xC));
  ASSERT_EQ(e.out().size(), 4u);
  EXPECT_EQ(e.out()[1].ssrc, 0xBu);
  EXPECT_EQ(e.out()[1].codec, RTP_CODEC_H264);
  EXPECT_EQ(e.out()[3].codec, RTP_CODEC_PCMU);
  EXPECT_EQ(e.Process(Packet(1, {1}, 97)), 1);  // no track for 97
  // Twenty tracks at most.
  Engine full({kH264});
  for (uint32_t s = 1; s <= 19; ++s) EXPECT_EQ(full.Process(Packet(1, {0x41}, 96, false, s)), 0);
  EXPECT_EQ(full.Process(Packet(1, {0x41}, 96, false, 100)), 1);
}

// One packet, one payload record with these fields.
struct PayloadCase {
  const char* name;
  Bytes payload;
  uint32_t kind, start, end;
  Bytes out;
  Bytes nal_header;
};

void ExpectPayloads(const RTP_DEMUX_TRACK& track, const std::vector<PayloadCase>& cases) {
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e({track});
    ASSERT_EQ(e.Process(Packet(1, c.payload, track.payload_type)), 0);
    ASSERT_EQ(e.out().size(), 1u);
    EXPECT_EQ(e.last().kind, c.kind);
    EXPECT_EQ(e.last().start, c.start);
    EXPECT_EQ(e.last().end, c.end);
    EXPECT_EQ(e.last().payload, c.out);
    EXPECT_EQ(e.last().nal_header, c.nal_header);
  }
}

TEST(RtpDemux, H264PacketizationModes) {
  const Bytes idr_fu_start = {0x7C, 0x85, 0xAA, 0xBB};
  ExpectPayloads(
      kH264,
      {
          {"single", {0x67, 1, 2, 3}, 0, 1, 1, {0x67, 1, 2, 3}, {}},
          {"STAP-A", {0x78, 0, 2, 0x67, 1}, 3, 1, 1, {0, 2, 0x67, 1}, {}},
          {"STAP-B", {0x79, 0, 9, 0, 2, 0x67, 1}, 3, 1, 1, {0, 2, 0x67, 1}, {}},
          {"MTAP16", {0x7A, 0, 9, 0, 2, 7, 1, 2, 0x67}, 4, 1, 1, {0, 2, 7, 1, 2, 0x67}, {}},
          {"MTAP24", {0x7B, 0, 9, 0, 2, 7, 1, 2, 3, 0x67}, 5, 1, 1, {0, 2, 7, 1, 2, 3, 0x67}, {}},
          {"FU-A start of IDR", idr_fu_start, 1, 1, 0, {0x85, 0xAA, 0xBB}, {0x65}},
          {"FU-A middle", {0x7C, 0x05, 0xCC}, 1, 0, 0, {0xCC}, {}},
          {"FU-A end", {0x7C, 0x45, 0xDD}, 1, 0, 1, {0xDD}, {}},
          {"FU-B start", {0x5D, 0x81, 0x12, 0x34, 0xEE}, 2, 1, 0, {0x34, 0xEE}, {0x41}},
          {"FU-B end", {0x5D, 0x41, 0xEE, 0xEF}, 2, 0, 1, {0xEE, 0xEF}, {}},
      });
  const Bytes no_output[] = {{0x00, 1}, {0x1E, 1}, {0x1F, 1}};
  for (const Bytes& p : no_output) {
    Engine e({kH264});
    EXPECT_EQ(e.Process(Packet(1, p)), 0);
    EXPECT_TRUE(e.out().empty());
  }
  const Bytes too_short[] = {{0x79, 0}, {0x7A, 0}, {0x7C}, {0x5D, 0x81, 0}};
  for (const Bytes& p : too_short) {
    Engine e({kH264});
    EXPECT_EQ(e.Process(Packet(1, p)), 1);
    EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_MALFORMED);
    EXPECT_TRUE(e.out().empty());
  }
}

TEST(RtpDemux, H264EncryptedUnits) {
  Engine e({kH264});
  RtpFields f;
  f.extension = true;
  f.profile = 0x4000;
  f.extension_data = {0x80, 6, 0, 1, 0x01, 0x21, 2, 1};  // type 2
  f.seq = 1;
  e.Process(RtpPacket(f, {0x67, 1, 2}));
  EXPECT_EQ(e.last().encrypt_type, 2u);
  EXPECT_EQ(e.last().payload, (Bytes{1, 2}));
  f.seq = 2;
  e.Process(RtpPacket(f, {0x7C, 0x85, 9}));
  EXPECT_EQ(e.last().payload, (Bytes{9}));
  EXPECT_TRUE(e.last().nal_header.empty());
  // The type holds for its packet only.
  e.Process(Packet(3, {0x41, 7}));
  EXPECT_EQ(e.last().encrypt_type, 0u);
  EXPECT_EQ(e.last().payload, (Bytes{0x41, 7}));
}

TEST(RtpDemux, H265Packets) {
  const RTP_DEMUX_TRACK h265 = {RTP_CODEC_H265, 97};
  ExpectPayloads(
      h265, {
                {"single", {0x40, 0x01, 7, 8}, 0, 1, 1, {0x40, 0x01, 7, 8}, {}},
                {"FU start", {0x62, 0x01, 0x93, 0xAA}, 1, 1, 0, {0x01, 0x93, 0xAA}, {0x26, 0x01}},
                {"FU middle", {0x62, 0x01, 0x13, 0xBB}, 1, 0, 0, {0xBB}, {}},
                {"FU end", {0x62, 0x01, 0x53, 0xCC}, 1, 0, 1, {0xCC}, {}},
                // Aggregation packets hand out their units like STAP-A.
                {"AP",
                 {0x60, 0x01, 0, 2, 0x40, 1, 0, 2, 0x42, 1},
                 3,
                 1,
                 1,
                 {0, 2, 0x40, 1, 0, 2, 0x42, 1},
                 {}},
            });
  Engine e({h265});
  EXPECT_EQ(e.Process(Packet(1, {0x64, 0x01, 0, 0}, 97)), 0);  // PACI
  EXPECT_TRUE(e.out().empty());
  EXPECT_EQ(e.Process(Packet(2, {0x62, 0x01}, 97)), 1);
}

TEST(RtpDemux, SvacUnits) {
  const RTP_DEMUX_TRACK svac = {RTP_CODEC_SVAC, 98};
  Engine e({svac});
  // A short packet opening with 0x5C while nothing was handed out: a whole unit.
  e.Process(Packet(1, {0x5C, 1, 2, 3}, 98, true));
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_EQ(e.last().payload, (Bytes{0x5C, 1, 2, 3}));
  EXPECT_EQ(e.last().start, 1u);
  // After the marker the record is cleared, so again a whole unit; then the
  // same bytes are a fragmentation unit (its FU header 0x01 is a middle).
  e.Process(Packet(2, {0x45, 9, 9}, 98));
  e.Process(Packet(3, {0x5C, 0x01, 7}, 98));
  ASSERT_EQ(e.out().size(), 3u);
  EXPECT_EQ(e.last().payload, (Bytes{7}));
  EXPECT_EQ(e.last().start, 0u);
  // An FU start rewrites its FU header into the unit's header, in place.
  e.Process(Packet(4, {0x5C, 0x86, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                       0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 1,    2,    3,    4,    5},
                   98));
  EXPECT_EQ(e.last().payload[0], 0x46);
  EXPECT_EQ(e.last().start, 1u);
  EXPECT_EQ(e.data()[13], 0x46);
  const size_t before = e.out().size();
  e.Process(Packet(5, {0x58, 1, 2}, 98));  // type 24
  EXPECT_EQ(e.out().size(), before);
}

// A short packet opening a frame with a sequence-header byte is a whole
// unit whether bit 6 is set or clear; inside a frame the same bytes stay a
// fragment, and with bit 7 set they are a fragment anywhere.
TEST(RtpDemux, SvacShortSequenceHeaders) {
  const struct {
    uint8_t first;
    bool whole_at_frame_start;
  } kCases[] = {{0x1C, true}, {0x5C, true}, {0x9C, false}, {0xDC, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    Engine e({{RTP_CODEC_SVAC, 98}});
    const Bytes header = {c.first, 0x20, 0x40, 0x8C};
    e.Process(Packet(1, header, 98));
    ASSERT_EQ(e.out().size(), 1u);
    if (c.whole_at_frame_start) {
      EXPECT_EQ(e.last().payload, header);
      EXPECT_EQ(e.last().start, 1u);
      EXPECT_EQ(e.last().end, 1u);
    } else {
      EXPECT_EQ(e.last().payload, (Bytes{0x40, 0x8C}));
      EXPECT_EQ(e.last().start, 0u);
    }
    // The second packet of the frame: an FU middle (header 0x20) whatever bit 6.
    e.Process(Packet(2, header, 98, true));
    ASSERT_EQ(e.out().size(), 2u);
    EXPECT_EQ(e.last().payload, (Bytes{0x40, 0x8C}));
    EXPECT_EQ(e.last().start, 0u);
  }
}

Bytes JpegPacket(uint32_t offset, uint32_t type, uint32_t q, const Bytes& extra,
                 const Bytes& scan) {
  Bytes p = {0,
             static_cast<uint8_t>(offset >> 16),
             static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(offset),
             static_cast<uint8_t>(type),
             static_cast<uint8_t>(q),
             8,
             6};
  Append(&p, extra);
  Append(&p, scan);
  return p;
}

// Finds the segments of a JPEG header: marker -> payload.
std::vector<std::pair<uint8_t, Bytes>> Segments(const Bytes& jpeg, size_t* scan_start) {
  std::vector<std::pair<uint8_t, Bytes>> segs;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t m = jpeg[i + 1];
    const size_t len = (jpeg[i + 2] << 8) | jpeg[i + 3];
    segs.push_back({m, Bytes(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len)});
    i += 2 + len;
    if (m == 0xDA) break;
  }
  *scan_start = i;
  return segs;
}

TEST(RtpDemux, JpegHeaderFromQ50) {
  const RTP_DEMUX_TRACK jpeg = {RTP_CODEC_JPEG, 26};
  Engine e({jpeg});
  const Bytes scan = {0x12, 0x34, 0x56};
  ASSERT_EQ(e.Process(Packet(1, JpegPacket(0, 1, 50, {}, scan), 26)), 0);
  const Bytes& out = e.last().payload;
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  size_t scan_start = 0;
  const auto segs = Segments(out, &scan_start);
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_EQ(segs[0].first, 0xE0);
  EXPECT_EQ(Bytes(segs[0].second.begin(), segs[0].second.begin() + 5),
            (Bytes{'J', 'F', 'I', 'F', 0}));
  uint8_t standard[128];
  MakeJpegQuantTables(50, standard);
  EXPECT_EQ(standard[0], 16);  // Q 50 is the example tables themselves
  EXPECT_EQ(standard[64], 17);
  EXPECT_EQ(segs[1].first, 0xDB);
  EXPECT_EQ(segs[1].second[0], 0);
  EXPECT_EQ(Bytes(segs[1].second.begin() + 1, segs[1].second.end()),
            Bytes(standard, standard + 64));
  EXPECT_EQ(segs[2].first, 0xDB);
  EXPECT_EQ(segs[2].second[0], 1);
  EXPECT_EQ(Bytes(segs[2].second.begin() + 1, segs[2].second.end()),
            Bytes(standard + 64, standard + 128));
  EXPECT_EQ(segs[3].first, 0xC0);
  const Bytes sof = {8, 0, 48, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(segs[3].second, sof);
  EXPECT_EQ(segs[4].first, 0xC4);
  EXPECT_EQ(segs[4].second.size(), kJpegDhtPayload);
  EXPECT_EQ(segs[5].first, 0xDA);
  EXPECT_EQ(Bytes(out.begin() + scan_start, out.end()), scan);
  // A later fragment is its scan data as it is.
  e.Process(Packet(2, JpegPacket(3, 1, 50, {}, {0x78, 0x9A}), 26, true));
  EXPECT_EQ(e.last().payload, (Bytes{0x78, 0x9A}));
  EXPECT_EQ(e.last().marker, 1u);
  // Q scaling: 10 gives factor 500, 90 gives 20.
  MakeJpegQuantTables(10, standard);
  EXPECT_EQ(standard[0], 80);
  MakeJpegQuantTables(90, standard);
  EXPECT_EQ(standard[0], 3);
  MakeJpegQuantTables(0, standard);
  EXPECT_EQ(standard[0], 255);
}

TEST(RtpDemux, JpegTablesAndRestartHeaders) {
  const RTP_DEMUX_TRACK jpeg = {RTP_CODEC_JPEG, 26};
  Bytes tables(128);
  for (int i = 0; i < 128; ++i) tables[i] = static_cast<uint8_t>(i + 1);
  Bytes qheader = {0, 0, 0, 128};
  Append(&qheader, tables);
  Engine e({jpeg});
  // Q 200 with tables: used and cached.
  ASSERT_EQ(e.Process(Packet(1, JpegPacket(0, 0, 200, qheader, {0xAB}), 26, true)), 0);
  size_t scan = 0;
  auto segs = Segments(e.last().payload, &scan);
  EXPECT_EQ(segs[1].second[1], 1);
  EXPECT_EQ(segs[2].second[64], 128);
  EXPECT_EQ(segs[3].second[7], 0x21);  // type 0: 4:2:2
  // Q 200 without tables: the cached ones.
  ASSERT_EQ(e.Process(Packet(2, JpegPacket(0, 0, 200, {0, 0, 0, 0}, {0xCD}), 26, true)), 0);
  segs = Segments(e.last().payload, &scan);
  EXPECT_EQ(segs[2].second[64], 128);
  // Q 255 and an uncached Q cannot do without.
  EXPECT_EQ(e.Process(Packet(3, JpegPacket(0, 0, 255, {0, 0, 0, 0}, {1}), 26, true)), 1);
  EXPECT_EQ(e.Process(Packet(4, JpegPacket(0, 0, 201, {0, 0, 0, 0}, {1}), 26, true)), 1);
  // Q 255 tables are used but never cached.
  Bytes q255 = qheader;
  q255[4] = 0x77;
  ASSERT_EQ(e.Process(Packet(5, JpegPacket(0, 0, 255, q255, {2}), 26, true)), 0);
  EXPECT_EQ(e.Process(Packet(6, JpegPacket(0, 0, 255, {0, 0, 0, 0}, {1}), 26, true)), 1);
  // A table length past the packet, a cut quantization header, a cut restart header.
  EXPECT_EQ(e.Process(Packet(7, JpegPacket(0, 0, 210, {0, 0, 0, 200}, {1, 2}), 26, true)), 1);
  EXPECT_EQ(e.Process(Packet(8, JpegPacket(0, 0, 210, {0, 0}, {}), 26, true)), 1);
  EXPECT_EQ(e.Process(Packet(9, JpegPacket(0, 64, 50, {0, 16}, {}), 26, true)), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_MALFORMED);
  // Restart types: a DRI segment with the interval.
  ASSERT_EQ(e.Process(Packet(10, JpegPacket(0, 65, 50, {0, 16, 0xFF, 0xFF}, {3}), 26, true)), 0);
  segs = Segments(e.last().payload, &scan);
  ASSERT_EQ(segs[1].first, 0xDD);
  EXPECT_EQ(segs[1].second, (Bytes{0, 16}));
  EXPECT_EQ(segs[4].second[7], 0x22);  // type 65 is type 1
  // Later fragments of a restart type skip both headers.
  ASSERT_EQ(e.Process(Packet(11, JpegPacket(8, 65, 50, {0, 16, 0xFF, 0xFF}, {4, 5}), 26, true)), 0);
  EXPECT_EQ(e.last().payload, (Bytes{4, 5}));
  // Short of the 8-byte header.
  EXPECT_EQ(e.Process(Packet(12, {0, 0, 0, 0, 1}, 26)), 1);
}

TEST(RtpDemux, JpegFromOurOwnSendersHasNoHeader) {
  const RTP_DEMUX_TRACK jpeg = {RTP_CODEC_JPEG, 26};
  Engine e({jpeg});
  e.Process(PrivatePacket(1, 1, Descriptors()));
  Bytes qheader = {0, 0, 0, 64};
  for (int i = 0; i < 64; ++i) qheader.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(e.Process(Packet(1, JpegPacket(0, 1, 128, qheader, {0xEE, 0xEF}), 26)), 0);
  Bytes want(qheader.begin() + 4, qheader.end());
  want.push_back(0xEE);
  want.push_back(0xEF);
  EXPECT_EQ(e.last().payload, want);
  EXPECT_TRUE(e.last().system);
}

TEST(RtpDemux, AudioPayloads) {
  Engine e({{RTP_CODEC_AAC, 97},
            {RTP_CODEC_MPA, 14},
            {RTP_CODEC_MP2V, 32},
            {RTP_CODEC_PCMA, 8},
            {RTP_CODEC_AAC_RAW, 98},
            {RTP_CODEC_G722, 9}});
  ASSERT_EQ(e.Process(Packet(1, {0, 0x10, 0, 3 << 3, 0xA1, 0xA2, 0xA3}, 97)), 0);
  EXPECT_EQ(e.last().payload, (Bytes{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(e.Process(Packet(2, {0, 0x20, 0, 8, 0, 8, 0xA1, 0xA2}, 97)), 1);  // two AU headers
  EXPECT_EQ(e.Process(Packet(3, {0, 0x10, 0, 4 << 3, 0xA1, 0xA2, 0xA3}, 97)), 1);
  ASSERT_EQ(e.Process(Packet(1, {0, 0, 0, 0, 0xFF, 0xFD}, 14)), 0);
  EXPECT_EQ(e.last().payload, (Bytes{0xFF, 0xFD}));
  EXPECT_EQ(e.Process(Packet(2, {0, 0, 0}, 14)), 1);
  ASSERT_EQ(e.Process(Packet(1, {0, 0, 0, 0, 0, 0, 1, 0xB3}, 32)), 0);
  EXPECT_EQ(e.last().payload, (Bytes{0, 0, 1, 0xB3}));
  for (uint32_t pt : {8u, 98u, 9u}) {
    ASSERT_EQ(e.Process(Packet(1, {5, 6, 7}, pt)), 0);
    EXPECT_EQ(e.last().payload, (Bytes{5, 6, 7}));
  }
}

TEST(RtpDemux, MalformedPacketsAndTheNextOne) {
  Engine e({kH264});
  RtpFields f;
  f.seq = 1;
  // Padding longer than what follows the header.
  f.padding = 10;
  Bytes p = RtpPacket(f, {0x41});
  p.back() = 40;
  EXPECT_EQ(e.Process(p), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_MALFORMED);
  // CSRCs that do not fit.
  Bytes c = Packet(2, {0x41, 1});
  c[0] |= 0x0F;
  EXPECT_EQ(e.Process(c), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_MALFORMED);
  // Version 1; the media header's magic raises no flag.
  Bytes v1 = Packet(3, {0x41});
  v1[0] = 0x40;
  EXPECT_EQ(e.Process(v1), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_MALFORMED);
  Bytes magic = {'I', 'M', 'Q', 'Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(e.Process(magic), 1);
  EXPECT_EQ(e.flags(), 0u);
  EXPECT_EQ(e.Process(Bytes(11, 0x80)), 1);
  // An extension longer than the packet.
  RtpFields x;
  x.seq = 4;
  x.extension = true;
  x.extension_data = {1, 2, 3, 4};
  Bytes xp = RtpPacket(x, {});
  xp[15] = 9;
  EXPECT_EQ(e.Process(xp), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_LENGTH);
  EXPECT_TRUE(e.out().empty());
  // The next packet parses as if nothing happened.
  EXPECT_EQ(e.Process(Packet(1, {0x41, 9})), 0);
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_EQ(e.last().payload, (Bytes{0x41, 9}));
}

TEST(RtpDemux, PaddingCarriesMultiFrameInformation) {
  const struct {
    Bytes bytes;
    uint32_t present, index, count, kind;
  } cases[] = {{{0xFF, 0x40, 0x23}, 1, 2, 3, 0},
               {{0xFF, 0x7F, 0x01}, 1, 0, 1, 3},
               {{0xFF, 0x40, 0x33}, 0, 0, 0, 0},
               {{0xFF, 0x80, 0x23}, 0, 0, 0, 0},
               {{0xFE, 0x40, 0x23}, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    Engine e({kH264});
    RtpFields f;
    f.padding = 6;
    f.padding_bytes = {0, 0};
    Append(&f.padding_bytes, c.bytes);
    ASSERT_EQ(e.Process(RtpPacket(f, {0x41, 1, 2})), 0);
    EXPECT_EQ(e.last().payload, (Bytes{0x41, 1, 2}));
    EXPECT_EQ(e.last().mfi.present, c.present);
    EXPECT_EQ(e.last().mfi.index, c.index);
    EXPECT_EQ(e.last().mfi.count, c.count);
    EXPECT_EQ(e.last().mfi.kind, c.kind);
  }
}

TEST(RtpDemux, PrivateDataAndExtensionProfiles) {
  // A callback sees both outputs of a packet whose extension holds a frame.
  Engine e({kH264, {RTP_CODEC_PCMU, 0}}, true, true);
  // Descriptors: no output, system information for what follows.
  EXPECT_EQ(e.Process(PrivatePacket(1, 1, Descriptors())), 0);
  EXPECT_TRUE(e.out().empty());
  e.Process(Packet(1, {0x41, 1}));
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_TRUE(e.last().system);
  EXPECT_EQ(e.last().key_class, 1u);  // the first video payload after descriptors
  e.Process(Packet(2, {0x41, 2}));
  EXPECT_EQ(e.last().key_class, 0u);

  // A private frame in a PT-112 extension: output whole, header included.
  const Bytes frame_data = {1, 2, 3, 4, 5, 6, 7, 8};
  e.Process(PrivatePacket(2, 3, frame_data));
  ASSERT_EQ(e.out().size(), 3u);
  EXPECT_EQ(e.last().codec, RTP_CODEC_PRIVATE);
  EXPECT_EQ(e.last().payload, Cat({{0, 3, 0, 2}, frame_data}));
  // Type 2 without a descriptor tag is a private frame too.
  e.Process(PrivatePacket(3, 2, {0x10, 0, 0, 0}));
  EXPECT_EQ(e.out().size(), 4u);
  // Unknown type: flag 0x02.
  EXPECT_EQ(e.Process(PrivatePacket(4, 0x77, {1, 2, 3, 4})), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_MALFORMED);

  // Profile 0x1000 on a media track: items, 0xFF holds private data.
  RtpFields f;
  f.seq = 3;
  f.extension = true;
  f.profile = 0x1000;
  f.extension_data = {0x01, 0, 0xFF, 8, 0, 5, 0, 1, 9, 9, 9, 9};
  ASSERT_EQ(e.Process(RtpPacket(f, {0x41, 3})), 0);
  ASSERT_EQ(e.out().size(), 6u);
  EXPECT_EQ(e.out()[4].payload, (Bytes{0, 5, 0, 1, 9, 9, 9, 9}));
  EXPECT_EQ(e.out()[5].payload, (Bytes{0x41, 3}));
  // The same profile on the private track is skipped.
  RtpFields g;
  g.seq = 5;
  g.payload_type = 112;
  g.extension = true;
  g.profile = 0x1000;
  g.extension_data = {0xFF, 2, 0, 3};
  EXPECT_EQ(e.Process(RtpPacket(g, {})), 0);
  EXPECT_EQ(e.out().size(), 6u);
  // 0xBEDE is skipped everywhere; other profiles are skipped on media tracks.
  f.seq = 4;
  f.profile = 0xBEDE;
  e.Process(RtpPacket(f, {0x41, 4}));
  f.seq = 5;
  f.profile = 0x0003;
  e.Process(RtpPacket(f, {0x41, 5}));
  ASSERT_EQ(e.out().size(), 8u);
  EXPECT_EQ(e.flags(), 0u);
}

TEST(RtpDemux, PrivateUnitWhoseLengthDoesNotMatch) {
  Engine e({kH264});
  RtpFields f;
  f.extension = true;
  f.profile = 0x1000;
  // Item 0xFF claims type 1 with 2 words but carries 1.
  f.extension_data = {0xFF, 6, 0, 1, 0, 2, 0x40, 0};
  EXPECT_EQ(e.Process(RtpPacket(f, {0x41})), 1);
  EXPECT_EQ(e.flags(), RTP_DEMUX_ERR_LENGTH);
}

TEST(RtpDemux, RecordMode) {
  auto record = [](const Bytes& packet) {
    Bytes r(4);
    const uint32_t n = static_cast<uint32_t>(packet.size());
    memcpy(r.data(), &n, 4);
    Append(&r, packet);
    return r;
  };
  const Bytes run = Cat(
      {record(Packet(1, {0x41, 1})), record(Packet(2, {0x41, 2})), record(Packet(3, {0x41, 3}))});
  // With a callback the whole run is walked.
  Engine cb({kH264}, false, true);
  EXPECT_EQ(cb.Process(run), 0);
  EXPECT_EQ(cb.out().size(), 3u);
  EXPECT_EQ(cb.remaining(), 0u);
  // Without one, a packet per call.
  Engine one({kH264}, false, false);
  EXPECT_EQ(one.Process(run), 0);
  EXPECT_EQ(one.out().size(), 1u);
  EXPECT_EQ(one.remaining(), run.size() - record(Packet(1, {0x41, 1})).size());
  // A record length past the data ends the call with 1 and leaves it.
  Bytes cut = record(Packet(4, {0x41, 4}));
  cut.pop_back();
  Engine rest({kH264}, false, true);
  EXPECT_EQ(rest.Process(Cat({record(Packet(1, {0x41, 1})), cut})), 1);
  EXPECT_EQ(rest.out().size(), 1u);
  EXPECT_EQ(rest.remaining(), cut.size());
  EXPECT_EQ(rest.Process({1, 2, 3}), 0);
  EXPECT_EQ(rest.remaining(), 3u);
}

}  // namespace
