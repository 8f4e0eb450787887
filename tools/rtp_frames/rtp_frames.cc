// rtp_frames: assembles the video of an RTP dump (the transport's dump
// records: a 4-byte host-order length, then the packet) into frames by
// timestamp, prints one line per frame and which sequence numbers never
// arrived, and can write the complete frames as an Annex-B stream.
//
//   rtp_frames [--annexb FILE] [--quiet] [--progress] [-i] DUMP|-
//   rtp_frames --source N [--annexb FILE] [--quiet] [-i] DUMP|-
//   rtp_frames --play [--annexb FILE] [--wav FILE] [--quiet] [--progress] [-i] DUMP|-
//
// Payload type 96 is H.264, 97 H.265. The output ends with the two lines
//   frames <n> complete <c> key <k>
//   lost <n>: <seq> <seq> ...        (ascending)
// With --source N the dump is fed instead through the transport's C API into
// a source channel and N send channels (pacing off): each send channel's
// video is assembled the same way and written to FILE.0 ... FILE.N-1, and
// per channel the tool prints
//   channel <i> frames <n> complete <c> key <k>
//   channel <i> lost <n>: <seq> ...
//   channel <i> audio <n>
//
// With --play the dump goes through the transport's receive side instead: a
// receive channel and a play channel with both jitter buffers on, on
// simulated time, the packets arriving at the pace of their timestamps. One
// line per frame played, then a summary line:
//   play <ms> frame ts <ts> seq <first>-<last> packets <n> bytes <b>
//   played frames <n> audio <blocks> blocks of <rate> Hz
// --annexb writes the played video, --wav the played audio (PCM).
//
// Exit status: 0 when everything was read, 1 when a record was damaged (the
// tool stops there after printing what it read) or packets were no RTP, 2
// for usage and file errors.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libqvrtc/src/neteq/qvrtc_neteq.h"
#include "qvrtc.h"
#include "tools/rtp_frames/annexb.h"
#include "tools/rtp_frames/frame_assembler.h"
#include "tools/rtp_frames/play_output.h"
#include "tools/rtp_frames/play_runner.h"
#include "tools/rtp_frames/rtp_dump.h"
#include "tools/rtp_frames/source_road.h"

namespace {

constexpr char kName[] = "rtp_frames";

int Usage(FILE* to) {
  fprintf(to,
          "usage: %s [--source N] [--play] [--annexb FILE] [--wav FILE] [--quiet] [--progress] "
          "[-i] DUMP|-\n"
          "  DUMP            RTP dump (4-byte host-order length, then the packet), - for stdin\n"
          "  --annexb FILE   write the complete frames, in timestamp order, as Annex-B\n"
          "  --source N      feed the dump through a source channel and N send channels\n"
          "                  (1 to 16); FILE.i gets send channel i's video\n"
          "  -o FILE         the same as --annexb\n"
          "  --play          play the dump through a receive and a play channel (both jitter\n"
          "                  buffers on, simulated time) and print when each frame plays\n"
          "  --wav FILE      with --play: write the played audio as WAV\n"
          "  --quiet         no summary line on stderr\n"
          "  --progress      a progress line a second on stderr (default on a terminal)\n"
          "  --help          this text\n",
          kName);
  return to == stdout ? 0 : 2;
}

void LogToStderr(const char* line) { fprintf(stderr, "%s\n", line); }

double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Output {
  bool print_frames = true;
  FILE* annexb = nullptr;
  uint64_t annexb_bytes = 0;
  uint64_t unwritable = 0;  // complete frames whose payloads did not parse
  std::vector<qvutils::shared_ptr<qvrtc::RtpPacket>> packets;
  std::vector<uint8_t> bytes;
};

void OnFrame(Output* out, const qvrtc::Frame& frame, QvVideoCodec codec) {
  const uint32_t span = static_cast<uint16_t>(frame.end_seq() - frame.start_seq()) + 1u;
  if (out->print_frames)
    printf("frame ts %u seq %u-%u packets %u bytes %llu key %d complete %d\n", frame.timestamp(),
           frame.start_seq(), frame.end_seq(), span - frame.missing_count(),
           static_cast<unsigned long long>(frame.size()), frame.key_frame() ? 1 : 0,
           frame.complete() ? 1 : 0);
  if (out->annexb == nullptr || !frame.complete()) return;
  out->packets.clear();
  out->bytes.clear();
  frame.read_packets(out->packets);
  rtp_frames::AnnexBWriter writer(codec);
  bool ok = true;
  for (const auto& packet : out->packets) {
    const auto payload = packet->payload();
    ok = writer.add_payload(payload.data(), payload.size(), &out->bytes) && ok;
  }
  if (!ok) {
    ++out->unwritable;
    return;
  }
  out->annexb_bytes += fwrite(out->bytes.data(), 1, out->bytes.size(), out->annexb);
}

// Says where the dump was damaged, if it was: the exit status so far.
int DamageStatus(const rtp_frames::RtpDumpReader& reader, const std::string& input) {
  int status = 0;
  switch (reader.error()) {
    case rtp_frames::RtpDumpReader::kNone:
      break;
    case rtp_frames::RtpDumpReader::kTruncated:
      fprintf(stderr, "%s: %s: record at offset %llu is truncated\n", kName, input.c_str(),
              static_cast<unsigned long long>(reader.record_offset()));
      status = 1;
      break;
    case rtp_frames::RtpDumpReader::kBadLength:
      fprintf(stderr, "%s: %s: record at offset %llu has length %d, outside %d..%d\n", kName,
              input.c_str(), static_cast<unsigned long long>(reader.record_offset()),
              reader.bad_length(), rtp_frames::RtpDumpReader::kMinLength,
              rtp_frames::RtpDumpReader::kMaxLength);
      status = 1;
      break;
    case rtp_frames::RtpDumpReader::kReadFailed:
      fprintf(stderr, "%s: %s: read failed at offset %llu\n", kName, input.c_str(),
              static_cast<unsigned long long>(reader.record_offset()));
      status = 2;
      break;
  }
  return status;
}

// --source: the dump through a source channel and n send channels.
int RunSource(FILE* in, const std::string& input, int n, const std::string& annexb_path,
              bool quiet) {
  rtp_frames::SourceRoad road(n);
  rtp_frames::RtpDumpReader reader(in);
  std::vector<uint8_t> packet;
  uint64_t refused = 0;
  while (reader.next(&packet)) {
    if (road.input(packet.data(), packet.size()) != 0) ++refused;
  }
  road.finish();
  int status = DamageStatus(reader, input);
  for (int i = 0; i < n; ++i) {
    Output out;
    out.print_frames = false;
    const std::string path = annexb_path + "." + std::to_string(i);
    if (!annexb_path.empty() && (out.annexb = fopen(path.c_str(), "wb")) == nullptr) {
      fprintf(stderr, "%s: cannot create %s: %s\n", kName, path.c_str(), strerror(errno));
      return 2;
    }
    rtp_frames::FrameAssembler assembler(
        [&out](const qvrtc::Frame& frame, QvVideoCodec codec) { OnFrame(&out, frame, codec); });
    for (const auto& p : road.video(i)) assembler.add(p.data(), p.size());
    assembler.flush();
    const rtp_frames::AssemblerStats& stats = assembler.stats();
    printf("channel %d frames %llu complete %llu key %llu\n", i,
           static_cast<unsigned long long>(stats.frames),
           static_cast<unsigned long long>(stats.complete),
           static_cast<unsigned long long>(stats.key));
    const std::vector<uint16_t> lost = assembler.lost().lost_seqs();
    printf("channel %d lost %zu:", i, lost.size());
    for (uint16_t seq : lost) printf(" %u", seq);
    printf("\nchannel %d audio %zu\n", i, road.audio(i).size());
    if (out.annexb != nullptr && fclose(out.annexb) != 0) {
      fprintf(stderr, "%s: cannot write %s\n", kName, path.c_str());
      status = 2;
    }
    if (!quiet) {
      fprintf(stderr, "%s: send channel %d: %zu video and %zu audio packets, %llu Annex-B bytes\n",
              kName, i, road.video(i).size(), road.audio(i).size(),
              static_cast<unsigned long long>(out.annexb_bytes));
    }
  }
  fflush(stdout);
  if (refused != 0 && status == 0) status = 1;
  if (!quiet) {
    fprintf(stderr, "%s: %llu records into the source channel, %llu refused\n", kName,
            static_cast<unsigned long long>(reader.records()),
            static_cast<unsigned long long>(refused));
  }
  return status;
}

struct PlayOptions {
  std::string input;
  std::string annexb_path;
  std::string wav_path;
  bool quiet = false;
  bool progress = false;
};

// Time the jitter buffers get to play out what they hold after the last
// packet, ms.
constexpr double kPlayTailMs = 3000;

int RunPlay(FILE* in, const PlayOptions& options) {
  FILE* annexb = nullptr;
  if (!options.annexb_path.empty()) {
    annexb = fopen(options.annexb_path.c_str(), "wb");
    if (annexb == nullptr) {
      fprintf(stderr, "%s: cannot create %s: %s\n", kName, options.annexb_path.c_str(),
              strerror(errno));
      return 2;
    }
  }
  // Only what goes wrong with the stream: the transport logs channel life at
  // level 2 and every audio packet at level 4.
  qvrtc_set_log_callback1(1, &LogToStderr);

  rtp_frames::PlayRunner runner;
  rtp_frames::TimestampPacer pacer;
  rtp_frames::RtpDumpReader reader(in);
  std::vector<uint8_t> packet;
  QvVideoCodec codec = QV_VIDEO_CODEC_UNKNOWN;
  uint64_t refused = 0;
  double next_progress = Seconds() + 1;
  while (reader.next(&packet)) {
    const int kind = rtp_frames::MediaKindOf(packet.data(), packet.size());
    if (kind == QV_DATA_VIDEO_RTP && codec == QV_VIDEO_CODEC_UNKNOWN) {
      codec = rtp_frames::VideoCodecOf(packet.data(), packet.size());
    }
    const double arrival = pacer.arrival(packet.data(), packet.size());
    if (!runner.add(packet.data(), packet.size(), arrival)) ++refused;
    if (options.progress && Seconds() >= next_progress) {
      next_progress += 1;
      fprintf(stderr, "%s: %llu records, %.0f ms played\n", kName,
              static_cast<unsigned long long>(reader.records()), runner.now_ms());
    }
  }
  runner.finish(kPlayTailMs);

  int status = DamageStatus(reader, options.input);
  const std::vector<rtp_frames::PlayedFrame> frames = rtp_frames::GroupFrames(
      runner.video(), codec == QV_VIDEO_CODEC_UNKNOWN ? QV_VIDEO_CODEC_H264 : codec);
  uint64_t annexb_bytes = 0;
  uint64_t unwritable = 0;
  for (const rtp_frames::PlayedFrame& f : frames) {
    printf("play %.0f frame ts %u seq %u-%u packets %zu bytes %zu\n", f.ms, f.timestamp,
           f.first_seq, f.last_seq, f.packets, f.bytes);
    if (!f.writable) ++unwritable;
    if (annexb != nullptr && f.writable)
      annexb_bytes += fwrite(f.annexb.data(), 1, f.annexb.size(), annexb);
  }

  // The PCM blocks; received audio when the jitter buffer handed out none.
  rtp_frames::WavWriter wav;
  int rate = 0;
  uint64_t blocks = 0;
  for (const rtp_frames::PlayRunner::Output& out : runner.audio()) {
    qvutils::shared_ptr<qvrtc::RtpPacket> pcm =
        qvrtc::create_rtp_packet(out.bytes.data(), out.bytes.size(), true);
    if (!pcm || pcm->payloadtype() != qvrtc::QVRtcNetEq::kPcmPayloadType) continue;
    const auto payload = pcm->payload();
    if (rate == 0) {
      rate = rtp_frames::PcmRateOf(payload.size());
      if (!options.wav_path.empty() && !wav.open(options.wav_path, rate)) {
        fprintf(stderr, "%s: cannot create %s: %s\n", kName, options.wav_path.c_str(),
                strerror(errno));
        status = 2;
      }
    }
    if (rtp_frames::PcmRateOf(payload.size()) != rate) continue;
    ++blocks;
    wav.write(payload.data(), payload.size());
  }
  printf("played frames %zu audio %llu blocks of %d Hz\n", frames.size(),
         static_cast<unsigned long long>(blocks), rate);
  fflush(stdout);

  if (!options.wav_path.empty() && rate == 0 && status != 2) {
    // No audio played: the file still says so.
    if (!wav.open(options.wav_path, 8000)) status = 2;
  }
  if (!wav.close()) {
    fprintf(stderr, "%s: cannot write %s\n", kName, options.wav_path.c_str());
    status = 2;
  }
  if (annexb != nullptr && fclose(annexb) != 0) {
    fprintf(stderr, "%s: cannot write %s\n", kName, options.annexb_path.c_str());
    status = 2;
  }
  if ((refused != 0 || unwritable != 0) && status == 0) status = 1;
  if (!options.quiet) {
    const QvrtcRecvStats recv = runner.recv_stats();
    fprintf(stderr,
            "%s: %llu records, %llu neither video nor audio; received %u video packets "
            "(%u frames, %u key), %u audio packets; played %zu frames, %llu ms of audio; %llu "
            "Annex-B bytes\n",
            kName, static_cast<unsigned long long>(reader.records()),
            static_cast<unsigned long long>(refused), recv.recv_video_packets,
            recv.recv_video_frames, recv.recv_video_key_frames, recv.recv_audio_packets,
            frames.size(), static_cast<unsigned long long>(blocks * 10),
            static_cast<unsigned long long>(annexb_bytes));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, annexb_path, wav_path;
  int source_channels = 0;
  bool quiet = false;
  bool play = false;
  bool progress = isatty(STDERR_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--progress") {
      progress = true;
    } else if (arg == "--source" && i + 1 < argc) {
      char* end = nullptr;
      const long n = strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 16) return Usage(stderr);
      source_channels = static_cast<int>(n);
    } else if (arg == "--play") {
      play = true;
    } else if ((arg == "--annexb" || arg == "-o") && i + 1 < argc) {
      annexb_path = argv[++i];
    } else if (arg == "--wav" && i + 1 < argc) {
      wav_path = argv[++i];
    } else if (arg == "-i" && i + 1 < argc && input.empty()) {
      input = argv[++i];
    } else if ((arg == "-" || arg[0] != '-') && input.empty()) {
      input = arg;
    } else {
      return Usage(stderr);
    }
  }
  if (input.empty() || (!wav_path.empty() && !play) || (play && source_channels > 0)) {
    return Usage(stderr);
  }

  FILE* in = input == "-" ? stdin : fopen(input.c_str(), "rb");
  if (in == nullptr) {
    fprintf(stderr, "%s: cannot open %s: %s\n", kName, input.c_str(), strerror(errno));
    return 2;
  }
  // Transport lines (packets that are no RTP, refused SEI) go to stderr, not
  // among ours: the sink first, so that not even the level change's own line
  // reaches stdout.
  qvrtc_set_log_callback(&LogToStderr);
  qvrtc_set_log_callback1(2, &LogToStderr);
  if (source_channels > 0) {
    const int status = RunSource(in, input, source_channels, annexb_path, quiet);
    if (in != stdin) fclose(in);
    return status;
  }
  if (play) {
    const int status = RunPlay(in, {input, annexb_path, wav_path, quiet, progress});
    if (in != stdin) fclose(in);
    return status;
  }
  Output out;
  if (!annexb_path.empty()) {
    out.annexb = fopen(annexb_path.c_str(), "wb");
    if (out.annexb == nullptr) {
      fprintf(stderr, "%s: cannot create %s: %s\n", kName, annexb_path.c_str(), strerror(errno));
      return 2;
    }
  }
  rtp_frames::FrameAssembler assembler(
      [&out](const qvrtc::Frame& frame, QvVideoCodec codec) { OnFrame(&out, frame, codec); });
  rtp_frames::RtpDumpReader reader(in);
  std::vector<uint8_t> packet;
  double next_progress = Seconds() + 1;
  while (reader.next(&packet)) {
    assembler.add(packet.data(), packet.size());
    if (progress && (reader.records() & 1023) == 0 && Seconds() >= next_progress) {
      next_progress += 1;
      fprintf(stderr, "%s: %llu records, %llu frames\n", kName,
              static_cast<unsigned long long>(reader.records()),
              static_cast<unsigned long long>(assembler.stats().frames));
    }
  }
  assembler.flush();

  const rtp_frames::AssemblerStats& stats = assembler.stats();
  printf("frames %llu complete %llu key %llu\n", static_cast<unsigned long long>(stats.frames),
         static_cast<unsigned long long>(stats.complete),
         static_cast<unsigned long long>(stats.key));
  const std::vector<uint16_t> lost = assembler.lost().lost_seqs();
  printf("lost %zu:", lost.size());
  for (uint16_t seq : lost) printf(" %u", seq);
  printf("\n");
  fflush(stdout);

  int status = DamageStatus(reader, input);
  if (stats.refused != 0 || out.unwritable != 0) status = status == 0 ? 1 : status;
  if (in != stdin) fclose(in);
  if (out.annexb != nullptr && fclose(out.annexb) != 0) {
    fprintf(stderr, "%s: cannot write %s\n", kName, annexb_path.c_str());
    status = 2;
  }
  if (!quiet) {
    fprintf(stderr,
            "%s: %llu records, %llu frames (%llu complete, %llu key), %zu lost, %llu late, "
            "%llu repeats, %llu other, %llu not RTP; %llu Annex-B bytes\n",
            kName, static_cast<unsigned long long>(reader.records()),
            static_cast<unsigned long long>(stats.frames),
            static_cast<unsigned long long>(stats.complete),
            static_cast<unsigned long long>(stats.key), lost.size(),
            static_cast<unsigned long long>(stats.late),
            static_cast<unsigned long long>(stats.repeats),
            static_cast<unsigned long long>(stats.other),
            static_cast<unsigned long long>(stats.refused),
            static_cast<unsigned long long>(out.annexb_bytes));
  }
  return status;
}
