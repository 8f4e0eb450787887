// Streams of a remote participant as the conference bridge hands them to its
// player, made at test time: an x264 clip (with an AAC tone when asked) sent
// by ffmpeg's RTP muxer to loopback sockets (H.264 as payload type 96, AAC
// as 104, one access unit a packet as the session client packs it), the
// datagrams kept in arrival order behind a 40-byte media
// header. The dump file (.rtps) is the header, then each packet as a 4-byte
// little-endian length and its bytes.
#ifndef QV_TESTING_RTPS_DUMP_H_
#define QV_TESTING_RTPS_DUMP_H_

#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/shell.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv_testing {

struct RtpsDump {
  std::vector<uint8_t> header;
  std::vector<std::vector<uint8_t>> packets;
};

// The 40-byte media header of an RTP stream: H.264 and AAC (or no audio).
inline std::vector<uint8_t> RtpMediaHeader(bool aac, uint32_t rate = 48000, uint8_t channels = 1) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[4] = 0x02, h[5] = 0x01;
  h[8] = 4;
  h[10] = 0x00, h[11] = 0x01;
  if (aac) {
    h[12] = 0x01, h[13] = 0x20;
    h[14] = channels;
    h[15] = 16;
    for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(rate >> (8 * i));
  }
  return h;
}

// An x264 clip of `seconds` at 25 pictures a second, one key picture a
// second, no B pictures; with a 440 Hz AAC tone (mono, 48 kHz) when `aac`.
inline bool MakeClip(const std::string& path, int width, int height, double seconds, bool aac) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25";
  if (aac) cmd += " -f lavfi -i sine=frequency=440:sample_rate=48000";
  cmd += " -t " + std::to_string(seconds) +
         " -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p";
  if (aac) cmd += " -c:a aac -ac 1 -b:a 64k";
  cmd += " -f matroska '" + path + "'";
  return RunShell(cmd).status == 0;
}

// Sends the clip through ffmpeg's RTP muxer and keeps what arrives; its sound (when `aac`: any
// codec ffmpeg's RTP muxer carries) goes as `audio_payload_type`.
inline bool SendClip(const std::string& clip, bool aac, RtpsDump* out,
                     int audio_payload_type = 104) {
  const int video = LoopbackUdpSocket(), audio = LoopbackUdpSocket();
  std::string cmd =
      "ffmpeg -nostdin -v error -i '" + clip +
      "' -map 0:v -c:v copy -bsf:v h264_mp4toannexb -payload_type 96 -f rtp 'rtp://127.0.0.1:" +
      std::to_string(LocalPort(video)) + "?pkt_size=1200'";
  if (aac) {
    cmd += " -map 0:a -c:a copy -max_delay 1 -payload_type " + std::to_string(audio_payload_type) +
           " -f rtp 'rtp://127.0.0.1:" + std::to_string(LocalPort(audio)) + "?pkt_size=1200'";
  }
  FILE* child = popen(cmd.c_str(), "r");
  if (child == nullptr) return false;
  out->header = RtpMediaHeader(aac);
  out->packets.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint8_t buf[2048];
  bool done = false;
  auto drain = [&] {
    for (int fd : {video, audio}) {
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out->packets.emplace_back(buf, buf + n);
    }
  };
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{video, POLLIN, 0}, {audio, POLLIN, 0}, {fileno(child), POLLIN, 0}};
    poll(fds, 3, 1000);
    drain();
    if (fds[2].revents != 0 && fread(buf, 1, sizeof buf, child) == 0) done = true;
  }
  drain();
  close(video);
  close(audio);
  return pclose(child) == 0 && done && !out->packets.empty();
}

inline bool WriteRtps(const std::string& path, const RtpsDump& dump) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(dump.header.data(), 1, dump.header.size(), f) == dump.header.size();
  for (const auto& p : dump.packets) {
    const uint32_t n = static_cast<uint32_t>(p.size());
    const uint8_t len[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    ok = ok && fwrite(len, 1, 4, f) == 4 && fwrite(p.data(), 1, p.size(), f) == p.size();
  }
  return fclose(f) == 0 && ok;
}

// Is this an RTP packet of payload type `pt`?
inline bool PayloadTypeIs(const std::vector<uint8_t>& p, int pt) {
  return p.size() >= 12 && (p[1] & 0x7F) == pt;
}

}  // namespace qv_testing

#endif  // QV_TESTING_RTPS_DUMP_H_
