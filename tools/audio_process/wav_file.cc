/*
 * Loads a WAV file whole and walks its chunks until it finds the samples, and writes one by
 * building the complete file image in a string first. Numbers are put together and taken apart
 * byte by byte, lowest first, so the host's byte order does not matter. The format chunk has to
 * come before the data chunk for reading to succeed.
 */
#include "wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qv_tools {

namespace {

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v));
  s->push_back(static_cast<char>(v >> 8));
}

}  // namespace

bool ReadWav(const std::string& path, Wav* wav, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  // The length test comes first so that neither comparison reads past the end. The size field
  // between the two tags is not checked.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    *error = path + " is not a WAV file";
    return false;
  }
  bool have_format = false;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t len = Le32(&b[pos + 4]);
    const size_t body = pos + 8;
    // A chunk may claim more bytes than the file has; capping the length lets a cut-off file yield
    // the samples that are there.
    const size_t avail = std::min<size_t>(len, b.size() - body);
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && avail >= 16) {
      const uint16_t format = Le16(&b[body]);
      wav->channels = Le16(&b[body + 2]);
      wav->rate = Le32(&b[body + 4]);
      const uint16_t bits = Le16(&b[body + 14]);
      // 0xFFFE is the extensible format tag; its sub-format is not looked at, only the bit depth.
      if ((format != 1 && format != 0xFFFE) || bits != 16 || wav->channels == 0) {
        *error = path + ": only 16-bit PCM is supported";
        return false;
      }
      have_format = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0 && have_format) {
      wav->samples.resize(avail / 2);
      for (size_t i = 0; i < wav->samples.size(); ++i) {
        wav->samples[i] = static_cast<int16_t>(Le16(&b[body + 2 * i]));
      }
      return true;
    }
    // Chunks start at even offsets, so an odd length is followed by a pad byte: 5 bytes at
    // position 12 put the next chunk at 26.
    pos = body + len + (len & 1);
  }
  *error = path + ": no format or data chunk";
  return false;
}

bool WriteWav(const std::string& path, const Wav& wav) {
  std::string s = "RIFF";
  const uint32_t data_bytes = static_cast<uint32_t>(wav.samples.size() * 2);
  // 36 is the header after this field: 4 for WAVE, 24 for the format chunk, 8 for the data chunk's
  // head. 160 samples give 356.
  Put32(&s, 36 + data_bytes);
  s += "WAVEfmt ";
  Put32(&s, 16);
  Put16(&s, 1);
  Put16(&s, wav.channels);
  Put32(&s, wav.rate);
  Put32(&s, wav.rate * wav.channels * 2);
  Put16(&s, static_cast<uint16_t>(wav.channels * 2));
  Put16(&s, 16);
  s += "data";
  Put32(&s, data_bytes);
  for (int16_t v : wav.samples) Put16(&s, static_cast<uint16_t>(v));
  std::ofstream out(path, std::ios::binary);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  // A file that could not be opened shows up here too, as the write then fails.
  return static_cast<bool>(out);
}

}  // namespace qv_tools
