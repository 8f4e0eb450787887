// Test support of the H.265 decoder: outside programs (ffmpeg, libde265),
// framemd5 lines, trace_headers values and an in-process decoder driven
// through HEVCDEC_* with caller-provided pictures.
#ifndef QV_CODECS_H265DEC_TESTS_H265_TEST_UTIL_H_
#define QV_CODECS_H265DEC_TESTS_H265_TEST_UTIL_H_

#include <libde265/de265.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tools/h264dec/md5.h"
#include "audio_codec_testing.h"
#include "hevc_access_unit.h"
#include "hevc_decoder.h"

namespace qv::h265test {

using acodec::testing::ReadBytes;
using acodec::testing::RunCommand;
using acodec::testing::TempDir;
using acodec::testing::WriteBytes;

using qv_testing::Capture;
using qv_testing::Has;
using qv_testing::Md5Lines;
using qv_testing::TraceHeaders;
using qv_testing::TraceValues;

// The NAL units of an access unit, each with its start code.
inline std::vector<std::vector<uint8_t>> Nals(const std::vector<uint8_t>& au) {
  std::vector<size_t> starts;
  // The scan looks for the three-byte code 00 00 01, so a four-byte code is found at its second
  // zero. Bytes before the first code go into no unit, and input with no code gives an empty list.
  for (size_t i = 0; i + 3 <= au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i);
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit runs to the next start code, less the zeros before it, which belong to a four-byte
    // code or padding. In 00 00 01 40 00 00 00 01 the codes start at 0 and 5, and the first unit's
    // end moves from 5 to 4. The last unit keeps its trailing zeros.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
    while (k + 1 < starts.size() && end > starts[k] + 3 && au[end - 1] == 0) --end;
    out.emplace_back(au.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                     au.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Byte 3 is the first header byte only because Nals starts each unit at a three-byte code; 0x40
// gives 32. The output of Nal() has a four-byte code and must go through Nals first.
inline int NalType(const std::vector<uint8_t>& nal) { return (nal[3] >> 1) & 0x3F; }

// Just the hashes of framemd5 lines, one a line.
inline std::string HashesOf(const std::string& md5_lines) {
  // A line without a comma is kept whole, because rfind then gives npos and npos + 1 wraps to 0.
  std::istringstream in(md5_lines);
  std::string line, out;
  while (std::getline(in, line)) out += line.substr(line.rfind(',') + 1) + "\n";
  return out;
}

// libde265's pictures (cropped) as hash lines, and how many pictures it
// found not matching their decoded-picture-hash SEI.
struct De265Result {
  std::string hashes;
  int pictures = 0;
  // Mismatches arrive both as a result of de265_decode and as queued warnings, and both are added
  // here, not to errors.
  int hash_mismatches = 0;
  int errors = 0;
};

inline std::string Md5Hex(const std::vector<uint8_t>& bytes) {
  qv_tools::Md5 m;
  m.Update(bytes.data(), bytes.size());
  return m.HexDigest();
}

inline De265Result De265Decode(const std::vector<uint8_t>& stream) {
  De265Result r;
  de265_decoder_context* d = de265_new_decoder();
  de265_set_parameter_bool(d, DE265_DECODER_PARAM_BOOL_SEI_CHECK_HASH, 1);
  de265_push_data(d, stream.data(), static_cast<int>(stream.size()), 0, nullptr);
  // Flushing marks the end of the stream, so the decoder finishes the last picture instead of
  // waiting for more data.
  de265_flush_data(d);
  int more = 1;
  while (more) {
    const de265_error e = de265_decode(d, &more);
    if (e == DE265_ERROR_CHECKSUM_MISMATCH) {
      r.hash_mismatches++;
    } else if (!de265_isOK(e) && e != DE265_ERROR_WAITING_FOR_INPUT_DATA) {
      r.errors++;
    }
    for (de265_error w; (w = de265_get_warning(d)) != DE265_OK;) {
      if (w == DE265_ERROR_CHECKSUM_MISMATCH) r.hash_mismatches++;
    }
    while (const de265_image* img = de265_get_next_picture(d)) {
      std::vector<uint8_t> bytes;
      for (int c = 0; c < 3; ++c) {
        int stride = 0;
        const uint8_t* p = de265_get_image_plane(img, c, &stride);
        const int w = de265_get_image_width(img, c), h = de265_get_image_height(img, c);
        // Rows are copied by width, not stride, so padding never reaches the hash. One byte is
        // taken per sample, which fits 8-bit pictures.
        for (int y = 0; y < h; ++y) bytes.insert(bytes.end(), p + y * stride, p + y * stride + w);
      }
      r.hashes += Md5Hex(bytes) + "\n";
      r.pictures++;
      de265_release_next_picture(d);
    }
  }
  de265_free_decoder(d);
  return r;
}

}  // namespace qv::h265test

#endif  // QV_CODECS_H265DEC_TESTS_H265_TEST_UTIL_H_
