// Sequence and picture parameter sets: parsing with the decoder's refusals,
// the stores of the frame contexts and of the probe, scaling lists and the
// dequantisation factors derived from them.
#ifndef QV_CODECS_H264DEC_PARAM_SETS_H_
#define QV_CODECS_H264DEC_PARAM_SETS_H_

#include <cstdint>

#include "bitstream.h"
#include "h264d_types.h"

// Largest accepted sizes: every product of sizes then fits 32 bits.
constexpr int32_t kMaxWidthMbs = 2048;
constexpr int32_t kMaxHeightMapUnits = 1024;

int32_t H264D_parse_sps(void* reader, const H264D_BS_OPS* ops, H264D_SPS* sps);

// In-stream SPS: the coded size must equal the decoder's.
int32_t H264D_process_sps_nalu(void* reader, const H264D_BS_OPS* ops, H264D_PARAM_SETS* store,
                               int32_t width, int32_t height);
// AVC_DecodeParamSet: stored without the size check.
int32_t H264D_IP_ParseSPSNalu(void* reader, const H264D_BS_OPS* ops, H264D_PARAM_SETS* store);
// AVC_InterpretSPS: the probe store of 8 sets.
int32_t H264D_IP_ParseSPSNaluPre(void* reader, const H264D_BS_OPS* ops, H264D_PROBE_SETS* store);

int32_t H264D_process_pps_nalu(void* reader, const H264D_BS_OPS* ops, H264D_PARAM_SETS* store);
int32_t H264D_process_pps_nalu_pre(void* reader, const H264D_BS_OPS* ops, H264D_PROBE_SETS* store);

const H264D_SPS* H264D_find_sps(const H264D_SPS* array, int32_t count, int32_t id);
const H264D_PPS* H264D_find_pps(const H264D_PPS* array, int32_t count, int32_t id);

// Frame height in pixels that an SPS codes.
inline int32_t H264D_SpsFrameHeight(const H264D_SPS& sps) {
  return sps.height_map_units * 16 * (sps.frame_mbs_only_flag ? 1 : 2);
}

#endif  // QV_CODECS_H264DEC_PARAM_SETS_H_
