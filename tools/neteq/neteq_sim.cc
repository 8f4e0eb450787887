// neteq_sim: plays an encoded audio file (what ffmpeg makes of speech: Ogg
// Opus, ADTS AAC at 16 kHz, mu-law or A-law) as RTP through a seeded network
// model into the audio jitter buffer's transport front end, and writes what
// it plays as WAV with per-second statistics as CSV. Simulated time runs as
// fast as the machine allows. With --listen it instead receives RTP on
// 127.0.0.1 and plays in real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libqvrtc/src/neteq/qvrtc_neteq.h"
#include "libqvrtc/src/rtp_packet.h"
#include "tools/audio_process/wav_file.h"
#include "tools/link_emulator/link_emulator.h"
#include "tools/neteq/neteq_simulation.h"

namespace {

constexpr char kUsage[] =
    "usage: neteq_sim -i FILE -o OUT.wav [options]\n"
    "       neteq_sim --listen --codec opus|pcmu|aac -o OUT.wav [options]\n"
    "\n"
    "  -i FILE               encoded speech: Ogg Opus, ADTS AAC (16 kHz), mu-law or A-law\n"
    "  -o FILE               what the jitter buffer plays, 16-bit WAV\n"
    "  --stats FILE          per-second statistics as CSV\n"
    "  --duration S          seconds to play, the input repeated (default: once)\n"
    "  --delay MS            one-way delay (default 20)\n"
    "  --jitter MS           uniform extra delay 0..MS per packet, reordering\n"
    "  --loss P              random loss (0..1)\n"
    "  --burst-loss P        mean loss in bursts (Gilbert-Elliott)\n"
    "  --burst-length N      mean burst length in packets (default 3)\n"
    "  --duplicate P         duplicated packets (0..1)\n"
    "  --drift PPM           sender clock against the receiver's (+: fast)\n"
    "  --delay-step S:D:MS   MS more delay for packets sent from S for D seconds\n"
    "  --stall S:D           packets sent from S for D seconds leave at its end\n"
    "  --outage S:D          nothing sent from S for D seconds arrives\n"
    "  --seed N              seed of the network model (default 1)\n"
    "  --target-delay MS     QVRtcNetEq::set_target_delay\n"
    "  --peer FILE           also play through speexdsp's jitter buffer, WAV\n"
    "  --baseline FILE       the clean decode with dropped packets as silence, WAV\n"
    "  --reference FILE      score the outputs against this clean decode (numpy judge)\n"
    "  --listen              receive RTP on 127.0.0.1 (port printed) in real time\n"
    "  --codec NAME          with --listen: opus (105), pcmu/pcma (0/8) or aac (104)\n"
    "  --idle S              with --listen: stop S seconds after the last packet (2)\n"
    "  --progress            a progress line a second on stderr\n"
    "  --quiet               no summary\n";

// What the command line asks for. An empty path means that the file is not wanted, a negative
// duration_s that no length was given, and a negative target_delay_ms that the jitter buffer keeps
// its own target.
struct Options {
  std::string input, output, stats, peer, baseline, reference, codec = "opus";
  bool listen = false, progress = false, quiet = false;
  double duration_s = -1, idle_s = 2;
  int target_delay_ms = -1;
  qvtools::NetworkModel network;
};

// "10:5:200" with with_ms gives a start at 10 s, a length of 5 s and 200 ms. The number of values
// read has to match exactly, so "10:5" fails there. A negative start or an empty window is
// refused, and *w is written only on success.
bool ParseWindow(const char* text, bool with_ms, qvtools::TimeWindow* w) {
  double start, duration;
  unsigned ms = 0;
  const int n = with_ms ? std::sscanf(text, "%lf:%lf:%u", &start, &duration, &ms)
                        : std::sscanf(text, "%lf:%lf", &start, &duration);
  if (n != (with_ms ? 3 : 2) || start < 0 || duration <= 0) return false;
  *w = {start, duration, ms};
  return true;
}

// False means that the caller prints the usage. The order of the branches matters: options without
// a value come first, then one branch fetches the value for all the others. A new option without a
// value has to go above that branch, or it would swallow the next argument.
bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i forward, so the loop does not read the value again as an option.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    qvtools::TimeWindow w;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--listen") {
      o->listen = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!value(&v)) {
      return false;
    } else if (a == "-i") {
      o->input = v;
    } else if (a == "-o") {
      o->output = v;
    } else if (a == "--stats") {
      o->stats = v;
    } else if (a == "--peer") {
      o->peer = v;
    } else if (a == "--baseline") {
      o->baseline = v;
    } else if (a == "--reference") {
      o->reference = v;
    } else if (a == "--codec") {
      o->codec = v;
    } else if (a == "--duration") {
      o->duration_s = std::atof(v);
    } else if (a == "--idle") {
      o->idle_s = std::atof(v);
    } else if (a == "--delay") {
      o->network.delay_ms = static_cast<uint32_t>(std::atoi(v));
    } else if (a == "--jitter") {
      o->network.jitter_ms = static_cast<uint32_t>(std::atoi(v));
    } else if (a == "--loss") {
      o->network.loss = std::atof(v);
    } else if (a == "--burst-loss") {
      o->network.burst_loss = std::atof(v);
    } else if (a == "--burst-length") {
      o->network.burst_length = std::atof(v);
    } else if (a == "--duplicate") {
      o->network.duplicate = std::atof(v);
    } else if (a == "--drift") {
      o->network.drift_ppm = std::atof(v);
    } else if (a == "--seed") {
      o->network.seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--target-delay") {
      // A window that does not parse makes its condition false, so the chain runs on to the last
      // branch and is refused like an unknown option.
      o->target_delay_ms = std::atoi(v);
    } else if (a == "--delay-step" && ParseWindow(v, true, &w)) {
      o->network.delay_steps.push_back(w);
    } else if (a == "--stall" && ParseWindow(v, false, &w)) {
      o->network.stalls.push_back(w);
    } else if (a == "--outage" && ParseWindow(v, false, &w)) {
      o->network.outages.push_back(w);
    } else {
      return false;
    }
  }
  const auto& n = o->network;
  // Checked after the loop because the options come in any order. Loss and duplication may reach
  // 1, burst loss has to stay below it, and a burst is at least one packet long.
  if (n.loss < 0 || n.loss > 1 || n.burst_loss < 0 || n.burst_loss >= 1 || n.duplicate < 0 ||
      n.duplicate > 1 || n.burst_length < 1) {
    return false;
  }
  // An output file is needed in both modes, an input file only when not listening.
  return !o->output.empty() && (o->listen || !o->input.empty());
}

bool WriteWav(const std::string& path, int rate, const std::vector<int16_t>& samples) {
  qv_tools::Wav wav;
  wav.rate = static_cast<uint32_t>(rate);
  wav.channels = 1;
  wav.samples = samples;
  return qv_tools::WriteWav(path, wav);
}

// One row per simulated second. The order of the values has to match the thirteen names in the
// heading, as nothing else ties them together.
bool WriteStats(const std::string& path, const qvtools::SimulationResult& r) {
  std::ofstream out(path);
  if (!out) return false;
  out << "time_s,target_delay_ms,filtered_delay_ms,buffer_ms,expand_pct,speech_expand_pct,"
         "accelerate_pct,preemptive_pct,loss_pct,delay_peaks_found,clock_drift_ppm,"
         "packets_arrived,packets_dropped\n";
  // Rates come as fractions of 16384 (Q14): 4096 is 25 %.
  auto pct = [](uint16_t q14) { return 100.0 * q14 / 16384.0; };
  for (const auto& s : r.seconds) {
    const auto& n = s.network;
    char line[320];
    std::snprintf(line, sizeof(line), "%.2f,%d,%d,%u,%.3f,%.3f,%.3f,%.3f,%.3f,%u,%d,%llu,%llu\n",
                  s.time_s, s.target_delay_ms, s.filtered_delay_ms, n.buffer_size_ms,
                  pct(n.expand_rate_q14), pct(n.speech_expand_rate_q14), pct(n.accelerate_rate_q14),
                  pct(n.preemptive_rate_q14), pct(n.loss_rate_q14), n.delay_peaks_found,
                  n.clock_drift_ppm, static_cast<unsigned long long>(s.packets_arrived),
                  static_cast<unsigned long long>(s.packets_dropped));
    out << line;
  }
  // The stream remembers a failed write, so one test after the loop covers the rows before it.
  return static_cast<bool>(out);
}

// The numpy judge beside the executable, or in the source tree.
std::string JudgeCommand(const std::string& reference, const std::vector<std::string>& tests) {
  // The path built into the program is the fallback; a readable script beside the executable takes
  // its place below, so an installed copy works without the source tree.
  std::string script = QV_NETEQ_JUDGE;
  char self[4096];
  // readlink does not terminate what it writes, so one byte is kept free for the zero set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    if (access((dir + "/neteq_judge.py").c_str(), R_OK) == 0) script = dir + "/neteq_judge.py";
  }
  // Tries the system's python3 and then the one on PATH, and runs the first that can import numpy.
  // The exec replaces the shell, so the judge's own exit status comes back; the final exit 2 is
  // reached only when neither has numpy.
  std::string command =
      "for p in /usr/bin/python3 python3; do if $p -c 'import numpy' 2>/dev/null; then exec $p '" +
      script + "' '" + reference + "'";
  for (const auto& t : tests) command += " '" + t + "'";
  command += "; fi; done; echo 'judge: no python3 with numpy' >&2; exit 2";
  return command;
}

// Copies the judge's output through this program's stdout, so it stays in order behind a summary
// printed before. The result is a wait status and not an exit code (an exit code of 2 arrives as
// 512 on Linux), so callers only compare it with 0. It is -1 when the shell could not be started.
int RunJudge(const std::string& reference, const std::vector<std::string>& tests) {
  std::FILE* pipe = popen(JudgeCommand(reference, tests).c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) std::fputs(line, stdout);
  return pclose(pipe);
}

// Reads the file, simulates, writes, prints the summary and then has the result judged. Any
// failure on the way ends with 2.
int RunFile(const Options& o) {
  qvtools::EncodedStream stream;
  std::string error;
  if (!qvtools::ReadEncodedStream(o.input, &stream, &error)) {
    std::fprintf(stderr, "neteq_sim: %s\n", error.c_str());
    return 2;
  }
  qvtools::SimulationConfig config;
  // Without a duration the input plays once, with half a second to drain.
  config.duration_s = o.duration_s > 0 ? o.duration_s : stream.duration_s() + 0.5;
  config.repeat_input = o.duration_s > 0;
  config.network = o.network;
  config.run_peer = !o.peer.empty();
  config.target_delay_ms = o.target_delay_ms;
  // Progress also shows without the option when stderr is a terminal; in a log file it would only
  // be noise.
  if (o.progress || isatty(STDERR_FILENO)) {
    // Captures config by reference, which holds because config outlives the run below. The
    // carriage return rewrites one line, and the newline comes with the last whole second: for
    // 10.5 s at t = 10, as 11 > 10.5.
    config.on_second = [&](double t) {
      std::fprintf(stderr, "\rneteq_sim: %.0f / %.0f s", t, config.duration_s);
      if (t + 1 > config.duration_s) std::fputc('\n', stderr);
    };
  }
  const auto r = qvtools::RunSimulation(stream, config);

  // Stops at the first file that cannot be written. The optional ones are tried only when they
  // have a name.
  if (!WriteWav(o.output, r.sample_rate_hz, r.output) ||
      (!o.peer.empty() && !WriteWav(o.peer, r.sample_rate_hz, r.peer_output)) ||
      (!o.baseline.empty() && !WriteWav(o.baseline, r.sample_rate_hz, r.baseline)) ||
      (!o.stats.empty() && !WriteStats(o.stats, r))) {
    std::fprintf(stderr, "neteq_sim: cannot write the output files\n");
    return 2;
  }
  if (!o.quiet) {
    const auto& ops = r.operations;
    // The percentages are shares of the samples played: 480 concealed samples in 48000 are 1 %.
    const double played = static_cast<double>(r.output.size());
    std::printf(
        "neteq_sim: %s, %.1f s, %llu packets sent, %llu dropped by the network\n"
        "  jitter buffer: late loss %.2f %%, mean delay %.1f ms, expand %.2f %%, "
        "accelerate %.2f %%, preemptive %.2f %%\n",
        qvtools::CodecName(stream.codec), config.duration_s,
        static_cast<unsigned long long>(r.ours.packets_sent),
        static_cast<unsigned long long>(r.ours.packets_dropped), 100 * r.ours.late_loss,
        r.ours.mean_delay_ms, 100.0 * r.lifetime.concealed_samples / played,
        100.0 * ops.accelerate_samples / played, 100.0 * ops.preemptive_samples / played);
    if (config.run_peer) {
      std::printf("  speexdsp peer: late loss %.2f %%, mean delay %.1f ms\n",
                  100 * r.peer.late_loss, r.peer.mean_delay_ms);
    }
  }
  // The judge opens the files by name, so this has to come after they are written. A judge that
  // fails or cannot run makes the program fail too.
  if (!o.reference.empty()) {
    std::vector<std::string> tests = {o.output};
    if (!o.peer.empty()) tests.push_back(o.peer);
    if (!o.baseline.empty()) tests.push_back(o.baseline);
    if (RunJudge(o.reference, tests) != 0) return 2;
  }
  return 0;
}

// One loop does both jobs: until the next 10 ms tick is due it waits for packets and puts them
// into the emulated link, and at the tick it moves what is due into the jitter buffer and takes 10
// ms of sound out. There is no second thread, so nothing needs a lock.
int RunListen(const Options& o) {
  qvutils::unique_ptr<qvrtc::QVRtcNetEq> front_end;
  // The sample rate of the chosen codec, used for the length of inserted silence and for the WAV
  // header.
  int rate = 0;
  if (o.codec == "opus") {
    front_end = qvrtc::QVRtcNetEq::CreateForOpus();
    rate = 48000;
  } else if (o.codec == "pcmu" || o.codec == "pcma") {
    front_end = qvrtc::QVRtcNetEq::CreateForG711();
    rate = 8000;
  } else if (o.codec == "aac") {
    front_end = qvrtc::QVRtcNetEq::CreateForAAC();
    rate = 16000;
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.target_delay_ms >= 0) front_end->set_target_delay(o.target_delay_ms);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof(addr);
  // With port 0 the kernel picks a free port, and getsockname reads back which one. The order
  // matters, as each call needs the one before to have worked.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    std::fprintf(stderr, "neteq_sim: cannot bind 127.0.0.1\n");
    return 2;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  // Into a pipe stdout is buffered in full, so without the flush a program that waits for the port
  // would not see the line.
  std::fflush(stdout);

  // Of the network options, delay, jitter, loss and seed act here through the link, and outages in
  // the receive loop below; the others apply only to a simulated file.
  qvtools::LinkConfig link_config;
  link_config.delay_ms = o.network.delay_ms;
  link_config.jitter_ms = o.network.jitter_ms;
  link_config.loss = o.network.loss;
  link_config.seed = o.network.seed;
  qvtools::LinkEmulator link(link_config);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto since_start_us = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  };
  std::vector<int16_t> output;
  int64_t next_tick_us = 10000;
  int64_t first_packet_us = -1, last_packet_us = -1;
  uint64_t packets = 0;
  for (;;) {
    const int64_t now = since_start_us();
    if (now < next_tick_us) {
      pollfd p{fd, POLLIN, 0};
      // Rounded up to whole milliseconds: 1 us left gives 1 ms. Rounding down would give a timeout
      // of 0 and keep the loop spinning through the last millisecond before a tick.
      const int timeout_ms = static_cast<int>((next_tick_us - now + 999) / 1000);
      if (poll(&p, 1, timeout_ms) > 0) {
        uint8_t buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Read again because poll may have waited for milliseconds since `now` was taken, and the
        // link needs the real arrival time.
        const int64_t t = since_start_us();
        if (n > 0) {
          const double t_s = static_cast<double>(t) * 1e-6;
          // Windows count from the start of listening and not from the first packet, and their end
          // is exclusive: 10:5 drops what arrives from 10 s up to but not including 15 s.
          if (std::none_of(o.network.outages.begin(), o.network.outages.end(),
                           [&](const qvtools::TimeWindow& w) {
                             return t_s >= w.start_s && t_s < w.start_s + w.duration_s;
                           })) {
            link.send(buffer, static_cast<size_t>(n), t);
          }
          // Also done for a packet lost to an outage or in the link, so such packets count as
          // received and restart the idle time. An outage longer than the idle limit thus does not
          // end the run while the sender goes on.
          if (first_packet_us < 0) first_packet_us = t;
          last_packet_us = t;
          ++packets;
        }
      }
      continue;
    }
    // A tick: what has arrived goes in, 10 ms comes out.
    link.deliver(now, [&](qvtools::Datagram& d) {
      front_end->insert_rtp(qvrtc::create_rtp_packet(d.bytes.data(), d.bytes.size(), true));
    });
    // Playing starts with the first arrival, so the recording does not begin with the wait for a
    // sender.
    if (first_packet_us >= 0) {
      const auto pcm = front_end->read_as_rtp();
      if (pcm) {
        const auto payload = pcm->payload();
        const auto* s = reinterpret_cast<const int16_t*>(payload.data());
        output.insert(output.end(), s, s + payload.size() / sizeof(int16_t));
      } else {
        // With nothing to play, 10 ms of silence goes in: 480 samples at 48 kHz, 160 at 16 kHz, 80
        // at 8 kHz. The recording thus keeps pace with real time.
        output.resize(output.size() + static_cast<size_t>(rate / 100), 0);
      }
    }
    // Moved on from the planned time and not from `now`. After a delay of 30 ms the missed ticks
    // run one after the other until the schedule is met again.
    next_tick_us += 10000;  // drift-free
    // The tick time grows in steps of 10000 us, so it hits a whole second exactly, once in 100
    // ticks.
    if ((o.progress || isatty(STDERR_FILENO)) && next_tick_us % 1000000 == 0) {
      std::fprintf(stderr, "neteq_sim: %.0f s, %llu packets\n", next_tick_us * 1e-6,
                   static_cast<unsigned long long>(packets));
    }
    // Neither limit runs before the first packet, so a sender may start as late as it likes. The
    // duration counts from the first packet and the idle time from the last.
    if (first_packet_us >= 0) {
      if (o.duration_s > 0 && now - first_packet_us >= static_cast<int64_t>(o.duration_s * 1e6))
        break;
      if (now - last_packet_us >= static_cast<int64_t>(o.idle_s * 1e6)) break;
    }
  }
  close(fd);
  if (!WriteWav(o.output, rate, output)) {
    std::fprintf(stderr, "neteq_sim: cannot write %s\n", o.output.c_str());
    return 2;
  }
  if (!o.quiet) {
    std::printf("neteq_sim: %llu packets received, %.2f s played\n",
                static_cast<unsigned long long>(packets),
                static_cast<double>(output.size()) / rate);
  }
  // The judge reads the WAV just written. There is no peer or baseline output in this mode, so it
  // gets one file.
  if (!o.reference.empty() && RunJudge(o.reference, {o.output}) != 0) return 2;
  return packets > 0 ? 0 : 1;
}

}  // namespace

// Arguments that do not parse end with 2, the same code both modes use for their failures.
int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return o.listen ? RunListen(o) : RunFile(o);
}
