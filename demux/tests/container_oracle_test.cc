// The container engines on what ffmpeg writes and sends, judged by ffmpeg
// and ffprobe: TS and ASF payloads per stream are the streams ffmpeg copies
// out; an RTMP publisher's chunk stream comes out as the published pictures
// and sound; JT/T 1078 packets of our own packetizer carry an x264 stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qv_testing/judge.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "asf_demux.h"
#include "codec_parse_driver.h"
#include "demux_oracle_util.h"
#include "diza_harness.h"
#include "jt1078_builder.h"
#include "mpeg2_demux.h"
#include "rtmp_demux.h"
#include "rtp_jt_demux.h"

// Checks four demux engines against ffmpeg: each test makes a stream, runs it through an engine
// and compares the gathered bytes with ffmpeg's own copy of the stream or with hashes of the
// decoded pictures. Setup runs in a fixed order: fill the param, ask for the memory size, attach
// the memory, create, process. The TS and JT engines deliver through a callback and take the whole
// input in one call, while the ASF and RTMP engines hand back an output per call and the test
// moves on by the bytes used. The RTMP bytes come from a live publish, recorded by a relay thread
// that must be joined before they are read.
extern char** environ;

namespace {

using namespace qv::demux::testing;

// What ffmpeg copies out of a file for one stream, as raw packet bytes.
Bytes CopyOut(const std::string& input, const std::string& map) {
  // Hashing input and map together gives the video and the audio copy of one file separate output
  // files.
  const std::string out =
      FixturePath("copy_" + std::to_string(std::hash<std::string>()(input + map)));
  // The data muxer writes packet payloads back to back with no framing, so the file can be
  // compared directly with payloads an engine delivered one after another.
  RunCommand("ffmpeg -nostdin -loglevel error -y " + input + " -map " + map + " -c copy -f data '" +
             out + "'");
  return ReadBytes(out);
}

// The list stops at the first packet that lacks the key, so two columns pair up by index only if
// every packet carries both keys.
std::vector<std::string> Column(const std::map<std::string, std::string>& flat,
                                const std::string& key) {
  return FlatColumn(flat, "packets.packet", key);
}

struct TsRun {
  std::map<uint32_t, Bytes> payloads;  // by PID
  // In 45 kHz units, taken from the first payload delivered for the PID; with B-frames that need
  // not be the smallest.
  std::map<uint32_t, uint32_t> first_pts;
  int32_t result = 0;
  uint32_t flags = 0;
  uint32_t remaining = 0;
};

// Runs the whole stream through a new engine in a single Process call. The callback writes into
// the result through p.user, so that object has to live until Process returns.
TsRun DemuxTs(Bytes ts) {
  TsRun run;
  MPEG2_DEMUX_PARAM p{};
  p.system_type = MPEG2_SYSTEM_TS;
  p.max_streams = 8;
  // A lambda without captures converts to the plain function pointer the param takes; that is why
  // the state travels through the user pointer.
  p.callback = [](MPEG2_DEMUX_OUTPUT* o, void* user) {
    TsRun* r = static_cast<TsRun*>(user);
    Bytes& b = r->payloads[o->stream_id];
    b.insert(b.end(), o->payload, o->payload + o->payload_length);
    if (!r->first_pts.count(o->stream_id)) r->first_pts[o->stream_id] = o->pts;
  };
  p.user = &run;
  EXPECT_EQ(MPEG2Demux_GetMemSize(&p), 0);
  // Counting in 64-bit words rounds the size up and gives 8-byte alignment: a size of 100 becomes
  // 13 words, or 104 bytes.
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  EXPECT_EQ(MPEG2Demux_Create(&p, &h), 0);
  MPEG2_DEMUX_PROCESS proc{};
  proc.data = ts.data();
  proc.length = static_cast<uint32_t>(ts.size());
  run.result = MPEG2Demux_Process(&proc, h);
  run.flags = proc.error_flags;
  run.remaining = proc.remaining;
  return run;
}

class ContainerOracle : public ::testing::Test {
 protected:
  // Runs before each test, because all of them call ffmpeg and all but the JT/T 1078 one call
  // ffprobe too.
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
};

// The PIDs are fixed through ffmpeg's options so the expected keys are known in advance: streams
// are numbered upwards from the start PID, video first, so 0x120 is video and 0x121 audio.
TEST_F(ContainerOracle, TransportStreamsPerPid) {
  const struct {
    const char* name;
    const char* options;
    uint32_t pmt_pid, video_pid, audio_pid;
  } cases[] = {
      {"h264_aac.ts",
       "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.6 "
       "-c:v libx264 -preset veryfast -x264-params bframes=2 -c:a aac "
       "-mpegts_pmt_start_pid 0x62 -mpegts_start_pid 0x120",
       0x62, 0x120, 0x121},
      {"h265_mp2.ts",
       "-f lavfi -i testsrc2=size=64x64:rate=25 -f lavfi -i sine=sample_rate=32000 -t 0.4 "
       "-c:v libx265 -x265-params log-level=error -c:a mp2 "
       "-mpegts_pmt_start_pid 0x300 -mpegts_start_pid 0x400",
       0x300, 0x400, 0x401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& ts = Fixture(
        c.name, std::string("ffmpeg -nostdin -loglevel error -y ") + c.options + " -f mpegts OUT");
    ASSERT_FALSE(ts.empty());
    const std::string input = std::string("-i '") + FixturePath(c.name) + "'";
    const TsRun run = DemuxTs(ts);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.flags, 0u);
    EXPECT_EQ(run.remaining, 0u);
    // Using at() makes a PID that never delivered anything throw and fail the test, where
    // operator[] would quietly add an empty entry.
    EXPECT_EQ(run.payloads.at(c.video_pid), CopyOut(input, "0:v"));
    EXPECT_EQ(run.payloads.at(c.audio_pid), CopyOut(input, "0:a"));
    const auto probe = FfprobeFlat("-show_entries packet=stream_index,pts " + input);
    const std::vector<std::string> streams = Column(probe, "stream_index");
    const std::vector<std::string> pts = Column(probe, "pts");
    std::map<std::string, uint64_t> first;
    // Keeps the first pts in file order for each stream index, the same choice the callback makes,
    // so both sides name the same packet.
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!first.count(streams[i])) first[streams[i]] = std::stoull(pts[i]);
    }
    // The engine counts 45 kHz: the 33-bit value without its lowest bit.
    EXPECT_EQ(2ull * run.first_pts.at(c.video_pid), first.at("0") & ~1ull);
    // A pts of 126001 reaches the engine's output as 63000, which doubles to 126000, the same as
    // 126001 with its lowest bit cleared. The 2ull matters because doubling a 32-bit value can
    // need 33 bits.
    EXPECT_EQ(2ull * run.first_pts.at(c.audio_pid), first.at("1") & ~1ull);

    // Destroyed sync bytes: the walk resynchronises and reaches the end.
    Bytes broken = ts;
    // The first hit is packet 7 at byte 1316, then every ninth packet after it, so the start of
    // the stream, where ffmpeg writes its first tables, stays whole.
    for (size_t at = 188 * 7; at < broken.size(); at += 188 * 9) broken[at] = 0x00;
    const TsRun resynced = DemuxTs(broken);
    // Damage turns the result from 0 into 1 but does not stop the walk, as the checks on the
    // remainder and the audio size show.
    EXPECT_EQ(resynced.result, 1);
    // Masked, since lost packets may raise other flags besides this one.
    EXPECT_EQ(resynced.flags & MPEG2_DEMUX_ERR_SYNC, MPEG2_DEMUX_ERR_SYNC);
    EXPECT_LT(resynced.remaining, 188u);
    // One packet in nine is hit, so about 8/9 of the sound could survive; 3/4 leaves room for data
    // lost while the engine finds its place again.
    EXPECT_GT(resynced.payloads.at(c.audio_pid).size(),
              run.payloads.at(c.audio_pid).size() * 3 / 4);
  }
}

// Pulls payloads one call at a time and rebuilds media objects from them, since an object may be
// split over several payloads while ffprobe counts whole packets.
TEST_F(ContainerOracle, AsfPayloadsPerStream) {
  const Bytes& asf = Fixture(
      "h264_alaw.asf",
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i "
      "sine=sample_rate=8000 -t 0.8 -c:v libx264 -preset veryfast -x264-params keyint=6 "
      "-c:a pcm_alaw -ac 1 -f asf OUT");
  ASSERT_FALSE(asf.empty());
  const std::string input = "-i '" + FixturePath("h264_alaw.asf") + "'";
  alignas(8) uint8_t memory[ASF_DEMUX_INSTANCE_SIZE];
  ASF_DEMUX_PARAM p{};
  p.mode = 1;
  ASSERT_EQ(ASFDemux_GetMemSize(&p), 0);
  p.memory = memory;
  void* h = nullptr;
  ASSERT_EQ(ASFDemux_Create(&p, &h), 0);
  Bytes video;
  Bytes audio;
  std::vector<bool> video_keys;  // per media object
  ASF_DEMUX_OUTPUT last_video{};
  ASF_DEMUX_OUTPUT last_audio{};
  // Bytes still missing from the current video object; zero means the next video payload opens a
  // new one. An object of 3000 bytes in payloads of 1400, 1400 and 200 leaves 1600, 200 and then
  // 0, and adds one key flag.
  size_t object_left = 0;
  size_t pos = 0;
  int32_t r = 0;
  // The bound ends the test if calls keep succeeding without using any input. The normal way out
  // is a nonzero result, which is checked after the loop.
  for (int guard = 0; guard < 100000; ++guard) {
    ASF_DEMUX_PROCESS proc{};
    proc.data = asf.data() + pos;
    proc.length = static_cast<uint32_t>(asf.size() - pos);
    r = ASFDemux_Process(&proc, h);
    if (r != 0) break;
    if (proc.output != nullptr) {
      const ASF_DEMUX_OUTPUT& o = *proc.output;
      if (o.kind == ASF_KIND_VIDEO || o.kind == ASF_KIND_VIDEO_KEY) {
        if (object_left == 0) {
          video_keys.push_back(o.kind == ASF_KIND_VIDEO_KEY);
          object_left = o.object_size;
        }
        // The minimum keeps the unsigned counter from wrapping below zero if a payload is longer
        // than what the object has left.
        object_left -= std::min<size_t>(object_left, o.payload_length);
        video.insert(video.end(), o.payload, o.payload + o.payload_length);
        // Copied by value because the process struct is new in each round and the format fields
        // are read only after the loop.
        last_video = o;
      } else if (o.kind == ASF_KIND_AUDIO) {
        audio.insert(audio.end(), o.payload, o.payload + o.payload_length);
        last_audio = o;
      }
    }
    pos += proc.length - proc.remaining;
  }
  EXPECT_EQ(r, static_cast<int32_t>(ASF_DEMUX_END));
  EXPECT_EQ(video, CopyOut(input, "0:v"));
  EXPECT_EQ(audio, CopyOut(input, "0:a"));
  // One call asks for two sections, whose keys stay apart by prefix: packets.packet.N for the
  // flags and streams.stream.0 for the size.
  const auto probe = FfprobeFlat(
      "-select_streams v -show_entries packet=flags:stream=width,"
      "height " +
      input);
  std::vector<bool> keys;
  // ffprobe writes the flags as letters with K in front for a key packet, so the first character
  // decides.
  for (const std::string& f : Column(probe, "flags")) keys.push_back(f[0] == 'K');
  EXPECT_EQ(video_keys, keys);
  EXPECT_EQ(last_video.video.codec, 0x100u);
  EXPECT_EQ(last_video.video.width, std::stoul(probe.at("streams.stream.0.width")));
  EXPECT_EQ(last_video.video.height, std::stoul(probe.at("streams.stream.0.height")));
  EXPECT_EQ(last_audio.audio.codec, 0x7111u);
  EXPECT_EQ(last_audio.audio.stream_type, 0x90u);
  EXPECT_EQ(last_audio.audio.sample_rate, 8000u);
  EXPECT_EQ(last_audio.audio.channels, 1u);
  // 8000 samples a second, 8 bits each, on one channel.
  EXPECT_EQ(last_audio.audio.bit_rate, 64000u);
}

// A TCP relay between a publisher and a listener that keeps what the
// publisher sent.
class Relay {
 public:
  // The socket is already listening when the constructor returns, so a publisher may connect
  // before the thread gets to accept; the kernel holds the connection in the backlog.
  Relay() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is still zero, which lets the kernel choose a free one; getsockname then
    // reads back the choice.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 1);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The join comes first because the thread uses the listening socket, and because destroying a
  // joinable std::thread ends the program. It also covers a test that leaves early on a failed
  // assertion.
  ~Relay() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

  // Accepts the publisher, connects to the listener (retrying until it is
  // up, within the deadline) and forwards both ways until both close.
  void Start(uint16_t listener_port) {
    thread_ = std::thread([this, listener_port] { Run(listener_port); });
  }
  // The joinable check lets the destructor follow an explicit Join without joining twice.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Read this only after Join: the thread appends to the buffer without a lock.
  const Bytes& upstream() const { return upstream_; }

 private:
  void Run(uint16_t listener_port) {
    // Set before the wait for the publisher, so time spent waiting is taken from what connecting
    // and forwarding have left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd accept_poll{listen_fd_, POLLIN, 0};
    // Leaving here keeps the recording empty, which the test notices by its size.
    if (poll(&accept_poll, 1, 60000) <= 0) return;
    const int client = accept(listen_fd_, nullptr, nullptr);
    int server = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each attempt gets a fresh socket, because one whose connect failed cannot be relied on for
      // another try. Resetting it to -1 lets the check after the loop tell failure from success.
      server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(listener_port);
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
      close(server);
      server = -1;
      // The listener is still starting: try again shortly.
      poll(nullptr, 0, 20);
    }
    // Closing the publisher's side ends its connection, so the publishing command does not wait
    // for a peer that will not answer.
    if (server < 0) {
      close(client);
      return;
    }
    uint8_t buf[65536];
    bool client_open = true;
    bool server_open = true;
    while ((client_open || server_open) && std::chrono::steady_clock::now() < deadline) {
      // poll ignores negative descriptors, so a side that has finished no longer wakes the loop
      // while the other one drains.
      pollfd fds[2] = {{client_open ? client : -1, POLLIN, 0},
                       {server_open ? server : -1, POLLIN, 0}};
      // The one-second timeout brings the loop back to its deadline check even when both sides are
      // silent.
      if (poll(fds, 2, 1000) <= 0) continue;
      // Hang-up and error count as readable too: the read then returns zero or less and marks the
      // side closed, where ignoring them would leave the loop spinning.
      if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(client, buf, sizeof(buf));
        if (n <= 0) {
          client_open = false;
          // A half close passes the end of the stream on while the listener's replies can still
          // come back.
          shutdown(server, SHUT_WR);
        } else {
          upstream_.insert(upstream_.end(), buf, buf + n);
          // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
          // would kill the test program.
          if (send(server, buf, n, MSG_NOSIGNAL) != n) client_open = false;
        }
      }
      if (server_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(server, buf, sizeof(buf));
        if (n <= 0) {
          server_open = false;
          shutdown(client, SHUT_WR);
        } else if (send(client, buf, n, MSG_NOSIGNAL) != n) {
          server_open = false;
        }
      }
    }
    close(client);
    close(server);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  Bytes upstream_;
};

// Binds to port zero, reads the number the kernel chose and closes the socket, so that the
// listener process can bind that number itself.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns the shell's process id, or -1 if it could not start. A signal sent to that id reaches
// the program itself only if the command begins with exec, and the caller has to reap the child.
pid_t Spawn(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  return pid;
}

// Publishes an FLV file through the relay to a listening ffmpeg, then feeds the recorded publisher
// bytes first to the RTMP engine and then to the demux handle. Both must give the file's pictures
// and sound.
TEST_F(ContainerOracle, RtmpPublisherChunkStream) {
  ASSERT_FALSE(Fixture("publish.flv",
                       "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                       "testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=44100 -t 0.6 "
                       "-c:v libx264 -preset veryfast -x264-params bframes=2:keyint=6 -c:a aac "
                       "-f flv OUT")
                   .empty());
  const std::string flv = FixturePath("publish.flv");
  const uint16_t listener_port = FreePort();
  Relay relay;
  relay.Start(listener_port);
  const pid_t listener =
      Spawn("exec ffmpeg -nostdin -loglevel error -y -listen 1 -i rtmp://127.0.0.1:" +
            std::to_string(listener_port) + "/live/x -c copy -f flv '" +
            FixturePath("received.flv") + "' 2>/dev/null");
  ASSERT_GT(listener, 0);
  // Blocks until the publisher ends. It may start before the listener is up, because the relay
  // holds its connection until its own connect succeeds.
  const int published =
      RunCommand("ffmpeg -nostdin -loglevel error -i '" + flv +
                 "' -c copy -f flv rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/x");
  relay.Join();
  // The listener ends with its publisher; ask it to otherwise.
  int status = 0;
  // Waits up to 500 times 20 ms, ten seconds, for the listener to leave by itself.
  for (int i = 0; i < 500 && waitpid(listener, &status, WNOHANG) == 0; ++i) {
    poll(nullptr, 0, 20);
  }
  // Zero means the child is still running. If the loop has already reaped it, waitpid returns -1
  // here and no signal is sent.
  if (waitpid(listener, &status, WNOHANG) == 0) {
    kill(listener, SIGTERM);
    waitpid(listener, &status, 0);
  }
  // Checked only after the listener is reaped, so a failed publish leaves no process behind.
  ASSERT_EQ(published, 0);
  const Bytes& up = relay.upstream();
  // The client's handshake is 1 version byte and two blocks of 1536 bytes, 3073 in all; the chunk
  // stream starts right behind it.
  ASSERT_GT(up.size(), 3073u + 100u);

  // Past the handshake, through the engine with ffmpeg's chunk size.
  RTMP_DEMUX_PARAM p{};
  p.chunk_size = 128;
  ASSERT_EQ(RTMPDemux_GetMemSize(&p), 0);
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  ASSERT_EQ(RTMPDemux_Create(&p, &h), 0);
  Bytes video;
  Bytes audio;
  std::vector<uint32_t> video_times;
  std::vector<bool> video_keys;
  size_t pos = 3073;
  int refused = 0;
  for (int guard = 0; guard < 100000 && pos < up.size(); ++guard) {
    RTMP_DEMUX_PROCESS proc{};
    proc.data = up.data() + pos;
    proc.length = static_cast<uint32_t>(up.size() - pos);
    const int32_t r = RTMPDemux_Process(&proc, h);
    if (r == static_cast<int32_t>(RTMP_DEMUX_E_STRUCTURE)) ++refused;
    if (proc.output != nullptr) {
      const RTMPDEMUX_OUTPUT& o = *proc.output;
      if (o.data_type == RTMP_DATA_VIDEO) {
        video.insert(video.end(), o.data, o.data + o.length);
        // Parameter sets go into the byte stream, as the decoder needs them, but get no time or
        // key entry, because ffprobe lists only the picture packets.
        if (o.video_frame_type != RTMP_FRAME_PARAMETER_SETS) {
          video_times.push_back(o.timestamp);
          video_keys.push_back(o.video_frame_type == RTMP_FRAME_KEY);
        }
      } else if (o.data_type == RTMP_DATA_AUDIO) {
        EXPECT_EQ(o.audio_sample_rate, 44100u);
        audio.insert(audio.end(), o.data + 7, o.data + o.length);  // behind our ADTS header
      }
    }
    const size_t used = proc.length - proc.remaining;
    // A refused message whose bytes were used is simply passed over; the loop stops only when a
    // call fails and uses nothing.
    if (used == 0 && r != 0) break;
    pos += used;
  }
  EXPECT_GT(refused, 0);  // commands and metadata
  const std::string annexb = FixturePath("rtmp_video.h264");
  WriteBytes(annexb, video);
  // Decoded pictures are compared because FLV stores length-prefixed units and keeps the parameter
  // sets apart, so the bytes differ from this stream even when the video is the same.
  EXPECT_EQ(FrameMd5("-i '" + annexb + "'"), FrameMd5("-i '" + flv + "' -map 0:v"));
  EXPECT_EQ(audio, CopyOut("-i '" + flv + "'", "0:a"));
  const auto probe =
      FfprobeFlat("-select_streams v -show_entries packet=dts,flags -i '" + flv + "'");
  std::vector<uint32_t> dts;
  std::vector<bool> keys;
  const std::vector<std::string> flags = Column(probe, "flags");
  // RTMP stamps messages with decode time, so dts is the match; with B-frames the pts would
  // differ.
  for (const std::string& d : Column(probe, "dts")) dts.push_back(std::stoul(d));
  for (const std::string& f : flags) keys.push_back(f[0] == 'K');
  EXPECT_EQ(video_times, dts);
  EXPECT_EQ(video_keys, keys);

  // The demux handle on the same chunk stream: pictures behind their
  // parameter sets decode as the FLV's video; AAC frames are its packets.
  DIZA_PARAM param{};
  param.system_format = DIZA_SYSTEM_RTMP;
  param.count = 128;
  const DemuxRun handle = RunHandle(param, Bytes(up.begin() + 3073, up.end()), {5, 3000});
  // The commands and metadata that the bare engine refused above must not show up as errors of the
  // handle.
  EXPECT_TRUE(handle.errors.empty()) << ::testing::PrintToString(handle.errors);
  Bytes pictures;
  Bytes sound;
  for (const DemuxedFrame& f : handle.frames) {
    if (f.media_type == DIZA_CODEC_H264)
      pictures.insert(pictures.end(), f.data.begin(), f.data.end());
    if (f.media_type == DIZA_CODEC_AAC) sound.insert(sound.end(), f.data.begin() + 7, f.data.end());
  }
  const std::string ours = FixturePath("rtmp_handle.h264");
  WriteBytes(ours, pictures);
  EXPECT_EQ(FrameMd5("-i '" + ours + "'"), FrameMd5("-i '" + flv + "' -map 0:v"));
  EXPECT_EQ(sound, CopyOut("-i '" + flv + "'", "0:a"));
}

// Sends ten frames through our packetizer and back for each edition, once complete and once with a
// packet missing.
TEST_F(ContainerOracle, Jt1078CarriesX264InBothEditions) {
  const Bytes& h264 =
      Fixture("jt1078.h264",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
              "-frames:v 10 -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=5 "
              "-f h264 OUT");
  ASSERT_FALSE(h264.empty());
  const std::vector<ParsedFrame> frames = ParseStream(0x100, h264);
  ASSERT_EQ(frames.size(), 10u);
  for (bool v2019 : {false, true}) {
    SCOPED_TRACE(v2019 ? "2019" : "2016");
    std::vector<Bytes> packets;
    uint32_t seq = 65530;  // through the wrap
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint32_t type = frames[i].type == 0x1001 ? 0 : frames[i].type == 0x1003 ? 1 : 2;
      const Bytes frame(h264.begin() + frames[i].offset,
                        h264.begin() + frames[i].offset + frames[i].length);
      // Payload type 98 has to match the one the demuxer is given below. The time steps by 40 ms,
      // one frame at 25 per second, and seq is passed by pointer so that numbering runs on from
      // frame to frame.
      const std::vector<Bytes> cut = JtFrame(frame, 98, type, 40 * i, &seq, v2019, 300);
      packets.insert(packets.end(), cut.begin(), cut.end());
    }
    // Six packets use up 65530 to 65535, so more than twenty are sure to cross the wrap.
    ASSERT_GT(packets.size(), 20u);
    struct Sink {
      Bytes bytes;
      std::vector<uint32_t> losses;
    };
    // Builds a new demuxer for each run, so the sequence state of the complete run cannot cause or
    // hide a loss in the one with the gap.
    auto run = [&](const std::vector<Bytes>& input) {
      Sink sink;
      RTPJT_DEMUX_PARAM p{};
      p.payload_types[0] = 98;
      p.payload_type_count = 1;
      p.variant_2019 = v2019 ? 1 : 0;
      p.callback = [](RTPJT_DEMUX_OUTPUT* o, void* user) {
        Sink* s = static_cast<Sink*>(user);
        s->bytes.insert(s->bytes.end(), o->payload, o->payload + o->payload_length);
        s->losses.push_back(o->loss);
      };
      p.user = &sink;
      RTPJTDemux_GetMemSize(&p);
      std::vector<uint64_t> memory((p.memory_size + 7) / 8);
      p.memory = memory.data();
      void* h = nullptr;
      RTPJTDemux_Create(&p, &h);
      const Bytes run_bytes = LengthPrefixed(input);
      RTPJT_DEMUX_PROCESS proc{};
      proc.data = run_bytes.data();
      proc.length = static_cast<uint32_t>(run_bytes.size());
      RTPJTDemux_Process(&proc, h);
      EXPECT_EQ(proc.remaining, 0u);
      return sink;
    };
    const Sink whole = run(packets);
    EXPECT_EQ(whole.bytes, h264);
    const std::string out = FixturePath(v2019 ? "jt2019.h264" : "jt2016.h264");
    WriteBytes(out, whole.bytes);
    EXPECT_EQ(FrameMd5("-i '" + out + "'"), FrameMd5("-i '" + FixturePath("jt1078.h264") + "'"));
    // A removed packet flags the next one of its type, and only that one.
    std::vector<Bytes> gap = packets;
    // After the erase, the packet that followed the removed one sits at its index: with 40
    // packets, number 20 goes and old number 21 becomes entry 20, the one that must report the
    // loss. This counts on one callback per packet.
    const size_t removed = gap.size() / 2;
    gap.erase(gap.begin() + removed);
    const Sink lossy = run(gap);
    for (size_t i = 0; i < lossy.losses.size(); ++i) {
      EXPECT_EQ(lossy.losses[i], i == removed ? 1u : 0u) << i;
    }
  }
}

}  // namespace
