// Fragment groups (MFI) of a video frame, as the PS and RTP demuxers keep
// them: each group's bytes follow a 12-byte block header in the frame (the
// four MFI values, the group's length in big-endian written at its end,
// zeros); the frame's block-header indicator is the last MFI count.
#ifndef QV_DEMUX_SRC_DIZA_FRAGMENT_GROUPS_H_
#define QV_DEMUX_SRC_DIZA_FRAGMENT_GROUPS_H_

#include <stdint.h>

#include "diza_api.h"
#include "diza_frame_buffer.h"
#include "private_descriptors.h"

namespace qv::demux {

class DizaFragmentGroups {
 public:
  static constexpr uint32_t kBlockHeader = 12;

  // A new frame: no groups yet.
  void Reset() { *this = DizaFragmentGroups{}; }

  // Before a packet's bytes go into `frame`: opens a group at a group start.
  // DIZA_E_GROUP for a start inside an open group or an end outside one.
  int32_t BeforePacket(const VEK_DEMUX_MFI_INFO* m, DizaFrameBuffer* frame);
  // After the packet's bytes went in: closes the group at a group end.
  void AfterPacket(const VEK_DEMUX_MFI_INFO* m, DizaFrameBuffer* frame);
  // At the frame's end: a group it cuts keeps what arrived.
  void Close(DizaFrameBuffer* frame);

  // The block-header indicator of the frame: 0 without groups.
  uint32_t block_header() const { return used_ ? count_ : 0; }

 private:
  bool used_ = false;
  bool in_group_ = false;
  uint32_t at_ = 0;
  uint32_t count_ = 0;
};

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_FRAGMENT_GROUPS_H_
