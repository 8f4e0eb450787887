// Tile threads: the test writer's tiled streams (2x2 up to 10x10 tiles,
// uniform and explicit spacing, one slice a tile or slices of several tiles
// with entry points, deblocked across tiles or not) decode to ffmpeg's and
// libde265's pictures single-threaded, with tile threads (as many as tiles
// and fewer), with frame and tile threads together and with frame threads
// alone; x265 clips (wavefronts among them, which tile threads leave to the
// picture's own thread) decode as single-threaded in tile mode; a tile
// thread that cannot be started leaves none behind.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/threads.h>

#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "h265_pcm_writer.h"
#include "h265_test_util.h"
#include "hevc_decoder.h"
#include "tile_threads.h"

namespace qv::h265test {
namespace {

constexpr int32_t kOk = 1;
constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);

std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& stream) {
  qv::HevcAccessUnitSplitter s;
  s.Push(stream.data(), stream.size());
  s.Finish();
  std::vector<std::vector<uint8_t>> out;
  for (qv::HevcAccessUnit au; s.Next(&au);) out.push_back(au.bytes);
  return out;
}

// Picture hashes in callback order (pictures of the writer's intra streams
// come out in decoding order; damaged ones too) and the statuses.
struct Decoded {
  std::vector<std::string> md5;
  std::vector<std::vector<uint8_t>> pictures;  // Y, Cb, Cr
  std::vector<int32_t> status;
  std::vector<int32_t> calls;  // what each decode call returned
  int32_t create = 0;
};

class Dec {
 public:
  Dec(int threads, int tiles, int w, int h, int log2_ctb, int refs = 4, int conceal = 0)
      : w_(w), h_(h) {
    HEVC_DECODER_ABILITY ab{refs, 0, log2_ctb, 1, tiles};
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.ability = &ab;
    p.sizes = sizes;
    p.thread_count = threads;
    p.conceal_mode = conceal;
    result.create = HEVCDEC_GetDecoderMemSize(&p);
    if (result.create != kOk) return;
    mem_.resize(sizes[0]);
    work_.resize(sizes[1] + 1);
    void* blocks[2] = {mem_.data(), work_.data()};
    p.blocks = blocks;
    result.create = HEVCDEC_CreateDecoder(&p, &handle_);
    if (handle_ != nullptr) HEVCDEC_SetPostDecodeCallBack(handle_, OnPicture, this);
    // Concealment writes a block status map a picture: a byte a CTB.
    const int c = 1 << log2_ctb;
    if (conceal != 0) map_bytes_ = static_cast<size_t>((w + c - 1) / c) * ((h + c - 1) / c);
  }
  ~Dec() {
    if (handle_ != nullptr) HEVCDEC_WaitThreadsAndDestroy(handle_);
  }
  int32_t Decode(const std::vector<uint8_t>& au) {
    auto j = std::make_unique<Job>();
    j->bytes = au;
    j->mem.assign(static_cast<size_t>(w_) * h_ * 3 / 2 + 64, 0);
    auto* y = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(j->mem.data()) + 15) &
                                         ~uintptr_t{15});
    j->rec.luma = y;
    j->rec.cb = y + w_ * h_;
    j->rec.cr = j->rec.cb + w_ * h_ / 4;
    j->rec.stream = j->bytes.data();
    j->rec.stream_length = static_cast<int32_t>(j->bytes.size());
    j->rec.status = &j->status;
    j->rec.released = &j->released;
    j->map.assign(map_bytes_, 0);
    j->rec.conceal_map = j->map.empty() ? nullptr : j->map.data();
    j->rec.conceal_map_length = static_cast<int64_t>(j->map.size());
    Job* raw = j.get();
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(j));
    }
    return HEVCDEC_DecodeOneFrame(handle_, &raw->rec);
  }
  Decoded Finish() {
    if (handle_ != nullptr) HEVCDEC_WaitAllThreadsDone(handle_);
    std::lock_guard<std::mutex> l(mu_);
    return result;
  }
  bool created() const { return handle_ != nullptr; }

 private:
  struct Job {
    std::vector<uint8_t> bytes, mem, map;
    HEVC_DECODE_FRAME_PARAM rec{};
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
  };
  static int OnPicture(int32_t status, HEVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
    auto* d = static_cast<Dec*>(user);
    std::lock_guard<std::mutex> l(d->mu_);
    d->result.status.push_back(status);
    if (status == kOk || status == kDamaged) {
      std::vector<uint8_t> pic(rec->luma, rec->luma + d->w_ * d->h_ * 3 / 2);
      d->result.md5.push_back(Md5Hex(pic));
      d->result.pictures.push_back(std::move(pic));
    }
    return 0;
  }
  int w_, h_;
  size_t map_bytes_ = 0;
  void* handle_ = nullptr;
  std::vector<uint8_t> mem_, work_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Job>> jobs_;
  Decoded result;
};

// Access units through one decoder.
Decoded DecodeUnits(const std::vector<std::vector<uint8_t>>& units, int threads, int tiles, int w,
                    int h, int log2_ctb, int refs = 4, int conceal = 0) {
  Dec d(threads, tiles, w, h, log2_ctb, refs, conceal);
  EXPECT_TRUE(d.created());
  if (!d.created()) return {};
  std::vector<int32_t> calls;
  for (const auto& u : units) calls.push_back(d.Decode(u));
  Decoded r = d.Finish();
  r.calls = std::move(calls);
  return r;
}

// A clean stream: every call accepted.
Decoded DecodeStream(const std::vector<uint8_t>& stream, int threads, int tiles, int w, int h,
                     int log2_ctb, int refs = 4) {
  Decoded d = DecodeUnits(Units(stream), threads, tiles, w, h, log2_ctb, refs);
  for (int32_t r : d.calls) EXPECT_EQ(r, kOk);
  return d;
}

// The thread modes: {threads, tiles per frame}.
struct Mode {
  int threads, tiles;
  const char* what;
};
const Mode kModes[] = {{1, 1, "single"},
                       {4, 4, "four tile threads"},
                       {2, 2, "two tile threads"},
                       {3, 3, "three tile threads"},
                       {8, 8, "eight tile threads"},
                       {4, 2, "two frames of two tile threads"},
                       {8, 4, "two frames of four tile threads"},
                       {4, 1, "four frame threads"}};

struct TileCase {
  const char* name;
  int width, height;
  int cols, rows;
  bool uniform;
  std::vector<int> col_widths, row_heights;
  int tiles_per_slice;
  bool deblocking, across;
  uint32_t sample_mask = ~0u;
  bool sao = false;
  int dependent_cut = 0;  // see PcmStreamSpec
};

std::vector<uint8_t> TiledStream(const TileCase& c, uint32_t seed) {
  PcmStreamSpec s;
  s.width = c.width;
  s.height = c.height;
  s.pictures = 3;
  s.seed = seed;
  s.tile_cols = c.cols;
  s.tile_rows = c.rows;
  s.uniform = c.uniform;
  s.col_widths = c.col_widths;
  s.row_heights = c.row_heights;
  s.tiles_per_slice = c.tiles_per_slice;
  s.deblocking = c.deblocking;
  s.lf_across_tiles = c.across;
  s.sample_mask = c.sample_mask;
  s.sao = c.sao;
  s.dependent = c.dependent_cut > 0;
  s.dependent_cut = c.dependent_cut;
  return PcmStream(s);
}

const TileCase kTileCases[] = {
    {"2x2_one_slice_entry_points", 128, 96, 2, 2, true, {}, {}, 0, false, true},
    {"2x2_slice_per_tile", 128, 96, 2, 2, true, {}, {}, 1, false, true},
    {"2x2_deblocked_across", 128, 96, 2, 2, true, {}, {}, 0, true, true},
    {"2x2_deblocked_not_across", 128, 96, 2, 2, true, {}, {}, 1, true, false},
    {"3x2_explicit", 192, 96, 3, 2, false, {2, 7}, {4}, 2, true, true},
    {"4x3_slices_of_two", 256, 144, 4, 3, true, {}, {}, 2, true, true},
    {"10x10", 160, 160, 10, 10, true, {}, {}, 0, true, true},
    {"10x10_slice_per_tile", 160, 160, 10, 10, true, {}, {}, 1, true, false},
    // Samples 0-3: emulation-prevention bytes at every byte alignment, in and
    // across the substreams the entry points count.
    {"4x4_zero_runs", 256, 192, 4, 4, true, {}, {}, 0, true, true, 3},
    {"3x3_zero_runs_slice_per_tile", 192, 144, 3, 3, true, {}, {}, 1, false, true, 1},
    // Samples 0-31: a few emulation-prevention bytes in each slice.
    {"4x4_few_emulation_bytes", 256, 192, 4, 4, true, {}, {}, 0, true, true, 31},
    {"3x2_few_emulation_bytes_slices_of_two", 192, 96, 3, 2, true, {}, {}, 2, true, true, 15},
    // SAO over every CTB, across the tiles and not, after deblocking or alone.
    {"4x3_sao_deblocked_across", 256, 144, 4, 3, true, {}, {}, 0, true, true, ~0u, true},
    {"3x3_sao_not_across_slice_per_tile", 192, 144, 3, 3, true, {}, {}, 1, true, false, ~0u, true},
    {"2x2_sao_alone", 128, 96, 2, 2, true, {}, {}, 0, false, true, 3, true},
};

// The pictures of a writer stream by ffmpeg's framemd5 and libde265, which
// agree.
std::string JudgedHashes(const TileCase& c, const std::vector<uint8_t>& stream, TempDir* dir) {
  const std::string path = dir->File(std::string(c.name) + ".hevc");
  WriteBytes(path, stream);
  const std::string ffmpeg =
      HashesOf(Md5Lines(Capture("ffmpeg -nostdin -v error -i " + path + " -f framemd5 -")));
  const De265Result de265 = De265Decode(stream);
  EXPECT_EQ(de265.pictures, 3);
  EXPECT_EQ(de265.errors, 0);
  // ffmpeg's SAO of 8x8 chroma CTBs differs in a corner sample or two
  // (as on x265's CTB-16 clips, where ours equals the SEI MD5): there
  // libde265 alone judges.
  if (!c.sao) {
    EXPECT_EQ(de265.hashes, ffmpeg);
  }
  return c.sao ? de265.hashes : ffmpeg;
}

// Our hashes of a decode, one a line as HashesOf gives the judges'.
std::string HashLines(const Decoded& d) {
  std::string ours;
  for (const auto& h : d.md5) ours += h + "\n";
  return ours;
}

TEST(H265DecTiles, WriterTiledStreamsDecodeToTheJudgesPicturesInEveryMode) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  TempDir dir;
  for (const TileCase& c : kTileCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = TiledStream(c, 3);
    const std::string judge = JudgedHashes(c, stream, &dir);
    for (const Mode& m : kModes) {
      SCOPED_TRACE(m.what);
      const Decoded d = DecodeStream(stream, m.threads, m.tiles, c.width, c.height, 4);
      EXPECT_EQ(HashLines(d), judge);
      for (int32_t s : d.status) EXPECT_EQ(s, kOk);
    }
  }
}

// Steals forced for the scope of one test (see tile_threads.h).
class ForcedSteals {
 public:
  ForcedSteals() { H265D_THREAD_ForceTileStealsForTest(true); }
  ~ForcedSteals() { H265D_THREAD_ForceTileStealsForTest(false); }
  ForcedSteals(const ForcedSteals&) = delete;
  ForcedSteals& operator=(const ForcedSteals&) = delete;
};

// A tile worker held back at every picture loses its whole tiles to the
// others: the pictures stay the judges' in every tile mode. Slices of one
// tile have no item another worker may take (it ends its slice segment).
// The stream decoded in every tile mode to the judge's pictures, all whole;
// the steals in each mode.
std::vector<std::pair<const Mode*, int64_t>> StealsInTileModes(const TileCase& c,
                                                               const std::vector<uint8_t>& stream,
                                                               const std::string& judge) {
  std::vector<std::pair<const Mode*, int64_t>> out;
  for (const Mode& m : kModes) {
    if (m.tiles < 2) continue;
    SCOPED_TRACE(m.what);
    const int64_t before = H265D_THREAD_TileStealsForTest();
    const Decoded d = DecodeStream(stream, m.threads, m.tiles, c.width, c.height, 4);
    out.emplace_back(&m, H265D_THREAD_TileStealsForTest() - before);
    EXPECT_EQ(HashLines(d), judge);
    EXPECT_EQ(d.status, std::vector<int32_t>(3, kOk));
  }
  return out;
}

TEST(H265DecTiles, StolenTilesDecodeToTheJudgesPictures) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  TempDir dir;
  ForcedSteals forced;
  for (const TileCase& c : kTileCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = TiledStream(c, 5);
    int64_t total = 0;
    for (const auto& [m, steals] : StealsInTileModes(c, stream, JudgedHashes(c, stream, &dir))) {
      SCOPED_TRACE(m->what);
      // Only the last item queued on a worker can go to another: worker 0
      // certainly loses one when the first slice's last tile is not its own.
      const int first_slice = c.tiles_per_slice > 0 ? c.tiles_per_slice : c.cols * c.rows;
      if (c.tiles_per_slice == 1) {
        EXPECT_EQ(steals, 0);
      } else if ((first_slice - 1) % m->tiles != 0) {
        EXPECT_GE(steals, 3) << "a steal a picture";
      }
      total += steals;
    }
    if (c.tiles_per_slice != 1) {
      EXPECT_GT(total, 0);
    }
  }
}

// Damaged tiled streams with steals forced: pictures cut short, bits flipped,
// and a slice of one tile after the picture's slice that covers it (its
// tile decoded twice: the later data must win, as single-threaded, and the
// tile must not be decoded by two workers at once when the first went to
// another worker); also where a dependent segment goes on inside the tile
// after a whole one another worker took. No sanitizer report, no hang, a
// callback an access unit with the decoder's statuses.
TEST(H265DecTiles, DamagedTiledStreamsWithStolenTilesDecodeWithoutFaults) {
  ForcedSteals forced;
  const TileCase one_slice = kTileCases[0], slices_of_two = kTileCases[5];
  const TileCase cut = [&] {
    TileCase c = one_slice;
    c.name = "2x2_cut_in_second_tile";
    c.dependent_cut = 17;
    return c;
  }();
  struct Damage {
    const char* what;
    int kind;  // 0 truncated, 1 bits flipped, 2 a tile's slice again
  };
  const Damage damages[] = {{"truncated", 0}, {"bits flipped", 1}, {"a tile again", 2}};
  const Mode modes[] = {{2, 2, "two tile threads"},
                        {4, 4, "four tile threads"},
                        {3, 3, "three tile threads"},
                        {4, 2, "two frames of two tile threads"}};
  for (const TileCase* c : {&one_slice, &slices_of_two, &cut}) {
    TileCase per_tile = *c;
    // The same parameter sets (a cut longer than a tile cuts nothing).
    per_tile.tiles_per_slice = 1;
    const auto units = Units(TiledStream(*c, 7));
    const auto tile_units = Units(TiledStream(per_tile, 8));
    ASSERT_EQ(units.size(), 3u);
    ASSERT_EQ(tile_units.size(), 3u);
    for (const Damage& dmg : damages) {
      for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(std::string(c->name) + ", " + dmg.what + ", seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::vector<std::vector<uint8_t>> damaged;
        for (size_t i = 0; i < units.size(); ++i) {
          std::vector<uint8_t> u = units[i];
          // The first access unit's parameter sets stay whole.
          const size_t from = i == 0 ? u.size() / 2 : 0;
          if (dmg.kind == 0) {
            u.resize(from + rng() % (u.size() - from));
          } else if (dmg.kind == 1) {
            for (int k = 0; k < 4; ++k)
              u[from + rng() % (u.size() - from)] ^= static_cast<uint8_t>(1u << (rng() % 8));
          } else {
            // The slice of tile 2 (its second worker's first with two).
            const auto nals = Nals(tile_units[i]);
            std::vector<std::vector<uint8_t>> slices;
            for (const auto& n : nals)
              if (NalType(n) < 32) slices.push_back(n);
            ASSERT_GT(slices.size(), 2u);
            u.insert(u.end(), slices[2].begin(), slices[2].end());
          }
          damaged.push_back(u);
        }
        // Tile 2 decoded twice: its later slice's samples over the first's
        // picture (without loop filter the tiles do not mix).
        std::vector<std::string> twice;
        if (dmg.kind == 2 && !c->deblocking) {
          const Decoded first = DecodeUnits(units, 1, 1, c->width, c->height, 4);
          const Decoded later = DecodeUnits(tile_units, 1, 1, c->width, c->height, 4);
          ASSERT_EQ(first.pictures.size(), 3u);
          ASSERT_EQ(later.pictures.size(), 3u);
          const int W = c->width, H = c->height;
          for (size_t i = 0; i < 3; ++i) {
            std::vector<uint8_t> pic = first.pictures[i];
            // Tile 2 of 2 x 2: the bottom left quarter of each plane.
            for (int p = 0, at = 0; p < 3; at += (W >> !!p) * (H >> !!p), ++p) {
              const int pw = W >> !!p, ph = H >> !!p;
              for (int y = ph / 2; y < ph; ++y)
                std::copy_n(&later.pictures[i][at + y * pw], pw / 2, &pic[at + y * pw]);
            }
            twice.push_back(Md5Hex(pic));
          }
        }
        for (const Mode& m : modes) {
          for (int conceal : {0, 4}) {
            SCOPED_TRACE(std::string(m.what) + ", concealment " + std::to_string(conceal));
            const Decoded d =
                DecodeUnits(damaged, m.threads, m.tiles, c->width, c->height, 4, 4, conceal);
            // A failed frame thread refuses what follows; the rest call back.
            size_t accepted = 0;
            for (int32_t r : d.calls) {
              EXPECT_TRUE(r == kOk || r == kStream) << std::hex << r;
              accepted += r == kOk;
            }
            ASSERT_EQ(d.status.size(), accepted);
            for (int32_t st : d.status)
              EXPECT_TRUE(st == kOk || st == kDamaged || st == kStream ||
                          st == static_cast<int32_t>(0x80000006))
                  << std::hex << st;
            if (!twice.empty() && conceal == 0) {
              EXPECT_EQ(d.md5, twice);
            }
          }
        }
      }
    }
  }
}

// Slices that go on in a dependent segment from inside a tile: the first
// segment ends in the slice's first tile, or in its second after the whole
// first (segments of several tiles that do not cover them whole: outside
// the standard's layout, yet ffmpeg and libde265 decode them as we do
// single-threaded). The contexts carry over on the worker of that tile, so
// neither the item that leaves them nor the one that takes them up may go
// to another worker, and the worker that holds them may take no other tile
// meanwhile. With steals forced the pictures stay the judges'.
TEST(H265DecTiles, DependentSegmentsInsideTilesDecodeToTheJudgesPicturesWithSteals) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  TempDir dir;
  ForcedSteals forced;
  // {a writer case, its first segment's CTUs, whether whole tiles can go
  // to another worker}.
  struct Case {
    const TileCase& base;
    const char* name;
    int cut;
    bool steals;
  };
  const Case cases[] = {
      {kTileCases[0], "2x2_cut_in_first_tile", 5, true},
      {kTileCases[0], "2x2_cut_in_second_tile", 17, true},
      // Slices of two tiles: cut in the first, no item is a whole tile
      // followed by another; cut in the second, the first tile's item is,
      // but the only other worker with the slice's state keeps that state
      // for the dependent segment.
      {kTileCases[5], "4x3_slices_of_two_cut_in_first", 7, false},
      {kTileCases[5], "4x3_slices_of_two_cut_in_second", 14, false},
      {kTileCases[12], "4x3_sao_cut_in_second", 15, true},
  };
  for (const Case& k : cases) {
    TileCase c = k.base;
    c.name = k.name;
    c.dependent_cut = k.cut;
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = TiledStream(c, 9);
    const std::string judge = JudgedHashes(c, stream, &dir);
    EXPECT_EQ(HashLines(DecodeStream(stream, 1, 1, c.width, c.height, 4)), judge);
    int64_t total = 0;
    for (const auto& mode_steals : StealsInTileModes(c, stream, judge)) total += mode_steals.second;
    if (k.steals) {
      EXPECT_GT(total, 0);
    } else {
      EXPECT_EQ(total, 0);
    }
  }
}

bool HaveX265() {
  return qv_testing::HaveProgram("ffmpeg") &&
         Capture("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos;
}

// Clips without tiles (wavefronts, slices, B pictures) decode in the tile
// modes as in single mode: pictures with wavefronts or a single tile stay on
// the picture's thread.
TEST(H265DecTiles, ClipsWithoutTilesDecodeAsSingleThreadedInTileModes) {
  QV_REQUIRE_JUDGE(HaveX265(), "ffmpeg with libx265");
  TempDir dir;
  const std::string y4m = dir.File("s.y4m");
  RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=208x120:rate=25 -frames:v 8 "
      "-pix_fmt yuv420p " +
      y4m);
  for (const char* params : {"wpp=1:bframes=2", "slices=4:bframes=3", "ctu=16:bframes=0"}) {
    SCOPED_TRACE(params);
    const std::string out = dir.File("c.hevc");
    RunCommand("timeout -s KILL 120 ffmpeg -nostdin -v error -y -i " + y4m +
               " -c:v libx265 -x265-params log-level=0:scenecut=0:" + params + " -f hevc " + out +
               " 2>/dev/null");
    const std::vector<uint8_t> stream = ReadBytes(out);
    HEVC_STREAM_DETAIL detail{};
    HEVC_STREAM_INFO info{0, 0, &detail};
    ASSERT_EQ(HEVCDEC_InterpretSPS(stream.data(), static_cast<int32_t>(stream.size()), &info), 1);
    const Decoded one = DecodeStream(stream, 1, 1, info.width, info.height, detail.log2_ctb_size);
    ASSERT_EQ(one.md5.size(), 8u);
    for (const Mode& m : kModes) {
      SCOPED_TRACE(m.what);
      const Decoded d =
          DecodeStream(stream, m.threads, m.tiles, info.width, info.height, detail.log2_ctb_size);
      EXPECT_EQ(d.md5, one.md5);
    }
  }
}

// Threads are told apart by id, and a joined one is waited for to leave the
// task list (see qv_testing/threads.h).
TEST(H265DecTiles, ATileThreadThatCannotStartLeavesNone) {
  const std::set<int> before = qv_testing::ThreadIds();
  for (int n : {1, 3, 4}) {
    SCOPED_TRACE(n);
    H265D_THREAD_SetTileCreateFailureForTest(n);
    {
      Dec d(4, 4, 128, 96, 4);
      EXPECT_FALSE(d.created());
      EXPECT_EQ(d.Finish().create, static_cast<int32_t>(0x80000002));
    }
    H265D_THREAD_SetTileCreateFailureForTest(0);
    EXPECT_TRUE(qv_testing::WaitForThreadsSince(before));
  }
  // Frame contexts each with their tile workers: the second context's
  // failure stops the first's.
  H265D_THREAD_SetTileCreateFailureForTest(2);
  {
    Dec d(8, 2, 128, 96, 4);
    EXPECT_FALSE(d.created());
  }
  H265D_THREAD_SetTileCreateFailureForTest(0);
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before));
  {
    Dec d(8, 4, 128, 96, 4);
    EXPECT_TRUE(d.created());
  }
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before));
}

}  // namespace
}  // namespace qv::h265test
