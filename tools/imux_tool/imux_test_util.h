// What the imux_tool tests share: lines of a program's output, framemd5
// hashes, and sources made once per test program by x264 and ffmpeg.
#ifndef QV_TOOLS_IMUX_TOOL_IMUX_TEST_UTIL_H_
#define QV_TOOLS_IMUX_TOOL_IMUX_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <qv_testing/shell.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv::tools::testing {

inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The python3 on PATH, resolved once per test program: a version manager's
// shim in front of the interpreter costs seconds at every start.
inline const std::string& Python() {
  static const std::string path = [] {
    std::string p =
        qv_testing::RunShell("python3 -c 'import sys; print(sys.executable)' 2>/dev/null").out;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return p.empty() || p.find_first_of(" '\"") != std::string::npos ? std::string("python3") : p;
  }();
  return path;
}

// Column 6 (the hash) of framemd5 lines.
inline std::vector<std::string> HashColumn(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line[0] == '#') continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
    }
    out.push_back(field.substr(field.find_first_not_of(' ')));
  }
  return out;
}

// What ffmpeg's framemd5 gives for `args`.
inline std::vector<std::string> Hashes(const std::string& args) {
  return HashColumn(
      qv_testing::RunShell("ffmpeg -nostdin -v error " + args + " -f framemd5 - 2>&1").out);
}

// Files made once per test program in one scratch folder; OUT in a command
// stands for the file's path.
class Sources {
 public:
  std::string File(const std::string& name) { return dir_.File(name); }
  std::string Make(const std::string& name, const std::string& command) {
    const std::string path = File(name);
    if (made_.count(name) == 0) {
      std::string line = command;
      for (size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, path);
      EXPECT_EQ(qv_testing::RunShell(line + " 2>&1").status, 0) << line;
      made_[name] = true;
    }
    return path;
  }
  // 2 s of 176x96 at 25 frames/s from x264 (`options`), as Annex B, or as
  // Matroska with `.mkv` names (the same stream with its presentation times).
  // The pictures are made once and shared by every encode.
  std::string X264(const std::string& name, const std::string& options) {
    const std::string pictures =
        Make("pictures.y4m",
             "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x96:rate=25 -t 2 OUT");
    return Make(name, "x264 --quiet --no-progress --demuxer y4m --keyint 12 --threads 1 " +
                          options + " -o OUT " + pictures);
  }
  std::string Lavfi(const std::string& name, const std::string& args) {
    return Make(name,
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x96:rate=25 -t 2 "
                "-threads 1 " +
                    args + " OUT");
  }
  std::string Tone(const std::string& name, uint32_t rate, const std::string& args) {
    return Make(name, "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                          std::to_string(rate) + " -t 2 " + args + " OUT");
  }

 private:
  qv_testing::ScratchDir dir_;
  std::map<std::string, bool> made_;
};

}  // namespace qv::tools::testing

#endif  // QV_TOOLS_IMUX_TOOL_IMUX_TEST_UTIL_H_
