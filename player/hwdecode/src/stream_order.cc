#include "stream_order.h"

#include <algorithm>

#include "avc_header_reader.h"
#include "hevc_access_unit.h"

namespace qv::hwd {

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;

PictureOrder H264Order(const uint8_t* data, uint32_t length) {
  // The first sequence parameter set of the frame, read by the stream parser's own reader.
  for (uint32_t at = 0; at < length;) {
    const int32_t found = avc::H264_SearchStartCode(data + at, static_cast<int32_t>(length - at));
    if (found < 0) break;
    const uint32_t sc = at + static_cast<uint32_t>(found);
    const uint32_t header = sc + avc::StartCodeLength(data + sc);
    if (header >= length) break;
    if ((data[header] & 0x1F) != 7) {
      at = header;
      continue;
    }
    avc::_VIDEO_ES_INFO_ info;
    if (avc::seek_video_info_avc_copy(data + sc, length - sc, &info, header - sc) == 0) break;
    // Baseline has no B slices; picture order type 2 ties output order to decode order.
    return info.profile_idc == 66 || info.poc_type == 2 ? PictureOrder::kAsDecoded
                                                        : PictureOrder::kMayReorder;
  }
  return PictureOrder::kUnknown;
}

PictureOrder H265Order(const uint8_t* data, uint32_t length) {
  // The parameter sets come before the first slice: only they go to the reader (which copies
  // what it is given), not the key frame's slices.
  uint32_t end = length;
  for (uint32_t i = 0; i + 3 < length; ++i) {
    if (data[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (((data[i + 3] >> 1) & 0x3F) < 32) {
      end = i > 0 && data[i - 1] == 0 ? i - 1 : i;
      break;
    }
    i += 2;
  }
  qv::HevcAccessUnitSplitter split;
  split.Push(data, end);
  split.Finish();
  qv::HevcAccessUnit au;
  int reorder = -1;
  while (split.Next(&au)) reorder = std::max(reorder, au.max_num_reorder);
  if (reorder < 0) return PictureOrder::kUnknown;
  return reorder == 0 ? PictureOrder::kAsDecoded : PictureOrder::kMayReorder;
}

}  // namespace

PictureOrder SequencePictureOrder(bool hevc, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return PictureOrder::kUnknown;
  return hevc ? H265Order(data, length) : H264Order(data, length);
}

}  // namespace qv::hwd
