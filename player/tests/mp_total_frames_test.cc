// The total frame count of a file, as soon as its index is reported built,
// against ffprobe's count of the same file: program streams our mux tool
// writes (with and without our descriptors), a transport stream and an MP4
// with B pictures that ffmpeg writes.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <string>

#include "demux_oracle_util.h"
#include "manager_test_util.h"
#include "mp_api.h"

namespace {

using qv::demux::testing::Capture;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

const char kVideo[] =
    "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25:duration=4 "
    "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -x264-params scenecut=0 ";
const char kAudio[] =
    "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=4 "
    "-c:a aac -ac 2 -f adts OUT";

struct FileCase {
  const char* name;
  const char* psmux_args;  // null: `command` makes the file
  const char* command;
  bool numbered;  // the file numbers its frames: the count is known when opened
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The mux tool's PS fixtures are made from total.264 and total.aac.
const FileCase kFiles[] = {
    {"audio.ps", " --audio AAC --quiet --first-frame 100 -o OUT", nullptr, true},
    {"video.ps", " --quiet --first-frame 100 -o OUT", nullptr, true},
    {"plain.ps", " --audio AAC --quiet --plain -o OUT", nullptr, false},
    {"av.ts", nullptr, "-c:a aac -f mpegts OUT", false},
    {"bframes.mp4", nullptr, "-c:a aac -f mp4 OUT", true},
};

std::string MakeFile(const FileCase& c) {
  const std::string path = FixturePath(std::string("total_") + c.name);
  if (c.psmux_args != nullptr) {
    Fixture("total.264", std::string(kVideo) + "-f h264 OUT");
    Fixture("total.aac", kAudio);
    std::string args = c.psmux_args;
    const size_t at = args.find("AAC");
    if (at != std::string::npos) args.replace(at, 3, FixturePath("total.aac"));
    Fixture(std::string("total_") + c.name,
            std::string(PSMUX_PATH) + " " + FixturePath("total.264") + args);
    return path;
  }
  std::string video = kVideo;
  if (std::string(c.name).find("mp4") != std::string::npos) {
    // B pictures, so that decode and display order differ.
    video.replace(video.find("-bf 0"), 5, "-bf 2");
  }
  // Sound beside the pictures: the audio source is a second input.
  video.insert(video.find(" -c:v"), " -f lavfi -i sine=sample_rate=48000:duration=4");
  Fixture(std::string("total_") + c.name, video + c.command);
  return path;
}

uint32_t FfprobeFrames(const std::string& path) {
  const std::string out = Capture(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "'");
  return static_cast<uint32_t>(strtoul(out.c_str(), nullptr, 10));
}

struct Handle {
  void* h = nullptr;
  std::atomic<int> reports{0};
  std::atomic<int> code{-1};
  explicit Handle(bool index = true) {
    EXPECT_EQ(MP_CreateHandle(&h, 1, 0), MP_NOERROR);
    if (index) {
      EXPECT_EQ(MP_RegisterFileIndexCB(h, &Handle::OnIndex, this), MP_NOERROR);
    }
  }
  ~Handle() {
    MP_Close(h);
    MP_DestroyHandle(h);
  }
  static void OnIndex(void*, int c, void* user) {
    auto* self = static_cast<Handle*>(user);
    self->code = c;
    ++self->reports;
  }
};

class TotalFrames : public ::testing::TestWithParam<FileCase> {};

INSTANTIATE_TEST_SUITE_P(Files, TotalFrames, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) {
                             if (ch == '.') ch = '_';
                           }
                           return n;
                         });

// Opened and not played nor positioned: once the index is reported built,
// the total is the file's frame count.
TEST_P(TotalFrames, IsFfprobesCountOnceTheIndexIsReported) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string path = MakeFile(GetParam());
  const uint32_t expected = FfprobeFrames(path);
  ASSERT_EQ(expected, 100u) << path;
  Handle f;
  ASSERT_EQ(MP_OpenFile(f.h, path.c_str()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return f.reports.load() > 0; }, 60));
  ASSERT_EQ(f.code.load(), MP_NOERROR);
  uint32_t total = 0;
  ASSERT_EQ(MP_GetTotalFrameNum(f.h, &total), MP_NOERROR);
  EXPECT_EQ(total, expected);
}

// Without an index callback no index is built: a file that numbers its
// frames still gives its count, one that does not gives 1 (range unknown),
// also after playing a while.
TEST_P(TotalFrames, WithoutAnIndexIsTheFilesNumberingOrOne) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string path = MakeFile(GetParam());
  const uint32_t expected = GetParam().numbered ? FfprobeFrames(path) : 1;
  Handle f(false);
  ASSERT_EQ(MP_OpenFile(f.h, path.c_str()), MP_NOERROR);
  uint32_t total = 0;
  ASSERT_EQ(MP_GetTotalFrameNum(f.h, &total), MP_NOERROR);
  EXPECT_EQ(total, expected);
  ASSERT_EQ(MP_Play(f.h), MP_NOERROR);
  _MP_FRAME_INFO_ now{};
  EXPECT_TRUE(mp_test::WaitUntil(
      [&] { return MP_GetCurrentFrameInfo(f.h, &now, 0) == MP_NOERROR && now.nFrameNum >= 5; },
      60));
  ASSERT_EQ(MP_GetTotalFrameNum(f.h, &total), MP_NOERROR);
  EXPECT_EQ(total, expected);
  MP_Stop(f.h);
  EXPECT_EQ(f.reports.load(), 0);
}

}  // namespace
