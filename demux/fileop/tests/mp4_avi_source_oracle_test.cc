// MP4 and AVI files through file analysis, judged by ffprobe on files that
// ffmpeg makes once: the information of the analysis, the key-frame index
// (MP4: the `stss` samples; AVI: every IDR with its frame number and time)
// and the answers of a format that gives no packets.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "fileop.h"

namespace {

using qv::demux::testing::FfprobeFlat;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::FlatColumn;

// Key frames that ffprobe flags, as indexes into the video packets.
std::vector<size_t> KeyPackets(const std::string& path, size_t* packets) {
  const auto flat =
      FfprobeFlat("-select_streams v -show_entries packet=flags -show_packets '" + path + "'");
  const auto flags = FlatColumn(flat, "packets.packet", "flags");
  std::vector<size_t> keys;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].find('K') != std::string::npos) keys.push_back(i);
  }
  *packets = flags.size();
  return keys;
}

struct IndexWaiter {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  static void Callback(void*, void* message, void* user) {
    auto* self = static_cast<IndexWaiter*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    if (std::string(static_cast<const char*>(message)) == FILEOP_MESSAGE_INDEX_DONE) {
      self->done = true;
    }
    self->changed.notify_all();
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), [this] { return done; });
  }
};

struct Handle {
  void* h = nullptr;
  Handle() { EXPECT_EQ(FILEOP_Create(&h), 0); }
  ~Handle() { FILEOP_Release(h); }
};

// The entries of a finished index pass; a pass that met damage reports
// less than the whole file.
std::vector<FILEANA_KEYFRAME_NODE> Index(void* h, bool damaged = false) {
  IndexWaiter wait;
  EXPECT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &wait), 0);
  EXPECT_TRUE(wait.WaitDone());
  float percent = 0;
  EXPECT_EQ(FILEOP_GetProgress(h, FILEOP_PROGRESS_INDEX, &percent), 0);
  if (damaged) {
    EXPECT_LT(percent, 100.0f);
  } else {
    EXPECT_EQ(percent, 100.0f);
  }
  FILEANA_KEYFRAME_NODE head{};
  uint32_t count = 0;
  EXPECT_EQ(FILEOP_GetFileIndex(h, &head, &count), 0);
  std::vector<FILEANA_KEYFRAME_NODE> nodes;
  for (const FILEANA_KEYFRAME_NODE* e = count > 0 ? &head : nullptr; e != nullptr; e = e->next) {
    nodes.push_back(*e);
  }
  EXPECT_EQ(nodes.size(), count);
  return nodes;
}

uint32_t Number(const std::map<std::string, std::string>& flat, const std::string& key) {
  const auto it = flat.find(key);
  return it == flat.end() ? 0xFFFFFFFFu : static_cast<uint32_t>(atol(it->second.c_str()));
}

const std::string& Mp4() {
  static const std::string path = [] {
    Fixture("h264_aac.mp4",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=3.5 "
            "-f lavfi -i sine=sample_rate=44100:duration=3.5 -ac 2 -c:v libx264 "
            "-preset ultrafast -bf 2 -g 25 -x264-params scenecut=0 -pix_fmt yuv420p "
            "-c:a aac -f mp4 OUT");
    return FixturePath("h264_aac.mp4");
  }();
  return path;
}

TEST(Mp4SourceOracle, InformationAndTheStssIndexAreFfprobes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string& path = Mp4();
  const auto streams = FfprobeFlat("-show_streams -show_format '" + path + "'");
  std::string v = "streams.stream.0.", a = "streams.stream.1.";
  if (streams.at(v + "codec_type") != "video") std::swap(v, a);
  size_t packets = 0;
  const std::vector<size_t> keys = KeyPackets(path, &packets);
  ASSERT_GT(keys.size(), 1u);

  Handle f;
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(f.h, path.c_str(), &info), 0);
  EXPECT_EQ(info.systemFormat, 5u);
  EXPECT_EQ(info.width, Number(streams, v + "width"));
  EXPECT_EQ(info.height, Number(streams, v + "height"));
  EXPECT_EQ(info.video[0]->codec, 0x100u);
  EXPECT_EQ(info.video[0]->firstFrame, 0u);
  EXPECT_EQ(info.video[0]->lastFrame, Number(streams, v + "nb_frames") - 1);
  EXPECT_EQ(info.video[0]->lastFrame + 1, packets);
  // The movie's duration in whole seconds.
  EXPECT_EQ(info.video[0]->endTime,
            static_cast<uint32_t>(atof(streams.at("format.duration").c_str())) * 1000);
  EXPECT_EQ(info.audio[0]->codec, 0x2001u);
  EXPECT_EQ(info.audio[0]->sampleRate, Number(streams, a + "sample_rate"));
  EXPECT_EQ(info.audio[0]->channels, Number(streams, a + "channels"));

  // Asked before any pass, and twice: the same count.
  FILEANA_KEYFRAME_NODE first{};
  uint32_t count = 0;
  ASSERT_EQ(FILEOP_GetFileIndex(f.h, &first, &count), 0);
  EXPECT_EQ(count, keys.size());
  EXPECT_EQ(first.frameNumber, keys[0] + 1);
  ASSERT_EQ(FILEOP_GetFileIndex(f.h, nullptr, &count), 0);
  EXPECT_EQ(count, keys.size());

  const auto nodes = Index(f.h);
  ASSERT_EQ(nodes.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(nodes[i].frameNumber, keys[i] + 1) << i;  // 1-based sample numbers
  }
  FILEANA_KEYFRAME_NODE found{};
  EXPECT_EQ(FILEOP_GetFilePosBy(f.h, FILEOP_LOOKUP_FRAME_NUMBER, nullptr, 0,
                                static_cast<uint32_t>(keys[1] + 1), 0, 0, &found),
            0);
  EXPECT_EQ(found.frameNumber, keys[1] + 1);
  uint32_t first_frame = 1, high = 1, last_frame = 0, last_high = 1;
  ASSERT_EQ(FILEOP_GetFrameNum(f.h, &first_frame, &high, &last_frame, &last_high), 0);
  EXPECT_EQ(first_frame, 0u);
  EXPECT_EQ(last_frame + 1, packets);
  // No packets: the end of the file at once.
  PACKET_INFO_EX packet{};
  EXPECT_EQ(static_cast<uint32_t>(FILEOP_GetPacket(f.h, &packet)), FILEOP_E_FAIL);
}

TEST(Mp4SourceOracle, ALawMovieAndFilesWithoutAReadableMoov) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Fixture("mpeg4_alaw.mov",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=128x96:rate=25:duration=1 "
          "-f lavfi -i sine=sample_rate=8000:duration=1 -c:v mpeg4 -c:a pcm_alaw -f mov OUT");
  Handle f;
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(f.h, FixturePath("mpeg4_alaw.mov").c_str(), &info), 0);
  EXPECT_EQ(info.video[0]->codec, 3u);
  EXPECT_EQ(info.width, 128u);
  EXPECT_EQ(info.height, 96u);
  EXPECT_EQ(info.audio[0]->codec, 0x7111u);
  EXPECT_EQ(info.audio[0]->channels, 1u);
  EXPECT_EQ(info.audio[0]->sampleRate, 8000u);

  // The moov cut short, and an mvhd of version 1: refused.
  Mp4();
  std::vector<uint8_t> bytes = Fixture("h264_aac.mp4", "");
  ASSERT_FALSE(bytes.empty());
  std::vector<uint8_t> cut = bytes;
  for (size_t at = 4; at + 4 < cut.size(); ++at) {
    if (memcmp(&cut[at], "mvhd", 4) == 0) {
      cut[at + 4] = 1;
      break;
    }
  }
  qv::demux::testing::WriteBytes(FixturePath("mvhd_v1.mp4"), cut);
  EXPECT_NE(FILEOP_AnalzyeFile(f.h, FixturePath("mvhd_v1.mp4").c_str(), &info), 0);
  for (size_t at = bytes.size() - 8; at > 4; --at) {
    if (memcmp(&bytes[at], "moov", 4) == 0) {
      bytes.resize(at + 200);
      break;
    }
  }
  qv::demux::testing::WriteBytes(FixturePath("moov_cut.mp4"), bytes);
  EXPECT_NE(FILEOP_AnalzyeFile(f.h, FixturePath("moov_cut.mp4").c_str(), &info), 0);
}

uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t{d[at]} << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

// Offsets of the boxes of `type` in [begin, end), looking into the
// containers of a movie fragment.
std::vector<size_t> Boxes(const std::vector<uint8_t>& d, size_t begin, size_t end,
                          const std::string& type) {
  std::vector<size_t> out;
  for (size_t at = begin; at + 8 <= end;) {
    const size_t size = Be32(d, at);
    if (size < 8 || size > end - at) break;
    const std::string t(d.begin() + at + 4, d.begin() + at + 8);
    if (t == type) out.push_back(at);
    if (t == "moof" || t == "traf") {
      for (size_t inner : Boxes(d, at + 8, at + size, type)) out.push_back(inner);
    }
    at += size;
  }
  return out;
}

// A fragmented MP4 keeps its samples in movie fragments, after those the
// moov may hold itself (ffmpeg's frag_keyframe+empty_moov, a common recording
// form, leaves the moov empty; frag_keyframe alone puts the first key frame's
// group there): the analysis counts them, times them and indexes their sync
// samples as ffprobe reads them.
TEST(Mp4SourceOracle, FragmentedFilesAreReadFromTheMoovAndItsFragments) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  Mp4();
  for (const std::string form : {"frag_keyframe+empty_moov", "frag_keyframe"}) {
    const std::string name =
        form == "frag_keyframe" ? "h264_aac_frag_moov.mp4" : "h264_aac_frag.mp4";
    Fixture(name, "ffmpeg -nostdin -v error -y -i '" + FixturePath("h264_aac.mp4") +
                      "' -c copy -movflags " + form + " -f mp4 OUT");
    const std::string path = FixturePath(name);
    const auto streams = FfprobeFlat("-show_streams '" + path + "'");
    std::string v = "streams.stream.0.", a = "streams.stream.1.";
    if (streams.at(v + "codec_type") != "video") std::swap(v, a);
    size_t packets = 0;
    const std::vector<size_t> keys = KeyPackets(path, &packets);
    ASSERT_GT(keys.size(), 2u) << form;

    Handle f;
    FILEANA_INFO info{};
    ASSERT_EQ(FILEOP_AnalzyeFile(f.h, path.c_str(), &info), 0) << form;
    EXPECT_EQ(info.systemFormat, 5u);
    EXPECT_EQ(info.width, Number(streams, v + "width"));
    EXPECT_EQ(info.video[0]->codec, 0x100u);
    EXPECT_EQ(info.video[0]->lastFrame + 1, packets) << form;
    EXPECT_NEAR(info.video[0]->endTime, atof(streams.at(v + "duration").c_str()) * 1000, 1.0)
        << form;
    EXPECT_EQ(info.audio[0]->channels, Number(streams, a + "channels"));

    FILEANA_KEYFRAME_NODE first{};
    uint32_t count = 0;
    ASSERT_EQ(FILEOP_GetFileIndex(f.h, &first, &count), 0);
    EXPECT_EQ(count, keys.size()) << form;
    EXPECT_EQ(first.frameNumber, keys[0] + 1) << form;
    const auto nodes = Index(f.h);
    ASSERT_EQ(nodes.size(), keys.size()) << form;
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(nodes[i].frameNumber, keys[i] + 1) << i;
    FILEANA_KEYFRAME_NODE found{};
    EXPECT_EQ(FILEOP_GetFilePosBy(f.h, FILEOP_LOOKUP_FRAME_NUMBER, nullptr, 0,
                                  static_cast<uint32_t>(keys[2] + 3), 0, 0, &found),
              0);
    EXPECT_EQ(found.frameNumber, keys[2] + 1) << form;
  }
}

// Key-frame times from crafted tables stay at the 32-bit maximum instead of wrapping: a time scale
// of 1 and a first stts entry of 2^32-1 samples of 2^32-1 seconds put a last key frame numbered
// 2^32-1 at 2^62 seconds (where the sums stop), and every other one past 2^32 ms.
TEST(Mp4SourceOracle, KeyFrameTimesFromCraftedTablesHoldAtTheMaximum) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  std::vector<uint8_t> bytes =
      Fixture("h264_no_ctts.mp4",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=3 "
              "-c:v libx264 -preset ultrafast -bf 0 -g 25 -x264-params scenecut=0 -f mp4 OUT");
  ASSERT_FALSE(bytes.empty());
  const auto find = [&](const char* type, size_t from) {
    for (size_t at = from; at + 4 <= bytes.size(); ++at) {
      if (memcmp(&bytes[at], type, 4) == 0) return at;
    }
    return bytes.size();
  };
  const size_t mdhd = find("mdhd", 0), hdlr = find("hdlr", mdhd);
  ASSERT_LT(hdlr + 16, bytes.size());
  ASSERT_EQ(memcmp(&bytes[hdlr + 12], "vide", 4), 0) << "the first track is the video";
  ASSERT_EQ(bytes[mdhd + 4], 0) << "an mdhd of version 0";
  ASSERT_EQ(find("ctts", hdlr), bytes.size()) << "no composition offsets";
  const size_t stts = find("stts", hdlr), stss = find("stss", hdlr);
  ASSERT_LT(stts + 20, bytes.size());
  ASSERT_LT(stss + 12, bytes.size());
  const uint32_t keys = Be32(bytes, stss + 8);
  ASSERT_GT(keys, 2u);
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(mdhd + 16, 1);                             // the time scale
  put(stts + 12, 0xFFFFFFFFu);                   // the first entry's sample count
  put(stts + 16, 0xFFFFFFFFu);                   // and its duration
  put(stss + 12 + 4 * (keys - 1), 0xFFFFFFFFu);  // the last key frame's number
  const std::string path = FixturePath("h264_crafted_times.mp4");
  qv::demux::testing::WriteBytes(path, bytes);

  Handle f;
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(f.h, path.c_str(), &info), 0);
  const auto nodes = Index(f.h);
  ASSERT_EQ(nodes.size(), keys);
  EXPECT_EQ(nodes[0].timeStamp, 0u);
  for (size_t i = 1; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].timeStamp, 0xFFFFFFFFu) << i;
  EXPECT_EQ(nodes.back().frameNumber, 0xFFFFFFFFu);
}

// A run whose sample count is damaged ends the reading there, in bounded
// memory: the fragments before it still count, and no more samples are
// taken than the file could hold.
TEST(Mp4SourceOracle, ADamagedRunEndsTheFragmentsThere) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  Mp4();
  Fixture("h264_aac_frag.mp4", "ffmpeg -nostdin -v error -y -i '" + FixturePath("h264_aac.mp4") +
                                   "' -c copy -movflags frag_keyframe+empty_moov -f mp4 OUT");
  const std::string path = FixturePath("h264_aac_frag.mp4");
  size_t packets = 0;
  const std::vector<size_t> keys = KeyPackets(path, &packets);
  ASSERT_GT(keys.size(), 2u);
  const std::vector<uint8_t>& bytes = Fixture("h264_aac_frag.mp4", "");
  const std::vector<size_t> moofs = Boxes(bytes, 0, bytes.size(), "moof");
  ASSERT_GE(moofs.size(), 3u);
  const std::vector<size_t> runs = Boxes(bytes, moofs[1], moofs[1] + Be32(bytes, moofs[1]), "trun");
  ASSERT_FALSE(runs.empty());
  const size_t in_first = keys[1];  // the first fragment ends before the second key frame
  const std::string damaged = FixturePath("frag_damaged.mp4");
  // The second fragment's video run with a sample count of 0, the file size
  // + 1, 2^31 and 2^32 - 1, and, with no per-sample fields left (each sample
  // of the default size), half the file size: one sample for two bytes.
  struct Case {
    uint32_t count;
    bool sizeless;
  };
  const uint32_t half = static_cast<uint32_t>(bytes.size() / 2);
  for (const Case c : {Case{0, false}, Case{static_cast<uint32_t>(bytes.size() + 1), false},
                       Case{1u << 31, false}, Case{~0u, false}, Case{half, true}}) {
    std::vector<uint8_t> d = bytes;
    for (int i = 0; i < 4; ++i) d[runs[0] + 12 + i] = static_cast<uint8_t>(c.count >> (24 - 8 * i));
    if (c.sizeless) {
      d[runs[0] + 9] = d[runs[0] + 10] = 0;  // flags: the data offset only
      d[runs[0] + 11] = 0x01;
    }
    qv::demux::testing::WriteBytes(damaged, d);
    Handle g;
    FILEANA_INFO info{};
    ASSERT_EQ(FILEOP_AnalzyeFile(g.h, damaged.c_str(), &info), 0) << c.count;
    EXPECT_GE(info.video[0]->lastFrame + 1, in_first) << c.count;
    EXPECT_LE(info.video[0]->lastFrame + 1, packets) << c.count;
    uint32_t count = 0;
    EXPECT_EQ(FILEOP_GetFileIndex(g.h, nullptr, &count), 0) << c.count;
    EXPECT_GE(count, 1u) << c.count;
    EXPECT_LE(count, keys.size()) << c.count;
  }
}

const std::string& Avi() {
  static const std::string path = [] {
    Fixture("h264_pcm.avi",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=3 "
            "-f lavfi -i sine=sample_rate=16000:duration=3 -c:v libx264 -preset ultrafast "
            "-bf 0 -g 15 -x264-params scenecut=0 -pix_fmt yuv420p -vtag H264 -c:a pcm_s16le "
            "-f avi OUT");
    return FixturePath("h264_pcm.avi");
  }();
  return path;
}

TEST(AviSourceOracle, InformationAndEveryIdrWithItsFrameNumberAndTime) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string& path = Avi();
  const auto streams = FfprobeFlat("-show_streams '" + path + "'");
  std::string v = "streams.stream.0.", a = "streams.stream.1.";
  if (streams.at(v + "codec_type") != "video") std::swap(v, a);
  size_t packets = 0;
  const std::vector<size_t> keys = KeyPackets(path, &packets);
  ASSERT_GT(keys.size(), 2u);

  Handle f;
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(f.h, path.c_str(), &info), 0);
  EXPECT_EQ(info.systemFormat, 7u);
  EXPECT_EQ(info.width, Number(streams, v + "width"));
  EXPECT_EQ(info.height, Number(streams, v + "height"));
  EXPECT_EQ(info.video[0]->codec, 0x100u);
  EXPECT_EQ(info.video[0]->lastFrame + 1, packets);
  EXPECT_EQ(info.audio[0]->sampleRate, Number(streams, a + "sample_rate"));
  EXPECT_EQ(info.audio[0]->channels, Number(streams, a + "channels"));
  // Before the pass has ended there is no index.
  uint32_t count = 0;
  EXPECT_EQ(static_cast<uint32_t>(FILEOP_GetFileIndex(f.h, nullptr, &count)), FILEOP_E_FAIL);

  const auto nodes = Index(f.h);
  ASSERT_EQ(nodes.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(nodes[i].frameNumber, keys[i]) << i;
    EXPECT_EQ(nodes[i].timeStamp, keys[i] * 40) << i;
    EXPECT_GT(nodes[i].frameLength, 0u) << i;
  }
  FILEANA_KEYFRAME_NODE found{};
  EXPECT_EQ(FILEOP_GetFilePosBy(f.h, FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, 0, 0,
                                static_cast<uint32_t>(keys[1] * 40 + 20), &found),
            0);
  EXPECT_EQ(found.frameNumber, keys[1]);
  PACKET_INFO_EX packet{};
  EXPECT_EQ(static_cast<uint32_t>(FILEOP_GetPacket(f.h, &packet)), FILEOP_E_FAIL);
}

// An index entry that points past the end of the file: the pass ends there
// with the key frames in front of the damage and its message, and its
// progress says it did not reach the end.
TEST(AviSourceOracle, APassEndsAtADamagedEntryWithTheKeyFramesBeforeIt) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string& path = Avi();
  size_t packets = 0;
  const std::vector<size_t> keys = KeyPackets(path, &packets);
  ASSERT_GT(keys.size(), 2u);
  std::vector<uint8_t> bytes = Fixture("h264_pcm.avi", "");
  size_t idx1 = bytes.size() - 8;
  while (idx1 > 0 && memcmp(&bytes[idx1], "idx1", 4) != 0) --idx1;
  ASSERT_GT(idx1, 0u);
  // The entry of the third key frame (video chunks are stream 00).
  size_t video = 0;
  for (size_t e = idx1 + 8; e + 16 <= bytes.size(); e += 16) {
    if (bytes[e] != '0' || bytes[e + 1] != '0') continue;
    if (video++ == keys[2]) {
      bytes[e + 8] = bytes[e + 9] = bytes[e + 10] = 0xF0;
      bytes[e + 11] = 0x7F;
      break;
    }
  }
  ASSERT_EQ(video, keys[2] + 1);
  const std::string damaged = FixturePath("damaged_index.avi");
  qv::demux::testing::WriteBytes(damaged, bytes);
  Handle f;
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(f.h, damaged.c_str(), &info), 0);
  const auto nodes = Index(f.h, /*damaged=*/true);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].frameNumber, keys[0]);
  EXPECT_EQ(nodes[1].frameNumber, keys[1]);
}

}  // namespace
