// What the video decoders' oracle tests share: running an outside program
// for its output, ffmpeg's framemd5 lines and trace_headers values.
#ifndef QV_TESTING_VIDEO_JUDGES_H_
#define QV_TESTING_VIDEO_JUDGES_H_

#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace qv_testing {

// Standard output of a shell command line.
inline std::string Capture(const std::string& cmd) {
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, p)) > 0;) text.append(chunk, got);
    pclose(p);
  }
  return text;
}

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

inline std::string TraceHeaders(const std::string& path) {
  return Capture("ffmpeg -nostdin -v info -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1");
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

inline bool Has(const std::vector<long>& v, long x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace qv_testing

#endif  // QV_TESTING_VIDEO_JUDGES_H_
