// psmux: packs an H.264 or H.265 elementary stream (and an ADTS AAC stream)
// into an MPEG-2 program stream with the PS mux engine. Video frames are cut
// with the elementary-stream frame parser; key frames get a pack header,
// a system header and a program stream map with our private descriptors.
//
//   psmux in.264 --audio in.aac --fps 25 -o out.ps
//
// Time stamps run from one second, at the given frame rate and at 1024
// samples per AAC frame: in decode order, but for MPEG-2 and MPEG-4 video in
// display order (told from the picture types).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "codec_parse.h"
#include "common/adts_frames.h"
#include "common/svac_access_units.h"
#include "common/tool_io.h"
#include "psmux.h"

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

struct Options {
  std::string video;
  std::string audio;
  std::string priv;
  std::string out;
  double fps = 25;
  uint32_t max_packet = PSMUX_MAX_PACKET;
  bool numbered = false;  // pack headers carry frame numbers
  uint32_t first_frame = 0;
  bool plain = false;
  bool quiet = false;
  // The global time every frame carries: year, month, day, hour, minute, second.
  uint32_t date[6] = {2024, 1, 1, 0, 0, 0};
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: psmux IN.264|IN.265 [--audio IN.aac] [--fps N] [--max-packet N] -o OUT.ps\n"
          "  IN.264, IN.h264   H.264 Annex-B stream; IN.265, IN.hevc: H.265\n"
          "                    (also IN.m2v MPEG-2, IN.m4v MPEG-4 part 2, IN.mjpeg MJPEG,\n"
          "                    IN.svac SVAC)\n"
          "  --audio IN.aac    AAC in ADTS frames, interleaved by time\n"
          "  --private FILE    private frames, each as a 4-byte little-endian video frame\n"
          "                    index, a 4-byte little-endian length and the frame (its\n"
          "                    12-byte private header first), packed after that video\n"
          "                    frame with its time stamp\n"
          "  --fps N           video frame rate (25)\n"
          "  --max-packet N    largest PES packet plus 12 bytes (65496)\n"
          "  --first-frame N   pack headers number the video frames from N (else all 0)\n"
          "  --date Y-M-D-h-m-s  the global time of every frame (2024-1-1-0-0-0)\n"
          "  --plain           a map without our descriptors, no private signalling\n"
          "  --quiet           no summary\n"
          "exit: 0 all packed, 1 some input refused, 2 usage or file error\n");
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct VideoFrame {
  size_t offset;
  size_t length;
  uint16_t type;
  uint16_t width;
  uint16_t height;
  float frame_rate;
};

// The descriptors carry the displayed size: the coded size less the
// cropping, which H.264 codes in pairs of 4:2:0 samples and the probe hands
// out for H.265 already doubled.
uint16_t Cropped(uint16_t size, uint32_t crop) {
  return crop < size ? static_cast<uint16_t>(size - crop) : size;
}
uint16_t DisplayWidth(uint32_t codec, const raw::VIDEO_INTRA_CODEC_INFO& info) {
  if (!info.crop_present) return info.width;
  const uint32_t unit = codec == VIDEO_CODEC_H264 ? 2 : 1;
  return Cropped(info.width, unit * (info.crop_left + info.crop_right));
}
uint16_t DisplayHeight(uint32_t codec, const raw::VIDEO_INTRA_CODEC_INFO& info) {
  if (!info.crop_present) return info.height;
  const uint32_t unit = codec == VIDEO_CODEC_H264 ? 2 : 1;
  return Cropped(info.height, unit * (info.crop_top + info.crop_bottom));
}

// Concatenated JPEG pictures: the frame parser takes a whole block as one
// picture, so each is cut at its end-of-image marker (entropy-coded data
// stuffs every 0xFF, so the marker pair appears only between pictures).
bool SplitJpegs(const std::vector<uint8_t>& es, std::vector<VideoFrame>* frames) {
  size_t start = 0;
  for (size_t i = 2; i <= es.size(); ++i) {
    if (es[i - 2] != 0xFF || es[i - 1] != 0xD9) continue;
    if (i < es.size() && (i + 1 >= es.size() || es[i] != 0xFF || es[i + 1] != 0xD8)) continue;
    raw::VIDEO_CODEC_INFO info{};
    raw::GetVideoCodecInfo(VIDEO_CODEC_MJPEG, es.data() + start, static_cast<uint32_t>(i - start),
                           &info);
    frames->push_back({start, i - start, VIDEO_FRAME_TYPE_I, static_cast<uint16_t>(info.width),
                       static_cast<uint16_t>(info.height), info.frame_rate});
    start = i;
  }
  // What follows the last picture is no picture.
  return start == es.size() && !frames->empty();
}

// SVAC access units (the frame parser does not know the codec), back to
// back in place of the stream; those with an IDR slice are key frames.
bool SplitSvac(std::vector<uint8_t>* es, std::vector<VideoFrame>* frames) {
  std::vector<uint8_t> cut;
  {
    qv::tools::SvacAccessUnits units(*es);
    for (std::vector<uint8_t> au; units.Next(&au);) {
      bool idr = false;
      for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) idr |= ((au[i + 3] >> 2) & 15) == 2;
      }
      const uint16_t type = idr ? VIDEO_FRAME_TYPE_I : VIDEO_FRAME_TYPE_P;
      raw::VIDEO_CODEC_INFO info{};
      raw::GetVideoCodecInfo(VIDEO_CODEC_SVAC, au.data(), static_cast<uint32_t>(au.size()), &info);
      frames->push_back({cut.size(), au.size(), type, static_cast<uint16_t>(info.width),
                         static_cast<uint16_t>(info.height), info.frame_rate});
      cut.insert(cut.end(), au.begin(), au.end());
    }
  }
  es->swap(cut);
  return !frames->empty();
}

// Cuts the stream into frames as a raw demuxer does.
bool SplitFrames(uint32_t codec, std::vector<uint8_t>* stream, std::vector<VideoFrame>* frames) {
  if (codec == VIDEO_CODEC_SVAC) return SplitSvac(stream, frames);
  const std::vector<uint8_t>& es = *stream;
  if (codec == VIDEO_CODEC_MJPEG) return SplitJpegs(es, frames);
  void* h = nullptr;
  if (raw::CODECParse_Create(codec, &h) != 0) return false;
  size_t start = 0;
  bool ok = true;
  while (start < es.size()) {
    uint32_t rem = 0;
    const uint8_t* at = es.data() + start;
    const uint32_t left = static_cast<uint32_t>(es.size() - start);
    raw::FRAME_INFO frame;
    raw::VIDEO_INTRA_CODEC_INFO info{};
    int32_t r = raw::CODECParse_InputData(h, at, left, &rem);
    if (r == 0) {
      r = raw::CODECParse_OutputData(h, 0, at, left, &frame, &info);
    } else if (r == static_cast<int32_t>(VIDEO_PROBE_E_NEED_DATA)) {
      r = raw::CODECParse_OutputLastData(h, &frame, &info);
    }
    if (r != 0 || frame.length == 0) {
      ok = false;
      break;
    }
    frames->push_back({start, frame.length, info.frame_type, DisplayWidth(codec, info),
                       DisplayHeight(codec, info), info.frame_rate});
    start += frame.length;
  }
  raw::CODECParse_Destory(h);
  return ok;
}

int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return -1;
    } else if (a == "--audio") {
      if (!value(&o->audio)) return 2;
    } else if (a == "--private") {
      if (!value(&o->priv)) return 2;
    } else if (a == "-o" || a == "--out") {
      if (!value(&o->out)) return 2;
    } else if (a == "--fps") {
      if (!value(&v) || (o->fps = atof(v.c_str())) <= 0 || o->fps > 1000) {
        fprintf(stderr, "psmux: bad --fps\n");
        return 2;
      }
    } else if (a == "--max-packet") {
      char* end = nullptr;
      if (!value(&v)) return 2;
      const unsigned long n = strtoul(v.c_str(), &end, 10);
      if (*end != '\0' || n < 64 || n > PSMUX_MAX_PACKET) {
        fprintf(stderr, "psmux: --max-packet takes 64 to %u\n", PSMUX_MAX_PACKET);
        return 2;
      }
      o->max_packet = static_cast<uint32_t>(n);
    } else if (a == "--first-frame") {
      char* end = nullptr;
      if (!value(&v)) return 2;
      const unsigned long n = strtoul(v.c_str(), &end, 10);
      if (*end != '\0' || v.empty() || n > 0x7FFFFFFF) {
        fprintf(stderr, "psmux: bad --first-frame\n");
        return 2;
      }
      o->first_frame = static_cast<uint32_t>(n);
      o->numbered = true;
    } else if (a == "--date") {
      uint32_t* d = o->date;
      if (!value(&v) ||
          sscanf(v.c_str(), "%u-%u-%u-%u-%u-%u", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5]) != 6) {
        fprintf(stderr, "psmux: bad --date\n");
        return 2;
      }
    } else if (a == "--plain") {
      o->plain = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "psmux: unknown option %s\n", a.c_str());
      return 2;
    } else if (o->video.empty()) {
      o->video = a;
    } else {
      fprintf(stderr, "psmux: more than one video input\n");
      return 2;
    }
  }
  if (o->video.empty() || o->out.empty()) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed < 0) return 0;
  if (parsed != 0) return parsed;
  const bool hevc = EndsWith(o.video, ".265") || EndsWith(o.video, ".hevc");
  uint32_t codec = hevc ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
  uint32_t stream_type = hevc ? 0x24 : 0x1B;
  // The other codes the frame parser cuts, with their map's stream types.
  if (EndsWith(o.video, ".m2v")) codec = VIDEO_CODEC_MPEG2, stream_type = 0x02;
  if (EndsWith(o.video, ".m4v")) codec = VIDEO_CODEC_MPEG4, stream_type = 0x10;
  if (EndsWith(o.video, ".mjpeg")) codec = VIDEO_CODEC_MJPEG, stream_type = 0xB1;
  if (EndsWith(o.video, ".svac")) codec = VIDEO_CODEC_SVAC, stream_type = 0x80;
  std::vector<uint8_t> es;
  std::vector<uint8_t> aac;
  std::vector<uint8_t> priv;
  if (!qv::tools::ReadInput("psmux", o.video, &es) ||
      (!o.audio.empty() && !qv::tools::ReadInput("psmux", o.audio, &aac)) ||
      (!o.priv.empty() && !qv::tools::ReadInput("psmux", o.priv, &priv))) {
    return 2;
  }
  // Private frames by the video frame they follow.
  std::multimap<uint32_t, std::pair<size_t, size_t>> privates;
  for (size_t at = 0; at < priv.size();) {
    if (priv.size() - at < 8) {
      fprintf(stderr, "psmux: %s ends inside a frame's index and length\n", o.priv.c_str());
      return 2;
    }
    const uint32_t index = Le32(priv.data() + at), length = Le32(priv.data() + at + 4);
    at += 8;
    if (length > priv.size() - at) {
      fprintf(stderr, "psmux: a private frame of %u bytes runs past the end of %s\n", length,
              o.priv.c_str());
      return 2;
    }
    privates.emplace(index, std::make_pair(at, static_cast<size_t>(length)));
    at += length;
  }
  std::vector<VideoFrame> frames;
  const bool video_ok = SplitFrames(codec, &es, &frames);
  std::vector<qv::tools::AdtsFrame> audio;
  const bool audio_ok = qv::tools::SplitAdts(aac, &audio) == aac.size();
  if (frames.empty()) {
    fprintf(stderr, "psmux: no video frame in %s\n", o.video.c_str());
    return 1;
  }
  // A private frame follows a video frame: one after the last would be left out unsaid.
  if (!privates.empty() && privates.rbegin()->first >= frames.size()) {
    fprintf(stderr, "psmux: a private frame follows video frame %u, but %s holds %zu\n",
            privates.rbegin()->first, o.video.c_str(), frames.size());
    return 2;
  }
  // The audio clock runs from the first frame's rate: a reserved rate index
  // leaves nothing to time the frames by.
  if (!audio.empty() && audio[0].sample_rate == 0) {
    fprintf(stderr, "psmux: %s starts with a reserved sampling rate index\n", o.audio.c_str());
    return 2;
  }

  PSMUX_STREAM_INFO info{};
  info.stream_flags = PSMUX_STREAM_VIDEO | (audio.empty() ? 0 : PSMUX_STREAM_AUDIO) |
                      (privates.empty() ? 0 : PSMUX_STREAM_PRIVATE);
  info.private_stream_type = 0xBD;
  info.mux_rate = 1000000;
  info.max_packet_size = o.max_packet;
  info.video_stream_type = stream_type;
  info.audio_stream_type = 0x0F;
  info.descriptor_flags = PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO |
                          PSMUX_DSC_TIMING_HRD | (audio.empty() ? 0 : PSMUX_DSC_AUDIO);
  info.private_signalling = 1;
  info.version2 = 1;
  if (o.plain) {
    info.descriptor_flags = 0;
    info.private_signalling = 0;
    info.version2 = 0;
  }
  memcpy(info.device_id, "psmux tool 0001", 16);
  info.video.producer_code = 0x4D58;
  info.video.year = 2024;
  info.video.month = 1;
  info.video.day = 1;
  info.video.frame_interval = static_cast<uint32_t>(90000.0 / o.fps + 0.5);
  info.video.attr_e = 2;
  info.video.attr_k = 1;
  info.video_count = 1;
  if (!audio.empty()) {
    info.audio.sample_rate = audio[0].sample_rate;
    info.audio.channels_minus1 = audio[0].channel_configuration > 1 ? 1 : 0;
    info.audio.bit_rate = 128000;
    info.audio_count = 1;
  }
  alignas(8) uint8_t memory[PSMUX_STATE_SIZE];
  PSMUX_PARAM param{};
  param.memory_size = sizeof(memory);
  param.memory = memory;
  param.stream_info = info;
  void* mux = nullptr;
  if (PSMUX_Create(&param, &mux) != PSMUX_OK) {
    fprintf(stderr, "psmux: the mux refused the stream description\n");
    return 2;
  }
  FILE* out = fopen(o.out.c_str(), "wb");
  if (out == nullptr) {
    fprintf(stderr, "psmux: cannot write %s: %s\n", o.out.c_str(), strerror(errno));
    return 2;
  }

  const uint32_t base = 45000;  // one second, in 45 kHz
  const uint32_t rate = audio.empty() ? 0 : info.audio.sample_rate;
  std::vector<uint8_t> buffer;
  size_t next_audio = 0;
  uint64_t bytes = 0;
  int refused = 0;
  uint32_t frame_number = o.first_frame;  // of the last video frame packed
  auto pack = [&](uint32_t type, const uint8_t* data, size_t length, uint32_t pts, bool key,
                  uint32_t clock) {
    PSMUX_PROCESS_PARAM f{};
    f.frame_type = type;
    f.frame_start = 1;
    f.with_pack_header = 1;
    f.with_map = key ? 1 : 0;
    f.end_mark = 1;
    f.scr = clock > 4500 ? clock - 4500 : 0;
    f.private_value = frame_number;
    f.pts = pts;
    f.frame = data;
    f.frame_length = static_cast<uint32_t>(length);
    f.company_mark = PSDSC_COMPANY_MARK;
    f.system_type = 0x84;
    f.year = o.date[0];
    f.month = o.date[1];
    f.day = o.date[2];
    f.hour = o.date[3];
    f.minute = o.date[4];
    f.second = o.date[5];
    buffer.resize(length * 2 + 65536);
    f.output = buffer.data();
    f.output_size = static_cast<uint32_t>(buffer.size());
    if (PSMUX_Process(mux, &f) != PSMUX_OK) {
      ++refused;
      return;
    }
    fwrite(buffer.data(), 1, f.written, out);
    bytes += f.written;
  };
  // MPEG-2 and MPEG-4 pictures are stamped in display order: a B picture
  // is shown at once, an I or P picture after the B pictures that follow it.
  std::vector<size_t> shown(frames.size());
  const bool reorder = codec == VIDEO_CODEC_MPEG2 || codec == VIDEO_CODEC_MPEG4;
  size_t slot = 0, anchor = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!reorder) {
      shown[i] = i;
    } else if (frames[i].type == VIDEO_FRAME_TYPE_B) {
      shown[i] = slot++;
    } else {
      if (anchor < frames.size()) shown[anchor] = slot++;
      anchor = i;
    }
  }
  if (reorder && anchor < frames.size()) shown[anchor] = slot;
  for (size_t i = 0; i < frames.size(); ++i) {
    const VideoFrame& v = frames[i];
    const uint32_t dts = base + static_cast<uint32_t>(i * 45000.0 / o.fps);
    const uint32_t pts = base + static_cast<uint32_t>(shown[i] * 45000.0 / o.fps);
    // Audio due before this frame goes first; the first key frame's map
    // leads the stream, so that readers know every stream.
    while (i > 0 && next_audio < audio.size() && base + next_audio * 1024 * 45000 / rate < dts) {
      const qv::tools::AdtsFrame& a = audio[next_audio];
      const uint32_t at = base + static_cast<uint32_t>(next_audio * 1024 * 45000 / rate);
      pack(PSMUX_FRAME_AUDIO, aac.data() + a.offset, a.length, at, false, at);
      ++next_audio;
    }
    const bool key = v.type == VIDEO_FRAME_TYPE_I;
    if (key && v.width != 0) {
      // The descriptors carry the size of this key frame's parameter sets.
      info.video.width = v.width;
      info.video.height = v.height;
      PSMUX_ResetStreamInfo(mux, &info);
    }
    const uint32_t type = key                            ? PSMUX_FRAME_I
                          : v.type == VIDEO_FRAME_TYPE_B ? PSMUX_FRAME_B
                                                         : PSMUX_FRAME_P;
    if (o.numbered) frame_number = o.first_frame + static_cast<uint32_t>(i);
    pack(type, es.data() + v.offset, v.length, pts, key, dts);
    const auto run = privates.equal_range(static_cast<uint32_t>(i));
    for (auto p = run.first; p != run.second; ++p) {
      pack(PSMUX_FRAME_PRIVATE, priv.data() + p->second.first, p->second.second, pts, false, dts);
    }
  }
  for (; next_audio < audio.size(); ++next_audio) {
    const qv::tools::AdtsFrame& a = audio[next_audio];
    const uint32_t at = base + static_cast<uint32_t>(next_audio * 1024 * 45000 / rate);
    pack(PSMUX_FRAME_AUDIO, aac.data() + a.offset, a.length, at, false, at);
  }
  const uint8_t end[4] = {0, 0, 1, 0xB9};
  fwrite(end, 1, 4, out);
  const bool write_ok = fclose(out) == 0;
  if (!write_ok) {
    fprintf(stderr, "psmux: cannot write %s\n", o.out.c_str());
    return 2;
  }
  if (!o.quiet) {
    fprintf(stderr, "psmux: %zu video frames, %zu audio frames, %llu bytes%s\n", frames.size(),
            audio.size(), static_cast<unsigned long long>(bytes + 4),
            (video_ok && audio_ok && refused == 0) ? "" : " (some input refused)");
  }
  return (video_ok && audio_ok && refused == 0) ? 0 : 1;
}
