/*
 * Places the entropy decoder's contexts in memory the caller supplies and, at each slice start,
 * points the shared call table at CAVLC or CABAC. Create must run first and leaves a usable CAVLC
 * setup; Init then selects the coder for the slice, and parsing goes through the table with cur as
 * its context.
 */
#include "ecd.h"

#include <new>

#include "bitstream.h"

int32_t H264D_ECD_GetMemSize(uint64_t* status, uint64_t* work) {
  if (status == nullptr || work == nullptr) return H264D_ERR_NULL;
  *status = 192 + ((sizeof(H264D_CABAC_CTX) + 63) & ~size_t{63}) + 64;
  *work = 0;
  return H264D_OK;
}

int32_t H264D_ECD_Create(void* status_memory, void* work_memory, H264D_ECD_CTX** handle) {
  if (status_memory == nullptr || handle == nullptr) return H264D_ERR_MEM;
  (void)work_memory;
  auto* base = static_cast<uint8_t*>(status_memory);
  // The caller's block must be 64-byte aligned: 192 is three times 64, so the CABAC context keeps
  // the alignment its states array demands.
  auto* ecd = new (base) H264D_ECD_CTX();
  ecd->cabac = new (base + 192) H264D_CABAC_CTX();
  ecd->cavlc = new (base + 192 + ((sizeof(H264D_CABAC_CTX) + 63) & ~size_t{63})) H264D_CAVLC_CTX();
  ecd->cur = ecd->cavlc;
  H264D_CAVLC_FillTable(ecd);
  *handle = ecd;
  return H264D_OK;
}

void H264D_ECD_InitFunc(int32_t cpu_features, H264D_ECD_CTX* ecd) {
  // One bounded decision routine serves every processor.
  (void)cpu_features;
  (void)ecd;
}

int32_t H264D_ECD_Init(H264D_ECD_CTX* ecd, H264D_BITSTREAM* bs, int32_t slice_type,
                       int32_t slice_qp, int32_t cabac_init_idc, int32_t entropy_coding_mode_flag,
                       int32_t field) {
  if (entropy_coding_mode_flag) {
    // cur and the function table have to change together, because the entries receive cur as an
    // untyped pointer.
    ecd->cur = ecd->cabac;
    ecd->cabac->field = field;
    H264D_CABAC_Init(ecd->cabac, bs, slice_type, slice_qp, cabac_init_idc);
    H264D_CABAC_FillTable(ecd);
    ecd->cabac_mode = 1;
  } else {
    ecd->cur = ecd->cavlc;
    H264D_CAVLC_Init(ecd->cavlc, bs);
    H264D_CAVLC_FillTable(ecd);
    ecd->cabac_mode = 0;
  }
  return H264D_OK;
}
