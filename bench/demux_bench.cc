// The demux cores beside their peers, on streams made at bench time:
// - the elementary-stream frame parser on 1080p x264 (CABAC, B-frames, four
//   slices) beside libavcodec's H.264 parser, and on x265 beside its HEVC
//   parser (MB/s);
// - the RTP demux engine with the frame assembler a demuxer puts on it, on a
//   720p H.264 capture of ffmpeg's RTP muxer, beside GStreamer's
//   appsrc ! rtph264depay ! fakesink fed the same packets (packets/s);
// - the PS/TS demux engine in callback mode on 100 MB program and transport
//   streams, beside libavformat's mpegps and mpegts demuxers reading the
//   same memory through an AVIOContext (MB/s);
// - the PS mux engine packing 720p H.264 frames (MB/s).
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "avio_memory.h"
#include "codec_parse.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "mpeg2_demux.h"
#include "program_stream_map.h"
#include "psmux.h"
#include "rtp_demux.h"
#include "rtp_frame_assembler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;
using Packets = std::vector<std::vector<uint8_t>>;

// Each file in this directory is made once and found again by later runs, so a change to a clip's
// options below takes effect only after the old file is deleted.
const std::string kDir = "/tmp/qv_demux_bench";

// A file that cannot be opened gives an empty vector: the stream iterator then equals the end
// iterator `{}` at once. The benchmarks test for that emptiness instead of for an error code.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs ffmpeg only when the target is absent or has no bytes (`[ -s ... ]` is the shell's test for
// a non-empty file). The exit status is dropped; a failed command shows up later as an empty
// vector from ReadAll.
void Make(const std::string& name, const std::string& options) {
  std::system(("mkdir -p " + kDir).c_str());
  std::system(("[ -s " + kDir + "/" + name + " ] || ffmpeg -nostdin -v error -y " + options + " " +
               kDir + "/" + name)
                  .c_str());
}

// Everything the benchmarks read, loaded into memory up front so that no disk access falls inside
// a timed loop. A stream that could not be made stays empty, and the benchmarks that need it
// report an error and skip while the others still run.
struct Fixtures {
  std::vector<uint8_t> h264_1080p;
  std::vector<uint8_t> h265;
  Packets rtp_720p;
  std::vector<uint8_t> ts;
  std::vector<uint8_t> ps;
  std::vector<uint8_t> h264_720p;
  Fixtures() {
    Make("1080p.h264",
         "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 50 -c:v libx264 -preset veryfast "
         "-x264-params cabac=1:bframes=3:slices=4 -b:v 12M -f h264");
    Make("720p.hevc",
         "-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 30 -c:v libx265 -preset ultrafast "
         "-x265-params log-level=error:bframes=3 -b:v 6M -f hevc");
    Make("720p.h264",
         "-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 50 -c:v libx264 -preset veryfast "
         "-x264-params bframes=2 -b:v 8M -f h264");
    // About 100 MB each: a 2.4 s clip looped without re-encoding the video.
    Make("clip.ts",
         "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2.4 "
         "-c:v libx264 -preset ultrafast -b:v 16M -c:a aac -f mpegts");
    // `-stream_loop 22` repeats the input 22 times after the first play, so 23 x 2.4 s = 55.2 s;
    // at a nominal 16 Mbit/s of video that is about 110 MB. clip.ts must exist by now, as both
    // large files are made from it.
    Make("100mb.ts", "-stream_loop 22 -i " + kDir + "/clip.ts -c copy -f mpegts");
    Make("100mb.ps", "-stream_loop 22 -i " + kDir + "/clip.ts -c:v copy -c:a mp2 -f vob");
    h264_1080p = ReadAll(kDir + "/1080p.h264");
    ts = ReadAll(kDir + "/100mb.ts");
    const std::vector<uint8_t> vob = ReadAll(kDir + "/100mb.ps");
    // The map goes in front of the muxed bytes, so both program stream demuxers read the same
    // input with it. With no vob, `ps` is left empty on purpose: a map alone would get past the
    // benchmarks' empty check.
    if (!vob.empty()) {
      ps = bench::ProgramStreamMapFor(0xE2, 0xC0);
      ps.insert(ps.end(), vob.begin(), vob.end());
    }
    h264_720p = ReadAll(kDir + "/720p.h264");
    h265 = ReadAll(kDir + "/720p.hevc");
    // Sends the 720p.h264 made above, so it has to come after that Make call. Stream copy keeps
    // the encoded video as it is, and payload type 96 is the one both RTP benchmarks are set up to
    // expect.
    rtp_720p = qvrtc::testing::CaptureDatagrams("ffmpeg -nostdin -v error -i " + kDir +
                                                "/720p.h264 -c copy -payload_type 96 -f rtp "
                                                "rtp://127.0.0.1:PORT");
  }
};

// Built on the first call and kept until exit, so pointers to its members stay valid.
// BENCHMARK_CAPTURE evaluates its arguments when a benchmark runs, not when it is registered, so
// the encoding happens then, ahead of the timed loop.
const Fixtures& Data() {
  static const Fixtures f;
  return f;
}

// Our parser as the raw demuxer drives it: the buffer starts at the frame
// and holds the rest of the stream.
void BM_CodecParse(benchmark::State& state, uint32_t codec, const std::vector<uint8_t>* stream) {
  if (stream->empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  int64_t frames = 0;
  // The parser is created and destroyed inside the timed loop, so every iteration starts without
  // state from the last one; BM_AvParser does the same.
  for (auto _ : state) {
    void* h = nullptr;
    raw::CODECParse_Create(codec, &h);
    size_t start = 0;
    raw::FRAME_INFO frame;
    raw::VIDEO_INTRA_CODEC_INFO info{};
    for (;;) {
      uint32_t rem = 0;
      const uint8_t* at = stream->data() + start;
      // The parser is offered the whole remainder each time, not a fixed chunk, and `start` moves
      // on by the length of the frame it reports. With 1400 bytes and a first frame of 1000, the
      // second call sees 400. The cast limits a stream to what 32 bits can count.
      const uint32_t left = static_cast<uint32_t>(stream->size() - start);
      if (raw::CODECParse_InputData(h, at, left, &rem) != 0) break;
      raw::CODECParse_OutputData(h, 0, at, left, &frame, &info);
      start += frame.length;
      ++frames;
    }
    // The loop ends when InputData returns non-zero, which leaves the frame at the end of the
    // stream still to be collected. It counts only if this call returns 0.
    if (raw::CODECParse_OutputLastData(h, &frame, &info) == 0) ++frames;
    raw::CODECParse_Destory(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream->size()));
  // `frames` adds up over all iterations, so the division gives frames per pass. Compare it with
  // the peer's counter: speeds are comparable only if both split the stream into about the same
  // number of frames.
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
}

// The peer of BM_CodecParse. The codec context is never opened, because the parser needs it only
// as a place for stream parameters and nothing is decoded.
void BM_AvParser(benchmark::State& state, AVCodecID id, const std::vector<uint8_t>* stream) {
  if (stream->empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  int64_t frames = 0;
  for (auto _ : state) {
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const uint8_t* data = stream->data();
    int left = static_cast<int>(stream->size());
    while (left > 0) {
      uint8_t* out = nullptr;
      int out_size = 0;
      // The return value is the number of bytes consumed, which can be non-zero while no frame is
      // complete; `out_size` is above 0 only when one is. Input and output are therefore tracked
      // separately.
      const int used = av_parser_parse2(parser, ctx, &out, &out_size, data, left, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      data += used;
      left -= used;
      if (out_size > 0) ++frames;
    }
    uint8_t* out = nullptr;
    int out_size = 0;
    // Null data of size 0 tells the parser that the stream has ended, which makes it release the
    // last frame; without this call the count would be one short.
    av_parser_parse2(parser, ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (out_size > 0) ++frames;
    av_parser_close(parser);
    avcodec_free_context(&ctx);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream->size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
}

BENCHMARK_CAPTURE(BM_CodecParse, h264_1080p_ours, VIDEO_CODEC_H264, &Data().h264_1080p)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AvParser, h264_1080p_libavcodec, AV_CODEC_ID_H264, &Data().h264_1080p)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecParse, h265_720p_ours, VIDEO_CODEC_H265, &Data().h265)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AvParser, h265_720p_libavcodec, AV_CODEC_ID_HEVC, &Data().h265)
    ->Unit(benchmark::kMillisecond);

// The engine in packet mode (one datagram per call) with the assembler.
void BM_RtpEngineAndAssembler(benchmark::State& state) {
  const Packets& packets = Data().rtp_720p;
  if (packets.empty()) {
    state.SkipWithError("no capture (ffmpeg)");
    return;
  }
  RTP_DEMUX_PARAM p{};
  p.tracks[0] = {RTP_CODEC_H264, 96};
  p.track_count = 1;
  p.packet_mode = 1;
  // Writes `memory_size` into `p`, so the tracks and the mode have to be set before it and the
  // memory allocated after it.
  RTPDemux_GetMemSize(&p);
  // Allocated as 64-bit words to give the block 8-byte alignment, with the size rounded up: 100
  // bytes become 107 / 8 = 13 words, or 104 bytes.
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  // The engine works on a private copy, so the shared capture stays as it was for the GStreamer
  // benchmark. Copying once, before the loop, keeps it out of the timing.
  std::vector<std::vector<uint8_t>> work = packets;
  int64_t frames = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    void* h = nullptr;
    RTPDemux_Create(&p, &h);
    qv::rtp_demux::RtpFrameAssembler assembler([&](const qv::rtp_demux::AssembledFrame& f) {
      ++frames;
      bytes += static_cast<int64_t>(f.data.size());
    });
    for (std::vector<uint8_t>& packet : work) {
      RTP_DEMUX_PROCESS proc{};
      proc.data = packet.data();
      proc.length = static_cast<uint32_t>(packet.size());
      RTPDemux_Process(&proc, h);
      // Not every packet need give an output, so a null one is passed over. The assembler joins
      // the rest and calls the lambda above for each finished frame.
      if (proc.output != nullptr) assembler.Add(*proc.output);
    }
    // Ends the pass for the assembler too, so a frame still being collected is not left out when
    // the assembler goes out of scope.
    assembler.Flush();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frame_bytes"] = static_cast<double>(bytes) / state.iterations();
}
// Wall-clock time is used to match the GStreamer benchmark, which does part of its work on other
// threads.
BENCHMARK(BM_RtpEngineAndAssembler)->Unit(benchmark::kMillisecond)->UseRealTime();

// GStreamer's depayloader behind an appsrc, to EOS.
void BM_GstRtpH264Depay(benchmark::State& state) {
  const Packets& packets = Data().rtp_720p;
  if (packets.empty()) {
    state.SkipWithError("no capture (ffmpeg)");
    return;
  }
  gst_init(nullptr, nullptr);
  int64_t frames = 0;
  for (auto _ : state) {
    // `sync=false` stops the sink from waiting on the clock for each timestamp, which would
    // measure playback speed instead of throughput. `signal-handoffs=true` makes it emit the
    // signal that the counter relies on.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=\"application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=H264,payload=96\" ! rtph264depay ! fakesink name=sink sync=false "
        "signal-handoffs=true",
        nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // The handler runs on a streaming thread, yet a plain integer is enough: it is read only after
    // the pipeline has gone to the NULL state, when those threads have stopped. The `+` turns the
    // lambda into the function pointer G_CALLBACK needs.
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                       ++*static_cast<int64_t*>(count);
                     }),
                     &frames);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (const std::vector<uint8_t>& packet : packets) {
      // Pushing a buffer hands its ownership to appsrc, so each packet is copied into a new one.
      // That copy is part of the measured time.
      GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
      gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    // Without the end-of-stream mark no EOS message would reach the bus, and the wait below has no
    // timeout. Errors are accepted there as well, so a failing pipeline also ends the wait.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg != nullptr) gst_message_unref(msg);
    gst_object_unref(bus);
    // An element must be in the NULL state before its last reference is dropped. `src` and `sink`
    // are released separately because gst_bin_get_by_name returned a new reference for each.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
}
// CPU time of the benchmark's own thread would miss the depayloading done on the pipeline's
// threads, so only wall-clock time is a fair measure here.
BENCHMARK(BM_GstRtpH264Depay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our engine in callback mode over the whole stream.
void BM_Mpeg2Demux(benchmark::State& state, uint32_t system, const std::vector<uint8_t>* stream) {
  if (stream->empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  std::vector<uint8_t> data = *stream;
  uint64_t payload = 0;
  MPEG2_DEMUX_PARAM p{};
  p.system_type = system;
  p.max_streams = 8;
  // A lambda without captures converts to the plain function pointer expected here; the running
  // total reaches it through `user`, set just below. Only lengths are added up, so the payload
  // itself is not read.
  p.callback = [](MPEG2_DEMUX_OUTPUT* o, void* user) {
    *static_cast<uint64_t*>(user) += o->payload_length;
  };
  p.user = &payload;
  MPEG2Demux_GetMemSize(&p);
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  for (auto _ : state) {
    void* h = nullptr;
    MPEG2Demux_Create(&p, &h);
    MPEG2_DEMUX_PROCESS proc{};
    proc.data = data.data();
    // The whole stream goes in with a single call, so its size must fit in 32 bits; about 100 MB
    // is well within that.
    proc.length = static_cast<uint32_t>(data.size());
    MPEG2Demux_Process(&proc, h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  // Payload per pass in units of a million bytes. BM_LibavformatDemux reports the same counter,
  // which shows whether both demuxers got a similar amount out of the stream.
  state.counters["payload_MB"] = static_cast<double>(payload) / state.iterations() / 1e6;
}

// libavformat's demuxer to the end of the same memory, without parsers.
void BM_LibavformatDemux(benchmark::State& state, const char* format,
                         const std::vector<uint8_t>* stream) {
  if (stream->empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  uint64_t payload = 0;
  for (auto _ : state) {
    // Opened anew for each pass and released at the end of the scope. NOPARSE keeps libavformat
    // from splitting payloads into frames, work our engine is not compared on, and it has to be
    // combined with NOFILLIN.
    qv::bench::MemoryInput input(*stream, format, AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN);
    if (input.get() == nullptr) continue;
    AVPacket* packet = av_packet_alloc();
    // A negative result ends the loop at the end of the stream and on a read error alike. Each
    // packet has to be unreferenced before the next read, or its data would leak.
    while (av_read_frame(input.get(), packet) >= 0) {
      payload += packet->size;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream->size()));
  state.counters["payload_MB"] = static_cast<double>(payload) / state.iterations() / 1e6;
}

BENCHMARK_CAPTURE(BM_Mpeg2Demux, ts_ours, MPEG2_SYSTEM_TS, &Data().ts)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatDemux, ts_libavformat, "mpegts", &Data().ts)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Mpeg2Demux, ps_ours, MPEG2_SYSTEM_PS, &Data().ps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatDemux, ps_libavformat, "mpeg", &Data().ps)
    ->Unit(benchmark::kMillisecond);

// The PS mux engine over 720p frames, a map at every key frame.
void BM_Psmux(benchmark::State& state) {
  const std::vector<uint8_t>& es = Data().h264_720p;
  if (es.empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  // Offset and length of each frame in `es`, with `types` holding the frame type at the same
  // index. The stream is split before the timed loop so that only packing is measured.
  std::vector<std::pair<size_t, size_t>> frames;
  std::vector<uint16_t> types;
  void* parser = nullptr;
  raw::CODECParse_Create(VIDEO_CODEC_H264, &parser);
  for (size_t start = 0; start < es.size();) {
    uint32_t rem = 0;
    raw::FRAME_INFO f;
    raw::VIDEO_INTRA_CODEC_INFO info{};
    const uint32_t left = static_cast<uint32_t>(es.size() - start);
    // While InputData returns 0 a frame is taken in the usual way; once it does not,
    // OutputLastData is asked for the remaining one. If that fails too, there is nothing left to
    // collect.
    if (raw::CODECParse_InputData(parser, es.data() + start, left, &rem) == 0) {
      raw::CODECParse_OutputData(parser, 0, es.data() + start, left, &f, &info);
    } else if (raw::CODECParse_OutputLastData(parser, &f, &info) != 0) {
      break;
    }
    // A frame of length 0 would leave `start` where it is, and the loop would never end.
    if (f.length == 0) break;
    frames.push_back({start, f.length});
    types.push_back(info.frame_type);
    start += f.length;
  }
  raw::CODECParse_Destory(parser);
  PSMUX_STREAM_INFO info{};
  info.stream_flags = PSMUX_STREAM_VIDEO;
  info.mux_rate = 1000000;
  info.max_packet_size = 65496;
  info.video_stream_type = 0x1B;
  info.descriptor_flags =
      PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO | PSMUX_DSC_TIMING_HRD;
  info.private_signalling = 1;
  info.video.width = 1280;
  info.video.height = 720;
  info.video.frame_interval = 3600;
  info.video_count = 1;
  // The muxer's state lives in this aligned stack array, so `mux` is usable only within this
  // function.
  alignas(8) uint8_t memory[PSMUX_STATE_SIZE];
  PSMUX_PARAM param{};
  param.memory_size = sizeof(memory);
  param.memory = memory;
  param.stream_info = info;
  void* mux = nullptr;
  // Made once for the whole run, unlike the demuxers above, so its state carries on from one
  // iteration to the next while the timestamps start again from 0.
  PSMUX_Create(&param, &mux);
  std::vector<uint8_t> out(2 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < frames.size(); ++i) {
      PSMUX_PROCESS_PARAM f{};
      const bool key = types[i] == VIDEO_FRAME_TYPE_I;
      f.frame_type = key ? PSMUX_FRAME_I : PSMUX_FRAME_P;
      f.frame_start = 1;
      f.with_pack_header = 1;
      f.with_map = key;
      f.end_mark = 1;
      f.pts = static_cast<uint32_t>(i * 1800);
      f.frame = es.data() + frames[i].first;
      f.frame_length = static_cast<uint32_t>(frames[i].second);
      // Every frame is written to the start of the same 2 MiB buffer, over the one before. At 8
      // Mbit/s and 25 frames/s a frame averages about 40 kB, which leaves ample room for large key
      // frames and the added headers.
      f.output = out.data();
      f.output_size = static_cast<uint32_t>(out.size());
      PSMUX_Process(mux, &f);
      benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted on the elementary stream going in, not on the larger program stream
    // coming out.
    bytes += static_cast<int64_t>(es.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Psmux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
