// The remote-audio mixer driven by a script of operations: frames of any
// length (cut from the input) and of the right length (a byte repeated, or
// silence), clients added, deleted, muted and unmuted, mixing rounds, and a
// clock moved forward between rounds.
#include "libmox/src/mox_audio_mixer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libmox/src/mox_log.h"

namespace {
void Ignore(MoxEvent*, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  if (size < 1) return 0;
  uint64_t now = 0;
  MoxAudioMixerOptions options;
  options.silence_interval = 5;
  options.tick = [&now] { return now; };
  CMoxAudioMixer mixer(1, data[0] & 1 ? 2 : 1, options);
  mixer.SetSink(&Ignore, nullptr);
  const uint16_t frame = static_cast<uint16_t>(mixer.FrameBytes() + 12);
  std::vector<uint8_t> buffer(4096);
  size_t i = 1;
  while (i + 1 < size) {
    const uint8_t op = data[i] & 7;
    const uint32_t client = data[i + 1] & 15;
    i += 2;
    switch (op) {
      case 0: {  // a frame cut from the input: 332 and 972 bytes are reachable
        const size_t length = i < size ? std::min<size_t>(data[i] * 4u, size - i - 1) : 0;
        if (i < size) ++i;
        mixer.AddAudioData(client, data + i, static_cast<uint16_t>(length));
        i += length;
        break;
      }
      case 1:
      case 2: {  // a frame of the right length: silence or a repeated byte
        std::fill(buffer.begin(), buffer.begin() + frame,
                  op == 1 ? 0 : static_cast<uint8_t>(client * 17 + 1));
        mixer.AddAudioData(client, buffer.data(), frame);
        break;
      }
      case 3:
        mixer.AddClient(client);
        break;
      case 4:
        mixer.DeleteClient(client);
        break;
      case 5:
        mixer.MoxRemoteAudio(client, (client & 1) != 0);
        break;
      case 6:
        mixer.Step();
        break;
      default:
        now += client * 3;
        mixer.Step();
        break;
    }
  }
  while (mixer.Step()) {
  }
  return 0;
}
