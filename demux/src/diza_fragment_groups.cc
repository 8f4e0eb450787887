/*
 * Wraps runs of packets within a video frame in length-prefixed blocks. The first packet of a run
 * reserves a header in the frame buffer, the caller appends packet bytes behind it, and the length
 * is filled in once the run or the frame ends.
 */
#include "diza_fragment_groups.h"

#include "byte_order.h"

namespace qv::demux {

int32_t DizaFragmentGroups::BeforePacket(const VEK_DEMUX_MFI_INFO* m, DizaFrameBuffer* frame) {
  if (m == nullptr || !m->present) return DIZA_OK;
  const bool start = m->flag_a != 0;
  if ((start && in_group_) || (m->flag_b != 0 && !start && !in_group_)) {
    in_group_ = false;
    return DIZA_E_GROUP;
  }
  used_ = true;
  count_ = m->count;
  if (!start) return DIZA_OK;
  const uint8_t header[kBlockHeader] = {
      static_cast<uint8_t>(m->kind), static_cast<uint8_t>(m->mode), static_cast<uint8_t>(m->index),
      static_cast<uint8_t>(m->count)};
  // An offset, not a pointer, because the buffer may move as it grows.
  at_ = frame->size();
  in_group_ = true;
  return frame->Append(header, sizeof(header)) ? DIZA_OK : DIZA_E_MEMORY;
}

void DizaFragmentGroups::AfterPacket(const VEK_DEMUX_MFI_INFO* m, DizaFrameBuffer* frame) {
  if (m != nullptr && m->present && m->flag_b != 0) Close(frame);
}

void DizaFragmentGroups::Close(DizaFrameBuffer* frame) {
  if (!in_group_) return;
  in_group_ = false;
  if (frame->size() < at_ + kBlockHeader) return;  // the frame was emptied meanwhile
  // The length leaves out the header: a group opened at 100 in a frame now 612 bytes long stores
  // 612 - 100 - 12 = 500.
  Put32(frame->data() + at_ + 4, frame->size() - at_ - kBlockHeader);
}

}  // namespace qv::demux
