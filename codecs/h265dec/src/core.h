// Core decoder internals shared by the core interface, the HEVCDEC_* layer
// and the tests: NAL-unit dispatch, the access-unit driver and the clock.
#ifndef QV_CODECS_H265DEC_CORE_H_
#define QV_CODECS_H265DEC_CORE_H_

#include <cstdint>

#include "decoder.h"

// One NAL unit (start code included) of an access unit: VPS, SPS and PPS go
// to the frame context's store, slices are decoded; 1 or an error code.
int32_t H265D_process_nalu(H265D_FRAME_CTX* f, uint8_t* nalu, int32_t len);
// The single-threaded access-unit driver: 1, 0x80000005, 0x80000007 or an
// error code.
int32_t H265D_process_nalus(H265D_FRAME_CTX* f, ZQAH265D_PROC_INPUT* in, ZQAH265D_PROC_OUTPUT* out);
// The access-unit driver of a frame worker: as the single-threaded one, but
// the picture stays in the picture buffer until the worker's turn to
// release (a failed one too).
int32_t H265D_process_nalus_mt(H265D_FRAME_CTX* f, ZQAH265D_PROC_INPUT* in,
                               ZQAH265D_PROC_OUTPUT* out);
// Completes the caller's record from the output record and calls the
// post-decode callback with the status.
void H265D_process_callback(H265D_FRAME_CTX* f, int32_t status);
// The sequence state of the frame context into its carry record (at set-up).
void H265D_SaveCarry(H265D_FRAME_CTX* f);
// Parameter sets of data into the first frame context's store over the EBSP
// reader (the data is not modified); 1 or the first failing unit's code.
int32_t H265D_DecodeParamSets(H265D_DECODER* d, const uint8_t* data, int32_t len,
                              int32_t* last_extra_bits);
// One VPS, SPS or PPS unit into the first frame context's store (other
// units are skipped).
int32_t H265D_DecodeParamSetUnit(H265D_DECODER* d, H265D_Reader* r, const H265D_NALU_HEADER& h,
                                 int32_t* last_extra_bits);
// Calls fn(reader, header) for each NAL unit of the data over the EBSP
// reader (the data is not modified); stops at the first result other than 1
// and returns it.
template <typename Fn>
int32_t H265D_WalkNalus(const uint8_t* data, int32_t len, Fn fn) {
  const uint8_t* p = data;
  int32_t left = len;
  while (left > 0) {
    const uint8_t* nalu = nullptr;
    int32_t nlen = 0;
    if (H265D_get_nalu(p, left, &nalu, &nlen) != H265D_OK) break;
    const int32_t consumed = static_cast<int32_t>(nalu - p) + nlen;
    p += consumed;
    left -= consumed;
    const uint8_t* q = nalu;
    int32_t n = nlen;
    H265D_NALU_HEADER h;
    if (H265D_process_nalu_header(&q, &n, &h) != H265D_OK) continue;
    H265D_READER_OPS ops;
    H265D_EBSP_READER rd;
    H265D_PARAMSETS_InitEBSP(&ops, &rd, q, n);
    H265D_Reader reader{&ops, &rd};
    const int32_t r = fn(&reader, h);
    if (r != H265D_OK) return r;
  }
  return H265D_OK;
}

// Monotonic microseconds.
int64_t H265D_TIME_get_usec();

#endif  // QV_CODECS_H265DEC_CORE_H_
