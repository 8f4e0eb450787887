// The file source over files that ffmpeg and our PS mux tool make: opening
// and refusing, the cycle buffer of a program stream, the key-frame index
// and its lookups, positioning, reverse play by segments, the held reference
// frame, the index export and import, MP4 and AVI by path and frame number.
#include "file_source.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "source.h"
#include "tools/player_split/frame_sink.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::WriteBytes;

// 6 s at 25 fps, a key frame every 25 frames: key frames 0, 25, ... 125 at
// 0, 1000, ... 5000 ms.
const std::string& PsPath() {
  static const std::string* path = [] {
    Fixture("fs_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=6 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("fs_audio.aac",
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=6 "
            "-c:a aac -ac 2 -f adts OUT");
    Fixture("fs.ps", std::string(PSMUX_PATH) + " " + FixturePath("fs_video.264") + " --audio " +
                         FixturePath("fs_audio.aac") + " --quiet --first-frame 500 -o OUT");
    return new std::string(FixturePath("fs.ps"));
  }();
  return *path;
}

const Bytes& PsBytes() {
  PsPath();
  return Fixture("fs.ps", "true");
}

const std::string& Mp4Path() {
  static const std::string* path = [] {
    Fixture("fs.mp4",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=4 "
            "-f lavfi -i sine=sample_rate=48000:duration=4 -map 0 -map 1 "
            "-c:v libx264 -preset ultrafast -bf 2 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -c:a aac -ac 2 OUT");
    return new std::string(FixturePath("fs.mp4"));
  }();
  return *path;
}

const std::string& AviPath() {
  static const std::string* path = [] {
    Fixture("fs.avi",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=2 "
            "-c:v mpeg4 -g 25 -an OUT");
    return new std::string(FixturePath("fs.avi"));
  }();
  return *path;
}

// What reached the splitter's place.
struct Pushes {
  std::vector<Bytes> blocks;
  std::vector<uint32_t> extras;
  int status = MP_E_NEED_DATA;
  uint32_t take = 0xFFFFFFFF;  // bytes consumed per block
  int stalls = 0;              // blocks of which nothing is consumed first
  CFrameSink sink{[this](int, uint32_t, uint8_t* data, uint32_t length, void* extra) {
    blocks.emplace_back(data, data + length);
    extras.push_back(extra ? *static_cast<uint32_t*>(extra) : 0xDEAD);
    if (extra != nullptr) {
      uint32_t used = take < length ? take : length;
      if (stalls > 0) {
        --stalls;
        used = 0;
      }
      *static_cast<uint32_t*>(extra) = length - used;
    }
    return status;
  }};
};

struct IndexReports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> codes;
  std::vector<void*> handles;
  static void Keep(void* handle, int code, void* user) {
    auto* self = static_cast<IndexReports*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->codes.push_back(code);
    self->handles.push_back(handle);
    self->changed.notify_all();
  }
  bool Wait(size_t n = 1) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return codes.size() >= n; });
  }
};

// A source module with a sink behind it and a file source inside.
struct Rig {
  CSource owner{nullptr, 0};
  Pushes to;
  CFileSource* file = nullptr;
  IndexReports reports;
  explicit Rig(bool with_index_callback = true) {
    owner.SetNextModule(&to.sink);
    if (with_index_callback) owner.RegisterFileIndexCB(&IndexReports::Keep, &reports);
  }
  int Open(const std::string& path) {
    int opened = 0;
    const int r = owner.OpenFile(path.c_str(), &opened);
    file = static_cast<CFileSource*>(owner.GetProxy(0));
    return r;
  }
  // Opens and waits for the finished index.
  void OpenIndexed(const std::string& path) {
    ASSERT_EQ(Open(path), 0);
    ASSERT_TRUE(reports.Wait());
    ASSERT_EQ(reports.codes[0], 0);
    ASSERT_EQ(file->index_state(), 1);
  }
};

uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The index as exported: offset, time stamp and frame number per key frame.
struct Entry {
  uint64_t offset;
  uint32_t time;
  uint32_t frame;
};

std::vector<Entry> Exported(CFileSource* f) {
  uint32_t size = 0;
  EXPECT_EQ(f->GetRefValue(nullptr, &size), MP_E_PARAMETER);
  Bytes records(size);
  EXPECT_EQ(f->GetRefValue(records.data(), &size), 0);
  std::vector<Entry> out;
  for (size_t at = 0; at + 48 <= records.size(); at += 48) {
    out.push_back({U64(&records[at]), U32(&records[at + 8]), U32(&records[at + 12])});
  }
  return out;
}

}  // namespace

TEST(FileSource, RefusedFilesAndPaths) {
  const std::string short_file = FixturePath("fs_short.bin");
  WriteBytes(short_file, Bytes(39, 0));
  const std::string junk = FixturePath("fs_junk.bin");
  WriteBytes(junk, Bytes(4096, 0x5A));
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {short_file, MP_E_SUPPORT},                      // fewer than 40 bytes
      {junk, MP_E_SUPPORT},                            // the analysis knows no format
      {FixturePath("fs_missing.ps"), MP_E_FILE_END},   // cannot be opened
      {"/" + std::string(1100, 'a'), MP_E_PARAMETER},  // longer than the path copy
      {"/" + std::string(1022, 'b'), MP_E_FILE_END},   // fits with its terminator
  };
  for (const Case& c : cases) {
    Rig rig(false);
    EXPECT_EQ(rig.Open(c.path), c.result) << c.path.substr(0, 64);
    EXPECT_EQ(rig.file, nullptr);  // the module stays without a source
    EXPECT_EQ(rig.owner.OutputData(0), MP_E_ORDER);
    // The file source itself stays closed.
    CFileSource alone(nullptr, 0, 0);
    int opened = 0;
    EXPECT_EQ(alone.OpenFile(c.path.c_str(), &opened), c.result);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(alone.OutputData(0), MP_E_PARAMETER);
    _MP_POS_INFO_ pos;
    EXPECT_EQ(alone.GetPosition(0, &pos), MP_E_ORDER);
  }
}

TEST(FileSource, ProgramStreamPushesHeaderThenFileThroughA144384ByteBuffer) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig(false);
  ASSERT_EQ(rig.Open(PsPath()), 0);
  _MP_MEDIA_INFO_ info{};
  ASSERT_EQ(rig.file->GetMediaInfo(&info), 0);
  EXPECT_EQ(info.nSystemFormat, 2u);
  ASSERT_EQ(info.nVideoCount, 1u);
  EXPECT_EQ(info.pVideo[0].nCodec, 0x100u);
  ASSERT_EQ(info.nAudioCount, 1u);
  EXPECT_EQ(info.pAudio[0].nCodec, 0x2001u);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(rig.file->GetVideoResolution(&w, &h), 0);
  EXPECT_EQ(w, 176u);
  EXPECT_EQ(h, 144u);
  uint32_t capacity = 0;
  EXPECT_EQ(rig.file->GetBufferValue(0, &capacity), MP_E_ORDER);  // no buffer before a push
  EXPECT_EQ(rig.file->SetBufferValue(0, 40000), 0);               // nothing to resize yet
  EXPECT_EQ(rig.file->GetBufferValue(1, &capacity), MP_E_SUPPORT);

  // Pushes until the end: the header built from the analysis first, then
  // the file's bytes in order.
  int r = 0;
  int pushes = 0;
  while ((r = rig.file->OutputData(0)) == MP_E_NEED_DATA && ++pushes < 100) {
  }
  EXPECT_EQ(r, MP_E_FILE_END);
  ASSERT_GE(rig.to.blocks.size(), 2u);
  const Bytes& first = rig.to.blocks[0];
  ASSERT_GE(first.size(), 40u);
  EXPECT_EQ(memcmp(first.data(), "IMQZ", 4), 0);
  EXPECT_EQ(first[8], 2);  // system format
  EXPECT_EQ(first[10], 0x00);
  EXPECT_EQ(first[11], 0x01);  // video codec 0x100
  Bytes pushed(first.begin() + 40, first.end());
  for (size_t i = 1; i < rig.to.blocks.size(); ++i) {
    pushed.insert(pushed.end(), rig.to.blocks[i].begin(), rig.to.blocks[i].end());
  }
  EXPECT_TRUE(pushed == PsBytes()) << pushed.size() << " of " << PsBytes().size();
  ASSERT_EQ(rig.file->GetBufferValue(0, &capacity), 0);
  EXPECT_EQ(capacity, 144384u);
  for (const Bytes& b : rig.to.blocks) EXPECT_LE(b.size(), 144384u);
  _MP_POS_INFO_ pos;
  ASSERT_EQ(rig.file->GetPosition(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos.fRelative, 1.0f);
  EXPECT_EQ(rig.file->GetPosition(1, &pos), MP_E_SUPPORT);
  EXPECT_EQ(rig.file->GetPosition(5, &pos), MP_E_PARAMETER);
  // A size out of range becomes the default once the buffer exists.
  EXPECT_EQ(rig.file->SetBufferValue(0, 40000), 0);
  ASSERT_EQ(rig.file->GetBufferValue(0, &capacity), 0);
  EXPECT_EQ(capacity, 2097152u);
  EXPECT_EQ(rig.file->SetBufferValue(1, 60000), MP_E_SUPPORT);
}

TEST(FileSource, IndexStatesLookupsAndPositions) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig;
  FILEINDEX_INFO found{};
  rig.OpenIndexed(PsPath());
  EXPECT_EQ(rig.reports.codes.size(), 1u);
  EXPECT_EQ(rig.reports.handles[0], nullptr);  // no manager behind this source
  EXPECT_EQ(rig.file->HasFileIndex(), 1);
  EXPECT_EQ(rig.file->GetFileIndexInfo(3, 0, &found), 0);
  EXPECT_EQ(rig.file->GetFileIndexInfo(1, 0, nullptr), 0);
  struct Lookup {
    uint32_t kind;
    uint32_t value;
    uint32_t key;
    uint32_t distance;
  } lookups[] = {
      {1, 2500, 2000, 500}, {1, 3000, 3000, 0}, {1, 0, 0, 0},     {1, 9000, 5000, 4000},
      {2, 60, 50, 10},      {2, 124, 100, 24},  {2, 125, 125, 0}, {2, 149, 125, 24},
      {2, 0, 0, 0},         {1, 999, 0, 999},   {2, 74, 50, 24},  {1, 4999, 4000, 999},
  };
  for (const Lookup& l : lookups) {
    found = {};
    ASSERT_EQ(rig.file->GetFileIndexInfo(l.kind, l.value, &found), 1) << l.value;
    EXPECT_EQ(found.nKind, l.kind);
    EXPECT_EQ(found.nValue, l.key) << l.kind << " " << l.value;
    EXPECT_EQ(found.nDistance, l.distance) << l.kind << " " << l.value;
  }
  EXPECT_EQ(rig.file->entry_count(), 6u);
  const std::vector<Entry> index = Exported(rig.file);
  ASSERT_EQ(index.size(), 6u);
  for (size_t i = 0; i < index.size(); ++i) {
    EXPECT_EQ(index[i].time, i * 1000) << i;
    EXPECT_EQ(index[i].frame, i * 25) << i;
    // Each entry points at a pack header.
    ASSERT_LT(index[i].offset + 4, PsBytes().size());
    EXPECT_EQ(U32(&PsBytes()[index[i].offset]), 0xBA010000u) << i;
  }

  MP_FRAME_POS pos{};
  EXPECT_EQ(rig.file->GetKeyFramePos(2, 60, nullptr), MP_E_PARAMETER);
  EXPECT_EQ(rig.file->GetKeyFramePos(3, 60, &pos), MP_E_PARAMETER);
  ASSERT_EQ(rig.file->GetKeyFramePos(2, 60, &pos), 0);
  EXPECT_EQ(pos.nFrameNum, 50u);
  EXPECT_EQ(pos.nTimeStamp, 2000u);
  EXPECT_EQ(pos.nFileOffset, index[2].offset);
  ASSERT_EQ(rig.file->GetNextKeyFramePos(1, 2500, &pos), 0);
  EXPECT_EQ(pos.nFrameNum, 75u);
  EXPECT_EQ(rig.file->GetNextKeyFramePos(2, 130, &pos), MP_E_NO_KEY_FRAME);
  uint32_t previous = 0;
  EXPECT_EQ(rig.file->GetPreviousKeyFrameNum(0, &previous), MP_E_PARAMETER);
  ASSERT_EQ(rig.file->GetPreviousKeyFrameNum(99, &previous), 0);
  EXPECT_EQ(previous, 75u);

  // Positioning: the next push starts at the key frame's pack header, and
  // the segment runs to the next key frame (the file end after the last).
  // The first push sends the header and starts at the media data.
  rig.file->OutputData(0);
  struct Seek {
    _MP_POS_TYPE_ kind;
    uint32_t value;
    size_t entry;
  } seeks[] = {{1, 3000, 3}, {1, 2999, 2}, {1, 5000, 5}, {1, 9000, 5},
               {1, 0, 0},    {2, 60, 2},   {2, 149, 5}};
  for (const Seek& s : seeks) {
    _MP_POS_INFO_ v;
    v.nValue = s.value;
    ASSERT_EQ(rig.file->SetPosition(s.kind, v), 0) << s.value;
    const uint64_t end = s.entry + 1 < index.size() ? index[s.entry + 1].offset : PsBytes().size();
    EXPECT_EQ(rig.file->segment_left(), static_cast<int64_t>(end - index[s.entry].offset));
    rig.to.blocks.clear();
    rig.file->OutputData(0);
    ASSERT_FALSE(rig.to.blocks.empty());
    const Bytes& b = rig.to.blocks.back();
    ASSERT_GE(b.size(), 64u);
    EXPECT_EQ(memcmp(b.data(), &PsBytes()[index[s.entry].offset], 64), 0) << s.value;
  }
  _MP_POS_INFO_ bad;
  bad.nValue = 0;
  EXPECT_EQ(rig.file->SetPosition(4, bad), MP_E_PARAMETER);
  // The read path of positioning: the buffered range from the key frame.
  _MP_POS_INFO_ v;
  v.nValue = 100;
  ASSERT_EQ(rig.file->SetPosition(2, v), 0);
  MP_READ_CTRL control = {0, 0};
  _MP_DATA_ d = {nullptr, 0, &control};
  ASSERT_EQ(rig.file->ReadData(&d, 0), 0);
  ASSERT_GE(d.nLength, 64u);
  EXPECT_EQ(memcmp(d.pData, &PsBytes()[index[4].offset], 64), 0);
  control = {2, 0};
  EXPECT_EQ(rig.file->ReadData(&d, 0), MP_E_PARAMETER);
  EXPECT_EQ(rig.file->ReadData(&d, 1), MP_E_PARAMETER);
}

TEST(FileSource, WithoutAnIndexOnlyTheStartCanBeReached) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig(false);
  ASSERT_EQ(rig.Open(PsPath()), 0);
  EXPECT_EQ(rig.file->index_state(), 0);
  EXPECT_EQ(rig.file->HasFileIndex(), 0);
  FILEINDEX_INFO found{};
  EXPECT_EQ(rig.file->GetFileIndexInfo(1, 0, &found), 0);
  _MP_POS_INFO_ v;
  v.nValue = 0;
  EXPECT_EQ(rig.file->SetPosition(1, v), 0);
  v.nValue = 2000;
  EXPECT_EQ(rig.file->SetPosition(1, v), MP_E_ORDER);
  EXPECT_EQ(rig.file->SetPosition(2, v), MP_E_ORDER);
  MP_FRAME_POS pos{};
  EXPECT_EQ(rig.file->GetKeyFramePos(1, 0, &pos), MP_E_SUPPORT);
  EXPECT_EQ(rig.file->BackPlayReadData(0), MP_E_ORDER);
  uint32_t size = 0;
  EXPECT_EQ(rig.file->GetRefValue(nullptr, &size), MP_E_ORDER);
  EXPECT_EQ(rig.file->GetRefValue(nullptr, nullptr), MP_E_PARAMETER);
}

TEST(FileSource, ExportAndImportOfTheIndex) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig;
  rig.OpenIndexed(PsPath());
  uint32_t size = 0;
  ASSERT_EQ(rig.file->GetRefValue(nullptr, &size), MP_E_PARAMETER);
  ASSERT_EQ(size, 6u * 48);
  Bytes records(size, 0xEE);
  uint32_t small = size - 1;
  EXPECT_EQ(rig.file->GetRefValue(records.data(), &small), MP_E_PARAMETER);
  EXPECT_EQ(small, size);
  ASSERT_EQ(rig.file->GetRefValue(records.data(), &size), 0);
  // Year, month, day ... of the entry's system time (the mux tool writes
  // none: zero); the 4 reserved bytes are zero, not the caller's memory.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i * 48 + 44], 0);
    EXPECT_EQ(records[i * 48 + 47], 0);
  }
  uint32_t size_ex = 0;
  ASSERT_EQ(rig.file->GetRefValueEx(nullptr, &size_ex), MP_E_PARAMETER);
  ASSERT_EQ(size_ex, 6u * 64);
  Bytes extended(size_ex, 0xEE);
  ASSERT_EQ(rig.file->GetRefValueEx(extended.data(), &size_ex), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(memcmp(&extended[i * 64], &records[i * 48], 44), 0) << i;
    EXPECT_EQ(extended[i * 64 + 57], 1);
    for (int b = 58; b < 64; ++b) EXPECT_EQ(extended[i * 64 + b], 0) << i << " " << b;
  }
  // Already complete: no import.
  EXPECT_EQ(rig.file->SetRefValue(records.data(), size), MP_E_ORDER);

  // A second source takes the records instead of building an index.
  Rig second(false);
  ASSERT_EQ(second.Open(PsPath()), 0);
  EXPECT_EQ(second.file->SetRefValue(records.data(), 47), MP_E_PARAMETER);
  EXPECT_EQ(second.file->SetRefValue(nullptr, 48), MP_E_PARAMETER);
  ASSERT_EQ(second.file->SetRefValue(records.data(), size + 20), 0);  // the tail is ignored
  EXPECT_EQ(second.file->index_state(), 1);
  EXPECT_EQ(second.file->entry_count(), 6u);
  EXPECT_EQ(second.file->SetRefValue(records.data(), size), MP_E_ORDER);
  Bytes again(size, 0xEE);
  ASSERT_EQ(second.file->GetRefValue(again.data(), &size), 0);
  EXPECT_EQ(again, records);
  FILEINDEX_INFO a{}, b{};
  for (uint32_t t : {0u, 1500u, 2999u, 4000u, 7000u}) {
    ASSERT_EQ(rig.file->GetFileIndexInfo(1, t, &a), 1);
    ASSERT_EQ(second.file->GetFileIndexInfo(1, t, &b), 1);
    EXPECT_EQ(a.nValue, b.nValue) << t;
    EXPECT_EQ(a.nDistance, b.nDistance) << t;
  }
  _MP_POS_INFO_ v;
  v.nValue = 75;
  EXPECT_EQ(second.file->SetPosition(2, v), 0);
}

// Key frames past 4 GiB do not fit the 32-bit offset of a position: an
// error, not a cut offset. A relative position must lie in [0, 1].
TEST(FileSource, WideOffsetsAndRelativePositions) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Bytes records(2 * 48, 0);
  auto put = [&](int i, uint64_t offset, uint32_t time, uint32_t frame) {
    for (int b = 0; b < 8; ++b) records[i * 48 + b] = static_cast<uint8_t>(offset >> (8 * b));
    for (int b = 0; b < 4; ++b) records[i * 48 + 8 + b] = static_cast<uint8_t>(time >> (8 * b));
    for (int b = 0; b < 4; ++b) records[i * 48 + 12 + b] = static_cast<uint8_t>(frame >> (8 * b));
  };
  put(0, 0, 0, 0);
  put(1, 5ull << 30, 1000, 25);
  // Records point into their file: the stream followed by a hole up to 6 GiB.
  char dir[] = "/tmp/fs_wide_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string wide = std::string(dir) + "/wide.ps";
  {
    std::ofstream out(wide, std::ios::binary);
    out.write(reinterpret_cast<const char*>(PsBytes().data()),
              static_cast<std::streamsize>(PsBytes().size()));
  }
  ASSERT_EQ(truncate(wide.c_str(), 6ll << 30), 0);
  struct Remove {
    std::string dir, file;
    ~Remove() {
      unlink(file.c_str());
      rmdir(dir.c_str());
    }
  } remove{dir, wide};
  Rig rig(false);
  ASSERT_EQ(rig.Open(wide), 0);
  ASSERT_EQ(rig.file->SetRefValue(records.data(), static_cast<uint32_t>(records.size())), 0);
  MP_FRAME_POS pos{};
  ASSERT_EQ(rig.file->GetKeyFramePos(2, 0, &pos), 0);
  EXPECT_EQ(pos.nFileOffset, 0u);
  pos = {};
  EXPECT_EQ(rig.file->GetKeyFramePos(2, 25, &pos), MP_E_SUPPORT);
  EXPECT_EQ(pos.nFileOffset, 0u);
  EXPECT_EQ(rig.file->GetNextKeyFramePos(2, 0, &pos), MP_E_SUPPORT);
  EXPECT_EQ(pos.nFileOffset, 0u);
  struct Ratio {
    float value;
    int expected;
  };
  const Ratio ratios[] = {{std::nanf(""), MP_E_PARAMETER},
                          {-0.25f, MP_E_PARAMETER},
                          {1.5f, MP_E_PARAMETER},
                          {std::numeric_limits<float>::infinity(), MP_E_PARAMETER},
                          {0.0f, 0}};
  for (const Ratio& r : ratios) {
    _MP_POS_INFO_ v;
    v.fRelative = r.value;
    EXPECT_EQ(rig.file->SetBigIPosition(0, v.nValue), r.expected) << r.value;
  }
}

// Hostile records: those out of frame order or past the file are refused and
// leave the source without an index; with extreme values in order,
// positioning and reverse play stay inside the file and the buffers.
TEST(FileSource, HostileImportedRecords) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const uint64_t size = PsBytes().size();
  struct Record {
    uint64_t offset;
    uint32_t time, frame;
  };
  auto records_of = [](const std::vector<Record>& list) {
    Bytes records(list.size() * 48, 0);
    for (size_t i = 0; i < list.size(); ++i) {
      for (int b = 0; b < 8; ++b)
        records[i * 48 + b] = static_cast<uint8_t>(list[i].offset >> (8 * b));
      for (int b = 0; b < 4; ++b) {
        records[i * 48 + 8 + b] = static_cast<uint8_t>(list[i].time >> (8 * b));
        records[i * 48 + 12 + b] = static_cast<uint8_t>(list[i].frame >> (8 * b));
      }
    }
    return records;
  };
  struct Refused {
    const char* what;
    std::vector<Record> list;
  };
  const Refused refused[] = {
      {"past the end", {{0, 0, 0}, {1u << 30, 7, 3}}},
      {"at the end", {{0, 0, 0}, {size, 7, 3}}},
      {"the largest offset", {{0, 0, 0}, {~0ull, 5, 0xFFFFFFFF}}},
      {"a frame before the previous one", {{0, 0, 10}, {100, 7, 3}}},
  };
  Rig rig(false);
  ASSERT_EQ(rig.Open(PsPath()), 0);
  for (const Refused& c : refused) {
    Bytes records = records_of(c.list);
    EXPECT_EQ(rig.file->SetRefValue(records.data(), static_cast<uint32_t>(records.size())),
              MP_E_PARAMETER)
        << c.what;
    EXPECT_EQ(rig.file->entry_count(), 0u) << c.what;
  }
  Bytes records =
      records_of({{size - 1, 0, 0}, {0, 0xFFFFFFFF, 3}, {100, 5, 3}, {50, 7, 0xFFFFFFFF}});
  ASSERT_EQ(rig.file->SetRefValue(records.data(), static_cast<uint32_t>(records.size())), 0);
  for (uint32_t kind : {1u, 2u}) {
    for (uint32_t value : {0u, 1u, 6u, 9u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      _MP_POS_INFO_ v;
      v.nValue = value;
      const int r = rig.file->SetPosition(kind, v);
      EXPECT_TRUE(r == 0 || r == MP_E_FILE_END) << r;
      EXPECT_GE(rig.file->segment_left(), 0);
      if (r == 0) rig.file->OutputData(0);
    }
  }
  rig.file->ClearBuffer(0);
  rig.file->SetBackPlayStartFrame(2, 0xFFFFFFF0u);
  for (int i = 0; i < 20 && rig.file->BackPlayReadData(0) != MP_E_FILE_END; ++i) {
  }
}

TEST(FileSource, ReversePlayReadsKeyFrameSegmentsBackwards) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig;
  rig.OpenIndexed(PsPath());
  const std::vector<Entry> index = Exported(rig.file);
  ASSERT_EQ(index.size(), 6u);
  rig.file->OutputData(0);  // the first push sends the header
  ASSERT_EQ(rig.file->ClearBuffer(0), 0);
  ASSERT_EQ(rig.file->SetBackPlayStartFrame(2, 60), 0);
  // Segments from frame 50, 25 and 0, each from its key frame's bytes to
  // the next key frame, then the start of the file.
  for (size_t entry : {2u, 1u, 0u}) {
    rig.to.blocks.clear();
    int r;
    int calls = 0;
    Bytes segment;
    do {
      r = rig.file->BackPlayReadData(0);
      for (const Bytes& b : rig.to.blocks) segment.insert(segment.end(), b.begin(), b.end());
      rig.to.blocks.clear();
    } while (rig.file->segment_left() > 0 && ++calls < 50);
    EXPECT_EQ(r, MP_E_NEED_DATA);
    ASSERT_GE(segment.size(), index[entry + 1].offset - index[entry].offset) << entry;
    EXPECT_EQ(memcmp(segment.data(), &PsBytes()[index[entry].offset],
                     index[entry + 1].offset - index[entry].offset),
              0)
        << entry;
  }
  EXPECT_EQ(rig.file->BackPlayReadData(0), MP_E_FILE_END);
  EXPECT_EQ(rig.file->back_play_target(), -1);
}

namespace {

// A source whose reference frame a test can set, as a Lean file's index
// would.
class LeanSource : public CFileSource {
 public:
  using CFileSource::CFileSource;
  void Hold(const Bytes& frame) {
    m_pRefFrame = static_cast<uint8_t*>(malloc(frame.size()));
    memcpy(m_pRefFrame, frame.data(), frame.size());
    m_nRefCapacity = static_cast<uint32_t>(frame.size());
    m_nRefLength = static_cast<int64_t>(frame.size());
    m_bLean = 1;
  }
};

}  // namespace

TEST(FileSource, HeldReferenceFrame) {
  CSource owner(nullptr, 0);
  Pushes to;
  owner.SetNextModule(&to.sink);
  _PIN_PROP_ prop = 2;
  ASSERT_EQ(owner.ConnectPin(0, &prop), 0);
  LeanSource lean(&owner, 0, 0);
  EXPECT_EQ(lean.SendBigIFrame(), MP_E_PARAMETER);  // nothing held
  const Bytes frame(1000, 0x42);
  lean.Hold(frame);
  EXPECT_EQ(lean.GetLeanH264orH265Flag(), 1);
  // The first read after positioning is the reference frame.
  MP_READ_CTRL control = {0, 0};
  _MP_DATA_ d = {nullptr, 0, &control};
  ASSERT_EQ(lean.ReadData(&d, 0), 0);
  ASSERT_EQ(d.nLength, 1000u);
  EXPECT_EQ(Bytes(d.pData, d.pData + d.nLength), frame);
  // Offered from where the splitter stopped until all is taken.
  to.take = 300;
  to.status = 0;
  ASSERT_EQ(lean.SendBigIFrame(), 0);
  ASSERT_EQ(to.blocks.size(), 4u);
  EXPECT_EQ(to.blocks[1].size(), 700u);
  EXPECT_EQ(to.blocks[3].size(), 100u);
  // A splitter that takes nothing: the send stops at once instead of
  // offering the same bytes again.
  to.blocks.clear();
  to.take = 0xFFFFFFFF;
  to.stalls = 3;
  EXPECT_EQ(lean.SendBigIFrame(), MP_E_DEMUX);
  EXPECT_EQ(to.blocks.size(), 1u);
  EXPECT_EQ(lean.RealeaseBigIBufLen(), 0);
  EXPECT_EQ(lean.ref_frame_length(), -1);
  ASSERT_EQ(lean.ReadData(&d, 0), 0);
  EXPECT_EQ(d.nLength, 0u);
}

TEST(FileSource, Mp4ByPathAndFrameNumber) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig;
  ASSERT_EQ(rig.Open(Mp4Path()), 0);
  // The container's own index: complete at once, reported once from a
  // thread of the source.
  EXPECT_EQ(rig.file->index_state(), 1);
  ASSERT_TRUE(rig.reports.Wait());
  EXPECT_EQ(rig.reports.codes, std::vector<int>{0});
  _MP_MEDIA_INFO_ info{};
  ASSERT_EQ(rig.file->GetMediaInfo(&info), 0);
  EXPECT_EQ(info.nSystemFormat, 5u);
  // Each push hands the demultiplexer the path.
  rig.file->OutputData(0);
  ASSERT_EQ(rig.to.blocks.size(), 1u);
  EXPECT_EQ(std::string(rig.to.blocks[0].begin(), rig.to.blocks[0].end()), Mp4Path());
  EXPECT_EQ(rig.to.extras[0], 0u);
  // The container numbers its samples from 1: key frames 1, 26, 51, 76.
  EXPECT_EQ(Exported(rig.file).size(), 4u);
  _MP_POS_INFO_ v;
  v.nValue = 60;
  ASSERT_EQ(rig.file->SetPosition(2, v), 0);
  MP_READ_CTRL control = {0, 0};
  _MP_DATA_ d = {nullptr, 0, &control};
  ASSERT_EQ(rig.file->ReadData(&d, 0), 0);
  ASSERT_EQ(d.nLength, 4u);
  EXPECT_EQ(U32(d.pData), 51u);
  // Reverse play by frame numbers: 51 .. 59, then 26 .. 50, then 1 ...
  rig.to.blocks.clear();
  rig.to.extras.clear();
  rig.file->SetBackPlayStartFrame(2, 60);
  for (int i = 0; i < 35; ++i) ASSERT_EQ(rig.file->BackPlayReadData(0), 0);
  ASSERT_EQ(rig.to.extras.size(), 35u);
  EXPECT_EQ(rig.to.extras[0], 51u);
  EXPECT_EQ(rig.to.extras[8], 59u);
  EXPECT_EQ(rig.to.extras[9], 26u);
  EXPECT_EQ(rig.to.extras[33], 50u);
  EXPECT_EQ(rig.to.extras[34], 1u);
  EXPECT_EQ(rig.to.blocks[0].size(), CFileSource::kPathSize);
}

TEST(FileSource, AviAddsOneToTheFrameNumber) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Rig rig;
  ASSERT_EQ(rig.Open(AviPath()), 0);
  ASSERT_TRUE(rig.reports.Wait());
  _MP_MEDIA_INFO_ info{};
  ASSERT_EQ(rig.file->GetMediaInfo(&info), 0);
  EXPECT_EQ(info.nSystemFormat, 7u);
  EXPECT_EQ(info.nAudioCount, 0u);
  rig.file->SetBackPlayStartFrame(2, 30);
  ASSERT_EQ(rig.file->BackPlayReadData(0), 0);
  ASSERT_EQ(rig.to.extras.size(), 1u);
  EXPECT_EQ(rig.to.extras[0], 26u);  // key frame 25, plus one
}
