// The two-party conference demo: starts the loopback conference service
// (mox_testpeer, beside this program) and two clients (this program with
// --client), each of which speaks only the session client's public Mox* API.
// Each client publishes an H.264 clip made at start by x264 and an Opus tone
// (--audio aac: AAC-LC at 16 kHz from the project's encoder),
// subscribes the other client when it joins, and counts the video frames and
// mixed audio frames it receives.
//
//   mox_conference [--duration S] [--loss P] [--delay MS] [--srtp 0|1]
//                  [--kill-peer-at S] [--mutate P] [--pcap FILE] [--save DIR]
//                  [--unsubscribe FROM:TO] [--share-at S] [--record DIR] [--play DIR] [--quiet]
//                  [--verbose]
//   mox_conference --server HOST:PORT --key B64 --version N [...]
//   mox_conference --bridge [--camera FILE.y4m] [--rounds N] [...]
//
// With --bridge each client is a conference client of the bridge: its media
// session captures the camera stand-in and a tone, it subscribes the other's
// main video with a view when it joins, and it counts the pictures it
// displayed of the other and the buffers of the room's mixed audio.
//
// Once a second it prints a line per client; at the end
// "summary: client A video=N audio=N client B video=N audio=N reconnects=N
// errors=N recorded=N". With --record each client records what it receives
// from the other to DIR/<id>.from<other>.mp4 through FC_*; with --play each recording then plays
// through qvplay and the summary adds "played=N png=N". Exits 0 when both clients received video
// and audio without an error (a screen share asked for and refused is one), 1 otherwise, 2 for
// usage errors.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mox_client.h"
#include "tools/common/conference_recorder.h"
#include "tools/common/demo_playback.h"
#include "tools/common/mox_log_sinks.h"
#include "tools/common/pcap_writer.h"
#include "tools/common/testpeer_ready.h"
#include "tools/common/testpeer_restart.h"
#include "tools/common/tool_args.h"
#include "tools/mox_conference/aac_tone.h"
#include "tools/mox_conference/bridge_client.h"
#include "tools/rtp_frames/annexb.h"

extern char** environ;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kRoom = 2026;
// Longest wait for both clients to be in the room, beyond --duration.
constexpr auto kJoinAllowance = std::chrono::seconds(60);
// The longest sleep of a client's loop with nothing due.
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr int kWidth = 320, kHeight = 240, kFps = 25, kClipFrames = 50;
constexpr int kOpusRate = 48000, kOpusFrame = 960;  // 20 ms
// How long a due sound frame may wait so that it leaves with a picture: the
// feed then wakes once per picture (25/s), not once per 20 ms frame.
constexpr auto kAudioHold = std::chrono::milliseconds(20);

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  bool client = false;
  std::string name = "A";
  uint32_t id = 0;
  std::string server;  // HOST:PORT of another service
  std::string server_host;
  uint16_t server_port = 0;
  std::string key;
  unsigned long version = 0;
  unsigned long duration = 20;
  double loss = 0;
  unsigned long delay = 0;
  unsigned long srtp = 1;
  long kill_at = -1;
  double mutate = 0;
  std::string pcap;
  std::string save;
  std::string record;  // --record DIR
  std::string play;    // --play DIR
  bool quiet = false;
  bool verbose = false;
  bool aac = false;  // the tone as AAC at 16 kHz instead of Opus
  // Client A takes B's video off from `unsubscribe_from` to `unsubscribe_to`
  // seconds; client B shares its screen `share_at` seconds into the call (-1: not).
  long unsubscribe_from = -1, unsubscribe_to = -1;
  long share_at = -1;
  bool bridge = false;
  unsigned long rounds = 1;
  std::string camera;
};

void Usage(FILE* out) {
  fputs(
      "usage: mox_conference [options]\n"
      "  --duration S          run S seconds of call from when both clients are in\n"
      "                        the room (default 20; at most 60 s more overall)\n"
      "  --loss P              the service drops each datagram with probability P\n"
      "  --delay MS            the service delays each datagram by MS milliseconds\n"
      "  --srtp 0|1            the rooms' SRTP switch (default 1)\n"
      "  --audio opus|aac      the tone as Opus at 48 kHz (default) or AAC at 16 kHz\n"
      "  --kill-peer-at S      SIGKILL the service at S seconds (once both clients are\n"
      "                        in the room) and start it again on its ports with its\n"
      "                        key and secret\n"
      "  --mutate P            the service corrupts a share P of its signalling and\n"
      "                        conference texts (a hostile service)\n"
      "  --pcap FILE           the service writes the datagrams it relays to FILE (the\n"
      "                        first service only, not one restarted)\n"
      "  --save DIR            write <id>.sent.h264, <id>.received.h264, the received\n"
      "                        video RTP as <id>.received.pcap and the mixed audio as\n"
      "                        <id>.received.pcm (mono s16le, 48 kHz; 16 kHz with aac);\n"
      "                        with a share also <id>.share.sent.h264 (the sharer's\n"
      "                        screen) and <id>.share.received.pcap\n"
      "  --record DIR          each client records what it receives of the other\n"
      "                        (video RTP and the mixed audio, through FC_*) to\n"
      "                        DIR/<id>.from<other>.mp4, H.264 and AAC\n"
      "  --play DIR            after the call each recording plays through qvplay\n"
      "                        (--realtime --png DIR/<id> --every 25 --stats); the\n"
      "                        summary adds played=N png=N (without --record the\n"
      "                        recordings go to DIR)\n"
      "  --unsubscribe FROM:TO client A unsubscribes B's video at FROM seconds (once a\n"
      "                        second of it arrived) and subscribes it again TO-FROM\n"
      "                        seconds later\n"
      "  --share-at S          client B shares its screen (a second clip) S seconds\n"
      "                        into the call, once A is in the room; client A\n"
      "                        subscribes the share (client id 0);\n"
      "                        a refused share counts as an error\n"
      "  --server HOST:PORT --key B64 --version N\n"
      "                        use another service instead of mox_testpeer\n"
      "  --bridge              each client is a conference client of the bridge:\n"
      "                        the camera stand-in and a tone through its media\n"
      "                        session; with --save each has its home in DIR/A and\n"
      "                        DIR/B with both stream dumps on (and its log there)\n"
      "  --camera FILE.y4m     what the camera shows with --bridge (default a\n"
      "                        generated picture)\n"
      "  --rounds N            with --bridge, leave the room and enter it again, N\n"
      "                        rounds of --duration in the same process (default 1)\n"
      "  --quiet               only the summary line\n"
      "  --verbose             the session client's log on standard error\n"
      "Prints a line per client each second and ends with \"summary: client A video=N\n"
      "audio=N client B video=N audio=N reconnects=N errors=N recorded=N\"; exits 0 when both\n"
      "clients received video and audio without an error, 1 otherwise, 2 for usage.\n",
      out);
}

// A share from 0 to 1.
bool ParseShare(const char* text, double* out) {
  char* end = nullptr;
  *out = strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0 && *out <= 1;
}

std::string Dirname(const char* path) {
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// ------------------------------------------------------------------ media

// A moving picture made by x264: Annex B access units, the first an IDR, one
// slice each (the judges compare whole frames against this clip).
std::vector<std::string> MakeClip(const std::string& dir, const std::string& name, int shade) {
  const std::string yuv = dir + "/" + name + ".yuv", h264 = dir + "/" + name + ".h264";
  {
    std::ofstream out(yuv, std::ios::binary);
    std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
    for (int f = 0; f < kClipFrames; ++f) {
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          frame[y * kWidth + x] = static_cast<uint8_t>((x + 4 * f) % 200 + (y / 40) * 8);
        }
      }
      std::fill(frame.begin() + kWidth * kHeight, frame.end(), static_cast<uint8_t>(shade));
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
    }
  }
  const std::string command =
      "x264 --quiet --preset ultrafast --tune zerolatency --threads 1 --keyint " +
      std::to_string(kFps) + " --fps " + std::to_string(kFps) + " --input-res " +
      std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -o '" + h264 + "' '" + yuv +
      "' 2>/dev/null";
  if (system(command.c_str()) != 0) return {};
  std::ifstream in(h264, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // NAL units at their start codes.
  std::vector<std::pair<size_t, size_t>> nals;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      const size_t start = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
      if (!nals.empty()) nals.back().second = start;
      nals.emplace_back(start, bytes.size());
      i += 2;
    }
  }
  std::vector<std::string> units;
  std::string unit;
  bool has_slice = false;
  for (const auto& [begin, end] : nals) {
    const size_t header = bytes.find('\1', begin) + 1;
    if (header >= end) continue;
    const int type = bytes[header] & 0x1F;
    const bool slice = type == 1 || type == 5;
    // A slice whose first macroblock is 0 (ue(v) "1") or a parameter set
    // starts the next access unit.
    const bool first =
        slice && header + 1 < end && (static_cast<uint8_t>(bytes[header + 1]) & 0x80);
    if (has_slice && ((type >= 6 && type <= 9) || first)) {
      units.push_back(unit);
      unit.clear();
      has_slice = false;
    }
    unit.append(bytes, begin, end - begin);
    has_slice = has_slice || slice;
  }
  if (!unit.empty()) units.push_back(unit);
  return units;
}

// Whether an access unit holds an IDR slice.
bool IsIdr(const std::string& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

std::string MediaHeader(bool aac) {
  std::string h(40, '\0');
  auto le16 = [&](size_t at, uint16_t v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>(v >> 8);
  };
  memcpy(&h[0], "IMQZ", 4);
  le16(4, 0x0102);
  le16(8, 4);                       // RTP
  le16(10, 0x100);                  // H.264
  le16(12, aac ? 0x2001 : 0x3002);  // AAC or Opus
  h[14] = 1;
  h[15] = 16;
  const int rate = aac ? qv::tools::AacTone::kRate : kOpusRate;
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) h[20 + i] = static_cast<char>((32000 >> (8 * i)) & 0xFF);
  return h;
}

// ------------------------------------------------------------------ client

struct Client {
  Options options;
  int32_t handle = 0;
  std::atomic<bool> ready{false};
  std::atomic<uint32_t> video_frames{0}, audio_frames{0};
  std::atomic<uint32_t> joins{0}, exits{0}, reconnects{0}, errors{0};
  std::atomic<uint32_t> send_kbps{0}, loss{0};
  std::atomic<int32_t> rtt{0};
  // Reports of the network quality (0,19), the volumes (0,23) and the send
  // quality (0,34).
  std::atomic<uint32_t> net_quality{0}, volume_reports{0}, send_reports{0};
  std::atomic<bool> key_frame_asked{false}, share_key_frame_asked{false};
  // The screen share: what the sharer was answered (0 nothing yet, 1 sharing,
  // -1 refused), whether a receiver has a share to subscribe, the share's
  // video frames received (client id 0).
  std::atomic<int> sharing{0};
  std::atomic<bool> share_to_subscribe{false};
  std::atomic<bool> share_asked{false};
  std::atomic<uint32_t> share_frames{0};
  // The client that joined last (whose video --unsubscribe takes off).
  std::atomic<uint32_t> other{0};
  std::mutex mutex;
  // The main loop sleeps until its next frame or line is due; a callback
  // that gives it something to do before then wakes it.
  std::condition_variable wake;
  bool poked = false;
  void Poke() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      poked = true;
    }
    wake.notify_one();
  }
  // True when poked before `until`.
  template <class TimePoint>
  bool SleepUntil(TimePoint until) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool woken = wake.wait_until(lock, until, [this] { return poked; });
    poked = false;
    return woken;
  }
  std::deque<uint32_t> to_subscribe;
  struct Text {
    int code;
    uint32_t ms;
    std::string text;
    Text(int c, uint32_t m, std::string t) : code(c), ms(m), text(std::move(t)) {}
  };
  std::deque<Text> texts;  // (0,33) and (0,35) texts and notes (code 0) to print
  // Media headers received, per client id.
  std::map<uint32_t, unsigned> headers;
  std::ofstream received;
  std::mutex save_mutex;  // the files below and the FU-A unit being assembled
  // With --save: the video RTP as it arrived and the mixed audio's samples.
  std::unique_ptr<qv::tools::PcapWriter> received_rtp, share_rtp;  // the latter at its first packet
  std::string save_base;                                           // with --save: DIR/<id>
  std::ofstream received_pcm;
  // With --record: the remote clients' media headers and one recorder per
  // remote client, by its id.
  std::map<uint32_t, std::string> remote_headers;
  std::map<uint32_t, std::unique_ptr<qv::tools::ConferenceRecorder>> recorders;
  std::set<uint32_t> refused_recordings;
  // The origin of the t= of every line and of the capture's time stamps.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint32_t Ms() const {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  }
  uint64_t Us() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  }

  static void Msg(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data, uint32_t length,
                  void* user) {
    auto* c = static_cast<Client*>(user);
    if (type == MOX_CLIENT_EVENT_ERROR) {
      ++c->errors;
      fprintf(stderr, "mox_conference: client %s: error %d\n", c->options.name.c_str(), code);
      return;
    }
    switch (code) {
      case MOX_MSG_READY: {
        // The local media header goes in from inside this callback.
        const std::string header = MediaHeader(c->options.aac);
        MoxInputData(c->handle, reinterpret_cast<uint8_t*>(const_cast<char*>(header.data())), 40, 0,
                     MOX_CLIENT_STREAM_HEADER);
        c->ready = true;
        c->Poke();
        break;
      }
      case MOX_MSG_CLIENT_JOINED:
        if (length == sizeof(SMoxClientJoinInfo)) {
          SMoxClientJoinInfo info;
          memcpy(&info, data, sizeof(info));
          ++c->joins;
          c->other = info.m_uClientId;
          {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->to_subscribe.push_back(info.m_uClientId);
          }
          c->Poke();
        }
        break;
      case MOX_MSG_CLIENT_LEFT:
        ++c->exits;
        break;
      case MOX_MSG_KEY_FRAME_REQUEST: {
        // The encoder control's second word is 1 for a key frame; the word at
        // 264 names the sub-stream.
        int32_t key = 0, sub_stream = MOX_SUB_STREAM_MAIN_VIDEO;
        if (length >= 8) memcpy(&key, data + 4, 4);
        if (length >= 268) memcpy(&sub_stream, data + 264, 4);
        if (key == 1) {
          (sub_stream == MOX_SUB_STREAM_SCREEN_SHARE ? c->share_key_frame_asked
                                                     : c->key_frame_asked) = true;
        }
        break;
      }
      case MOX_MSG_SHARE_RESULT:
        if (length == sizeof(SMoxShareResult)) {
          SMoxShareResult r;
          memcpy(&r, data, sizeof(r));
          if (r.m_uKind == 1) c->sharing = r.m_uResult == 1 ? 1 : -1;
          // A share the client asked for and did not get fails the call.
          if (r.m_uKind == 1 && r.m_uResult != 1 && c->share_asked) {
            ++c->errors;
            fprintf(stderr, "mox_conference: client %s: screen share refused\n",
                    c->options.name.c_str());
          }
          // The session ended our share (link lost, rejoin): stop feeding it.
          if (r.m_uKind == 3) c->sharing = 0;
          c->Poke();
          c->Note("share result kind=" + std::to_string(r.m_uKind) +
                  " result=" + std::to_string(r.m_uResult));
        }
        break;
      case MOX_MSG_SHARE_STATE:
        if (length == sizeof(SMoxShareState)) {
          SMoxShareState st;
          memcpy(&st, data, sizeof(st));
          if (st.m_uShareOn == 1 && st.m_uClientId != c->options.id) {
            c->share_to_subscribe = true;
            c->Poke();
          }
          c->Note("share state client=" + std::to_string(st.m_uClientId) +
                  " on=" + std::to_string(st.m_uShareOn));
        }
        break;
      case MOX_MSG_NET_QUALITY:
        if (length == sizeof(SMoxClientNetQuality)) ++c->net_quality;
        break;
      case MOX_MSG_VOLUME_REPORT:
        if (length == sizeof(SMoxVolumeReport)) ++c->volume_reports;
        break;
      case MOX_MSG_SEND_QUALITY:
        if (length == sizeof(SMoxSendQuality)) {
          ++c->send_reports;
          SMoxSendQuality q;
          memcpy(&q, data, sizeof(q));
          c->send_kbps = q.m_uBitrate;
          c->loss = q.m_uLossRate;
          c->rtt = q.m_iRtt;
        }
        break;
      case MOX_MSG_STATISTICS_REPORT:
      case MOX_CLIENT_EVENT_ADAPTE_STRATEGY:
        if (length == sizeof(SMoxTextMessage)) {
          SMoxTextMessage t;
          memcpy(&t, data, sizeof(t));
          std::string text(t.m_pText, t.m_uLength);
          if (code == MOX_MSG_STATISTICS_REPORT && text.find("\"type\":1") != std::string::npos &&
              text.find("\"reconRes\":0") != std::string::npos) {
            ++c->reconnects;
          }
          // Printed by the main loop, one line each (a text is JSON, no line breaks).
          std::replace(text.begin(), text.end(), '\n', ' ');
          std::lock_guard<std::mutex> lock(c->mutex);
          c->texts.emplace_back(code, c->Ms(), std::move(text));
        }
        break;
      default:
        break;
    }
  }

  // A line for the main loop to print, stamped now.
  void Note(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.emplace_back(0, Ms(), std::move(text));
  }

  static void Data(MOX_CLIENT_DATA_TYPE type, uint8_t* data, uint32_t length, uint32_t client_id,
                   void* user) {
    auto* c = static_cast<Client*>(user);
    if (type == MOX_CLIENT_DATA_STREAM_HEADER) {
      if (!c->options.record.empty() && client_id != 0 && length == 40 && data != nullptr) {
        // Kept for the recorder that this client's first video packet opens
        // (the room's own headers bring no video). save_mutex before mutex.
        std::lock_guard<std::mutex> save(c->save_mutex);
        c->remote_headers[client_id].assign(reinterpret_cast<const char*>(data), 40);
      }
      // Each one a line of its own ("header 2 of 102"): the host is to get
      // one for each subscription.
      std::lock_guard<std::mutex> lock(c->mutex);
      const unsigned n = ++c->headers[client_id];
      c->texts.emplace_back(0, c->Ms(),
                            "header " + std::to_string(n) + " of " + std::to_string(client_id) +
                                " (" + std::to_string(length) + " bytes)");
      return;
    }
    // Streams of the session before and after a reconnection may call at once.
    std::lock_guard<std::mutex> lock(c->save_mutex);
    if (type == MOX_CLIENT_DATA_AUDIO) {
      ++c->audio_frames;
      // A mixed 10 ms frame: an RTP header and mono samples at the mix's
      // rate (an idle round's silent frame has another size).
      const uint32_t mixed_bytes = 12 + (c->options.aac ? 16000 : kOpusRate) / 100 * 2;
      if (c->received_pcm.is_open() && length == mixed_bytes) {
        c->received_pcm.write(reinterpret_cast<const char*>(data + 12), mixed_bytes - 12);
      }
      if (!c->recorders.empty() && length == mixed_bytes) {
        for (auto& [id, recorder] : c->recorders) {
          recorder->InputPcm(data + 12, (mixed_bytes - 12) / 2);
        }
      }
    } else if (type == MOX_CLIENT_DATA_VIDEO && length > 12 && client_id == 0) {
      // The room's screen share.
      if (data[1] & 0x80) ++c->share_frames;
      if (!c->share_rtp && !c->save_base.empty()) {
        c->share_rtp =
            std::make_unique<qv::tools::PcapWriter>(c->save_base + ".share.received.pcap");
      }
      if (c->share_rtp) c->share_rtp->Add(data, length, c->Us());
    } else if (type == MOX_CLIENT_DATA_VIDEO && length > 12) {
      if (data[1] & 0x80) ++c->video_frames;  // the marker closes a frame
      if (c->received.is_open()) c->Depacketize(data, length);
      if (c->received_rtp) c->received_rtp->Add(data, length, c->Us());
      if (!c->options.record.empty()) {
        auto recorder = c->recorders.find(client_id);
        if (recorder == c->recorders.end()) recorder = c->StartRecording(client_id);
        if (recorder != c->recorders.end()) recorder->second->InputVideoRtp(data, length);
      }
    }
  }

  // A recorder for a remote client at its first video packet, with its media
  // header; once (a reconnection keeps the recording going). Under save_mutex.
  using Recorders = std::map<uint32_t, std::unique_ptr<qv::tools::ConferenceRecorder>>;
  Recorders::iterator StartRecording(uint32_t client_id) {
    const auto header = remote_headers.find(client_id);
    if (header == remote_headers.end() || refused_recordings.count(client_id) != 0) {
      return recorders.end();
    }
    const std::string path = options.record + "/" + std::to_string(options.id) + ".from" +
                             std::to_string(client_id) + ".mp4";
    auto recorder = std::make_unique<qv::tools::ConferenceRecorder>(
        path, reinterpret_cast<const uint8_t*>(header->second.data()),
        options.aac ? 16000 : kOpusRate);
    std::lock_guard<std::mutex> lock(mutex);
    if (!recorder->ok()) {
      char code[16];
      snprintf(code, sizeof code, "0x%08X", recorder->error());
      texts.emplace_back(0, Ms(), "record " + path + " refused: " + code);
      refused_recordings.insert(client_id);
      ++errors;
      return recorders.end();
    }
    texts.emplace_back(0, Ms(), "recording " + path);
    return recorders.emplace(client_id, std::move(recorder)).first;
  }

  // Ends every recording; the video frames recorded.
  uint32_t StopRecordings() {
    std::lock_guard<std::mutex> lock(save_mutex);
    uint32_t frames = 0;
    for (auto& [id, recorder] : recorders) {
      const uint32_t r = recorder->Stop();
      if (r != 0) {
        fprintf(stderr, "mox_conference: %s not completed (FC_Stop 0x%08X)\n",
                recorder->path().c_str(), r);
        ++errors;
      }
      frames += recorder->frames();
    }
    return frames;
  }

  // The payload of one received video packet, as Annex B.
  void Depacketize(const uint8_t* rtp, uint32_t length) {
    if (rtp[0] & 0x20) {  // padding: its last byte counts it
      if (rtp[length - 1] > length - 12) return;
      length -= rtp[length - 1];
    }
    size_t at = 12 + 4 * (rtp[0] & 0x0F);
    if (rtp[0] & 0x10) {
      if (at + 4 > length) return;
      at += 4 + 4 * (rtp[at + 2] << 8 | rtp[at + 3]);
    }
    if (at >= length) return;
    // After a gap the fragments of a unit whose start was lost are refused.
    const uint16_t sequence = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
    if (sequence != static_cast<uint16_t>(last_sequence_ + 1)) annexb_.reset();
    last_sequence_ = sequence;
    unit_.clear();
    annexb_.add_payload(rtp + at, length - at, &unit_);
    received.write(reinterpret_cast<const char*>(unit_.data()),
                   static_cast<std::streamsize>(unit_.size()));
  }
  rtp_frames::AnnexBWriter annexb_{QV_VIDEO_CODEC_H264};
  std::vector<uint8_t> unit_;
  uint16_t last_sequence_ = 0;
};

// What a client costs the machine: CPU time of all its threads and their
// voluntary context switches (each one a wake-up after a wait); `feed` is the
// calling thread's own switches (the loop that feeds the media).
struct CallCost {
  double cpu_s = 0;
  long wakeups = 0;
  long feed = 0;
  static CallCost Now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    CallCost u;
    u.cpu_s = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
              static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    u.wakeups = r.ru_nvcsw;
    rusage own{};
    getrusage(RUSAGE_THREAD, &own);
    u.feed = own.ru_nvcsw;
    return u;
  }
};

int RunClient(const Options& o) {
  if (o.bridge) {
    qv::tools::BridgeClientOptions b;
    b.name = o.name;
    b.id = o.id;
    b.room = kRoom;
    b.host = o.server_host;
    b.port = o.server_port;
    b.key = o.key;
    b.version = o.version;
    b.duration = o.duration;
    b.rounds = o.rounds;
    b.camera = o.camera;
    b.save = o.save;
    b.aac = o.aac;
    b.verbose = o.verbose;
    return qv::tools::RunBridgeClient(b, &g_stop) == 0 ? kExitOk : kExitFailed;
  }
  // The cost is measured over the call (from when both clients are in the
  // room), not the making of the clips or the entry.
  CallCost usage_start = CallCost::Now();
  auto wall_start = std::chrono::steady_clock::now();
  MoxSetLogCallBack(o.verbose ? &qv::tools::MoxLogToStderr : &qv::tools::MoxLogQuiet);
  char tmpl[] = "/tmp/mox_conference.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return kExitFailed;
  const std::string dir = tmpl;
  const std::vector<std::string> clip = MakeClip(dir, "clip", o.name == "A" ? 90 : 160);
  // The sharer's "screen": a clip of its own colour.
  std::vector<std::string> screen;
  if (o.share_at >= 0) screen = MakeClip(dir, "screen", 40);
  if (clip.empty() || (o.share_at >= 0 && screen.empty())) {
    fprintf(stderr, "mox_conference: client %s: x264 made no clip\n", o.name.c_str());
    return kExitFailed;
  }
  int opus_error = 0;
  OpusEncoder* opus = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &opus_error);
  if (opus == nullptr) return kExitFailed;
  opus_encoder_ctl(opus, OPUS_SET_BITRATE(32000));

  Client c;
  c.options = o;
  if (!o.save.empty()) {
    std::ofstream sent(o.save + "/" + std::to_string(o.id) + ".sent.h264", std::ios::binary);
    for (const auto& unit : clip) sent << unit;
    const std::string base = o.save + "/" + std::to_string(o.id);
    if (!screen.empty()) {
      std::ofstream shared(base + ".share.sent.h264", std::ios::binary);
      for (const auto& unit : screen) shared << unit;
    }
    c.save_base = base;
    c.received.open(base + ".received.h264", std::ios::binary);
    c.received_rtp = std::make_unique<qv::tools::PcapWriter>(base + ".received.pcap");
    c.received_pcm.open(base + ".received.pcm", std::ios::binary);
  }
  SMoxClientInfo_VC info;
  memset(&info, 0, sizeof(info));
  info.m_iRoomId = kRoom;
  info.m_uClientId = o.id;
  snprintf(info.m_szCustomId, sizeof(info.m_szCustomId), "client-%s", o.name.c_str());
  info.m_iAuthType = 100;
  info.m_iCltType = 203;
  info.m_iStsPort = o.server_port;
  snprintf(info.m_szStsAddr, sizeof(info.m_szStsAddr), "%s", o.server_host.c_str());
  // The room's mix: 48 kHz for Opus, 16 kHz for AAC.
  info.m_cAudioType = o.aac ? 1 : 2;
  snprintf(info.m_szPublicKey, sizeof(info.m_szPublicKey), "%s", o.key.c_str());
  info.m_iPublicKeyVersion = static_cast<uint32_t>(o.version);
  info.m_pUser = &c;
  info.m_pMsgCb = &Client::Msg;
  info.m_pDataCb = &Client::Data;
  c.handle = MoxCreate();
  MoxEnterRoom(c.handle, &info);
  MoxSetSendTransportBitrate(c.handle, MOX_SUB_STREAM_MAIN_VIDEO, 600000);
  MoxSetSendTransportBitrate(c.handle, MOX_SUB_STREAM_AUDIO, 32000);
  MoxLocalVideo(c.handle, MOX_SUB_STREAM_MAIN_VIDEO);
  MoxLocalAudio(c.handle, false);
  MoxEnableAudioVolumeEvaluation(500);

  const auto start = c.start;
  auto next_video = start, next_audio = start, next_line = start + std::chrono::seconds(1);
  auto next_share = start;
  size_t unit = 0, screen_unit = 0;
  uint32_t sent_frames = 0, shared_frames = 0;
  int unsubscribed = 0;  // 1 while the other's video is off, 2 once on again
  uint32_t resubscribe_ms = 0;
  uint32_t sample = 0;
  std::vector<int16_t> pcm(kOpusFrame);
  std::vector<uint8_t> packet(1500);
  const double tone = o.name == "A" ? 440.0 : 660.0;
  std::unique_ptr<qv::tools::AacTone> aac;
  if (o.aac) {
    aac = std::make_unique<qv::tools::AacTone>(tone);
    if (!aac->ok()) {
      fprintf(stderr, "mox_conference: client %s: no AAC encoder\n", o.name.c_str());
      return kExitFailed;
    }
  }
  // The call's --duration counts from when both clients are in the room (the
  // own entry answered, the other seen): on a loaded machine the entries alone
  // can take seconds. Whatever happens, a client ends kJoinAllowance after
  // the duration.
  const auto duration = std::chrono::seconds(o.duration);
  std::optional<std::chrono::steady_clock::time_point> call_start;
  bool media_started = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!call_start && c.ready && c.joins > 0) {
      call_start = now;
      usage_start = CallCost::Now();
      wall_start = now;
    }
    if (g_stop || now - start >= duration + kJoinAllowance ||
        (call_start && now - *call_start >= duration)) {
      break;
    }
    const auto ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    for (;;) {
      uint32_t id;
      {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.to_subscribe.empty()) break;
        id = c.to_subscribe.front();
        c.to_subscribe.pop_front();
      }
      MoxSubRemoteStreams(c.handle, &id, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
    }
    if (c.share_to_subscribe.exchange(false)) {
      // A share subscription stands for the room's sharer, whatever the id.
      uint32_t zero = 0;
      MoxSubRemoteStreams(c.handle, &zero, 1, MOX_SUB_STREAM_SCREEN_SHARE, true);
      c.Note("subscribed the share");
    }
    uint32_t other = c.other;
    if (o.unsubscribe_from >= 0 && other != 0) {
      // Stamped after the unsubscription returned and before the new
      // subscription is asked for: no video of the other between them. Not
      // before a second of the other's video arrived (a slow entry).
      if (unsubscribed == 0 && ms >= o.unsubscribe_from * 1000 &&
          c.video_frames.load() >= static_cast<uint32_t>(kFps)) {
        MoxSubRemoteStreams(c.handle, &other, 1, MOX_SUB_STREAM_MAIN_VIDEO, false);
        c.Note("unsubscribed " + std::to_string(other));
        unsubscribed = 1;
        resubscribe_ms = ms + static_cast<uint32_t>(o.unsubscribe_to - o.unsubscribe_from) * 1000;
      } else if (unsubscribed == 1 && ms >= resubscribe_ms) {
        c.Note("subscribing " + std::to_string(other) + " again");
        MoxSubRemoteStreams(c.handle, &other, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
        unsubscribed = 2;
      }
    }
    // The share starts S seconds into the call, once the other client is in
    // the room: one that joins after the share began would never hear of it.
    const bool share_waiting = o.share_at >= 0 && !c.share_asked && call_start.has_value();
    const auto share_due = share_waiting ? *call_start + std::chrono::seconds(o.share_at)
                                         : std::chrono::steady_clock::time_point::max();
    if (share_waiting && c.ready && now >= share_due) {
      c.share_asked = true;
      MoxShareScreen(c.handle, "screen", 1);
    }
    for (;;) {
      std::unique_lock<std::mutex> lock(c.mutex);
      if (c.texts.empty()) break;
      const Client::Text t = std::move(c.texts.front());
      c.texts.pop_front();
      lock.unlock();
      if (t.code == 0) {
        printf("client %s: t=%ums %s\n", o.name.c_str(), t.ms, t.text.c_str());
      } else {
        printf("client %s: t=%ums message %d %s\n", o.name.c_str(), t.ms, t.code, t.text.c_str());
      }
      fflush(stdout);
    }
    // A frame's time stamp is when it was due, not when the loop got to it:
    // after a stall the loop catches up frame after frame within the same
    // millisecond, and frames of one time stamp would read as one picture.
    auto due_ms = [&](std::chrono::steady_clock::time_point due) {
      return static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - start).count());
    };
    // The next access unit of a clip; after a key frame was asked for (a
    // receiver lost its picture, e.g. after a reconnection) the clip goes on
    // from its next IDR. True when the session took it.
    auto feed = [&](const std::vector<std::string>& units, size_t& at, std::atomic<bool>& key_asked,
                    MOX_CLIENT_STREAM_TYPE type, uint32_t stamp) {
      if (key_asked.exchange(false)) {
        for (size_t k = 0; k < units.size() && !IsIdr(units[at % units.size()]); ++k) ++at;
      }
      const std::string& au = units[at++ % units.size()];
      SMoxInputVideoData v{type, reinterpret_cast<uint8_t*>(const_cast<char*>(au.data())),
                           static_cast<uint32_t>(au.size()), stamp, 0};
      return MoxInputVideoData(c.handle, &v) == 0;
    };
    // Media starts when the session is ready, not at the last idle wake.
    if (!media_started) {
      next_video = next_audio = now;
      media_started = c.ready;
    }
    if (c.ready && now >= next_video) {
      if (feed(clip, unit, c.key_frame_asked, MOX_CLIENT_STREAM_VIDEO, due_ms(next_video))) {
        ++sent_frames;
      }
      next_video += std::chrono::milliseconds(1000 / kFps);
    }
    // Only a client started with --share-at has a screen clip; a share answer
    // it never asked for (another service) must not make it feed an empty one.
    if (!screen.empty() && c.sharing == 1 && now >= next_share) {
      if (feed(screen, screen_unit, c.share_key_frame_asked, MOX_CLIENT_STREAM_SHARE_VIDEO,
               due_ms(next_share))) {
        ++shared_frames;
      }
      next_share += std::chrono::milliseconds(1000 / kFps);
    }
    if (c.sharing != 1) next_share = now;
    // Every sound frame due by now: the loop wakes on the pictures' tick, so
    // each wake takes two 20 ms Opus frames (the capture's 40 ms period).
    while (c.ready && aac && now >= next_audio) {
      const std::vector<uint8_t>& frame = aac->Next();
      if (!frame.empty()) {
        SMoxInputAudioData a{MOX_CLIENT_STREAM_AUDIO,
                             0,
                             const_cast<uint8_t*>(frame.data()),
                             static_cast<uint32_t>(frame.size()),
                             due_ms(next_audio),
                             0,
                             0};
        MoxInputAudioData(c.handle, &a);
      }
      next_audio += std::chrono::milliseconds(qv::tools::AacTone::kFrameMs);
    }
    while (c.ready && !aac && now >= next_audio) {
      for (int i = 0; i < kOpusFrame; ++i, ++sample) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * tone * sample / kOpusRate));
      }
      const int n = opus_encode(opus, pcm.data(), kOpusFrame, packet.data(),
                                static_cast<opus_int32>(packet.size()));
      if (n > 0) {
        SMoxInputAudioData a{MOX_CLIENT_STREAM_AUDIO,
                             0,
                             packet.data(),
                             static_cast<uint32_t>(n),
                             due_ms(next_audio),
                             0,
                             0};
        MoxInputAudioData(c.handle, &a);
      }
      next_audio += std::chrono::milliseconds(20);
    }
    if (now >= next_line) {
      printf(
          "client %s: t=%us joins=%u exits=%u send=%ukbit/s loss=%u%% rtt=%dms video=%u audio=%u "
          "reports=%u,%u,%u sent=%u share=%u sent-share=%u\n",
          o.name.c_str(), ms / 1000, c.joins.load(), c.exits.load(), c.send_kbps.load(),
          c.loss.load(), c.rtt.load(), c.video_frames.load(), c.audio_frames.load(),
          c.net_quality.load(), c.volume_reports.load(), c.send_reports.load(), sent_frames,
          c.share_frames.load(), shared_frames);
      fflush(stdout);
      next_line += std::chrono::seconds(1);
    }
    // Asleep until the next frame, line or step of the options is due, or a
    // callback wakes it; at most kIdleWait, for a stop asked by a signal.
    auto until = std::min(next_line, now + kIdleWait);
    // A sound frame waits up to 20 ms for the next picture's wake.
    if (c.ready) until = std::min({until, next_video, next_audio + kAudioHold});
    if (!screen.empty() && c.sharing == 1) until = std::min(until, next_share);
    if (call_start) until = std::min(until, *call_start + duration);
    auto at_ms = [&](uint32_t due_ms) {
      if (due_ms > ms) until = std::min(until, start + std::chrono::milliseconds(due_ms));
    };
    if (o.unsubscribe_from >= 0 && unsubscribed == 0) at_ms(o.unsubscribe_from * 1000);
    if (unsubscribed == 1) at_ms(resubscribe_ms);
    if (!c.share_asked && share_due > now) until = std::min(until, share_due);
    if (until > now) c.SleepUntil(until);
  }
  const CallCost usage_end = CallCost::Now();
  const double wall_s = std::max(
      1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
  if (c.sharing == 1) MoxShareScreen(c.handle, "screen", 0);
  MoxExitRoom(c.handle, 0);
  MoxRelease(c.handle);
  opus_encoder_destroy(opus);
  const uint32_t recorded = c.StopRecordings();
  printf(
      "result %s video=%u audio=%u reconnects=%u errors=%u cpu=%.1f wakeups=%.0f recorded=%u "
      "feed=%.0f\n",
      o.name.c_str(), c.video_frames.load(), c.audio_frames.load(), c.reconnects.load(),
      c.errors.load(), 100.0 * (usage_end.cpu_s - usage_start.cpu_s) / wall_s,
      static_cast<double>(usage_end.wakeups - usage_start.wakeups) / wall_s, recorded,
      static_cast<double>(usage_end.feed - usage_start.feed) / wall_s);
  fflush(stdout);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) return kExitFailed;
  return kExitOk;
}

// ------------------------------------------------------------------ orchestrator

// A child with its standard output on a pipe, read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = -1;
      return false;
    }
    out = fdopen(fds[0], "r");
    return out != nullptr;
  }
  bool Line(std::string& line) {
    char buffer[1024];
    if (out == nullptr || fgets(buffer, sizeof(buffer), out) == nullptr) return false;
    line = buffer;
    return true;
  }
  void Kill(int sig) {
    if (pid > 0) kill(pid, sig);
  }
  int Wait() {
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    if (out != nullptr) fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

struct Service {
  Child child;
  std::string dispatcher, key;
  unsigned version = 0;
  int ports[3] = {0, 0, 0};

  bool Start(const std::vector<std::string>& args) {
    if (!child.Start(args)) return false;
    std::string line;
    while (child.Line(line)) {
      qv::tools::TestPeerReady ready;
      if (qv::tools::ParseTestPeerReady(line + "\n", &ready)) {
        ports[0] = ready.dispatcher;
        ports[1] = ready.signalling;
        ports[2] = ready.relay;
        version = ready.version;
        dispatcher = "127.0.0.1:" + std::to_string(ports[0]);
        key = ready.key;
        return true;
      }
    }
    return false;
  }
};

struct ClientResult {
  unsigned video = 0, audio = 0, reconnects = 0, errors = 0, recorded = 0;
  double cpu = 0, wakeups = 0, feed = 0;  // % of a core, per second, per second
  bool seen = false;
};

// The folder and its parents, as `mkdir -p` makes them.
bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RunDemo(const char* argv0, const Options& o) {
  const std::string self_dir = Dirname(argv0);
  if (!o.record.empty() && !MakeFolders(o.record)) {
    fprintf(stderr, "mox_conference: cannot make %s: %s\n", o.record.c_str(), strerror(errno));
    return kExitUsage;
  }
  char tmpl[] = "/tmp/mox_conference.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return kExitFailed;
  const std::string dir = tmpl;
  Service service;
  std::vector<std::string> peer_args;
  std::string server = o.server, key = o.key;
  unsigned long version = o.version;
  if (server.empty()) {
    std::string secret;
    if (!qv::tools::MakeServiceSecrets(dir + "/service.pem", &secret)) {
      fprintf(stderr, "mox_conference: cannot make the service's key\n");
      return kExitFailed;
    }
    peer_args = {
        self_dir + "/mox_testpeer", "--key",  dir + "/service.pem", "--secret", secret, "--srtp",
        std::to_string(o.srtp),     "--quiet"};
    if (o.loss > 0) peer_args.insert(peer_args.end(), {"--loss", std::to_string(o.loss)});
    if (o.delay > 0) peer_args.insert(peer_args.end(), {"--delay", std::to_string(o.delay)});
    if (o.mutate > 0) peer_args.insert(peer_args.end(), {"--mutate", std::to_string(o.mutate)});
    std::vector<std::string> first_args = peer_args;
    if (!o.pcap.empty()) first_args.insert(first_args.end(), {"--pcap", o.pcap});
    bool started = false;
    if (o.kill_at >= 0) {
      // The service comes back on its ports: ports the kernel hands out could
      // be taken by any program while it is down, so they are drawn outside
      // the ephemeral range (again when one is taken).
      started = qv::tools::StartOnDrawnPorts(
          first_args, [&](const std::vector<std::string>& args) { return service.Start(args); },
          [&] { service.child.Wait(); });
    }
    if (!started && !service.Start(first_args)) {
      fprintf(stderr, "mox_conference: %s/mox_testpeer did not start\n", self_dir.c_str());
      return kExitFailed;
    }
    printf("service: dispatcher=%d signalling=%d relay=%d\n", service.ports[0], service.ports[1],
           service.ports[2]);
    server = service.dispatcher;
    key = service.key;
    version = service.version;
  }
  Child clients[2];
  ClientResult results[2];
  bool joined[2] = {false, false};
  std::mutex print_mutex;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "A" : "B";
    std::vector<std::string> args = {std::string(argv0),
                                     "--client",
                                     name,
                                     "--id",
                                     std::to_string(101 + i),
                                     "--server",
                                     server,
                                     "--key",
                                     key,
                                     "--version",
                                     std::to_string(version),
                                     "--duration",
                                     std::to_string(o.duration)};
    if (!o.save.empty()) args.insert(args.end(), {"--save", o.save});
    if (!o.record.empty()) args.insert(args.end(), {"--record", o.record});
    if (o.verbose) args.push_back("--verbose");
    if (o.aac) args.insert(args.end(), {"--audio", "aac"});
    if (o.bridge) {
      args.insert(args.end(), {"--bridge", "--rounds", std::to_string(o.rounds)});
      if (!o.camera.empty()) args.insert(args.end(), {"--camera", o.camera});
    }
    // A unsubscribes and subscribes again, B shares.
    if (i == 0 && o.unsubscribe_from >= 0) {
      args.insert(args.end(), {"--unsubscribe", std::to_string(o.unsubscribe_from) + ":" +
                                                    std::to_string(o.unsubscribe_to)});
    }
    if (i == 1 && o.share_at >= 0) {
      args.insert(args.end(), {"--share-at", std::to_string(o.share_at)});
    }
    if (!clients[i].Start(args)) {
      // Nothing may be left running: the other client, its reader, the service.
      for (auto& c : clients) c.Kill(SIGTERM);
      for (auto& t : readers) t.join();
      for (auto& c : clients) c.Wait();
      if (service.child.pid > 0) {
        service.child.Kill(SIGTERM);
        service.child.Wait();
      }
      return kExitFailed;
    }
    readers.emplace_back([&, i] {
      std::string line;
      while (clients[i].Line(line)) {
        ClientResult r;
        char who[8] = {};
        if (sscanf(line.c_str(), "result %7s video=%u audio=%u reconnects=%u errors=%u", who,
                   &r.video, &r.audio, &r.reconnects, &r.errors) == 5) {
          r.seen = true;
          const size_t at = line.find(" cpu=");
          if (at != std::string::npos) {
            sscanf(line.c_str() + at, " cpu=%lf wakeups=%lf", &r.cpu, &r.wakeups);
          }
          const size_t rec = line.find(" recorded=");
          if (rec != std::string::npos) sscanf(line.c_str() + rec, " recorded=%u", &r.recorded);
          const size_t feed = line.find(" feed=");
          if (feed != std::string::npos) sscanf(line.c_str() + feed, " feed=%lf", &r.feed);
          std::lock_guard<std::mutex> lock(print_mutex);
          results[i] = r;
        } else {
          std::lock_guard<std::mutex> lock(print_mutex);
          unsigned joins = 0;
          const size_t at = line.find(" joins=");
          if (at != std::string::npos && sscanf(line.c_str() + at, " joins=%u", &joins) == 1) {
            joined[i] = joined[i] || joins > 0;
          }
          if (!o.quiet) {
            fputs(line.c_str(), stdout);
            fflush(stdout);
          }
        }
      }
    });
  }
  bool due = false;
  if (o.kill_at >= 0 && service.child.pid > 0) {
    // Not before both clients are in the room: a service killed during the
    // entry fails it (no reconnection before a room answer).
    const auto start = std::chrono::steady_clock::now();
    auto both_joined = [&] {
      std::lock_guard<std::mutex> lock(print_mutex);
      return joined[0] && joined[1];
    };
    auto ended = [&] {
      std::lock_guard<std::mutex> lock(print_mutex);
      return results[0].seen || results[1].seen;
    };
    while (!g_stop && !due && !ended() &&
           std::chrono::steady_clock::now() - start <
               std::chrono::seconds(o.duration) + kJoinAllowance) {
      due = std::chrono::steady_clock::now() - start >= std::chrono::seconds(o.kill_at) &&
            both_joined();
      if (!due) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (due) {
    service.child.Kill(SIGKILL);
    service.child.Wait();
    if (!service.Start(qv::tools::WithServicePorts(peer_args, service.ports)))
      fprintf(stderr, "mox_conference: the service did not restart\n");
  }
  // Each reader ends at its pipe's end of file, after the client's last line;
  // only then may the pipe be closed.
  for (auto& t : readers) t.join();
  for (auto& c : clients) c.Wait();
  if (service.child.pid > 0) {
    service.child.Kill(SIGTERM);
    service.child.Wait();
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0)
    fprintf(stderr, "mox_conference: %s left behind\n", dir.c_str());
  std::string played;
  unsigned play_errors = 0;
  if (!o.play.empty()) {
    // Each recording as a user plays it: pictures shown and PNGs written, both clients.
    std::vector<qv::tools::DemoPlayback> plays;
    for (int i = 0; i < 2; ++i) {
      const std::string id = std::to_string(101 + i), other = std::to_string(102 - i);
      const std::string path = o.record + "/" + id + ".from" + other + ".mp4";
      if (access(path.c_str(), R_OK) != 0) continue;
      plays.emplace_back();
      plays.back().name = id;
      plays.back().input = path;
    }
    qv::tools::PlayDemoRecordings(self_dir + "/qvplay", o.play, &plays);
    unsigned long long shown = 0;
    unsigned pngs = 0;
    for (const auto& p : plays) {
      for (const auto& line : p.summaries) printf("%s: %s\n", p.name.c_str(), line.c_str());
      if (p.status != 0) {
        fprintf(stderr, "mox_conference: %s's recording did not play (qvplay exit %d)\n",
                p.name.c_str(), p.status);
        ++play_errors;
      }
      shown += p.shown;
      pngs += p.pngs;
    }
    if (plays.size() < 2) ++play_errors;
    played = " played=" + std::to_string(shown) + " png=" + std::to_string(pngs);
  }
  printf(
      "summary: client A video=%u audio=%u client B video=%u audio=%u reconnects=%u errors=%u "
      "recorded=%u%s\n",
      results[0].video, results[0].audio, results[1].video, results[1].audio,
      results[0].reconnects + results[1].reconnects,
      results[0].errors + results[1].errors + play_errors,
      results[0].recorded + results[1].recorded, played.c_str());
  printf(
      "usage: client A cpu=%.1f%% wakeups=%.0f/s client B cpu=%.1f%% wakeups=%.0f/s "
      "feed A=%.0f/s B=%.0f/s\n",
      results[0].cpu, results[0].wakeups, results[1].cpu, results[1].wakeups, results[0].feed,
      results[1].feed);
  fflush(stdout);
  bool ok = true;
  for (const auto& r : results) ok = ok && r.seen && r.video > 0 && r.audio > 0 && r.errors == 0;
  return ok && play_errors == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  static const option kOptions[] = {{"client", required_argument, nullptr, 'c'},
                                    {"id", required_argument, nullptr, 'i'},
                                    {"server", required_argument, nullptr, 's'},
                                    {"key", required_argument, nullptr, 'k'},
                                    {"version", required_argument, nullptr, 'v'},
                                    {"duration", required_argument, nullptr, 't'},
                                    {"loss", required_argument, nullptr, 'l'},
                                    {"delay", required_argument, nullptr, 'y'},
                                    {"srtp", required_argument, nullptr, 'p'},
                                    {"kill-peer-at", required_argument, nullptr, 'K'},
                                    {"save", required_argument, nullptr, 'o'},
                                    {"record", required_argument, nullptr, 'W'},
                                    {"play", required_argument, nullptr, 'Y'},
                                    {"mutate", required_argument, nullptr, 'm'},
                                    {"pcap", required_argument, nullptr, 'P'},
                                    {"audio", required_argument, nullptr, 'a'},
                                    {"unsubscribe", required_argument, nullptr, 'U'},
                                    {"share-at", required_argument, nullptr, 'S'},
                                    {"bridge", no_argument, nullptr, 'B'},
                                    {"rounds", required_argument, nullptr, 'R'},
                                    {"camera", required_argument, nullptr, 'C'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"verbose", no_argument, nullptr, 'V'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  unsigned long value = 0;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'c':
        o.client = true;
        o.name = optarg;
        ok = o.name == "A" || o.name == "B";
        break;
      case 'i':
        ok = qv::tools::ParseUint(optarg, 0xFFFFFFFFul, &value) && value != 0;
        o.id = static_cast<uint32_t>(value);
        break;
      case 's': {
        // HOST:PORT; a port that is no whole number in 1..65535 is refused
        // rather than read as another one.
        o.server = optarg;
        const size_t colon = o.server.rfind(':');
        // (strtoul under ParseUint would skip a leading blank.)
        ok = colon != std::string::npos && colon > 0 &&
             isdigit(static_cast<unsigned char>(o.server[colon + 1])) &&
             qv::tools::ParseUint(o.server.c_str() + colon + 1, 65535, &value) && value != 0;
        if (!ok) {
          fprintf(stderr, "mox_conference: --server %s: want HOST:PORT with a port of 1 to 65535\n",
                  optarg);
          return kExitUsage;
        }
        o.server_host = o.server.substr(0, colon);
        o.server_port = static_cast<uint16_t>(value);
        break;
      }
      case 'k':
        o.key = optarg;
        break;
      case 'v':
        ok = qv::tools::ParseUint(optarg, 0xFFFFFFFFul, &o.version) && o.version != 0;
        break;
      case 't':
        ok = qv::tools::ParseUint(optarg, 86400, &o.duration) && o.duration != 0;
        break;
      case 'l':
        ok = ParseShare(optarg, &o.loss);
        break;
      case 'y':
        ok = qv::tools::ParseUint(optarg, 60000, &o.delay);
        break;
      case 'p':
        ok = qv::tools::ParseUint(optarg, 1, &o.srtp);
        break;
      case 'K':
        ok = qv::tools::ParseUint(optarg, 86400, &value);
        o.kill_at = static_cast<long>(value);
        break;
      case 'o':
        o.save = optarg;
        break;
      case 'W':
        o.record = optarg;
        ok = !o.record.empty();
        break;
      case 'Y':
        o.play = optarg;
        ok = !o.play.empty();
        break;
      case 'm':
        ok = ParseShare(optarg, &o.mutate);
        break;
      case 'P':
        o.pcap = optarg;
        ok = !o.pcap.empty();
        break;
      case 'a':
        ok = strcmp(optarg, "opus") == 0 || strcmp(optarg, "aac") == 0;
        o.aac = strcmp(optarg, "aac") == 0;
        break;
      case 'U': {
        // FROM:TO, seconds, FROM before TO.
        const char* colon = strchr(optarg, ':');
        unsigned long to = 0;
        ok = colon != nullptr &&
             qv::tools::ParseUint(std::string(optarg, static_cast<size_t>(colon - optarg)).c_str(),
                                  86400, &value) &&
             qv::tools::ParseUint(colon + 1, 86400, &to) && value < to;
        o.unsubscribe_from = static_cast<long>(value);
        o.unsubscribe_to = static_cast<long>(to);
        break;
      }
      case 'S':
        ok = qv::tools::ParseUint(optarg, 86400, &value);
        o.share_at = static_cast<long>(value);
        break;
      case 'B':
        o.bridge = true;
        break;
      case 'R':
        ok = qv::tools::ParseUint(optarg, 100, &o.rounds) && o.rounds != 0;
        break;
      case 'C':
        o.camera = optarg;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'V':
        o.verbose = true;
        break;
      case 'h':
        Usage(stdout);
        return kExitOk;
      default:
        Usage(stderr);
        return kExitUsage;
    }
    if (!ok) {
      fprintf(stderr, "mox_conference: bad value %s\n", optarg);
      return kExitUsage;
    }
  }
  const bool other_service = !o.server.empty();
  if (optind != argc || (other_service && (o.key.empty() || o.version == 0)) ||
      (o.client && (!other_service || o.id == 0))) {
    Usage(stderr);
    return kExitUsage;
  }
  // The playback plays the recordings: without --record they are made into the play folder.
  if (!o.play.empty() && o.record.empty() && !o.client) o.record = o.play;
  if (!o.record.empty() && o.bridge) {
    fprintf(stderr, "mox_conference: --record records the Mox* clients, not --bridge\n");
    return kExitUsage;
  }
  if (!o.save.empty() && mkdir(o.save.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "mox_conference: cannot make %s\n", o.save.c_str());
    return kExitUsage;
  }
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return o.client ? RunClient(o) : RunDemo(argv[0], o);
}
