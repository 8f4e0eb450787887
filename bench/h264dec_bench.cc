// H.264 decoding side by side: our AVC_* decoder (one thread, output in
// place) and libavcodec's h264 decoder (one thread) on the same access units
// of 1080p x264 streams made at bench time. The plain kernels run against
// libavcodec with its CPU flags cleared (av_force_cpu_flags(0)).
//
// Streams: intra-only CABAC and CAVLC (deblocking off), and the usual
// shapes: --preset medium (CABAC, B pyramid) and --preset veryfast with CAVLC.
//
// Frame threads: ours with 1, 2, 4 and 8 threads beside libavcodec with
// frame threads (thread_type FF_THREAD_FRAME) and the same count, on the
// two P/B streams; the peak RSS of one whole decode of each, run in a child
// process of its own, is reported beside (nproc in the counters). The _x4
// rows decode the clip four times over through one decoder (120 pictures);
// BM_OursScaling times their passes in alternation and reports the ratios
// of each round, which the host's drift between rows does not move.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avc_access_unit.h"
#include "avc_decoder.h"
#include "bench/avc_picture_units.h"

namespace {

const std::string kDir = "/tmp/qv_h264dec_bench";

// Memory freed by one pass stays in the heap for the next, as in a player
// that has run a while. Otherwise libavcodec, whose context and frame pool
// every pass creates and frees, maps fresh pages each pass (5.6-8k faults
// with four frame threads, 20 with the heap kept, which took it from about
// 255 to 430 ms a pass at load 10), and how many depended on the rows run
// before it: glibc raises its mapping threshold only after a large free.
// Set in main for the timing rows only: the peak-RSS child keeps glibc's
// defaults, as a fresh player would.
void KeepFreedMemoryInHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Stream {
  std::vector<std::vector<uint8_t>> units;  // access units with a picture
  int width = 0, height = 0, max_refs = 0;
};

// Encodes the bench source with x264 once per argument set.
const Stream& GetStream(const std::string& name, const std::string& x264_args) {
  static std::map<std::string, Stream> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::system(("mkdir -p " + kDir).c_str());
  const std::string src = kDir + "/src1080.y4m";
  std::ifstream probe(src);
  if (!probe) {
    // Test pattern with grain, so residuals look like a camera's.
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 30 "
                 "-pix_fmt yuv420p " +
                 src)
                    .c_str());
  }
  const std::string out = kDir + "/" + name + ".264";
  // A stream made earlier with the same arguments is reused (x264 on
  // 1080p takes longer than the decoding runs).
  const std::string args_file = out + ".args";
  std::ifstream made(args_file);
  const std::string made_args((std::istreambuf_iterator<char>(made)), {});
  if (made_args != x264_args || ReadAll(out).empty()) {
    std::system(("x264 --quiet " + x264_args + " -o " + out + " " + src + " 2>/dev/null").c_str());
    std::ofstream(args_file) << x264_args;
  }
  const std::vector<uint8_t> bytes = ReadAll(out);
  Stream s;
  s.units = bench::AvcPictureUnits(bytes);
  if (!s.units.empty()) {
    AVC_SPS_PARAMS p{};
    AVC_SPS_INFO info{0, 0, &p};
    AVC_InterpretSPS(s.units[0].data(), static_cast<int32_t>(s.units[0].size()), &info);
    s.width = info.width;
    s.height = info.height;
    s.max_refs = p.max_num_ref_frames;
  }
  return cache.emplace(name, std::move(s)).first->second;
}

// The stream's access units `times` over, one after another (each run
// starts at its IDR): the frame-thread rows on a 30-picture clip weigh the
// idle head (workers waiting behind the first I picture) and tail (three
// workers done while the last picture finishes) of every pass; the longer
// run shows the pool's scaling with them amortised as in a long stream.
const Stream& RepeatedStream(const std::string& name, const std::string& x264_args, int times) {
  if (times == 1) return GetStream(name, x264_args);
  static std::map<std::string, Stream> cache;
  const std::string key = name + "_x" + std::to_string(times);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Stream s = GetStream(name, x264_args);
  const size_t n = s.units.size();
  for (int t = 1; t < times; ++t)
    for (size_t i = 0; i < n; ++i) s.units.push_back(s.units[i]);
  return cache.emplace(key, std::move(s)).first->second;
}

// Time of one decode call, and the per-picture percentiles of a run.
struct PictureTimes {
  std::vector<double> us;
  template <typename F>
  void Time(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

// Buffers of decoded pictures, reused once the decoder releases them.
struct Pool {
  std::vector<uint8_t*> free_list;
  std::vector<uint8_t*> all;
  size_t bytes = 0;
  uint8_t* Take() {
    if (free_list.empty()) {
      auto* b = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
      std::memset(b, 0, bytes);
      all.push_back(b);
      return b;
    }
    uint8_t* b = free_list.back();
    free_list.pop_back();
    return b;
  }
  // The decoder's own memory blocks, kept across passes by the frame-thread
  // rows: a player creates its decoder in memory it has had for a while,
  // and fresh pages cost a fault each (16 MB with 4 threads' contexts).
  void* blocks[2] = {nullptr, nullptr};
  uint32_t block_sizes[2] = {0, 0};
  Pool() = default;
  Pool(const Pool&) = delete;  // owns raw blocks
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (uint8_t* b : all) std::free(b);
    std::free(blocks[0]);
    std::free(blocks[1]);
  }
};

struct OurRun {
  Pool* pool;
  uint8_t* current;
  int pictures = 0;
};

void OnPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<OurRun*>(user);
  for (int i = 0; i < rec->released->count; ++i)
    run->pool->free_list.push_back(rec->released->luma[i]);
  if (result == 1) run->pictures++;
  benchmark::DoNotOptimize(rec->luma[0]);
}

// A decoder for the stream in caller blocks (output in place, B pictures
// deblocked), with the callback given; with `keep` the blocks are the
// pool's, allocated once and reused, else fresh ones the caller frees.
void* CreateOurs(const Stream& s, int threads, void* blocks[2], AVC_POST_DECODE_CALLBACK cb,
                 void* user, Pool* keep = nullptr) {
  int32_t ability[2] = {s.max_refs, 1};
  uint32_t sizes[2] = {};
  AVC_DECODER_PARAM p{};
  p.width = s.width;
  p.height = s.height;
  p.ability = ability;
  p.sizes = sizes;
  p.thread_count = threads;
  AVC_GetDecoderMemSize(&p);
  if (keep != nullptr) {
    for (int i = 0; i < 2; ++i) {
      if (keep->blocks[i] == nullptr || keep->block_sizes[i] < sizes[i]) {
        std::free(keep->blocks[i]);
        keep->blocks[i] = std::malloc(sizes[i] + 1);
        keep->block_sizes[i] = sizes[i];
      }
      blocks[i] = keep->blocks[i];
    }
  } else {
    blocks[0] = std::malloc(sizes[0]);
    blocks[1] = std::malloc(sizes[1] + 1);
  }
  p.blocks = blocks;
  void* handle = nullptr;
  AVC_CreateDecoder(&p, &handle);
  AVC_SetPostDecodeCallBack(handle, cb, user);
  AVC_SetDecoderBDeblock(handle, 1);
  return handle;
}

void SetRecord(const Stream& s, uint8_t* buf, std::vector<uint8_t>* unit, AVC_DECODE_STATUS* status,
               AVC_RELEASED_BUFFERS* released, AVC_DECODE_FRAME_PARAM* rec) {
  *rec = {};
  const size_t luma = static_cast<size_t>(s.width) * s.height;
  rec->luma = buf;
  rec->cb = buf + luma;
  rec->cr = buf + luma + luma / 4;
  rec->stream = unit->data();
  rec->stream_length = static_cast<int32_t>(unit->size());
  rec->status = status;
  rec->released = released;
}

void BM_Ours(benchmark::State& state, const std::string& name, const std::string& args,
             bool plain) {
  const Stream& s = GetStream(name, args);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  if (plain) setenv("QV_KERNELS", "plain", 1);
  Pool pool;
  pool.bytes = static_cast<size_t>(s.width) * s.height * 3 / 2;
  std::vector<std::vector<uint8_t>> work(s.units.size());
  int64_t pictures = 0;
  PictureTimes times;
  auto decode = [&] {
    OurRun run{&pool, nullptr};
    void* blocks[2] = {nullptr, nullptr};
    void* handle = CreateOurs(s, 1, blocks, OnPicture, &run);
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
    for (auto& unit : work) {
      AVC_DECODE_FRAME_PARAM rec;
      SetRecord(s, pool.Take(), &unit, &status, &released, &rec);
      times.Time([&] { AVC_DecodeOneFrame(handle, &rec); });
    }
    AVC_WaitThreadsAndDestroy(handle);
    std::free(blocks[0]);
    std::free(blocks[1]);
    // Buffers still held as references go back for the next pass.
    pool.free_list = pool.all;
    return run.pictures;
  };
  // One decode before the timed ones, so that the caller's picture buffers
  // exist and have been touched, as in a running player (libavcodec gets
  // the same warm-up).
  for (size_t i = 0; i < s.units.size(); ++i) work[i] = s.units[i];  // decoded in place
  decode();
  times.us.clear();
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < s.units.size(); ++i) work[i] = s.units[i];
    state.ResumeTiming();
    pictures += decode();
  }
  if (plain) unsetenv("QV_KERNELS");
  state.SetItemsProcessed(pictures);
  times.Report(state);
}

void BM_Ffmpeg(benchmark::State& state, const std::string& name, const std::string& args,
               bool plain) {
  const Stream& s = GetStream(name, args);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  if (plain) av_force_cpu_flags(0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  PictureTimes times;
  auto decode = [&] {
    int64_t n = 0;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& unit : s.units) {
      av_new_packet(packet, static_cast<int>(unit.size()));
      std::memcpy(packet->data, unit.data(), unit.size());
      times.Time([&] {
        avcodec_send_packet(ctx, packet);
        while (avcodec_receive_frame(ctx, frame) == 0) n++;
      });
      av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) n++;
    avcodec_free_context(&ctx);
    return n;
  };
  decode();  // the same warm-up as ours
  times.us.clear();
  int64_t pictures = 0;
  for (auto _ : state) pictures += decode();
  if (plain) av_force_cpu_flags(-1);
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.SetItemsProcessed(pictures);
  times.Report(state);
}

// One whole decode of a stream with frame threads (records kept until
// their callbacks); returns the pictures decoded.
struct ThreadRun {
  std::mutex mu;  // the callbacks run on the decoder's threads
  Pool* pool;
  int pictures = 0;
};

void OnThreadedPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<ThreadRun*>(user);
  std::lock_guard<std::mutex> l(run->mu);
  for (int i = 0; i < rec->released->count; ++i)
    run->pool->free_list.push_back(rec->released->luma[i]);
  if (result == 1) run->pictures++;
  benchmark::DoNotOptimize(rec->luma[0]);
}

int DecodeOursThreaded(const Stream& s, int threads, std::vector<std::vector<uint8_t>>* work,
                       Pool* pool) {
  ThreadRun run;
  run.pool = pool;
  void* blocks[2] = {nullptr, nullptr};
  void* handle = CreateOurs(s, threads, blocks, OnThreadedPicture, &run, pool);
  std::vector<AVC_DECODE_FRAME_PARAM> recs(work->size());
  std::vector<AVC_DECODE_STATUS> status(work->size());
  std::vector<AVC_RELEASED_BUFFERS> released(work->size());
  for (size_t i = 0; i < work->size(); ++i) {
    uint8_t* buf;
    {
      std::lock_guard<std::mutex> l(run.mu);
      buf = pool->Take();
    }
    SetRecord(s, buf, &(*work)[i], &status[i], &released[i], &recs[i]);
    AVC_DecodeOneFrame(handle, &recs[i]);
  }
  AVC_WaitThreadsAndDestroy(handle);
  // Buffers still held as references go back for the next pass, as in the
  // one-thread rows (a player allocates its picture buffers once).
  pool->free_list = pool->all;
  return run.pictures;
}

// Passes of `copies` decoders of `threads` frame threads each over a
// stream, as the frame-thread rows time them: each decoder is created and
// destroyed inside the pass, the access units are copied in before it
// (ours decodes in place) and the picture buffers and decoder blocks live
// across passes. More than one copy run at once, each on a thread of its
// own.
class OursPasses {
 public:
  OursPasses(const Stream& s, int threads, int copies)
      : s_(s), threads_(threads), pools_(copies), work_(copies) {
    for (Pool& p : pools_) p.bytes = static_cast<size_t>(s.width) * s.height * 3 / 2;
  }
  // Outside the timing.
  void Prepare() {
    for (auto& w : work_) w = s_.units;
  }
  // Returns the pictures decoded by all copies.
  int64_t Run() {
    const int copies = static_cast<int>(pools_.size());
    if (copies == 1) return DecodeOursThreaded(s_, threads_, &work_[0], &pools_[0]);
    std::vector<int> pictures(copies);
    std::vector<std::thread> threads;
    for (int i = 0; i < copies; ++i) {
      threads.emplace_back(
          [&, i] { pictures[i] = DecodeOursThreaded(s_, threads_, &work_[i], &pools_[i]); });
    }
    for (auto& t : threads) t.join();
    int64_t n = 0;
    for (int p : pictures) n += p;
    return n;
  }
  // One pass outside the timing fills the buffer pools.
  void WarmUp() {
    Prepare();
    Run();
  }

 private:
  const Stream& s_;
  int threads_;
  std::vector<Pool> pools_;
  std::vector<std::vector<std::vector<uint8_t>>> work_;
};

void BM_OursThreads(benchmark::State& state, const std::string& name, const std::string& args,
                    int threads, int repeat) {
  const Stream& s = RepeatedStream(name, args, repeat);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  OursPasses passes(s, threads, 1);
  passes.WarmUp();
  int64_t pictures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    passes.Prepare();
    state.ResumeTiming();
    pictures += passes.Run();
  }
  state.SetItemsProcessed(pictures);
  state.counters["threads"] = threads;
  state.counters["nproc"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The host's ceiling for the frame-thread rows: `copies` one-thread
// decoders, each on a thread of its own, decoding the same stream at once.
// Nothing is shared, so their pictures per second are what the cores give
// under the load of the moment; the threaded rows run beside it.
void BM_OursIndependent(benchmark::State& state, const std::string& name, const std::string& args,
                        int copies, int repeat) {
  const Stream& s = RepeatedStream(name, args, repeat);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  OursPasses passes(s, 1, copies);
  passes.WarmUp();
  int64_t pictures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    passes.Prepare();
    state.ResumeTiming();
    pictures += passes.Run();
  }
  state.SetItemsProcessed(pictures);
  state.counters["copies"] = copies;
  state.counters["nproc"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}

int DecodeFfmpegThreaded(const Stream& s, int threads) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = threads;
  ctx->thread_type = FF_THREAD_FRAME;
  avcodec_open2(ctx, codec, nullptr);
  int pictures = 0;
  for (const auto& unit : s.units) {
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::memcpy(packet->data, unit.data(), unit.size());
    avcodec_send_packet(ctx, packet);
    while (avcodec_receive_frame(ctx, frame) == 0) pictures++;
    av_packet_unref(packet);
  }
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) pictures++;
  avcodec_free_context(&ctx);
  av_frame_free(&frame);
  av_packet_free(&packet);
  return pictures;
}

void BM_FfmpegThreads(benchmark::State& state, const std::string& name, const std::string& args,
                      int threads, int repeat) {
  const Stream& s = RepeatedStream(name, args, repeat);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  DecodeFfmpegThreaded(s, threads);  // the same warm-up as ours
  int64_t pictures = 0;
  for (auto _ : state) pictures += DecodeFfmpegThreaded(s, threads);
  state.SetItemsProcessed(pictures);
  state.counters["threads"] = threads;
  state.counters["nproc"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The frame-thread scaling in one row, robust to the host's speed drifting
// between rows (by up to a third here from one second to the next): each
// round times one pass of ours with one thread, ours with four, libavcodec
// with four frame threads and four independent one-thread decoders (the
// host's ceiling), exactly as the separate rows time them, and the ratios
// are taken within the round. The order turns and reverses from round to
// round (ABCD, DCBA, BCDA, ADCB, ...), so over eight rounds every pass runs
// in every place twice and a trend favours none. Counters: the median over
// rounds of each ratio, with its lowest and highest round, and the median
// time and page faults of each pass. QV_SCALING_ROUNDS sets the round count
// (default 8).
enum ScalingPass { kOursT1, kOursT4, kLavcT4, kOursC4, kScalingPasses };

int ScalingRounds() {
  const char* env = std::getenv("QV_SCALING_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 8;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void ReportRounds(benchmark::State& state, const std::string& name,
                  const std::vector<double>& values) {
  state.counters[name] = Median(values);
  state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
  state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
}

void BM_OursScaling(benchmark::State& state, const std::string& name, const std::string& args,
                    int repeat) {
  const Stream& s = RepeatedStream(name, args, repeat);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  constexpr int kThreads = 4;
  OursPasses t1(s, 1, 1), t4(s, kThreads, 1), c4(s, 1, kThreads);
  OursPasses* ours[kScalingPasses] = {&t1, &t4, nullptr, &c4};
  const int64_t expected[kScalingPasses] = {
      static_cast<int64_t>(s.units.size()), static_cast<int64_t>(s.units.size()),
      static_cast<int64_t>(s.units.size()), static_cast<int64_t>(s.units.size()) * kThreads};
  for (OursPasses* p : ours)
    if (p != nullptr) p->WarmUp();
  DecodeFfmpegThreaded(s, kThreads);  // the same warm-up as ours
  std::vector<std::array<double, kScalingPasses>> rounds;
  std::vector<double> faults[kScalingPasses];  // minor page faults
  for (auto _ : state) {
    std::array<int, kScalingPasses> order;
    const int r = static_cast<int>(rounds.size());
    for (int i = 0; i < kScalingPasses; ++i) order[i] = (i + r / 2) % kScalingPasses;
    if (r % 2 == 1) std::reverse(order.begin(), order.end());
    std::array<double, kScalingPasses> seconds{};
    double total = 0;
    for (int pass : order) {
      if (ours[pass] != nullptr) ours[pass]->Prepare();
      rusage u0{}, u1{};
      getrusage(RUSAGE_SELF, &u0);
      const auto t0 = std::chrono::steady_clock::now();
      const int64_t n =
          ours[pass] != nullptr ? ours[pass]->Run() : DecodeFfmpegThreaded(s, kThreads);
      seconds[pass] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      getrusage(RUSAGE_SELF, &u1);
      faults[pass].push_back(static_cast<double>(u1.ru_minflt - u0.ru_minflt));
      total += seconds[pass];
      if (n != expected[pass]) {
        state.SkipWithError("a pass decoded fewer pictures than the stream has");
        return;
      }
    }
    state.SetIterationTime(total);
    rounds.push_back(seconds);
  }
  std::vector<double> scaling, vs_lavc, ceiling, of_ceiling;
  std::vector<double> ms[kScalingPasses];
  for (const auto& t : rounds) {
    scaling.push_back(t[kOursT1] / t[kOursT4]);
    vs_lavc.push_back(t[kLavcT4] / t[kOursT4]);
    ceiling.push_back(kThreads * t[kOursT1] / t[kOursC4]);
    of_ceiling.push_back(t[kOursC4] / (kThreads * t[kOursT4]));
    for (int i = 0; i < kScalingPasses; ++i) ms[i].push_back(t[i] * 1e3);
  }
  ReportRounds(state, "t4_over_t1", scaling);
  ReportRounds(state, "vs_lavc_t4", vs_lavc);
  ReportRounds(state, "ceiling", ceiling);
  ReportRounds(state, "pool_of_ceiling", of_ceiling);
  const char* pass_names[kScalingPasses] = {"t1", "t4", "lavc_t4", "c4"};
  for (int i = 0; i < kScalingPasses; ++i) {
    state.counters[std::string(pass_names[i]) + "_ms"] = Median(ms[i]);
    state.counters[std::string(pass_names[i]) + "_faults"] = Median(faults[i]);
  }
  state.counters["rounds"] = static_cast<double>(rounds.size());
  state.counters["nproc"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}

// One whole decode of the clip (with frame threads); returns the pictures.
int DecodeOnce(const Stream& s, bool ours, int threads) {
  if (!ours) return DecodeFfmpegThreaded(s, threads);
  OursPasses pass(s, threads, 1);
  pass.Prepare();
  return static_cast<int>(pass.Run());
}

const char kPeakRssChild[] = "--peak-rss-child";

// The high-water mark of this process's resident size, kB (0 if unknown).
long VmHwmKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The number on the line `key N` of a child's output (0 if none).
long ChildField(const std::string& text, const std::string& key) {
  const size_t at = ("\n" + text).find("\n" + key + " ");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size() + 1);
}

// Peak resident size of one whole decode, in a process image of its own:
// this program run again with kPeakRssChild, which prints its VmHWM with
// the stream loaded and after the decode. A forked child would count the
// pages that earlier rows left in this heap, and its ru_maxrss keeps them
// even across an exec.
void BM_PeakRss(benchmark::State& state, const std::string& name, const std::string& args,
                bool ours, int threads) {
  const Stream& s = GetStream(name, args);  // made here, only read by the child
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  const std::string threads_arg = std::to_string(threads);
  char* const argv[] = {const_cast<char*>("/proc/self/exe"),
                        const_cast<char*>(kPeakRssChild),
                        const_cast<char*>(name.c_str()),
                        const_cast<char*>(args.c_str()),
                        const_cast<char*>(ours ? "ours" : "libavcodec"),
                        const_cast<char*>(threads_arg.c_str()),
                        nullptr};
  long kb = 0, loaded_kb = 0;
  for (auto _ : state) {
    kb = 0;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) break;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv);
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof(buf))) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) text.append(buf, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      break;
    kb = ChildField(text, "peak_rss_kb");
    loaded_kb = ChildField(text, "loaded_rss_kb");
  }
  if (kb <= 0) {
    state.SkipWithError("the peak-RSS child failed or reported no VmHWM");
    return;
  }
  state.counters["peak_rss_mb"] = static_cast<double>(kb) / 1024.0;
  state.counters["loaded_rss_mb"] = static_cast<double>(loaded_kb) / 1024.0;
  state.counters["threads"] = threads;
}

const char kIntraCabac[] = "--keyint 1 --no-deblock --crf 23";
const char kIntraCavlc[] = "--keyint 1 --no-deblock --crf 23 --no-cabac";
const char kMedium[] = "--preset medium --crf 23";
const char kVeryfastCavlc[] = "--preset veryfast --crf 23 --no-cabac";

// The child side of BM_PeakRss: `<clip> <x264 arguments> <ours|libavcodec>
// <threads>`, the arguments the row made its stream with.
int PeakRssChild(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string decoder = argv[4];
  const int threads = std::atoi(argv[5]);
  if ((decoder != "ours" && decoder != "libavcodec") || threads < 1) return 2;
  const Stream& s = GetStream(argv[2], argv[3]);
  const long loaded = VmHwmKb();
  if (s.units.empty() || DecodeOnce(s, decoder == "ours", threads) <= 0) return 1;
  const long peak = VmHwmKb();
  if (loaded <= 0 || peak <= 0) return 1;
  std::printf("loaded_rss_kb %ld\npeak_rss_kb %ld\n", loaded, peak);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

BENCHMARK_CAPTURE(BM_Ours, intra_cabac, std::string("intra_cabac"), std::string(kIntraCabac), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_cabac, std::string("intra_cabac"), std::string(kIntraCabac),
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, intra_cavlc, std::string("intra_cavlc"), std::string(kIntraCavlc), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_cavlc, std::string("intra_cavlc"), std::string(kIntraCavlc),
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, medium, std::string("medium"), std::string(kMedium), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, medium, std::string("medium"), std::string(kMedium), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, veryfast_cavlc, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, veryfast_cavlc, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), false)
    ->Unit(benchmark::kMillisecond);
// The command-line decoder on the same stream as a cross-check: ffmpeg's
// own user time for the whole decode (-benchmark, one thread), per picture.
void BM_FfmpegCli(benchmark::State& state, const std::string& name, const std::string& args) {
  const Stream& s = GetStream(name, args);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  double utime = 0;
  for (auto _ : state) {
    FILE* p = popen(
        ("ffmpeg -nostdin -benchmark -threads 1 -i " + kDir + "/" + name + ".264 -f null - 2>&1")
            .c_str(),
        "r");
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof(line), p) != nullptr) {
      const char* u = std::strstr(line, "utime=");
      if (u != nullptr) utime = std::atof(u + 6);
    }
    if (p != nullptr) pclose(p);
  }
  state.counters["utime_us_per_picture"] = utime * 1e6 / static_cast<double>(s.units.size());
}

BENCHMARK_CAPTURE(BM_FfmpegCli, medium, std::string("medium"), std::string(kMedium))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FfmpegCli, veryfast_cavlc, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Ours, medium_plain, std::string("medium"), std::string(kMedium), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, medium_plain, std::string("medium"), std::string(kMedium), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, veryfast_cavlc_plain, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, veryfast_cavlc_plain, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, intra_cabac_plain, std::string("intra_cabac"), std::string(kIntraCabac),
                  true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_cabac_plain, std::string("intra_cabac"),
                  std::string(kIntraCabac), true)
    ->Unit(benchmark::kMillisecond);

#define QV_THREAD_BENCH_RUN(stream, args, n, repeat, label)                                      \
  BENCHMARK_CAPTURE(BM_OursThreads, label, std::string(#stream), std::string(args), n, repeat)   \
      ->Unit(benchmark::kMillisecond)                                                            \
      ->UseRealTime();                                                                           \
  BENCHMARK_CAPTURE(BM_FfmpegThreads, label, std::string(#stream), std::string(args), n, repeat) \
      ->Unit(benchmark::kMillisecond)                                                            \
      ->UseRealTime()
#define QV_THREAD_BENCH(stream, args, n) QV_THREAD_BENCH_RUN(stream, args, n, 1, stream##_t##n)
// The clip four times over (120 pictures a pass), one and four threads.
#define QV_THREAD_BENCH_X4(stream, args, n) \
  QV_THREAD_BENCH_RUN(stream, args, n, 4, stream##_x4_t##n)
QV_THREAD_BENCH(medium, kMedium, 1);
QV_THREAD_BENCH(medium, kMedium, 2);
QV_THREAD_BENCH(medium, kMedium, 4);
QV_THREAD_BENCH(medium, kMedium, 8);
QV_THREAD_BENCH(veryfast_cavlc, kVeryfastCavlc, 1);
QV_THREAD_BENCH(veryfast_cavlc, kVeryfastCavlc, 2);
QV_THREAD_BENCH(veryfast_cavlc, kVeryfastCavlc, 4);
QV_THREAD_BENCH(veryfast_cavlc, kVeryfastCavlc, 8);
QV_THREAD_BENCH_X4(medium, kMedium, 1);
QV_THREAD_BENCH_X4(medium, kMedium, 4);
QV_THREAD_BENCH_X4(veryfast_cavlc, kVeryfastCavlc, 1);
QV_THREAD_BENCH_X4(veryfast_cavlc, kVeryfastCavlc, 4);
BENCHMARK_CAPTURE(BM_OursIndependent, medium_x4_c4, std::string("medium"), std::string(kMedium), 4,
                  4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OursIndependent, veryfast_cavlc_x4_c4, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), 4, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The scaling rows' ratios, paired within rounds (see BM_OursScaling).
BENCHMARK_CAPTURE(BM_OursScaling, medium_x4, std::string("medium"), std::string(kMedium), 4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ScalingRounds());
BENCHMARK_CAPTURE(BM_OursScaling, veryfast_cavlc_x4, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), 4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ScalingRounds());
BENCHMARK_CAPTURE(BM_PeakRss, medium_ours_t1, std::string("medium"), std::string(kMedium), true, 1)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakRss, medium_ours_t4, std::string("medium"), std::string(kMedium), true, 4)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakRss, medium_libavcodec_t1, std::string("medium"), std::string(kMedium),
                  false, 1)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakRss, medium_libavcodec_t4, std::string("medium"), std::string(kMedium),
                  false, 4)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kPeakRssChild) == 0) return PeakRssChild(argc, argv);
  KeepFreedMemoryInHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
