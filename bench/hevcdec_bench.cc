// H.265 decoding side by side: our HEVCDEC_* decoder (one thread, pictures
// in caller buffers) and libavcodec's hevc decoder (one thread) on the same
// access units of 1080p x265 streams made at bench time: intra-only ones
// and P/B ones (preset medium with a B pyramid, preset veryfast). The plain
// kernels run against libavcodec with its CPU flags cleared
// (av_force_cpu_flags(0)). BM_Paired alternates whole decodes of the two in
// rounds and reports the median and range of the ratio of their thread CPU
// times, which the host's load between rows does not move, with the load
// average and our microseconds per picture (p50, p99). libde265 (one
// thread) is reported as a peer the same way; the ffmpeg program with
// -benchmark is a cross-check; frame threads 1-8 run on the wall clock, and
// side by side with one thread, libavcodec's frame threads and the host's
// ceiling (BM_ThreadsPaired); tile mode beside libavcodec's slice threads
// on the test writer's 1080p 4 x 4-tile stream (BM_TilesPaired); peak
// memory of each in a process of its own.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}
#include <libde265/de265.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_rounds.h"
#include "codecs/h265dec/tests/h265_pcm_writer.h"
#include "hevc_access_unit.h"
#include "hevc_decoder.h"
#include "video_decode_paired.h"
#ifdef QV_BENCH_SWD
#include "bench/swd_decode_loop.h"
#include "bitstream.h"
#include "swd_api.h"
#include "tools/common/hevc_stamps.h"
#endif

namespace {

const std::string kDir = "/tmp/qv_hevcdec_bench";

// Intra only, no loop filters (what this decoder covers so far): a
// moderate rate and a high one with small transforms.
const char* kIntraCrf24 = "keyint=1:no-deblock=1:no-sao=1:crf=24";
const char* kIntraQp18 = "keyint=1:no-deblock=1:no-sao=1:qp=18:max-tu-size=16";
// P and B pictures with the loop filters: the medium preset's B pyramid and
// the veryfast preset (its own preset given in the parameters).
const char* kMediumPyramid = "preset=medium:bframes=4:b-pyramid=1:keyint=60:crf=26";
const char* kVeryfast = "preset=veryfast:keyint=60:crf=26";
// 200 pictures of the medium clip: frame threads past their start-up.
const char* kMediumLong = "frames=200:preset=medium:bframes=4:b-pyramid=1:keyint=60:crf=26";

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Stream {
  std::vector<std::vector<uint8_t>> units;  // access units with a picture (sets before the first)
  int width = 0, height = 0, refs = 1, log2_ctb = 6;
};

// Encodes the clip into `out` with libx265 unless it is there already with
// the same parameters.
void EncodeClip(const std::string& out, const std::string& params) {
  // A "frames=N:" head sets the clip's length (40 pictures without).
  std::string frames = "40", head = params;
  if (head.rfind("frames=", 0) == 0) {
    const size_t colon = head.find(':');
    frames = head.substr(7, colon - 7);
    head = colon == std::string::npos ? "" : head.substr(colon + 1);
  }
  const std::string src = kDir + "/src1080_" + frames + ".y4m";
  if (!std::ifstream(src).good()) {
    // Test pattern with grain, so residuals look like a camera's.
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v " +
                 frames + " -pix_fmt yuv420p " + src)
                    .c_str());
  }
  const std::string args_file = out + ".args";
  std::ifstream made(args_file);
  const std::string made_args((std::istreambuf_iterator<char>(made)), {});
  if (made_args != params || ReadAll(out).empty()) {
    // A "preset=NAME:" head goes to ffmpeg's -preset.
    std::string preset = "medium", rest = head;
    if (rest.rfind("preset=", 0) == 0) {
      const size_t colon = rest.find(':');
      preset = rest.substr(7, colon - 7);
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    std::system(("ffmpeg -nostdin -v error -y -i " + src + " -c:v libx265 -preset " + preset +
                 " -x265-params log-level=0:" + rest + " -f hevc " + out)
                    .c_str());
    std::ofstream(args_file) << params;
  }
}

// The clip's access units (parameter sets joined to the picture after
// them), made by libx265 from `params` or, with `writer_bytes`, those bytes.
const Stream& GetStream(const std::string& name, const std::string& params,
                        const std::vector<uint8_t>* writer_bytes = nullptr) {
  static std::map<std::string, Stream> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::system(("mkdir -p " + kDir).c_str());
  const std::string out = kDir + "/" + name + ".hevc";
  if (writer_bytes != nullptr) {
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(writer_bytes->data()),
               static_cast<std::streamsize>(writer_bytes->size()));
  } else {
    EncodeClip(out, params);
  }
  const std::vector<uint8_t> bytes = ReadAll(out);
  Stream s;
  qv::HevcAccessUnitSplitter splitter;
  splitter.Push(bytes.data(), bytes.size());
  splitter.Finish();
  qv::HevcAccessUnit au;
  std::vector<uint8_t> sets;
  while (splitter.Next(&au)) {
    if (!au.has_picture) {
      sets.insert(sets.end(), au.bytes.begin(), au.bytes.end());
      continue;
    }
    std::vector<uint8_t> unit = sets;
    unit.insert(unit.end(), au.bytes.begin(), au.bytes.end());
    sets.clear();
    s.units.push_back(std::move(unit));
  }
  if (!s.units.empty()) {
    HEVC_STREAM_DETAIL d{};
    HEVC_STREAM_INFO info{0, 0, &d};
    HEVCDEC_InterpretSPS(s.units[0].data(), static_cast<int32_t>(s.units[0].size()), &info);
    s.width = info.width;
    s.height = info.height;
    s.refs = d.max_ref_frames;
    s.log2_ctb = d.log2_ctb_size;
  }
  return cache.emplace(name, std::move(s)).first->second;
}

// Frame workers give buffers back on their threads while the decode loop
// takes them.
struct Pool {
  std::mutex mu;
  std::vector<uint8_t*> free_list, all;
  size_t bytes = 0;
  uint8_t* Take() {
    std::lock_guard<std::mutex> l(mu);
    if (free_list.empty()) {
      auto* b = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
      std::memset(b, 0, bytes);
      all.push_back(b);
      return b;
    }
    uint8_t* b = free_list.back();
    free_list.pop_back();
    return b;
  }
  ~Pool() {
    for (uint8_t* b : all) std::free(b);
  }
};

struct OurRun {
  Pool* pool;
  int pictures = 0;
};

int OnPicture(int32_t status, HEVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<OurRun*>(user);
  std::lock_guard<std::mutex> l(run->pool->mu);
  for (int i = 0; i < rec->released->count; ++i)
    run->pool->free_list.push_back(rec->released->luma[i]);
  if (status == 1) run->pictures++;
  benchmark::DoNotOptimize(rec->luma[0]);
  return 0;
}

// One whole decode through HEVCDEC_* (created and destroyed inside, its
// blocks kept across passes as a player keeps its memory).
class Ours {
 public:
  // `threads`: frame threads (1: the single-threaded decoder).
  // `tiles` above 1: that many tile threads (and `threads` the same count).
  explicit Ours(const Stream& s, int threads = 1, int tiles = 1)
      : s_(s), work_(s.units), threads_(threads), tiles_(tiles) {
    pool_.bytes = static_cast<size_t>(s.width) * s.height * 3 / 2;
  }
  ~Ours() {
    std::free(blocks_[0]);
    std::free(blocks_[1]);
  }
  void Prepare() { work_ = s_.units; }  // decoded in place
  // Thread CPU time of every access unit of the next decodes goes here.
  void TimeUnits(std::vector<double>* us) { unit_us_ = us; }
  int Decode() {
    HEVC_DECODER_ABILITY ability{};
    ability.max_ref_frames = s_.refs;
    ability.log2_ctb_size = s_.log2_ctb;
    ability.external_pic = 1;
    ability.tiles_per_frame = tiles_;
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = s_.width;
    p.height = s_.height;
    p.ability = &ability;
    p.sizes = sizes;
    p.thread_count = threads_;
    HEVCDEC_GetDecoderMemSize(&p);
    if (blocks_[0] == nullptr) {
      blocks_[0] = std::malloc(sizes[0]);
      blocks_[1] = std::malloc(sizes[1] + 1);
    }
    p.blocks = blocks_;
    void* h = nullptr;
    HEVCDEC_CreateDecoder(&p, &h);
    OurRun run{&pool_};
    HEVCDEC_SetPostDecodeCallBack(h, OnPicture, &run);
    // Frame workers hold the records until their callbacks.
    records_.assign(work_.size(), Record{});
    const size_t luma = static_cast<size_t>(s_.width) * s_.height;
    for (size_t i = 0; i < work_.size(); ++i) {
      auto& unit = work_[i];
      HEVC_DECODE_FRAME_PARAM& rec = records_[i].rec;
      uint8_t* b = pool_.Take();
      rec.luma = b;
      rec.cb = b + luma;
      rec.cr = b + luma + luma / 4;
      rec.stream = unit.data();
      rec.stream_length = static_cast<int32_t>(unit.size());
      rec.status = &records_[i].status;
      rec.released = &records_[i].released;
      const double t0 = unit_us_ != nullptr ? qv_bench::ThreadCpuSeconds() : 0;
      HEVCDEC_DecodeOneFrame(h, &rec);
      if (unit_us_ != nullptr) unit_us_->push_back((qv_bench::ThreadCpuSeconds() - t0) * 1e6);
    }
    HEVCDEC_WaitThreadsAndDestroy(h);
    pool_.free_list = pool_.all;
    return run.pictures;
  }

 private:
  struct Record {
    HEVC_DECODE_FRAME_PARAM rec{};
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
  };
  const Stream& s_;
  std::vector<std::vector<uint8_t>> work_;
  int threads_ = 1;
  int tiles_ = 1;
  std::vector<Record> records_;
  Pool pool_;
  void* blocks_[2] = {nullptr, nullptr};
  std::vector<double>* unit_us_ = nullptr;
};

class Ffmpeg {
 public:
  // `threads` above 1: libavcodec's frame threads (slice threads with
  // `slice`), that many.
  explicit Ffmpeg(const Stream& s, int threads = 1, bool slice = false)
      : s_(s), threads_(threads), slice_(slice) {
    codec_ = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Ffmpeg() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  // One context for every pass, flushed between them, so its picture pools
  // stay as ours do.
  int Decode() {
    int n = 0;
    if (ctx_ == nullptr) {
      ctx_ = avcodec_alloc_context3(codec_);
      ctx_->thread_count = threads_;
      if (threads_ > 1) ctx_->thread_type = slice_ ? FF_THREAD_SLICE : FF_THREAD_FRAME;
      avcodec_open2(ctx_, codec_, nullptr);
    }
    AVCodecContext* ctx = ctx_;
    for (const auto& unit : s_.units) {
      av_new_packet(packet_, static_cast<int>(unit.size()));
      std::memcpy(packet_->data, unit.data(), unit.size());
      avcodec_send_packet(ctx, packet_);
      while (avcodec_receive_frame(ctx, frame_) == 0) n++;
      av_packet_unref(packet_);
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame_) == 0) n++;
    avcodec_flush_buffers(ctx);
    return n;
  }

 private:
  const Stream& s_;
  int threads_ = 1;
  bool slice_ = false;
  AVCodecContext* ctx_ = nullptr;
  const AVCodec* codec_;
  AVPacket* packet_;
  AVFrame* frame_;
};

// libde265 on one thread (no worker threads started), a fresh decoder a
// pass as ours.
class De265 {
 public:
  explicit De265(const Stream& s) : s_(s) {}
  int Decode() {
    de265_decoder_context* d = de265_new_decoder();
    int n = 0;
    // Getting a picture takes it off the output queue: releasing it as well
    // would drop the one behind it (the last of a stream, whose end leaves
    // two there).
    auto drain = [&] {
      while (de265_get_next_picture(d) != nullptr) n++;
    };
    for (const auto& unit : s_.units) {
      de265_push_data(d, unit.data(), static_cast<int>(unit.size()), 0, nullptr);
      int more = 1;
      while (more) {
        const de265_error e = de265_decode(d, &more);
        if (e == DE265_ERROR_WAITING_FOR_INPUT_DATA || !de265_isOK(e)) break;
        drain();
      }
    }
    de265_flush_data(d);
    for (int more = 1; more;) {
      if (!de265_isOK(de265_decode(d, &more))) break;
      drain();
    }
    drain();
    de265_free_decoder(d);
    return n;
  }

 private:
  const Stream& s_;
};

void SetPlain(bool plain) {
  if (plain) {
    setenv("QV_KERNELS", "plain", 1);
    av_force_cpu_flags(0);
  } else {
    unsetenv("QV_KERNELS");
    av_force_cpu_flags(-1);
  }
}

void BM_Ours(benchmark::State& state, const std::string& name, const std::string& params,
             bool plain) {
  const Stream& s = GetStream(name, params);
  if (s.units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx265 missing?)");
    return;
  }
  SetPlain(plain);
  Ours ours(s);
  ours.Decode();  // warm-up: the picture buffers exist and are touched
  int64_t pictures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ours.Prepare();
    state.ResumeTiming();
    pictures += ours.Decode();
  }
  SetPlain(false);
  state.SetItemsProcessed(pictures);
}

void BM_Ffmpeg(benchmark::State& state, const std::string& name, const std::string& params,
               bool plain) {
  const Stream& s = GetStream(name, params);
  if (s.units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx265 missing?)");
    return;
  }
  SetPlain(plain);
  Ffmpeg ff(s);
  ff.Decode();
  int64_t pictures = 0;
  for (auto _ : state) pictures += ff.Decode();
  SetPlain(false);
  state.SetItemsProcessed(pictures);
}

// Rounds of one decode each, ours and libavcodec alternately (which one
// starts alternates too): the ratio libavcodec time / our time of every
// round, its median and range. Above 1 we are faster.
// `de265`: libde265 is the peer instead of libavcodec.
void BM_Paired(benchmark::State& state, const std::string& name, const std::string& params,
               bool plain, bool de265 = false) {
  const Stream& s = GetStream(name, params);
  if (s.units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx265 missing?)");
    return;
  }
  SetPlain(plain);
  Ours ours(s);
  Ffmpeg lavc(s);
  De265 libde265(s);
  const std::function<int()> peer = [&] { return de265 ? libde265.Decode() : lavc.Decode(); };
  const int ours_pictures = ours.Decode(), peer_pictures = peer();
  if (peer_pictures != ours_pictures) {
    state.SkipWithError("the decoders put out different picture counts");
    return;
  }
  std::vector<double> ratios, unit_us, ff_times;
  ours.TimeUnits(&unit_us);
  int round = 0;
  for (auto _ : state) {
    double t_ours = 0, t_ff = 0;
    for (int k = 0; k < 2; ++k) {
      if ((k + round) % 2 == 0) {
        state.PauseTiming();
        ours.Prepare();
        state.ResumeTiming();
        const double t0 = qv_bench::ThreadCpuSeconds();
        ours.Decode();
        t_ours = qv_bench::ThreadCpuSeconds() - t0;
      } else {
        const double t0 = qv_bench::ThreadCpuSeconds();
        peer();
        t_ff = qv_bench::ThreadCpuSeconds() - t0;
      }
    }
    ratios.push_back(t_ff / t_ours);
    ff_times.push_back(t_ff);
    round++;
  }
  SetPlain(false);
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
    state.counters["pairs"] = static_cast<double>(ratios.size());
    std::sort(ff_times.begin(), ff_times.end());
    state.counters["lavc_fps"] =
        static_cast<double>(s.units.size()) / ff_times[ff_times.size() / 2];
  }
  if (!unit_us.empty()) {
    std::sort(unit_us.begin(), unit_us.end());
    state.counters["us_p50"] = unit_us[unit_us.size() / 2];
    state.counters["us_p99"] = unit_us[unit_us.size() * 99 / 100];
    state.counters["ours_fps"] =
        1e6 * unit_us.size() / std::accumulate(unit_us.begin(), unit_us.end(), 0.0);
  }
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["load"] = load[0];
}

// Cross-check: the ffmpeg program on the clip with one thread, its own
// -benchmark user time a pass (file reading and demuxing included).
void BM_FfmpegCli(benchmark::State& state, const std::string& name, const std::string& params) {
  const Stream& s = GetStream(name, params);
  if (s.units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx265 missing?)");
    return;
  }
  const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -threads 1 -i " + kDir + "/" +
                          name + ".hevc -f null - 2>&1";
  double utime = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) break;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
    const size_t at = out.find("utime=");
    if (at != std::string::npos) utime += std::atof(out.c_str() + at + 6);
  }
  if (utime > 0) {
    state.counters["ffmpeg_fps"] =
        static_cast<double>(s.units.size()) * static_cast<double>(state.iterations()) / utime;
  }
}

// Counters `key` (the median), `key`_min and `key`_max of the rounds' ratios.
void SetRange(benchmark::State& state, const char* key, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  state.counters[std::string(key)] = v[v.size() / 2];
  state.counters[std::string(key) + "_min"] = v.front();
  state.counters[std::string(key) + "_max"] = v.back();
}

// One round: every run once, the order rotated by the round's number so
// that none always runs first; t[i] is run i's time.
template <size_t N>
void RunRotated(const std::function<double()> (&runs)[N], int round, double (&t)[N]) {
  for (size_t k = 0; k < N; ++k) {
    const size_t i = (k + static_cast<size_t>(round)) % N;
    t[i] = runs[i]();
  }
}

void SetLoad(benchmark::State& state) {
  state.counters["nproc"] = std::thread::hardware_concurrency();
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["load"] = load[0];
}

// Whole decodes with `threads` frame threads, timed on the wall clock (the
// workers' time is what counts); 1 is the single-threaded decoder. The
// speed-up over one thread is the ratio of these rows' times.
void BM_FrameThreads(benchmark::State& state, const std::string& name, const std::string& params) {
  const Stream& s = GetStream(name, params);
  if (s.units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx265 missing?)");
    return;
  }
  Ours ours(s, static_cast<int>(state.range(0)));
  ours.Decode();
  int64_t pictures = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ours.Prepare();
    state.ResumeTiming();
    const double t0 = qv_bench::ProcessCpuSeconds();
    pictures += ours.Decode();
    cpu += qv_bench::ProcessCpuSeconds() - t0;
  }
  state.SetItemsProcessed(pictures);
  // CPU time of all threads a pass: what the workers add to one thread's.
  state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
  SetLoad(state);
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One timed decode on the wall clock; our input, decoded in place, gets its
// fresh copy outside the time.
double TimedDecode(Ours& o) {
  o.Prepare();
  const double t0 = WallSeconds();
  o.Decode();
  return WallSeconds() - t0;
}
double TimedDecode(Ffmpeg& f) {
  const double t0 = WallSeconds();
  f.Decode();
  return WallSeconds() - t0;
}

// One-thread decoders of ours, each on its own thread, all at once: the
// wall time of the slowest. N of them over one decoder's time is what N
// threads could give at best on this host while it is this loaded.
double TimedAtOnce(std::vector<std::unique_ptr<Ours>>& singles) {
  for (auto& o : singles) o->Prepare();
  std::vector<std::thread> threads;
  const double t0 = WallSeconds();
  for (auto& o : singles) threads.emplace_back([&o] { o->Decode(); });
  for (auto& t : threads) t.join();
  return WallSeconds() - t0;
}

// The clip, or null with the row skipped when it could not be made.
const Stream* ClipOrSkip(benchmark::State& state, const std::string& name,
                         const std::string& params) {
  const Stream& s = GetStream(name, params);
  if (!s.units.empty()) return &s;
  state.SkipWithError("no stream (ffmpeg with libx265 missing?)");
  return nullptr;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Frame threads judged side by side, on the wall clock, in rounds whose
// order rotates: ours with N threads, ours with one, libavcodec with N frame
// threads and with one, and the host's ceiling for N: N one-thread decoders
// of ours at once (each its own stream), whose pictures per second over one
// decoder's is what N threads could give at best on this host while it is
// this loaded. Counters: medians and ranges of each round's ratios.
void BM_ThreadsPaired(benchmark::State& state, const std::string& name, const std::string& params) {
  const Stream* clip = ClipOrSkip(state, name, params);
  if (clip == nullptr) return;
  const Stream& s = *clip;
  const int n = static_cast<int>(state.range(0));
  Ours ours_n(s, n), ours_1(s, 1);
  Ffmpeg lavc_n(s, n), lavc_1(s, 1);
  std::vector<std::unique_ptr<Ours>> singles;
  for (int i = 0; i < n; ++i) singles.push_back(std::make_unique<Ours>(s, 1));
  const int pictures = ours_1.Decode();
  if (ours_n.Decode() != pictures || lavc_n.Decode() != pictures || lavc_1.Decode() != pictures) {
    state.SkipWithError("the decoders put out different picture counts");
    return;
  }
  for (auto& o : singles) o->Decode();
  const std::function<double()> runs[] = {
      [&] { return TimedDecode(ours_n); },
      [&] { return TimedDecode(ours_1); },
      [&] { return TimedDecode(lavc_n); },
      [&] { return TimedDecode(lavc_1); },
      [&] { return TimedAtOnce(singles); },
  };
  constexpr int kRuns = 5;
  std::vector<double> speedup, vs_lavc, ceiling, lavc_speedup, t_n, t_1;
  int round = 0;
  for (auto _ : state) {
    double t[kRuns];
    RunRotated(runs, round, t);
    speedup.push_back(t[1] / t[0]);
    vs_lavc.push_back(t[2] / t[0]);
    lavc_speedup.push_back(t[3] / t[2]);
    ceiling.push_back(n * t[1] / t[4]);
    t_n.push_back(t[0]);
    t_1.push_back(t[1]);
    round++;
  }
  SetRange(state, "speedup", speedup);
  SetRange(state, "ceiling", ceiling);
  SetRange(state, "vs_lavc", vs_lavc);
  state.counters["lavc_speedup"] = Median(lavc_speedup);
  state.counters["fps_n"] = pictures / Median(t_n);
  state.counters["fps_1"] = pictures / Median(t_1);
  SetLoad(state);
}

// The test writer's 1080p stream of 4 x 4 tiles with entry points (PCM
// coding units of random samples, CTB 16, deblocked across the tiles), all
// IDR pictures; 1088 rows, as the writer fills whole CTBs only.
// With `sao`, SAO on every CTB as well (random parameters).
const Stream& TiledClip(bool sao) {
  qv::h265test::PcmStreamSpec p;
  p.width = 1920;
  p.height = 1088;
  p.pictures = 8;
  p.seed = 7;
  p.tile_cols = p.tile_rows = 4;
  p.deblocking = true;
  p.sao = sao;
  const std::vector<uint8_t> bytes = qv::h265test::PcmStream(p);
  return GetStream(sao ? "pcm_4x4_tiles_sao" : "pcm_4x4_tiles", "", &bytes);
}

// Tile mode side by side on the wall clock, in rotating rounds: ours with N
// tile threads and with one thread, libavcodec with N slice threads and with
// one, and the host's ceiling for N (N one-thread decoders at once). Counters:
// our tile speed-up and its share of the same round's ceiling (median, min,
// max each), libavcodec's speed-up (median), the ceiling (median, min, max),
// the ratio of libavcodec's slice-thread time to ours (median, min, max) and
// of the two one-thread times (median).
void BM_TilesPaired(benchmark::State& state, bool sao) {
  const Stream& s = TiledClip(sao);
  const int n = static_cast<int>(state.range(0));
  Ours ours_n(s, n, n), ours_1(s, 1);
  Ffmpeg lavc_n(s, n, true), lavc_1(s, 1);
  std::vector<std::unique_ptr<Ours>> singles;
  for (int i = 0; i < n; ++i) singles.push_back(std::make_unique<Ours>(s, 1));
  const int pictures = ours_1.Decode();
  if (pictures != static_cast<int>(s.units.size()) || ours_n.Decode() != pictures ||
      lavc_n.Decode() != pictures || lavc_1.Decode() != pictures) {
    state.SkipWithError("the decoders put out different picture counts");
    return;
  }
  for (auto& o : singles) o->Decode();
  const std::function<double()> runs[] = {
      [&] { return TimedDecode(ours_n); },  [&] { return TimedDecode(ours_1); },
      [&] { return TimedDecode(lavc_n); },  [&] { return TimedDecode(lavc_1); },
      [&] { return TimedAtOnce(singles); },
  };
  constexpr int kRuns = 5;
  std::vector<double> speedup, lavc_speedup, vs_lavc, vs_lavc_1, ceiling, of_ceiling;
  int round = 0;
  for (auto _ : state) {
    double t[kRuns];
    RunRotated(runs, round, t);
    speedup.push_back(t[1] / t[0]);
    lavc_speedup.push_back(t[3] / t[2]);
    vs_lavc.push_back(t[2] / t[0]);
    vs_lavc_1.push_back(t[3] / t[1]);
    ceiling.push_back(n * t[1] / t[4]);
    // The share of the ceiling reached in the same round: the host's load
    // moves both.
    of_ceiling.push_back(speedup.back() / ceiling.back());
    round++;
  }
  SetRange(state, "ceiling", ceiling);
  SetRange(state, "speedup", speedup);
  SetRange(state, "of_ceiling", of_ceiling);
  std::sort(vs_lavc.begin(), vs_lavc.end());
  state.counters["lavc_speedup"] = Median(lavc_speedup);
  state.counters["vs_lavc_slice"] = Median(vs_lavc);
  state.counters["vs_lavc_slice_min"] = vs_lavc.front();
  state.counters["vs_lavc_slice_max"] = vs_lavc.back();
  state.counters["vs_lavc_1"] = Median(vs_lavc_1);
  SetLoad(state);
}

// The child of BM_PeakRss: one decode of the clip named by the environment
// ("ours" or "lavc", the thread count, the clip's name; its parameters in a
// second variable), then its peak resident memory in KiB on stdout.
int PeakRssChild(const char* what) {
  char decoder[8] = {};
  int threads = 0;
  char name[64] = {};
  const char* params = getenv("QV_HEVCDEC_RSS_PARAMS");
  if (params == nullptr || sscanf(what, "%7s %d %63s", decoder, &threads, name) != 3) return 2;
  const Stream& s = GetStream(name, params);
  const int pictures =
      std::string(decoder) == "ours" ? Ours(s, threads).Decode() : Ffmpeg(s, threads).Decode();
  if (s.units.empty() || pictures != static_cast<int>(s.units.size())) return 1;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  printf("%ld\n", u.ru_maxrss);
  return 0;
}

// Peak resident memory (KiB) of a fresh process of this program that only
// decodes the clip once; -1 when it failed.
long PeakRssKib(const std::string& what, const std::string& name, const std::string& params) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return -1;
  const std::string cmd = "QV_HEVCDEC_RSS_CHILD='" + what + " " + name +
                          "' QV_HEVCDEC_RSS_PARAMS='" + params + "' '" + self + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long kib = -1;
  if (fscanf(p, "%ld", &kib) != 1) kib = -1;
  return pclose(p) == 0 ? kib : -1;
}

// Peak resident memory of a decode of the clip, ours and libavcodec's, each
// in a process of its own: one thread and N frame threads.
void BM_PeakRss(benchmark::State& state, const std::string& name, const std::string& params) {
  if (ClipOrSkip(state, name, params) == nullptr) return;
  const std::string n = std::to_string(state.range(0));
  long rss[4] = {};
  for (auto _ : state) {
    rss[0] = PeakRssKib("ours 1", name, params);
    rss[1] = PeakRssKib("ours " + n, name, params);
    rss[2] = PeakRssKib("lavc 1", name, params);
    rss[3] = PeakRssKib("lavc " + n, name, params);
  }
  if (std::find(std::begin(rss), std::end(rss), -1) != std::end(rss)) {
    state.SkipWithError("a child process failed its decode");
    return;
  }
  state.counters["ours_1_mib"] = rss[0] / 1024.0;
  state.counters["ours_n_mib"] = rss[1] / 1024.0;
  state.counters["lavc_1_mib"] = rss[2] / 1024.0;
  state.counters["lavc_n_mib"] = rss[3] / 1024.0;
}

#ifdef QV_BENCH_SWD
// A clip as a player hands it to the decode manager: each access unit with
// its frame type and its presentation stamp.
struct SwdClip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int32_t> types, stamps;
  int width = 0, height = 0;
};

// I for an IRAP picture, else B or P by its first slice segment (the clips
// carry no extra slice header bits).
int32_t SwdFrameType(const std::vector<uint8_t>& u) {
  for (size_t i = 0; i + 5 < u.size(); ++i) {
    if (u[i] != 0 || u[i + 1] != 0 || u[i + 2] != 1) continue;
    const int type = (u[i + 3] >> 1) & 0x3F;
    if (type >= 32) continue;
    if (type >= 16 && type <= 23) return SWD_FRAME_I;
    std::vector<uint8_t> head(u.begin() + static_cast<ptrdiff_t>(i + 5),
                              u.begin() + static_cast<ptrdiff_t>(std::min(u.size(), i + 37)));
    int32_t n = 0;
    uint32_t bits = 0;
    H265D_convert_ebsp_to_rbsp(head.data(), static_cast<int32_t>(head.size()), &n, &bits);
    H265D_RBSP_READER r;
    H265D_UVLC_InitBitstream(head.data(), static_cast<uint32_t>(n), 8u * static_cast<uint32_t>(n),
                             &r);
    H265D_UVLC_ReadBits(&r, 1);   // first_slice_segment_in_pic_flag
    H265D_UVLC_ReadUeGolomb(&r);  // slice_pic_parameter_set_id
    const uint32_t slice_type = H265D_UVLC_ReadUeGolomb(&r);
    return slice_type == 0 ? SWD_FRAME_B : slice_type == 1 ? SWD_FRAME_P : SWD_FRAME_I;
  }
  return SWD_FRAME_P;
}

// The decode manager with code 5 (one thread, every picture given back at
// once, stamps from the picture order counts at 25 pictures a second) beside
// HEVCDEC_* alone and libavcodec with one thread, on the process's CPU time,
// in rounds whose order rotates. Counters: the ratios of their times to the
// manager's (median, min, max), the manager making its handle each pass and
// (one_handle) keeping one handle reset between passes.
void BM_SwdPaired(benchmark::State& state, const std::string& name, const std::string& params) {
  const Stream* clip = ClipOrSkip(state, name, params);
  if (clip == nullptr) return;
  SwdClip c;
  c.units = clip->units;
  c.width = clip->width;
  c.height = clip->height;
  qv::tools::HevcStamps stamps;
  for (const auto& u : c.units) {
    c.stamps.push_back(40 * stamps.Next(u.data(), u.size()));
    c.types.push_back(SwdFrameType(u));
  }
  std::vector<std::vector<uint8_t>> work(c.units.size());
  Ours alone(*clip, 1);
  Ffmpeg lavc(*clip, 1);
  const int pictures = alone.Decode();
  if (qv_bench::DecodeSwd(c, SWD_CODEC_H265, &work) != pictures || lavc.Decode() != pictures) {
    state.SkipWithError("the decoders put out different picture counts (or SWD's left order)");
    return;
  }
  void* kept = nullptr;  // one handle reset between passes (SWD_Reset)
  const std::function<double()> runs[] = {
      [&] {
        return qv_bench::CpuSecondsOf([&] { qv_bench::DecodeSwd(c, SWD_CODEC_H265, &work); });
      },
      [&] {
        alone.Prepare();
        return qv_bench::CpuSecondsOf([&] { alone.Decode(); });
      },
      [&] { return qv_bench::CpuSecondsOf([&] { lavc.Decode(); }); },
      [&] {
        return qv_bench::CpuSecondsOf(
            [&] { qv_bench::DecodeSwd(c, SWD_CODEC_H265, &work, &kept); });
      },
  };
  constexpr int kRuns = 4;
  runs[3]();  // the kept handle's first pass makes it
  std::vector<double> vs_alone, vs_lavc, kept_vs_alone;
  int round = 0;
  for (auto _ : state) {
    double t[kRuns];
    RunRotated(runs, round, t);
    vs_alone.push_back(t[1] / t[0]);
    vs_lavc.push_back(t[2] / t[0]);
    kept_vs_alone.push_back(t[1] / t[3]);
    round++;
  }
  if (kept != nullptr) SWD_DestroyHandle(kept);
  SetRange(state, "vs_alone", vs_alone);
  SetRange(state, "vs_lavc_1", vs_lavc);
  SetRange(state, "one_handle_vs_alone", kept_vs_alone);
  SetLoad(state);
}
#endif

// The frame-thread rows: each clip at 2, 4 and 8 threads, the long one at 4.
int RegisterThreadRows() {
  struct Row {
    const char* name;
    const char* params;
    std::vector<int64_t> threads;
    int rounds;
  };
  const Row rows[] = {{"medium_pyramid", kMediumPyramid, {2, 4, 8}, 8},
                      {"veryfast", kVeryfast, {2, 4, 8}, 8},
                      {"medium_long", kMediumLong, {4}, 4}};
  for (const Row& r : rows) {
    const std::string name = r.name, params = r.params;
    auto* b = benchmark::RegisterBenchmark(
        ("BM_ThreadsPaired/" + name).c_str(),
        [name, params](benchmark::State& st) { BM_ThreadsPaired(st, name, params); });
    for (int64_t t : r.threads) b->Arg(t);
    b->Iterations(r.rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("BM_PeakRss/" + name).c_str(),
        [name, params](benchmark::State& st) { BM_PeakRss(st, name, params); })
        ->Arg(4)
        ->Iterations(1);
  }
#ifdef QV_BENCH_SWD
  for (const Row& r : rows) {
    if (r.threads.size() < 2) continue;  // not the long clip
    const std::string name = r.name, params = r.params;
    benchmark::RegisterBenchmark(
        ("BM_SwdPaired/" + name).c_str(),
        [name, params](benchmark::State& st) { BM_SwdPaired(st, name, params); })
        ->Iterations(8)
        ->Unit(benchmark::kMillisecond);
  }
#endif
  for (const bool sao : {false, true})
    benchmark::RegisterBenchmark(sao ? "BM_TilesPaired/pcm_4x4_tiles_sao" : "BM_TilesPaired/pcm_4x4_tiles",
                                 [sao](benchmark::State& st) { BM_TilesPaired(st, sao); })
        ->Arg(4)
        ->Iterations(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  return 0;
}
const int kThreadRows = RegisterThreadRows();

}  // namespace

BENCHMARK_CAPTURE(BM_Ours, intra_crf24, std::string("intra_crf24"), std::string(kIntraCrf24), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_crf24, std::string("intra_crf24"), std::string(kIntraCrf24),
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, intra_qp18, std::string("intra_qp18"), std::string(kIntraQp18), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_qp18, std::string("intra_qp18"), std::string(kIntraQp18), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, intra_crf24, std::string("intra_crf24"), std::string(kIntraCrf24),
                  false)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, intra_qp18, std::string("intra_qp18"), std::string(kIntraQp18), false)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, intra_crf24_plain, std::string("intra_crf24"),
                  std::string(kIntraCrf24), true)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, intra_qp18_plain, std::string("intra_qp18"), std::string(kIntraQp18),
                  true)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Paired, medium_pyramid, std::string("medium_pyramid"),
                  std::string(kMediumPyramid), false)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, veryfast, std::string("veryfast"), std::string(kVeryfast), false)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, medium_pyramid_plain, std::string("medium_pyramid"),
                  std::string(kMediumPyramid), true)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, veryfast_plain, std::string("veryfast"), std::string(kVeryfast), true)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
// libde265 as the peer (ratio = its time / ours; lavc_fps is its rate).
BENCHMARK_CAPTURE(BM_Paired, medium_pyramid_de265, std::string("medium_pyramid"),
                  std::string(kMediumPyramid), false, true)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, veryfast_de265, std::string("veryfast"), std::string(kVeryfast), false,
                  true)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_FfmpegCli, medium_pyramid, std::string("medium_pyramid"),
                  std::string(kMediumPyramid))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCli, veryfast, std::string("veryfast"), std::string(kVeryfast))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameThreads, medium_pyramid, std::string("medium_pyramid"),
                  std::string(kMediumPyramid))
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameThreads, veryfast, std::string("veryfast"), std::string(kVeryfast))
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (const char* child = getenv("QV_HEVCDEC_RSS_CHILD"); child != nullptr)
    return PeakRssChild(child);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
