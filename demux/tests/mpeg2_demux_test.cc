#include "mpeg2_demux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "mpeg2_builder.h"

namespace {

using namespace qv::demux::testing;

struct Out {
  uint32_t index, type, id, pts, dts;
  Bytes payload;
  bool has_private;
  MPEG2_DEMUX_PRIVATE_INFO priv;
  MPEG2_DEMUX_PROGRAM_INFO program;
};

struct Call {
  int32_t result;
  uint32_t remaining, unit_offset, flags;
  bool output;
};

class Engine {
 public:
  Engine(uint32_t system, bool callback, uint32_t video_type = 0, uint32_t audio_type = 0,
         uint32_t max_streams = 16) {
    MPEG2_DEMUX_PARAM p{};
    p.system_type = system;
    p.video_stream_type = video_type;
    p.audio_stream_type = audio_type;
    p.max_streams = max_streams;
    if (callback) {
      p.callback = [](MPEG2_DEMUX_OUTPUT* o, void* user) { static_cast<Engine*>(user)->Keep(*o); };
      p.user = this;
    }
    EXPECT_EQ(MPEG2Demux_GetMemSize(&p), 0);
    memory_.reset(new uint64_t[(p.memory_size + 7) / 8]);
    p.memory = memory_.get();
    EXPECT_EQ(MPEG2Demux_Create(&p, &handle_), 0);
  }

  // Feeds the bytes as the library's demuxers do: call after call on what
  // remains. Returns each call's results.
  std::vector<Call> Feed(const Bytes& data, size_t max_calls = 10000) {
    std::vector<Call> calls;
    Bytes rest = data;
    while (!rest.empty() && calls.size() < max_calls) {
      MPEG2_DEMUX_PROCESS proc{};
      proc.data = rest.data();
      proc.length = static_cast<uint32_t>(rest.size());
      const int32_t r = MPEG2Demux_Process(&proc, handle_);
      calls.push_back(
          {r, proc.remaining, proc.unit_offset, proc.error_flags, proc.output != nullptr});
      if (proc.output != nullptr) Keep(*proc.output);
      if (proc.remaining >= rest.size()) break;
      rest.erase(rest.begin(), rest.end() - proc.remaining);
    }
    return calls;
  }

  const std::vector<Out>& out() const { return out_; }
  void* handle() const { return handle_; }

 private:
  void Keep(const MPEG2_DEMUX_OUTPUT& o) {
    Out k{};
    k.index = o.stream_index;
    k.type = o.stream_type;
    k.id = o.stream_id;
    k.pts = o.pts;
    k.dts = o.dts;
    k.payload.assign(o.payload, o.payload + o.payload_length);
    k.has_private = o.private_info != nullptr;
    if (o.private_info) k.priv = *o.private_info;
    k.program = *o.program_info;
    out_.push_back(k);
  }

  std::unique_ptr<uint64_t[]> memory_;
  void* handle_ = nullptr;
  std::vector<Out> out_;
};

Bytes BasicDescriptor(uint32_t version = 0x0102) {
  Bytes b(16);
  const PSDSC_TIME t = {2024, 5, 6, 7, 8, 9, 10};
  PSDSC_fill_basic_descriptor(b.data(), &t, 0, PSDSC_COMPANY_MARK, 0x84, version);
  return b;
}

TEST(Mpeg2Demux, MemorySizeAndCreate) {
  MPEG2_DEMUX_PARAM p{};
  p.system_type = MPEG2_SYSTEM_TS;
  p.max_streams = 64;
  ASSERT_EQ(MPEG2Demux_GetMemSize(&p), 0);
  EXPECT_EQ(p.memory_size, 5696u);
  for (uint32_t bad : {0u, 65u}) {
    p.max_streams = bad;
    EXPECT_EQ(MPEG2Demux_GetMemSize(&p), static_cast<int32_t>(0x80000001));
  }
  p.max_streams = 1;
  p.system_type = 0x1234;
  EXPECT_EQ(MPEG2Demux_GetMemSize(&p), static_cast<int32_t>(0x80000001));
  EXPECT_EQ(MPEG2Demux_GetMemSize(nullptr), static_cast<int32_t>(0x80000001));
  p.system_type = MPEG2_SYSTEM_PS;
  void* h = nullptr;
  EXPECT_EQ(MPEG2Demux_Create(&p, &h), static_cast<int32_t>(0x80000001));  // no memory
  MPEG2_DEMUX_PROCESS proc{};
  EXPECT_EQ(MPEG2Demux_Process(&proc, nullptr), static_cast<int32_t>(0x80000000));
}

TEST(Mpeg2Demux, BeforeAMapTheCallersTypesNameEveryVideoAndAudioStream) {
  // ffmpeg's program streams put H.264 at 0xE2; a second audio stream at
  // 0xC1. Once a map came, only what it names (and 0xBD) flows.
  const Bytes stream =
      Cat({PackHeader(0), Pes(0xE2, 3600, -1, {1, 2}), Pes(0xC1, 3600, -1, {3}),
           Pes(0xE0, 7200, -1, {4}), ProgramStreamMap({{0x1B, 0xE2, {}}}), Pes(0xE2, 7200, -1, {5}),
           Pes(0xE5, 7200, -1, {6}), Pes(0xC7, 7200, -1, {7})});
  Engine e(MPEG2_SYSTEM_PS, false, 0x1B, 0x0F);
  e.Feed(stream);
  std::vector<std::pair<uint32_t, uint32_t>> got;  // id, type
  for (const Out& o : e.out()) got.push_back({o.id, o.type});
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{
                     {0xE2, 0x1B}, {0xC1, 0x0F}, {0xE0, 0x1B}, {0xE2, 0x1B}}));
  // Without the caller's types nothing flows before the map.
  Engine none(MPEG2_SYSTEM_PS, false);
  none.Feed(stream);
  ASSERT_EQ(none.out().size(), 1u);
  EXPECT_EQ(none.out()[0].id, 0xE2u);
  EXPECT_EQ(none.out()[0].payload, Bytes{5});
}

TEST(Mpeg2Demux, ProgramStreamBeforeAndAfterItsMap) {
  // Expected types let payload flow before any map.
  const Bytes stream =
      Cat({{'I', 'M', 'Q', 'Z', 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
            17,  18,  19,  20,  21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36},
           PackHeader(90000),
           Pes(0xE0, 180000, 90000, {1, 2, 3, 4}),
           Pes(0xE0, -1, -1, {5, 6}),
           Pes(0xC0, 3600, -1, {7, 8, 9}),
           Pes(0xBD, 3600, -1, {10}),
           {0, 0, 1, 0xB9}});
  for (bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback" : "one unit per call");
    Engine e(MPEG2_SYSTEM_PS, callback, 0x1B, 0x0F);
    const std::vector<Call> calls = e.Feed(stream);
    for (const Call& c : calls) EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(calls[0].result, 0);  // the media header is no corruption
    ASSERT_EQ(e.out().size(), 4u);
    EXPECT_EQ(e.out()[0].id, 0xE0u);
    EXPECT_EQ(e.out()[0].type, 0x1Bu);
    EXPECT_EQ(e.out()[0].pts, 90000u);
    EXPECT_EQ(e.out()[0].dts, 45000u);
    EXPECT_EQ(e.out()[0].payload, (Bytes{1, 2, 3, 4}));
    // A PES without PTS repeats the earlier one.
    EXPECT_EQ(e.out()[1].pts, 90000u);
    EXPECT_EQ(e.out()[2].type, 0x0Fu);
    EXPECT_EQ(e.out()[2].pts, 1800u);
    EXPECT_EQ(e.out()[3].type, 0xBDu);
    EXPECT_TRUE(e.out()[3].has_private);  // stream 0xBD marks our own streams
    if (!callback) {
      // The first call steps over the media header and takes the pack header.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[0].unit_offset, 40u);
      EXPECT_FALSE(calls[0].output);
      EXPECT_EQ(calls[1].unit_offset, 0u);
      EXPECT_TRUE(calls[1].output);
    }
  }
}

TEST(Mpeg2Demux, MapAddsPrivateStreamAndDescriptors) {
  PSMUX_VIDEO_INFO v{};
  v.width = 704;
  v.height = 576;
  v.frame_interval = 3600;
  Bytes video(16);
  PSDSC_fill_video_descriptor(video.data(), &v);
  PSMUX_AUDIO_INFO a{};
  a.sample_rate = 8000;
  a.bit_rate = 64000;
  Bytes audio(12);
  PSDSC_fill_audio_descriptor(audio.data(), &a);
  const Bytes map = ProgramStreamMap({{0x1B, 0xE0, video}, {0x90, 0xC0, audio}}, BasicDescriptor());
  const Bytes stream =
      Cat({PackHeader(0, {0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44}), map, Pes(0xE0, 90000, -1, {1}),
           Pes(0xBD, 90000, -1, {2}), Pes(0xC0, 90000, -1, {3})});
  Engine e(MPEG2_SYSTEM_PS, true);
  const std::vector<Call> calls = e.Feed(stream);
  EXPECT_EQ(calls[0].flags, 0u);
  ASSERT_EQ(e.out().size(), 3u);
  const Out& vo = e.out()[0];
  EXPECT_EQ(vo.type, 0x1Bu);
  ASSERT_TRUE(vo.has_private);
  EXPECT_EQ(vo.priv.system.version, 0x0102);
  EXPECT_EQ(vo.priv.system.year, 2024);
  EXPECT_EQ(vo.priv.stream.video.width, 704u);
  // The pack header's private value and the last unit kind (a PES after a map: 1).
  EXPECT_EQ(vo.priv.stream.words[0], 0x11223344u);
  EXPECT_EQ(vo.priv.stream.words[8], 1u);
  EXPECT_EQ(vo.program.valid, 1);
  EXPECT_EQ(vo.program.video_stream_type, 0x1B);
  EXPECT_EQ(vo.program.audio_stream_type, 0x90);
  EXPECT_EQ(vo.program.audio_sample_rate, 8000u);
  EXPECT_EQ(vo.program.video_count, 1);
  EXPECT_EQ(vo.program.audio_count, 1);
  EXPECT_EQ(e.out()[1].type, 0xBDu);  // no 0xBD entry in the map: added
  EXPECT_EQ(e.out()[2].priv.stream.audio.sample_rate, 8000u);
}

// The frame number our pack headers carry in their stuffing: six bytes, or
// seven when the number ends in 00 00 01 and a 0xFF closes it (so that it
// cannot run into the next start code); other stuffing of seven bytes
// carries none.
TEST(Mpeg2Demux, PackHeaderFrameNumbers) {
  const Bytes map = ProgramStreamMap({{0x1B, 0xE0, {}}}, BasicDescriptor());
  const struct {
    Bytes stuffing;
    uint32_t number;
  } cases[] = {
      {{0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44}, 0x11223344u},
      {{0xFF, 0xFF, 0, 0, 0, 1}, 1u},
      {{0xFF, 0xFF, 0, 0, 0, 1, 0xFF}, 1u},
      {{0xFF, 0xFF, 0x12, 0, 0, 1, 0xFF}, 0x12000001u},
      {{0xFF, 0xFF, 0, 0, 0, 0xFF, 1}, 1u},
      {{0xFF, 0xFF, 0x12, 0, 0, 0xFF, 1}, 0x12000001u},
      {{0xFF, 0xFF, 0, 0, 0xFF, 1, 0xBD}, 0x1BDu},
      {{0xFF, 0xFF, 0, 0, 0xFF, 1, 0}, 0x100u},
      {{0xFF, 0xFF, 0, 0, 0xFF, 2, 0}, 0u},
      {{0xFF, 0xFF, 0, 1, 0xFF, 1, 0}, 0u},
      {{0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF}, 0u},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0u},
      {{0xFF, 0xFF, 0, 0, 0, 1, 0x7F}, 0u},
      {{0xFF, 0xFF, 0, 0, 1}, 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stuffing.size());
    Engine e(MPEG2_SYSTEM_PS, true);
    e.Feed(Cat({PackHeader(0, c.stuffing), map, Pes(0xE0, 90000, -1, {1})}));
    ASSERT_EQ(e.out().size(), 1u);
    ASSERT_TRUE(e.out()[0].has_private);
    EXPECT_EQ(e.out()[0].priv.stream.words[0], c.number);
  }
}

TEST(Mpeg2Demux, MapsAndPacketsThatRunPastThemselves) {
  struct Case {
    const char* name;
    Bytes unit;
    uint32_t flag;
  };
  Bytes es_past = ProgramStreamMap({{0x1B, 0xE0, {}}});
  es_past[14] = 0x40;  // the entry's ES info length runs past the map
  Bytes info_past = ProgramStreamMap({{0x1B, 0xE0, {}}});
  info_past[9] = 0x40;
  Bytes short_map = ProgramStreamMap({{0x1B, 0xE0, {}}});
  short_map[5] = 8;
  Bytes no_marker = ProgramStreamMap({{0x1B, 0xE0, {}}});
  no_marker[7] = 0xFE;
  Bytes pes_header_past = Pes(0xE0, 90000, -1, {1, 2});
  pes_header_past[8] = 40;
  Bytes mpeg1_pack = PackHeader(0);
  mpeg1_pack[4] = 0x21;
  const Case cases[] = {{"ES info past the map", es_past, MPEG2_DEMUX_ERR_MAP},
                        {"program info past the map", info_past, MPEG2_DEMUX_ERR_MAP},
                        {"map length below 10", short_map, MPEG2_DEMUX_ERR_MAP},
                        {"map without its marker", no_marker, MPEG2_DEMUX_ERR_MAP},
                        {"PES header past the packet", pes_header_past, MPEG2_DEMUX_ERR_PES},
                        {"MPEG-1 pack header", mpeg1_pack, MPEG2_DEMUX_ERR_PACK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(MPEG2_SYSTEM_PS, false, 0x1B);
    const std::vector<Call> calls = e.Feed(Cat({c.unit, Pes(0xE0, 9000, -1, {9})}));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].flags & c.flag, c.flag);
    EXPECT_EQ(calls[0].result, 1);
    // The next unit still comes out.
    ASSERT_FALSE(e.out().empty());
    EXPECT_EQ(e.out().back().payload, (Bytes{9}));
  }
}

TEST(Mpeg2Demux, ProgramStreamNeedsMoreAndResynchronises) {
  const Bytes pes = Pes(0xE0, 90000, -1, {1, 2, 3});
  Engine e(MPEG2_SYSTEM_PS, false, 0x1B);
  MPEG2_DEMUX_PROCESS proc{};
  Bytes part(pes.begin(), pes.begin() + 10);
  proc.data = part.data();
  proc.length = 10;
  EXPECT_EQ(MPEG2Demux_Process(&proc, e.handle()), 0);
  EXPECT_EQ(proc.remaining, 10u);
  EXPECT_EQ(proc.output, nullptr);
  EXPECT_EQ(proc.unit_offset, 0u);
  // Garbage, then a packet: flag 0x40, result 1, the packet is found.
  Engine g(MPEG2_SYSTEM_PS, false, 0x1B);
  const std::vector<Call> calls = g.Feed(Cat({{0x12, 0x34, 0, 0, 0x55, 0x66}, pes}));
  EXPECT_EQ(calls[0].result, 1);
  EXPECT_EQ(calls[0].flags, MPEG2_DEMUX_ERR_SYNC);
  ASSERT_EQ(g.out().size(), 1u);
  EXPECT_EQ(g.out()[0].payload, (Bytes{1, 2, 3}));
  // No start code at all: the last three bytes stay.
  Engine n(MPEG2_SYSTEM_PS, false, 0x1B);
  const std::vector<Call> junk = n.Feed({9, 9, 9, 9, 9, 9, 9, 0, 0});
  EXPECT_EQ(junk[0].remaining, 3u);
}

TEST(Mpeg2Demux, MultiFrameInformation) {
  const struct {
    Bytes bytes;
    uint32_t present, index, count;
  } cases[] = {
      {{0xFF, 0x40, 0x23}, 1, 2, 3}, {{0xFF, 0x40, 0x33}, 0, 0, 0}, {{0xFF, 0x80, 0x23}, 0, 0, 0}};
  for (const auto& c : cases) {
    Engine e(MPEG2_SYSTEM_PS, true, 0x1B);
    // The basic descriptor marks the stream ours with system type 0x84.
    Bytes extra = c.bytes;
    Append(&extra, {0xFF, 0xFF, 0xFF});
    e.Feed(Cat({ProgramStreamMap({{0x1B, 0xE0, {}}}, BasicDescriptor()),
                Pes(0xE0, 90000, -1, {1}, extra)}));
    ASSERT_EQ(e.out().size(), 1u);
    EXPECT_EQ(e.out()[0].priv.mfi.present, c.present);
    EXPECT_EQ(e.out()[0].priv.mfi.index, c.index);
    EXPECT_EQ(e.out()[0].priv.mfi.count, c.count);
  }
}

Bytes TsStream(uint32_t pmt_pid, uint32_t video_pid, uint32_t audio_pid) {
  const Bytes video_pes = Pes(0xE0, 90000, 87000, Bytes(300, 0xAB), {}, true);
  Bytes out = Cat(
      {TsPacket(0, true, Pat({{1, pmt_pid}})),
       TsPacket(pmt_pid, true, Pmt(1, video_pid, {{0x1B, video_pid, {}}, {0x0F, audio_pid, {}}})),
       TsPacket(video_pid, true, Bytes(video_pes.begin(), video_pes.begin() + 184)),
       TsPacket(video_pid, false, Bytes(video_pes.begin() + 184, video_pes.end()), 1),
       TsPacket(audio_pid, true, Pes(0xC0, 91800, -1, {7, 7, 7}))});
  return out;
}

TEST(Mpeg2Demux, TransportStreamInBothModes) {
  const Bytes ts = TsStream(0x62, 0x100, 0x101);
  for (bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback" : "one packet per call");
    Engine e(MPEG2_SYSTEM_TS, callback);
    const std::vector<Call> calls = e.Feed(ts);
    for (const Call& c : calls) {
      EXPECT_EQ(c.result, 0);
      EXPECT_EQ(c.flags, 0u);
    }
    ASSERT_EQ(e.out().size(), 3u);
    EXPECT_EQ(e.out()[0].id, 0x100u);
    EXPECT_EQ(e.out()[0].type, 0x1Bu);
    EXPECT_EQ(e.out()[0].pts, 45000u);
    EXPECT_EQ(e.out()[0].dts, 43500u);
    EXPECT_EQ(e.out()[0].payload.size() + e.out()[1].payload.size(), 300u);
    EXPECT_EQ(e.out()[1].pts, 45000u);  // the continuation keeps the stream's PTS
    EXPECT_EQ(e.out()[2].id, 0x101u);
    EXPECT_EQ(e.out()[2].payload, (Bytes{7, 7, 7}));
    EXPECT_EQ(e.out()[2].program.audio_count, 1);
    if (!callback) {
      ASSERT_EQ(calls.size(), 5u);
      EXPECT_EQ(calls[2].unit_offset, 0u);
      EXPECT_TRUE(calls[2].output);
      EXPECT_EQ(calls[4].remaining, 0u);
    }
  }
}

TEST(Mpeg2Demux, TransportStreamOddPackets) {
  // Adaptation field only on the video PID: no output; reserved PIDs flagged.
  Bytes ts = TsStream(0x62, 0x100, 0x101);
  ts.resize(188 * 2);
  Append(&ts, TsPacket(0x100, false, {}, 0, 2));
  Append(&ts, TsPacket(0x1FFF, false, Bytes(184, 0xFF)));
  Engine e(MPEG2_SYSTEM_TS, true);
  const std::vector<Call> calls = e.Feed(ts);
  EXPECT_TRUE(e.out().empty());
  EXPECT_EQ(calls[0].flags, MPEG2_DEMUX_ERR_RESERVED_PID);
  // A PAT in every second packet keeps its single slot; a PAT naming 65
  // programs drops the 65th.
  Bytes repeated;
  for (int i = 0; i < 40; ++i) {
    Append(&repeated, TsPacket(0, true, Pat({{1, 0x62}})));
    Append(&repeated, TsPacket(0x62, true, Pmt(1, 0x100, {{0x1B, 0x100, {}}})));
  }
  Append(&repeated, TsPacket(0x100, true, Pes(0xE0, 90000, -1, {5})));
  Engine r(MPEG2_SYSTEM_TS, true);
  r.Feed(repeated);
  ASSERT_EQ(r.out().size(), 1u);
  EXPECT_EQ(r.out()[0].payload, (Bytes{5}));
  // PMT entries whose ES info runs past the section are corrupt.
  Bytes pmt = Pmt(1, 0x100, {{0x1B, 0x100, {}}});
  pmt[pmt.size() - 5] = 0x20;  // ES info length low byte
  Engine c(MPEG2_SYSTEM_TS, true);
  const std::vector<Call> bad =
      c.Feed(Cat({TsPacket(0, true, Pat({{1, 0x62}})), TsPacket(0x62, true, pmt)}));
  EXPECT_EQ(bad[0].flags, MPEG2_DEMUX_ERR_PMT);
}

// A PAT or PMT packet whose pointer field leaves no section inside it, alone
// in a buffer of its own size (ASan watches its end): refused as damaged,
// and the program read before it stays.
TEST(Mpeg2Demux, PointerFieldsPastTheirPacketAreRefused) {
  for (uint32_t pid : {0u, 0x62u}) {
    for (uint8_t pointer : {183, 184, 255}) {
      SCOPED_TRACE(testing::Message() << "pid " << pid << " pointer " << int(pointer));
      Engine e(MPEG2_SYSTEM_TS, true);
      e.Feed(Cat({TsPacket(0, true, Pat({{1, 0x62}})),
                  TsPacket(0x62, true, Pmt(1, 0x100, {{0x1B, 0x100, {}}}))}));
      Bytes packet = {0x47, static_cast<uint8_t>(0x40 | pid >> 8), static_cast<uint8_t>(pid), 0x10,
                      pointer};
      packet.resize(188, 0xFF);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[188]);
      memcpy(exact.get(), packet.data(), 188);
      MPEG2_DEMUX_PROCESS proc{};
      proc.data = exact.get();
      proc.length = 188;
      EXPECT_EQ(MPEG2Demux_Process(&proc, e.handle()), MPEG2_DEMUX_RESYNCED);
      EXPECT_EQ(proc.error_flags, static_cast<uint32_t>(MPEG2_DEMUX_ERR_SYNC));
      e.Feed(TsPacket(0x100, true, Pes(0xE0, 90000, -1, {5})));
      ASSERT_EQ(e.out().size(), 1u);
      EXPECT_EQ(e.out()[0].type, 0x1Bu);
      EXPECT_EQ(e.out()[0].payload, (Bytes{5}));
    }
  }
}

TEST(Mpeg2Demux, TransportStreamResynchronises) {
  Bytes ts = TsStream(0x62, 0x100, 0x101);
  ts[188 * 3] = 0x48;  // the video continuation loses its sync byte
  Engine e(MPEG2_SYSTEM_TS, true);
  const std::vector<Call> calls = e.Feed(ts);
  EXPECT_EQ(calls[0].result, 1);
  EXPECT_EQ(calls[0].flags & MPEG2_DEMUX_ERR_SYNC, MPEG2_DEMUX_ERR_SYNC);
  // The audio packet after it still comes out.
  ASSERT_FALSE(e.out().empty());
  EXPECT_EQ(e.out().back().payload, (Bytes{7, 7, 7}));
  // No sync byte pair at all: 188 bytes stay.
  Engine n(MPEG2_SYSTEM_TS, false);
  const std::vector<Call> junk = n.Feed(Bytes(400, 0x33));
  EXPECT_EQ(junk[0].result, 1);
  EXPECT_EQ(junk[0].remaining, 188u);
}

}  // namespace
