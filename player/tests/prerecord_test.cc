// Pre-recording: the PS muxer's pieces (units, stamps, private headers,
// composite frames) and the keeper's queue (groups of pictures, types,
// time-stamp repair, a full queue, the held key frame, switching on and
// off, also from the record callback), and a live x264 + AAC stream whose
// pieces ffprobe and ffmpeg read back.
#include "prerecord.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demux_oracle_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::WriteBytes;

struct Piece {
  uint32_t kind, stamp, number;
  Bytes data;
};

// Every record the callback got; waits for a count with a deadline.
struct Records {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Piece> pieces;
  std::function<void(const MP_RECORD_DATA_INFO*)> also;
  static void Keep(void*, const MP_RECORD_DATA_INFO* r, void* user, int) {
    auto* self = static_cast<Records*>(user);
    if (self->also) self->also(r);
    std::lock_guard<std::mutex> hold(self->lock);
    self->pieces.push_back(
        {r->nKind, r->nTimeStamp, r->nPieceNum, Bytes(r->pData, r->pData + r->nLength)});
    self->changed.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return pieces.size() >= n; });
  }
  std::vector<Piece> Copy() {
    std::lock_guard<std::mutex> hold(lock);
    return pieces;
  }
};

Bytes Nal(uint8_t header, size_t n, uint8_t fill = 0x55) {
  Bytes b = {0, 0, 0, 1, header};
  b.resize(5 + n, fill);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

VIDEO_DEC_PARA Video(uint32_t type, uint32_t ms, uint32_t interval = 40, float rate = 25) {
  VIDEO_DEC_PARA p{};
  p.nFrameInterval = interval;
  p.nFrameType = type;
  p.stDisplay.nDataKind = type;
  p.stDisplay.nTimeStamp = ms;
  p.stDisplay.nRawTimeStamp = ms * 45;
  p.stDisplay.nWidth = 176;
  p.stDisplay.nHeight = 144;
  p.stDisplay.fFrameRate = rate;
  return p;
}

AUDIO_DEC_PARA Audio(uint32_t ms) { return {2, 16, 48000, 128000, ms, 21}; }

// The media information of an H.264 + AAC stream.
struct Info {
  MP_VIDEO_STREAM_RECORD video{0x100, {}};
  MP_AUDIO_STREAM_RECORD audio{0x2001, 2, 16, 48000, 128000, {}};
  _MP_MEDIA_INFO_ info{0, 2, 1, 1, 0, &video, &audio, nullptr};
};

// A muxer initialised as the keeper's thread does it.
struct Mux {
  Records records;
  Info info;
  CZQPSMux mux{nullptr, 0};
  explicit Mux(int held = 0) {
    mux.VEK_MUX_RegPreRecordCB(&Records::Keep, &records);
    uint8_t side[sizeof(VIDEO_DEC_PARA) + 4];
    VIDEO_DEC_PARA p = Video(0x1001, 0);
    const uint32_t codec = 0x100;
    memcpy(side, &p, sizeof(p));
    memcpy(side + sizeof(p), &codec, 4);
    EXPECT_EQ(mux.VEK_MUX_Init(&info.info, side, held), 0);
  }
};

// The PES packets of a stream id in a piece.
size_t CountPes(const Bytes& ps, uint8_t id) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= ps.size(); ++i) {
    if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == id) ++n;
  }
  return n;
}

// Whether each packet of stream `id` carries a time stamp.
std::vector<bool> PesWithStamps(const Bytes& ps, uint8_t id) {
  std::vector<bool> out;
  for (size_t i = 0; i + 8 <= ps.size(); ++i) {
    if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == id) {
      out.push_back((ps[i + 7] & 0x80) != 0);
    }
  }
  return out;
}

}  // namespace

TEST(PreRecordMux, MediaHeader) {
  for (int held : {0, 1}) {
    Mux m(held);
    ASSERT_EQ(m.records.pieces.size(), 1u);
    const Piece& h = m.records.pieces[0];
    EXPECT_EQ(h.kind, 1u);
    EXPECT_EQ(h.stamp, 0u);
    ASSERT_EQ(h.data.size(), 40u);
    EXPECT_EQ(memcmp(h.data.data(), "IMQZ", 4), 0);
    EXPECT_EQ(h.data[5], held ? 2 : 1);
    EXPECT_EQ(h.data[8], 2);
    EXPECT_EQ(h.data[10] | h.data[11] << 8, 0x100);
    EXPECT_EQ(h.data[12] | h.data[13] << 8, 0x2001);
    EXPECT_EQ(h.data[14], 2);
    EXPECT_EQ(h.data[24], held ? 0x81 : 0);
  }
  CZQPSMux bare(nullptr, 0);
  DATA_NODE node{};
  EXPECT_EQ(bare.VEK_MUX_InputData(nullptr), MP_E_PARAMETER);
  EXPECT_EQ(bare.VEK_MUX_InputData(&node), MP_E_ORDER);  // not initialised
  Info info;
  EXPECT_EQ(bare.VEK_MUX_Init(&info.info, nullptr, 0), MP_E_PARAMETER);
  EXPECT_EQ(bare.VEK_MUX_Init(nullptr, node.pExtra, 0), MP_E_PARAMETER);
}

TEST(PreRecordMux, VideoUnitsAudioAndPrivateFrames) {
  Mux m;
  const VIDEO_DEC_PARA key = Video(0x1001, 1000);
  // SPS, PPS and IDR: three units in one piece of the key frame's kind.
  const Bytes idr = Cat({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, 300)});
  uint32_t before = m.mux.process_calls();
  ASSERT_EQ(m.mux.PackVideoFrame(&key, idr.data(), static_cast<uint32_t>(idr.size())), 0);
  EXPECT_EQ(m.mux.process_calls() - before, 3u);
  ASSERT_EQ(m.records.pieces.size(), 2u);
  EXPECT_EQ(m.records.pieces[1].kind, 0x1001u);
  EXPECT_EQ(m.records.pieces[1].stamp, 45000u);
  EXPECT_EQ(m.records.pieces[1].number, 0u);
  EXPECT_EQ(CountPes(m.records.pieces[1].data, 0xE0), 3u);
  EXPECT_EQ(CountPes(m.records.pieces[1].data, 0xBC), 1u);  // a map before the key frame
  // Only the first call is marked as the frame's start: one pack header, and a time stamp on
  // the first unit's packet alone.
  EXPECT_EQ(CountPes(m.records.pieces[1].data, 0xBA), 1u);
  EXPECT_EQ(PesWithStamps(m.records.pieces[1].data, 0xE0), (std::vector<bool>{true, false, false}));

  // 17 units: the first 16 are muxed.
  Bytes many;
  for (int i = 0; i < 17; ++i) many = Cat({many, Nal(0x41, 20, static_cast<uint8_t>(i + 1))});
  const VIDEO_DEC_PARA p = Video(0x1003, 1040);
  before = m.mux.process_calls();
  ASSERT_EQ(m.mux.PackVideoFrame(&p, many.data(), static_cast<uint32_t>(many.size())), 0);
  EXPECT_EQ(m.mux.process_calls() - before, 16u);
  EXPECT_EQ(CountPes(m.records.pieces.back().data, 0xE0), 16u);
  EXPECT_EQ(m.records.pieces.back().number, 1u);
  // Data without a start code give no units and no piece.
  const Bytes junk(64, 0x33);
  const size_t pieces = m.records.pieces.size();
  EXPECT_EQ(m.mux.PackVideoFrame(&p, junk.data(), 64), 0);
  EXPECT_EQ(m.records.pieces.size(), pieces);
  EXPECT_EQ(m.mux.PackVideoFrame(&p, nullptr, 64), MP_E_PARAMETER);
  EXPECT_EQ(m.mux.PackVideoFrame(&p, junk.data(), 0), MP_E_PARAMETER);

  // Audio at 1000 ms: stamp 45000, kind 3.
  const AUDIO_DEC_PARA a = Audio(1000);
  const Bytes aac(200, 0x21);
  ASSERT_EQ(m.mux.PackAudioFrame(&a, aac.data(), 200), 0);
  EXPECT_EQ(m.records.pieces.back().kind, 3u);
  EXPECT_EQ(m.records.pieces.back().stamp, 45000u);
  EXPECT_EQ(m.records.pieces.back().number, 0u);
  EXPECT_EQ(CountPes(m.records.pieces.back().data, 0xC0), 1u);

  // Private frames: the header by type.
  const Bytes data(40, 0x77);
  struct Case {
    uint32_t type, data_type;
    int result;
    Bytes header;
  } cases[] = {
      {8, 0, 0, {0x00, 0x08, 0x00, 10}},
      {2, 0x1234, 0, {0x00, 0x02, 0x00, 12, 0x12, 0x34, 0x80, 0xAA, 0xBB, 0xFF, 0xCC, 0xDD}},
      {7, 0, 0, {0x00, 0x07, 0x00, 12, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x1005, 0x1004, 0, {0x10, 0x05, 0x00, 0x18, 0x10, 0x04, 0, 0, 0, 0, 0, 0}},
      {0x1005, 0x1003, MP_E_SUPPORT, {}},
      {1, 0, MP_E_SUPPORT, {}},
  };
  for (const Case& c : cases) {
    const INTEL_DEC_PARA q{c.type, c.data_type, 0xAABBCCDD, 2000};
    const size_t n = m.records.pieces.size();
    EXPECT_EQ(m.mux.PackPrivtFrame(&q, data.data(), 40), c.result) << c.type;
    if (c.result != 0) {
      EXPECT_EQ(m.records.pieces.size(), n);
      continue;
    }
    ASSERT_EQ(m.records.pieces.size(), n + 1);
    const Piece& piece = m.records.pieces.back();
    EXPECT_EQ(piece.kind, 4u);
    EXPECT_EQ(piece.stamp, 2000u * 45);
    // The header stands in front of the data in the private PES.
    Bytes expect = Cat({c.header, data});
    auto at = std::search(piece.data.begin(), piece.data.end(), expect.begin() + 4, expect.end());
    ASSERT_NE(at, piece.data.end()) << c.type;
    EXPECT_TRUE(std::equal(expect.begin(), expect.begin() + 4, at - 4)) << c.type;
  }
  // A node of another kind sends nothing.
  DATA_NODE node{};
  node.stRenderPara.nDataKind = 1;
  const size_t n = m.records.pieces.size();
  EXPECT_EQ(m.mux.VEK_MUX_InputData(&node), 0);
  EXPECT_EQ(m.records.pieces.size(), n);
}

namespace {

// A part of a composite frame: its 20-byte header (length in the last 4
// bytes; here it opens like a NAL unit, so that the part's bytes are cut
// into units) and its payload.
Bytes Part(const Bytes& payload, uint32_t said) {
  Bytes b = {0, 0, 0, 1, 0x06};
  b.resize(20, 0x80);
  memcpy(&b[16], &said, 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace

TEST(PreRecordMux, CompositeFrames) {
  const Bytes a = Nal(0x41, 30, 1), b = Nal(0x41, 40, 2), c = Nal(0x41, 50, 3);
  const auto n = [](const Bytes& x) { return static_cast<uint32_t>(x.size()); };
  struct Case {
    const char* what;
    uint32_t type;
    Bytes frame;
    std::vector<uint32_t> stamps;  // ms of the pieces
  } cases[] = {
      {"three parts",
       0x1005,
       Cat({Part(a, n(a)), Part(b, n(b)), Part(c, n(c))}),
       {1080, 1000, 1040}},
      {"three parts, the third's length too long",
       0x1005,
       Cat({Part(a, n(a)), Part(b, n(b)), Part(c, 5000)}),
       {1080, 1000, 1040}},
      {"two parts", 0x1005, Cat({Part(a, n(a)), Part(b, 9999)}), {1000, 1040}},
      {"0x1004 two parts", 0x1004, Cat({Part(a, n(a)), Part(b, n(b))}), {1040, 1000}},
      // A header whose length wraps in 32 bits: one part, nothing read past it.
      {"wrapping first length", 0x1005, Cat({Part(a, 0xFFFFFFF0u), b}), {1000}},
      {"wrapping second length", 0x1005, Cat({Part(a, n(a)), Part(b, 0xFFFFFFEFu)}), {1000, 1040}},
      // Fewer than 20 bytes: no header is read.
      {"shorter than a header", 0x1005, Nal(0x41, 10), {1000}},
      {"second shorter than a header", 0x1005, Cat({Part(a, n(a)), Nal(0x41, 8)}), {1000, 1040}},
      {"0x1004 shorter than a header", 0x1004, Nal(0x41, 12), {1000}},
  };
  for (const Case& k : cases) {
    Mux m;
    const VIDEO_DEC_PARA p = Video(k.type, 1000, 40);
    // The frame lies alone in memory of its own size.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[k.frame.size()]);
    memcpy(exact.get(), k.frame.data(), k.frame.size());
    ASSERT_EQ(m.mux.PackVideoFrame(&p, exact.get(), static_cast<uint32_t>(k.frame.size())), 0)
        << k.what;
    ASSERT_EQ(m.records.pieces.size(), 1 + k.stamps.size()) << k.what;
    for (size_t i = 0; i < k.stamps.size(); ++i) {
      const Piece& piece = m.records.pieces[1 + i];
      EXPECT_EQ(piece.stamp, k.stamps[i] * 45) << k.what << " " << i;
      EXPECT_EQ(piece.number, i) << k.what;
      EXPECT_EQ(piece.kind, k.type) << k.what;
    }
  }
}

namespace {

// Frames offered to a keeper as the splitter does.
struct Keeper {
  // The keeper is declared last so that it goes first: its muxing thread is
  // waited for before the records its callback writes are destroyed.
  Records records;
  Info info;
  CZQMuxDataManage keep{nullptr, 0};
  Keeper() { keep.set_max_gap(2000); }
  int Video(uint32_t type, uint32_t ms, uint32_t flags = 0, uint32_t svc_class = 0, float rate = 25,
            size_t size = 100) {
    Bytes f = type == 0x1001 ? Cat({Nal(0x67, 8), Nal(0x65, size)}) : Nal(0x41, size);
    VIDEO_DEC_PARA p = ::Video(type, ms, 40, rate);
    p.stDisplay.nFlags = flags;
    p.stDisplay.nSvcClass = svc_class;
    return keep.InputDataToList(0x100, f.data(), static_cast<uint32_t>(f.size()), &p, 0);
  }
  int Sound(uint32_t ms) {
    Bytes f(64, 0x11);
    AUDIO_DEC_PARA a = Audio(ms);
    return keep.InputDataToList(0x2001, f.data(), 64, &a, 0);
  }
  int On() {
    const int r = keep.SetPreRecordFlag(2, 2, 1, &info.info);
    if (r != 0) return r;
    return keep.RegPreRecordCB(&Records::Keep, &records);
  }
  int Off() { return keep.SetPreRecordFlag(2, 2, 0, &info.info); }
  // The video pieces as (kind, ms).
  std::vector<std::pair<uint32_t, uint32_t>> VideoPieces() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Piece& p : records.Copy()) {
      if (p.kind >= 0x1000) out.push_back({p.kind, p.stamp / 45});
    }
    return out;
  }
};

}  // namespace

TEST(PreRecordKeeper, GroupsOfPicturesAndTypes) {
  Keeper k;
  EXPECT_EQ(k.keep.SetPreRecordType(3), MP_E_PARAMETER);
  EXPECT_EQ(k.keep.RegPreRecordCB(&Records::Keep, &k.records), MP_E_ORDER);  // not on
  EXPECT_EQ(k.keep.InputDataToList(0x100, nullptr, 1, &k.info, 0), MP_E_PARAMETER);
  EXPECT_EQ(k.keep.SetPreRecordFlag(0, 0, 1, nullptr), MP_E_PARAMETER);
  // Before the first key frame: dropped.
  EXPECT_EQ(k.Video(0x1003, 0), 0);
  EXPECT_EQ(k.Sound(0), 0);
  EXPECT_EQ(k.keep.queued(), 0u);
  EXPECT_TRUE(k.keep.waiting());
  // Key, P, P, key: only the last group stays.
  k.Video(0x1001, 40);
  k.Video(0x1003, 80);
  k.Video(0x1003, 120);
  EXPECT_EQ(k.keep.queued(), 3u);
  k.Video(0x1001, 160);
  EXPECT_EQ(k.keep.queued(), 1u);
  k.Sound(170);
  EXPECT_EQ(k.keep.queued(), 2u);
  k.Video(0x1003, 200);
  // Private data other than 0x1005/0x1004 is not kept while off.
  Bytes priv(16, 1);
  INTEL_DEC_PARA q{2, 0, 0, 200};
  EXPECT_EQ(k.keep.InputDataToList(0xBDBF, priv.data(), 16, &q, 0), 0);
  EXPECT_EQ(k.keep.queued(), 3u);
  q = {0x1005, 0x1004, 0, 200};
  k.keep.InputDataToList(0xBDBF, priv.data(), 16, &q, 0);
  EXPECT_EQ(k.keep.queued(), 4u);
  // Unknown codecs: nothing.
  EXPECT_EQ(k.keep.InputDataToList(0x9999, priv.data(), 16, &q, 0), 0);
  EXPECT_EQ(k.keep.queued(), 4u);

  struct TypeCase {
    int type;
    size_t queued;  // after key, P, audio, P, key, P, audio
  } types[] = {{0, 4}, {1, 1}, {2, 2}};
  for (const TypeCase& t : types) {
    Keeper k2;
    ASSERT_EQ(k2.keep.SetPreRecordType(t.type), 0);
    k2.Video(0x1001, 0);
    k2.Video(0x1003, 40);
    k2.Sound(50);
    k2.Video(0x1003, 80);
    k2.Video(0x1001, 120);
    k2.Video(0x1003, 160);
    k2.Sound(170);
    k2.Sound(190);
    EXPECT_EQ(k2.keep.queued(), t.queued) << t.type;
  }
}

TEST(PreRecordKeeper, SwitchingOnDeliversTheHeaderAndTheQueuedGroupFirst) {
  Keeper k;
  k.Video(0x1001, 1000);
  k.Video(0x1003, 1040);
  k.Sound(1041);
  k.Sound(500);  // runs back: becomes 1041 + 21
  k.Video(0x1003, 1080);
  ASSERT_EQ(k.On(), 0);
  EXPECT_TRUE(k.keep.recording());
  EXPECT_EQ(k.On(), 0);  // already on
  ASSERT_TRUE(k.records.Wait(6));
  k.Video(0x1003, 1120);
  ASSERT_TRUE(k.records.Wait(7));
  const std::vector<Piece> p = k.records.Copy();
  EXPECT_EQ(p[0].kind, 1u);
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const Piece& x : p) order.push_back({x.kind, x.stamp / 45});
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {
      {1, 0}, {0x1001, 1000}, {0x1003, 1040}, {3, 1041}, {3, 1062}, {0x1003, 1080}, {0x1003, 1120}};
  EXPECT_EQ(order, expect);
  // Recording on: a new key frame no longer clears what waits.
  EXPECT_EQ(k.Off(), 0);
  EXPECT_FALSE(k.keep.recording());
  EXPECT_EQ(k.keep.queued(), 0u);
  EXPECT_EQ(k.Off(), 0);  // already off
}

TEST(PreRecordKeeper, RepairedVideoStampsAndTheFrameRateFloor) {
  struct Case {
    float rate;
    uint32_t duration;
  } cases[] = {{25.0f, 40}, {0.0f, 40}, {0.00005f, 40}, {50.0f, 20}};
  for (const Case& c : cases) {
    Keeper k;
    k.Video(0x1001, 1000, 0, 0, c.rate);
    k.Video(0x1003, 9000, 0, 0, c.rate);  // a jump past the allowed gap
    ASSERT_EQ(k.On(), 0);
    ASSERT_TRUE(k.records.Wait(3));
    const auto v = k.VideoPieces();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].second, 1000u + c.duration) << c.rate;
  }
}

namespace {

std::atomic<int> g_fail_allocations{0};
void* FailingAlloc(uint64_t size, uint64_t alignment) {
  if (g_fail_allocations.load() > 0) return nullptr;
  return ZQ_Aligned_Malloc(size, alignment);
}

}  // namespace

TEST(PreRecordKeeper, AFullQueueOrAnUnallocatableNodeWaitsForTheNextGroup) {
  Keeper k;
  k.Video(0x1001, 0);
  for (uint32_t i = 1; i < 160; ++i) k.Video(0x1003, i * 40);
  EXPECT_EQ(k.keep.queued(), 150u);
  EXPECT_TRUE(k.keep.waiting());
  k.Video(0x1003, 7000);
  EXPECT_EQ(k.keep.queued(), 150u);
  k.Video(0x1001, 7040);  // the next group clears the queue (off) and the wait
  EXPECT_FALSE(k.keep.waiting());
  EXPECT_EQ(k.keep.queued(), 1u);

  // A node whose buffers cannot be had is not committed.
  CZQMuxDataManage::SetAllocatorForTest(&FailingAlloc);
  g_fail_allocations = 1;
  k.Video(0x1003, 7080, 0, 0, 25, 5000);
  g_fail_allocations = 0;
  EXPECT_EQ(k.keep.queued(), 1u);
  EXPECT_TRUE(k.keep.waiting());
  k.Video(0x1003, 7120);  // dropped: waiting
  EXPECT_EQ(k.keep.queued(), 1u);
  CZQMuxDataManage::SetAllocatorForTest(nullptr);
  ASSERT_EQ(k.On(), 0);
  ASSERT_TRUE(k.records.Wait(2));
  k.Video(0x1001, 7160);
  ASSERT_TRUE(k.records.Wait(3));
  const auto v = k.VideoPieces();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], std::make_pair(0x1001u, 7040u));
  EXPECT_EQ(v[1], std::make_pair(0x1001u, 7160u));
}

TEST(PreRecordKeeper, HeldKeyFrameOfALayeredStream) {
  Keeper k;
  k.keep.set_max_gap(100000);  // stamps after a restart stay as they are
  const uint32_t svc = 4;
  k.Video(0x1001, 1000, svc);  // held, and queued nowhere while off
  EXPECT_EQ(k.keep.queued(), 0u);
  k.Video(0x1003, 1040, svc);
  ASSERT_EQ(k.On(), 0);
  ASSERT_TRUE(k.records.Wait(3));
  auto v = k.VideoPieces();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], std::make_pair(0x1001u, 1035u));  // 5 ms before the first queued frame
  EXPECT_EQ(v[1], std::make_pair(0x1003u, 1040u));
  EXPECT_EQ(k.records.Copy()[0].data[5], 2);  // the header says a key frame is held
  // Off and on again: the held key frame starts the next recording.
  ASSERT_EQ(k.Off(), 0);
  k.records.pieces.clear();
  k.Video(0x1003, 3000, svc);  // dropped: a stop waits for the next group
  ASSERT_EQ(k.On(), 0);
  k.Video(0x1003, 3040, svc, 3);  // a virtual I frame starts it
  ASSERT_TRUE(k.records.Wait(3));
  v = k.VideoPieces();
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ(v[0], std::make_pair(0x1001u, 3035u));
  EXPECT_EQ(v[1], std::make_pair(0x1003u, 3040u));
  // A held key frame that is also the first queued node goes out twice.
  ASSERT_EQ(k.Off(), 0);
  k.records.pieces.clear();
  ASSERT_EQ(k.On(), 0);
  k.Video(0x1001, 5000, svc);
  ASSERT_TRUE(k.records.Wait(3));
  v = k.VideoPieces();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], std::make_pair(0x1001u, 4995u));
  EXPECT_EQ(v[1], std::make_pair(0x1001u, 5000u));
}

TEST(PreRecordKeeper, DestroyingWhileTheCallbackWaitsForTheCallersLock) {
  // As MP_Close or PlayQ7_FreePort destroy the keeper under the handle or
  // port lock while the record callback waits for that lock. The records
  // outlive the keeper: the callback still finishes after it is gone.
  Records records;
  Info info;
  auto keep = std::make_unique<CZQMuxDataManage>(nullptr, 0);
  keep->set_max_gap(2000);
  std::mutex outer;
  std::atomic<int> entered{0};
  records.also = [&](const MP_RECORD_DATA_INFO*) {
    ++entered;
    std::lock_guard<std::mutex> hold(outer);
  };
  for (const auto& [type, ms] : {std::pair<uint32_t, uint32_t>{0x1001, 1000}, {0x1003, 1040}}) {
    Bytes f = type == 0x1001 ? Cat({Nal(0x67, 8), Nal(0x65, 100)}) : Nal(0x41, 100);
    VIDEO_DEC_PARA p = Video(type, ms);
    keep->InputDataToList(0x100, f.data(), static_cast<uint32_t>(f.size()), &p, 0);
  }
  std::mutex done_lock;
  std::condition_variable done_changed;
  bool done = false;
  std::thread caller([&] {
    {
      CPreRecordJoinScope join;
      std::unique_lock<std::mutex> hold(outer);
      if (keep->SetPreRecordFlag(2, 2, 1, &info.info) == 0 &&
          keep->RegPreRecordCB(&Records::Keep, &records) == 0) {
        for (int i = 0; i < 60000 && entered.load() == 0; ++i) usleep(1000);
      }
      keep.reset();
    }
    std::lock_guard<std::mutex> hold(done_lock);
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock<std::mutex> hold(done_lock);
  if (!done_changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
    fprintf(stderr, "destroying the keeper waited for the callback that waited for it\n");
    _exit(1);
  }
  hold.unlock();
  caller.join();
  EXPECT_GE(entered.load(), 1);
  EXPECT_GE(records.Copy().size(), 1u);
}

TEST(PreRecordKeeper, SwitchingOffFromTheRecordCallback) {
  Keeper k;
  std::atomic<int> answer{1};
  k.records.also = [&](const MP_RECORD_DATA_INFO* r) {
    if (r->nKind == 0x1003) answer = k.keep.SetPreRecordFlag(2, 2, 0, &k.info.info);
  };
  k.Video(0x1001, 1000);
  k.Video(0x1003, 1040);
  ASSERT_EQ(k.On(), 0);
  ASSERT_TRUE(k.records.Wait(3));
  EXPECT_EQ(answer.load(), MP_E_ORDER);
  // Once the callback has returned the thread stops: later frames give no
  // pieces, and the switch completes on the next call.
  for (int i = 0; i < 30000 && k.keep.recording(); ++i) usleep(1000);
  EXPECT_FALSE(k.keep.recording());
  k.Video(0x1003, 1080);
  EXPECT_EQ(k.records.Copy().size(), 3u);
  k.records.also = nullptr;
  // On again: a new recording from the next key frame.
  k.records.pieces.clear();
  k.Video(0x1001, 2000);
  ASSERT_EQ(k.On(), 0);
  ASSERT_TRUE(k.records.Wait(2));
  EXPECT_EQ(k.records.Copy()[0].kind, 1u);
}

// Frames offered while the callback that switched off is still running are
// kept: the next recording starts from the key frame given meanwhile.
TEST(PreRecordKeeper, FramesOfferedWhileTheStoppingCallbackRunsAreKept) {
  Keeper k;
  std::atomic<int> answer{1};
  std::atomic<int> release{0};
  k.records.also = [&](const MP_RECORD_DATA_INFO* r) {
    if (r->nKind != 0x1003) return;
    answer = k.keep.SetPreRecordFlag(2, 2, 0, &k.info.info);
    for (int i = 0; i < 10000 && release.load() == 0; ++i) usleep(1000);
  };
  k.Video(0x1001, 1000);
  k.Video(0x1003, 1040);
  ASSERT_EQ(k.On(), 0);
  for (int i = 0; i < 30000 && answer.load() == 1; ++i) usleep(1000);
  ASSERT_EQ(answer.load(), MP_E_ORDER);
  // The muxing thread is still inside the callback.
  EXPECT_EQ(k.Video(0x1001, 2000), 0);
  release = 1;
  ASSERT_TRUE(k.records.Wait(3));
  k.records.also = nullptr;
  ASSERT_EQ(k.On(), 0);
  ASSERT_TRUE(k.records.Wait(5));
  const std::vector<Piece> pieces = k.records.Copy();
  EXPECT_EQ(pieces[3].kind, 1u);
  EXPECT_EQ(pieces[4].kind, 0x1001u);
  EXPECT_EQ(pieces[4].stamp, 2000u * 45);
}

TEST(PreRecordKeeper, SwitchOffWhileTheCallbackWaitsForTheCallersLock) {
  // The caller holds a lock of its own (as the handle API does) while it
  // switches off, and the record callback waits for that lock: the switch
  // must not wait for the muxing thread under it.
  Keeper k;
  std::mutex outer;
  std::atomic<int> entered{0};
  k.records.also = [&](const MP_RECORD_DATA_INFO*) {
    ++entered;
    std::lock_guard<std::mutex> hold(outer);
  };
  k.Video(0x1001, 1000);
  k.Video(0x1003, 1040);
  std::atomic<int> answer{1};
  std::mutex done_lock;
  std::condition_variable done_changed;
  bool done = false;
  std::thread caller([&] {
    {
      CPreRecordJoinScope join;
      std::unique_lock<std::mutex> hold(outer);
      if (k.On() == 0) {
        for (int i = 0; i < 60000 && entered.load() == 0; ++i) usleep(1000);
        answer = k.Off();
      }
    }
    std::lock_guard<std::mutex> hold(done_lock);
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock<std::mutex> hold(done_lock);
  if (!done_changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
    fprintf(stderr, "the switch-off waited for the callback that waited for it\n");
    _exit(1);
  }
  hold.unlock();
  caller.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(k.keep.recording());
  EXPECT_GE(k.records.Copy().size(), 1u);
}

TEST(PreRecordKeeper, NoCallbackWhileRecordingKeepsTheQueue) {
  Keeper k;
  k.Video(0x1001, 1000);
  ASSERT_EQ(k.On(), 0);
  ASSERT_TRUE(k.records.Wait(2));
  for (int i = 0; i < 30000 && k.keep.queued() != 0; ++i) usleep(1000);
  ASSERT_EQ(k.keep.queued(), 0u);
  // The muxing thread may hold a node of the queue: a key frame with no
  // callback registered must not empty the queue under it.
  ASSERT_EQ(k.keep.RegPreRecordCB(nullptr, nullptr), 0);
  k.Video(0x1001, 1040);
  k.Video(0x1003, 1080);
  k.Video(0x1003, 1120);
  k.Video(0x1001, 1160);
  EXPECT_GE(k.keep.queued(), 3u);
  ASSERT_EQ(k.Off(), 0);
}

namespace {

// Access units of an Annex-B stream cut at its access unit delimiters.
std::vector<Bytes> AccessUnits(const Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 &&
        (es[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    units.emplace_back(es.begin() + starts[k], es.begin() + end);
  }
  return units;
}

bool IsIdr(const Bytes& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

std::vector<Bytes> AdtsFrames(const Bytes& aac) {
  std::vector<Bytes> frames;
  size_t at = 0;
  while (at + 7 <= aac.size() && aac[at] == 0xFF && (aac[at + 1] & 0xF0) == 0xF0) {
    const size_t n = (aac[at + 3] & 3) << 11 | aac[at + 4] << 3 | aac[at + 5] >> 5;
    if (n < 7 || at + n > aac.size()) break;
    frames.emplace_back(aac.begin() + at, aac.begin() + at + n);
    at += n;
  }
  return frames;
}

Bytes RunCommand(const std::string& command) {
  Bytes out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}

}  // namespace

// A live x264 + AAC stream offered frame by frame as the splitter does;
// recording is switched on at frame 40, so the pieces start with the key
// frame 25. ffprobe reads them as H.264 and AAC, and ffmpeg copies back the
// input's bytes.
TEST(PreRecordOracle, PiecesOfALiveStreamReadBack) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const Bytes& es = Fixture("pr_video.264",
                            "ffmpeg -nostdin -v error -y -f lavfi -i "
                            "testsrc=size=176x144:rate=25:duration=4 -c:v libx264 -preset "
                            "ultrafast -bf 0 -g 25 -pix_fmt yuv420p -x264-params "
                            "scenecut=0:aud=1 -f h264 OUT");
  const Bytes& aac = Fixture("pr_audio.aac",
                             "ffmpeg -nostdin -v error -y -f lavfi -i "
                             "sine=sample_rate=48000:duration=4 -c:a aac -ac 2 -f adts OUT");
  const std::vector<Bytes> video = AccessUnits(es);
  const std::vector<Bytes> audio = AdtsFrames(aac);
  ASSERT_EQ(video.size(), 100u);
  ASSERT_GT(audio.size(), 150u);
  ASSERT_TRUE(IsIdr(video[25]));

  Keeper k;
  k.keep.set_max_gap(17000);
  size_t next_audio = 0;
  size_t audio_kept_from = 0;
  auto audio_ms = [](size_t j) { return static_cast<uint32_t>(j * 1024 * 1000 / 48000); };
  size_t expected_pieces = 1;
  for (size_t i = 0; i < video.size(); ++i) {
    const uint32_t t = static_cast<uint32_t>(i * 40);
    // Fed at the pace the muxing thread drains, as a live stream is: a full
    // queue would drop the rest of the group.
    for (int wait = 0; wait < 30000 && k.keep.recording() && k.keep.queued() > 100; ++wait) {
      usleep(1000);
    }
    for (; next_audio < audio.size() && audio_ms(next_audio) < t; ++next_audio) {
      AUDIO_DEC_PARA a = Audio(audio_ms(next_audio));
      Bytes f = audio[next_audio];
      k.keep.InputDataToList(0x2001, f.data(), static_cast<uint32_t>(f.size()), &a, 0);
      if (i > 25) ++expected_pieces;
    }
    if (i == 25) audio_kept_from = next_audio;
    VIDEO_DEC_PARA p = Video(IsIdr(video[i]) ? 0x1001 : 0x1003, t);
    Bytes f = video[i];
    k.keep.InputDataToList(0x100, f.data(), static_cast<uint32_t>(f.size()), &p, 0);
    if (i >= 25) ++expected_pieces;
    if (i == 40) {
      ASSERT_EQ(k.On(), 0);
    }
  }
  ASSERT_TRUE(k.records.Wait(expected_pieces));
  ASSERT_EQ(k.Off(), 0);
  const std::vector<Piece> pieces = k.records.Copy();
  ASSERT_EQ(pieces.size(), expected_pieces);
  ASSERT_EQ(pieces[0].kind, 1u);
  ASSERT_EQ(pieces[0].data.size(), 40u);
  EXPECT_EQ(memcmp(pieces[0].data.data(), "IMQZ", 4), 0);
  Bytes ps;
  for (size_t i = 1; i < pieces.size(); ++i) {
    ps.insert(ps.end(), pieces[i].data.begin(), pieces[i].data.end());
  }
  const std::string path = FixturePath("pr_pieces.ps");
  WriteBytes(path, ps);

  const Bytes streams =
      RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
  EXPECT_NE(std::string(streams.begin(), streams.end()).find("h264"), std::string::npos);
  EXPECT_NE(std::string(streams.begin(), streams.end()).find("aac"), std::string::npos);
  const Bytes pts = RunCommand(
      "ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + path + "'");
  std::vector<long> stamps;
  std::string line;
  for (uint8_t c : pts) {
    if (c == '\n') {
      if (!line.empty()) stamps.push_back(atol(line.c_str()));
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  EXPECT_EQ(stamps.size(), video.size() - 25);
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;

  Bytes from_key;
  for (size_t i = 25; i < video.size(); ++i) {
    from_key.insert(from_key.end(), video[i].begin(), video[i].end());
  }
  const Bytes copied =
      RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f h264 -");
  EXPECT_EQ(copied.size(), from_key.size());
  EXPECT_TRUE(copied == from_key);
  Bytes audio_in;
  for (size_t j = audio_kept_from; j < next_audio; ++j) {
    audio_in.insert(audio_in.end(), audio[j].begin(), audio[j].end());
  }
  const Bytes audio_out =
      RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f adts -");
  EXPECT_EQ(audio_out.size(), audio_in.size());
  EXPECT_TRUE(audio_out == audio_in);
}
