/*
 * Exercises the file library from the bottom up: key-frame index lookups, container detection, TS
 * and PS demuxing, the file pool, index-pass shutdown, the PS clock, the timestamp rewriting used
 * for merging, and finally the exported C calls. Most inputs are built in memory, by
 * hand-assembled TS and PES bytes or by running the PS muxer, so the expected values follow from
 * the numbers passed to the builders. Tests that need a path write such bytes to a temporary file
 * first. Time units differ between helpers: the muxer and the TS builder take 45 kHz ticks, the
 * merge builder takes milliseconds, and PES stamps on the wire are 90 kHz.
 */
#include "fileop.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "file_manager.h"
#include "file_pool.h"
#include "key_frame_list.h"
#include "merge_rewrite.h"
#include "ps_file.h"
#include "psmux.h"
#include "ts_file.h"

namespace {

using qv::fileop::CFileManager;
using qv::fileop::CKeyFrameList;
using qv::fileop::CVekSample;
using qv::fileop::CVekTSDemux;
using qv::fileop::FILE_NODE;
using qv::fileop::MakeMediaInfo;
using qv::fileop::TsFrameCollector;
using Bytes = std::vector<uint8_t>;

// The codes are cast to int once here so that EXPECT_EQ compares them with the int results of the
// calls on equal types.
constexpr int kFail = static_cast<int>(FILEOP_E_FAIL);
constexpr int kNoFile = static_cast<int>(FILEOP_E_NO_FILE);
constexpr int kParam = static_cast<int>(FILEOP_E_PARAM);
constexpr int kOpen = static_cast<int>(FILEOP_E_OPEN);
constexpr int kFull = static_cast<int>(FILEOP_E_FULL);
constexpr int kHandle = static_cast<int>(FILEOP_E_HANDLE);

// Owns one file on disk for the length of a scope. The object must outlive whatever opens its
// path, since the destructor removes the file.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    char pattern[] = "/tmp/fileop_test.XXXXXX";
    const int fd = mkstemp(pattern);
    // Read only after mkstemp, which replaces the X characters in the pattern with the name it
    // really created.
    path_ = pattern;
    FILE* f = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes and also closes the descriptor that fdopen took over, so
    // a test opening the path sees the complete content.
    fclose(f);
  }
  ~TempFile() { remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Appends one index entry. Apart from the seconds the date is fixed, at 23:59 on 29 February 2024,
// so `second` alone tells two entries apart in system-time lookups. The file position simply
// repeats the time stamp.
void Add(CKeyFrameList* list, uint32_t time_stamp, uint32_t frame_number, uint16_t second = 0) {
  FILEANA_KEYFRAME_NODE entry{};
  entry.timeStamp = time_stamp;
  entry.frameNumber = frame_number;
  entry.filePos = time_stamp;
  MEDIA_SYSTEM_TIME t{};
  t.year = 2024;
  t.month = 2;
  t.day = 29;
  t.hour = 23;
  t.minute = 59;
  t.second = second;
  t.millisecond = 500;
  list->AddToList(&entry, t);
}

// A time lookup yields the last entry at or before the query: 3000 falls between 2000 and 4000 and
// gives 2000. A query past the end is answered with the last entry, so 5000 gives 4000, and only
// the empty list fails here.
TEST(KeyFrameList, LookupsByTimeStamp) {
  CKeyFrameList list;
  FILEANA_KEYFRAME_NODE found{};
  EXPECT_FALSE(list.FindNodeByTimeStamp(0, &found));
  Add(&list, 0, 0);
  Add(&list, 2000, 50);
  Add(&list, 4000, 100);
  const struct {
    uint32_t query;
    uint32_t expected;
  } cases[] = {{2000, 2000}, {3000, 2000}, {10, 0}, {5000, 4000}, {0, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(list.FindNodeByTimeStamp(c.query, &found)) << c.query;
    EXPECT_EQ(found.timeStamp, c.expected) << c.query;
  }
}

// Frame lookups also round down, 75 giving 50, but unlike time lookups they fail beyond the last
// entry: 101 is refused when the index ends at 100. A number before the first entry, 5 against 10,
// is refused as well.
TEST(KeyFrameList, LookupsByFrameNumber) {
  CKeyFrameList list;
  Add(&list, 0, 0);
  Add(&list, 2000, 50);
  Add(&list, 4000, 100);
  FILEANA_KEYFRAME_NODE found{};
  ASSERT_TRUE(list.FindNodeByFrameNum(75, &found));
  EXPECT_EQ(found.frameNumber, 50u);
  ASSERT_TRUE(list.FindNodeByFrameNum(0, &found));
  EXPECT_EQ(found.frameNumber, 0u);
  EXPECT_FALSE(list.FindNodeByFrameNum(101, &found));
  CKeyFrameList later;
  Add(&later, 0, 10);
  EXPECT_FALSE(later.FindNodeByFrameNum(5, &found));
}

TEST(KeyFrameList, SystemTimesMatchToTheSecond) {
  CKeyFrameList list;
  Add(&list, 0, 0, 10);
  Add(&list, 2000, 50, 12);
  MEDIA_SYSTEM_TIME q{};
  q.year = 2024;
  q.month = 2;
  q.day = 29;
  q.hour = 23;
  q.minute = 59;
  q.second = 12;
  q.millisecond = 7;  // milliseconds are not compared
  FILEANA_KEYFRAME_NODE found{};
  ASSERT_TRUE(list.FindNodeBySysTime(q, &found));
  EXPECT_EQ(found.timeStamp, 2000u);
  // The same time of day on another date must not match, so the lookup has to compare the day and
  // not just hours, minutes and seconds.
  q.day = 28;
  EXPECT_FALSE(list.FindNodeBySysTime(q, &found));
}

// CopyHead copies just the first node; its `next` pointer leads on through the remaining ones,
// each with its own system time attached.
TEST(KeyFrameList, TheCopiedHeadLeadsThroughTheIndex) {
  CKeyFrameList list;
  for (uint32_t i = 0; i < 5; ++i) Add(&list, i * 1000, i);
  FILEANA_KEYFRAME_NODE head{};
  ASSERT_TRUE(list.CopyHead(&head));
  EXPECT_EQ(list.GetNodeCount(), 5);
  // Counting starts at 1 because frame 0 is the copied head itself. Ending at 5 proves that the
  // chain holds the four other nodes, in insertion order.
  uint32_t n = 1;
  for (const FILEANA_KEYFRAME_NODE* e = head.next; e != nullptr; e = e->next) {
    EXPECT_EQ(e->frameNumber, n++);
    ASSERT_NE(e->systemTime, nullptr);
    EXPECT_EQ(e->systemTime->year, 2024);
  }
  EXPECT_EQ(n, 5u);
}

// Pins down which error wins when several apply. A null handle is reported before a null argument,
// and releasing a null handle succeeds.
TEST(FileopApi, HandlesAndArguments) {
  EXPECT_EQ(FILEOP_AnalzyeFile(nullptr, "x", nullptr), kHandle);
  EXPECT_EQ(FILEOP_GetPacket(nullptr, nullptr), kHandle);
  EXPECT_EQ(FILEOP_Release(nullptr), 0);
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  EXPECT_EQ(FILEOP_AnalzyeFile(h, nullptr, &info), kParam);
  // A path of 256 characters is refused with a different code than a short path to a missing file,
  // which gives kFail on the next line.
  EXPECT_EQ(FILEOP_AnalzyeFile(h, std::string(256, 'a').c_str(), &info), kOpen);
  EXPECT_EQ(FILEOP_AnalzyeFile(h, "/nonexistent/file.ts", &info), kFail);
  // 39 bytes is one less than the 40-byte media header, so the file is too short to analyse even
  // though its bytes look like TS sync bytes.
  TempFile tiny(Bytes(39, 0x47));
  EXPECT_EQ(FILEOP_AnalzyeFile(h, tiny.path().c_str(), &info), kFail);
  // Nothing open.
  EXPECT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_MERGE, nullptr, nullptr), 0);
  EXPECT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, nullptr, nullptr), kNoFile);
  EXPECT_EQ(FILEOP_RegisterCallBack(h, 4, nullptr, nullptr), kFail);
  EXPECT_EQ(FILEOP_GetFilePosBy(h, 0, nullptr, 0, 0, 0, 0, nullptr), kNoFile);
  EXPECT_EQ(FILEOP_GetFilePosBy(h, 3, nullptr, 0, 0, 0, 0, nullptr), kNoFile);
  PACKET_INFO_EX packet;
  EXPECT_EQ(FILEOP_GetPacket(h, &packet), kNoFile);
  // For packets the null pointer is reported ahead of the missing file. GetProgress and
  // GetFileIndex below work the other way round: with null pointers and nothing open they answer
  // kNoFile.
  EXPECT_EQ(FILEOP_GetPacket(h, nullptr), kParam);
  EXPECT_EQ(FILEOP_GetProgress(h, FILEOP_PROGRESS_INDEX, nullptr), kNoFile);
  EXPECT_EQ(FILEOP_GetFileIndex(h, nullptr, nullptr), kNoFile);
  FILEOP_Release(h);
}

// The header must be found at offset 0 and also behind 100 bytes of filler, and in both cases the
// manager must hand back the same 40 bytes. The older "4HQZ" mark is accepted too and reported as
// format 1.
TEST(FileopDetection, MediaHeadersAtTheStartOrWithinTheFirstKilobyte) {
  Bytes header(40, 0);
  memcpy(header.data(), "IMQZ", 4);
  header[8] = 3;  // TS
  header[10] = 0;
  header[11] = 1;  // H.264
  for (size_t lead : {size_t{0}, size_t{100}}) {
    Bytes file(lead, 0x11);
    file.insert(file.end(), header.begin(), header.end());
    file.resize(4000, 0);
    TempFile f(file);
    CFileManager m;
    ASSERT_EQ(m.GetSystemFormat(f.path().c_str()), 0) << lead;
    EXPECT_EQ(m.system_format(), 3u);
    EXPECT_EQ(memcmp(m.header(), header.data(), 40), 0);
  }
  Bytes legacy(4000, 0);
  memcpy(legacy.data(), "4HQZ", 4);
  TempFile f(legacy);
  CFileManager m;
  ASSERT_EQ(m.GetSystemFormat(f.path().c_str()), 0);
  EXPECT_EQ(m.system_format(), 1u);
  // The manager that has just recognised a file is used again, so a failed detection must return
  // its error regardless of the earlier success.
  TempFile garbage(Bytes(4000, 0x5A));
  EXPECT_EQ(m.GetSystemFormat(garbage.path().c_str()), kOpen);
}

// Each row gives the inspected format, video and audio codes, then the values expected in the
// header. Formats 12 and 11 become 5 and 6, while 0x8001 passes through unchanged. Codes the
// mapping does not accept turn into 0: video 0x200 and 7, audio 0x7231 and 0x3000, and format 8.
TEST(FileopDetection, InspectionResultsMapToTheSourcesFormats) {
  // Two little-endian 32-bit numbers, 8000 and 64000, which must arrive unchanged in header bytes
  // 16 to 23.
  const uint8_t rates[8] = {0x40, 0x1F, 0, 0, 0, 0xFA, 0, 0};
  const struct {
    uint16_t format, video, audio;
    uint16_t format_out, video_out, audio_out;
  } cases[] = {{12, 0x100, 0x2001, 5, 0x100, 0x2001},
               {5, 5, 0x7111, 5, 5, 0x7111},
               {11, 0x200, 0x7110, 6, 0, 0x7110},
               {3, 0x100, 0x7231, 3, 0x100, 0},
               {8, 0, 0x3000, 0, 0, 0},
               {0x8001, 7, 0x2000, 0x8001, 0, 0x2000}};
  for (const auto& c : cases) {
    uint8_t header[40] = {};
    MakeMediaInfo(c.format, c.video, c.audio, 2, 16, rates, header);
    EXPECT_EQ(memcmp(header, "IMQZ", 4), 0);
    EXPECT_EQ(header[4] | header[5] << 8, 0x0101);
    // The 16-bit fields are stored low byte first, so they are reassembled here byte by byte,
    // independent of the host's byte order.
    EXPECT_EQ(header[8] | header[9] << 8, c.format_out) << c.format;
    EXPECT_EQ(header[10] | header[11] << 8, c.video_out) << c.format;
    EXPECT_EQ(header[12] | header[13] << 8, c.audio_out) << c.format;
    EXPECT_EQ(header[14], 2);
    EXPECT_EQ(header[15], 16);
    EXPECT_EQ(memcmp(header + 16, rates, 8), 0);
  }
}

// --- TS packets ---

Bytes TsPacket(uint32_t pid, bool unit_start, uint32_t control, const Bytes& payload) {
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8 & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(control << 4);
  size_t at = 4;
  if (control == 3 || control == 2) {
    // The adaptation field is sized so that the payload ends exactly at the packet's end. A
    // 34-byte payload gets 149 bytes of stuffing and starts at 5 + 149 = 154, and 154 + 34 = 188.
    // Without a payload the field fills the packet with 183.
    const size_t stuffing = control == 2 ? 183 : 183 - payload.size();
    p[4] = static_cast<uint8_t>(stuffing);
    at = 5 + stuffing;
  }
  if (control & 1) std::copy(payload.begin(), payload.end(), p.begin() + at);
  return p;
}

// Wraps a table body for the start of a packet payload. A pointer field of 0 says the section
// begins at the very next byte. The length inside the body must already count the four CRC bytes
// added here.
Bytes Section(const Bytes& body) {
  Bytes s = {0};  // pointer field
  s.insert(s.end(), body.begin(), body.end());
  s.insert(s.end(), {0, 0, 0, 0});  // CRC, not checked
  return s;
}

Bytes Pat() {
  // The length 13 is five bytes of table header, four for the single program entry and four of
  // CRC. The PID is the low 13 bits of 0xF000, hence 0x1000.
  return Section({0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00});  // PMT on 0x1000
}

Bytes Pmt() {
  // The length 23 is nine bytes up to the stream list, two entries of five bytes and four of CRC.
  // It must change with any stream added or removed.
  return Section({0x02, 0xB0, 23,   0,    1,    0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00,  //
                  0x1B, 0xE1, 0x00, 0xF0, 0x00,                                      // video 0x100
                  0x0F, 0xE1, 0x01, 0xF0, 0x00});                                    // AAC 0x101
}

// Builds a video PES packet with a PTS and no DTS. The packet length stays 0, which MPEG allows
// for video in a transport stream and means unbounded.
Bytes Pes(uint32_t pts, const Bytes& data) {
  Bytes p = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5};
  // The argument counts 45 kHz ticks and the wire format 90 kHz, so 9000 is written as 18000. The
  // 64-bit type keeps the 33rd bit that doubling can produce.
  const uint64_t v = uint64_t{pts} * 2;
  // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits. The first, third and fifth
  // byte end in a marker bit that is set to 1.
  p.push_back(static_cast<uint8_t>(0x21 | (v >> 29 & 0x0E)));
  p.push_back(static_cast<uint8_t>(v >> 22));
  p.push_back(static_cast<uint8_t>(v >> 14 | 1));
  p.push_back(static_cast<uint8_t>(v >> 7));
  p.push_back(static_cast<uint8_t>(v << 1 | 1));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Feeds packets in order and returns how many frames were completed. A frame ends only when the
// first packet of the next one shows up, and that packet is not consumed. So the frame is reset
// and the same packet fed again; skipping the second call would lose the start of the new frame.
// `done_at` may be null and otherwise receives the index of the last completing packet.
int FeedAll(TsFrameCollector* c, const std::vector<Bytes>& packets, size_t* done_at) {
  int frames = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    int r = c->Feed(packets[i].data());
    if (r == TsFrameCollector::kFrameDone) {
      ++frames;
      if (done_at != nullptr) *done_at = i;
      c->ResetFrame();
      r = c->Feed(packets[i].data());
    }
    EXPECT_EQ(r, TsFrameCollector::kConsumed) << i;
  }
  return frames;
}

TEST(TsCollector, SamePtsJoinsPcrOnlyAddsNothingTheNextPtsCompletes) {
  const Bytes data(20, 0xAB);
  TsFrameCollector c(true);
  const std::vector<Bytes> packets = {
      TsPacket(0, true, 1, Pat()),
      TsPacket(0x1000, true, 1, Pmt()),
      TsPacket(0x100, true, 3, Pes(9000, data)),
      TsPacket(0x100, false, 2, {}),  // PCR only
      TsPacket(0x100, true, 3, Pes(9000, data)),
  };
  EXPECT_EQ(FeedAll(&c, packets, nullptr), 0);
  EXPECT_TRUE(c.pmt_complete());
  // Two payloads of 20 bytes with equal PTS add up to 40; the adaptation-only packet between them
  // contributes nothing.
  EXPECT_EQ(c.frame().payload.size(), 40u);
  EXPECT_EQ(c.frame().pts, 9000u);
  size_t done_at = 0;
  // Continues on the same collector, whose open frame has PTS 9000. The packet at 12600 therefore
  // completes it.
  EXPECT_EQ(FeedAll(&c, {TsPacket(0x100, true, 3, Pes(12600, data))}, &done_at), 1);
}

// The same AAC packet goes to two collectors that differ only in the constructor flag. With true
// it starts a frame, with false it is passed over, though still reported as consumed.
TEST(TsCollector, TheDemuxerLeavesAacOut) {
  TsFrameCollector source(true);
  TsFrameCollector demuxer(false);
  const std::vector<Bytes> tables = {TsPacket(0, true, 1, Pat()), TsPacket(0x1000, true, 1, Pmt())};
  FeedAll(&source, tables, nullptr);
  FeedAll(&demuxer, tables, nullptr);
  Bytes audio = Pes(9000, Bytes(10, 1));
  // Byte 3 is the PES stream id; 0xC0 marks audio instead of the builder's video id.
  audio[3] = 0xC0;
  FeedAll(&source, {TsPacket(0x101, true, 3, audio)}, nullptr);
  FeedAll(&demuxer, {TsPacket(0x101, true, 3, audio)}, nullptr);
  EXPECT_TRUE(source.HasPartialFrame());
  EXPECT_FALSE(demuxer.HasPartialFrame());
}

TEST(TsDemux, TheInputBufferGrowsToTheLargestFrameAndNoFurther) {
  CVekTSDemux demux;
  ASSERT_EQ(demux.InitDemux(), 0);
  EXPECT_EQ(demux.InputData(nullptr, 1), kParam);
  const Bytes mebibyte(1024 * 1024, 0x47);
  EXPECT_EQ(demux.InputData(mebibyte.data(), static_cast<uint32_t>(mebibyte.size())), 0);
  // One byte more does not drop the block: the buffer grows.
  EXPECT_EQ(demux.InputData(mebibyte.data(), 1), 0);
  int result = 0;
  // The bound keeps the test finite if the buffer never refuses. The limit has to show before
  // about 9 MiB have been put in without reading anything out.
  for (int i = 0; i < 8 && result == 0; ++i) {
    result = demux.InputData(mebibyte.data(), static_cast<uint32_t>(mebibyte.size()));
  }
  EXPECT_EQ(result, kFull);
}

// Nodes travel from the spare list to the data list and back. Until InitList has run, counting
// fails with kNoFile and no spare node is available.
TEST(FilePool, HundredEntriesGoOutAndComeBackInOrder) {
  CVekSample pool;
  int32_t count = -1;
  EXPECT_EQ(pool.GetSpareNodeCount(&count), kNoFile);
  EXPECT_EQ(pool.AddNodeToDataList(nullptr), kParam);
  EXPECT_EQ(pool.GetSpareNode(), nullptr);
  ASSERT_EQ(pool.InitList(100), 0);
  std::vector<FILE_NODE*> taken;
  while (FILE_NODE* node = pool.GetSpareNode()) {
    snprintf(node->path, sizeof(node->path), "file%zu", taken.size());
    taken.push_back(node);
    ASSERT_EQ(pool.AddNodeToDataList(node), 0);
  }
  EXPECT_EQ(taken.size(), 100u);
  ASSERT_EQ(pool.GetDataNodeCount(&count), 0);
  EXPECT_EQ(count, 100);
  ASSERT_EQ(pool.ClearList(), 0);
  ASSERT_EQ(pool.GetDataNodeCount(&count), 0);
  EXPECT_EQ(count, 0);
  for (size_t i = 0; i < taken.size(); ++i) {
    // Each node is taken from the front and given back before the next is taken. The expected
    // order holds only if returned nodes go to the end of the list, and a node handed out must be
    // unlinked from its old neighbour.
    FILE_NODE* node = pool.GetSpareNode();
    ASSERT_EQ(node, taken[i]) << i;  // in their pooled order
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(pool.AddNodeToSpareList(node), 0);
  }
  EXPECT_EQ(pool.GetSpareNodeCount(nullptr), kParam);
}

}  // namespace

// A source whose index pass runs until it is told to stop.
class EndlessSource : public qv::fileop::CFileSourceBase {
 public:
  // Atomic because the index pass sets the flags while the test thread polls them.
  std::atomic<bool> in_pass{false};
  std::atomic<bool> pass_ended{false};
  int GetFrameNum(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override { return 0; }

 protected:
  int GetFileInfo() override { return 0; }
  void IndexPass(void*) override {
    in_pass.store(true);
    // The deadline turns a lost stop request into a failing test instead of one that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!StopRequested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Stored last, so a test that sees it true knows the loop is over.
    pass_ended.store(true);
  }
};

void CountCall(void*, void*, void* user) { ++*static_cast<std::atomic<int>*>(user); }

// Taking the index callback away stops the running pass before it returns:
// no pass is left calling the old callback.
TEST(FileSource, ANullIndexCallbackStopsTheRunningPass) {
  TempFile file(Bytes(2048, 0x55));
  EndlessSource source;
  ASSERT_EQ(source.InitSource(), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(source.OpenFile(file.path().c_str(), &info, 0), 0);
  std::atomic<int> calls{0};
  ASSERT_EQ(source.RegisterIndexCallBack(nullptr, &CountCall, &calls), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the pass is really inside its loop. Removing the callback earlier could find no
  // pass running and would prove nothing about stopping one.
  while (!source.in_pass.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(source.in_pass.load());
  ASSERT_EQ(source.RegisterIndexCallBack(nullptr, nullptr, nullptr), 0);
  // Checked without waiting: the call above must return only after the pass has ended. `calls`
  // lives on this stack, so a pass outliving the test could write to a dead variable.
  EXPECT_TRUE(source.pass_ended.load());
  EXPECT_EQ(calls.load(), 0);  // a stopped pass sends no message
  source.Close();
}

using qv::fileop::PsClock;

struct ClockCase {
  PsClock from;
  uint64_t elapsed_ms;
  PsClock to;
};

// Date and time move on by the PTS: carries through month ends, leap years
// and gaps of more than a second.
TEST(PsClockTest, CarriesThroughMonthsAndYears) {
  const ClockCase cases[] = {
      {{2024, 1, 31, 23, 59, 59, 960}, 80, {2024, 2, 1, 0, 0, 0, 40}},
      {{2023, 2, 28, 23, 59, 59, 999}, 1, {2023, 3, 1, 0, 0, 0, 0}},
      {{2024, 2, 28, 23, 59, 59, 999}, 1, {2024, 2, 29, 0, 0, 0, 0}},
      {{1900, 2, 28, 23, 59, 59, 999}, 1, {1900, 3, 1, 0, 0, 0, 0}},
      {{2000, 2, 28, 23, 59, 59, 999}, 1, {2000, 2, 29, 0, 0, 0, 0}},
      {{2024, 12, 31, 23, 59, 59, 500}, 500, {2025, 1, 1, 0, 0, 0, 0}},
      // A gap of 2.5 s: milliseconds never stay at 1000 or more.
      {{2024, 6, 10, 12, 0, 0, 900}, 2500, {2024, 6, 10, 12, 0, 3, 400}},
      // A month out of range has no length: the day keeps counting.
      {{2024, 0, 31, 23, 59, 59, 0}, 1000, {2024, 0, 32, 0, 0, 0, 0}},
  };
  for (const ClockCase& c : cases) {
    PsClock t = c.from;
    t.Advance(c.elapsed_ms);
    // Fields are compared as vectors so that a failure prints the whole date and time, not just
    // the first field that differs.
    EXPECT_EQ(
        std::vector<uint32_t>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
        std::vector<uint32_t>({c.to.year, c.to.month, c.to.day, c.to.hour, c.to.minute, c.to.second,
                               c.to.millisecond}))
        << c.from.year << "-" << c.from.month << "-" << c.from.day << " + " << c.elapsed_ms;
  }
}

// The low three bits of byte 13 give the stuffing length: 0xFE means 6, and 14 + 6 = 20 bytes in
// total. The frame number is the last four of them, big-endian, so 0x0000012C is 300. With 19
// bytes the unit is incomplete rather than invalid.
TEST(PsUnitTest, APackHeaderOfTwentyBytesCarriesTheFrameNumber) {
  const uint8_t pack[20] = {0, 0, 1, 0xBA, 0x44, 0,    4, 0, 4, 1,
                            0, 0, 3, 0xFE, 0xFF, 0xFF, 0, 0, 1, 0x2C};
  qv::fileop::PsStreamInfo info;
  qv::fileop::PsUnit unit;
  EXPECT_EQ(qv::fileop::ReadPsUnit(pack, 20, false, &info, &unit), 20);
  EXPECT_TRUE(unit.has_frame_number);
  EXPECT_EQ(unit.frame_number, 300u);
  EXPECT_EQ(qv::fileop::ReadPsUnit(pack, 19, false, &info, &unit), qv::fileop::kPsNeedMore);
  uint8_t mpeg1[20];
  memcpy(mpeg1, pack, 20);
  mpeg1[4] = 0x21;  // no MPEG-2 marker
  EXPECT_EQ(qv::fileop::ReadPsUnit(mpeg1, 20, false, &info, &unit), qv::fileop::kPsInvalid);
}

// Frames packed by our PS mux engine.
struct PsFrame {
  uint32_t type;  // PSMUX_FRAME_*
  uint32_t pts;   // 45 kHz
  uint32_t number;
  bool pack_header;
  uint32_t length;
};

Bytes MuxPs(uint32_t video_type, uint32_t b_frames, const std::vector<PsFrame>& frames,
            uint32_t max_packet = PSMUX_MAX_PACKET) {
  PSMUX_STREAM_INFO info{};
  info.stream_flags = PSMUX_STREAM_VIDEO;
  info.mux_rate = 1000000;
  info.max_packet_size = max_packet;
  info.video_stream_type = video_type;
  info.descriptor_flags = PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO;
  info.private_signalling = 1;
  info.video.width = 352;
  info.video.height = 288;
  info.video.attr_b = b_frames;
  // 3600 ticks of 90 kHz are 40 ms, or 25 frames per second. The same step is 1800 in the 45 kHz
  // units of PsFrame::pts.
  info.video.frame_interval = 3600;
  info.video_count = 1;
  alignas(8) uint8_t memory[PSMUX_STATE_SIZE];
  PSMUX_PARAM param{};
  param.memory_size = sizeof(memory);
  param.memory = memory;
  param.stream_info = info;
  void* mux = nullptr;
  EXPECT_EQ(PSMUX_Create(&param, &mux), PSMUX_OK);
  Bytes out;
  for (const PsFrame& f : frames) {
    Bytes payload(f.length, 0x5A);
    // Leaves room for the headers the muxer adds; only the `written` bytes are copied out.
    Bytes buffer(f.length * 2 + 4096);
    PSMUX_PROCESS_PARAM p{};
    p.frame_type = f.type;
    p.frame_start = 1;
    p.with_pack_header = f.pack_header ? 1 : 0;
    p.with_map = f.type == PSMUX_FRAME_I ? 1 : 0;
    p.end_mark = 1;
    p.pts = f.pts;
    p.scr = f.pts;
    p.private_value = f.number;
    p.frame = payload.data();
    p.frame_length = f.length;
    p.company_mark = PSDSC_COMPANY_MARK;
    p.year = 2024;
    p.month = 1;
    p.day = 31;
    p.hour = 23;
    p.minute = 59;
    p.second = 59;
    p.millisecond = 960;
    p.output = buffer.data();
    p.output_size = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(PSMUX_Process(mux, &p), PSMUX_OK);
    out.insert(out.end(), buffer.begin(), buffer.begin() + p.written);
  }
  return out;
}

// Pushes the whole stream in with one call, declares the end of input, then reads until GetPacket
// stops returning 0. Header packets are dropped. The demuxer is gone when this returns, so callers
// read only numbers from the packets, not frame bytes.
std::vector<PACKET_INFO_EX> DemuxPs(const Bytes& stream) {
  qv::fileop::CVekPSDemux demux;
  EXPECT_EQ(demux.InitDemux(), 0);
  uint8_t header[40] = {};
  demux.SetDemuxPara(header);
  EXPECT_EQ(demux.InputData(stream.data(), static_cast<uint32_t>(stream.size())), 0);
  demux.EndOfInput();
  std::vector<PACKET_INFO_EX> out;
  PACKET_INFO_EX packet{};
  while (demux.GetPacket(&packet) == 0) {
    if (packet.type != FILEOP_PACKET_HEADER) out.push_back(packet);
  }
  return out;
}

TEST(PsDemux, BFramesAfterAPFrameAreNumberedFromIt) {
  const Bytes ps = MuxPs(0x1B, 2,
                         {{PSMUX_FRAME_I, 45000, 9, true, 800},
                          {PSMUX_FRAME_P, 45000 + 3 * 1800, 10, true, 300},
                          {PSMUX_FRAME_B, 45000 + 1800, 0, true, 200},
                          {PSMUX_FRAME_B, 45000 + 2 * 1800, 0, true, 200},
                          {PSMUX_FRAME_B, 45000 + 4 * 1800, 0, true, 200}});
  const auto packets = DemuxPs(ps);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[0].type, static_cast<uint32_t>(FILEOP_PACKET_I));
  EXPECT_EQ(packets[0].frameNumber, 9u);
  EXPECT_EQ(packets[1].type, static_cast<uint32_t>(FILEOP_PACKET_P));
  EXPECT_EQ(packets[1].frameNumber, 10u);
  // B frames are muxed with number 0 and get theirs from the P frame before them: 10 gives 11 and
  // 12. The last one, third in a row and later in PTS than the P frame, gets 0xFFFFFFFF instead of
  // a number.
  EXPECT_EQ(packets[2].frameNumber, 11u);
  EXPECT_EQ(packets[3].frameNumber, 12u);
  EXPECT_EQ(packets[4].frameNumber, 0xFFFFFFFFu);
  EXPECT_EQ(packets[2].type, static_cast<uint32_t>(FILEOP_PACKET_B));
  // The map's date, moved on by the P frame's 120 ms past the key frame.
  EXPECT_EQ(packets[0].month, 1u);
  EXPECT_EQ(packets[0].day, 31u);
  EXPECT_EQ(packets[1].month, 2u);
  EXPECT_EQ(packets[1].day, 1u);
  EXPECT_EQ(packets[1].hour + packets[1].minute + packets[1].second, 0u);
  // The PTS is 45000 + 5400 = 50400 ticks, and 50400 / 45 = 1120 ms.
  EXPECT_EQ(packets[1].timeStamp, 1120u);
  EXPECT_EQ(packets[1].width, 352);
  EXPECT_FLOAT_EQ(packets[1].frameRate, 25.0f);
  // Every packet is the bytes of its frame, back to back.
  size_t total = 0;
  for (const auto& p : packets) total += p.length;
  EXPECT_EQ(total, ps.size());
}

// Three entries share PTS 46800 and number 2, and only the first has a pack header. As stream type
// 0x1B they merge into one packet longer than 3 x 400 bytes, its headers included. As type 0x10
// each of the five entries stays a packet of its own.
TEST(PsDemux, AnH264FrameInThreeSequencesIsOnePacketAnMpeg4FrameInTwoIsTwo) {
  const std::vector<PsFrame> split = {{PSMUX_FRAME_I, 45000, 1, true, 500},
                                      {PSMUX_FRAME_P, 46800, 2, true, 400},
                                      {PSMUX_FRAME_P, 46800, 2, false, 400},
                                      {PSMUX_FRAME_P, 46800, 2, false, 400},
                                      {PSMUX_FRAME_P, 48600, 3, true, 400}};
  const auto h264 = DemuxPs(MuxPs(0x1B, 0, split));
  ASSERT_EQ(h264.size(), 3u);
  EXPECT_GT(h264[1].length, 1200u);
  EXPECT_EQ(h264[2].timeStamp, 1080u);
  const auto mpeg4 = DemuxPs(MuxPs(0x10, 0, split));
  EXPECT_EQ(mpeg4.size(), 5u);
}

// A PES packet on `stream_id` with a PTS (and a DTS when given), in ms.
Bytes Pes(uint8_t stream_id, uint32_t pts_ms, int64_t dts_ms = -1) {
  const bool dts = dts_ms >= 0;
  Bytes p = {0,
             0,
             1,
             stream_id,
             0,
             0,
             0x88,
             static_cast<uint8_t>(dts ? 0xC0 : 0x80),
             static_cast<uint8_t>(dts ? 10 : 5)};
  // Writes the same five-byte layout as the TS builder, but masks the low bit before setting the
  // marker and takes the four-bit prefix as an argument: 2 for a lone PTS, 3 and 1 for a PTS and
  // DTS pair.
  const auto stamp = [&p](uint8_t prefix, uint64_t v) {
    p.push_back(static_cast<uint8_t>(prefix << 4 | (v >> 29 & 0x0E) | 1));
    p.push_back(static_cast<uint8_t>(v >> 22));
    p.push_back(static_cast<uint8_t>((v >> 14 & 0xFE) | 1));
    p.push_back(static_cast<uint8_t>(v >> 7));
    p.push_back(static_cast<uint8_t>((v << 1 & 0xFE) | 1));
  };
  stamp(dts ? 3 : 2, uint64_t{pts_ms} * 90);
  if (dts) stamp(1, static_cast<uint64_t>(dts_ms) * 90);
  for (int i = 0; i < 16; ++i) p.push_back(0x5A);
  // Filled in last because the length counts the bytes after this field: 30 - 6 = 24 with a PTS
  // alone, 35 - 6 = 29 with both stamps.
  p[4] = static_cast<uint8_t>((p.size() - 6) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 6);
  return p;
}

// Reads a stamp back as a 33-bit number by shifting out the prefix and marker bits, so the tests
// check values rather than raw bytes.
uint64_t Stamp(const uint8_t* t) {
  return (uint64_t{t[0]} >> 1 & 7) << 30 | uint64_t{t[1]} << 22 | (uint64_t{t[2]} >> 1) << 15 |
         uint64_t{t[3]} << 7 | t[4] >> 1;
}

// Merged program streams run on: the second file's video starts one frame
// interval after the first file's last frame, and a DTS keeps its distance
// to its PTS.
TEST(MergeRewriteTest, TimesRunOnAcrossTheSeamAndTheDtsMovesWithThePts) {
  qv::fileop::MergeRewrite rewrite;
  PACKET_INFO_EX p{};
  p.type = FILEOP_PACKET_P;
  p.frameRate = 25.0f;
  for (uint32_t t : {2000u, 2040u, 2080u, 2120u}) {
    Bytes pes = Pes(0xE0, t);
    rewrite.RewritePs(pes.data(), pes.size(), p);
    // The first frame of the first file defines zero: 2000 ms becomes 0 and 2120 ms becomes 120.
    // The stamps are changed in place, in the packet's own bytes.
    EXPECT_EQ(Stamp(pes.data() + 9), (t - 2000) * 90);
  }
  rewrite.NextFile();
  p.type = FILEOP_PACKET_I;
  Bytes key = Pes(0xE0, 10200, 10120);
  rewrite.RewritePs(key.data(), key.size(), p);
  // The last frame ended up at 120 ms and one frame at 25 per second lasts 40 ms, so the new file
  // starts at 160. The DTS was 80 ms before the PTS and stays so, at 80.
  EXPECT_EQ(Stamp(key.data() + 9), 160u * 90);
  EXPECT_EQ(Stamp(key.data() + 14), 80u * 90);
  EXPECT_EQ(key[9] >> 4, 3);  // the PTS and DTS prefixes stay
  EXPECT_EQ(key[14] >> 4, 1);
}

// A small program stream behind a media header (so that detection needs no
// inspection): key frames every 5 frames.
Bytes SmallPs(uint32_t first_number) {
  std::vector<PsFrame> frames;
  for (uint32_t i = 0; i < 20; ++i) {
    frames.push_back({i % 5 == 0 ? uint32_t{PSMUX_FRAME_I} : uint32_t{PSMUX_FRAME_P},
                      45000 + i * 1800, first_number + i, true, 300});
  }
  Bytes file(40, 0);
  MakeMediaInfo(2, 0x100, 0, 0, 0, file.data() + 16, file.data());
  const Bytes ps = MuxPs(0x1B, 0, frames);
  file.insert(file.end(), ps.begin(), ps.end());
  return file;
}

// Identical paths are accepted repeatedly, so the hundred slots can be filled from a single file.
// The next one is refused until the pool is cleared.
TEST(FilePool, AHundredEntriesUntilMergedOrClearedAndOnlyMatchingFiles) {
  TempFile ps(SmallPs(7));
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  EXPECT_EQ(FILEOP_AddToFilePool(h, nullptr, nullptr), kParam);
  EXPECT_EQ(FILEOP_AddToFilePool(h, "/nonexistent/x.ps", nullptr), kOpen);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(FILEOP_AddToFilePool(h, ps.path().c_str(), nullptr), 0);
  EXPECT_EQ(FILEOP_AddToFilePool(h, ps.path().c_str(), nullptr), kFull);
  EXPECT_EQ(FILEOP_ClearFilePool(h), 0);
  ASSERT_EQ(FILEOP_AddToFilePool(h, ps.path().c_str(), nullptr), 0);
  // The same container with another video codec does not match.
  Bytes hevc = SmallPs(7);
  // Byte 10 is the low half of the video code, so 0x100 becomes 0x105 and no longer equals that of
  // the file already in the pool. The stream behind the header is unchanged.
  hevc[10] = 5;
  TempFile other(hevc);
  EXPECT_EQ(FILEOP_AddToFilePool(h, other.path().c_str(), nullptr),
            static_cast<int>(FILEOP_E_SUPPORT));
  // Merge progress needs an open file; the merge callback may be set any time.
  EXPECT_EQ(FILEOP_Stop(h), 0);
  FILEOP_Release(h);
  ASSERT_EQ(FILEOP_Create(&h), 0);
  float percent = 0;
  EXPECT_EQ(FILEOP_GetProgress(h, FILEOP_PROGRESS_MERGE, &percent), kNoFile);
  EXPECT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_MERGE, nullptr, nullptr), 0);
  EXPECT_EQ(FILEOP_MergeFiles(h, nullptr), kParam);
  // On a fresh handle that never had a file added, clearing is refused, whereas above it succeeded
  // on a filled pool.
  EXPECT_EQ(FILEOP_ClearFilePool(h), kParam);
  EXPECT_EQ(FILEOP_Stop(nullptr), kHandle);
  FILEOP_Release(h);
}
