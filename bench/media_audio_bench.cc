// The local audio encoders' roads, sample buffers in and frames out, beside their peers on the
// same PCM in one program: the Opus encoder against libopus's opus_encode (same voice
// configuration, 64 kbit/s, 48 kHz) and the AAC encoder against FFmpeg's native aac encoder
// (libavcodec) at 32 kbit/s, 16 kHz. The PCM is espeak-ng's speech brought to the rate by sox.
#include <benchmark/benchmark.h>
#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_audio_aac_encoder.h"
#include "media/qv_audio_opus_encoder.h"
#include "media/qv_media_session_utility.h"
#include "paired_rounds.h"
#include "platform/block_buffer.h"
#include "platform/format_description.h"
#include "platform/sample_buffer.h"

namespace {

// 20 s of speech at `rate`, mono s16.
std::vector<int16_t> Speech(int rate) {
  const std::string dir = "/tmp/qv_media_audio_bench";
  const std::string raw = dir + "/speech_" + std::to_string(rate) + ".raw";
  std::system(("mkdir -p " + dir + " && espeak-ng -w " + dir +
               "/s.wav 'Audio capture runs from the microphone through noise reduction and gain "
               "control to the encoder, and every frame carries the time of its first sample.' "
               "&& sox " +
               dir + "/s.wav -r " + std::to_string(rate) + " -c 1 -b 16 -e signed -t raw " + raw +
               " repeat 3 trim 0 20")
                  .c_str());
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<int16_t> pcm(bytes.size() / 2);
  memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  if (pcm.empty()) {
    fprintf(stderr, "media_audio_bench: no speech (espeak-ng and sox are needed)\n");
    exit(1);
  }
  return pcm;
}

// The capture's sample buffers: blocks of `frames` referring to the PCM, 1 ms time base.
std::vector<std::shared_ptr<platform::SampleBuffer>> Blocks(std::vector<int16_t>& pcm, int rate,
                                                            int frames) {
  std::shared_ptr<platform::FormatDescription> fmt;
  platform::FormatDescription::CreateAudio(
      {static_cast<double>(rate), platform::kAudioFormatLinearPCM,
       platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked, 2, 1, 2, 1,
       16, 0},
      &fmt);
  std::vector<std::shared_ptr<platform::SampleBuffer>> out;
  for (size_t at = 0; at + frames <= pcm.size(); at += frames) {
    std::shared_ptr<platform::SampleBuffer> sb;
    platform::SampleBuffer::CreateAudio(
        platform::BlockBuffer::WithMemory(pcm.data() + at, static_cast<size_t>(frames) * 2), fmt,
        frames, platform::MediaTime::Make(static_cast<int64_t>(at), rate), &sb);
    out.push_back(sb);
  }
  return out;
}

// Counts encoded frames and lets the feeder stay less than a second ahead of the encoder,
// as the capture does in real time (the encoders keep at most one second queued).
class Counter : public QVAudioEncoderDelegate {
 public:
  void audioEncoderWillEncodeData(QVAudioEncoder*, const uint8_t*, size_t size, int64_t) override {
    std::lock_guard<std::mutex> g(mutex_);
    consumed_ += size / 2;
    if (consumed_ >= wanted_) cv_.notify_one();
  }
  void audioEncoderDidEncodedData(QVAudioEncoder*, std::shared_ptr<const std::vector<uint8_t>> f,
                                  int64_t) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++frames_;
    bytes_ += f->size();
    if (frames_ >= wanted_frames_) cv_.notify_one();
  }
  void audioEncoderDidReceiveError(QVAudioEncoder*, long) override {}
  void WaitConsumed(uint64_t at_least) {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = at_least;
    cv_.wait(lock, [&] { return consumed_ >= at_least; });
  }
  void WaitFrames(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_frames_ = n;
    cv_.wait(lock, [&] { return frames_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t consumed_ = 0, frames_ = 0, bytes_ = 0;
  // What the feeder waits for: only reaching it wakes the feeder.
  uint64_t wanted_ = UINT64_MAX, wanted_frames_ = UINT64_MAX;
};

template <class Encoder>
void OurRoad(const std::vector<std::shared_ptr<platform::SampleBuffer>>& blocks, int rate,
             int frame_samples, int64_t bitrate) {
  Encoder enc;
  if (bitrate > 0) enc.setBitrate(bitrate);
  auto counter = std::make_shared<Counter>();
  enc.setDelegate(counter);
  uint64_t pushed = 0;
  for (const auto& b : blocks) {
    // Up to 0.75 s ahead, then wait until the encoder is within 0.25 s: few wake-ups.
    if (pushed > static_cast<uint64_t>(rate * 3 / 4)) counter->WaitConsumed(pushed - rate / 4);
    enc.encodeSampleBuffer(b);
    pushed += static_cast<uint64_t>(b->num_samples());
  }
  counter->WaitFrames(pushed / frame_samples - 1);
  enc.stopEncoding();
}

void OpusPeer(const std::vector<int16_t>& pcm) {
  int err = 0;
  OpusEncoder* st = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(st, OPUS_SET_VBR(1));
  opus_encoder_ctl(st, OPUS_SET_COMPLEXITY(1));
  opus_encoder_ctl(st, OPUS_SET_BITRATE(64000));
  opus_encoder_ctl(st, 11002, 1002);  // CELT only, as the wrapper sets it at 48 kHz
  unsigned char packet[1500];
  size_t bytes = 0;
  for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
    // A packet is a new block of its own, as ours hands out.
    const int n = opus_encode(st, pcm.data() + at, 960, packet, sizeof packet);
    std::vector<uint8_t> copy(packet, packet + (n > 0 ? n : 0));
    bytes += copy.size();
  }
  benchmark::DoNotOptimize(bytes);
  opus_encoder_destroy(st);
}

void AacPeer(const std::vector<int16_t>& pcm) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 16000;
  ctx->bit_rate = 32000;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    fprintf(stderr, "media_audio_bench: libavcodec's aac encoder did not open\n");
    exit(1);
  }
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = ctx->frame_size;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  size_t bytes = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      bytes += static_cast<size_t>(pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024) {
    av_frame_make_writable(frame);
    auto* dst = reinterpret_cast<float*>(frame->data[0]);
    for (int i = 0; i < 1024; ++i) dst[i] = pcm[at + i] / 32768.0f;
    frame->pts = static_cast<int64_t>(at);
    avcodec_send_frame(ctx, frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  benchmark::DoNotOptimize(bytes);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<int16_t> pcm48 = Speech(48000), pcm16 = Speech(16000);
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  const auto blocks48 = Blocks(pcm48, 48000, 768);
  qv_bench::PairedRounds(
      "opus road 20 s, 48 kHz, 64 kbit/s", 7, 0.95,
      [&] { OurRoad<QVAudioOpusEncoder>(blocks48, 48000, 960, 64000); }, [&] { OpusPeer(pcm48); });
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
  const auto blocks16 = Blocks(pcm16, 16000, 2304);
  qv_bench::PairedRounds(
      "aac road 20 s, 16 kHz, 32 kbit/s", 7, 1.0,
      [&] { OurRoad<QVAudioAACEncoder>(blocks16, 16000, 1024, 0); }, [&] { AacPeer(pcm16); });
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
