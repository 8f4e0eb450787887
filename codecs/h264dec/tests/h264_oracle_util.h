// Helpers of the oracle tests: judges present, framemd5 lines, the
// decoder tool's output, trace_headers values.
#ifndef QV_CODECS_H264DEC_TESTS_H264_ORACLE_UTIL_H_
#define QV_CODECS_H264DEC_TESTS_H264_ORACLE_UTIL_H_

#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "h264_test_util.h"

namespace qv::h264test {

inline bool HaveJudges() {
  return qv_testing::HaveProgram("x264") && qv_testing::HaveProgram("ffmpeg") &&
         qv_testing::HaveProgram("ffprobe");
}

#define REQUIRE_JUDGES() QV_REQUIRE_JUDGE(HaveJudges(), "x264, ffmpeg and ffprobe")

using qv_testing::Has;
using qv_testing::Md5Lines;
using qv_testing::TraceHeaders;
using qv_testing::TraceValues;

// Size and hash of each framemd5 line: ffmpeg counts field streams'
// timestamps from 1, the decoder tool from 0.
inline std::string SizesAndHashes(const std::string& md5_lines) {
  std::istringstream in(md5_lines);
  std::string line, out;
  while (std::getline(in, line)) {
    size_t at = 0;
    for (int comma = 0; comma < 4 && at != std::string::npos; ++comma) at = line.find(',', at + 1);
    out += (at == std::string::npos ? line : line.substr(at + 1)) + "\n";
  }
  return out;
}

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

inline std::string DecoderPath() { return H264DEC_PATH; }

inline std::string OurMd5(const std::string& stream, const std::string& env,
                          const std::string& args = "") {
  return Md5Lines(Capture(env + " " + DecoderPath() + " -i " + stream + " -f framemd5 --quiet " +
                          args + " 2>/dev/null"));
}

// x264 clips in one temporary folder, made once per test program by the
// derived fixture's constructor.
template <typename ClipT>
class ClipFolder {
 public:
  const TempDir& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_.File(name + ".264"); }
  const ClipT* Find(const std::string& name) const {
    for (const auto& c : clips_)
      if (c.name == name) return &c;
    return nullptr;
  }

 protected:
  // Encodes <source>.y4m into <name>.264; returns x264's summary lines.
  std::string Encode(const std::string& name, const std::string& source,
                     const std::string& args) const {
    return Capture("x264 " + args + " -o " + Path(name) + " " + dir_.File(source + ".y4m") +
                   " 2>&1");
  }
  // framemd5 lines of a file ffmpeg wrote into the folder.
  std::string Md5File(const std::string& file) const {
    const std::vector<uint8_t> b = ReadBytes(dir_.File(file));
    return Md5Lines(std::string(b.begin(), b.end()));
  }

  TempDir dir_;
  std::vector<ClipT> clips_;
};

}  // namespace qv::h264test

#endif  // QV_CODECS_H264DEC_TESTS_H264_ORACLE_UTIL_H_
