// A 10-minute 1080p H.264 + AAC TS held in memory and recorded to an
// index-first MP4 two ways in this one program, in interleaved pairs (the
// order alternating): pushed in 64 KiB pieces through FC_* (its own threads,
// as the bridge records a stream), and through libavformat (mpegts demuxer
// over a memory reader, mp4 muxer with +faststart). Per pair: the wall time
// of each, the speed ratio (peer wall / ours; target at least 1.0x) and our
// process CPU time over our wall time (at most 1.5: no thread spins), with
// the load average. Each pass's result is checked before its time counts.
//
//   bench_fc_record [pairs] [work folder]   (default 6 pairs, the data folder;
//                                            the TS is made there once by ffmpeg)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "avio_memory.h"
#include "bench_data.h"
#include "fc_api.h"

namespace {

double Now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<uint8_t> Stream(const std::string& path) {
  const std::string make =
      "[ -s '" + path +
      "' ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
      "-i sine=sample_rate=48000 -t 600 -c:v libx264 -preset ultrafast -b:v 4M -g 50 -c:a aac "
      "-ac 2 -f mpegts '" +
      path + "'";
  if (system(make.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The file opens with ftyp and then moov: its index comes first.
bool IndexFirst(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8];
  if (!in.read(reinterpret_cast<char*>(head), 8) || memcmp(head + 4, "ftyp", 4) != 0) return false;
  const uint32_t size = uint32_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3];
  in.seekg(size);
  return in.read(reinterpret_cast<char*>(head), 8) && memcmp(head + 4, "moov", 4) == 0;
}

struct Pass {
  double wall = -1, cpu = -1;
  double stop = 0;  // of the wall time, in FC_Stop (the index and the copy)
  long long bytes = -1;
};

// The bridge's sequence: a media header of a TS with H.264 and AAC, an MP4
// target passing both through, 64 KiB pieces, the stop.
Pass Ours(const std::vector<uint8_t>& ts, const std::string& out) {
  Pass pass;
  unlink(out.c_str());
  uint8_t header[40] = {'I', 'M', 'Q', 'Z', 0x02, 0x01};
  header[8] = 3;                         // TS
  header[10] = 0x00, header[11] = 0x01;  // H.264
  header[12] = 0x01, header[13] = 0x20;  // AAC
  header[14] = 2, header[15] = 16;
  header[16] = 0x80, header[17] = 0xBB;  // 48000
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = 5;
  target.nVideoNum = 1;
  target.nAudioNum = 1;
  target.stVideoInfo[0].enCodec = 0x100;
  target.stAudioInfo[0].enCodec = 0x2001;
  const double wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  void* h = FC_CreateHandle();
  FC_SESSION_INFO_STRU session{1, 40, header};
  if (h == nullptr || FC_SetSourceSessionInfo(h, 1, &session) != FC_OK ||
      FC_SetTargetMediaInfo(h, &target) != FC_OK || FC_Start(h, nullptr, out.c_str()) != FC_OK) {
    if (h != nullptr) FC_DestroyHandle(h);
    return pass;
  }
  constexpr size_t kPiece = 64 * 1024;
  bool fed = true;
  for (size_t at = 0; at < ts.size() && fed; at += kPiece) {
    const uint32_t n = static_cast<uint32_t>(std::min(kPiece, ts.size() - at));
    uint32_t r;
    // A full input buffer: the caller waits a little, as a receiver would.
    while ((r = FC_InputSourceData(h, 0, ts.data() + at, n)) == FC_E_OVERFLOW) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    fed = r == FC_OK;
  }
  const double stop0 = Now(CLOCK_MONOTONIC);
  const uint32_t stopped = FC_Stop(h);
  FC_DestroyHandle(h);
  pass.stop = Now(CLOCK_MONOTONIC) - stop0;
  if (!fed || stopped != FC_OK) return pass;
  pass.wall = Now(CLOCK_MONOTONIC) - wall0;
  pass.cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  pass.bytes = IndexFirst(out) ? FileSize(out) : -1;
  return pass;
}

Pass Peer(const std::vector<uint8_t>& ts, const std::string& out) {
  Pass pass;
  unlink(out.c_str());
  const double wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  qv::bench::MemoryInput input(ts, "mpegts");
  AVFormatContext* in = input.get();
  if (in == nullptr || avformat_find_stream_info(in, nullptr) < 0) return pass;
  AVFormatContext* mux = nullptr;
  if (avformat_alloc_output_context2(&mux, nullptr, "mp4", out.c_str()) < 0) return pass;
  std::vector<int> map(in->nb_streams, -1);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* s = avformat_new_stream(mux, nullptr);
    avcodec_parameters_copy(s->codecpar, par);
    s->codecpar->codec_tag = 0;
    s->time_base = in->streams[i]->time_base;
    map[i] = s->index;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  bool ok = avio_open(&mux->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(mux, &options) >= 0;
  av_dict_free(&options);
  AVPacket* packet = av_packet_alloc();
  while (ok && av_read_frame(in, packet) >= 0) {
    const int to = map[packet->stream_index];
    if (to >= 0) {
      av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base,
                           mux->streams[to]->time_base);
      packet->stream_index = to;
      packet->pos = -1;
      ok = av_interleaved_write_frame(mux, packet) >= 0;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  ok = ok && av_write_trailer(mux) >= 0;
  avio_closep(&mux->pb);
  avformat_free_context(mux);
  if (!ok) return pass;
  pass.wall = Now(CLOCK_MONOTONIC) - wall0;
  pass.cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  pass.bytes = IndexFirst(out) ? FileSize(out) : -1;
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  // Options of the benchmark runner (--...) are not ours.
  int pairs = 6;
  std::string dir = bench::DataDir();
  for (int i = 1, plain = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) == 0) continue;
    if (plain++ == 0) {
      pairs = std::max(6, atoi(argv[i]));
    } else {
      dir = argv[i];
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<uint8_t> ts = Stream(dir + "/fc_record_1080p_10min.ts");
  if (ts.empty()) {
    fprintf(stderr, "bench_fc_record: no stream (ffmpeg)\n");
    return 1;
  }
  const std::string ours_out = dir + "/fc_record_ours.mp4", peer_out = dir + "/fc_record_peer.mp4";
  printf(
      "stream: %.1f MB, 10 min 1080p25 H.264 + AAC TS in memory, pushed in 64 KiB pieces; %d "
      "pairs\n",
      ts.size() / 1e6, pairs);
  std::vector<double> speed, cpu_per_wall, loads;
  int failed = 0;
  for (int i = 0; i < pairs; ++i) {
    Pass o, p;
    if (i % 2 == 0) {
      o = Ours(ts, ours_out);
      p = Peer(ts, peer_out);
    } else {
      p = Peer(ts, peer_out);
      o = Ours(ts, ours_out);
    }
    // Both files carry the same media: their sizes differ by the boxes.
    const bool sane = o.wall > 0 && p.wall > 0 && o.bytes > 0 && p.bytes > 0 &&
                      std::abs(static_cast<double>(o.bytes - p.bytes)) < 0.05 * p.bytes;
    loads.push_back(Load());
    printf(
        "pair %d: ours %.2f s wall (%.2f s of it stopping) %.2f s cpu (%.2f x wall), %lld B; "
        "libavformat %.2f s wall %.2f s cpu, %lld B; speed %.2fx; load %.1f%s\n",
        i, o.wall, o.stop, o.cpu, o.cpu / o.wall, o.bytes, p.wall, p.cpu, p.bytes, p.wall / o.wall,
        loads.back(), sane ? "" : "  FAILED");
    fflush(stdout);
    if (!sane) {
      ++failed;
      continue;
    }
    speed.push_back(p.wall / o.wall);
    cpu_per_wall.push_back(o.cpu / o.wall);
  }
  unlink(ours_out.c_str());
  unlink(peer_out.c_str());
  if (failed != 0 || speed.empty()) {
    printf("fc record: FAILED (%d passes without a result)\n", failed);
    return 1;
  }
  const double s = Median(speed), c = Median(cpu_per_wall);
  printf(
      "fc record TS->MP4 (pushed, index first) vs libavformat +faststart: speed median %.2fx "
      "(%.2f-%.2f), target 1.0x %s; our CPU/wall median %.2f (%.2f-%.2f), at most 1.5 %s; "
      "load median %.1f (%.1f-%.1f)\n",
      s, *std::min_element(speed.begin(), speed.end()),
      *std::max_element(speed.begin(), speed.end()), s >= 1.0 ? "ok" : "BELOW", c,
      *std::min_element(cpu_per_wall.begin(), cpu_per_wall.end()),
      *std::max_element(cpu_per_wall.begin(), cpu_per_wall.end()), c <= 1.5 ? "ok" : "ABOVE",
      Median(loads), *std::min_element(loads.begin(), loads.end()),
      *std::max_element(loads.begin(), loads.end()));
  return 0;
}
