// imux_tool: muxes an elementary video stream, optionally with audio and
// private data, through one mux handle (IMUX_*) as the format conversion
// does, and places every output as its writer does.
//
//   imux_tool -f avi -i in.264 --audio in.aac --acodec aac -o out.avi
//   imux_tool -f legacy -i in.264 --audio in.alaw --acodec alaw -o out.vek
//   imux_tool -f mp4 -i in.264 --audio in.aac --acodec aac -o out.mp4
//   imux_tool -f mp4 --target 12 --fragment key --sidx -i in.264 -o out.mp4
//   imux_tool -f ts -i in.264 --audio in.aac --acodec aac --no-header -o out.ts
//   imux_tool -f asf -i in.264 --audio in.alaw --acodec alaw -o out.asf
//   imux_tool -f ps -i in.264 --audio in.aac --acodec aac -o out.ps
//   imux_tool -f rtp -i in.264 --params params.bin --pcap out.pcap -o out.rtp
//   imux_tool -f flv -i in.264 --audio in.aac --acodec aac -o out.flv
//   imux_tool -f rtmp -i in.264 --publish rtmp://127.0.0.1:1935/live/t --pace
//
// The video is cut into access units (frame type from the first slice,
// picture size from the parameter sets, presentation order from the picture
// order counts), the audio into ADTS frames, 20 ms G.711 blocks or MPEG
// audio frames; all are stamped (frame number, time stamp, frame interval,
// absolute time from the wall clock at the start) and fed in decode order
// with stream id 0.
//
// MP4 targets are placed as the recorder places them: 5 appends every output
// and the movie box last; 11 keeps the media data in a side file next to the
// output and writes the index block and then the media data at the end; 14
// writes front to back behind the reserved area and the index over it at the
// end; 12 writes the initialisation segment, then per fragment its index,
// its video bytes and its audio bytes. FLV is placed as the format
// conversion places it: the first frame goes in twice (the first only sets
// the muxer up), the file head from the index at the start and the index's
// first 4 bytes (the last tag's size) at the end. RTMP chunks go to the
// file as they come and, with --publish, to a server after the handshake,
// connect, createStream and publish, with the stream id the server gave.
//
// Exit 0 when every frame was muxed, 1 when frames were refused (the rest
// still written), 2 for usage or file errors.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/tool_io.h"
#include "flvmux.h"
#include "imux_api.h"
#include "imux_tool/elementary_inputs.h"
#include "imux_tool/picture_order.h"
#include "imux_tool/rtmp_publish.h"
#include "mx_helpers.h"
#include "private_frame_types.h"

namespace {

using qv::tools::AudioStream;
using qv::tools::PrivateFrame;
using qv::tools::VideoFrame;

// How the format conversion's writer places a target's outputs.
enum class Placement {
  kAppend,           // every output after the last
  kHeaderOverwrite,  // outputs appended, then the index; the updated header over the start
  kMp4,              // by the MP4 target
  kFlv,              // the index's head over the start, its first 4 bytes at the end
  kRtp,              // the header, then each packet behind its host-order length
};

struct Format {
  const char* name;
  uint32_t target;
  bool packet_muxer;  // IMUX_OutputData until it fails, not once per frame
  Placement placement;
  uint32_t pack_size;  // without --pack-size
};

const Format kFormats[] = {
    {"legacy", IMUX_TARGET_LEGACY, false, Placement::kAppend, 0},
    {"avi", IMUX_TARGET_AVI, false, Placement::kHeaderOverwrite, 0},
    {"mp4", IMUX_TARGET_MP4_INDEX_FIRST, false, Placement::kMp4, 0},
    {"ts", IMUX_TARGET_TS, true, Placement::kAppend, 4096},
    {"asf", IMUX_TARGET_ASF, false, Placement::kAppend, 4096},
    {"ps", IMUX_TARGET_PS, true, Placement::kAppend, 5120},
    {"rtp", IMUX_TARGET_RTP, true, Placement::kRtp, 1400},
    {"flv", IMUX_TARGET_FLV, false, Placement::kFlv, 0},
    {"rtmp", IMUX_TARGET_RTMP, false, Placement::kAppend, 4096},
};

struct Options {
  const Format* format = nullptr;
  std::string input, output, audio, priv;
  uint32_t private_type = 1;
  uint32_t vcodec = 0;
  uint32_t acodec = 0;
  double fps = 0;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t target = 0;
  uint32_t pack_size = 0;
  bool pack_size_set = false;
  uint32_t fragment_rule = 0;  // MP4 target 12: 0 at key frames, 1 at every frame
  bool sidx = false;
  bool no_header = false;
  std::vector<uint8_t> key;
  uint32_t encrypt_type = 0;
  bool no_split = false;
  uint32_t first_frame = 0;
  std::string params, pcap, send;
  std::string publish;
  uint32_t aggregate = 0;
  uint32_t start_ms = 0;
  bool pace = false;
  bool progress = false;
  bool quiet = false;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: imux_tool -f legacy|avi|mp4|ts|asf|ps|rtp|flv|rtmp -i VIDEO [--vcodec "
          "h264|h265|mpeg4|mjpeg]\n"
          "                 [--fps F]\n"
          "                 [--audio FILE --acodec aac|alaw|ulaw|mp2 [--rate HZ] [--channels N]]\n"
          "                 [--private FILE [--private-type N]] [--target N] [--pack-size N]\n"
          "                 [--no-header]\n"
          "                 [--fragment key|every] [--sidx] [--key HEX --encrypt 1|2|4]\n"
          "                 [--no-split] [--first-frame N] [--params FILE] [--pcap FILE]\n"
          "                 [--send HOST:PORT [--pace]] [--publish URL [--pace]]\n"
          "                 [--chunk-size N] [--aggregate 0-5] [--start-ms T]\n"
          "                 [--progress] [--quiet] -o OUT\n"
          "  -f FORMAT        legacy: the legacy private block format; avi: RIFF AVI;\n"
          "                   mp4: ISO MP4 (targets 5 plain, 11 index first (default),\n"
          "                   14 index first in a reserved area, 12 fragmented);\n"
          "                   ts: MPEG-2 transport stream (--target 9: large PES);\n"
          "                   asf: ASF, streaming (no index);\n"
          "                   ps: MPEG-2 program stream (targets 2 (default) and 8);\n"
          "                   rtp: RTP packets, each behind its 32-bit host-order length\n"
          "                   after the 40-byte media header;\n"
          "                   flv: FLV with H.264 or H.265 and AAC;\n"
          "                   rtmp: the RTMP chunk stream of H.264 (no B frames) with\n"
          "                   AAC, MPEG audio or G.711 (chunk stream 4)\n"
          "  -i VIDEO         H.264/H.265 Annex B, MPEG-4 part 2 or MJPEG elementary stream\n"
          "  --vcodec CODEC   the video's codec (default: from the file's first bytes)\n"
          "  --fps F          frame rate (default: the stream's timing, else 25)\n"
          "  --audio FILE     AAC as ADTS, raw G.711 or MPEG audio frames\n"
          "  --acodec CODEC   aac, alaw, ulaw or mp2\n"
          "  --rate HZ        G.711 sampling rate (8000)\n"
          "  --channels N     G.711 channels (1)\n"
          "  --private FILE   private-data frames: records of a little-endian u32 time in\n"
          "                   ms, a little-endian u32 length and the bytes; MP4\n"
          "                   carries them on its \"hint\" track\n"
          "  --private-type N the frames' private type, 1 to 65535 (1); TS takes only\n"
          "                   the types our demuxer hands back as they were written\n"
          "  --target N       the handle's target type (default: the format's)\n"
          "  --pack-size N    the description's pack_size (MP4 target 14: the reserved\n"
          "                   area, 2 MiB by default; TS: the largest PES, 1024..8192,\n"
          "                   4096 by default; ASF: the data packet size, 128..65536,\n"
          "                   4096 by default; PS: the packet size, 5120 by default;\n"
          "                   RTP: the packet size, 1400 by default)\n"
          "  --fragment RULE  MP4 target 12: a fragment at each key frame (key, default)\n"
          "                   or at every video frame (every)\n"
          "  --sidx           MP4 target 12: a segment index before every fragment\n"
          "  --no-header      leave out the 40-byte media header\n"
          "  --params FILE    RTP: the codec-parameter block of the first key frame\n"
          "  --pcap FILE      RTP: every packet as a UDP datagram to 127.0.0.1:5004\n"
          "  --send H:P       RTP: every packet as a UDP datagram to host H, port P\n"
          "  --pace           with --send or --publish: each frame at its time\n"
          "  --publish URL    RTMP: publish to rtmp://HOST[:PORT]/APP/NAME (-o optional)\n"
          "  --chunk-size N   RTMP: the chunk size, 128..65536 (4096)\n"
          "  --aggregate N    RTMP: video frames per aggregate message, 0 (none) to 5\n"
          "  --start-ms T     RTMP: time stamps start at T ms\n"
          "  --key HEX        payload key of 16, 24 or 32 bytes (PS, RTP): an\n"
          "                   obfuscation of the format (ECB, no IV, no integrity), not\n"
          "                   a protection\n"
          "  --encrypt TYPE   1 AES-128 in 3 rounds, 2 AES-128, 4 AES-256 (with --key)\n"
          "  --no-split       PS: each video frame as one piece (no NAL splitting)\n"
          "  --first-frame N  number the video frames from N (0); PS pack headers carry\n"
          "                   the number, and ffmpeg's PS reader loses the packet behind\n"
          "                   a number that reads as a start code (1, 256 to 511)\n"
          "  --progress       a progress line a second on stderr (also on a terminal)\n"
          "  --quiet          no summary\n"
          "  -o OUT           output file (- for standard output where the format allows)\n"
          "exit: 0 all muxed, 1 frames refused (the rest written), 2 usage or file error\n");
}

bool ParseU32(const char* s, uint32_t* v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || n > 0xFFFFFFFFul) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

// Why our TS demuxer would not hand back private frames of this type as
// written (null when it would): a file it cannot read back is not written.
const char* UnreadableInTs(uint32_t type) {
  if (!qv::demux::ReadsPrivateType(type)) return "is refused by our TS demuxer";
  if (type == qv::demux::kPrivateWatermark) {
    return "is watermark information, which must be encrypted for its picture";
  }
  // The demuxer leaves out the head it expects; a head of another size
  // would come back in front of the data or cost bytes of it.
  if (qv::demux::PrivateHeadBytes(type) != 4 + 4 * MxGetNeedInfoHdrLen(type)) {
    return "would come back with part of its unit head";
  }
  return nullptr;
}

int ParseArgs(int argc, char** argv, Options* o) {
  static const std::map<std::string, uint32_t> kVideo = {
      {"h264", 0x100}, {"h265", 5}, {"mpeg4", 3}, {"mjpeg", 4}};
  static const std::map<std::string, uint32_t> kAudio = {
      {"aac", 0x2001}, {"alaw", 0x7111}, {"ulaw", 0x7110}, {"mp2", 0x2000}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    auto value = [&]() {
      if (i + 1 >= argc) {
        fprintf(stderr, "imux_tool: %s needs a value\n", a.c_str());
        return false;
      }
      v = argv[++i];
      return true;
    };
    auto number = [&](uint32_t* out) {
      if (!value()) return false;
      if (!ParseU32(v, out)) {
        fprintf(stderr, "imux_tool: %s takes a number, not %s\n", a.c_str(), v);
        return false;
      }
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return -1;
    } else if (a == "-f") {
      if (!value()) return 2;
      for (const Format& f : kFormats) {
        if (f.name == std::string(v)) o->format = &f;
      }
      if (o->format == nullptr) {
        fprintf(stderr, "imux_tool: unknown format %s\n", v);
        return 2;
      }
    } else if (a == "-i") {
      if (!value()) return 2;
      o->input = v;
    } else if (a == "-o") {
      if (!value()) return 2;
      o->output = v;
    } else if (a == "--vcodec" || a == "--acodec") {
      if (!value()) return 2;
      const auto& table = a == "--vcodec" ? kVideo : kAudio;
      const auto it = table.find(v);
      if (it == table.end()) {
        fprintf(stderr, "imux_tool: unknown codec %s for %s\n", v, a.c_str());
        return 2;
      }
      (a == "--vcodec" ? o->vcodec : o->acodec) = it->second;
    } else if (a == "--fps") {
      if (!value()) return 2;
      o->fps = atof(v);
      if (!(o->fps > 0 && o->fps <= 480)) {
        fprintf(stderr, "imux_tool: --fps takes a rate above 0 up to 480\n");
        return 2;
      }
    } else if (a == "--audio") {
      if (!value()) return 2;
      o->audio = v;
    } else if (a == "--private") {
      if (!value()) return 2;
      o->priv = v;
    } else if (a == "--private-type") {
      if (!number(&o->private_type)) return 2;
      if (o->private_type == 0 || o->private_type > 0xFFFF) {
        fprintf(stderr, "imux_tool: --private-type takes 1 to 65535\n");
        return 2;
      }
    } else if (a == "--rate") {
      if (!number(&o->rate)) return 2;
    } else if (a == "--channels") {
      if (!number(&o->channels)) return 2;
      if (o->channels == 0 || o->channels > 8) {
        fprintf(stderr, "imux_tool: --channels takes 1 to 8\n");
        return 2;
      }
    } else if (a == "--target") {
      if (!number(&o->target)) return 2;
    } else if (a == "--pack-size") {
      if (!number(&o->pack_size)) return 2;
      o->pack_size_set = true;
    } else if (a == "--fragment") {
      if (!value()) return 2;
      if (strcmp(v, "key") == 0) {
        o->fragment_rule = 0;
      } else if (strcmp(v, "every") == 0) {
        o->fragment_rule = 1;
      } else {
        fprintf(stderr, "imux_tool: --fragment takes key or every\n");
        return 2;
      }
    } else if (a == "--sidx") {
      o->sidx = true;
    } else if (a == "--key") {
      if (!value()) return 2;
      const size_t n = strlen(v);
      o->key.clear();
      for (size_t k = 0; k + 1 < n && n % 2 == 0; k += 2) {
        const char pair[3] = {v[k], v[k + 1], 0};
        char* end = nullptr;
        const unsigned long byte = strtoul(pair, &end, 16);
        if (end != pair + 2) break;
        o->key.push_back(static_cast<uint8_t>(byte));
      }
      if (o->key.size() * 2 != n || (n != 32 && n != 48 && n != 64)) {
        fprintf(stderr, "imux_tool: --key takes 16, 24 or 32 bytes in hex\n");
        return 2;
      }
    } else if (a == "--encrypt") {
      if (!number(&o->encrypt_type)) return 2;
      if (o->encrypt_type != 1 && o->encrypt_type != 2 && o->encrypt_type != 4) {
        fprintf(stderr, "imux_tool: --encrypt takes 1, 2 or 4\n");
        return 2;
      }
    } else if (a == "--params" || a == "--pcap" || a == "--send") {
      if (!value()) return 2;
      (a == "--params" ? o->params : a == "--pcap" ? o->pcap : o->send) = v;
    } else if (a == "--publish") {
      if (!value()) return 2;
      o->publish = v;
    } else if (a == "--chunk-size") {
      if (!number(&o->pack_size)) return 2;
      o->pack_size_set = true;
    } else if (a == "--aggregate") {
      if (!number(&o->aggregate)) return 2;
    } else if (a == "--start-ms") {
      if (!number(&o->start_ms)) return 2;
    } else if (a == "--pace") {
      o->pace = true;
    } else if (a == "--first-frame") {
      if (!number(&o->first_frame)) return 2;
    } else if (a == "--no-split") {
      o->no_split = true;
    } else if (a == "--no-header") {
      o->no_header = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      fprintf(stderr, "imux_tool: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o->output.empty() && !o->publish.empty()) o->output = "/dev/null";
  if (o->format == nullptr || o->input.empty() || o->output.empty()) {
    Usage(stderr);
    return 2;
  }
  if (o->audio.empty() != (o->acodec == 0)) {
    fprintf(stderr, "imux_tool: --audio and --acodec go together\n");
    return 2;
  }
  if (!o->priv.empty() && o->format->target == IMUX_TARGET_TS) {
    if (const char* why = UnreadableInTs(o->private_type)) {
      fprintf(stderr, "imux_tool: -f ts: private type %u %s; choose another with --private-type\n",
              o->private_type, why);
      return 2;
    }
  }
  if (o->format->placement == Placement::kMp4 && o->target != 0 && o->target != IMUX_TARGET_MP4 &&
      o->target != IMUX_TARGET_MP4_INDEX_FIRST && o->target != IMUX_TARGET_FMP4 &&
      o->target != IMUX_TARGET_MP4_RESERVED) {
    fprintf(stderr, "imux_tool: MP4 targets are 5, 11, 12 and 14\n");
    return 2;
  }
  if (o->format->target == IMUX_TARGET_PS && o->target != 0 && o->target != IMUX_TARGET_PS &&
      o->target != IMUX_TARGET_PS_2) {
    fprintf(stderr, "imux_tool: PS targets are 2 and 8\n");
    return 2;
  }
  if (o->format->target == IMUX_TARGET_RTP && o->target != 0 && o->target != IMUX_TARGET_RTP) {
    fprintf(stderr, "imux_tool: the RTP target is 4\n");
    return 2;
  }
  const bool rtmp = o->format->target == IMUX_TARGET_RTMP;
  if (o->format->target != IMUX_TARGET_RTP &&
      (!o->params.empty() || !o->pcap.empty() || !o->send.empty())) {
    fprintf(stderr, "imux_tool: --params, --pcap and --send are for -f rtp\n");
    return 2;
  }
  if (!rtmp && (!o->publish.empty() || o->aggregate != 0 || o->start_ms != 0)) {
    fprintf(stderr, "imux_tool: --publish, --aggregate and --start-ms are for -f rtmp\n");
    return 2;
  }
  if (o->aggregate > 5) {
    fprintf(stderr, "imux_tool: --aggregate takes 0 to 5\n");
    return 2;
  }
  if (o->pace && o->send.empty() && o->publish.empty()) {
    fprintf(stderr, "imux_tool: --pace goes with --send or --publish\n");
    return 2;
  }
  if (o->key.empty() != (o->encrypt_type == 0)) {
    fprintf(stderr, "imux_tool: --key and --encrypt go together\n");
    return 2;
  }
  return 0;
}

// The RTP packets of a run: in a pcap file as UDP datagrams, on the network,
// counted per SSRC.
class RtpSink {
 public:
  ~RtpSink() {
    if (pcap_ != nullptr) fclose(pcap_);
    if (socket_ >= 0) close(socket_);
  }
  bool OpenPcap(const std::string& path) {
    pcap_ = fopen(path.c_str(), "wb");
    if (pcap_ == nullptr) {
      fprintf(stderr, "imux_tool: cannot write %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    // Little-endian pcap, microseconds, raw IPv4 (link type 228).
    const uint32_t head[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 228};
    return fwrite(head, sizeof(head), 1, pcap_) == 1;
  }
  bool OpenSend(const std::string& where) {
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
      fprintf(stderr, "imux_tool: --send takes HOST:PORT\n");
      return false;
    }
    const std::string host = where.substr(0, colon), port = where.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      fprintf(stderr, "imux_tool: cannot resolve %s\n", where.c_str());
      return false;
    }
    socket_ = socket(found->ai_family, SOCK_DGRAM, 0);
    const bool ok = socket_ >= 0 && connect(socket_, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!ok) fprintf(stderr, "imux_tool: cannot send to %s: %s\n", where.c_str(), strerror(errno));
    return ok;
  }
  // One packet of a frame due at `ms`; `info` marks a stream-information packet.
  bool Packet(const uint8_t* p, uint32_t n, uint32_t ms, bool info) {
    const uint32_t ssrc = static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
    ++packets_[ssrc];
    bytes_[ssrc] += n;
    if (info) ++info_packets_;
    if (pcap_ != nullptr && !WritePcap(p, n, ms)) return false;
    if (socket_ < 0) return true;
    if (pace_) {
      if (!started_) {
        start_ = Clock();
        first_ms_ = ms;
        started_ = true;
      }
      const double wait = start_ + (ms - first_ms_) / 1000.0 - Clock();
      if (wait > 0) {
        const timespec t{
            static_cast<time_t>(wait),
            static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
        nanosleep(&t, nullptr);
      }
    }
    if (send(socket_, p, n, 0) != static_cast<ssize_t>(n)) {
      fprintf(stderr, "imux_tool: send: %s\n", strerror(errno));
      return false;
    }
    return true;
  }
  void set_pace(bool pace) { pace_ = pace; }
  void Summary() const {
    fprintf(stderr, "; %llu stream-information packets",
            static_cast<unsigned long long>(info_packets_));
    for (const auto& [ssrc, count] : packets_) {
      fprintf(stderr, "; SSRC 0x%08x %llu packets %llu bytes", ssrc,
              static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(bytes_.at(ssrc)));
    }
  }

 private:
  static double Clock() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  }
  bool WritePcap(const uint8_t* p, uint32_t n, uint32_t ms) {
    uint8_t ip[28] = {0x45, 0};
    const uint32_t total = 28 + n;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;  // time to live
    ip[9] = 17;  // UDP
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(ip + 12, loopback, 4);
    memcpy(ip + 16, loopback, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    ip[20] = ip[22] = 5004 >> 8;  // from and to port 5004
    ip[21] = ip[23] = 5004 & 0xFF;
    ip[24] = static_cast<uint8_t>((8 + n) >> 8);
    ip[25] = static_cast<uint8_t>(8 + n);
    const uint32_t record[4] = {ms / 1000, (ms % 1000) * 1000, total, total};
    return fwrite(record, sizeof(record), 1, pcap_) == 1 && fwrite(ip, 28, 1, pcap_) == 1 &&
           fwrite(p, 1, n, pcap_) == n;
  }
  FILE* pcap_ = nullptr;
  int socket_ = -1;
  bool pace_ = false, started_ = false;
  double start_ = 0;
  uint32_t first_ms_ = 0;
  uint64_t info_packets_ = 0;
  std::map<uint32_t, uint64_t> packets_, bytes_;
};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The output file as the conversion's writer keeps it.
class Writer {
 public:
  ~Writer() {
    if (f_ != nullptr && f_ != stdout) fclose(f_);
  }
  bool Open(const std::string& path, bool seekable, const char* mode = "wb") {
    path_ = path;
    if (path == "-") {
      if (seekable) {
        fprintf(stderr, "imux_tool: this format rewrites its header: -o needs a file\n");
        return false;
      }
      f_ = stdout;
      return true;
    }
    f_ = fopen(path.c_str(), mode);
    if (f_ == nullptr) {
      fprintf(stderr, "imux_tool: cannot write %s: %s\n", path.c_str(), strerror(errno));
    }
    return f_ != nullptr;
  }
  bool Append(const uint8_t* data, uint32_t length) {
    if (length == 0) return true;
    if (fwrite(data, 1, length, f_) != length) return Fail();
    bytes_ += length;
    return true;
  }
  bool OverwriteStart(const uint8_t* data, uint32_t length) {
    if (fflush(f_) != 0 || fseeko(f_, 0, SEEK_SET) != 0 || fwrite(data, 1, length, f_) != length ||
        fseeko(f_, 0, SEEK_END) != 0) {
      return Fail();
    }
    return true;
  }
  bool Close() {
    FILE* f = f_;
    f_ = nullptr;
    if (f == stdout) return fflush(f) == 0 || Fail();
    return fclose(f) == 0 || Fail();
  }
  // Appends everything written here to `to`.
  bool CopyTo(Writer* to) {
    if (fflush(f_) != 0 || fseeko(f_, 0, SEEK_SET) != 0) return Fail();
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
      const size_t n = fread(buffer.data(), 1, buffer.size(), f_);
      if (n == 0) return ferror(f_) == 0 || Fail();
      if (!to->Append(buffer.data(), static_cast<uint32_t>(n))) return false;
    }
  }
  uint64_t bytes() const { return bytes_; }

 private:
  bool Fail() {
    fprintf(stderr, "imux_tool: cannot write %s: %s\n", path_.c_str(), strerror(errno));
    return false;
  }
  std::string path_;
  FILE* f_ = nullptr;
  uint64_t bytes_ = 0;
};

struct Stats {
  uint64_t in[3] = {};  // video, audio, private
  std::map<uint32_t, uint64_t> refused;
  std::map<uint32_t, uint64_t> outputs;  // per data type
  uint64_t index_bytes = 0;
  uint64_t header_bytes = 0;
  std::map<uint32_t, uint64_t> ts_packets;    // per PID
  std::map<uint32_t, uint64_t> psi_versions;  // PMT version, times seen
  uint64_t asf_header = 0;                    // header objects and Data Object head

  // Counts the TS packets of an output and the versions of its PMTs.
  void CountTs(const uint8_t* p, uint32_t n) {
    for (uint32_t at = 0; at + 188 <= n; at += 188) {
      const uint8_t* k = p + at;
      const uint32_t pid = (k[1] & 0x1F) << 8 | k[2];
      ++ts_packets[pid];
      if (pid != 0x20 || (k[1] & 0x40) == 0) continue;
      uint32_t o = 4;
      if (k[3] & 0x20) o += 1 + k[4];
      if (o >= 188) continue;
      o += 1 + k[o];  // pointer_field
      if (o + 6 <= 188 && k[o] == 0x02) ++psi_versions[(k[o + 5] >> 1) & 0x1F];
    }
  }
};

const char* DataTypeName(uint32_t t) {
  switch (t) {
    case IMUX_DATA_VIDEO:
      return "video";
    case IMUX_DATA_AUDIO:
      return "audio";
    case IMUX_DATA_PRIVATE:
      return "private";
    case IMUX_DATA_HEADER:
      return "header";
    case IMUX_DATA_CODEC_PARAMS:
      return "codec-params";
    default:
      return "other";
  }
}

// A frame of any kind in feeding order.
struct Item {
  uint32_t time_ms;
  int kind;  // 0 video, 1 audio, 2 private (ties go in this order)
  size_t index;
};

void AbsTime(time_t start, uint32_t ms, uint16_t out[8]) {
  const time_t t = start + ms / 1000;
  struct tm tm;
  gmtime_r(&t, &tm);
  out[0] = static_cast<uint16_t>(tm.tm_year + 1900);
  out[1] = static_cast<uint16_t>(tm.tm_mon + 1);
  out[2] = static_cast<uint16_t>(tm.tm_wday);
  out[3] = static_cast<uint16_t>(tm.tm_mday);
  out[4] = static_cast<uint16_t>(tm.tm_hour);
  out[5] = static_cast<uint16_t>(tm.tm_min);
  out[6] = static_cast<uint16_t>(tm.tm_sec);
  out[7] = static_cast<uint16_t>(ms % 1000);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed < 0) return 0;
  if (parsed != 0) return parsed;

  std::vector<uint8_t> es, audio_bytes, priv_bytes;
  if (!qv::tools::ReadInput("imux_tool", o.input, &es) ||
      (!o.audio.empty() && !qv::tools::ReadInput("imux_tool", o.audio, &audio_bytes)) ||
      (!o.priv.empty() && !qv::tools::ReadInput("imux_tool", o.priv, &priv_bytes))) {
    return 2;
  }
  const uint32_t vcodec = o.vcodec != 0 ? o.vcodec : qv::tools::GuessVideoCodec(es);
  if (vcodec == 0) {
    fprintf(stderr, "imux_tool: cannot tell the codec of %s; name it with --vcodec\n",
            o.input.c_str());
    return 2;
  }
  std::vector<VideoFrame> video;
  const bool video_whole = qv::tools::SplitVideo(vcodec, es, &video);
  if (video.empty()) {
    fprintf(stderr, "imux_tool: no video frame in %s\n", o.input.c_str());
    return 2;
  }
  AudioStream audio;
  if (!o.audio.empty()) {
    std::string why;
    if (!qv::tools::SplitAudio(o.acodec, audio_bytes, o.rate, o.channels, &audio, &why)) {
      fprintf(stderr, "imux_tool: %s: %s\n", o.audio.c_str(), why.c_str());
      return 2;
    }
  }
  std::vector<PrivateFrame> priv;
  const bool priv_whole = qv::tools::SplitPrivate(priv_bytes, &priv);
  // The TS reader needs 8 bytes of a unit behind its 4-byte head; a unit
  // without an info header gets them from the frame alone.
  if (o.format->target == IMUX_TARGET_TS) {
    const uint32_t info = 4 * MxGetNeedInfoHdrLen(o.private_type);
    for (size_t i = 0; i < priv.size(); ++i) {
      if (info + (priv[i].length + 3) / 4 * 4 < 8) {
        fprintf(stderr, "imux_tool: %s: private frame %zu has %zu bytes; TS needs %u for type %u\n",
                o.priv.c_str(), i, priv[i].length, 8 - info - 3, o.private_type);
        return 2;
      }
    }
  }
  bool input_damaged = !video_whole || !audio.whole || !priv_whole;
  if (input_damaged) {
    fprintf(stderr, "imux_tool: %s%s%s ends in bytes that are not whole frames (left out)\n",
            video_whole ? "" : o.input.c_str(), audio.whole ? "" : o.audio.c_str(),
            priv_whole ? "" : o.priv.c_str());
  }

  double fps = o.fps;
  if (fps == 0)
    fps = video[0].frame_rate > 0 && video[0].frame_rate <= 480 ? video[0].frame_rate : 25;
  const double interval = 1000.0 / fps;
  // Presentation positions: B frames are shown before frames decoded
  // earlier, and the description then says the frames are reordered.
  std::vector<uint32_t> display;
  qv::tools::PresentationOrder(vcodec, es, video, &display);
  bool reordered = false;
  for (size_t i = 0; i < display.size(); ++i) reordered |= display[i] != i;

  // Every frame in decode order for video, time order between the kinds;
  // audio and private frames due at the same millisecond as a picture
  // follow it.
  std::vector<Item> items;
  for (size_t i = 0; i < video.size(); ++i) {
    items.push_back({static_cast<uint32_t>(i * interval), 0, i});
  }
  uint64_t samples = 0;
  for (size_t i = 0; i < audio.frames.size(); ++i) {
    items.push_back({static_cast<uint32_t>(samples * 1000 / audio.sample_rate), 1, i});
    samples += audio.frames[i].samples;
  }
  for (size_t i = 0; i < priv.size(); ++i) items.push_back({priv[i].time_ms, 2, i});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.kind < b.kind;
  });

  const Format& format = *o.format;
  const uint32_t target = o.target != 0 ? o.target : format.target;
  Placement placement = format.placement;
  if (placement == Placement::kMp4 && target == IMUX_TARGET_MP4) placement = Placement::kAppend;
  const bool side_file = placement == Placement::kMp4 && target == IMUX_TARGET_MP4_INDEX_FIRST;
  const bool reserved = placement == Placement::kMp4 && target == IMUX_TARGET_MP4_RESERVED;
  const bool fragmented = placement == Placement::kMp4 && target == IMUX_TARGET_FMP4;
  Writer out;
  const bool flv = placement == Placement::kFlv;
  if (!out.Open(o.output,
                placement == Placement::kHeaderOverwrite || side_file || reserved || flv)) {
    return 2;
  }
  // The FLV head's place: the header, an empty field and the metadata tag.
  static const uint8_t kFlvHeadRoom[FLVMUX_HEAD_SIZE] = {};
  if (flv && !out.Append(kFlvHeadRoom, FLVMUX_HEAD_SIZE - 4)) return 2;
  // Index first without a reserved area: the media data waits in a side
  // file until the index block is known.
  Writer side;
  std::string side_path;
  if (side_file) {
    const size_t dot = o.output.find_last_of('.');
    const size_t slash = o.output.find_last_of('/');
    side_path = (dot != std::string::npos && (slash == std::string::npos || dot > slash)
                     ? o.output.substr(0, dot)
                     : o.output) +
                ".fctmp";
    if (!side.Open(side_path, true, "wb+")) return 2;
  }
  void* mux = IMUX_CreateHandle();
  if (mux == nullptr) {
    fprintf(stderr, "imux_tool: out of memory\n");
    return 2;
  }

  MX_INPUT_PARAM base{};
  base.pack_size = o.pack_size_set ? o.pack_size : format.pack_size;
  if (reserved && !o.pack_size_set) base.pack_size = 2u * 1024 * 1024;
  base.target_type = target;
  base.video_codec = vcodec;
  base.audio_codec = audio.codec;
  base.private_codec = priv.empty() ? 0 : 0xBDBF;
  base.frame_interval = static_cast<float>(interval);
  base.frame_rate = static_cast<float>(fps);
  base.width = video[0].width;
  base.height = video[0].height;
  base.clip_width = base.width;
  base.clip_height = base.height;
  base.reorder_depth = reordered ? 1 : 0;
  base.channels = static_cast<uint8_t>(audio.channels);
  base.bits_per_sample = static_cast<uint8_t>(audio.bits_per_sample);
  base.sample_rate = audio.sample_rate;
  base.bit_rate = audio.bit_rate;
  base.private_type = o.private_type;
  base.encrypt_type = o.encrypt_type;
  if (!o.pack_size_set && format.target == IMUX_TARGET_PS) base.pack_size = 5120;
  if (!o.pack_size_set && format.target == IMUX_TARGET_RTP) base.pack_size = 1400;
  const bool rtmp = format.target == IMUX_TARGET_RTMP;
  qv::tools::RtmpPublisher publisher;
  publisher.set_pace(o.pace);
  if (rtmp) {
    base.rtmp_chunk_stream_id = 4;
    base.rtmp_aggregate = o.aggregate;
    base.rtmp_message_stream_id = 1;
    if (base.pack_size < 128 || base.pack_size > 65536) {
      fprintf(stderr, "imux_tool: --chunk-size takes 128 to 65536\n");
      IMUX_DestroyHandle(mux);
      return 2;
    }
    if (!o.publish.empty() &&
        !publisher.Open(o.publish, base.pack_size, &base.rtmp_message_stream_id)) {
      IMUX_DestroyHandle(mux);
      return 2;
    }
  }
  if (o.no_split) IMUX_EnableCapacity(mux, IMUX_CAPA_PS_NO_SPLIT, nullptr);
  // FLV carries private frames (and a basic record before each I frame)
  // only with capability 3.
  if (flv && !priv.empty()) IMUX_EnableCapacity(mux, 3, nullptr);
  if (!o.key.empty() &&
      IMUX_SetEncryptKey(mux, o.key.data(), static_cast<int32_t>(o.key.size())) != IMUX_OK) {
    fprintf(stderr, "imux_tool: the key was refused\n");
    IMUX_DestroyHandle(mux);
    return 2;
  }
  const time_t start = time(nullptr);

  Stats stats;
  bool write_ok = true;
  bool first_output = true;

  // Fragmented MP4: each fragment's index arrives through the detail
  // callback while a frame is muxed; the fragment's video and audio bytes
  // taken so far follow it.
  struct Fragments {
    Writer* out = nullptr;
    std::vector<uint8_t> video, audio;
    uint64_t count = 0, index_bytes = 0;
    bool ok = true;
  } fragments;
  fragments.out = &out;
  if (placement == Placement::kMp4) {
    if (!priv.empty()) IMUX_EnableCapacity(mux, IMUX_CAPA_MP4_PRIVATE, nullptr);
    if (fragmented) {
      const uint32_t para[2] = {o.sidx ? 1u : 0u, o.fragment_rule};
      IMUX_SetFMP4Para(mux, para);
      IMUX_RegisterDetailCallBack(
          mux,
          [](MX_DETAIL_DATA_INFO* info, void* user) {
            Fragments* f = static_cast<Fragments*>(user);
            f->ok = f->ok && f->out->Append(info->data, info->length) &&
                    f->out->Append(f->video.data(), static_cast<uint32_t>(f->video.size())) &&
                    f->out->Append(f->audio.data(), static_cast<uint32_t>(f->audio.size()));
            f->video.clear();
            f->audio.clear();
            ++f->count;
            f->index_bytes += info->length;
          },
          &fragments);
    }
  }
  bool init_written = false;
  const bool rtp = placement == Placement::kRtp;
  RtpSink sink;
  sink.set_pace(o.pace);
  Writer params;
  bool params_open = false;
  if (rtp && ((!o.pcap.empty() && !sink.OpenPcap(o.pcap)) ||
              (!o.send.empty() && !sink.OpenSend(o.send)))) {
    IMUX_DestroyHandle(mux);
    return 2;
  }

  // Takes what the muxer has: once for stream muxers, until it fails for
  // packet muxers (or at the end).
  auto take = [&](bool until_empty) {
    for (;;) {
      MX_OUTPUT_PARAM op{};
      MX_DATA_INFO d{};
      // An empty output: nothing more (the ASF muxer answers every call).
      if (IMUX_OutputData(mux, &op, &d) != IMUX_OK || d.length == 0) return;
      ++stats.outputs[op.data_type];
      const uint8_t* p = d.data;
      uint32_t n = d.length;
      if (o.no_header) {
        if (op.data_type == IMUX_DATA_HEADER) n = 0;
        // A muxer that puts the media header in front of its first output.
        if (first_output && n >= 40 && memcmp(p, "IMQZ", 4) == 0) {
          p += 40;
          n -= 40;
        }
      }
      first_output = false;
      if (format.target == IMUX_TARGET_TS && op.data_type != IMUX_DATA_HEADER) {
        stats.CountTs(p, n);
      }
      if (rtp && op.data_type == IMUX_DATA_CODEC_PARAMS) {
        if (!o.params.empty() && !params_open) {
          params_open = params.Open(o.params, false);
          write_ok = write_ok && params_open && params.Append(p, n) && params.Close();
        }
      } else if (rtp && op.data_type != IMUX_DATA_HEADER) {
        // Records of a big-endian length and a packet; the file keeps each
        // packet behind its length in host order.
        for (uint32_t at = 0; at + 4 <= n && write_ok;) {
          const uint32_t size =
              static_cast<uint32_t>(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
          if (size < 12 || size > n - at - 4) break;
          const uint8_t* packet = p + at + 4;
          const bool info = (packet[1] & 0x7F) == 112 && op.data_type != IMUX_DATA_PRIVATE;
          write_ok = out.Append(reinterpret_cast<const uint8_t*>(&size), 4) &&
                     out.Append(packet, size) && sink.Packet(packet, size, op.time_stamp, info);
          at += 4 + size;
        }
      } else if (fragmented) {
        std::vector<uint8_t>& pending =
            op.data_type == IMUX_DATA_AUDIO ? fragments.audio : fragments.video;
        pending.insert(pending.end(), p, p + n);
      } else if (side_file) {
        write_ok = write_ok && side.Append(p, n);
      } else if (rtmp) {
        write_ok = write_ok && out.Append(p, n);
        if (!o.publish.empty()) write_ok = write_ok && publisher.Send(p, n, op.time_stamp);
      } else {
        if (format.target == IMUX_TARGET_ASF && stats.asf_header == 0 && n >= 24) {
          stats.asf_header =
              (p[16] | p[17] << 8 | p[18] << 16 | static_cast<uint64_t>(p[19]) << 24) + 50;
        }
        write_ok = write_ok && out.Append(p, n);
      }
      if (!until_empty) return;
    }
  };

  const bool show_progress = (o.progress || isatty(STDERR_FILENO)) && !o.quiet;
  const double begin = Now();
  double next_progress = begin + 1;
  uint64_t muxed[3] = {};
  for (size_t k = 0; k < items.size() && write_ok && fragments.ok; ++k) {
    const Item& it = items[k];
    MX_INPUT_PARAM p = base;
    p.time_stamp = it.time_ms;
    AbsTime(start, it.time_ms, p.abs_time);
    uint8_t* data;
    size_t length;
    if (it.kind == 0) {
      const VideoFrame& v = video[it.index];
      p.frame_type = v.frame_type;
      p.frame_number = o.first_frame + static_cast<uint32_t>(it.index);
      if (reordered) p.time_stamp = static_cast<uint32_t>(display[it.index] * interval);
      p.time_stamp += o.start_ms;
      if (v.width != 0) p.width = v.width, p.height = v.height;
      data = es.data() + v.offset;
      length = v.length;
    } else if (it.kind == 1) {
      p.frame_type = IMUX_FRAME_AUDIO;
      p.time_stamp += o.start_ms;
      // ASF times its audio by the frame's own duration.
      if (format.target == IMUX_TARGET_ASF) {
        p.frame_interval =
            static_cast<float>(audio.frames[it.index].samples * 1000.0 / audio.sample_rate);
      }
      data = audio_bytes.data() + audio.frames[it.index].offset;
      length = audio.frames[it.index].length;
    } else {
      p.frame_type = IMUX_FRAME_PRIVATE;
      data = priv_bytes.data() + priv[it.index].offset;
      length = priv[it.index].length;
    }
    ++stats.in[it.kind];
    MX_DATA_INFO in{data, static_cast<uint32_t>(length)};
    // The FLV muxer's first frame only sets it up: it goes in again.
    if (flv && k == 0 && IMUX_InputData(mux, &p, &in) != IMUX_OK) ++stats.refused[IMUX_E_STATE];
    const uint32_t r = IMUX_InputData(mux, &p, &in);
    if (r != IMUX_OK) {
      ++stats.refused[r];
    } else {
      ++muxed[it.kind];
      take(format.packet_muxer);
      if (fragmented && !init_written && it.kind == 0) {
        // The initialisation segment, once the first picture has given the
        // parameter sets.
        MX_DATA_INFO d{};
        if (IMUX_OutputIndex(mux, &d) == IMUX_OK) {
          stats.index_bytes += d.length;
          write_ok = out.Append(d.data, d.length);
          init_written = true;
        }
      }
    }
    if (show_progress && Now() >= next_progress) {
      fprintf(stderr, "imux_tool: %zu of %zu frames, %.1f MB\n", k + 1, items.size(),
              (out.bytes() + side.bytes()) / 1e6);
      next_progress += 1;
    }
  }

  IMUX_SetStreamEnd(mux);
  if (write_ok) take(true);
  MX_DATA_INFO d{};
  if (fragmented) {
    stats.index_bytes += fragments.index_bytes;
    write_ok = write_ok && fragments.ok;
  } else if (write_ok && IMUX_OutputIndex(mux, &d) == IMUX_OK) {
    stats.index_bytes = d.length;
    if (reserved) {
      write_ok = out.OverwriteStart(d.data, d.length);
    } else if (flv && d.length == FLVMUX_HEAD_SIZE) {
      write_ok = out.OverwriteStart(d.data + 4, d.length - 4) && out.Append(d.data, 4);
    } else {
      write_ok = out.Append(d.data, d.length);
    }
  }
  if (write_ok && side_file) write_ok = side.CopyTo(&out);
  if (write_ok && IMUX_UpdateFileHeader(mux, &d) == IMUX_OK && d.length != 0) {
    stats.header_bytes = d.length;
    write_ok = placement == Placement::kHeaderOverwrite ? out.OverwriteStart(d.data, d.length)
                                                        : out.Append(d.data, d.length);
  }
  IMUX_DestroyHandle(mux);
  if (!o.publish.empty()) write_ok = publisher.Close() && write_ok;
  if (side_file) {
    side.Close();
    unlink(side_path.c_str());
  }
  write_ok = out.Close() && write_ok;
  if (!write_ok) return 2;

  uint64_t refused = 0;
  for (const auto& r : stats.refused) refused += r.second;
  if (!o.quiet) {
    fprintf(stderr,
            "imux_tool: %s: %llu frames in (%llu video, %llu audio, %llu private), %llu refused",
            format.name, static_cast<unsigned long long>(stats.in[0] + stats.in[1] + stats.in[2]),
            static_cast<unsigned long long>(stats.in[0]),
            static_cast<unsigned long long>(stats.in[1]),
            static_cast<unsigned long long>(stats.in[2]), static_cast<unsigned long long>(refused));
    for (const auto& r : stats.refused) {
      fprintf(stderr, " [0x%08x x%llu]", r.first, static_cast<unsigned long long>(r.second));
    }
    fprintf(stderr, "; outputs");
    for (const auto& t : stats.outputs) {
      fprintf(stderr, " %s %llu", DataTypeName(t.first), static_cast<unsigned long long>(t.second));
    }
    if (placement == Placement::kMp4 || target == IMUX_TARGET_MP4) {
      fprintf(stderr, "; samples video %llu audio %llu private %llu",
              static_cast<unsigned long long>(muxed[0]), static_cast<unsigned long long>(muxed[1]),
              static_cast<unsigned long long>(muxed[2]));
    }
    if (fragmented) {
      fprintf(stderr, "; fragments %llu", static_cast<unsigned long long>(fragments.count));
    }
    if (!stats.ts_packets.empty()) {
      fprintf(stderr, "; ts packets");
      for (const auto& t : stats.ts_packets) {
        fprintf(stderr, " pid 0x%04x %llu", t.first, static_cast<unsigned long long>(t.second));
      }
      fprintf(stderr, "; psi versions %zu", stats.psi_versions.size());
    }
    if (format.target == IMUX_TARGET_ASF && stats.asf_header != 0 && base.pack_size != 0) {
      fprintf(stderr, "; asf data packets %llu",
              static_cast<unsigned long long>((out.bytes() - stats.asf_header) / base.pack_size));
    }
    if (rtp) sink.Summary();
    if (!o.publish.empty()) {
      fprintf(stderr, "; published %llu bytes to stream %u",
              static_cast<unsigned long long>(publisher.bytes()), base.rtmp_message_stream_id);
    }
    fprintf(stderr, "; index %llu bytes, header %llu bytes; %llu bytes in %.3f s\n",
            static_cast<unsigned long long>(stats.index_bytes),
            static_cast<unsigned long long>(stats.header_bytes),
            static_cast<unsigned long long>(out.bytes()), Now() - begin);
  }
  return refused > 0 || input_damaged ? 1 : 0;
}
