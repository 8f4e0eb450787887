// rtp_demux: takes RTP apart with the RTP demux engine, joins the payloads
// into frames, probes each video frame and writes the elementary stream.
//
//   rtp_demux --track H264:96 --listen 0 --out video.h264
//   rtp_demux --track JPEG:26 capture.rtpdump --jpeg-dir frames/
//
// Input is a dump of records (a 4-byte host-order length, then a packet) or
// UDP datagrams received on a port. One line per frame goes to standard
// output, the summary to standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tool_io.h"
#include "rtp_demux.h"
#include "rtp_frame_assembler.h"
#include "video_codec_info.h"

namespace {

using qv::rtp_demux::AssembledFrame;
using qv::rtp_demux::MediaClass;
using qv::rtp_demux::RtpFrameAssembler;
namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// Written by the signal handler and read by RunListen's loop; volatile sig_atomic_t is the type
// the standard lets a handler write while the main flow reads it.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// One --track argument. The last two fields stay 0 unless the four-part AAC form set them, and
// OnFrame takes a rate of 0 to mean no ADTS headers.
struct TrackSpec {
  uint32_t codec;
  uint32_t payload_type;
  uint32_t sample_rate;  // AAC: for the ADTS headers written to --out
  uint32_t channels;
};

// After a successful ParseArgs, exactly one of dump and listen is set and tracks is not empty. The
// order of tracks matters: tracks[0] decides what --out receives.
struct Options {
  std::vector<TrackSpec> tracks;
  std::string dump;
  bool listen = false;
  int port = 0;
  // 0 means no time limit; only RunListen looks at it.
  double seconds = 0;
  bool packet_mode = false;
  std::string out;
  std::string jpeg_dir;
  bool quiet = false;
  bool progress = false;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: rtp_demux --track NAME:PT[:RATE:CHANNELS] ... (DUMP | --listen PORT "
          "[--seconds N])\n"
          "                 [--packet-mode] [--out FILE] [--jpeg-dir DIR] [--quiet] "
          "[--progress]\n"
          "  --track NAME:PT  a stream: H264 H265 SVAC JPEG MP2V MP4V PCMU PCMA RPCM OPUS G726\n"
          "                   G722 MPA AAC (RFC 3640) AAC-RAW DVI4, and its payload type;\n"
          "                   AAC may add its sample rate and channels for ADTS output\n"
          "  DUMP             records of a 4-byte host-order length and an RTP packet\n"
          "  --listen PORT    receive UDP datagrams (0: any free port, printed first);\n"
          "                   stops after --seconds N or on SIGINT/SIGTERM\n"
          "  --packet-mode    hand the engine one packet per call instead of records\n"
          "  --out FILE       the first track's frames: Annex-B, MPEG video, JPEG, or audio\n"
          "  --jpeg-dir DIR   each JPEG frame as DIR/frame_NNNNN.jpg\n"
          "exit: 0 all well, 1 packets damaged or lost, 2 usage or file error\n");
}

// Names match exactly, case included. An unknown name leaves *codec as it was.
bool ParseCodec(const std::string& name, uint32_t* codec) {
  static const struct {
    const char* name;
    uint32_t codec;
  } kNames[] = {{"H264", RTP_CODEC_H264}, {"H265", RTP_CODEC_H265}, {"SVAC", RTP_CODEC_SVAC},
                {"JPEG", RTP_CODEC_JPEG}, {"MP2V", RTP_CODEC_MP2V}, {"MP4V", RTP_CODEC_MP4V},
                {"PCMU", RTP_CODEC_PCMU}, {"PCMA", RTP_CODEC_PCMA}, {"RPCM", RTP_CODEC_RPCM},
                {"OPUS", RTP_CODEC_OPUS}, {"G726", RTP_CODEC_G726}, {"G722", RTP_CODEC_G722},
                {"MPA", RTP_CODEC_MPA},   {"AAC", RTP_CODEC_AAC},   {"AAC-RAW", RTP_CODEC_AAC_RAW},
                {"DVI4", RTP_CODEC_DVI4}};
  for (const auto& n : kNames) {
    if (name == n.name) {
      *codec = n.codec;
      return true;
    }
  }
  return false;
}

// Plain decimal up to max. The empty string is refused first, since strtoul would turn it into 0
// with nothing left over; "96x" fails because end stops at the x. A number too large for strtoul
// comes back as ULONG_MAX and fails the range test.
bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Splits at each colon, keeping empty parts: "H264:96" gives two, "AAC:97:48000:2" gives four, and
// any other number of parts is refused.
bool ParseTrack(const std::string& spec, TrackSpec* t) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t colon = spec.find(':', from);
    // For the last part colon is npos, and substr cuts the huge count down to the end of the
    // string.
    parts.push_back(spec.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  *t = TrackSpec{};
  // An RTP payload type is a 7-bit field, hence 127.
  if ((parts.size() != 2 && parts.size() != 4) || !ParseCodec(parts[0], &t->codec) ||
      !ParseUnsigned(parts[1], 127, &t->payload_type)) {
    return false;
  }
  if (parts.size() == 4) {
    // Only AAC takes a rate and channels; 7 is the most the 3-bit channel field of an ADTS header
    // can hold.
    return t->codec == RTP_CODEC_AAC && ParseUnsigned(parts[2], 96000, &t->sample_rate) &&
           ParseUnsigned(parts[3], 7, &t->channels);
  }
  return true;
}

// 0 to go on, else the exit code.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option. False when the command line ends here.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      // Distinct from 0, so that main stops after the help text, yet exits with 0.
      return -1;
    } else if (a == "--track") {
      TrackSpec t;
      if (!value(&v) || !ParseTrack(v, &t)) {
        fprintf(stderr, "rtp_demux: bad --track %s\n", v.c_str());
        return 2;
      }
      o->tracks.push_back(t);
    } else if (a == "--listen") {
      uint32_t port = 0;
      if (!value(&v) || !ParseUnsigned(v, 65535, &port)) {
        fprintf(stderr, "rtp_demux: bad --listen %s\n", v.c_str());
        return 2;
      }
      o->listen = true;
      o->port = static_cast<int>(port);
    } else if (a == "--seconds") {
      // atof gives 0 for text that is no number, so this one test refuses both that and a limit
      // that is not positive.
      if (!value(&v) || (o->seconds = atof(v.c_str())) <= 0) {
        fprintf(stderr, "rtp_demux: bad --seconds %s\n", v.c_str());
        return 2;
      }
    } else if (a == "--packet-mode") {
      o->packet_mode = true;
    } else if (a == "--out" || a == "-o") {
      if (!value(&o->out)) return 2;
    } else if (a == "--jpeg-dir") {
      if (!value(&o->jpeg_dir)) return 2;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "rtp_demux: unknown option %s\n", a.c_str());
      return 2;
    } else if (o->dump.empty()) {
      // A lone "-" ends up here too, as the option test above lets it through.
      o->dump = a;
    } else {
      fprintf(stderr, "rtp_demux: more than one input\n");
      return 2;
    }
  }
  // The last comparison holds when both inputs were given or neither was. Open fills p.tracks
  // without a check of its own and relies on the track limit here.
  if (o->tracks.empty() || o->tracks.size() > RTP_DEMUX_MAX_TRACKS ||
      o->listen == !o->dump.empty()) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

// 0 means there is no probe for the codec; OnFrame then prints "-" for type and size.
uint32_t ProbeCodec(uint32_t codec) {
  switch (codec) {
    case RTP_CODEC_H264:
      return VIDEO_CODEC_H264;
    case RTP_CODEC_H265:
      return VIDEO_CODEC_H265;
    case RTP_CODEC_JPEG:
      return VIDEO_CODEC_MJPEG;
    case RTP_CODEC_MP2V:
      return VIDEO_CODEC_MPEG2;
    case RTP_CODEC_MP4V:
      return VIDEO_CODEC_MPEG4;
    case RTP_CODEC_SVAC:
      return VIDEO_CODEC_SVAC;
    default:
      return 0;
  }
}

const char* TypeName(uint16_t type) {
  switch (type) {
    case VIDEO_FRAME_TYPE_I:
      return "I";
    case VIDEO_FRAME_TYPE_P:
      return "P";
    case VIDEO_FRAME_TYPE_B:
      return "B";
    default:
      return "-";
  }
}

// Apart from the three codecs named here, the value is read as four characters, highest byte
// first, without spaces: 0x41424320 would print as ABC.
std::string CodecName(uint32_t codec) {
  if (codec == RTP_CODEC_AAC) return "AAC";
  if (codec == RTP_CODEC_AAC_RAW) return "AAC-RAW";
  if (codec == RTP_CODEC_PRIVATE) return "PRIVATE";
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(codec >> shift);
    if (c != ' ') name += c;
  }
  return name;
}

// Ties the engine to the assembler: Feed runs the engine, whose callback reaches OnPayload, which
// adds to the assembler, which hands finished frames to OnFrame. Both callbacks hold this, so the
// object must stay where it was built; its destructor and unique_ptr member rule out copies and
// moves. Open must succeed before the first Feed.
class Session {
 public:
  explicit Session(const Options& o)
      : o_(o), assembler_([this](const AssembledFrame& f) { OnFrame(f); }) {}

  ~Session() {
    if (out_ != nullptr) fclose(out_);
  }

  bool Open() {
    RTP_DEMUX_PARAM p{};
    // The lambda captures nothing, so it converts to a plain function pointer; the session comes
    // back through user.
    p.callback = [](RTP_DEMUX_OUTPUT* out, void* user) {
      static_cast<Session*>(user)->OnPayload(*out);
    };
    p.user = this;
    for (const TrackSpec& t : o_.tracks) {
      p.tracks[p.track_count++] = {t.codec, t.payload_type};
    }
    p.packet_mode = o_.packet_mode ? 1 : 0;
    // The engine allocates through the caller: this call fills in memory_size from the tracks and
    // mode set above, so those must be complete first.
    if (RTPDemux_GetMemSize(&p) != 0) return false;
    // Whole 64-bit words keep the block aligned to 8 bytes, and the size is rounded up: 20 bytes
    // become 3 words.
    memory_.reset(new uint64_t[(p.memory_size + 7) / 8]);
    p.memory = memory_.get();
    if (RTPDemux_Create(&p, &engine_) != 0) return false;
    if (!o_.out.empty()) {
      out_ = fopen(o_.out.c_str(), "wb");
      if (out_ == nullptr) {
        fprintf(stderr, "rtp_demux: cannot write %s: %s\n", o_.out.c_str(), strerror(errno));
        return false;
      }
    }
    return true;
  }

  // One packet (packet mode) or a run of records.
  void Feed(uint8_t* data, uint32_t length) {
    RTP_DEMUX_PROCESS proc{};
    proc.data = data;
    proc.length = length;
    // These three counters count calls, not packets, and one call may raise several of them. In
    // record mode a whole dump is a single call.
    if (RTPDemux_Process(&proc, engine_) != RTP_DEMUX_OK) ++damaged_calls_;
    if (proc.error_flags & RTP_DEMUX_ERR_SEQUENCE) ++losses_;
    if (proc.error_flags & (RTP_DEMUX_ERR_MALFORMED | RTP_DEMUX_ERR_LENGTH)) ++malformed_;
    if (proc.remaining != 0) truncated_ += proc.remaining;
  }

  // A datagram as it came from the network.
  void FeedPacket(const uint8_t* packet, uint32_t length) {
    ++packets_;
    if (o_.packet_mode) {
      scratch_.assign(packet, packet + length);
    } else {
      // Builds the same record a dump holds, so the engine sees one format from both inputs: a
      // 172-byte packet becomes 176 bytes, its length first in host order.
      scratch_.resize(4 + static_cast<size_t>(length));
      memcpy(scratch_.data(), &length, 4);
      memcpy(scratch_.data() + 4, packet, length);
    }
    Feed(scratch_.data(), static_cast<uint32_t>(scratch_.size()));
  }

  // Call it after the last Feed and before Summary, so that frames released by the flush are still
  // written and counted.
  void Finish() { assembler_.Flush(); }

  int Summary() const {
    if (!o_.quiet) {
      fprintf(stderr,
              "rtp_demux: %llu packets, %llu frames (%llu dropped packets), %llu losses, %llu "
              "malformed, %llu unread bytes\n",
              static_cast<unsigned long long>(packets_),
              static_cast<unsigned long long>(assembler_.frames()),
              static_cast<unsigned long long>(assembler_.dropped_packets()),
              static_cast<unsigned long long>(losses_), static_cast<unsigned long long>(malformed_),
              static_cast<unsigned long long>(truncated_));
    }
    // The status does not depend on --quiet. losses_ and malformed_ are only printed; such a call
    // affects the status when it also returned something other than RTP_DEMUX_OK.
    return (damaged_calls_ || refused_ || truncated_ || write_failed_) ? 1 : 0;
  }

  uint64_t packets() const { return packets_; }
  // For RunDump's record mode, where Feed gets many packets at once and FeedPacket, which counts
  // them singly, is not used.
  void CountPackets(uint64_t n) { packets_ += n; }
  uint64_t frames() const { return assembler_.frames(); }

 private:
  void OnPayload(const RTP_DEMUX_OUTPUT& out) {
    if (!assembler_.Add(out)) ++refused_;
  }

  // Prints the frame's line, then writes the frame to --out and to the JPEG folder where they
  // apply. A failed write only sets write_failed_, so demuxing goes on and the exit code tells of
  // it.
  void OnFrame(const AssembledFrame& f) {
    const TrackSpec& first = o_.tracks[0];
    std::string type = "-";
    std::string size = "-";
    const uint32_t probe = ProbeCodec(f.codec);
    if (f.media == MediaClass::kVideo && probe != 0) {
      // Zeroed first, so a width the probe did not fill in stays 0 and the size prints as "-".
      raw::VIDEO_CODEC_INFO info{};
      if (raw::GetVideoCodecInfoFast(probe, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                     &info) == 0) {
        type = TypeName(info.frame_type);
      }
      if (info.width != 0) size = std::to_string(info.width) + "x" + std::to_string(info.height);
    }
    if (!o_.quiet) {
      printf("%s ts=%u bytes=%zu type=%s size=%s lost=%d\n", CodecName(f.codec).c_str(),
             f.timestamp, f.data.size(), type.c_str(), size.c_str(), f.discontinuity ? 1 : 0);
    }
    // Frames are picked by the codec of the first track, not by payload type.
    if (out_ != nullptr && f.codec == first.codec) {
      // Each AAC frame gets its own 7-byte ADTS header, built from its size and the rate and
      // channels of --track.
      if (f.codec == RTP_CODEC_AAC && first.sample_rate != 0) {
        uint8_t adts[7];
        qv::rtp_demux::WriteAdtsHeader(adts, static_cast<uint32_t>(f.data.size()),
                                       first.sample_rate, first.channels);
        if (fwrite(adts, 1, 7, out_) != 7) write_failed_ = true;
      }
      if (fwrite(f.data.data(), 1, f.data.size(), out_) != f.data.size()) write_failed_ = true;
    }
    if (!o_.jpeg_dir.empty() && f.codec == RTP_CODEC_JPEG) {
      char name[32];
      // Numbers start at 00000 and go up even when the file cannot be written.
      snprintf(name, sizeof(name), "/frame_%05u.jpg", jpeg_count_++);
      FILE* j = fopen((o_.jpeg_dir + name).c_str(), "wb");
      if (j == nullptr || fwrite(f.data.data(), 1, f.data.size(), j) != f.data.size()) {
        write_failed_ = true;
      }
      if (j != nullptr) fclose(j);
    }
  }

  // A reference, so the Options must outlive the session; main declares them in that order.
  const Options& o_;
  std::unique_ptr<uint64_t[]> memory_;
  void* engine_ = nullptr;
  RtpFrameAssembler assembler_;
  FILE* out_ = nullptr;
  std::vector<uint8_t> scratch_;
  uint64_t packets_ = 0;
  uint64_t damaged_calls_ = 0;
  uint64_t losses_ = 0;
  uint64_t malformed_ = 0;
  uint64_t refused_ = 0;
  // Bytes the engine left unread, summed over the calls.
  uint64_t truncated_ = 0;
  bool write_failed_ = false;
  uint32_t jpeg_count_ = 0;
};

// Returns 2 only when the input cannot be read; damage inside the dump shows in the session's
// counters instead.
int RunDump(const Options& o, Session* s) {
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput("rtp_demux", o.dump, &bytes)) return 2;
  if (o.packet_mode) {
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
      uint32_t len;
      memcpy(&len, bytes.data() + pos, 4);
      // A record that claims more than is left ends the walk. In a 30-byte dump with lengths 10
      // and 20, the first record ends at 14, and 20 exceeds the 12 bytes after the second length.
      // The loop condition keeps this subtraction from wrapping.
      if (len > bytes.size() - pos - 4) break;
      s->FeedPacket(bytes.data() + pos + 4, len);
      pos += 4 + len;
    }
    // The incomplete tail still goes to the engine, so its result enters the counters, but it is
    // not counted as a packet.
    if (pos != bytes.size()) s->Feed(bytes.data() + pos, static_cast<uint32_t>(bytes.size() - pos));
  } else if (!bytes.empty()) {
    // The engine walks the whole run of records in one call.
    size_t count = 0;
    // Walks the lengths only to count complete records; the bytes go to the engine below, tail
    // included.
    for (size_t pos = 0; bytes.size() - pos >= 4;) {
      uint32_t len;
      memcpy(&len, bytes.data() + pos, 4);
      if (len > bytes.size() - pos - 4) break;
      pos += 4 + len;
      ++count;
    }
    s->CountPackets(count);
    s->Feed(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  return 0;
}

// Seconds on the monotonic clock, so setting the system time does not disturb --seconds or the
// progress lines.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int RunListen(const Options& o, Session* s) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    fprintf(stderr, "rtp_demux: socket: %s\n", strerror(errno));
    return 2;
  }
  const int buffer = 4 << 20;
  // Asks for 4 MiB to ride out bursts. The result is ignored, as a smaller buffer still works.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  socklen_t len = sizeof(addr);
  // getsockname replaces port 0 with the one the system chose, which is printed below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fprintf(stderr, "rtp_demux: cannot listen on port %d: %s\n", o.port, strerror(errno));
    close(fd);
    return 2;
  }
  printf("listening on port %u\n", ntohs(addr.sin_port));
  // Lets a program reading through a pipe learn the port before any packet arrives.
  fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const bool show_progress = o.progress || isatty(STDERR_FILENO);
  const double start = Now();
  double next_progress = start + 1;
  // Larger than any UDP payload over IPv4, so recv does not cut a datagram short.
  std::vector<uint8_t> packet(65536);
  for (;;) {
    const bool ending = g_stop || (o.seconds > 0 && Now() - start >= o.seconds);
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout bounds how late a stop or the time limit is noticed on a quiet socket.
    // Once ending, poll no longer waits, and the loop only takes what is already queued.
    const int ready = poll(&p, 1, ending ? 0 : 100);
    if (ready > 0) {
      const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
      if (n >= 0) s->FeedPacket(packet.data(), static_cast<uint32_t>(n));
      continue;
    }
    // An interrupted poll also gets here, with ending still false; the next round then sees g_stop
    // and drains the socket before leaving.
    if (ending) break;  // the socket is drained
    if (show_progress && !o.quiet && Now() >= next_progress) {
      fprintf(stderr, "rtp_demux: %llu packets, %llu frames\n",
              static_cast<unsigned long long>(s->packets()),
              static_cast<unsigned long long>(s->frames()));
      next_progress += 1;
    }
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed < 0) return 0;
  if (parsed != 0) return parsed;
  Session s(o);
  if (!s.Open()) return 2;
  const int r = o.listen ? RunListen(o, &s) : RunDump(o, &s);
  if (r != 0) return r;
  s.Finish();
  // Puts the frame lines out ahead of the summary when both streams go to the same place.
  fflush(stdout);
  const int status = s.Summary();
  // A dump without a single frame counts as an input error, whatever Summary returned; a listening
  // run that received nothing does not.
  if (!o.listen && s.frames() == 0) {
    fprintf(stderr, "rtp_demux: no frame in %s\n", o.dump.c_str());
    return 2;
  }
  return status;
}
