#include "tools/qrtc_call/call_recording.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "fc_api.h"
#include "tools/common/conference_recorder.h"
#include "tools/rtp_frames/annexb.h"

namespace qv::tools {
namespace {

constexpr size_t kHeaderSize = 40;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The dumps of the received video (recv_client_<room>_<client>_<time>.rtp, client 0 being the
// room's screen share) and of the room's mix (recv_client_<room>_<room>_<time>.pcm); the
// largest of each.
void FindDumps(const std::string& dir, std::string* rtp, std::string* pcm) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  size_t rtp_size = 0, pcm_size = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("recv_client_", 0) != 0) continue;
    const size_t room_end = name.find('_', strlen("recv_client_"));
    if (room_end == std::string::npos) continue;
    const bool is_rtp = name.size() > 4 && name.compare(name.size() - 4, 4, ".rtp") == 0;
    const bool is_pcm = name.size() > 4 && name.compare(name.size() - 4, 4, ".pcm") == 0;
    if (is_rtp && name.compare(room_end, 3, "_0_") == 0) continue;
    std::ifstream in(dir + "/" + name, std::ios::binary | std::ios::ate);
    const size_t size = in ? static_cast<size_t>(in.tellg()) : 0;
    if (is_rtp && size > rtp_size) {
      rtp_size = size;
      *rtp = dir + "/" + name;
    } else if (is_pcm && size > pcm_size) {
      pcm_size = size;
      *pcm = dir + "/" + name;
    }
  }
  closedir(d);
}

// Retries while the conversion's input is full, or while it has not yet taken the picture to
// put the audio against (the conversion works behind the input: a while for the first block,
// briefly later).
uint32_t InputPcm(ConferenceRecorder& recorder, const int16_t* samples, uint32_t count,
                  bool* started) {
  uint32_t r = FC_OK;
  for (int tries = 0; tries < 2000; ++tries) {
    r = recorder.InputPcm(samples, count);
    if (r == FC_OK) *started = true;
    if (r == FC_E_NEEDMORE && tries >= (*started ? 50 : 1000)) break;
    if (r != FC_E_OVERFLOW && r != FC_E_NEEDMORE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

bool WriteAll(const std::string& path, const std::string& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) *error = "cannot write " + path;
  return static_cast<bool>(out);
}

// Where the first parameter set or key picture begins in `bytes` (Annex B units, each behind a
// 4-byte start code, none inside a unit); the size of `bytes` when none does.
size_t FirstStartingUnit(const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at + 4 < bytes.size(); ++at) {
    if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 0 || bytes[at + 3] != 1) continue;
    const int type = bytes[at + 4] & 0x1F;
    if (type == 7 || type == 5) return at;
  }
  return bytes.size();
}

}  // namespace

CallRecording RecordReceivedCall(const std::string& dumps, const std::string& path,
                                 uint32_t mix_rate) {
  CallRecording result;
  std::string rtp_path, pcm_path;
  FindDumps(dumps, &rtp_path, &pcm_path);
  if (rtp_path.empty() || pcm_path.empty()) {
    result.error = "no received video or mix dump in " + dumps;
    return result;
  }
  const std::string rtp = ReadFile(rtp_path);
  const std::string pcm = ReadFile(pcm_path);
  if (rtp.size() < kHeaderSize || pcm.size() < kHeaderSize || mix_rate < 100) {
    result.error = "dumps too short";
    return result;
  }
  // The records behind the header: a 32-bit length (host order) and an RTP packet, or the
  // header again (40 bytes, not RTP version 2) when the room resent it.
  struct Packet {
    const uint8_t* data;
    uint32_t length;
  };
  std::vector<Packet> packets;
  const auto* bytes = reinterpret_cast<const uint8_t*>(rtp.data());
  for (size_t at = kHeaderSize; at + 4 <= rtp.size();) {
    uint32_t length;
    memcpy(&length, bytes + at, 4);
    at += 4;
    if (length > rtp.size() - at) break;
    if (length >= 12 && bytes[at] >> 6 == 2) packets.push_back({bytes + at, length});
    at += length;
  }
  if (packets.empty()) {
    result.error = "no video packet in " + rtp_path;
    return result;
  }
  ConferenceRecorder recorder(path, bytes, mix_rate);
  if (!recorder.ok()) {
    char code[16];
    snprintf(code, sizeof code, "0x%08X", recorder.error());
    result.error = std::string("refused: ") + code;
    return result;
  }
  // Both dumps end when the talk does; the mix began before the first picture arrived, so its
  // lead beyond the video's span is left out.
  const uint32_t first_ts = Be32(packets.front().data + 4);
  const uint64_t video_ms = (Be32(packets.back().data + 4) - first_ts) / 90;
  std::vector<int16_t> samples((pcm.size() - kHeaderSize) / 2);
  memcpy(samples.data(), pcm.data() + kHeaderSize, samples.size() * 2);
  const uint64_t pcm_ms = samples.size() * 1000 / mix_rate;
  const size_t block = mix_rate / 100;
  const size_t lead =
      pcm_ms > video_ms ? static_cast<size_t>((pcm_ms - video_ms) * mix_rate / 1000) : 0;
  size_t next = lead;
  bool started = false;
  auto audio_until = [&](uint64_t ms) {
    while (next + block <= samples.size() && (next - lead) * 1000 / mix_rate <= ms) {
      InputPcm(recorder, samples.data() + next, static_cast<uint32_t>(block), &started);
      next += block;
    }
  };
  for (const Packet& p : packets) {
    recorder.InputVideoRtp(p.data, p.length);
    audio_until((Be32(p.data + 4) - first_ts) / 90);
  }
  audio_until(UINT64_MAX);
  const uint32_t stop = recorder.Stop();
  result.frames = recorder.frames();
  if (stop != FC_OK) {
    char code[16];
    snprintf(code, sizeof code, "0x%08X", stop);
    result.error = std::string("not finished: ") + code;
    return result;
  }
  result.ok = true;
  return result;
}

bool SaveReceivedStream(const std::string& dumps, const std::string& path, std::string* error) {
  std::string rtp_path, pcm_path;
  FindDumps(dumps, &rtp_path, &pcm_path);
  if (rtp_path.empty()) {
    *error = "no received video dump in " + dumps;
    return false;
  }
  // The dump's lengths are in host order: little-endian on every host this builds for.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the dump's lengths are host order");
  const std::string rtp = ReadFile(rtp_path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(rtp.data(), static_cast<std::streamsize>(rtp.size()));
  out.close();
  if (rtp.size() < kHeaderSize || !out) {
    *error = rtp.size() < kHeaderSize ? rtp_path + " is too short" : "cannot write " + path;
    return false;
  }
  return true;
}

bool SaveSentVideo(const std::string& dumps, const std::string& path, std::string* error) {
  // The names end in the talk's start time: the newest sorts last.
  std::string newest;
  if (DIR* d = opendir(dumps.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("send_", 0) == 0 && name.find("_video_") != std::string::npos &&
          name.size() > 5 && name.compare(name.size() - 5, 5, ".h264") == 0 && name > newest) {
        newest = name;
      }
    }
    closedir(d);
  }
  if (newest.empty()) {
    *error = "no sent video dump in " + dumps;
    return false;
  }
  return WriteAll(path, ReadFile(dumps + "/" + newest), error);
}

bool SaveReceivedVideo(const std::string& dumps, const std::string& path, std::string* error) {
  std::string rtp_path, pcm_path;
  FindDumps(dumps, &rtp_path, &pcm_path);
  if (rtp_path.empty()) {
    *error = "no received video dump in " + dumps;
    return false;
  }
  const std::string rtp = ReadFile(rtp_path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(rtp.data());
  rtp_frames::AnnexBWriter writer(QV_VIDEO_CODEC_H264);
  std::vector<uint8_t> out, units;
  std::optional<uint16_t> last_seq;
  for (size_t at = kHeaderSize; at + 4 <= rtp.size();) {
    uint32_t length;
    memcpy(&length, bytes + at, 4);
    at += 4;
    if (length > rtp.size() - at) break;
    const uint8_t* p = bytes + at;
    at += length;
    // Not RTP version 2: the media header again, when the room resent it.
    if (length < 12 || p[0] >> 6 != 2) continue;
    size_t head = 12 + 4 * size_t{p[0] & 0x0Fu};
    if (p[0] & 0x10) {  // an extension: its 32-bit words counted in its header
      if (length < head + 4) continue;
      head += 4 + 4 * (size_t{p[head + 2]} << 8 | p[head + 3]);
    }
    size_t end = length;
    if ((p[0] & 0x20) && end > head) {
      const size_t padding = p[end - 1];
      end = padding < end - head ? end - padding : head;
    }
    // A lost packet ends the unit it cut: its continuation is not taken for a whole one.
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (last_seq && seq != static_cast<uint16_t>(*last_seq + 1)) writer.reset();
    last_seq = seq;
    if (head >= end) continue;
    units.clear();
    if (!writer.add_payload(p + head, end - head, &units)) continue;
    const size_t from = out.empty() ? FirstStartingUnit(units) : 0;
    out.insert(out.end(), units.begin() + static_cast<std::ptrdiff_t>(from), units.end());
  }
  if (out.empty()) {
    *error = "no key picture in " + rtp_path;
    return false;
  }
  return WriteAll(path, std::string(out.begin(), out.end()), error);
}

}  // namespace qv::tools
