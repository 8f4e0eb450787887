// Outside judges of the demux tests: streams made by ffmpeg once per test
// program, and what ffprobe reads in them.
#ifndef QV_DEMUX_TESTS_DEMUX_ORACLE_UTIL_H_
#define QV_DEMUX_TESTS_DEMUX_ORACLE_UTIL_H_

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "libqvrtc/tests/rtp_oracle_util.h"

namespace qv::demux::testing {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using qvrtc::testing::Capture;
using qvrtc::testing::CaptureDatagrams;

// One scratch folder for the whole test program, so that each fixture is
// made once however many tests use it.
inline const TempDir& Scratch() {
  static TempDir* dir = new TempDir();
  return *dir;
}

// The bytes a shell command leaves in OUT (replaced by a file of the scratch
// folder named `name`), made on first use; empty when the command failed.
inline const std::vector<uint8_t>& Fixture(const std::string& name, const std::string& command) {
  static std::map<std::string, std::vector<uint8_t>>* made =
      new std::map<std::string, std::vector<uint8_t>>();
  auto it = made->find(name);
  if (it != made->end()) return it->second;
  const std::string path = Scratch().File(name);
  std::string line = command;
  for (size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, path);
  std::vector<uint8_t> bytes;
  if (RunCommand(line) == 0) bytes = ReadBytes(path);
  return (*made)[name] = bytes;
}

inline std::string FixturePath(const std::string& name) { return Scratch().File(name); }

// ffprobe's -of flat output as key -> value, quotes removed.
inline std::map<std::string, std::string> FfprobeFlat(const std::string& args) {
  std::map<std::string, std::string> out;
  std::istringstream lines(Capture("ffprobe -v error -of flat " + args + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

// Values of one field of every entry of a section ("packets.packet", "pos").
inline std::vector<std::string> FlatColumn(const std::map<std::string, std::string>& flat,
                                           const std::string& section, const std::string& key) {
  std::vector<std::string> values;
  for (size_t i = 0;; ++i) {
    auto it = flat.find(section + "." + std::to_string(i) + "." + key);
    if (it == flat.end()) break;
    values.push_back(it->second);
  }
  return values;
}

// Start offsets of the NAL units of an Annex-B stream, and the units without
// their start codes.
inline std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& annexb) {
  std::vector<size_t> starts;
  for (size_t i = 2; i < annexb.size(); ++i) {
    if (annexb[i] == 1 && annexb[i - 1] == 0 && annexb[i - 2] == 0) starts.push_back(i + 1);
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexb.size();
    while (end > starts[k] && annexb[end - 1] == 0) --end;  // the next four-byte start code
    units.emplace_back(annexb.begin() + starts[k], annexb.begin() + end);
  }
  return units;
}

// The hash column of framemd5 lines, one per picture.
inline std::string Md5Column(const std::string& framemd5) {
  std::string out;
  std::istringstream lines(framemd5);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

// ffmpeg's framemd5 of a file (the input options come first).
inline std::string FrameMd5(const std::string& input) {
  return Md5Column(Capture("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null"));
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_DEMUX_ORACLE_UTIL_H_
