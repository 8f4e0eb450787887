// SVAC over RTP, one unit a packet (or fragmented), through the demux
// handle: every access unit comes out, and the svacdec tool decodes the
// frames handed out to the pictures of the elementary stream. Sequence
// headers with bit 6 of the unit header clear (as the test writer makes
// them) and set (as recorders mark them) must both work.
#include <gtest/gtest.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "diza_api.h"
#include "diza_codes.h"
#include "svac_rtp_recording.h"
#include "svac_slice_writer.h"
#include "svac_writer.h"

namespace {

using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;
using Bytes = std::vector<uint8_t>;

constexpr int kWidthMbs = 16, kHeightMbs = 12;

// Two groups of an IDR picture (every macroblock intra with a residual in
// each block) and four P pictures (every fourth macroblock moved with a
// residual, the others skipped); the sequence header and picture set lead
// each group.
std::vector<Bytes> Clip(uint8_t sequence_header_byte) {
  using namespace svac_test;
  Sequence seq;
  seq.width_mbs = kWidthMbs;
  seq.height_mbs = kHeightMbs;
  Pps pps;
  pps.initial_qp = 28;
  std::vector<Bytes> aus;
  for (int group = 0; group < 2; ++group) {
    for (int distance = 0; distance < 5; ++distance) {
      Bytes au;
      const bool idr = distance == 0;
      if (idr) {
        Bytes head = Unit(7, SequencePayload(seq));
        head[4] = sequence_header_byte;
        Append(&au, head);
        Append(&au, Unit(8, PpsPayload(pps)));
      }
      SliceHeader h;
      h.idr = idr;
      h.slice_type = idr ? 2 : 0;
      h.distance = distance;
      SliceData d;
      d.mbw = kWidthMbs;
      d.mbh = kHeightMbs;
      d.p_loop = !idr;
      for (int k = 0; k < kWidthMbs * kHeightMbs; ++k) {
        Mb m;
        if (idr) {
          m.modes.assign(4, {1, 0});
          m.cbp = 0x3F;
          for (int b = 0; b < 6; ++b) m.blocks.push_back({{((k + b + group) % 7 - 3) | 1, 0}});
        } else if ((k + distance) % 4 == 0) {
          m.p_type = 2;
          m.mvd = {{distance * 2 - 5, 1 - group}};
          m.cbp = 2;
          m.blocks = {{{distance, 0}}};
        } else {
          m.skip = true;
        }
        d.mbs.push_back(m);
      }
      Append(&au, Unit(idr ? 2 : 1, SlicePayload(h, d)));
      aus.push_back(au);
    }
  }
  return aus;
}

// The SVAC frames the demux handle gives for a recording, fed whole.
std::vector<Bytes> Frames(Bytes recording) {
  DIZA_PARAM param{};
  param.system_format = DIZA_SYSTEM_RTP;
  param.video_codec = DIZA_CODEC_SVAC;
  void* demux = nullptr;
  std::vector<Bytes> frames;
  EXPECT_EQ(DIZA_CreateHandle(&param, &demux), 0);
  if (demux == nullptr) return frames;
  auto take = [&] {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(demux, &f) == 0 && f.media_type == DIZA_CODEC_SVAC && f.data != nullptr &&
        f.length > 0) {
      frames.emplace_back(f.data, f.data + f.length);
    }
  };
  for (size_t at = 0; at < recording.size();) {
    const uint32_t length = uint32_t(recording.size() - at);
    _DIZA_INPUT_DATA_ input{recording.data() + at, length, 0};
    const int32_t r = DIZA_InputData(demux, &input);
    if (r != 0 && input.remain >= length) break;
    at += length - std::min(input.remain, length);
    if (r == 0) take();
  }
  // A bounded flush: a demuxer that never reports the end fails the count.
  for (int i = 0; i < 64; ++i) {
    _DIZA_INPUT_DATA_ flush{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(demux, &flush) != 0) break;
    take();
  }
  DIZA_DestoryHandle(demux);
  return frames;
}

std::string FrameMd5(const std::string& es, const std::string& md5) {
  const std::string log = qv_testing::Capture(std::string(SVACDEC_PATH) + " -i " + es +
                                              " --format es -f framemd5 -o " + md5 + " 2>&1");
  EXPECT_NE(log.find("0 damaged"), std::string::npos) << log;
  return qv_testing::Md5Lines(qv_testing::Capture("cat " + md5));
}

TEST(RtpSvacUnits, EveryFrameComesOutAndDecodesAsTheElementaryStream) {
  const struct {
    uint8_t header;
    uint32_t pack_size;
  } kCases[] = {{0x1C, 1400}, {0x5C, 1400}, {0x1C, 512}, {0x5C, 512}};
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "header 0x" << std::hex << int(c.header) << std::dec
                                      << ", packets of " << c.pack_size);
    const std::vector<Bytes> aus = Clip(c.header);
    Bytes es;
    for (const Bytes& au : aus) svac_test::Append(&es, au);
    WriteBytes(dir.File("in.svac"), es);
    const std::string want = FrameMd5(dir.File("in.svac"), dir.File("in.md5"));
    std::istringstream lines(want);
    std::set<std::string> distinct;
    for (std::string line; std::getline(lines, line);) distinct.insert(line);
    ASSERT_EQ(distinct.size(), aus.size()) << want;

    const std::vector<Bytes> frames =
        Frames(svac_test::RtpRecording(aus, kWidthMbs * 16, kHeightMbs * 16, c.pack_size));
    ASSERT_EQ(frames.size(), aus.size());
    Bytes out;
    for (const Bytes& f : frames) svac_test::Append(&out, f);
    WriteBytes(dir.File("out.svac"), out);
    EXPECT_EQ(FrameMd5(dir.File("out.svac"), dir.File("out.md5")), want);
  }
}

}  // namespace
