// Video, sequence and picture parameter sets: parsing into the store of a
// frame context, the derived tile and scan tables, and the probes of
// HEVCDEC_InterpretSPS / HEVCDEC_InterpretPPS.
#ifndef QV_CODECS_H265DEC_PARAM_SETS_H_
#define QV_CODECS_H265DEC_PARAM_SETS_H_

#include <cstdint>

#include "bitstream.h"
#include "h265d_types.h"

// The picture the decoder was created for: SPS sizes must match it, and the
// PPS tables are sized for it.
struct H265D_PIC_LIMITS {
  int32_t width, height, log2_ctb;
  int32_t max_ctbs;  // entries of each PPS table (smallest CTB size of the picture)
  int32_t max_tiles;
};

const H265D_VPS* H265D_find_vps(const H265D_VPS* first, uint32_t count, uint32_t id);
const H265D_SPS* H265D_find_sps(const H265D_SPS* first, uint32_t count, uint32_t id);
const H265D_PPS* H265D_find_pps(const H265D_PPS* first, uint32_t count, uint32_t id);

int32_t H265D_process_vps_nalu(H265D_Reader* r, H265D_PARAM_STORE* store);
// limits may be null: the SPS is then not checked against a created decoder.
int32_t H265D_process_sps_nalu(H265D_Reader* r, H265D_PARAM_STORE* store,
                               const H265D_PIC_LIMITS* limits);
int32_t H265D_process_pps_nalu(H265D_Reader* r, H265D_PARAM_STORE* store,
                               const H265D_PIC_LIMITS* limits);

int32_t H265D_parse_sps(H265D_Reader* r, H265D_SPS* sps);
int32_t H265D_parse_sps_pre(H265D_Reader* r, H265D_SPS_SUMMARY* sum);
int32_t H265D_decode_short_term_rps(const H265D_SPS* sps, uint32_t* max_delta_pocs,
                                    H265D_ST_RPS* out, int32_t idx, H265D_Reader* r,
                                    bool slice_header);
int32_t H265D_scaling_list_data(H265D_SCALING_LIST* sl, H265D_Reader* r);
void H265D_set_default_scaling_list_data(H265D_SCALING_LIST* sl);
// Reads the PPS up to its tiles: num_tile_columns (1 without tiles).
int32_t H265D_IP_ParsePPS(H265D_Reader* r, int32_t* tile_columns);
// Copies a PPS with the contents of its derived tables into dst's own tables.
void H265D_memcpy_pps(H265D_PPS* dst, const H265D_PPS* src);
// Memory of one PPS slot's derived tables.
uint64_t H265D_PPS_TableBytes(const H265D_PIC_LIMITS& l);
void H265D_PPS_PlaceTables(H265D_PPS* pps, uint8_t* mem, const H265D_PIC_LIMITS& l);

// Up-right diagonal scan of a 4x4 and an 8x8 grid: x in the low nibble.
extern const uint8_t H265D_DIAG4[16];
extern const uint8_t H265D_DIAG8[64];

#endif  // QV_CODECS_H265DEC_PARAM_SETS_H_
