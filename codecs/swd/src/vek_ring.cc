/*
 * Carries one frame's data between the handle's records and the decoder's. FillVekRecord readies a
 * ring entry before decoding, and CopyVekOutput later reads back what the record's pointers lead
 * to. Those pointers lead into the entry itself, so it must stay in place, and not be refilled,
 * until its picture is reported.
 */
#include "vek_ring.h"

namespace qv::swd {

void FillVekRecord(VekRingEntry* e, const _ZQ_VDEC_DECODE_PROC_INFO_STR_* in, bool conceal,
                   uint32_t map_length) {
  // block_map is left out of the reset, since rec borrows it below.
  e->rec = {};
  e->status = {};
  e->released = {};
  e->rec.luma = in->picture;
  e->rec.cb = PlaneCb(in->picture, in->picture_length);
  e->rec.cr = PlaneCr(in->picture, in->picture_length);
  e->rec.stream = in->stream;
  e->rec.stream_length = static_cast<int32_t>(in->stream_length);
  e->rec.status = &e->status;
  e->rec.released = &e->released;
  e->rec.conceal_map = conceal ? e->block_map : nullptr;
  e->rec.conceal_map_length = conceal ? map_length : 0;
}

void CopyVekOutput(const _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec, bool conceal,
                   uint32_t map_length, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out) {
  if (rec->released != nullptr) {
    const int32_t n = rec->released->count;
    // Clamped to what the output array holds: -1 gives 0, and 30 gives 25.
    out->released_count = n < 0 ? 0 : (n > kMaxReleased ? kMaxReleased : n);
    for (int i = 0; i < out->released_count; ++i) out->released[i] = rec->released->luma[i];
  }
  if (conceal) {
    out->block_map = rec->conceal_map;
    out->block_map_length = rec->conceal_map != nullptr ? map_length : 0;
    out->damaged_blocks = rec->concealed_mbs;
  }
}

int32_t OperateVekThreads(void** handle, int32_t operation, int32_t (*wait)(void*),
                          int32_t (*destroy)(void*)) {
  if (*handle == nullptr) return SWD_E_STATE;
  if (operation == kThreadsWaitIdle) {
    wait(*handle);
    return SWD_OK;
  }
  // Clearing the handle makes a later operation through it answer SWD_E_STATE instead of reaching
  // the destroyed decoder.
  if (operation == kThreadsDestroy) {
    destroy(*handle);
    *handle = nullptr;
    return SWD_OK;
  }
  return SWD_E_UNSUPPORTED;
}

}  // namespace qv::swd
