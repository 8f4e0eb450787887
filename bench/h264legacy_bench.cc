// The legacy H.264 decoder (H264_*) on a 1080p stream of the test writer:
// an I block, then blocks of a P and two B pictures with six-tap vectors,
// residual in 8x8 transforms and deblocking, decoded one block at a time,
// with de-flash off and on. Beside it in the same program, our main
// decoder (AVC_*, one thread) on a 1080p x264 --preset veryfast --no-cabac
// clip. No outside decoder reads the legacy format: the rows are a report,
// not a comparison. Counters: pictures per second (items_per_second) and
// the per-picture p50/p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "avc_decoder.h"
#include "bench/avc_picture_units.h"
#include "bench/bench_data.h"
#include "h264_legacy_decoder.h"
#include "legacy_test_util.h"

namespace {

using namespace h264legacy_test;

// Times two decoders on inputs that are built once, behind function-level statics, and then held
// in memory. Each benchmark first makes an untimed pass to warm its buffers, then replays the
// whole input in every iteration. PictureTimes collects the decode-call times and turns them into
// percentiles. The legacy row keeps one decoder throughout, while the main row creates one per
// pass and recycles picture buffers through a free list that OnPicture refills.
constexpr int kWidth = 1920, kHeight = 1080;

struct LegacyStream {
  std::vector<std::pair<int, Bytes>> blocks;  // block type, block
  int pictures = 0;
};

// Flags of every picture: six-tap, standard tables, 8x8 transform.
constexpr uint32_t kTools = 0x01 | 0x04 | 0x08;

// Macroblock with random vectors, -32 to 32 across and -16 to 16 down. The second vector is filled
// whatever dir is.
Mb RandomInter(std::mt19937& rng, int dir) {
  Mb mb = Inter(static_cast<int>(rng() % 65) - 32, static_cast<int>(rng() % 33) - 16, dir);
  mb.mv[1][0] = static_cast<int>(rng() % 65) - 32;
  mb.mv[1][1] = static_cast<int>(rng() % 33) - 16;
  // About one macroblock in three carries residual. 15 marks the four luma 8x8 blocks, whose
  // coefficients start at 64 * k; chroma follows from index 256.
  if (rng() % 3 == 0) {
    mb.cbp = 15 | (rng() % 2 ? 32 : 0);
    for (int k = 0; k < 4; ++k) {
      // Small values, -3 to 3 here and -1 to 1 below; zero is possible, so a block marked as coded
      // can still be empty.
      mb.coef[64 * k] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
      mb.coef[64 * k + 9] = static_cast<int16_t>(static_cast<int>(rng() % 3) - 1);
    }
    mb.coef[256] = 2;
    mb.coef[256 + 64 + 5] = -1;
  }
  return mb;
}

// Builds 1 + 6 * 3 = 19 pictures in 7 blocks. The generator has a fixed seed, so repeated runs of
// the program decode the same stream.
const LegacyStream& Legacy() {
  static const LegacyStream stream = [] {
    LegacyStream s;
    Writer w(kWidth, kHeight, false);
    std::mt19937 rng(1);
    Picture i = Textured(w, kI, 1, kTools);
    i.qp = 24;
    i.deblock = 2;
    s.blocks.emplace_back(H264_BLOCK_I, w.Frame(i));
    s.pictures += 1;
    for (int b = 0; b < 6; ++b) {
      Picture p, b1, b2;
      p.type = kP;
      b1.type = b2.type = kB;
      for (Picture* q : {&p, &b1, &b2}) {
        q->flags = kTools;
        q->qp = 24;
        q->deblock = 2;
      }
      for (int m = 0; m < w.mbs(); ++m) {
        // A quarter of the P macroblocks and a third of the B ones stay default. P always uses
        // direction 0, while B draws from 0, 1 and 2.
        p.mbs[0].push_back(rng() % 4 == 0 ? Mb{} : RandomInter(rng, 0));
        b1.mbs[0].push_back(rng() % 3 == 0 ? Mb{} : RandomInter(rng, static_cast<int>(rng() % 3)));
        b2.mbs[0].push_back(rng() % 3 == 0 ? Mb{} : RandomInter(rng, static_cast<int>(rng() % 3)));
      }
      s.blocks.emplace_back(H264_BLOCK_TWO_B, w.Block({p, b1, b2}));
      s.pictures += 3;
    }
    return s;
  }();
  return stream;
}

// Per-picture times of a run: a block's time spread over its pictures.
struct PictureTimes {
  std::vector<double> us;
  // A 30000 us block of three pictures adds three entries of 10000, so the percentiles describe
  // block averages. A count of 0 adds nothing and never divides.
  void Add(double block_us, int pictures) {
    for (int i = 0; i < pictures; ++i) us.push_back(block_us / pictures);
  }
  // Sorts in place and sets no counters without samples. With 200 samples p50 is index 100 and p99
  // index 198.
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Legacy(benchmark::State& state) {
  const LegacyStream& s = Legacy();
  LegacyDecoder dec(kWidth, kHeight);
  H264_SetDeflash(dec.handle(), static_cast<int32_t>(state.range(0)));
  PictureTimes times;
  int64_t pictures = 0;
  for (const auto& b : s.blocks) dec.Decode(b.second, b.first);  // warm: pages touched
  for (auto _ : state) {
    for (const auto& b : s.blocks) {
      // The decoder reports how many pictures the call produced; that number, not the block type,
      // spreads the time.
      int32_t count = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (dec.Decode(b.second, b.first, &count) != H264_OK) {
        state.SkipWithError("a block failed");
        return;
      }
      times.Add(Since(t0), count);
      pictures += count;
    }
  }
  state.SetItemsProcessed(pictures);
  times.Report(state);
}
BENCHMARK(BM_Legacy)->ArgName("deflash")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- the main decoder on an x264 clip ----

std::vector<uint8_t> ReadAll(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which X264Units uses as its test for a
  // missing clip.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// 30 pictures of 1080p through x264 --preset veryfast --no-cabac, made once.
const std::vector<std::vector<uint8_t>>& X264Units() {
  static const std::vector<std::vector<uint8_t>> units = [] {
    std::vector<std::vector<uint8_t>> out;
    const std::string dir = bench::DataDir();
    const std::string src = dir + "/legacy_bench_src1080.y4m";
    const std::string clip = dir + "/legacy_bench_veryfast_cavlc.264";
    // A non-empty clip from an earlier run is reused as it is. After changing the commands below,
    // delete the files or the old clip is still measured.
    if (ReadAll(clip).empty()) {
      if (ReadAll(src).empty()) {
        std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                     "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 30 "
                     "-pix_fmt yuv420p " +
                     src)
                        .c_str());
      }
      // The exit status is not checked: a failed tool leaves no usable clip, and the benchmark
      // then skips on the empty unit list.
      std::system(
          ("x264 --quiet --preset veryfast --no-cabac -o " + clip + " " + src + " 2>/dev/null")
              .c_str());
    }
    out = bench::AvcPictureUnits(ReadAll(clip));
    return out;
  }();
  return units;
}

// State of one pass, reached from the callback through its user pointer. The free list only
// borrows pointers; the buffers vector owns the memory.
struct MainRun {
  std::vector<uint8_t*> free_list;
  int pictures = 0;
};

void OnPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<MainRun*>(user);
  // The luma pointer is the start of the whole picture allocation, so returning it gives back the
  // chroma planes too. Buffers are recycled whatever the result, but only result 1 counts as a
  // picture.
  for (int i = 0; i < rec->released->count; ++i) run->free_list.push_back(rec->released->luma[i]);
  if (result == 1) run->pictures++;
}

void BM_MainDecoderX264(benchmark::State& state) {
  const auto& units = X264Units();
  if (units.empty()) {
    state.SkipWithError("no clip (x264 or ffmpeg missing?)");
    return;
  }
  // 1088 rows, the height padded to a multiple of 16: 3133440 bytes, also a multiple of 64 as
  // aligned_alloc expects.
  constexpr size_t kFrame = static_cast<size_t>(kWidth) * 1088 * 3 / 2;
  // Lives across passes, so the buffers made in the warm-up are reused by the timed ones.
  std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> buffers;
  PictureTimes times;
  int64_t pictures = 0;
  auto pass = [&](bool timed) {
    MainRun run;
    // Every buffer is free again at this point because the previous pass destroyed its decoder.
    for (auto& b : buffers) run.free_list.push_back(b.get());
    int32_t ability[2] = {16, 1};
    uint32_t sizes[2] = {};
    AVC_DECODER_PARAM p{};
    p.width = kWidth;
    p.height = 1088;
    p.ability = ability;
    p.sizes = sizes;
    p.thread_count = 1;
    AVC_GetDecoderMemSize(&p);
    // Sizes come from the query just above. The extra byte keeps the request non-zero even if
    // sizes[1] is 0.
    void* blocks[2] = {std::malloc(sizes[0]), std::malloc(sizes[1] + 1)};
    p.blocks = blocks;
    void* handle = nullptr;
    AVC_CreateDecoder(&p, &handle);
    AVC_SetPostDecodeCallBack(handle, OnPicture, &run);
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
    for (const auto& unit : units) {
      // The pool grows only when the decoder holds every buffer; clearing a new one touches its
      // pages before the clock starts.
      if (run.free_list.empty()) {
        buffers.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, kFrame)), &std::free);
        std::memset(buffers.back().get(), 0, kFrame);
        run.free_list.push_back(buffers.back().get());
      }
      uint8_t* buf = run.free_list.back();
      run.free_list.pop_back();
      std::vector<uint8_t> work = unit;  // decoded in place
      AVC_DECODE_FRAME_PARAM rec{};
      rec.luma = buf;
      // Planes lie back to back: cb at byte 2088960 and cr at 2611200.
      rec.cb = buf + static_cast<size_t>(kWidth) * 1088;
      rec.cr = rec.cb + static_cast<size_t>(kWidth) * 1088 / 4;
      rec.stream = work.data();
      rec.stream_length = static_cast<int32_t>(work.size());
      rec.status = &status;
      rec.released = &released;
      // Percentiles cover this call alone; the benchmark's own time also includes creating the
      // decoder, copying the units and destroying it.
      const auto t0 = std::chrono::steady_clock::now();
      AVC_DecodeOneFrame(handle, &rec);
      if (timed) times.Add(Since(t0), 1);
    }
    // Must come before the blocks are freed and while run still exists, since the decoder uses
    // both.
    AVC_WaitThreadsAndDestroy(handle);
    std::free(blocks[0]);
    std::free(blocks[1]);
    return run.pictures;
  };
  pass(false);
  for (auto _ : state) pictures += pass(true);
  state.SetItemsProcessed(pictures);
  times.Report(state);
}
BENCHMARK(BM_MainDecoderX264)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
