// G.722.1 frames (20 ms) per second at each rate; decoding beside FFmpeg's
// siren decoder (libavcodec) at 16 kbit/s, the rate whose framing it shares.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "g7221_codec.h"
#include "test_signal.h"

namespace {

constexpr int kFrame = 320;
constexpr int kFrames = 50;

// Memory for one codec instance. The handle is created on this block, so the block must outlive
// it, and it is passed by reference because a copy would free the same pointer twice. 4608 is 36 *
// 128, a multiple of the alignment as aligned_alloc asks.
struct Block {
  Block() : p(std::aligned_alloc(128, 4608)) {}
  ~Block() { std::free(p); }
  void* p;
};

// The handle needs no release of its own here: its memory goes when the block does.
void* Encoder(Block& block, uint32_t bitrate) {
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 16000;
  p.num_channels = 1;
  p.bitrate = bitrate;
  const _MEM_TAB mem{block.p, G7221_ENC_MEM_SIZE, G7221_MEM_ALIGNMENT, 0, 0};
  void* handle = nullptr;
  VEK_G722ENC_Create(&p, &mem, &handle);
  return handle;
}

void* Decoder(Block& block, uint32_t bitrate) {
  _AUDIODEC_PARAM_ p{};
  p.param[0] = bitrate;
  p.param[2] = 1;
  const _MEM_TAB mem{block.p, G7221_DEC_MEM_SIZE, G7221_MEM_ALIGNMENT, 0, 0};
  void* handle = nullptr;
  VEK_G722DEC_Create(&p, &mem, &handle);
  return handle;
}

// Input for both decode benches, made before their timed loops start. One encoder runs through the
// fifty frames in order, so its state carries over from frame to frame as in a real stream.
std::vector<uint8_t> Encoded(uint32_t bitrate) {
  const auto pcm = BenchSignal(kFrame * kFrames, 16000);
  Block block;
  void* enc = Encoder(block, bitrate);
  // A 20 ms frame is a fiftieth of a second, so it takes bitrate / 50 / 8 = bitrate / 400 bytes:
  // 40 at 16000, 60 at 24000 and 80 at 32000.
  std::vector<uint8_t> out(kFrames * bitrate / 400);
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.reserved[2] = 1;
  for (int f = 0; f < kFrames; ++f) {
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * kFrame));
    // Multiplying before dividing stays exact and in range: frame 49 at 32000 starts at byte 3920
    // and ends at 4000, the size of the buffer.
    proc.out_buf = out.data() + f * bitrate / 400;
    VEK_G722ENC_Encode(enc, &proc);
  }
  return out;
}

void BM_OursEncode(benchmark::State& state) {
  const auto bitrate = static_cast<uint32_t>(state.range(0));
  const auto pcm = BenchSignal(kFrame * kFrames, 16000);
  Block block;
  void* enc = Encoder(block, bitrate);
  // Room for the largest frame, 80 bytes at 32 kbit/s; a higher rate in the argument list needs a
  // larger array.
  uint8_t out[80];
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.out_buf = out;
  proc.reserved[2] = 1;
  int f = 0;
  for (auto _ : state) {
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * kFrame));
    VEK_G722ENC_Encode(enc, &proc);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OursDecode(benchmark::State& state) {
  const auto bitrate = static_cast<uint32_t>(state.range(0));
  auto stream = Encoded(bitrate);
  const uint32_t frame_bytes = bitrate / 400;
  Block block;
  void* dec = Decoder(block, bitrate);
  int16_t pcm[kFrame];
  _AUDIODEC_PROCESS_PARAM_ proc{};
  proc.out_buf = reinterpret_cast<uint8_t*>(pcm);
  proc.in_data_size = frame_bytes;
  int f = 0;
  for (auto _ : state) {
    proc.in_buf = stream.data() + f * frame_bytes;
    VEK_G722DEC_Decode(dec, &proc);
    benchmark::DoNotOptimize(pcm);
    // Going back to frame 0 does not reset the decoder, which then carries on with the state left
    // by frame 49.
    f = (f + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FfmpegSirenDecode(benchmark::State& state) {
  auto stream = Encoded(16000);
  // FFmpeg's decoder wants the two bytes of each 16-bit word the other way round. Frames are 40
  // bytes, an even number, so no swap reaches across a frame border.
  for (size_t i = 0; i + 1 < stream.size(); i += 2) std::swap(stream[i], stream[i + 1]);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SIREN);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 16000;
  // There is no container to supply the rate and the channel layout, so both are set by hand
  // before the decoder is opened.
  av_channel_layout_default(&ctx->ch_layout, 1);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  av_new_packet(pkt, 40);
  int f = 0;
  for (auto _ : state) {
    std::copy(stream.begin() + f * 40, stream.begin() + f * 40 + 40, pkt->data);
    // Each packet is followed by receiving until no frame is left; otherwise the decoder would in
    // time refuse further packets.
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    f = (f + 1) % kFrames;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OursEncode)->Arg(16000)->Arg(24000)->Arg(32000);
BENCHMARK(BM_OursDecode)->Arg(16000)->Arg(24000)->Arg(32000);
BENCHMARK(BM_FfmpegSirenDecode);

}  // namespace

BENCHMARK_MAIN();
