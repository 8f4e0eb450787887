// qvplay's playback meter: the flags that make the decode road play as a player does (the
// pictures shown at their pace, not only decoded), the line printed once a second, the PNGs of
// every N-th picture shown and the closing summary.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_METER_H_
#define QV_TOOLS_QVPLAY_QVPLAY_METER_H_

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playq7_api.h"

struct QvplayPlayFlags {
  bool stats = false;     // --stats: the per-second line even off a terminal
  bool realtime = false;  // --realtime: a stream file fed at its own pace
  std::string png_dir;    // --png DIR
  long every = 1;         // --every N: one PNG per N pictures shown
  bool shows = false;     // the road shows its pictures whatever the flags
  // --png is written from what a view presented, not from the pictures handed here.
  bool png_by_view = false;
  // The port draws into a view, whose display reports the frame rate; without one the rate is
  // that of the pictures shown.
  bool view = false;
  // Whether the port shows the pictures (and the meter counts them) rather than only decoding.
  bool Plays() const { return shows || stats || realtime || !png_dir.empty(); }
};

// getopt_long codes of the playback flags (apart from the sound's and each road's own).
enum { kQvplayStats = 1100, kQvplayRealtime, kQvplayPng, kQvplayEvery };
// Appends the playback flags to `all` (which ends with the zero entry, kept last).
void QvplayAddPlayOptions(std::vector<option>* all);
extern const char kQvplayPlayUsage[];
// Whether `code` is a playback flag; `*ok` false for a bad value.
bool QvplayPlayOption(int code, const char* arg, QvplayPlayFlags* f, bool* ok);

class QvplayMeter {
 public:
  explicit QvplayMeter(const QvplayPlayFlags& flags);
  ~QvplayMeter();
  QvplayMeter(const QvplayMeter&) = delete;
  QvplayMeter& operator=(const QvplayMeter&) = delete;

  // Makes the PNG folder; false with the reason.
  bool Begin(std::string* error);
  // Takes the port's shown pictures (picture tap, unless the caller holds the tap and hands
  // them to Shown), played sound (audio-data callback) and the display's frame rate (its
  // real-time render frame-rate callback: only a port that draws into a view reports it).
  void Attach(int32_t port, bool tap = true);
  // The port's one decode callback, on either road: the meter counts each decoded picture and
  // block of sound, then hands it on to `sink` (when given) as the port's decode callback would.
  // With `display` the port still shows its pictures; without, it only decodes (as fast as it
  // can, the sound to the callback alone). False when the port refused it.
  bool TakeDecoded(int32_t port, bool display, PLAYQ7_DEC_CB sink = nullptr,
                   void* sink_user = nullptr);
  // A picture the port showed, from a picture tap the caller holds itself (instead of Attach).
  void Shown(DISPLAY_INFO* d);
  // Bytes handed to the port.
  void Input(uint64_t bytes);
  // The per-second lines on `out` (when `lines`), until Stop.
  void Start(bool lines, FILE* out);
  void Stop();

  uint64_t decoded() const { return decoded_.load(); }
  uint64_t shown() const { return shown_.load(); }
  uint64_t pngs() const { return pngs_.load(); }
  uint64_t png_failures() const { return png_failed_.load(); }
  // Nothing new came of the port since the last call (pictures decoded or shown, sound played).
  bool Idle();
  // qvplay's closing line; `dropped_ms` is the sound the renderer dropped to keep up.
  void Summary(FILE* out, uint64_t played_ms, uint64_t underruns, uint64_t dropped_ms,
               uint64_t snapshots, uint64_t errors);

 private:
  static void OnShown(DISPLAY_INFO* d);
  static void OnDecoded(int32_t port, char* buf, int32_t size, FRAME_INFO* info, void* user,
                        void* reserved);
  static void OnSound(int32_t port, char* pcm, int32_t length, int32_t rate, void* user);
  static void OnRenderRate(int32_t port, _PLAYQ7_REALTIME_RENDER_INFO_ info);
  double RenderFps();
  void Sample();
  void Line(FILE* out, double t);
  int64_t AvMs();

  const QvplayPlayFlags flags_;
  int32_t port_ = -1;
  bool tapped_ = false;  // a receiver of the port's shown pictures
  PLAYQ7_DEC_CB sink_ = nullptr;
  void* sink_user_ = nullptr;
  std::atomic<uint64_t> decoded_{0}, shown_{0}, pngs_{0}, png_failed_{0}, input_{0};
  std::atomic<uint64_t> audio_bytes_{0};
  std::atomic<int> audio_rate_{0}, audio_channels_{0};
  std::atomic<int64_t> first_audio_stamp_{-1};
  std::atomic<int64_t> shown_stamp_{-1};
  std::atomic<int64_t> av_max_{0};
  // The display's last report of a second of pictures shown: the rate, and when it came (ms of
  // the steady clock; 0 for none yet).
  std::atomic<double> render_fps_{0};
  std::atomic<int64_t> render_fps_at_{0};
  uint64_t idle_mark_[3] = {~0ull, ~0ull, ~0ull};
  uint64_t last_input_ = 0, last_shown_ = 0;  // the per-second thread only
  double last_t_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  std::vector<uint8_t> rgba_, nv12_;  // display thread only
};

#endif  // QV_TOOLS_QVPLAY_QVPLAY_METER_H_
