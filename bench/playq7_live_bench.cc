// The port's live road and its recording beside libavformat and libavcodec, in one program,
// on the same packets: the first 10 s (300 pictures) of a 1080p x264 capture
// of ffmpeg's RTP muxer (bench/rtp_capture.h).
// - ours: PlayQ7_InputData of every packet behind the 40-byte header of an
//   H.264 stream (file-like mode, so no picture is let go) to the display
//   callback; the whole process's CPU time (the feeding thread and every
//   thread of the port) until the 300th picture has been shown;
// - peer: the same packets sent to a loopback port that libavformat's SDP
//   input reads with its RTP depacketiser, decoded by libavcodec's H.264
//   decoder with one thread; the CPU time of the reading and decoding thread
//   alone (the sender and libavformat's socket thread are left out), the
//   sender held to two pictures ahead of the reader so nothing is lost.
// - recording: the converter FC_* from the header and the packets to an MP4
//   file, beside libavformat's MP4 muxer copying the stream it reads as
//   above (ffmpeg -c copy), with the same CPU-time rules.
// Paired rounds print the median ratio peer / ours (targets 0.9 and 1.0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
}

#include "bench/paired_rounds.h"
#include "bench/rtp_capture.h"
#include "fc_api.h"
#include "playq7_api.h"
#include "qv_testing/rtps_dump.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPictures = 300;  // 10 s at 30 a second
constexpr uint32_t kTicksPerPicture = 3000;
// Pictures after the last measured one, fed to the port one at a time only while its last
// pictures have not all been shown (a live stream goes on; the peer's decoder is drained).
constexpr int kTailPictures = 15;

uint32_t RtpTime(const Bytes& p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
}

// The packets of the first kPictures pictures, each with its picture index, and those of the
// kTailPictures after them.
struct Clip {
  std::vector<Bytes> packets;
  std::vector<int> picture;
  std::vector<Bytes> tail;
  std::vector<int> tail_picture;
};

const Clip& Packets() {
  static const Clip clip = [] {
    Clip c;
    const std::vector<Bytes>& all = bench::Rtp1080pCapture();
    if (all.empty()) return c;
    const uint32_t first = RtpTime(all.front());
    for (const Bytes& p : all) {
      if (p.size() < 12) continue;
      const int index = static_cast<int>((RtpTime(p) - first) / kTicksPerPicture);
      if (index >= kPictures + kTailPictures) break;
      (index < kPictures ? c.packets : c.tail).push_back(p);
      (index < kPictures ? c.picture : c.tail_picture).push_back(index);
    }
    return c;
  }();
  return clip;
}

struct Shown {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

void OnPicture(DISPLAY_INFO* info) {
  auto* shown = reinterpret_cast<Shown*>(info->nUser);
  std::lock_guard<std::mutex> g(shown->mu);
  ++shown->count;
  shown->cv.notify_all();
}

// One pass of the port: process CPU seconds, or -1 when pictures were lost.
double Ours() {
  const Clip& clip = Packets();
  const std::vector<uint8_t> header = qv_testing::RtpMediaHeader(false);
  Shown shown;
  const double start = qv_bench::ProcessCpuSeconds();
  int32_t port = -1;
  PlayQ7_GetPort(&port);
  PlayQ7_SetStreamOpenMode(port, 1);
  PlayQ7_SetDisplayCallBackEx(port, OnPicture, &shown);
  PlayQ7_OpenStream(port, header.data(), 40, 2 << 20);
  PlayQ7_Play(port, nullptr);
  // One decoding thread, as the peer's (a 1080p stream would get two by default).
  if (PlayQ7_SetDecodeThreadNumber(port, 1) != 1) fprintf(stderr, "ours: no thread number\n");
  auto feed = [port](const Bytes& p) {
    // A full stream buffer takes nothing: the same packet again once the
    // port has read some.
    while (PlayQ7_InputData(port, p.data(), static_cast<uint32_t>(p.size())) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (const Bytes& p : clip.packets) feed(p);
  auto all_shown = [&] { return shown.count >= kPictures; };
  bool all = false;
  size_t next = 0;
  for (int more = 0; !all; ++more) {
    std::unique_lock<std::mutex> g(shown.mu);
    if (more > kTailPictures) break;
    const auto wait =
        more < kTailPictures ? std::chrono::milliseconds(200) : std::chrono::seconds(60);
    all = shown.cv.wait_for(g, wait, all_shown);
    g.unlock();
    // The port still holds some of the last pictures: the stream's next picture.
    for (; !all && next < clip.tail.size() && clip.tail_picture[next] == kPictures + more; ++next) {
      feed(clip.tail[next]);
    }
  }
  PlayQ7_Stop(port);
  PlayQ7_CloseStream(port);
  PlayQ7_FreePort(port);
  const double seconds = qv_bench::ProcessCpuSeconds() - start;
  if (!all) fprintf(stderr, "ours: %d of %d pictures\n", shown.count, kPictures);
  if (getenv("QV_BENCH_TAIL") != nullptr) {
    fprintf(stderr, "ours: %d pictures of the tail fed\n",
            next == 0 ? 0 : clip.tail_picture[next - 1] - kPictures + 1);
  }
  return all ? seconds : -1;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int FreeEvenPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port) & ~1;
}

// The parameter sets of the capture as an SDP's sprop-parameter-sets: what
// a sender's session description gives a recorder that copies the stream.
std::string ParameterSets() {
  std::string sps, pps;
  auto take = [&](const uint8_t* nal, size_t n) {
    if (n == 0) return;
    std::string* to = (nal[0] & 0x1F) == 7 ? &sps : (nal[0] & 0x1F) == 8 ? &pps : nullptr;
    if (to == nullptr || !to->empty()) return;
    std::vector<char> text(AV_BASE64_SIZE(n));
    av_base64_encode(text.data(), static_cast<int>(text.size()), nal, static_cast<int>(n));
    *to = text.data();
  };
  for (const Bytes& p : Packets().packets) {
    if (!sps.empty() && !pps.empty()) break;
    const uint8_t* payload = p.data() + 12;
    const size_t n = p.size() - 12;
    if (n == 0) continue;  // a bare header carries no unit
    if ((payload[0] & 0x1F) != 24) {
      take(payload, n);
      continue;
    }
    // An aggregation packet: 16-bit sizes, each followed by its unit.
    for (size_t at = 1; at + 2 <= n;) {
      const size_t size = static_cast<size_t>(payload[at] << 8 | payload[at + 1]);
      if (size > n - at - 2) break;
      take(payload + at + 2, size);
      at += 2 + size;
    }
  }
  return sps + "," + pps;
}

// One pass of libavformat's SDP input on a loopback port fed the capture's
// packets; `consume` takes each packet and says how many pictures it ended.
// The reading thread's CPU seconds, or -1 when pictures were lost.
template <class Setup, class Consume, class Finish>
double Peer(Setup&& setup, Consume&& consume, Finish&& finish) {
  const Clip& clip = Packets();
  const int port = FreeEvenPort();
  const std::string sdp = bench::DataDir() + "/playq7_live.sdp";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\n"
                        "t=0 0\r\nm=video "
                     << port
                     << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1; sprop-parameter-sets="
                     << ParameterSets() << "\r\n";
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file,udp,rtp", 0);
  av_dict_set(&options, "reorder_queue_size", "0", 0);
  av_dict_set(&options, "buffer_size", "4194304", 0);
  AVFormatContext* input = nullptr;
  const int opened =
      avformat_open_input(&input, sdp.c_str(), av_find_input_format("sdp"), &options);
  av_dict_free(&options);
  if (opened < 0) return -1;

  std::atomic<int> done{0}, read{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < clip.packets.size() && !stop; ++i) {
      // No further ahead of the reader than two pictures, so no socket
      // buffer on the way overflows.
      while (clip.picture[i] > read.load() + 2 && !stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sendto(fd, clip.packets[i].data(), clip.packets[i].size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
  });

  const double start = ThreadCpuSeconds();
  bool ok = setup(input);
  AVPacket* packet = av_packet_alloc();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ok && done.load() < kPictures && std::chrono::steady_clock::now() < deadline) {
    if (av_read_frame(input, packet) < 0) break;
    ++read;
    done += consume(packet);
    av_packet_unref(packet);
  }
  done += finish(done.load() < kPictures);
  const double seconds = ThreadCpuSeconds() - start;
  stop = true;
  sender.join();
  av_packet_free(&packet);
  avformat_close_input(&input);
  if (done.load() < kPictures) fprintf(stderr, "peer: %d of %d pictures\n", done.load(), kPictures);
  return done.load() >= kPictures ? seconds : -1;
}

// libavcodec's H.264 decoder with one thread behind the depacketiser.
double PeerDecode() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  decoder->thread_count = 1;
  decoder->thread_type = 0;
  AVFrame* frame = av_frame_alloc();
  const double seconds =
      Peer([&](AVFormatContext*) { return avcodec_open2(decoder, codec, nullptr) == 0; },
           [&](AVPacket* packet) {
             int n = 0;
             if (avcodec_send_packet(decoder, packet) == 0) {
               while (avcodec_receive_frame(decoder, frame) == 0) ++n;
             }
             return n;
           },
           [&](bool drain) {
             // The last pictures the decoder holds.
             int n = 0;
             if (drain && avcodec_send_packet(decoder, nullptr) == 0) {
               while (avcodec_receive_frame(decoder, frame) == 0) ++n;
             }
             return n;
           });
  av_frame_free(&frame);
  avcodec_free_context(&decoder);
  return seconds;
}

// The stream copied into an MP4 file by libavformat's muxer, as
// ffmpeg -c copy records it.
double PeerRecord() {
  const std::string path = bench::DataDir() + "/playq7_live_peer.mp4";
  AVFormatContext* output = nullptr;
  AVStream* in_stream = nullptr;
  const double seconds = Peer(
      [&](AVFormatContext* input) {
        in_stream = input->streams[0];
        if (avformat_alloc_output_context2(&output, nullptr, "mp4", path.c_str()) < 0) return false;
        AVStream* s = avformat_new_stream(output, nullptr);
        avcodec_parameters_copy(s->codecpar, in_stream->codecpar);
        s->codecpar->width = 1920;
        s->codecpar->height = 1080;
        s->codecpar->codec_tag = 0;
        s->time_base = in_stream->time_base;
        return avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
               avformat_write_header(output, nullptr) >= 0;
      },
      [&](AVPacket* packet) {
        packet->stream_index = 0;
        av_packet_rescale_ts(packet, in_stream->time_base, output->streams[0]->time_base);
        return av_interleaved_write_frame(output, packet) == 0 ? 1 : 0;
      },
      [&](bool) {
        if (output != nullptr && output->pb != nullptr) {
          av_write_trailer(output);
          avio_closep(&output->pb);
        }
        return 0;
      });
  avformat_free_context(output);
  return seconds;
}

// The converter from the header and the packets to an MP4 file, as the
// player records a remote stream: process CPU seconds.
double OursRecord() {
  const Clip& clip = Packets();
  const std::string path = bench::DataDir() + "/playq7_live_ours.mp4";
  std::vector<uint8_t> header = qv_testing::RtpMediaHeader(false);
  const double start = qv_bench::ProcessCpuSeconds();
  void* h = FC_CreateHandle();
  FC_SESSION_INFO_STRU session{1, 40, header.data()};
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = 5;
  target.nVideoNum = 1;
  target.stVideoInfo[0].enCodec = 0x100;
  bool ok = h != nullptr && FC_SetSourceSessionInfo(h, 1, &session) == 0 &&
            FC_SetTargetMediaInfo(h, &target) == 0 && FC_Start(h, nullptr, path.c_str()) == 0;
  for (size_t i = 0; ok && i < clip.packets.size(); ++i) {
    uint32_t r;
    // A full input buffer asks the caller to come back once the converter's
    // thread has taken some: a real source would be paced anyway.
    while ((r = FC_InputSourceData(h, 0, clip.packets[i].data(),
                                   static_cast<unsigned>(clip.packets[i].size()))) ==
           FC_E_OVERFLOW) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ok = r == 0;
  }
  ok = h != nullptr && FC_Stop(h) == 0 && ok;
  if (h != nullptr) FC_DestroyHandle(h);
  const double seconds = qv_bench::ProcessCpuSeconds() - start;
  if (!ok) fprintf(stderr, "ours: the recording failed\n");
  return ok ? seconds : -1;
}

}  // namespace

// With an argument, one line only: "live" or "record" (a profile of one road
// needs the other out of the way); "live-ours N" runs our live road N times.
int main(int argc, char** argv) {
  const Clip& clip = Packets();
  if (clip.packets.empty()) return 1;
  const std::string only = argc > 1 ? argv[1] : "";
  printf("1080p RTP capture: %zu packets, %d pictures\n", clip.packets.size(), kPictures);
  if (only == "live-ours") {
    const int passes = argc > 2 ? atoi(argv[2]) : 1;
    for (int i = 0; i < passes; ++i) {
      const double s = Ours();
      printf("ours: %.3f s\n", s);
      if (s < 0) return 1;
    }
    return 0;
  }
  // Both sides must show (or write) every picture before their times mean
  // anything.
  if (only != "record" && (Ours() < 0 || PeerDecode() < 0)) return 1;
  if (only != "live" && (OursRecord() < 0 || PeerRecord() < 0)) return 1;
  if (only != "record") {
    qv_bench::PairedMeasuredRounds("live road: PlayQ7_InputData to display", 6, 0.9, Ours,
                                   PeerDecode);
  }
  if (only != "live") {
    qv_bench::PairedMeasuredRounds("recording: FC_* to MP4 vs lavf -c copy", 9, 1.0, OursRecord,
                                   PeerRecord);
  }
  return 0;
}
