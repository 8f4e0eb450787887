// The sound a port's audio-data callback hands on, judged against ffmpeg's
// decode of the same AAC.
#ifndef QV_PLAYER_TESTS_PLAYQ7_SOUND_JUDGE_H_
#define QV_PLAYER_TESTS_PLAYQ7_SOUND_JUDGE_H_

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playq7_api.h"

namespace playq7_sound {

// PCM the audio-data callback of a port received, and where each block began.
struct Heard {
  std::mutex mu;
  std::vector<int16_t> pcm;
  std::vector<size_t> starts;
  int rate = 0;
  size_t samples() {
    std::lock_guard<std::mutex> g(mu);
    return pcm.size();
  }
};

inline void OnAudio(int32_t, char* data, int32_t length, int32_t rate, void* user) {
  Heard* h = static_cast<Heard*>(user);
  std::lock_guard<std::mutex> g(h->mu);
  const int16_t* s = reinterpret_cast<const int16_t*>(data);
  h->starts.push_back(h->pcm.size());
  h->pcm.insert(h->pcm.end(), s, s + length / 2);
  h->rate = rate;
}

// ffmpeg's decode of the clip's sound (mono, 48 kHz, 16 bits); empty when it
// fails. `raw` is a scratch file.
inline std::vector<int16_t> FfmpegPcm(const std::string& clip, const std::string& raw) {
  if (qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + clip +
                           "' -map 0:a -f s16le -ac 1 -ar 48000 '" + raw + "'")
          .status != 0) {
    return {};
  }
  const std::string bytes = qv_testing::ReadFile(raw);
  std::vector<int16_t> ref(bytes.size() / 2);
  memcpy(ref.data(), bytes.data(), ref.size() * 2);
  return ref;
}

// Normalised correlation of `n` samples of `a` with `b`.
inline double Correlation(const int16_t* a, const int16_t* b, size_t n) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    xy += x * y, xx += x * x, yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1;
}

// Where each block heard (one decoded AAC frame of 1024 samples) lies in
// ffmpeg's decode `ref`: the first one past the leading silence at its best
// lag, each later one a whole number of frames further on, the first there
// that correlates at 0.99 or more. A port that is not fed from a file lets go
// of whole frames of sound when it runs late (a loaded machine): those are
// skipped, never a part of one, nor a frame heard twice or out of order.
// `why` names the first block found nowhere; `let_go` counts the frames
// skipped and `longest` the most skipped between two blocks heard. The first
// block is looked for at the first `first_lags` lags; `where` gets the
// place in `ref` of each block placed.
inline bool HeardFramesAreFfmpegs(const Heard& h, const std::vector<int16_t>& ref, size_t* let_go,
                                  size_t* longest, std::string* why, size_t first_lags = 8 * 1024,
                                  std::vector<size_t>* where = nullptr) {
  constexpr size_t kFrame = 1024;
  size_t at = 0;  // where the next frame may start in `ref`
  bool placed = false;
  *let_go = 0;
  *longest = 0;
  for (size_t k = 0; k < h.starts.size(); ++k) {
    const size_t begin = h.starts[k];
    const size_t end = k + 1 < h.starts.size() ? h.starts[k + 1] : h.pcm.size();
    if (end - begin != kFrame) {
      *why = "block " + std::to_string(k) + " holds " + std::to_string(end - begin) + " samples";
      return false;
    }
    const int16_t* block = h.pcm.data() + begin;
    if (!placed) {
      int peak = 0;
      for (size_t i = 0; i < kFrame; ++i) peak = std::max(peak, std::abs(int{block[i]}));
      if (peak < 1000) continue;  // the leading silence
      double best = -1;
      for (size_t lag = 0; lag < first_lags && lag + kFrame <= ref.size(); ++lag) {
        const double c = Correlation(block, ref.data() + lag, kFrame);
        if (c > best) best = c, at = lag;
      }
      if (best < 0.99) {
        *why = "the first sound heard (block " + std::to_string(k) + ") is not in ffmpeg's";
        return false;
      }
      placed = true;
      if (where != nullptr) where->push_back(at);
      at += kFrame;
      continue;
    }
    size_t skipped = 0;
    while (at + kFrame <= ref.size() && Correlation(block, ref.data() + at, kFrame) < 0.99) {
      at += kFrame, ++skipped;
    }
    if (at + kFrame > ref.size()) {
      *why = "block " + std::to_string(k) + " is no later frame of ffmpeg's decode";
      return false;
    }
    if (where != nullptr) where->push_back(at);
    *let_go += skipped;
    *longest = std::max(*longest, skipped);
    at += kFrame;
  }
  if (!placed) *why = "nothing but silence was heard";
  return placed;
}

// Feeds every packet to each port at the pace of the pictures' stamps (RTP
// payload type 96), as a live stream comes; `before(ms)` runs ahead of each
// picture packet with its time from the first one.
template <typename Before>
void FeedAtPace(const std::vector<std::vector<uint8_t>>& packets, const std::vector<int32_t>& ports,
                Before&& before) {
  const auto begin = std::chrono::steady_clock::now();
  bool paced = false;
  uint32_t first = 0;
  for (const auto& p : packets) {
    if (p.size() >= 12 && (p[1] & 0x7F) == 96) {
      const uint32_t stamp = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
      if (!paced) first = stamp, paced = true;
      const int64_t ahead = static_cast<int32_t>(stamp - first) / 90;
      before(ahead);
      if (ahead > 0 && ahead < 60000) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(ahead));
      }
    }
    for (int32_t port : ports) {
      EXPECT_EQ(PlayQ7_InputData(port, p.data(), static_cast<uint32_t>(p.size())), 1);
    }
  }
}

}  // namespace playq7_sound

#endif  // QV_PLAYER_TESTS_PLAYQ7_SOUND_JUDGE_H_
