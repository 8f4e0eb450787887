// What a call leaves in the clients' homes, judged from outside: the files of a dump folder,
// a received video dump depacketised into Annex B, its pictures' framemd5 (ffmpeg), whether
// one run of pictures is part of another, and a tone's energy in PCM.
#ifndef QV_TESTING_CALL_DUMPS_H_
#define QV_TESTING_CALL_DUMPS_H_

#include <qv_testing/shell.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qv_testing {

// The files of `dir` whose names start with `prefix`, sorted.
inline std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The H.264 of a received dump (the 40-byte header, then each RTP packet
// after its 4-byte little-endian length) as Annex B, from the first
// parameter set or key frame on: single NAL units, STAP-A and FU-A.
inline std::string Depacketise(const std::string& dump) {
  std::string out;
  bool started = false;
  auto emit = [&](const std::string& nal) {
    if (nal.empty()) return;
    const int type = nal[0] & 0x1F;
    if (!started && type != 7 && type != 5) return;
    started = true;
    out += std::string("\0\0\0\1", 4) + nal;
  };
  std::string fu;
  size_t at = 40;
  while (at + 4 <= dump.size()) {
    uint32_t len;
    memcpy(&len, dump.data() + at, 4);
    at += 4;
    if (len > dump.size() - at) break;
    const std::string pkt = dump.substr(at, len);
    at += len;
    if (pkt.size() < 13) continue;
    const uint8_t b0 = static_cast<uint8_t>(pkt[0]);
    size_t head = 12 + 4 * (b0 & 0x0F);
    if (b0 & 0x10) {  // an extension
      if (pkt.size() < head + 4) continue;
      head += 4 + 4 * ((static_cast<uint8_t>(pkt[head + 2]) << 8) |
                       static_cast<uint8_t>(pkt[head + 3]));
    }
    size_t end = pkt.size();
    if (head >= end) continue;
    if (b0 & 0x20) {  // padding: a count past the header is a damaged packet
      const size_t pad = static_cast<uint8_t>(pkt[end - 1]);
      if (pad >= end - head) continue;
      end -= pad;
    }
    const std::string payload = pkt.substr(head, end - head);
    const int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      emit(payload);
    } else if (type == 24) {
      size_t p = 1;
      while (p + 2 <= payload.size()) {
        const size_t n =
            (static_cast<uint8_t>(payload[p]) << 8) | static_cast<uint8_t>(payload[p + 1]);
        p += 2;
        if (n > payload.size() - p) break;
        emit(payload.substr(p, n));
        p += n;
      }
    } else if (type == 28 && payload.size() >= 2) {
      const uint8_t fh = static_cast<uint8_t>(payload[1]);
      if (fh & 0x80) fu = std::string(1, static_cast<char>((payload[0] & 0xE0) | (fh & 0x1F)));
      if (!fu.empty()) fu += payload.substr(2);
      if ((fh & 0x40) && !fu.empty()) {
        emit(fu);
        fu.clear();
      }
    }
  }
  return out;
}

inline std::vector<std::string> FrameMd5(const std::string& h264) {
  const auto r = RunShell("ffmpeg -v error -f h264 -i '" + h264 + "' -f framemd5 - 2>/dev/null");
  std::vector<std::string> md5s;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma != std::string::npos) md5s.push_back(line.substr(comma + 1));
  }
  return md5s;
}

inline bool IsRunOf(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  if (part.empty() || part.size() > whole.size()) return false;
  for (size_t start = 0; start + part.size() <= whole.size(); ++start) {
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(start))) return true;
  }
  return false;
}

// The energy of a tone in s16le mono PCM (Goertzel over the whole signal).
inline double ToneEnergy(const std::string& pcm, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int16_t v;
    memcpy(&v, pcm.data() + i, 2);
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace qv_testing

#endif  // QV_TESTING_CALL_DUMPS_H_
