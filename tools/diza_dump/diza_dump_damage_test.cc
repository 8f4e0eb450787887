// diza_dump on damaged and fragmented files that ffmpeg makes: every table
// of the MP4 and AVI indexes set to absurd values costs the frames it
// describes, never the process (time, memory) and never silently; a
// fragmented MP4 gives the packets ffprobe reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "audio_codec_testing.h"
#include "libqvrtc/tests/rtp_oracle_util.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using qvrtc::testing::Capture;

const TempDir& Dir() {
  static TempDir* dir = new TempDir();
  return *dir;
}

// H.264 with B-frames and mono AAC, moov at the end (ffmpeg's default).
const std::string& Mp4() {
  static const std::string path = [] {
    const std::string p = Dir().File("in.mp4");
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=22050 -t 1.2 -c:v libx264 -bf 2 -g 10 -c:a aac -ac 1 " +
        p);
    return p;
  }();
  return path;
}

struct DumpRun {
  int exit_code = -1;  // -1: ended by a signal
  int video = 0, audio = 0;
  long peak_kb = 0;
  double cpu_s = 0;  // user and system time: measured, never asserted
  std::string lines;
};

// The most CPU time one damaged-file run took, printed with the tests.
double& SlowestRun() {
  static double slowest = 0;
  return slowest;
}

// One run of a tool in its own process: its exit, its output lines and
// its own peak memory. A runaway is stopped by a CPU limit far above a
// run's need, and shows as a signal.
DumpRun Run(const char* program, const std::vector<std::string>& args) {
  const std::string out = Dir().File("run.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cpu{30, 30};
    setrlimit(RLIMIT_CPU, &cpu);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  DumpRun r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_kb = usage.ru_maxrss;
  r.cpu_s = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  SlowestRun() = std::max(SlowestRun(), r.cpu_s);
  const std::vector<uint8_t> bytes = ReadBytes(out);
  r.lines.assign(bytes.begin(), bytes.end());
  std::istringstream in(r.lines);
  std::string line;
  while (std::getline(in, line)) {
    r.video += line.find(" video ") != std::string::npos;
    r.audio += line.find(" audio ") != std::string::npos;
  }
  return r;
}

DumpRun Dump(const std::vector<std::string>& args) { return Run(DIZA_DUMP_PATH, args); }

uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t{d[at]} << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

struct Field {
  std::string name;
  size_t at;
  bool little_endian;
};

// The count and first entries of each sample table of the first track.
void TableFields(const std::vector<uint8_t>& d, size_t begin, size_t end, std::vector<Field>* out,
                 bool* track_done) {
  for (size_t at = begin; at + 8 <= end && !*track_done;) {
    const size_t size = Be32(d, at);
    if (size < 8 || size > end - at) break;
    const std::string type(d.begin() + at + 4, d.begin() + at + 8);
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      TableFields(d, at + 8, at + size, out, track_done);
      if (type == "trak") *track_done = true;
    }
    if (type == "stts" || type == "ctts") {
      out->push_back({type + ".count", at + 12, false});
      out->push_back({type + "[0].count", at + 16, false});
      out->push_back({type + "[0].value", at + 20, false});
    } else if (type == "stsc") {
      out->push_back({"stsc.count", at + 12, false});
      out->push_back({"stsc[0].first", at + 16, false});
      out->push_back({"stsc[0].per_chunk", at + 20, false});
    } else if (type == "stsz") {
      out->push_back({"stsz.constant", at + 12, false});
      out->push_back({"stsz.count", at + 16, false});
      out->push_back({"stsz[2].size", at + 28, false});
    } else if (type == "stco") {
      out->push_back({"stco.count", at + 12, false});
      out->push_back({"stco[1].offset", at + 20, false});
    }
    at += size;
  }
}

void Put(std::vector<uint8_t>* d, const Field& f, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    (*d)[f.at + i] = static_cast<uint8_t>(v >> (f.little_endian ? 8 * i : 24 - 8 * i));
  }
}

// Each field to 0, the file size + 1, 2^31 and 2^32 - 1: the run
// ends on its own, its memory stays near the clean run's, and it either
// hands out every frame or says it lost some (exit 1) with the frames
// before the damage written.
// The lines of `text` holding `key`, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(key) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The largest number behind `key` in the text (frame counts, last frames).
long long LargestAfter(const std::string& text, const std::string& key) {
  long long largest = -1;
  for (const std::string& line : LinesWith(text, key)) {
    largest = std::max(largest, std::atoll(line.c_str() + line.find(key) + key.size()));
  }
  return largest;
}

// The other readers of the same tables: the file-analysis summary and
// key-frame index, and media inspection. Each run ends on its own within
// a second of CPU with its memory near the clean run's; the index either
// is the clean one or says it lost key frames (exit 1) with only real ones
// written; no summary claims more frames than the clean file has.
struct OtherReaders {
  DumpRun index, analyse, inspect;
  explicit OtherReaders(const std::string& path)
      : index(Run(FILEOP_TOOL_PATH, {"index", path})),
        analyse(Run(FILEOP_TOOL_PATH, {"analyse", path})),
        inspect(Run(INSPECT_PATH, {path})) {}
};

void CheckOtherReaders(const OtherReaders& base, const std::string& damaged,
                       const std::string& what) {
  const OtherReaders r(damaged);
  for (const auto& [run, clean, name] : {std::tuple(&r.index, &base.index, "index"),
                                         std::tuple(&r.analyse, &base.analyse, "analyse"),
                                         std::tuple(&r.inspect, &base.inspect, "inspect")}) {
    ASSERT_GE(run->exit_code, 0) << what << " " << name << ": ended by a signal";
    EXPECT_LE(run->exit_code, 1) << what << " " << name;
    EXPECT_LT(run->cpu_s, 1.0) << what << " " << name;
    EXPECT_LT(run->peak_kb, clean->peak_kb + 64 * 1024) << what << " " << name;
  }
  // An index line without its ordinal: a key frame as the file has it. A damaged time table
  // (stts, ctts) moves the key frames' times with it, so there only the rest is compared.
  const bool times_damaged = what.rfind("stts", 0) == 0 || what.rfind("ctts", 0) == 0;
  auto key_frames = [times_damaged](const std::string& lines) {
    std::vector<std::string> out = LinesWith(lines, " ");
    for (std::string& line : out) {
      line.erase(0, line.find(' '));
      if (times_damaged) {  // " offset time rest" -> " offset rest"
        const size_t time = line.find(' ', 1);
        if (time != std::string::npos) line.erase(time, line.find(' ', time + 1) - time);
      }
    }
    return out;
  };
  const std::vector<std::string> clean_keys = key_frames(base.index.lines);
  if (r.index.exit_code == 0) {
    EXPECT_EQ(key_frames(r.index.lines), clean_keys) << what << ": key frames lost silently";
  }
  for (const std::string& line : key_frames(r.index.lines)) {
    EXPECT_NE(std::find(clean_keys.begin(), clean_keys.end(), line), clean_keys.end())
        << what << ": an entry the file does not have: " << line;
  }
  if (r.analyse.exit_code == 0) {
    EXPECT_LE(LargestAfter(r.analyse.lines, "frames 0.."),
              LargestAfter(base.analyse.lines, "frames 0.."))
        << what;
  }
  EXPECT_LE(LargestAfter(r.inspect.lines, "frame_count"),
            LargestAfter(base.inspect.lines, "frame_count"))
      << what;
}

void DamageTable(const std::string& clean, const std::vector<Field>& fields,
                 const std::string& suffix) {
  const std::vector<uint8_t> bytes = ReadBytes(clean);
  const OtherReaders others(clean);
  ASSERT_EQ(others.index.exit_code, 0);
  ASSERT_EQ(others.analyse.exit_code, 0);
  ASSERT_EQ(others.inspect.exit_code, 0);
  ASSERT_GE(LinesWith(others.index.lines, " ").size(), 3u);
  const DumpRun base = Dump({"-i", clean});
  ASSERT_EQ(base.exit_code, 0);
  ASSERT_GT(base.video, 20);
  const uint32_t values[] = {0, static_cast<uint32_t>(bytes.size() + 1), 1u << 31, 0xFFFFFFFFu};
  const std::string damaged = Dir().File("damaged" + suffix);
  for (const Field& f : fields) {
    for (const uint32_t v : values) {
      std::vector<uint8_t> d = bytes;
      Put(&d, f, v);
      WriteBytes(damaged, d);
      const DumpRun r = Dump({"-i", damaged});
      const std::string what = f.name + " = " + std::to_string(v);
      CheckOtherReaders(others, damaged, what);
      ASSERT_GE(r.exit_code, 0) << what << ": ended by a signal";
      EXPECT_LT(r.peak_kb, base.peak_kb + 64 * 1024) << what;
      if (f.name.starts_with("idx1[")) {
        // Each chunk's own header names it: an entry that no longer points
        // at its chunk, or says another size, costs that frame and is said.
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.video + r.audio + 1, base.video + base.audio) << what;
      } else if (r.exit_code == 0) {
        EXPECT_EQ(r.video + r.audio, base.video + base.audio) << what << ": frames lost silently";
      } else if (f.name == "idx1.size" && v == 0) {
        EXPECT_EQ(r.exit_code, 2) << what;  // no entry at all: nothing to hand out
      } else {
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_GT(r.video + r.audio, 0) << what;
      }
    }
  }
}

TEST(DizaDumpDamage, Mp4SampleTables) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<uint8_t> bytes = ReadBytes(Mp4());
  std::vector<Field> fields;
  bool done = false;
  TableFields(bytes, 0, bytes.size(), &fields, &done);
  ASSERT_EQ(fields.size(), 14u);  // the video track: stts, ctts, stsc, stsz, stco
  DamageTable(Mp4(), fields, ".mp4");
  // One sample of 512 MiB in a 50 KB file: refused when the tables are
  // read, the samples before it handed out, nothing of its size allocated.
  const Field& size = *std::find_if(fields.begin(), fields.end(),
                                    [](const Field& f) { return f.name == "stsz[2].size"; });
  std::vector<uint8_t> d = bytes;
  Put(&d, size, 512u << 20);
  const std::string big = Dir().File("big_sample.mp4");
  WriteBytes(big, d);
  const DumpRun r = Dump({"-i", big});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_GE(r.video, 2);
  EXPECT_LT(r.peak_kb, 128 * 1024);
}

TEST(DizaDumpDamage, AviIndex) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string avi = Dir().File("in.avi");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + Mp4() +
                       " -c copy -bsf:v h264_mp4toannexb -vtag H264 " + avi),
            0);
  const std::vector<uint8_t> bytes = ReadBytes(avi);
  const auto idx1 =
      std::search(bytes.begin(), bytes.end(), std::begin("idx1"), std::begin("idx1") + 4);
  ASSERT_NE(idx1, bytes.end());
  const size_t at = idx1 - bytes.begin();
  std::vector<Field> fields{{"idx1.size", at + 4, true}};
  for (const int e : {0, 1, 5}) {
    fields.push_back({"idx1[" + std::to_string(e) + "].offset", at + 16 + 16 * e, true});
    fields.push_back({"idx1[" + std::to_string(e) + "].size", at + 20 + 16 * e, true});
  }
  DamageTable(avi, fields, ".avi");
}

std::vector<double> ProbeTimes(const std::string& path, char stream);

// One damaged unit costs that unit and is said: a transport packet whose
// sync byte is gone, an FLV tag whose size is one too large (its
// previous-tag size disagrees).
TEST(DizaDumpDamage, OneDamagedUnitCostsItAlone) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string ts = Dir().File("in.ts"), flv = Dir().File("in.flv");
  for (const std::string& out : {ts, flv}) {
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
                         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.2 -c:v libx264 "
                         "-c:a aac " +
                         out),
              0);
  }
  const DumpRun clean_ts = Dump({"-i", ts}), clean_flv = Dump({"-i", flv});
  ASSERT_EQ(clean_ts.exit_code, 0);
  ASSERT_EQ(clean_flv.exit_code, 0);
  // Every AAC frame of the FLV, those before the first picture too.
  EXPECT_EQ(clean_flv.audio, static_cast<int>(ProbeTimes(flv, 'a').size()));

  std::vector<uint8_t> d = ReadBytes(ts);
  ASSERT_GT(d.size(), 188u * 60);
  ASSERT_EQ(d[188 * 50], 0x47);
  d[188 * 50] = 0x48;
  const std::string bad_ts = Dir().File("sync.ts");
  WriteBytes(bad_ts, d);
  const DumpRun r = Dump({"-i", bad_ts});
  EXPECT_EQ(r.exit_code, 1);
  // The frame the packet lies in, and the one it ended.
  EXPECT_GE(r.video + r.audio, clean_ts.video + clean_ts.audio - 2);

  d = ReadBytes(flv);
  size_t at = 13;  // behind the header and the first previous-tag size
  for (int tag = 0; tag < 4; ++tag) at += 15 + (d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]);
  ASSERT_LT(at + 4, d.size());
  const uint32_t size = (d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]) + 1;
  d[at + 1] = static_cast<uint8_t>(size >> 16);
  d[at + 2] = static_cast<uint8_t>(size >> 8);
  d[at + 3] = static_cast<uint8_t>(size);
  const std::string bad_flv = Dir().File("size.flv");
  WriteBytes(bad_flv, d);
  for (const char* block : {"65536", "1"}) {
    const DumpRun f = Dump({"-i", bad_flv, "--block", block});
    EXPECT_EQ(f.exit_code, 1) << block;
    EXPECT_EQ(f.video + f.audio, clean_flv.video + clean_flv.audio - 1) << block;
  }
}

// ffprobe's packets of one stream: their times in ms, in file order.
std::vector<double> ProbeTimes(const std::string& path, char stream) {
  std::istringstream in(Capture("ffprobe -v error -select_streams " + std::string(1, stream) +
                                " -show_entries packet=pts_time -of csv=p=0 " + path));
  std::vector<double> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(std::stod(line) * 1000);
  return out;
}

std::vector<double> OurTimes(const std::string& lines, const std::string& kind) {
  std::istringstream in(lines);
  std::vector<double> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string index, k, media, type, time;
    f >> index >> k >> media >> type >> time;
    if (k == kind) out.push_back(std::stod(time));
  }
  return out;
}

struct ProbedPacket {
  double pts = 0, dts = 0, duration = 0;  // ms
  bool key = false;
};

// ffprobe's packets of one stream, in file order.
std::vector<ProbedPacket> ProbeStream(const std::string& path, char stream) {
  std::istringstream in(Capture("ffprobe -v error -select_streams " + std::string(1, stream) +
                                " -show_entries packet=pts_time,dts_time,duration_time,flags "
                                "-of csv=p=0 " +
                                path));
  std::vector<ProbedPacket> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string pts, dts, duration, flags;
    std::getline(f, pts, ',');
    std::getline(f, dts, ',');
    std::getline(f, duration, ',');
    std::getline(f, flags, ',');
    // (ffprobe leaves the duration of an AAC priming packet out.)
    const auto ms = [](const std::string& v) { return v == "N/A" ? NAN : std::stod(v) * 1000; };
    out.push_back({ms(pts), ms(dts), ms(duration), flags.find('K') != std::string::npos});
  }
  return out;
}

// The time file mode gives a sample: the end of its decode span (the next
// packet's decode time; the last one's own duration) moved by its
// composition offset.
double EndTime(const std::vector<ProbedPacket>& p, size_t i) {
  const double end = i + 1 < p.size() ? p[i + 1].dts : p[i].dts + p[i].duration;
  return end + p[i].pts - p[i].dts;
}

// A fragmented MP4 in both of ffmpeg's forms (every sample in fragments;
// the first fragment's samples in the moov itself) read as a file: every
// packet ffprobe reads, at the time ffprobe's packets give it, and seeking
// to a time or a frame finds what it finds in the same media unfragmented.
// Pushed as a stream it gives the same packets.
TEST(DizaDumpDamage, FragmentedMp4File) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  for (const std::string form : {"frag_keyframe+empty_moov", "frag_keyframe"}) {
    SCOPED_TRACE(form);
    const std::string frag = Dir().File("frag.mp4");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + Mp4() + " -c copy -movflags " + form +
                         " " + frag),
              0);
    const DumpRun r = Dump({"-i", frag});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<ProbedPacket> video = ProbeStream(frag, 'v'), audio = ProbeStream(frag, 'a');
    ASSERT_EQ(video.size(), 30u);
    ASSERT_GT(audio.size(), 20u);
    for (const auto& [kind, probed] : {std::pair{"video", &video}, std::pair{"audio", &audio}}) {
      const std::vector<double> ours = OurTimes(r.lines, kind);
      ASSERT_EQ(ours.size(), probed->size()) << kind;
      // Whole milliseconds from the first packet: within 1 of ffprobe's.
      // The last packet's span is the table's (which may cut the last
      // frame short), not ffprobe's frame duration: it ends no later.
      const size_t last = ours.size() - 1;
      for (size_t i = 0; i < last; ++i) {
        EXPECT_NEAR(ours[i] - ours[0], EndTime(*probed, i) - EndTime(*probed, 0), 1.0)
            << kind << " packet " << i;
      }
      EXPECT_GT(ours[last], ours[last - 1]) << kind;
      EXPECT_LE(ours[last] - ours[0], EndTime(*probed, last) - EndTime(*probed, 0) + 1.0) << kind;
    }
    // Seeking: the key frame nearest 400 ms by ffprobe's times (the later
    // one only when strictly nearer) and every video packet from it on;
    // the same frames as in the unfragmented file.
    size_t key = 0;
    for (size_t i = 0; i < video.size(); ++i) {
      const double t = EndTime(video, i) - EndTime(video, 0);
      const double best = EndTime(video, key) - EndTime(video, 0);
      if (video[i].key && std::fabs(t - 400) < std::fabs(best - 400)) key = i;
    }
    ASSERT_GT(key, 0u);
    const DumpRun seek = Dump({"-i", frag, "--seek-ms", "400"});
    EXPECT_EQ(seek.exit_code, 0);
    EXPECT_EQ(static_cast<size_t>(seek.video), video.size() - key);
    const auto video_lines = [](const std::string& lines) {
      std::istringstream in(lines);
      std::string out, line;
      while (std::getline(in, line)) {
        if (line.find(" video ") != std::string::npos) out += line.substr(line.find(' ')) + "\n";
      }
      return out;
    };
    EXPECT_EQ(video_lines(seek.lines), video_lines(Dump({"-i", Mp4(), "--seek-ms", "400"}).lines));
    const DumpRun frame = Dump({"-i", frag, "--seek-frame", "13"});
    EXPECT_EQ(frame.exit_code, 0);
    EXPECT_EQ(video_lines(frame.lines),
              video_lines(Dump({"-i", Mp4(), "--seek-frame", "13"}).lines));
    // As a stream, in both forms: the same packets, at the same steps (a
    // frame interval is constant here, so the start of a span and its end
    // move alike).
    const DumpRun pushed = Dump({"-i", frag, "--stream"});
    EXPECT_EQ(pushed.exit_code, 0);
    EXPECT_EQ(pushed.video, r.video);
    EXPECT_EQ(pushed.audio, r.audio);
    const std::vector<double> pushed_video = OurTimes(pushed.lines, "video");
    ASSERT_EQ(pushed_video.size(), video.size());
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_NEAR(pushed_video[i], video[i].pts - video[0].pts, 1.0) << "video packet " << i;
    }
    // ffprobe places the first AAC packet (the encoder's priming) apart
    // from the rest; from the second on, the steps are the same. (Where
    // the moov lists samples, times are ends of spans, and the table cuts
    // the last one short: it comes no later.)
    const std::vector<double> pushed_audio = OurTimes(pushed.lines, "audio");
    ASSERT_EQ(pushed_audio.size(), audio.size());
    const size_t last = audio.size() - 1;
    for (size_t i = 2; i < last; ++i) {
      EXPECT_NEAR(pushed_audio[i] - pushed_audio[1], audio[i].pts - audio[1].pts, 1.0)
          << "audio packet " << i;
    }
    if (form == "frag_keyframe+empty_moov") {
      EXPECT_NEAR(pushed_audio[last] - pushed_audio[1], audio[last].pts - audio[1].pts, 1.0);
    } else {
      EXPECT_LE(pushed_audio[last] - pushed_audio[1], audio[last].pts - audio[1].pts + 1.0);
    }
  }
}

// The packets ffprobe counts in one stream.
int ProbePackets(const std::string& path, char stream) {
  return std::atoi(Capture("ffprobe -v error -count_packets -select_streams " +
                           std::string(1, stream) +
                           " -show_entries stream=nb_read_packets -of csv=p=0 " + path)
                       .c_str());
}

// Boxes of `type` among the children of [begin, end) and, through the
// containers named, their descendants: the offsets of their headers.
std::vector<size_t> FindBoxes(const std::vector<uint8_t>& d, size_t begin, size_t end,
                              const std::string& type) {
  std::vector<size_t> out;
  for (size_t at = begin; at + 8 <= end;) {
    const size_t size = Be32(d, at);
    if (size < 8 || size > end - at) break;
    const std::string t(d.begin() + at + 4, d.begin() + at + 8);
    if (t == type) out.push_back(at);
    if (t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "moof" ||
        t == "traf") {
      for (size_t inner : FindBoxes(d, at + 8, at + size, type)) out.push_back(inner);
    }
    at += size;
  }
  return out;
}

// The run tables of a fragmented MP4 (ffmpeg's frag_keyframe+empty_moov):
// a run's sample count, data offset, a sample size and a duration of the
// second fragment, for each track, set to 0, the file size + 1, 2^31 and
// 2^32 - 1. Each run ends on its own within the clean run's memory, and
// either hands out every packet ffprobe reads in the clean file or says it
// lost some (exit 1) with every packet of the other fragments kept.
TEST(DizaDumpDamage, FragmentedMp4RunTables) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string frag = Dir().File("frag_runs.mp4");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + Mp4() +
                       " -c copy -movflags frag_keyframe+empty_moov " + frag),
            0);
  const size_t packets = ProbePackets(frag, 'v') + ProbePackets(frag, 'a');
  const DumpRun base = Dump({"-i", frag});
  ASSERT_EQ(base.exit_code, 0);
  ASSERT_EQ(static_cast<size_t>(base.video + base.audio), packets);
  const OtherReaders others(frag);
  ASSERT_EQ(others.index.exit_code, 0);
  const std::vector<uint8_t> bytes = ReadBytes(frag);
  const std::vector<size_t> moofs = FindBoxes(bytes, 0, bytes.size(), "moof");
  ASSERT_GE(moofs.size(), 3u);
  const size_t moof = moofs[1];
  const std::vector<size_t> runs = FindBoxes(bytes, moof, moof + Be32(bytes, moof), "trun");
  ASSERT_EQ(runs.size(), 2u);  // video and audio
  const std::vector<size_t> headers = FindBoxes(bytes, moof, moof + Be32(bytes, moof), "tfhd");
  ASSERT_EQ(headers.size(), 2u);
  std::vector<Field> fields;
  int in_fragment = 0;  // the packets the second fragment holds
  for (size_t k = 0; k < runs.size(); ++k) {
    const size_t at = runs[k];
    const uint32_t flags = Be32(bytes, at + 8) & 0xFFFFFF;
    const uint32_t count = Be32(bytes, at + 12);
    in_fragment += static_cast<int>(count);
    ASSERT_TRUE(flags & 0x1);    // a data offset
    ASSERT_TRUE(flags & 0x200);  // sample sizes
    const std::string name = k == 0 ? "video trun" : "audio trun";
    fields.push_back({name + ".count", at + 12, false});
    fields.push_back({name + ".data_offset", at + 16, false});
    const size_t entries = at + 20 + ((flags & 0x4) ? 4 : 0);
    const size_t entry = 4 * static_cast<size_t>(__builtin_popcount(flags & 0xF00));
    const size_t size_at = (flags & 0x100) ? 4 : 0;
    fields.push_back({name + "[1].size", entries + entry + size_at, false});
    // A duration: the run's own, else the fragment's default.
    if (flags & 0x100) {
      fields.push_back({name + "[1].duration", entries + entry, false});
    } else {
      const size_t tfhd = headers[k];
      const uint32_t tfhd_flags = Be32(bytes, tfhd + 8) & 0xFFFFFF;
      ASSERT_TRUE(tfhd_flags & 0x8);
      const size_t at_duration =
          tfhd + 16 + ((tfhd_flags & 0x1) ? 8 : 0) + ((tfhd_flags & 0x2) ? 4 : 0);
      fields.push_back({name + " tfhd.default_duration", at_duration, false});
    }
  }
  const uint32_t values[] = {0, static_cast<uint32_t>(bytes.size() + 1), 1u << 31, 0xFFFFFFFFu};
  const std::string damaged = Dir().File("damaged_runs.mp4");
  for (const Field& f : fields) {
    for (const uint32_t v : values) {
      std::vector<uint8_t> d = bytes;
      Put(&d, f, v);
      WriteBytes(damaged, d);
      const DumpRun r = Dump({"-i", damaged});
      const std::string what = f.name + " = " + std::to_string(v);
      CheckOtherReaders(others, damaged, what);
      ASSERT_GE(r.exit_code, 0) << what << ": ended by a signal";
      EXPECT_LT(r.peak_kb, base.peak_kb + 64 * 1024) << what;
      if (r.exit_code == 0) {
        EXPECT_EQ(r.video + r.audio, base.video + base.audio) << what << ": packets lost silently";
      } else {
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_GE(r.video + r.audio, base.video + base.audio - in_fragment) << what;
      }
    }
  }
}

// The file with each `stco` written as `co64` (64-bit chunk offsets); the
// index lies behind the media data, so no offset moves.
std::vector<uint8_t> WithCo64(const std::vector<uint8_t>& d, size_t begin, size_t end) {
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  for (size_t at = begin; at + 8 <= end;) {
    const size_t size = Be32(d, at);
    const std::string t(d.begin() + at + 4, d.begin() + at + 8);
    if (t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl") {
      const std::vector<uint8_t> inner = WithCo64(d, at + 8, at + size);
      put32(static_cast<uint32_t>(inner.size() + 8));
      out.insert(out.end(), d.begin() + at + 4, d.begin() + at + 8);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (t == "stco") {
      const uint32_t count = Be32(d, at + 12);
      put32(16 + 8 * count);
      out.insert(out.end(), {'c', 'o', '6', '4'});
      put32(0);  // version and flags
      put32(count);
      for (uint32_t i = 0; i < count; ++i) {
        put32(0);
        put32(Be32(d, at + 16 + 4 * i));
      }
    } else {
      out.insert(out.end(), d.begin() + at, d.begin() + at + size);
    }
    at += size;
  }
  return out;
}

// 64-bit chunk offsets: the file reads as ffprobe reads it, and the table's
// count and an offset's high and low words set to 0, the file size + 1,
// 2^31 and 2^32 - 1 cost what they describe, never silently.
TEST(DizaDumpDamage, Mp4Co64Table) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::vector<uint8_t> bytes = ReadBytes(Mp4());
  const std::vector<uint8_t> co64 = WithCo64(bytes, 0, bytes.size());
  const std::string path = Dir().File("co64.mp4");
  WriteBytes(path, co64);
  const std::vector<size_t> tables = FindBoxes(co64, 0, co64.size(), "co64");
  ASSERT_EQ(tables.size(), 2u);
  const DumpRun r = Dump({"-i", path});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.video, ProbePackets(path, 'v'));
  EXPECT_EQ(r.audio, ProbePackets(path, 'a'));
  EXPECT_EQ(Dump({"-i", Mp4()}).lines, r.lines);
  const size_t at = tables[0];
  DamageTable(path,
              {{"co64.count", at + 12, false},
               {"co64[1].offset.high", at + 24, false},
               {"co64[1].offset.low", at + 28, false}},
              "_co64.mp4");
}

// An MP4 pushed as a stream: with its index behind the media data (ffmpeg's
// default) nothing can be placed, and the run says why by name (exit 2,
// no frame, in blocks of any size); with the index first (+faststart)
// every packet ffprobe reads comes out.
TEST(DizaDumpDamage, Mp4WithTheIndexLastPushedAsAStream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string faststart = Dir().File("faststart.mp4");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + Mp4() +
                       " -c copy -movflags +faststart " + faststart),
            0);
  const std::string dump = std::string(DIZA_DUMP_PATH) + " -f mp4 -i - ";
  for (const char* block : {"65536", "1"}) {
    const std::string said =
        Capture(dump + "--block " + block + " < " + Mp4() + " 2>&1 >/dev/null; echo exit=$?");
    EXPECT_NE(said.find("index (moov) follows its media data"), std::string::npos) << said;
    EXPECT_NE(said.find("exit=2"), std::string::npos) << said;
  }
  const std::string lines = Capture(dump + "< " + faststart);
  int video = 0, audio = 0;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    video += line.find(" video ") != std::string::npos;
    audio += line.find(" audio ") != std::string::npos;
  }
  EXPECT_EQ(video, ProbePackets(faststart, 'v'));
  EXPECT_EQ(audio, ProbePackets(faststart, 'a'));
  // 200 KB that are no media behind the last sample, pushed in 4 KB blocks:
  // every packet still comes out, and the tail is one refusal, said once,
  // not one a block.
  const std::string tail = Dir().File("faststart_tail.mp4");
  std::vector<uint8_t> bytes = ReadBytes(faststart);
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<uint8_t>(i * 7919 >> 3));
  WriteBytes(tail, bytes);
  const std::string said =
      Capture(dump + "--block 4096 < " + tail + " 2>&1 >/dev/null; echo exit=$?");
  EXPECT_NE(said.find(std::to_string(ProbePackets(faststart, 'v')) + " video"), std::string::npos)
      << said;
  EXPECT_NE(said.find("), 1 refused"), std::string::npos) << said;
  EXPECT_NE(said.find("exit=1"), std::string::npos) << said;
}

// Our own PS muxer's output of x264 video and AAC whose first frame lies
// at the first picture's time: every audio frame comes out, those before
// and at the first picture too, as many as ffprobe counts in the AAC input
// and in the PS file.
TEST(DizaDumpDamage, PsmuxOutputKeepsEveryAudioFrame) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string video = Dir().File("ps_in.264"), audio = Dir().File("ps_in.aac"),
                    ps = Dir().File("psmux.ps");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
                       "-t 3 -c:v libx264 -bf 0 -g 25 " +
                       video),
            0);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate="
                       "48000 -t 3 -c:a aac " +
                       audio),
            0);
  ASSERT_EQ(RunCommand(std::string(PSMUX_PATH) + " " + video + " --audio " + audio +
                       " --fps 25 --quiet -o " + ps),
            0);
  const int frames = ProbePackets(audio, 'a');
  ASSERT_EQ(frames, 142);
  EXPECT_EQ(ProbePackets(ps, 'a'), frames);
  const DumpRun r = Dump({"-i", ps});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.audio, frames);
  EXPECT_EQ(r.video, ProbePackets(ps, 'v'));
}

// The slowest run's CPU time, for the record (the damaged files must each
// end within a second; the machine's load makes that no assertion).
class SlowestRunReport : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("diza_dump_damage: slowest diza_dump run took %.3f s of CPU\n", SlowestRun());
  }
};
const ::testing::Environment* const kSlowestRunReport =
    ::testing::AddGlobalTestEnvironment(new SlowestRunReport);

}  // namespace
