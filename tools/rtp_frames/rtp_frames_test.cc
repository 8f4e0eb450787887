// rtp_frames and its core: the dump reader, Annex-B depacketising and frame
// assembly; then the tool on real captures. ffmpeg (libx264) sends H.264
// with its RTP muxer to a socket of the test; the tool's Annex-B of the
// capture, reordered and with repeats, must decode (ffmpeg framemd5) to the
// source's frames, and with packets removed it must name exactly those
// numbers, as many as tshark counts lost in the same packets.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libqvrtc/src/rtp_writer.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "libqvrtc/tests/rtp_test_util.h"
#include "qv_testing/ffmpeg_rtp.h"
#include "qv_testing/judge.h"
#include "tools/rtp_frames/annexb.h"
#include "tools/rtp_frames/frame_assembler.h"
#include "tools/rtp_frames/rtp_dump.h"
#include "tools/rtp_frames/source_road.h"

namespace rtp_frames {
namespace {

using Bytes = std::vector<uint8_t>;
using qvrtc::testing::Capture;
using qvrtc::testing::ScratchDir;

// Builds an RTP packet as a fixed header followed by the payload. The header is 12 bytes, so a
// two-byte payload gives the 14-byte packets used in the dump tests. The marker flag becomes the
// top bit of the second header byte, above the 7-bit payload type.
Bytes Rtp(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false, uint8_t pt = 96,
          uint32_t ssrc = 0x1234) {
  return qvrtc::testing::Concat(
      qvrtc::testing::FixedHeader(0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), seq, ts,
                                  ssrc),
      payload);
}

// ---- Dump reader ----

Bytes Record(int32_t length, const Bytes& body) {
  // The length field is taken from the argument and not from the body, so a test can write a
  // record whose length disagrees with what follows. It is stored as four bytes in the byte order
  // of the host.
  Bytes b(4);
  memcpy(b.data(), &length, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct ReadResult {
  size_t records;
  RtpDumpReader::Error error;
  uint64_t offset;
};

// Reads the bytes through a FILE as a real dump would be read, without touching the disk. The
// const_cast is acceptable because the stream is opened for reading. Error and offset are taken
// after next() has returned false and before the FILE under the reader is closed.
ReadResult ReadAll(const Bytes& file) {
  FILE* f = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  RtpDumpReader reader(f);
  Bytes packet;
  size_t n = 0;
  while (reader.next(&packet)) ++n;
  ReadResult r{n, reader.error(), reader.record_offset()};
  fclose(f);
  return r;
}

TEST(RtpDumpReaderTest, RecordsAndDamage) {
  // One good record takes 4 + 14 = 18 bytes, which is where the expected offsets come from: a
  // second record starts at 18 and a third at 36. The offset is that of the last record begun, so
  // two good records end with 18, not with the file size of 36.
  const Bytes good = Record(14, Rtp(1, 2, {0x41, 0x9A}));
  struct Case {
    const char* name;
    Bytes file;
    size_t records;
    RtpDumpReader::Error error;
    uint64_t offset;
  };
  auto cat = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The cases sit on both sides of the length limits: 11 and 1501 are refused while 1500 passes,
  // being a 12-byte header plus 1488 payload bytes. A record cut in its body and one cut inside
  // its own length field both count as truncated.
  const Case cases[] = {
      {"two records", cat({good, good}), 2, RtpDumpReader::kNone, 18},
      {"body cut", cat({good, Bytes(good.begin(), good.end() - 1)}), 1, RtpDumpReader::kTruncated,
       18},
      {"length cut", cat({good, Bytes(good.begin(), good.begin() + 3)}), 1,
       RtpDumpReader::kTruncated, 18},
      {"length 11", cat({good, Record(11, Bytes(11, 0))}), 1, RtpDumpReader::kBadLength, 18},
      {"length 1501", cat({good, good, Record(1501, Bytes(1501, 0))}), 2, RtpDumpReader::kBadLength,
       36},
      {"negative length", Record(-5, {}), 0, RtpDumpReader::kBadLength, 0},
      {"length 1500", Record(1500, Rtp(1, 2, Bytes(1488, 0))), 1, RtpDumpReader::kNone, 0},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadAll(c.file);
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.offset, c.offset) << c.name;
  }
}

// ---- Annex-B ----

std::string AnnexB(QvVideoCodec codec, const std::vector<Bytes>& payloads, bool* ok) {
  AnnexBWriter writer(codec);
  Bytes out;
  *ok = true;
  // add_payload stands to the left of && so that it still runs after an earlier failure. With the
  // operands swapped, one refused payload would keep the later ones from the writer. Once false,
  // *ok stays false.
  for (const Bytes& p : payloads) *ok = writer.add_payload(p.data(), p.size(), &out) && *ok;
  return qvrtc::testing::HexText(out.data(), out.size());
}

TEST(AnnexBTest, PacketKinds) {
  struct Case {
    const char* name;
    QvVideoCodec codec;
    std::vector<Bytes> payloads;
    std::string out;
    bool ok;
  };
  const QvVideoCodec h264 = QV_VIDEO_CODEC_H264, h265 = QV_VIDEO_CODEC_H265;
  // Fragments have to rebuild the NAL header they replaced. For H.264, 0x7C keeps its top three
  // bits (0x60) and takes type 5 from the FU header 0x85, giving 0x65. For H.265, 0x62 loses its
  // own type 49 and takes type 19 from 0x93, giving 0x26, with the second byte 0x01 kept. The
  // start code is written with the first fragment, so later fragments add just their data.
  // Aggregates (0x78, 0x60) hold two-byte sizes, and each unit inside gets its own start code.
  const Case cases[] = {
      {"single", h264, {{0x65, 0x11, 0x22}}, "00000001651122", true},
      {"stap-a",
       h264,
       {{0x78, 0, 2, 0x67, 0x42, 0, 1, 0x68}},
       "00000001674200000001"
       "68",
       true},
      {"fu-a",
       h264,
       {{0x7C, 0x85, 1, 2}, {0x7C, 0x05, 3}, {0x7C, 0x45, 4}},
       "00000001"
       "65010203"
       "04",
       true},
      {"fu-a without start", h264, {{0x7C, 0x05, 3}}, "", false},
      {"stap-a size too large", h264, {{0x78, 0, 9, 0x67}}, "", false},
      {"stap-a zero size", h264, {{0x78, 0, 0}}, "", false},
      {"stap-b refused", h264, {{0x79, 0, 0, 1, 0x67}}, "", false},
      {"empty", h264, {{}}, "", false},
      {"h265 single", h265, {{0x26, 0x01, 0xAF}}, "000000012601af", true},
      {"h265 ap",
       h265,
       {{0x60, 0x01, 0, 2, 0x40, 0x01, 0, 2, 0x42, 0x01}},
       "0000000140010000000142"
       "01",
       true},
      {"h265 fu",
       h265,
       {{0x62, 0x01, 0x93, 7}, {0x62, 0x01, 0x53, 8}},
       "00000001"
       "2601"
       "0708",
       true},
  };
  // The output is compared in the refused cases too: they must leave no bytes behind, not even a
  // start code.
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(AnnexB(c.codec, c.payloads, &ok), c.out) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

// ---- Assembly ----

struct Emitted {
  uint32_t ts;
  uint16_t start, end;
  bool complete, key;
};

class AssemblerTest : public ::testing::Test {
 protected:
  AssemblerTest()
      : assembler_([this](const qvrtc::Frame& f, QvVideoCodec) {
          // Copies the values out, as the callback gets no more than a reference to the frame.
          emitted_.push_back(
              {f.timestamp(), f.start_seq(), f.end_seq(), f.complete(), f.key_frame()});
        }) {}
  void Add(const Bytes& packet) { assembler_.add(packet.data(), packet.size()); }

  // Declared before the assembler because its callback writes here: members are built in this
  // order and destroyed in reverse, so the vector exists for the assembler's whole life.
  std::vector<Emitted> emitted_;
  FrameAssembler assembler_;
};

// Frames: a key frame (STAP-A, two FU-A fragments) at ts 0 over seqs 65534..0,
// then single-slice frames at ts 3000 (seq 1) and 6000 (seq 2), fed with
// the second frame before the first and a repeat.
TEST_F(AssemblerTest, ReorderedAcrossTheWrapInTimestampOrder) {
  // The key frame's timestamp lies 4096 ticks before the 32-bit wrap, so 3000 is 7096 ticks later
  // although it is the smaller number. The sequence numbers wrap inside the same frame, from 65535
  // to 0. Both comparisons must therefore be made modulo their width.
  const Bytes stap = Rtp(65534, 0xFFFFF000u, {0x78, 0, 2, 0x67, 0x42, 0, 1, 0x68});
  const Bytes fu1 = Rtp(65535, 0xFFFFF000u, {0x7C, 0x85, 1});
  const Bytes fu2 = Rtp(0, 0xFFFFF000u, {0x7C, 0x45, 2}, true);
  const Bytes p1 = Rtp(1, 0x00000BB8u, {0x41, 0x9A}, true);  // past the timestamp wrap
  const Bytes p2 = Rtp(2, 0x00001770u, {0x41, 0x9B}, true);
  // fu1 comes twice, which is the one repeat counted below. fu2, with the end bit and the marker,
  // comes last, so the key frame stays open while both later frames are already there.
  for (const Bytes& b : {p1, fu1, stap, fu1, p2, fu2}) Add(b);
  assembler_.flush();
  ASSERT_EQ(emitted_.size(), 3u);
  EXPECT_EQ(emitted_[0].ts, 0xFFFFF000u);
  EXPECT_TRUE(emitted_[0].complete);
  EXPECT_TRUE(emitted_[0].key);
  // The start is numerically greater than the end here, since the frame spans the wrap: 65534,
  // 65535, 0.
  EXPECT_EQ(emitted_[0].start, 65534);
  EXPECT_EQ(emitted_[0].end, 0);
  EXPECT_EQ(emitted_[1].ts, 3000u);
  EXPECT_EQ(emitted_[2].ts, 6000u);
  EXPECT_EQ(assembler_.stats().repeats, 1u);
  EXPECT_EQ(assembler_.stats().complete, 3u);
  EXPECT_EQ(assembler_.lost().size(), 0u);
}

TEST_F(AssemblerTest, LateOtherAndRefusedPackets) {
  Add(Rtp(10, 100, {0x41, 0x01}, true));
  Add(Rtp(11, 200, {0x41, 0x02}, true));
  Add(Rtp(12, 300, {0x41, 0x03}, true));
  // Pushes out what is still held, so that sequence number 11 below belongs to a frame already
  // handed out.
  assembler_.flush();
  EXPECT_EQ(emitted_.size(), 3u);
  Add(Rtp(11, 200, {0x41, 0x02}, true));  // its frame is out: late
  // Complete and next in sequence: out at once.
  Add(Rtp(13, 400, {0x41, 0x04}, true));
  EXPECT_EQ(emitted_.size(), 4u);
  Add(Rtp(14, 500, {0x01}, false, 0));           // audio
  Add(Rtp(15, 500, {0x41}, false, 96, 0x9999));  // another stream
  // Three bytes cannot hold the 12-byte fixed header, and the version bits of the first byte are 0
  // instead of 2.
  const Bytes garbage = {0x00, 0x01, 0x02};
  Add(garbage);
  EXPECT_EQ(emitted_.size(), 4u);
  // Packets that make no frame are counted by reason: the second 11 is late, payload type 0 and
  // the foreign SSRC are other, and the three bytes are refused.
  EXPECT_EQ(assembler_.stats().late, 1u);
  EXPECT_EQ(assembler_.stats().other, 2u);
  EXPECT_EQ(assembler_.stats().refused, 1u);
}

// A frame waits for packets reordered within the window, and is handed out
// incomplete once the stream has moved on past it.
TEST_F(AssemblerTest, IncompleteFramesLeaveOnceTheWindowPassed) {
  // 0x81 is a start bit with NAL type 1. Sequence number 101 is left out, so the frame can neither
  // complete nor be ruled out until the window has passed.
  Add(Rtp(100, 1000, {0x7C, 0x81, 1}));  // start fragment; the end never comes
  Add(Rtp(102, 2000, {0x41, 0x01}, true));
  // Runs up to exactly kWindow past packet 100, the last distance at which the open frame is still
  // held. The single-packet frames in between are complete but wait behind it, because frames
  // leave in timestamp order.
  for (uint16_t s = 103; s <= 100 + FrameAssembler::kWindow; ++s) {
    Add(Rtp(s, 2000 + s, {0x41, 0x01}, true));
  }
  EXPECT_TRUE(emitted_.empty());
  // One number further, kWindow + 1 past packet 100, is what releases the incomplete frame. The
  // timestamp 9000 must stay above the loop's last one, 2100 + kWindow, for this packet to be the
  // newest frame as well.
  Add(Rtp(static_cast<uint16_t>(101 + FrameAssembler::kWindow), 9000, {0x41}, true));
  ASSERT_FALSE(emitted_.empty());
  EXPECT_EQ(emitted_[0].ts, 1000u);
  EXPECT_FALSE(emitted_[0].complete);
  EXPECT_EQ(assembler_.lost().lost_seqs(), std::vector<uint16_t>{101});
}

// ---- The tool on crafted dumps ----

struct ToolRun {
  // The exit code of the tool, or -1 when it did not exit normally, for instance after a signal.
  int status;
  std::string out, err;
};

// Runs the tool through the shell, so callers have to quote paths in args themselves. Standard
// output comes through the pipe and standard error goes to a file in dir, which keeps the two
// apart for exact comparison; the next run in the same directory overwrites that file.
ToolRun RunTool(const ScratchDir& dir, const std::string& args) {
  const std::string err = dir.File("stderr.txt");
  ToolRun run;
  FILE* pipe = popen((std::string(RTP_FRAMES_PATH) + " " + args + " 2>" + err).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
  // Waits for the tool to end, after its output has been read to the end, so the error file is
  // complete when it is opened below.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before a program is started on it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(RtpFramesToolTest, DamagedRecordStopsWithItsOffsetAfterPrintingWhatItRead) {
  ScratchDir dir;
  Bytes file = Record(14, Rtp(7, 90, {0x41, 0x01}, true));
  const Bytes second = Record(14, Rtp(9, 180, {0x41, 0x02}, true));
  file.insert(file.end(), second.begin(), second.end());
  // Two records of 18 bytes, so the damaged record starts at offset 36, the number in the expected
  // messages.
  const size_t good = file.size();
  struct Case {
    const char* name;
    Bytes tail;
    std::string error;
  };
  const Case cases[] = {
      {"length 2000", Record(2000, Bytes(20, 0)),
       "record at offset 36 has length 2000, outside 12..1500"},
      {"length 4", Record(4, Bytes(4, 0)), "record at offset 36 has length 4, outside 12..1500"},
      {"truncated", Record(100, Bytes(20, 0)), "record at offset 36 is truncated"},
  };
  for (const Case& c : cases) {
    // Starts again from the two good records for each case. Sequence numbers 7 and 9 leave a gap,
    // so the summary must still report 8 as lost although reading stopped on an error.
    Bytes damaged(file.begin(), file.begin() + good);
    damaged.insert(damaged.end(), c.tail.begin(), c.tail.end());
    WriteFile(dir.File("in.rtp"), damaged);
    const ToolRun run = RunTool(dir, dir.File("in.rtp"));
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out,
              "frame ts 90 seq 7-7 packets 1 bytes 14 key 0 complete 1\n"
              "frame ts 180 seq 9-9 packets 1 bytes 14 key 0 complete 1\n"
              "frames 2 complete 2 key 0\n"
              "lost 1: 8\n")
        << c.name;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
  }
  // The exit codes tell the failures apart: 1 for a damaged dump, as above, and 2 for missing
  // arguments or a file that cannot be opened.
  EXPECT_EQ(RunTool(dir, "--help").status, 0);
  EXPECT_EQ(RunTool(dir, "").status, 2);
  EXPECT_EQ(RunTool(dir, dir.File("missing.rtp")).status, 2);
}

// ---- Real captures ----

// H.264 from libx264 (no B-frames, parameter sets in band), cached per test
// program: 30 frames of 320x240, an IDR every 12.
class FfmpegCaptureTest : public ::testing::Test {
 protected:
  // The directory is shared by the tests of the suite, since they all read the one encoded source
  // in it.
  static void SetUpTestSuite() { dir_ = new ScratchDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    // SetUp runs before each test, but encoding and sending are done once. The flag is set after
    // the encode has succeeded; a failed ASSERT returns first, and the next test tries again.
    if (!source_made_) {
      // Without scene-cut key frames, -g 12 puts the IDRs at frames 0, 12 and 24, the three key
      // frames a test below expects. Without B-frames the timestamps rise in sending order, which
      // the assembler's timestamp order relies on.
      const std::string cmd =
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
          "-frames:v 30 -c:v libx264 -preset veryfast -bf 0 -g 12 -sc_threshold 0 "
          "-pix_fmt yuv420p -f h264 '" +
          source() + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
      source_made_ = true;
      // 1200-byte packets: small frames go whole, large ones as FU-A.
      packets_ = qv_testing::SendThroughFfmpegRtp("-f h264 -i '" + source() + "' -c copy", 1200);
      // The tests below remove packets up to index 22 and repeat packets from 25 places back; a
      // short capture would leave those cases untested.
      ASSERT_GT(packets_.size(), 40u);
    }
  }

  static std::string source() { return dir_->File("source.h264"); }

  // The sequence number is in bytes 2 and 3 of the RTP header, high byte first.
  static uint16_t Seq(const Bytes& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }

  // Uses the library's own RtpWriter and not Record(), so the tool is tested on dumps in the form
  // that writer produces.
  static void WriteDump(const std::string& path, const std::vector<const Bytes*>& packets) {
    RtpWriter writer;
    writer.start(path.c_str());
    for (const Bytes* p : packets) writer.write(p->data(), p->size());
  }
  // Frame checksums of a decode, without the header lines.
  static std::string FrameMd5(const std::string& file) {
    // Standard error is merged in on purpose: a complaint from the decoder becomes part of the
    // string and makes it differ from the expected checksums.
    return Capture("ffmpeg -nostdin -v error -f h264 -i '" + file +
                   "' -f framemd5 - 2>&1 | grep -v '^#'");
  }

  static ScratchDir* dir_;
  static bool source_made_;
  static std::vector<Bytes> packets_;
};

ScratchDir* FfmpegCaptureTest::dir_ = nullptr;
bool FfmpegCaptureTest::source_made_ = false;
std::vector<Bytes> FfmpegCaptureTest::packets_;

TEST_F(FfmpegCaptureTest, ReorderedCaptureWithRepeatsDecodesToTheSourceFrames) {
  // The capture came in order; reorder neighbours, repeat every 11th packet
  // at once and every 17th one 25 packets later.
  std::vector<const Bytes*> order;
  // Pointers into packets_, which does not change once it has been captured, so packets are
  // repeated without being copied.
  for (const Bytes& p : packets_) order.push_back(&p);
  // Swaps the pairs at 3 and 4, 10 and 11, 17 and 18 and so on. The step of 7 keeps the pairs
  // apart, so a packet moves by one place at most.
  for (size_t i = 3; i + 1 < order.size(); i += 7) std::swap(order[i], order[i + 1]);
  std::vector<const Bytes*> dump;
  for (size_t i = 0; i < order.size(); ++i) {
    dump.push_back(order[i]);
    if (i % 11 == 5) dump.push_back(order[i]);
    // The bound on i keeps i - 25 from wrapping below zero: 2 and 19 match the remainder but are
    // skipped, and 36 is the first hit, repeating entry 11.
    if (i % 17 == 2 && i >= 25) dump.push_back(order[i - 25]);
  }
  const ScratchDir& dir = *dir_;
  WriteDump(dir.File("reordered.rtp"), dump);
  const ToolRun run =
      RunTool(dir, "--annexb '" + dir.File("out.h264") + "' '" + dir.File("reordered.rtp") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nframes 30 complete 30 key 3\nlost 0:\n"), std::string::npos) << run.out;

  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string ours = FrameMd5(dir.File("out.h264"));
  const std::string theirs = FrameMd5(source());
  // Without this count, two decodes that both failed with the same output would pass as equal.
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), '\n'), 30);
  EXPECT_EQ(ours, theirs);
}

// tshark's loss of an RTP stream (its "Lost" column) in a pcap that
// text2pcap builds from the packets.
int TsharkLost(const ScratchDir& dir, const std::vector<const Bytes*>& packets) {
  std::vector<Bytes> datagrams;
  for (const Bytes* p : packets) datagrams.push_back(*p);
  const std::string pcap = dir.File("lossy.pcap");
  // No list of removed packets has size -1, so a failure here also fails the caller's comparison.
  if (!qvrtc::testing::Text2Pcap(datagrams, dir.File("packets.txt"), pcap)) return -1;
  const std::string report =
      Capture("tshark -n -r '" + pcap + "' -d udp.port==5004,rtp -q -z rtp,streams 2>&1");
  // The stream's line: ... <payload> <packets> <lost> (<percent>%) ...
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    // The lost count is the word before the opening bracket of the percentage: in "54 6 (10.0%)"
    // the search back from the bracket finds the space after 54 and leaves "6". Asking for "0x" as
    // well, which the SSRC brings, skips headings and other lines.
    const size_t open = line.find(" (");
    if (line.find("0x") == std::string::npos || open == std::string::npos) continue;
    const size_t start = line.rfind(' ', open - 1);
    return std::stoi(line.substr(start + 1, open - start - 1));
  }
  ADD_FAILURE() << report;
  return -1;
}

TEST_F(FfmpegCaptureTest, RemovedPacketsAreTheLostListAndTsharkCountsAsMany) {
  QV_REQUIRE_PROGRAM("text2pcap");
  QV_REQUIRE_PROGRAM("tshark");
  // Single losses and a run of three. The first and the last packet stay in, because a gap shows
  // only between two numbers that did arrive. Being a set, it holds an index once even if two of
  // these expressions meet.
  const std::set<size_t> removed_at = {5, 20, 21, 22, packets_.size() / 2, packets_.size() - 3};
  std::vector<const Bytes*> kept;
  std::vector<uint16_t> removed;
  for (size_t i = 0; i < packets_.size(); ++i) {
    if (removed_at.count(i) != 0) {
      removed.push_back(Seq(packets_[i]));
    } else {
      kept.push_back(&packets_[i]);
    }
  }
  std::sort(removed.begin(), removed.end());
  const ScratchDir& dir = *dir_;
  WriteDump(dir.File("lossy.rtp"), kept);
  const ToolRun run = RunTool(dir, "'" + dir.File("lossy.rtp") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected = "lost " + std::to_string(removed.size()) + ":";
  for (uint16_t s : removed) expected += " " + std::to_string(s);
  // The loss line is the last one of the output; comparing from there to the end also proves that
  // nothing follows it.
  const size_t at = run.out.rfind("lost ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(run.out.substr(at), expected + "\n");
  EXPECT_EQ(TsharkLost(dir, kept), static_cast<int>(removed.size()));
}

// ---- The send road: a source channel and two send channels ----

uint16_t seq_of(const Bytes& rtp) { return static_cast<uint16_t>(rtp[2] << 8 | rtp[3]); }

// NAL unit types of an Annex-B stream (H.264: low 5 bits; H.265: 6 bits).
std::vector<int> NalTypes(const Bytes& stream, bool h265) {
  std::vector<int> types;
  // Start codes of three bytes, or four (whose last three are the same).
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    // A four-byte start code is counted once: at its first zero the third byte is still 0, and the
    // match comes one position later. The loop bound guarantees that the header byte after the
    // code exists. As examples, 0x65 gives type 5 in H.264 and 0x26 gives 19 in H.265.
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      types.push_back(h265 ? (stream[i + 3] >> 1) & 0x3F : stream[i + 3] & 0x1F);
    }
  }
  return types;
}

// What one send channel's video makes as Annex-B (complete frames only).
Bytes AnnexBOf(const SourceRoad::Packets& video) {
  Bytes out;
  std::vector<qvutils::shared_ptr<qvrtc::RtpPacket>> packets;
  FrameAssembler assembler([&](const qvrtc::Frame& frame, QvVideoCodec codec) {
    // Leaving incomplete frames out turns a loss on the road into a missing frame, which the
    // checksum comparison then shows.
    if (!frame.complete()) return;
    // The vector is reused between frames, so it is emptied to hold the packets of this frame
    // alone.
    packets.clear();
    frame.read_packets(packets);
    // A new writer for each frame keeps a fragment begun in one frame from being continued in the
    // next.
    AnnexBWriter writer(codec);
    for (const auto& p : packets)
      writer.add_payload(p->payload().data(), p->payload().size(), &out);
  });
  for (const Bytes& p : video) assembler.add(p.data(), p.size());
  // Frames still waiting are handed to the callback here, before out is returned.
  assembler.flush();
  return out;
}

// ffmpeg sends each stream with its RTP muxer; the packets go through the
// source channel into two send channels (an SEI holding 00 00 01 handed in
// half way); each send channel's video must decode, without a word from the
// decoder, to the source's frames, every one.
class SourceRoadOracleTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PROGRAM("ffmpeg"); }
  // Decodes `stream` (written as `name`) to frame checksums; `errors` gets
  // what the decoder said.
  std::string Md5(const std::string& name, const Bytes& stream, const char* format,
                  std::string* errors) {
    const std::string path = dir_.File(name);
    WriteFile(path, stream);
    const std::string err = dir_.File(name + ".err");
    // Unlike FrameMd5, this sends the decoder's messages to a file of their own, so checksums and
    // errors can be judged separately.
    const std::string md5 = Capture("ffmpeg -nostdin -v error -f " + std::string(format) + " -i '" +
                                    path + "' -f framemd5 - 2>'" + err + "' | grep -v '^#'");
    std::ifstream in(err);
    // assign replaces the old text, so errors describes the latest decode alone.
    errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return md5;
  }
  Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void VideoRoad(const std::string& encode, const char* format, int payload_type, bool h265,
                 int frames) {
    const std::string source = dir_.File(std::string("source.") + format);
    ASSERT_EQ(system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                      "-frames:v " +
                      std::to_string(frames) + " " + encode + " -pix_fmt yuv420p -f " + format +
                      " '" + source + "'")
                         .c_str()),
              0);
    // A raw elementary stream carries no container timestamps, so the frame rate is given again
    // for the muxer to pace and stamp the packets.
    const std::vector<Bytes> packets = qv_testing::SendThroughFfmpegRtp(
        "-f " + std::string(format) + " -framerate 25 -i '" + source + "' -c copy -payload_type " +
            std::to_string(payload_type),
        1200);
    ASSERT_GT(packets.size(), 20u);
    SourceRoad road(2);
    for (size_t i = 0; i < packets.size(); ++i) {
      // The explicit length of 9 is needed because the text holds zero bytes; without it the
      // string would end after "sei". The 00 00 01 inside has to be escaped on the way out, or the
      // decoder would take it for a start code.
      if (i == packets.size() / 2) road.sei(std::string("sei\0\0\1\0\0\3", 9));
      ASSERT_EQ(road.input(packets[i].data(), packets[i].size()), 0);
    }
    // The road is finished before its video is read, so packets still held in it are included.
    road.finish();
    std::string errors;
    const Bytes original = ReadFile(source);
    const std::string theirs = Md5(std::string("theirs.") + format, original, format, &errors);
    EXPECT_EQ(std::count(theirs.begin(), theirs.end(), '\n'), frames);
    // Our SEI reads as type 6 in H.264 and would read as type 3 in H.265.
    const int sei_type = h265 ? 3 : 6;
    const std::vector<int> source_types = NalTypes(original, h265);
    // The encoder may write SEIs of its own, so the output is compared with the source's count
    // plus ours and not with a fixed number.
    const auto source_seis = std::count(source_types.begin(), source_types.end(), sei_type);
    // Shows that the H.264 source does contain delimiters (type 9), so finding none in the output
    // means the road removed them.
    if (!h265) {
      EXPECT_GT(std::count(source_types.begin(), source_types.end(), 9), 0);
    }
    for (int c = 0; c < 2; ++c) {
      const Bytes ours = AnnexBOf(road.video(c));
      const std::vector<int> types = NalTypes(ours, h265);
      EXPECT_EQ(std::count(types.begin(), types.end(), h265 ? 35 : 9), 0) << "an AUD left";
      // The SEI went out with the H.264 stream and was dropped from H.265.
      EXPECT_EQ(std::count(types.begin(), types.end(), sei_type), source_seis + (h265 ? 0 : 1));
      // This call also refills errors, so the check after it concerns this channel's decode.
      EXPECT_EQ(Md5("ours" + std::to_string(c) + "." + format, ours, format, &errors), theirs);
      EXPECT_EQ(errors, "") << c;
    }
  }

  ScratchDir dir_;
};

TEST_F(SourceRoadOracleTest, H264WithDelimitersAndAnSei) {
  VideoRoad("-c:v libx264 -preset veryfast -bf 0 -g 12 -sc_threshold 0 -x264-params aud=1", "h264",
            96, false, 30);
}

TEST_F(SourceRoadOracleTest, H265) {
  VideoRoad("-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10:bframes=0",
            "hevc", 97, true, 20);
}

// Audio leaves at once, renumbered from 0, payloads as they came.
TEST_F(SourceRoadOracleTest, AudioRenumberedWithPayloadsUnchanged) {
  struct Case {
    const char* codec;
    int payload_type;
  };
  for (const Case& c : {Case{"pcm_mulaw -ar 8000", 0}, Case{"pcm_alaw -ar 8000", 8},
                        Case{"libopus -ar 48000 -b:a 32k", 105}}) {
    const std::vector<Bytes> packets = qv_testing::SendThroughFfmpegRtp(
        "-f lavfi -i sine=frequency=440:duration=0.5 -ac 1 -c:a " + std::string(c.codec) +
            " -payload_type " + std::to_string(c.payload_type),
        1200);
    ASSERT_GT(packets.size(), 10u) << c.codec;
    SourceRoad road(2);
    // Fed in capture order, because the checks below pair output i with input i.
    for (const Bytes& p : packets) ASSERT_EQ(road.input(p.data(), p.size()), 0);
    road.finish();
    for (int ch = 0; ch < 2; ++ch) {
      const SourceRoad::Packets& out = road.audio(ch);
      ASSERT_EQ(out.size(), packets.size()) << c.codec;
      for (size_t i = 0; i < out.size(); ++i) {
        // Numbering starts at 0 on both channels, whatever number ffmpeg began with. The cast
        // follows the 16-bit wrap.
        EXPECT_EQ(seq_of(out[i]), static_cast<uint16_t>(i)) << c.codec;
        // The mask takes off the marker bit, which shares this byte with the payload type.
        EXPECT_EQ(out[i][1] & 0x7F, c.payload_type) << c.codec;
        // Comparing from byte 12 relies on headers without CSRC entries or an extension, on both
        // sides.
        EXPECT_EQ(Bytes(out[i].begin() + 12, out[i].end()),
                  Bytes(packets[i].begin() + 12, packets[i].end()))
            << c.codec << " " << i;
      }
    }
  }
}

// The tool's road: --source feeds a dump through the same road and writes
// each send channel's video.
TEST_F(FfmpegCaptureTest, ToolFeedsADumpThroughTheSourceRoad) {
  std::vector<const Bytes*> all;
  for (const Bytes& p : packets_) all.push_back(&p);
  const ScratchDir& dir = *dir_;
  WriteDump(dir.File("road.rtp"), all);
  // With --source the --annexb path is a prefix: the tool adds a dot and the channel number, which
  // gives road.0 and road.1.
  const ToolRun run =
      RunTool(dir, "--source 2 --annexb '" + dir.File("road") + "' '" + dir.File("road.rtp") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("channel 0 frames 30 complete 30"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("channel 1 frames 30 complete 30"), std::string::npos) << run.out;
  const std::string theirs = FrameMd5(source());
  EXPECT_EQ(FrameMd5(dir.File("road.0")), theirs);
  EXPECT_EQ(FrameMd5(dir.File("road.1")), theirs);
}

}  // namespace
}  // namespace rtp_frames
