// Decoded picture buffer: slots, reference picture sets, reference lists,
// release of unreferenced pictures and picture output.
#ifndef QV_CODECS_H265DEC_DPB_H_
#define QV_CODECS_H265DEC_DPB_H_

#include <cstdint>

#include "decoder.h"

class H265D_MemCarver;

// Lays the DPB out in the status block (or measures it).
int32_t H265D_DPB_Layout(H265D_MemCarver* m, int32_t width, int32_t height, int32_t log2_ctb,
                         int32_t n, int32_t external, int32_t conceal_level, H265D_DPB** out);
int32_t H265D_DPB_GetCurrFrame(H265D_DPB* dpb, int32_t poc, int32_t seq, int32_t output_flag,
                               H265D_PIC** out);
int32_t H265D_DPB_RefPicSetsInit(H265D_DPB* dpb, H265D_SLICE_STATE* sh, H265D_PIC* cur,
                                 int32_t poc);
int32_t H265D_DPB_GetRefPicSets(H265D_DPB* dpb, H265D_SLICE_STATE* sh, H265D_PIC* cur);
// The same lists built into `lists`.
int32_t H265D_DPB_BuildRefLists(const H265D_SLICE_STATE* sh, H265D_REF_LIST lists[2]);
// Frees the pictures the current picture's sets no longer name and lists
// their luma planes in the output record.
void H265D_DPB_ReleaseUnrefFrame(H265D_DPB* dpb, const H265D_SLICE_STATE* sh, H265D_PIC* cur,
                                 int32_t poc, ZQAH265D_PROC_OUTPUT* out);
// Frees every picture (end of sequence with a new coded video sequence).
void H265D_DPB_FreeSlot(H265D_PIC* pic);
void H265D_IMG_get_display_frame(const H265D_PIC* pic, int32_t width, int32_t height, int32_t poc,
                                 int32_t external, ZQAH265D_PROC_OUTPUT* out);

#endif  // QV_CODECS_H265DEC_DPB_H_
