// Packs an H.264, AAC or G.711 file into RTP with the session client's packer
// (CMoxSysTsm): one access unit, ADTS frame or 20 ms G.711 block per call at
// its time, each packet written as a UDP datagram to 127.0.0.1:5004 in a
// pcap file, or sent to HOST:PORT at the stream's pace.
//
//   mox_rtp_pack --codec h264 --fps 25 --in in.h264 --pcap out.pcap
//   mox_rtp_pack --codec aac --in in.aac --send 127.0.0.1:5004
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "avc_access_unit.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_sys_tsm.h"
#include "tools/common/adts_frames.h"
#include "tools/common/pcap_writer.h"
#include "tools/common/tool_io.h"

namespace {

// Reads the whole input into memory, cuts it into frames with a time in milliseconds, and passes
// them one by one to the packer. Before each frame Sink::At sets the current time, and when
// sending also sleeps until it is due; the packer then hands its packets to OnPacket, which
// forwards them to the same Sink. Frames only point into the input buffer, so that buffer has to
// stay unchanged until the last one is packed. Refused frames, damaged input and output errors are
// collected along the way and decide the exit code at the end.
constexpr char kTool[] = "mox_rtp_pack";
constexpr uint16_t kPcapPort = 5004;
constexpr unsigned kG711Block = 160;  // 20 ms at 8000 Hz
constexpr uint32_t kG711BlockMs = 20;

void Usage(FILE* to) {
  fprintf(to,
          "usage: %s --codec h264|aac|pcmu|pcma [--fps N] --in FILE (--pcap OUT | --send "
          "HOST:PORT)\n"
          "  --codec C         h264 (Annex B), aac (ADTS without CRC), pcmu or pcma (raw 8 kHz)\n"
          "  --fps N           video frame rate (default 25): access unit n is at n*1000/N ms\n"
          "  -i, --in FILE     input file (- for standard input)\n"
          "  -o, --pcap OUT    write every packet as a UDP datagram to 127.0.0.1:5004\n"
          "  --send HOST:PORT  send the packets over UDP at the stream's pace\n"
          "  --rotation DEG    video rotation written in the packets' extension (0, 90, 180, 270)\n"
          "  --level L         audio level byte of AAC packets (0: no extension)\n"
          "  --progress        a progress line each second (default on a terminal)\n"
          "  --quiet           no summary\n"
          "Exit 0 when every frame was packed, 1 when some were refused or damaged, 2 for usage\n"
          "or file errors.\n",
          kTool);
}

struct Options {
  std::string codec;
  int fps = 25;
  std::string in;
  std::string pcap;
  std::string send;
  int rotation = 0;
  unsigned level = 0;
  bool progress = false;
  bool quiet = false;
};

// Returns false on any usage error, which main answers with the usage text and exit 2. Help exits
// the process from here.
bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own increment lands on the
    // following option. It fails when the option is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      exit(0);
    } else if (a == "--codec") {
      if (!value(&o->codec)) return false;
    } else if (a == "--fps") {
      // atoi returns 0 for text that is no number, so one test refuses both that and negative
      // rates. main divides by fps and relies on it being positive.
      if (!value(&v) || (o->fps = atoi(v.c_str())) <= 0) return false;
    } else if (a == "--in" || a == "-i") {
      if (!value(&o->in)) return false;
    } else if (a == "--pcap" || a == "-o") {
      if (!value(&o->pcap)) return false;
    } else if (a == "--send") {
      if (!value(&o->send)) return false;
    } else if (a == "--rotation") {
      if (!value(&v)) return false;
      o->rotation = atoi(v.c_str());
    } else if (a == "--level") {
      if (!value(&v)) return false;
      // Keeps the low seven bits: 30 stays 30, while 130 becomes 2.
      o->level = static_cast<unsigned>(atoi(v.c_str())) & 0x7F;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      fprintf(stderr, "%s: unknown argument %s\n", kTool, a.c_str());
      return false;
    }
  }
  const bool codec_ok =
      o->codec == "h264" || o->codec == "aac" || o->codec == "pcmu" || o->codec == "pcma";
  // Comparing the two empty() results demands exactly one output: with both or neither given they
  // are equal and the arguments are refused.
  return codec_ok && !o->in.empty() && (o->pcap.empty() != o->send.empty());
}

// One frame for the packer: its bytes and its time in milliseconds.
struct Frame {
  const uint8_t* data;
  size_t length;
  uint32_t ms;
};

// Where the packets go: a pcap file stamped with each frame's time, or a UDP
// socket, written when the frame's time has come.
class Sink {
 public:
  bool OpenPcap(const std::string& path) {
    pcap_ = std::make_unique<qv::tools::PcapWriter>(path, kPcapPort);
    if (!pcap_->good()) fprintf(stderr, "%s: cannot write %s\n", kTool, path.c_str());
    return pcap_->good();
  }
  bool OpenSocket(const std::string& host_port) {
    const size_t colon = host_port.rfind(':');
    if (colon == std::string::npos) {
      fprintf(stderr, "%s: --send wants HOST:PORT\n", kTool);
      return false;
    }
    std::string host = host_port.substr(0, colon);
    // getaddrinfo wants an IPv6 address without brackets: "[::1]:5004" is split at its last colon
    // and "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // The family stays unspecified, so the name may resolve to IPv4 or IPv6; the first result is
    // used.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), host_port.c_str() + colon + 1, &hints, &found);
    if (rc != 0) {
      fprintf(stderr, "%s: %s: %s\n", kTool, host_port.c_str(), gai_strerror(rc));
      return false;
    }
    // Unconnected: a receiver that goes away (an ICMP error) fails no send.
    fd_ = socket(found->ai_family, SOCK_DGRAM, 0);
    const bool ok = fd_ >= 0;
    if (!ok) fprintf(stderr, "%s: %s: %s\n", kTool, host_port.c_str(), strerror(errno));
    // Copied before the list is freed. sockaddr_storage has room for an address of either family.
    memcpy(&to_, found->ai_addr, found->ai_addrlen);
    to_length_ = found->ai_addrlen;
    freeaddrinfo(found);
    // Time zero of the stream, taken after the name lookup so that a slow lookup does not make the
    // first frames late.
    clock_gettime(CLOCK_MONOTONIC, &start_);
    return ok;
  }
  ~Sink() {
    if (fd_ >= 0) close(fd_);
  }

  // Called before a frame's packets: a paced sink waits for its time.
  void At(uint32_t ms) {
    // Stored before the early return, because Packet stamps pcap records with it.
    now_ms_ = ms;
    if (fd_ < 0) return;
    // The due time is counted from the start, not from the previous frame, so delays do not add
    // up. With a start at 10.9 s and ms = 1250 the sums are 11 s and 1150000000 ns, which the
    // carry turns into 12.15 s.
    timespec due = start_;
    due.tv_sec += ms / 1000;
    due.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (due.tv_nsec >= 1000000000) {
      due.tv_sec += 1;
      due.tv_nsec -= 1000000000;
    }
    // An absolute deadline can be retried unchanged after a signal, and one already past returns
    // at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
  }
  void Packet(const uint8_t* data, unsigned length) {
    ++packets_;
    bytes_ += length;
    if (pcap_) {
      // Widened before the multiplication, since a 32-bit product would wrap after about 71
      // minutes of stream.
      pcap_->Add(data, length, uint64_t{now_ms_} * 1000);
    } else if (sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to_), to_length_) !=
               static_cast<ssize_t>(length)) {
      // A failed send does not stop the stream; good() reports it at the end. packets_ and bytes_
      // include such packets.
      ++send_errors_;
    }
  }
  bool good() const { return pcap_ ? pcap_->good() : send_errors_ == 0; }
  uint64_t packets() const { return packets_; }
  uint64_t bytes() const { return bytes_; }

 private:
  // Set only in pcap mode, and Packet and good() choose the output by it. At tells the modes apart
  // by fd_, which stays -1 without a socket.
  std::unique_ptr<qv::tools::PcapWriter> pcap_;
  int fd_ = -1;
  sockaddr_storage to_{};
  socklen_t to_length_ = 0;
  timespec start_{};
  uint32_t now_ms_ = 0;
  uint64_t packets_ = 0, bytes_ = 0, send_errors_ = 0;
};

// user is the Sink that main gave to the packer's constructor.
void OnPacket(unsigned char* data, unsigned length, int /*type*/, unsigned /*client*/,
              unsigned /*role*/, unsigned /*transfer*/, void* user) {
  static_cast<Sink*>(user)->Packet(data, length);
}

// The fields of the 40-byte media header (little-endian) that the packer
// reads: the magic, the video and the audio codec.
std::vector<uint8_t> MediaHeader(uint16_t audio_codec) {
  std::vector<uint8_t> h(kMoxMediaHeaderSize, 0);
  memcpy(h.data(), "IMQZ", 4);
  h[4] = 0x02;
  h[5] = 0x01;
  h[8] = 4;  // RTP
  h[10] = 0x00;
  h[11] = 0x01;  // H.264
  // Low byte first: 0x2001 is stored as 0x01, 0x20.
  h[12] = static_cast<uint8_t>(audio_codec);
  h[13] = static_cast<uint8_t>(audio_codec >> 8);
  return h;
}

// ADTS frames; a damaged or CRC-protected frame ends the walk (counted).
std::vector<Frame> AdtsFrames(const std::vector<uint8_t>& in, size_t* damaged) {
  std::vector<qv::tools::AdtsFrame> adts;
  // The splitter returns how many bytes it used, so a smaller number than the input's size means a
  // tail that is no complete frame.
  const bool whole = qv::tools::SplitAdts(in, &adts) == in.size();
  std::vector<Frame> frames;
  uint64_t samples = 0;
  for (const qv::tools::AdtsFrame& a : adts) {
    if (a.crc || a.sample_rate == 0) break;
    // The time comes from the running sample total, which keeps rounding from adding up: at 44100
    // Hz frame 5 is at 5120 * 1000 / 44100 = 116 ms, where five steps of 23 ms would give 115.
    frames.push_back(
        {in.data() + a.offset, a.length, static_cast<uint32_t>(samples * 1000 / a.sample_rate)});
    samples += 1024;
  }
  if (!whole || frames.size() != adts.size()) ++*damaged;
  return frames;
}

std::vector<Frame> G711Blocks(const std::vector<uint8_t>& in) {
  std::vector<Frame> frames;
  // The last block may be short: 400 bytes give blocks of 160, 160 and 80 at 0, 20 and 40 ms.
  // Empty input gives none.
  for (size_t at = 0; at < in.size(); at += kG711Block) {
    frames.push_back({in.data() + at, std::min<size_t>(kG711Block, in.size() - at),
                      static_cast<uint32_t>(at / kG711Block * kG711BlockMs)});
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  // Progress is on by default only when sending with a terminal on standard error. --quiet turns
  // off that default but not an explicit --progress.
  o.progress = o.progress || (!o.quiet && isatty(STDERR_FILENO) && !o.send.empty());
  // The packer's lines go nowhere; refusals are counted below.
  MoxSetLogCallBack([](char*, uint32_t, void*) -> int32_t { return 0; });
  std::vector<uint8_t> in;
  if (!qv::tools::ReadInput(kTool, o.in, &in)) return 2;
  Sink sink;
  if (!(o.pcap.empty() ? sink.OpenSocket(o.send) : sink.OpenPcap(o.pcap))) return 2;

  // h264 also ends up with 0x7111, which has no effect on its output path because no audio is fed
  // then.
  const uint16_t audio_codec = o.codec == "aac" ? 0x2001 : o.codec == "pcmu" ? 0x7110 : 0x7111;
  const std::vector<uint8_t> header = MediaHeader(audio_codec);
  // Declared after sink, so it is destroyed first and its user pointer stays valid throughout.
  CMoxSysTsm tsm(&sink);
  tsm.Init(header.data(), static_cast<unsigned>(header.size()), 2, &OnPacket, kMoxStreamRoleMain,
           0);

  size_t damaged = 0, refused = 0, frames = 0;
  time_t last_progress = time(nullptr);
  // Called after each frame but prints at most once per clock second, as time() counts whole
  // seconds.
  auto progress = [&](uint32_t ms) {
    if (!o.progress || time(nullptr) == last_progress) return;
    last_progress = time(nullptr);
    fprintf(stderr, "%s: %zu frames, %llu packets, %.1f s\n", kTool, frames,
            static_cast<unsigned long long>(sink.packets()), ms / 1000.0);
  };
  if (o.codec == "h264") {
    qv::AvcAccessUnitSplitter splitter;
    splitter.Push(in.data(), in.size());
    splitter.Finish();
    qv::AvcAccessUnit unit;
    while (splitter.Next(&unit)) {
      // Computed from the frame number: at 30 fps the times are 0, 33, 66, 100, where adding 33
      // each time would drift.
      const uint32_t ms = static_cast<uint32_t>(uint64_t{frames} * 1000 / o.fps);
      sink.At(ms);
      SMoxInputVideoData video{};
      video.m_eStreamType = MOX_CLIENT_STREAM_VIDEO;
      video.m_pData = unit.bytes.data();
      video.m_uLength = static_cast<uint32_t>(unit.bytes.size());
      video.m_uTimeStamp = ms;
      video.m_iRotation = o.rotation;
      // A refused frame still advances the count, so the frames after it keep their times.
      if (tsm.InputVideoData(video) != 0) ++refused;
      ++frames;
      progress(ms);
    }
  } else {
    const std::vector<Frame> audio = o.codec == "aac" ? AdtsFrames(in, &damaged) : G711Blocks(in);
    for (const Frame& f : audio) {
      sink.At(f.ms);
      SMoxInputAudioData a{};
      a.m_eStreamType = MOX_CLIENT_STREAM_AUDIO;
      a.m_pData = const_cast<uint8_t*>(f.data);
      a.m_uLength = static_cast<uint32_t>(f.length);
      a.m_uTimeStamp = f.ms;
      a.m_uAudioLevel = o.level;
      if (tsm.InputData(a) != 0) ++refused;
      ++frames;
      progress(f.ms);
    }
  }
  // Output errors take precedence: the exit is 2 even if frames were also refused.
  if (!sink.good()) {
    fprintf(stderr, "%s: writing the packets failed\n", kTool);
    return 2;
  }
  if (!o.quiet) {
    fprintf(stderr, "%s: %zu frames, %llu packets, %llu bytes, %zu refused%s\n", kTool, frames,
            static_cast<unsigned long long>(sink.packets()),
            static_cast<unsigned long long>(sink.bytes()), refused,
            damaged ? ", the input ends in damaged data" : "");
  }
  return refused || damaged ? 1 : 0;
}
