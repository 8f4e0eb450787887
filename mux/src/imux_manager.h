// The handle behind IMUX_*: eight slots of (stream id, muxer), the current
// muxer chosen by the last InputData, the stored key and the settings that
// reach muxers created afterwards.
#ifndef QV_MUX_SRC_IMUX_MANAGER_H_
#define QV_MUX_SRC_IMUX_MANAGER_H_

#include <stdint.h>

#include <memory>

#include "base_interface.h"
#include "imux_api.h"

class CIMuxManager {
 public:
  static constexpr int kSlots = 8;
  static constexpr uint32_t kKeyBuffer = 32;
  using Factory = uint32_t (*)(uint32_t target_type, IBaseInterface** muxer);

  explicit CIMuxManager(Factory factory = MxCreateMuxer) : factory_(factory) {}
  ~CIMuxManager();

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);
  IBaseInterface* current() const { return current_; }
  uint32_t SetStreamEnd();
  uint32_t SetEncryptKey(const uint8_t* key, uint32_t length);
  void EnableCapacity(int32_t code) { capability_ = code; }
  void RegisterDetailCallBack(MX_DETAIL_CALLBACK callback, void* user) {
    detail_callback_ = callback;
    detail_user_ = user;
  }
  void SetFMP4Para(const uint32_t para[2]) {
    fmp4_.segment_index = para[0];
    fmp4_.fragment_rule = para[1];
  }

 private:
  struct Slot {
    uint32_t stream_id = 0;
    std::unique_ptr<IBaseInterface> muxer;
  };

  uint32_t GetMuxer(uint32_t stream_id, uint32_t target_type);
  void WipeKey();

  Factory factory_;
  IBaseInterface* current_ = nullptr;
  Slot slots_[kSlots];
  uint8_t* key_ = nullptr;  // kKeyBuffer bytes once a key was set
  uint32_t key_length_ = 0;
  int32_t capability_ = 0;
  MX_DETAIL_CALLBACK detail_callback_ = nullptr;
  void* detail_user_ = nullptr;
  MX_FMP4_PACK_PARA fmp4_{};
};

#endif  // QV_MUX_SRC_IMUX_MANAGER_H_
