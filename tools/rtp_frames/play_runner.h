// Plays RTP packets through the transport's receive side, as a call would: a
// receive channel with an attached play channel, made through the C API with
// both jitter buffers on (frames paced by the play channel, audio decoded to
// 10 ms PCM blocks). Time is simulated: the runner gives the runtime loop and
// the transport's tick a manual clock and moves it in 1 ms steps, so that a
// minute of capture plays in a few seconds and every timer fires exactly
// when due. What the play channel hands out is kept with its time.
//
//   PlayRunner runner;
//   TimestampPacer pacer;
//   for (each packet) runner.add(data, len, pacer.arrival(data, len));
//   runner.finish(3000);
//   for (const PlayRunner::Output& o : runner.video()) ...
//
// The runner takes the runtime over: one per process, and nothing else of
// the transport in use beside it.
#ifndef TOOLS_RTP_FRAMES_PLAY_RUNNER_H_
#define TOOLS_RTP_FRAMES_PLAY_RUNNER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "qvrtc.h"

namespace rtp_frames {

// The transport's kind for a packet by its payload type: video (96 H.264 or
// H.265, 97 H.265), audio (G.711 0/8, AAC 104, Opus 105 and their
// retransmission types 106 to 109), or neither (-1).
int MediaKindOf(const uint8_t* data, size_t len);

// Arrival times for a capture that has none: each stream (video, audio)
// arrives at the pace of its RTP timestamps, in capture order; a step back
// counts as none and a jump forward as at most 1 s.
class TimestampPacer {
 public:
  // ms since the first packet; packets of neither kind arrive with the last.
  double arrival(const uint8_t* data, size_t len);

 private:
  struct Stream {
    uint32_t last_timestamp = 0;
    double time_ms = 0;
  };
  std::map<int, Stream> streams_;
  double last_ms_ = 0;
};

class PlayRunner {
 public:
  struct Output {
    double ms;  // since the runner started
    std::vector<uint8_t> bytes;
  };

  PlayRunner();
  // Destroys the channels.
  ~PlayRunner();
  PlayRunner(const PlayRunner&) = delete;
  PlayRunner& operator=(const PlayRunner&) = delete;

  // Runs time on to `arrival_ms` and hands the packet to the receive channel
  // as video or audio by its payload type. False for a packet of neither
  // kind, or one the transport does not take as RTP.
  bool add(const uint8_t* data, size_t len, double arrival_ms);
  // Runs time on by `ms` (the jitter buffers play out what they hold).
  void finish(double ms);
  void run_until(double ms);
  // ms since the runner started.
  double now_ms() const;

  // Copies of what the play channel handed out so far, in order.
  std::vector<Output> video();
  std::vector<Output> audio();
  QvrtcRecvStats recv_stats() const { return qvrtc_get_recv_channel_stats(recv_); }
  QvrtcPlayStats play_stats() const { return qvrtc_get_play_channel_stats(play_); }

 private:
  static int on_output(QvDataType type, const char* data, int length, void* user);
  // Lets the loop run what was posted and what is due.
  void sync();

  qvrtc::ManualClock clock_;
  const int64_t start_us_ = clock_.now().microseconds_since_epoch();
  int recv_ = 0;
  int play_ = 0;
  std::mutex mutex_;
  std::vector<Output> video_;
  std::vector<Output> audio_;
};

}  // namespace rtp_frames

#endif  // TOOLS_RTP_FRAMES_PLAY_RUNNER_H_
