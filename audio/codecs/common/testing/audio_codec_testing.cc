/*
 * Runs outside programs through the shell, reads back the files they leave in a scratch folder,
 * and measures how far two PCM sequences differ. Speech synthesis chains these steps: one program
 * writes a WAV, a second turns it into raw samples, and the raw file is loaded and cut or padded
 * to an exact length. Failures of the programs reach the caller as a status or an empty vector,
 * while a scratch folder that cannot be made throws.
 */
#include "audio_codec_testing.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qv::acodec::testing {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/qv-acodec-XXXXXX";
  // mkdtemp replaces the X's inside the buffer, so the real folder name can be taken from pattern
  // only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error_code selects the overload that reports filesystem errors instead of throwing,
  // which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int RunCommand(const std::string& command) {
  // The redirection is appended as text and binds to the last simple command only. A command with
  // its own output file must stand in parentheses, as in "(mpg123 ... > 'ref')"; otherwise the
  // later redirection wins and the file stays empty.
  const int status = std::system((command + " >/dev/null").c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, the same as a file with no bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<int16_t> ReadPcm(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

void WritePcm(const std::string& path, const std::vector<int16_t>& pcm) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * 2));
}

std::vector<int16_t> MakeSpeech(int sample_rate, double seconds, const TempDir& dir) {
  // Enough varied speech for ten seconds at espeak-ng's default pace.
  static const char kText[] =
      "The quick brown fox jumps over the lazy dog. Seven silver swans swam silently "
      "seaward, while a choir of thirty voices sang in the hall. Please call Stella and "
      "ask her to bring these things with her from the store: six spoons of fresh snow "
      "peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob.";
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech.raw");
  // The text is passed inside single quotes, so kText must not contain an apostrophe.
  if (RunCommand("espeak-ng -w '" + wav + "' '" + std::string(kText) + "'") != 0) return {};
  if (RunCommand("sox -D '" + wav + "' -t raw -e signed -b 16 -c 1 -r " +
                 std::to_string(sample_rate) + " '" + raw + "' trim 0 " +
                 std::to_string(seconds)) != 0) {
    return {};
  }
  std::vector<int16_t> pcm = ReadPcm(raw);
  // Callers can rely on the exact length: 2.5 seconds at 8000 Hz is 20000 samples, with silence
  // appended if the speech was shorter.
  pcm.resize(static_cast<size_t>(seconds * sample_rate), 0);
  return pcm;
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
             size_t delay) {
  double signal = 0;
  double noise = 0;
  for (size_t i = 0; i < reference.size() && i + delay < decoded.size(); ++i) {
    const double r = reference[i];
    const double e = r - decoded[i + delay];
    signal += r * r;
    noise += e * e;
  }
  // Covers identical samples and also no overlap at all; either would otherwise divide by zero.
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

PcmDistance Distance(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
                     size_t delay) {
  PcmDistance d;
  double signal = 0;
  double noise = 0;
  double sum = 0;
  // With reference {100, 200} and decoded {101, 199}, max_diff is 1, the mean is 0 because the
  // errors cancel, and signal 50000 over noise 2 gives about 44 dB.
  for (size_t i = 0; i < reference.size() && i + delay < decoded.size(); ++i) {
    const int diff = decoded[i + delay] - reference[i];
    const int magnitude = diff < 0 ? -diff : diff;
    d.max_diff = std::max(d.max_diff, magnitude);
    sum += diff;
    signal += static_cast<double>(reference[i]) * reference[i];
    noise += static_cast<double>(diff) * diff;
    ++d.compared;
  }
  // Without overlap the defaults stay, which look like a perfect match; only compared == 0 tells
  // the two apart.
  if (d.compared > 0) d.mean_diff = sum / static_cast<double>(d.compared);
  if (noise > 0) d.snr_db = 10.0 * std::log10(signal / noise);
  return d;
}

}  // namespace qv::acodec::testing
