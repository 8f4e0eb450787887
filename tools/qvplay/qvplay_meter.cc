// qvplay's playback meter (see qvplay_meter.h).
#include "tools/qvplay/qvplay_meter.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "platform/color_convert.h"
#include "platform/image_codec.h"
#include "tools/qvplay/qvplay_options.h"
#include "tools/qvplay/qvplay_tap.h"

// The option names here repeat the table in QvplayAddPlayOptions, and the t= to aq= keys repeat
// the format string in Line; a change to one has to be made in the other too.
const char kQvplayPlayUsage[] =
    "  --stats                 a line a second (also on a terminal): t=S in_kbps=N decoded=N\n"
    "                          shown=N dropped=N fps=F audio_ms=N av_ms=D vq=N aq=N (fps: as\n"
    "                          the view's display reports it; without --view, the pictures\n"
    "                          shown in that second)\n"
    "  --realtime              feed a stream file at its own pace (pack clock, else as fast\n"
    "                          as the port takes it)\n"
    "  --png DIR               every N-th picture shown as DIR/pic<n>_<stamp>ms.png ...\n"
    "  --every N               ... N (default 1)\n"
    "With --stats, --realtime or --png the port shows the pictures at their pace as a player\n"
    "does (shown, dropped); otherwise it only decodes, as fast as it can.\n";

// The required_argument entries make getopt_long hand over a non-null argument, which
// QvplayPlayOption relies on when it copies or parses arg for --png and --every.
void QvplayAddPlayOptions(std::vector<option>* all) {
  const option mine[] = {{"stats", no_argument, nullptr, kQvplayStats},
                         {"realtime", no_argument, nullptr, kQvplayRealtime},
                         {"png", required_argument, nullptr, kQvplayPng},
                         {"every", required_argument, nullptr, kQvplayEvery}};
  QvplayAppendOptions(all, mine);
}

// The result says whether the code belongs to this group; *ok says whether its value was accepted.
// For --every 0 the result is true and *ok false, while a foreign code gives false with *ok left
// true.
bool QvplayPlayOption(int code, const char* arg, QvplayPlayFlags* f, bool* ok) {
  *ok = true;
  switch (code) {
    case kQvplayStats:
      f->stats = true;
      return true;
    case kQvplayRealtime:
      f->realtime = true;
      return true;
    case kQvplayPng:
      // An empty directory is refused because Begin and Shown read an empty png_dir as "write no
      // pictures".
      f->png_dir = arg;
      *ok = !f->png_dir.empty();
      return true;
    case kQvplayEvery: {
      char* end = nullptr;
      // Rejects a number without digits (end == arg) or with trailing text, such as "12x". An
      // overflowing value is clamped by strtol to the ends of long and so fails the range test.
      const long n = strtol(arg, &end, 10);
      *ok = end != arg && *end == '\0' && n >= 1 && n <= 1000000;
      // A refused value leaves the old one in place, so this never stores a zero, which Shown
      // would divide by.
      if (*ok) f->every = n;
      return true;
    }
    default:
      return false;
  }
}

QvplayMeter::QvplayMeter(const QvplayPlayFlags& flags) : flags_(flags) {}

namespace {
// The meter of each port, for the frame-rate callback (which carries no user pointer).
std::atomic<QvplayMeter*> g_meter_of_port[PLAYQ7_MAX_PORTS];

// Steady rather than wall-clock time, so setting the system clock cannot make a rate look fresh or
// stale in RenderFps.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

QvplayMeter::~QvplayMeter() {
  // The sampling thread reads the port and the counters, so it is joined before anything is taken
  // down.
  Stop();
  if (tapped_) QvplayTapRemove(port_, OnShown, this);
  if (port_ >= 0 && port_ < PLAYQ7_MAX_PORTS) {
    QvplayMeter* me = this;
    // Clears the slot only if it still holds this meter; one attached later to the same port stays
    // registered. The exchange overwrites its first argument on failure, hence the local copy of
    // this.
    g_meter_of_port[port_].compare_exchange_strong(me, nullptr);
  }
}

bool QvplayMeter::Begin(std::string* error) {
  if (flags_.png_dir.empty()) return true;
  // mkdir creates only the last part of the path, so a missing parent is reported as an error,
  // while an existing name is accepted.
  if (mkdir(flags_.png_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make " + flags_.png_dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

void QvplayMeter::Attach(int32_t port, bool tap) {
  // Kept even when nothing is played, since Line still asks the port for its queue lengths then.
  port_ = port;
  if (!flags_.Plays()) return;
  // Beside whatever else takes the port's shown pictures (snapshots, the caller's own).
  if (tap) tapped_ = QvplayTapAdd(port, OnShown, this);
  PlayQ7_RegisterAudioDataCallBack(port, OnSound, this);
  if (port >= 0 && port < PLAYQ7_MAX_PORTS) {
    // The slot is filled before the callback is registered, so the first report already finds its
    // meter.
    g_meter_of_port[port] = this;
    PlayQ7_SetRealTimeRenderFrameRateCB(port, OnRenderRate);
  }
}

// On the display thread, about once a second while pictures are drawn into a view.
void QvplayMeter::OnRenderRate(int32_t port, _PLAYQ7_REALTIME_RENDER_INFO_ info) {
  if (port < 0 || port >= PLAYQ7_MAX_PORTS) return;
  QvplayMeter* m = g_meter_of_port[port].load();
  if (m == nullptr) return;
  // Above 1 fps the count is of the pictures shown in the period; at or below, the rate itself.
  const double fps = info.nFrameRate <= 1  ? static_cast<double>(info.nFrameCount)
                     : info.nElapsedMs > 0 ? info.nFrameCount * 1000.0 / info.nElapsedMs
                                           : 0.0;
  // Rate first, time second: RenderFps reads them the other way round, so a fresh time always
  // comes with a rate at least as new.
  m->render_fps_ = fps;
  m->render_fps_at_ = SteadyMs();
}

// The display's last rate while it is fresh (reported within two seconds), else 0: no view, or
// nothing drawn any more.
double QvplayMeter::RenderFps() {
  // Zero stands for "never reported".
  const int64_t at = render_fps_at_.load();
  return at != 0 && SteadyMs() - at <= 2000 ? render_fps_.load() : 0.0;
}

// On the decode thread: counted first, then handed on.
void QvplayMeter::OnDecoded(int32_t port, char* buf, int32_t size, FRAME_INFO* info, void* user,
                            void* reserved) {
  QvplayMeter* m = static_cast<QvplayMeter*>(user);
  if (info == nullptr || buf == nullptr || size <= 0) return;
  if (info->nType == 101) {
    int64_t none = -1;
    // Only the first audio block sets the stamp, as the exchange succeeds only while the value is
    // -1. Going through uint32_t keeps a stamp with its top bit set from turning negative, which
    // AvMs would take for "no audio yet".
    m->first_audio_stamp_.compare_exchange_strong(none, static_cast<uint32_t>(info->nStamp));
    // In an audio block nWidth carries the channel count, which Line needs to turn bytes into
    // time.
    if (info->nWidth > 0) m->audio_channels_ = info->nWidth;
  } else {
    ++m->decoded_;
  }
  if (m->sink_ != nullptr) m->sink_(port, buf, size, info, m->sink_user_, reserved);
}

bool QvplayMeter::TakeDecoded(int32_t port, bool display, PLAYQ7_DEC_CB sink, void* sink_user) {
  // Stored before the callback is set, because OnDecoded may run on the decode thread as soon as
  // it is registered.
  sink_ = sink, sink_user_ = sink_user;
  if (PlayQ7_SetDecCBStream(port, 3) != 1) return false;
  return (display ? PlayQ7_SetDecCallBackExMend(port, OnDecoded, nullptr, 0, this)
                  : PlayQ7_SetDecCallBackMend(port, OnDecoded, this)) == 1;
}

void QvplayMeter::Input(uint64_t bytes) { input_ += bytes; }

// On the port's display thread, after its own callbacks: counts the picture, keeps its stamp
// and writes every N-th one (I420) as PNG.
void QvplayMeter::OnShown(DISPLAY_INFO* d) { static_cast<QvplayMeter*>(d->nUser)->Shown(d); }

void QvplayMeter::Shown(DISPLAY_INFO* d) {
  QvplayMeter* m = this;
  // The number of pictures shown before this one, so counting starts at 0 and the first picture is
  // always due: with --every 25, numbers 0, 25, 50 are written.
  const uint64_t n = m->shown_.load();
  m->shown_stamp_ = d->nStamp;
  if (!m->flags_.png_dir.empty() && !m->flags_.png_by_view &&
      n % static_cast<uint64_t>(m->flags_.every) == 0) {
    const int w = d->nWidth, h = d->nHeight;
    // Sizes of the I420 planes without row padding: 1920x1080 has 2073600 luma bytes and 518400
    // for each chroma plane, 3110400 in all.
    const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2);
    bool ok = false;
    // Odd sizes do not split evenly into half-size chroma planes and are refused, as is a short
    // buffer; ok then stays false and the picture counts as failed.
    if (w > 1 && h > 1 && w % 2 == 0 && h % 2 == 0 && d->pBuf != nullptr &&
        static_cast<size_t>(d->nBufLen) >= luma + 2 * chroma) {
      const uint8_t* y = reinterpret_cast<const uint8_t*>(d->pBuf);
      const uint8_t* u = y + luma;
      const uint8_t* v = u + chroma;
      m->nv12_.resize(2 * chroma);
      // The converter takes NV12, so the separate U and V planes are interleaved into U, V pairs.
      for (size_t i = 0; i < chroma; ++i) m->nv12_[2 * i] = u[i], m->nv12_[2 * i + 1] = v[i];
      m->rgba_.resize(luma * 4);
      platform::Nv12ToRgb(y, static_cast<size_t>(w), m->nv12_.data(), static_cast<size_t>(w), w, h,
                          m->rgba_.data(), static_cast<size_t>(w) * 4, platform::RgbOrder::kRgba);
      char name[64];
      snprintf(name, sizeof name, "/pic%06llu_%dms.png", static_cast<unsigned long long>(n),
               d->nStamp);
      std::string error;
      ok = platform::WritePngFile(m->flags_.png_dir + name, m->rgba_.data(), w, h,
                                  static_cast<size_t>(w) * 4, false, &error);
      if (!ok)
        fprintf(stderr, "qvplay: %s%s not written: %s\n", m->flags_.png_dir.c_str(), name,
                error.c_str());
    }
    ++(ok ? m->pngs_ : m->png_failed_);
  }
  ++m->shown_;
}

// On the audio output's thread: what it played.
void QvplayMeter::OnSound(int32_t, char*, int32_t length, int32_t rate, void* user) {
  QvplayMeter* m = static_cast<QvplayMeter*>(user);
  if (length > 0) m->audio_bytes_ += static_cast<uint64_t>(length);
  if (rate > 0) m->audio_rate_ = rate;
}

// The shown picture's stamp minus the audio clock: the first block's stamp plus the sound the
// output has played and the renderer dropped since. A renderer that fell behind (a starved
// machine) lets go of late blocks to catch up: counting only what played would leave the clock
// behind the sound heard by all it dropped. 0 before both exist.
int64_t QvplayMeter::AvMs() {
  const int64_t shown = shown_stamp_.load(), first = first_audio_stamp_.load();
  if (shown < 0 || first < 0 || port_ < 0) return 0;
  uint64_t played_ms = 0, underruns = 0, dropped_ms = 0;
  uint32_t blocks = 0, bytes = 0;
  if (!PlayQ7AudioStatistics(port_, &played_ms, &underruns, &blocks, &bytes, &dropped_ms) ||
      played_ms == 0) {
    return 0;
  }
  // Positive when the picture is ahead of the sound: first stamp 1000, 5000 ms played, 200 ms
  // dropped and a shown stamp of 6300 give 6300 - 6200 = 100.
  return shown - (first + static_cast<int64_t>(played_ms + dropped_ms));
}

void QvplayMeter::Sample() {
  const int64_t av = std::llabs(AvMs());
  int64_t seen = av_max_.load();
  // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
  // stored value is as large as av.
  while (av > seen && !av_max_.compare_exchange_weak(seen, av)) {
  }
}

void QvplayMeter::Line(FILE* out, double t) {
  const uint64_t input = input_.load(), shown = shown_.load(), decoded = decoded_.load();
  const int vq = port_ >= 0 ? std::max(0, PlayQ7_GetBufferValue(port_, 5)) : 0;
  const int aq = port_ >= 0 ? std::max(0, PlayQ7_GetBufferValue(port_, 6)) : 0;
  // Guards the divisions below against a span of nearly zero.
  const double span = t - last_t_ > 0.001 ? t - last_t_ : 1.0;
  // Pictures still queued are not lost yet: 100 decoded, 90 shown and 4 waiting make 6 dropped.
  const uint64_t waiting = shown + static_cast<uint64_t>(vq);
  const uint64_t dropped = flags_.Plays() && decoded > waiting ? decoded - waiting : 0;
  const int rate = audio_rate_.load(), channels = audio_channels_.load();
  // Two bytes a sample: 192000 bytes at 48000 Hz stereo are 192000 * 1000 / (2 * 48000 * 2) = 1000
  // ms. It stays 0 until both rate and channels are known.
  const uint64_t audio_ms =
      rate > 0 && channels > 0
          ? audio_bytes_.load() * 1000 /
                (2ull * static_cast<uint64_t>(rate) * static_cast<uint64_t>(channels))
          : 0;
  // Without a view no display reports a rate: the pictures shown since the last line stand in.
  const double fps = flags_.view ? RenderFps() : static_cast<double>(shown - last_shown_) / span;
  fprintf(out,
          "t=%.0f in_kbps=%llu decoded=%llu shown=%llu dropped=%llu fps=%.1f audio_ms=%llu "
          "av_ms=%lld vq=%d aq=%d\n",
          std::floor(t + 0.5),
          static_cast<unsigned long long>((input - last_input_) * 8 / 1000 / span),
          static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(shown),
          static_cast<unsigned long long>(dropped), fps, static_cast<unsigned long long>(audio_ms),
          static_cast<long long>(AvMs()), vq, aq);
  fflush(out);
  // Saves the values loaded at the top, not fresh ones, so whatever arrived while printing falls
  // into the next line.
  last_input_ = input, last_shown_ = shown, last_t_ = t;
}

// The thread samples the audio/video offset even when lines is false, because Summary prints its
// maximum.
void QvplayMeter::Start(bool lines, FILE* out) {
  thread_ = std::thread([this, lines, out] {
    const auto begin = std::chrono::steady_clock::now();
    auto next_line = begin + std::chrono::seconds(1);
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      // Wakes at least every 100 ms to sample, or sooner when a line is due; the mutex is released
      // while waiting, which lets Stop get in.
      wake_.wait_until(g, std::min(next_line, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(100)));
      if (stop_) break;
      Sample();
      const auto now = std::chrono::steady_clock::now();
      if (now < next_line) continue;
      // Uses the scheduled time, not the actual one, so the lines read t=1, 2, 3 even if the
      // thread wakes a little late.
      if (lines) Line(out, std::chrono::duration<double>(next_line - begin).count());
      next_line += std::chrono::seconds(1);
    }
  });
}

void QvplayMeter::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the mutex so the thread cannot test the flag, miss the notification and then go to
    // sleep. Calling Stop again, as the destructor does, finds nothing to join.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// True if no picture was decoded or shown and no sound played since the previous call. Each call
// moves the marks, so the caller's interval decides how long a pause counts as idle.
bool QvplayMeter::Idle() {
  const uint64_t mark[3] = {decoded_.load(), shown_.load(), audio_bytes_.load()};
  const bool idle = std::equal(mark, mark + 3, idle_mark_);
  std::copy(mark, mark + 3, idle_mark_);
  return idle;
}

void QvplayMeter::Summary(FILE* out, uint64_t played_ms, uint64_t underruns, uint64_t dropped_ms,
                          uint64_t snapshots, uint64_t errors) {
  // Takes one last sample, so a run shorter than the sampling interval still gets a maximum.
  Sample();
  // Unlike in Line, queued pictures are not subtracted, so any still waiting count as dropped.
  const uint64_t decoded = decoded_.load(), shown = shown_.load();
  fprintf(out,
          "qvplay: video decoded=%llu shown=%llu dropped=%llu audio played_ms=%llu "
          "underruns=%llu dropped_ms=%llu av_max_ms=%lld snapshots=%llu errors=%llu\n",
          static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(shown),
          static_cast<unsigned long long>(flags_.Plays() && decoded > shown ? decoded - shown : 0),
          static_cast<unsigned long long>(played_ms), static_cast<unsigned long long>(underruns),
          static_cast<unsigned long long>(dropped_ms), static_cast<long long>(av_max_.load()),
          static_cast<unsigned long long>(snapshots), static_cast<unsigned long long>(errors));
  fflush(out);
}
