#include "tools/qvrtc_loopback/speech_clip.h"

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "tools/audio_process/wav_file.h"

extern char** environ;

namespace qvtools {
namespace {

// About nine seconds: long enough that a window of it is found at one place
// only, short enough to start quickly. Its pauses between phrases are the
// silences a talker leaves.
constexpr char kText[] =
    "The transport carries this voice from one stack to the other. Every ten milliseconds the "
    "player gives out a block of sound, and the jitter buffer hides what the path delays.";

// Runs `argv` (searched in PATH, no shell) and waits for it; true when it
// exited with 0.
bool run(char* const argv[]) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::vector<int16_t> resample(const std::vector<int16_t>& in, int in_rate, int out_rate) {
  if (in_rate == out_rate) return in;
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;  // this libswresample takes it non-const
  if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out_rate, &mono, AV_SAMPLE_FMT_S16,
                          in_rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    return {};
  }
  const int in_count = static_cast<int>(in.size());
  std::vector<int16_t> out(static_cast<size_t>(swr_get_out_samples(swr, in_count)) + 64);
  const auto* in_planes = reinterpret_cast<const uint8_t*>(in.data());
  auto* out_planes = reinterpret_cast<uint8_t*>(out.data());
  int made = swr_convert(swr, &out_planes, static_cast<int>(out.size()), &in_planes, in_count);
  if (made >= 0) {
    // What the filter still holds.
    out_planes = reinterpret_cast<uint8_t*>(out.data() + made);
    const int tail = swr_convert(swr, &out_planes, static_cast<int>(out.size()) - made, nullptr, 0);
    made = tail < 0 ? -1 : made + tail;
  }
  swr_free(&swr);
  if (made < 0) return {};
  out.resize(static_cast<size_t>(made));
  return out;
}

std::vector<int16_t> render_speech(int rate, std::string* error) {
  char dir[] = "/tmp/qvrtc_loopback_speech.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    *error = "cannot make a temporary folder";
    return {};
  }
  std::string path = std::string(dir) + "/speech.wav";
  char program[] = "espeak-ng";
  char to_file[] = "-w";
  char text[sizeof kText];
  std::copy(kText, kText + sizeof kText, text);
  char* const argv[] = {program, to_file, path.data(), text, nullptr};
  const bool spoke = run(argv);
  qv_tools::Wav wav;
  const bool read = spoke && qv_tools::ReadWav(path, &wav, error);
  unlink(path.c_str());
  rmdir(dir);
  if (!spoke) {
    *error = "espeak-ng did not run (scripts/setup-deps installs it)";
    return {};
  }
  if (!read) return {};
  if (wav.channels != 1 || wav.samples.empty()) {
    *error = "espeak-ng gave no mono speech";
    return {};
  }
  // espeak-ng speaks up to full scale: half of it leaves the resampler and
  // the codecs headroom.
  for (int16_t& sample : wav.samples) sample = static_cast<int16_t>(sample / 2);
  std::vector<int16_t> pcm = resample(wav.samples, static_cast<int>(wav.rate), rate);
  if (pcm.empty()) *error = "libswresample refused the conversion";
  return pcm;
}

}  // namespace qvtools
