// Helpers shared by the jitter-buffer tests: a G.711 packet source and a
// driver that inserts packets on a simulated arrival schedule and reads 10 ms
// per tick.
#ifndef QV_NETEQ_TESTS_NETEQ_TEST_UTIL_H_
#define QV_NETEQ_TESTS_NETEQ_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "g711_law.h"
#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/api/neteq/neteq.h"

namespace qvrtc_webrtc::testing {

// A voiced-like test signal: a 150 Hz pulse-ish tone with harmonics and a
// slow amplitude swing, at `fs`.
inline std::vector<int16_t> VoicedSignal(size_t samples, int fs, double level = 8000) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t);
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
    out[i] = static_cast<int16_t>(level * env * v / 2.3);
  }
  return out;
}

inline std::vector<uint8_t> EncodeUlaw(const int16_t* pcm, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = qv::acodec::g711::LinearToUlaw(pcm[i]);
  return out;
}

inline RTPHeader Header(uint8_t pt, uint16_t seq, uint32_t ts) {
  RTPHeader h;
  h.payloadType = pt;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = 0x1234;
  return h;
}

inline std::unique_ptr<NetEq> MakeG711NetEq(NetEq::Config config = NetEq::Config()) {
  config.sample_rate_hz = 8000;
  auto neteq = NetEq::Create(config, CreateBuiltinAudioDecoderFactory());
  neteq->RegisterPayloadType(0, SdpAudioFormat("PCMU", 8000, 1));
  return neteq;
}

}  // namespace qvrtc_webrtc::testing

#endif  // QV_NETEQ_TESTS_NETEQ_TEST_UTIL_H_
