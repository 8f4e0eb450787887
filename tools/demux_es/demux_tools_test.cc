// psmux and demux_es as a user runs them: an x264 stream and AAC through
// psmux, then demux_es gives the same bytes back.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <sys/wait.h>

#include <string>

#include "demux/tests/demux_oracle_util.h"
#include "demux/tests/mpeg2_builder.h"
#include "mpeg2_demux.h"

namespace {

using namespace qv::demux::testing;

// Runs the command through the shell with stderr dropped; stdout stays open, so callers silence it
// themselves. A command that ends by a signal, or a shell that could not be started, gives -1,
// which no real exit code (0 to 255) can equal.
int Exit(const std::string& command) {
  const int status = system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Given to psmux as --max-packet and used again for the size bound in the packet walk below, so
// the two cannot drift apart.
constexpr uint32_t kMaxPacket = 2048;

// x264 and AAC through psmux, made once.
bool MakePs() {
  const std::vector<uint8_t>& h264 =
      Fixture("tools.h264",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
              "-frames:v 12 -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=6 "
              "-f h264 OUT");
  const std::vector<uint8_t>& aac =
      Fixture("tools.aac",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=sample_rate=48000 -t 0.5 "
              "-c:a aac -f adts OUT");
  if (h264.empty() || aac.empty()) return false;
  // The static runs psmux at most once per process; later calls return the stored result, a
  // failure included. The early return above comes first, so missing inputs are not stored as a
  // failed run.
  static const bool made =
      Exit(std::string(PSMUX_PATH) + " '" + FixturePath("tools.h264") + "' --audio '" +
           FixturePath("tools.aac") + "' --max-packet " + std::to_string(kMaxPacket) + " -o '" +
           FixturePath("tools.ps") + "'") == 0;
  return made;
}

TEST(DemuxTools, PsmuxThenDemuxEsGivesTheStreamsBack) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_TRUE(MakePs());
  const std::string ps = FixturePath("tools.ps");
  const std::vector<uint8_t> h264 = ReadBytes(FixturePath("tools.h264"));
  const std::vector<uint8_t> aac = ReadBytes(FixturePath("tools.aac"));
  const std::string dir = FixturePath("streams");
  ASSERT_EQ(Exit("mkdir -p '" + dir + "'"), 0);
  ASSERT_EQ(Exit(std::string(DEMUX_ES_PATH) + " --format ps '" + ps + "' --out-dir '" + dir + "'"),
            0);
  // demux_es names each file by its stream id in hex: 0xE0 is the video, 0xC0 the audio.
  EXPECT_EQ(ReadBytes(dir + "/stream_0xE0.h264"), h264);
  EXPECT_EQ(ReadBytes(dir + "/stream_0xC0.aac"), aac);
}

// The program stream as ffmpeg and ffprobe read it, and as our demux engine
// does.
TEST(DemuxTools, PsmuxOutputJudgedByFfmpeg) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_TRUE(MakePs());
  const std::string ps = FixturePath("tools.ps");
  Bytes stream = ReadBytes(ps);
  // Every PES a multiple of 4 bytes and at most the largest PES; the maps'
  // CRC leaves no residue.
  size_t maps = 0;
  // Steps from start code to start code by computed size, so one wrong length throws off
  // everything after it. A pack header is 14 bytes plus the stuffing count in the low 3 bits of
  // its last byte; other units are 6 bytes plus a 16-bit length, e.g. 07 EE is 2030, so 2036 in
  // all.
  for (size_t i = 0; i + 6 <= stream.size();) {
    const uint8_t id = stream[i + 3];
    // The end code is four bytes without a length field, so it has to stop the walk before a size
    // is computed.
    if (id == 0xB9) break;
    const size_t size =
        id == 0xBA ? 14 + (stream[i + 13] & 7) : 6 + ((stream[i + 4] << 8) | stream[i + 5]);
    if (id == 0xE0 || id == 0xC0) {
      EXPECT_EQ(size % 4, 0u) << i;
      // (2048 - 12) & ~3 is 2036, the largest multiple of 4 that fits.
      EXPECT_LE(size, (kMaxPacket - 12) & ~3u) << i;
    }
    if (id == 0xBC) {
      EXPECT_EQ(Mpeg2Crc(stream.data() + i, size), 0u);
      ++maps;
    }
    i += size;
  }
  // 12 frames with keyint=6 put key frames at 0 and 6.
  EXPECT_EQ(maps, 2u);  // one per key frame
  const std::string input = "-i '" + ps + "'";
  const std::string video = FixturePath("ps_video.bin");
  const std::string audio = FixturePath("ps_audio.bin");
  ASSERT_EQ(
      RunCommand("ffmpeg -nostdin -loglevel error -y " + input + " -map 0:v -c copy -f data '" +
                 video + "' -map 0:a -c copy -f data '" + audio + "'"),
      0);
  EXPECT_EQ(ReadBytes(video), ReadBytes(FixturePath("tools.h264")));
  EXPECT_EQ(ReadBytes(audio), ReadBytes(FixturePath("tools.aac")));

  // Our engine: the same bytes, frame starts marked, no error flag.
  struct Sink {
    std::map<uint32_t, Bytes> bytes;
    std::map<uint32_t, std::vector<uint32_t>> pts;
  } sink;
  MPEG2_DEMUX_PARAM p{};
  p.system_type = MPEG2_SYSTEM_PS;
  p.max_streams = 8;
  // A lambda without captures, so that it converts to a plain function pointer; the sink arrives
  // through `user`. Payloads are appended because one frame may come in several calls, while a
  // time stamp is kept only where flag_a is set. That gives one per frame, to be matched with
  // ffprobe's packets.
  p.callback = [](MPEG2_DEMUX_OUTPUT* o, void* user) {
    Sink* s = static_cast<Sink*>(user);
    s->bytes[o->stream_id].insert(s->bytes[o->stream_id].end(), o->payload,
                                  o->payload + o->payload_length);
    if (o->private_info != nullptr && o->private_info->flag_a)
      s->pts[o->stream_id].push_back(o->pts);
  };
  p.user = &sink;
  ASSERT_EQ(MPEG2Demux_GetMemSize(&p), 0);
  // Words of 64 bits give 8-byte alignment, and the size is rounded up: 17 bytes take 3 words. The
  // buffer belongs to the test and must outlive the handle made in it.
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  void* h = nullptr;
  ASSERT_EQ(MPEG2Demux_Create(&p, &h), 0);
  MPEG2_DEMUX_PROCESS proc{};
  proc.data = stream.data();
  proc.length = static_cast<uint32_t>(stream.size());
  EXPECT_EQ(MPEG2Demux_Process(&proc, h), 0);
  EXPECT_EQ(proc.error_flags, 0u);
  EXPECT_EQ(sink.bytes[0xE0], ReadBytes(FixturePath("tools.h264")));
  EXPECT_EQ(sink.bytes[0xC0], ReadBytes(FixturePath("tools.aac")));
  // ffprobe's time stamps are twice ours (90 kHz against 45 kHz).
  for (const auto& [id, select] : {std::pair<uint32_t, const char*>{0xE0, "v"}, {0xC0, "a"}}) {
    const auto probe = FfprobeFlat(std::string("-select_streams ") + select +
                                   " -show_entries packet=pts " + input);
    const std::vector<std::string> pts = FlatColumn(probe, "packets.packet", "pts");
    // Fatal on purpose: the loop below indexes both lists by the same i.
    ASSERT_EQ(pts.size(), sink.pts[id].size()) << select;
    for (size_t i = 0; i < pts.size(); ++i) {
      // At 25 frames a second one frame lasts 1800 ticks here and 3600 in ffprobe. 2ull keeps the
      // doubling in 64 bits, as a large 32-bit stamp would wrap.
      EXPECT_EQ(std::stoull(pts[i]), 2ull * sink.pts[id][i]) << select << " " << i;
    }
  }
}

TEST(DemuxTools, UsageAndFileErrors) {
  EXPECT_EQ(Exit(std::string(PSMUX_PATH) + " --help >/dev/null"), 0);
  EXPECT_EQ(Exit(std::string(PSMUX_PATH)), 2);
  EXPECT_EQ(Exit(std::string(PSMUX_PATH) + " /nonexistent.264 -o /tmp/x.ps"), 2);
  EXPECT_EQ(Exit(std::string(PSMUX_PATH) + " a.264 --max-packet 10 -o x.ps"), 2);
  // ADTS with the reserved rate index 13: refused, not divided by.
  ASSERT_TRUE(MakePs());
  const std::string reserved = FixturePath("reserved_rate.aac");
  FILE* f = fopen(reserved.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 0x74 holds the rate index in bits 2 to 5: 1101, which is 13. The rest is consistent: no CRC,
  // two channels, and a frame length of 9 (0x01 << 3 plus the top three bits of 0x3F), the size of
  // the array. So the rate is what gets refused.
  const uint8_t adts[9] = {0xFF, 0xF1, 0x74, 0x80, 0x01, 0x3F, 0xFC, 0x00, 0x00};
  fwrite(adts, 1, sizeof adts, f);
  // Closed before psmux runs, or the bytes could still sit in the stdio buffer.
  fclose(f);
  EXPECT_EQ(Exit(std::string(PSMUX_PATH) + " '" + FixturePath("tools.h264") + "' --audio '" +
                 reserved + "' -o '" + FixturePath("reserved_rate.ps") + "'"),
            2);
  EXPECT_EQ(Exit(std::string(DEMUX_ES_PATH) + " --help >/dev/null"), 0);
  EXPECT_EQ(Exit(std::string(DEMUX_ES_PATH) + " --format mkv x --out-dir /tmp"), 2);
  EXPECT_EQ(Exit(std::string(DEMUX_ES_PATH) + " --format ps /nonexistent --out-dir /tmp"), 2);
  // An empty, a 1-byte and a 7-byte file are no stream of any format.
  for (const size_t size : {0, 1, 7}) {
    const std::string junk = FixturePath("junk_" + std::to_string(size) + ".bin");
    FILE* j = fopen(junk.c_str(), "wb");
    ASSERT_NE(j, nullptr);
    // Writes the first `size` bytes: none, a lone transport stream sync byte 0x47, or all seven
    // with a pack start code at offset 1. The longer ones thus look like the start of a real
    // format but end too soon.
    fwrite("\x47\x00\x00\x01\xBA\x30\x26", 1, size, j);
    fclose(j);
    for (const char* format : {"ps", "ts", "jt1078", "asf", "rtmp"}) {
      EXPECT_EQ(Exit(std::string(DEMUX_ES_PATH) + " --format " + format + " '" + junk +
                     "' --out-dir /tmp --quiet 2>/dev/null"),
                2)
          << format << " " << size;
    }
  }
}

}  // namespace
