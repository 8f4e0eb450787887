// Encodes or decodes raw audio with the codec libraries:
//   audio_codec encode CODEC [options] in.pcm out.bit
//   audio_codec decode CODEC [options] in.bit out.pcm
//   audio_codec list
// PCM is 16-bit native-order, channels interleaved, at the codec's rate
// (8000 Hz for G.711 and G.726, 16000 Hz for G.722.1, --rate and --channels
// for AAC and Opus). Options: --bitrate N, --frame-ms N, --frame-samples N,
// --rate N, --channels N. Exit status: 0 when it worked; 1 when the codec
// refused the input or a decode found nothing to decode; 2 for usage and
// file errors.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_codec_util.h"
#include "codecs.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: audio_codec encode|decode CODEC [--bitrate N] [--frame-ms N] "
               "[--frame-samples N] [--rate N] [--channels N] in out\n"
               "       audio_codec list\n");
  return 2;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ParseNumber(const char* text, uint32_t* value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using qv_tools::Codecs;
  if (argc == 2 && std::string(argv[1]) == "list") {
    for (const auto& c : Codecs()) {
      std::printf("%-6s %5u Hz  %s  (library %s)\n", c.name, c.sample_rate, c.about,
                  qv::acodec::FormatVersionWord(c.version()).c_str());
    }
    return 0;
  }
  if (argc < 5) return Usage();
  const std::string mode = argv[1];
  if (mode != "encode" && mode != "decode") return Usage();
  const qv_tools::CodecEntry* codec = nullptr;
  for (const auto& c : Codecs()) {
    if (c.name == std::string(argv[2])) codec = &c;
  }
  if (codec == nullptr) {
    std::fprintf(stderr, "audio_codec: unknown codec %s (see: audio_codec list)\n", argv[2]);
    return 2;
  }
  qv_tools::CodecOptions options;
  int i = 3;
  for (; i + 2 < argc; i += 2) {
    const std::string flag = argv[i];
    uint32_t value = 0;
    if (!ParseNumber(argv[i + 1], &value)) return Usage();
    if (flag == "--bitrate") {
      options.bitrate = value;
    } else if (flag == "--frame-ms") {
      options.frame_ms = static_cast<int>(value);
    } else if (flag == "--frame-samples") {
      options.frame_samples = value;
    } else if (flag == "--rate") {
      options.sample_rate = value;
    } else if (flag == "--channels") {
      options.channels = value;
    } else {
      return Usage();
    }
  }
  if (i + 2 != argc) return Usage();
  std::vector<uint8_t> in;
  if (!ReadFile(argv[i], &in)) {
    std::fprintf(stderr, "audio_codec: cannot read %s\n", argv[i]);
    return 2;
  }
  std::string error;
  auto coder = mode == "encode" ? codec->make_encoder(options, &error)
                                : codec->make_decoder(options, &error);
  std::vector<uint8_t> out;
  if (coder == nullptr || !coder->Run(in, &out, &error)) {
    std::fprintf(stderr, "audio_codec: %s: %s\n", codec->name, error.c_str());
    return 1;
  }
  if (!WriteFile(argv[i + 1], out)) {
    std::fprintf(stderr, "audio_codec: cannot write %s\n", argv[i + 1]);
    return 2;
  }
  // Input that holds nothing the codec could decode is damaged input, not
  // success with an empty file.
  if (mode == "decode" && out.empty() && !in.empty()) {
    std::fprintf(stderr, "audio_codec: %s: nothing decodable in %zu bytes of %s\n", codec->name,
                 in.size(), argv[i]);
    return 1;
  }
  return 0;
}
