// AAC-LC side by side: decoding the same 60 s 44.1 kHz stereo ADTS stream
// from memory with ours, FFmpeg's aac_fixed and aac (libavcodec) and faad2;
// encoding the same 20 s of PCM at 128 kbit/s with ours, FFmpeg's aac and
// vo-aacenc. Encoders also report the SNR of their output against the
// input (decoded by our decoder, best delay). Opus: our wrapper against raw
// libopus on the same packets. The shared fixed-point DCT-IV alone on each
// kernel (plain, SSE4.1, AVX2) and size.
#include <benchmark/benchmark.h>
#include <neaacdec.h>
#include <opus.h>
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aac_filterbank.h"
#include "codec_bench_util.h"
#include "vek_aac.h"
#include "vek_opus.h"
#include "zq_osal.h"

namespace {

// Times AAC decoders and encoders, Opus decoding and the DCT-IV on common inputs. Data builds the
// AAC stream and the PCM once by running ffmpeg, and the benchmarks fetch them before their timed
// loops. The AAC rows open and close their codec within each iteration, so setup is part of the
// time and no state carries over. After timing, SnrOf decodes the last stream an encoder produced
// with DecodeOurs and compares it with the PCM. The DCT row makes its own noise.
constexpr int kRate = 44100;
constexpr int kChannels = 2;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Fixtures {
  std::vector<uint8_t> adts;  // 60 s, FFmpeg's aac at 128 kbit/s
  std::vector<int16_t> pcm;   // 20 s, interleaved stereo
  Fixtures() {
    const std::string dir = "/tmp/qv_aac_bench";
    // The bar separates the left and right channel expressions. Each channel draws from its own
    // random state, so the noise differs between them. Both commands below share this source and
    // differ in duration and output format.
    const std::string src =
        "aevalsrc='0.2*sin(2*PI*440*t)+0.1*sin(2*PI*3000*t)*sin(2*PI*0.5*t)+0.08*sin(2*PI*1234*t)"
        "+0.12*(random(0)-0.5)|0.2*sin(2*PI*660*t)+0.08*sin(2*PI*1800*t)+0.06*sin(2*PI*5100*t)"
        "+0.12*(random(1)-0.5)':s=44100";
    std::system(("mkdir -p " + dir).c_str());
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i \"" + src +
                 ":d=60\" -c:a aac -b:a 128k -f adts " + dir + "/in.aac")
                    .c_str());
    std::system(
        ("ffmpeg -nostdin -v error -y -f lavfi -i \"" + src + ":d=20\" -f s16le " + dir + "/in.raw")
            .c_str());
    adts = ReadAll(dir + "/in.aac");
    const std::vector<uint8_t> raw = ReadAll(dir + "/in.raw");
    // Bytes become samples by a plain copy, which relies on a little-endian host because ffmpeg
    // writes s16le. Twenty seconds give 20 * 44100 * 2 = 1,764,000 values.
    pcm.resize(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  }
};

// The first call builds the fixtures and later calls share them. Call it before a timed loop, or
// running ffmpeg would be counted in the first row.
const Fixtures& Data() {
  static const Fixtures f;
  return f;
}

// Splits the stream into (offset, length) pairs by following the ADTS length fields, without
// searching for sync words. It stops at a frame that runs past the end, so each returned pair lies
// inside the buffer.
std::vector<std::pair<size_t, size_t>> AdtsFrames(const std::vector<uint8_t>& s) {
  std::vector<std::pair<size_t, size_t>> frames;
  for (size_t pos = 0; pos + 7 <= s.size();) {
    // The 13-bit length, header included, has 2 bits in byte 3, 8 in byte 4 and 3 in byte 5. Bytes
    // 0x80, 0x2E, 0x7F give 0 + 368 + 3 = 371.
    const size_t len = (s[pos + 3] & 3u) << 11 | s[pos + 4] << 3 | s[pos + 5] >> 5;
    // A length below the 7-byte header cannot be valid, and a zero would keep pos in place
    // forever.
    if (len < 7 || pos + len > s.size()) break;
    frames.emplace_back(pos, len);
    pos += len;
  }
  return frames;
}

// Our decoder over a whole ADTS stream; returns the PCM.
std::vector<int16_t> DecodeOurs(const std::vector<uint8_t>& s, bool keep) {
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  // The decoder states its size and alignment, and the caller supplies the memory through
  // mem.base. That block is the caller's to free and must last as long as h is used.
  VEK_AACDEC_GetMemSize(&param, &mem);
  void* block = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  mem.base = block;
  void* h = nullptr;
  VEK_AACDEC_Create(&param, &mem, &h);
  // 2048 values hold one stereo frame of 1024 samples per channel. No capacity is passed with
  // out_buf, so this size has to suffice by itself.
  std::vector<int16_t> out, frame(2048);
  size_t pos = 0;
  while (pos < s.size()) {
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(s.data() + pos);
    // Offers the entire rest of the stream; proc_data_size then tells how far to move for the next
    // frame.
    proc.in_data_size = static_cast<uint32_t>(s.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(frame.data());
    // Any result but 1 ends decoding, and the caller gets what was decoded up to there.
    if (VEK_AACDEC_Decode(h, &proc) != 1) break;
    if (keep) out.insert(out.end(), frame.begin(), frame.begin() + proc.out_data_size / 2);
    benchmark::DoNotOptimize(frame.data());
    pos += proc.proc_data_size;
  }
  ZQ_Aligned_Free(block);
  return out;
}

void BM_Decode_Ours(benchmark::State& state) {
  const auto& s = Data().adts;
  for (auto _ : state) DecodeOurs(s, false);
  // Counts compressed input bytes, as the other AAC decode rows do, so their rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void DecodeFfmpeg(benchmark::State& state, const char* name) {
  const auto& s = Data().adts;
  // Frames are split before timing starts, since each packet sent below carries one whole frame.
  const auto frames = AdtsFrames(s);
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& [pos, len] : frames) {
      // The packet only points into the fixture's stream and owns no buffer, so freeing it later
      // leaves the stream alone.
      pkt->data = const_cast<uint8_t*>(s.data() + pos);
      pkt->size = static_cast<int>(len);
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Decode_FfmpegAacFixed(benchmark::State& state) { DecodeFfmpeg(state, "aac_fixed"); }
void BM_Decode_FfmpegAac(benchmark::State& state) { DecodeFfmpeg(state, "aac"); }

void BM_Decode_Faad2(benchmark::State& state) {
  const auto& s = Data().adts;
  for (auto _ : state) {
    NeAACDecHandle h = NeAACDecOpen();
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    // Asks for 16-bit samples, the same output type as our decoder.
    cfg->outputFormat = FAAD_FMT_16BIT;
    cfg->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(h, cfg);
    unsigned long rate = 0;
    unsigned char ch = 0;
    NeAACDecInit(h, const_cast<unsigned char*>(s.data()), static_cast<unsigned long>(s.size()),
                 &rate, &ch);
    size_t pos = 0;
    while (pos < s.size()) {
      NeAACDecFrameInfo info;
      void* out = NeAACDecDecode(h, &info, const_cast<unsigned char*>(s.data() + pos),
                                 static_cast<unsigned long>(s.size() - pos));
      benchmark::DoNotOptimize(out);
      // Without the check for zero consumed bytes, pos would stand still and the loop would not
      // end.
      if (info.error != 0 || info.bytesconsumed == 0) break;
      pos += info.bytesconsumed;
    }
    NeAACDecClose(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// SNR of an encoder's ADTS output against the input, over the best delay.
double SnrOf(const std::vector<uint8_t>& adts) {
  const auto& in = Data().pcm;
  const std::vector<int16_t> out = DecodeOurs(adts, true);
  double best = -100;
  // Codecs delay their output by an amount that differs between encoders, so each shift up to
  // three 1024-sample frames is tried and the best one kept.
  for (int delay = 0; delay <= 3072; ++delay) {
    // Scaling by the channel count keeps left samples against left ones.
    const size_t off = static_cast<size_t>(delay) * kChannels;
    double s = 0, n = 0;
    // A stride of 61 leaves about 28,900 comparisons per delay, which keeps 3073 delays
    // affordable. Being odd, it visits both channels in turn.
    for (size_t i = 0; i < in.size() && i + off < out.size(); i += 61) {
      const double d = double(in[i]) - out[i + off];
      s += double(in[i]) * in[i];
      n += d * d;
    }
    // n is zero when nothing overlaps, and skipping it avoids a division by zero. An empty stream
    // thus reports -100. A signal with 1000 times the energy of the error gives 30 dB.
    if (n > 0) best = std::max(best, 10 * std::log10(s / n));
  }
  return best;
}

void BM_Encode_Ours(benchmark::State& state) {
  const auto& pcm = Data().pcm;
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    // Each iteration starts over, so the counters after the loop describe one encoding, not the
    // sum of all of them.
    stream.clear();
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = kRate;
    p.num_channels = kChannels;
    p.bitrate = 128000;
    p.bit_ctrl_level = 1;
    _MEM_TAB mem{};
    VEK_AACENC_GetMemSize(&p, &mem);
    void* block = ZQ_Aligned_Malloc(mem.size, mem.alignment);
    mem.base = block;
    void* h = nullptr;
    VEK_AACENC_Create(&p, &mem, &h);
    uint8_t out[AACENC_MAX_FRAME_BYTES];
    // One step is 1024 samples for each of two channels. The 1,764,000 values make 861 full
    // frames, and the last 672 values are not encoded.
    for (size_t pos = 0; pos + 2048 <= pcm.size(); pos += 2048) {
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + pos));
      proc.out_buf = out;
      VEK_AACENC_Encode(h, &proc);
      stream.insert(stream.end(), out, out + proc.out_frame_size);
    }
    ZQ_Aligned_Free(block);
  }
  state.counters["snr_db"] = SnrOf(stream);
  // Bits divided by the input's duration: 320,000 bytes over 20 s is 128 kbit/s.
  state.counters["kbit_s"] = stream.size() * 8.0 / (pcm.size() / 2.0 / kRate) / 1000;
}

void BM_Encode_FfmpegAac(benchmark::State& state) {
  const auto& pcm = Data().pcm;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    stream.clear();
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = kRate;
    ctx->bit_rate = 128000;
    // FFmpeg's aac encoder takes planar float, hence the conversion of the interleaved PCM below.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, kChannels);
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = 1024;
    frame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = kRate;
    // Allocates from the sample count, format and layout, so those must be set first.
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    // One frame sent may yield no packet or several, so this takes all that are ready. It runs
    // after each send and again after the flush.
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, pkt) == 0) {
        // An ADTS header of our own, so that the SNR check can decode it.
        const size_t len = 7 + static_cast<size_t>(pkt->size);
        // Index 4 means 44.1 kHz and 0x80 carries two channels, so the header has to change along
        // with kRate and kChannels. The length counts the header too: a 364-byte packet gives 371,
        // stored as 0x80, 0x2E, 0x7F.
        const uint8_t hdr[7] = {0xFF,
                                0xF1,
                                static_cast<uint8_t>(0x40 | (4 << 2)),
                                static_cast<uint8_t>(0x80 | (len >> 11)),
                                static_cast<uint8_t>(len >> 3),
                                static_cast<uint8_t>((len << 5) | 0x1F),
                                0xFC};
        stream.insert(stream.end(), hdr, hdr + 7);
        stream.insert(stream.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
      }
    };
    int64_t pts = 0;
    for (size_t pos = 0; pos + 2048 <= pcm.size(); pos += 2048) {
      // The encoder may still hold a reference to the previous frame's buffer; writing without
      // this call could alter audio it has yet to encode.
      av_frame_make_writable(frame);
      for (int c = 0; c < kChannels; ++c) {
        float* dst = reinterpret_cast<float*>(frame->data[c]);
        // Picks one channel out of the interleaved samples and scales it, so that -32768 becomes
        // -1.0 and 16384 becomes 0.5.
        for (int i = 0; i < 1024; ++i) dst[i] = pcm[pos + 2 * i + c] / 32768.0f;
      }
      frame->pts = pts;
      // Timestamps count samples per channel, so they advance by one frame length: 0, 1024, 2048.
      pts += 1024;
      avcodec_send_frame(ctx, frame);
      drain();
    }
    // A null frame starts the flush. The encoder holds back some audio, and its last packets come
    // out only after this.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  state.counters["snr_db"] = SnrOf(stream);
  state.counters["kbit_s"] = stream.size() * 8.0 / (pcm.size() / 2.0 / kRate) / 1000;
}

void BM_Encode_VoAacenc(benchmark::State& state) {
  const auto& pcm = Data().pcm;
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    stream.clear();
    VO_AUDIO_CODECAPI api;
    voGetAACEncAPI(&api);
    VO_MEM_OPERATOR mem_op{};
    // The library does its memory work through these callbacks, so mem_op has to stay alive until
    // Uninit.
    mem_op.Alloc = cmnMemAlloc;
    mem_op.Free = cmnMemFree;
    mem_op.Set = cmnMemSet;
    mem_op.Copy = cmnMemCopy;
    mem_op.Check = cmnMemCheck;
    VO_CODEC_INIT_USERDATA user{};
    user.memflag = VO_IMF_USERMEMOPERATOR;
    user.memData = &mem_op;
    VO_HANDLE h = nullptr;
    api.Init(&h, VO_AUDIO_CodingAAC, &user);
    AACENC_PARAM params{};
    params.sampleRate = kRate;
    params.bitRate = 128000;
    params.nChannels = kChannels;
    // Makes the encoder write ADTS headers itself, so SnrOf can decode the stream as it is.
    params.adtsUsed = 1;
    api.SetParam(h, VO_PID_AAC_ENCPARAM, &params);
    uint8_t out[2048];
    for (size_t pos = 0; pos + 2048 <= pcm.size(); pos += 2048) {
      VO_CODECBUFFER input{};
      input.Buffer = reinterpret_cast<VO_PBYTE>(const_cast<int16_t*>(pcm.data() + pos));
      // The length is in bytes: 2048 samples of two bytes.
      input.Length = 2048 * 2;
      api.SetInputData(h, &input);
      VO_CODECBUFFER output{};
      output.Buffer = out;
      // Length goes in as the buffer's capacity and comes back as the number of bytes written.
      output.Length = sizeof out;
      VO_AUDIO_OUTPUTINFO info{};
      if (api.GetOutputData(h, &output, &info) == VO_ERR_NONE) {
        stream.insert(stream.end(), out, out + output.Length);
      }
    }
    api.Uninit(h);
  }
  state.counters["snr_db"] = SnrOf(stream);
  state.counters["kbit_s"] = stream.size() * 8.0 / (pcm.size() / 2.0 / kRate) / 1000;
}

// Opus: 10 s of 20 ms mono packets at 48 kHz, decoded by our wrapper and by
// raw libopus.
const std::vector<std::vector<uint8_t>>& OpusPackets() {
  // The lambda runs on the first call only, so both Opus rows decode identical packets and
  // encoding stays out of their timing.
  static const std::vector<std::vector<uint8_t>> packets = [] {
    std::vector<std::vector<uint8_t>> p;
    int err = 0;
    OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
    const auto& pcm = Data().pcm;
    std::vector<int16_t> mono(960);
    for (size_t f = 0; f < 500; ++f) {
      // Takes the left channel, since the doubled index is even and so is pcm.size(). The 500
      // packets read up to index 959,998, so the full PCM does not wrap. It must not be empty,
      // being the divisor.
      for (int i = 0; i < 960; ++i) mono[i] = pcm[(f * 960 + i) * 2 % pcm.size()];
      uint8_t out[1500];
      const int n = opus_encode(e, mono.data(), 960, out, sizeof out);
      // A negative result is an error code; it becomes an empty packet, so the count stays at 500.
      p.emplace_back(out, out + (n > 0 ? n : 0));
    }
    opus_encoder_destroy(e);
    return p;
  }();
  return packets;
}

void BM_OpusDecode_Ours(benchmark::State& state) {
  _AUDIODEC_PARAM_ param{};
  // The rate and channel count must be those the packets were encoded with, and the same as in the
  // libopus row.
  param.param[1] = 48000;
  param.param[2] = 1;
  DecodeStreamFromStart(state, VEK_OPUSDEC_GetMemSize, VEK_OPUSDEC_Create, VEK_OPUSDEC_Decode,
                        param, OpusPackets(), OPUSDEC_MAX_OUTPUT_BYTES);
}

void BM_OpusDecode_Libopus(benchmark::State& state) {
  const auto& packets = OpusPackets();
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so any packet fits.
  std::vector<int16_t> out(5760);
  for (auto _ : state) {
    int err = 0;
    OpusDecoder* d = opus_decoder_create(48000, 1, &err);
    for (const auto& p : packets) {
      const int n =
          opus_decode(d, p.data(), static_cast<opus_int32>(p.size()), out.data(), 5760, 0);
      benchmark::DoNotOptimize(n);
    }
    opus_decoder_destroy(d);
  }
}

// One transform of noise at 2^24; the kernel is forced for the row's run.
void BM_Dct4(benchmark::State& state) {
  const auto kernel = static_cast<qv::aac::Dct4Kernel>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  // Skips the row when the kernel cannot be forced, so that no other kernel is timed under its
  // name.
  if (!qv::aac::ForceDct4KernelForTesting(kernel)) {
    state.SkipWithError("the CPU lacks this kernel");
    return;
  }
  std::vector<int32_t> input(n), x(n);
  uint32_t seed = 1;
  for (auto& v : input) {
    // A fixed seed gives each kernel the same noise. The shift keeps the sign and leaves values
    // from -2^23 to 2^23 - 1.
    seed = seed * 1103515245u + 12345u;
    v = static_cast<int32_t>(seed) >> 8;
  }
  for (auto _ : state) {
    // The transform works in place, so each pass needs fresh input; otherwise it would transform
    // its own last result. The copy is part of the measured time.
    std::copy(input.begin(), input.end(), x.begin());
    qv::aac::Dct4(x.data(), n);
    benchmark::DoNotOptimize(x.data());
  }
  // The forced kernel is global state, so it is put back before other rows run.
  qv::aac::ForceDct4KernelForTesting(qv::aac::ChosenDct4Kernel());
  state.SetLabel(qv::aac::Dct4KernelName(kernel));
}

// Nine rows: the first list is range(0), the kernel, and the second is range(1), the size.
BENCHMARK(BM_Dct4)->ArgsProduct({{0, 1, 2}, {1024, 128, 480}});
BENCHMARK(BM_Decode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_FfmpegAacFixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_FfmpegAac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Faad2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_FfmpegAac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_VoAacenc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusDecode_Libopus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
