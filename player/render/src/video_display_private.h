// What the video display keeps of a stream's private data: the command and additional
// information records, the two lists of records waiting for their picture, the overlay
// switches it replays into new back ends, and its own copy of the records it forwards.
#ifndef QV_PLAYER_RENDER_VIDEO_DISPLAY_PRIVATE_H_
#define QV_PLAYER_RENDER_VIDEO_DISPLAY_PRIVATE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data_ctrl.h"
#include "intel_info.h"
#include "ldc_correct.h"

struct VideoPrivateState {
  static constexpr int kListNodes = 30;

  ~VideoPrivateState() {
    delete lists[0];
    delete lists[1];
    free(copy);
  }

  uint8_t command[16] = {};
  uint8_t additional[24] = {};
  CDataCtrl* lists[2] = {nullptr, nullptr};
  std::map<uint32_t, int> switches;
  uint32_t last_kind = 0;
  int last_value = 0;
  bool sub_on = false;
  uint32_t sub_kind = 0, sub_kinds = 0;
  std::string config;
  bool has_config = false;
  // The display's own copy of a record it forwards with the command record filled in: the
  // producer's record is never written.
  _INTEL_INFO* copy = nullptr;
  // The latest circle parameter block of the stream.
  std::vector<uint8_t> fisheye;
  // The lens correction, made by the first lens parameter block; received once one was taken.
  std::unique_ptr<CLDCCorrect> lens;
  bool lens_received = false;
};

#endif  // QV_PLAYER_RENDER_VIDEO_DISPLAY_PRIVATE_H_
