// Helpers of the oracle tests: judges present, framemd5 lines, the
// decoder tool's output, trace_headers values.
#ifndef QV_CODECS_H264DEC_TESTS_H264_ORACLE_UTIL_H_
#define QV_CODECS_H264DEC_TESTS_H264_ORACLE_UTIL_H_

#include <qv_testing/judge.h>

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

// framemd5 lines without '#' headers and spaces.
inline std::string Md5Lines(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    out += line + "\n";
  }
  return out;
}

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

inline std::string TraceHeaders(const std::string& path) {
  return Capture("ffmpeg -nostdin -v info -i " + path +
                 " -c copy -bsf:v trace_headers -f null - 2>&1");
}

// Values of a syntax element in trace_headers output ("name ... = value").
inline std::vector<long> TraceValues(const std::string& text, const std::string& name) {
  std::vector<long> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" " + name + " ");
    const size_t eq = line.rfind("= ");
    if (at == std::string::npos || eq == std::string::npos || eq < at) continue;
    out.push_back(std::stol(line.substr(eq + 2)));
  }
  return out;
}

inline bool Has(const std::vector<long>& v, long x) {
  return std::find(v.begin(), v.end(), x) != v.end();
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
