/*
 * Cuts an elementary stream held whole in memory into offsets and lengths that point into the
 * caller's bytes; no payload is copied. MJPEG is walked marker by marker here, while other video
 * codecs go through the probe parser one frame at a time. ADTS goes to SplitAdts, MPEG audio is
 * followed from header to header, and G.711, which has no headers, is cut into 20 ms blocks.
 * Frames are appended to the list as they are found, so those before a damaged spot remain even
 * when the result is false.
 */
#include "imux_tool/elementary_inputs.h"

#include "codec_parse.h"
#include "common/adts_frames.h"

namespace qv::tools {

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// A crop as large as the size is ignored instead of wrapping or giving 0: 1088 with 8 is 1080,
// 1088 with 1088 stays 1088.
uint16_t Cropped(uint16_t size, uint32_t crop) {
  return crop < size ? static_cast<uint16_t>(size - crop) : size;
}

// JPEG pictures back to back: each from its SOI through its EOI; the scan
// data is skipped by its markers (stuffed FF 00 and restart markers stay
// inside).
bool SplitMjpeg(const std::vector<uint8_t>& es, std::vector<VideoFrame>* frames) {
  const uint8_t* p = es.data();
  const size_t n = es.size();
  size_t at = 0;
  while (at < n) {
    if (n - at < 4 || p[at] != 0xFF || p[at + 1] != 0xD8) return false;
    size_t i = at + 2;
    uint16_t width = 0, height = 0;
    bool end = false;
    while (!end) {
      if (i + 4 > n || p[i] != 0xFF) return false;
      const uint8_t marker = p[i + 1];
      if (marker == 0xFF) {  // fill byte
        ++i;
        continue;
      }
      const size_t segment = static_cast<size_t>(p[i + 2]) << 8 | p[i + 3];
      // The length counts its own two bytes but not the marker's. i + 4 <= n was checked above, so
      // n - i - 2 cannot wrap.
      if (segment < 2 || segment > n - i - 2) return false;
      // These frame headers hold the height before the width; a segment of at least 7 keeps p[i +
      // 8] inside it.
      if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && segment >= 7) {
        height = static_cast<uint16_t>(p[i + 5] << 8 | p[i + 6]);
        width = static_cast<uint16_t>(p[i + 7] << 8 | p[i + 8]);
      }
      i += 2 + segment;
      // Only the scan header (FF DA) is followed by data that no length covers.
      if (marker != 0xDA) continue;
      // Entropy-coded data up to a marker that is neither stuffing nor a restart.
      for (;; ++i) {
        if (i + 1 >= n) return false;
        if (p[i] != 0xFF || p[i + 1] == 0 || (p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7)) continue;
        if (p[i + 1] == 0xD9) {
          i += 2;
          end = true;
        }
        // Any other marker, such as a table between two scans, returns to the segment loop.
        break;
      }
    }
    frames->push_back({at, i - at, VIDEO_FRAME_TYPE_I, width, height, 0});
    at = i;
  }
  return true;
}

}  // namespace

bool SplitVideo(uint32_t codec, const std::vector<uint8_t>& es, std::vector<VideoFrame>* frames) {
  if (codec == VIDEO_CODEC_MJPEG) return SplitMjpeg(es, frames);
  void* h = nullptr;
  if (raw::CODECParse_Create(codec, &h) != 0) return false;
  // H.264 codes its cropping in pairs of 4:2:0 samples; the H.265 probe
  // hands it out already doubled.
  const uint32_t unit = codec == VIDEO_CODEC_H264 ? 2 : 1;
  size_t start = 0;
  bool ok = true;
  while (start < es.size()) {
    uint32_t rem = 0;
    const uint8_t* at = es.data() + start;
    const uint32_t left = static_cast<uint32_t>(es.size() - start);
    raw::FRAME_INFO frame;
    raw::VIDEO_INTRA_CODEC_INFO info{};
    int32_t r = raw::CODECParse_InputData(h, at, left, &rem);
    // The parser is shown all the remaining bytes. If it still asks for more, there is nothing
    // left to add, so the rest is taken as the last frame.
    if (r == 0) {
      r = raw::CODECParse_OutputData(h, 0, at, left, &frame, &info);
    } else if (r == static_cast<int32_t>(VIDEO_PROBE_E_NEED_DATA)) {
      r = raw::CODECParse_OutputLastData(h, &frame, &info);
    }
    // A length of zero would keep start in place forever. The break, rather than a return, lets
    // the parser be destroyed below.
    if (r != 0 || frame.length == 0) {
      ok = false;
      break;
    }
    VideoFrame f{start, frame.length, info.frame_type, info.width, info.height, info.frame_rate};
    if (info.crop_present) {
      // For H.264 a crop_bottom of 4 stands for 2 * 4 = 8 lines: 1088 becomes 1080.
      f.width = Cropped(info.width, unit * (info.crop_left + info.crop_right));
      f.height = Cropped(info.height, unit * (info.crop_top + info.crop_bottom));
    }
    frames->push_back(f);
    start += frame.length;
  }
  raw::CODECParse_Destory(h);
  return ok;
}

uint32_t GuessVideoCodec(const std::vector<uint8_t>& es) {
  const uint8_t* p = es.data();
  const size_t n = es.size();
  if (n >= 2 && p[0] == 0xFF && p[1] == 0xD8) return VIDEO_CODEC_MJPEG;
  for (size_t i = 0; i + 4 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t h = p[i + 3];
    if (h == 0xB0 || h == 0xB5 || h <= 0x2F) return VIDEO_CODEC_MPEG4;
    const uint32_t hevc = (h >> 1) & 0x3F;
    // Must stand before the H.264 test: the H.265 delimiter 46 01 has type 35 here, but its first
    // byte would also read as H.264 type 6.
    if ((h & 0x81) == 0 && p[i + 4] == 0x01 && hevc >= 32 && hevc <= 40) return VIDEO_CODEC_H265;
    const uint32_t avc = h & 0x1F;
    if ((h & 0x80) == 0 && (avc == 1 || avc == 5 || avc == 6 || avc == 7 || avc == 9)) {
      return VIDEO_CODEC_H264;
    }
    // Only the first start code decides; later ones are not tried.
    return 0;
  }
  return 0;
}

namespace {

// One MPEG audio frame header: its length and samples; false when the four
// bytes are not one.
bool MpegAudioHeader(const uint8_t* h, uint32_t* length, uint32_t* samples, uint32_t* rate,
                     uint32_t* channels, uint32_t* bit_rate) {
  static const uint16_t kBitRates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const uint32_t kRates[3] = {44100, 48000, 32000};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const uint32_t version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const uint32_t layer = 4 - ((h[1] >> 1) & 3);
  const uint32_t rate_index = (h[2] >> 2) & 3;
  const uint32_t bit_index = h[2] >> 4;
  // Refuses the reserved values, and bit rate index 0, which gives no rate to compute a length
  // from.
  if (version == 1 || layer == 4 || rate_index == 3 || bit_index == 0 || bit_index == 15) {
    return false;
  }
  const bool lsf = version != 3;
  *rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  *bit_rate = kBitRates[lsf ? 1 : 0][layer - 1][bit_index] * 1000u;
  const uint32_t pad = (h[2] >> 1) & 1;
  if (layer == 1) {
    *samples = 384;
    *length = (12 * *bit_rate / *rate + pad) * 4;
  } else {
    *samples = layer == 3 && lsf ? 576 : 1152;
    *length = (layer == 3 && lsf ? 72 : 144) * *bit_rate / *rate + pad;
  }
  *channels = (h[3] >> 6) == 3 ? 1 : 2;
  return *length >= 4;
}

}  // namespace

bool SplitAudio(uint32_t codec, const std::vector<uint8_t>& bytes, uint32_t rate, uint32_t channels,
                AudioStream* out, std::string* why) {
  out->codec = codec;
  if (codec == 0x2001) {
    std::vector<AdtsFrame> adts;
    out->whole = SplitAdts(bytes, &adts) == bytes.size();
    if (adts.empty() || adts[0].sample_rate == 0) {
      *why = "no ADTS frame with a known sampling rate";
      return false;
    }
    out->sample_rate = adts[0].sample_rate;
    out->channels = adts[0].channel_configuration;
    out->bits_per_sample = 16;
    uint64_t total = 0;
    for (const AdtsFrame& f : adts) {
      out->frames.push_back({f.offset, f.length, 1024});
      total += f.length;
    }
    // The mean rate over 1024 samples a frame: two frames of 300 bytes at 48000 Hz give 600 * 8 *
    // 48000 / 2048 = 112500.
    out->bit_rate =
        static_cast<uint32_t>(total * 8 * out->sample_rate / (1024 * uint64_t{adts.size()}));
  } else if (codec == 0x7110 || codec == 0x7111) {
    out->sample_rate = rate != 0 ? rate : 8000;
    out->channels = channels != 0 ? channels : 1;
    out->bits_per_sample = 8;
    out->bit_rate = out->sample_rate * 8 * out->channels;
    const size_t block = out->sample_rate / 50 * out->channels;  // 20 ms
    // 8000 Hz mono gives blocks of 160 bytes. A block of 0 would never advance the loop below.
    if (block == 0) {
      *why = "a rate below 50 Hz";
      return false;
    }
    for (size_t at = 0; at < bytes.size(); at += block) {
      const size_t n = bytes.size() - at < block ? bytes.size() - at : block;
      out->frames.push_back({at, n, static_cast<uint32_t>(n / out->channels)});
    }
  } else if (codec == 0x2000) {
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
      uint32_t length, samples, r, c, b;
      // Stops at the first bytes that are no header or at a frame cut short; whole then turns out
      // false.
      if (!MpegAudioHeader(bytes.data() + at, &length, &samples, &r, &c, &b) ||
          length > bytes.size() - at) {
        break;
      }
      if (out->frames.empty()) {
        out->sample_rate = r;
        out->channels = c;
        out->bit_rate = b;
      }
      out->frames.push_back({at, length, samples});
      at += length;
    }
    out->whole = at == bytes.size();
    out->bits_per_sample = 16;
    if (out->frames.empty()) {
      *why = "no MPEG audio frame";
      return false;
    }
  } else {
    *why = "an unknown audio codec";
    return false;
  }
  // G.711 took rate and channels as given, so only codecs with headers are compared; 0 demands
  // nothing.
  if (codec != 0x7110 && codec != 0x7111 &&
      ((rate != 0 && rate != out->sample_rate) || (channels != 0 && channels != out->channels))) {
    *why = "--rate or --channels differ from the stream's headers";
    return false;
  }
  return !out->frames.empty() || (*why = "no audio", false);
}

bool SplitPrivate(const std::vector<uint8_t>& bytes, std::vector<PrivateFrame>* frames) {
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const uint32_t time = le32(at);
    const uint32_t length = le32(at + 4);
    // The loop condition leaves at least 8 bytes, so the subtraction cannot wrap, and a length is
    // checked before it moves at.
    if (length > bytes.size() - at - 8) return false;
    frames->push_back({time, at + 8, length});
    at += 8 + length;
  }
  // One to seven bytes left over are a record header cut short.
  return at == bytes.size();
}

}  // namespace qv::tools
