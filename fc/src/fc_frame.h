// What the conversion's stages hand each other: one frame record, and the
// marker that tells the API layer a callback of a handle is running on the
// current thread (a call on the same handle from there would wait forever
// for the slot that Stop holds, so the API refuses it instead).
#ifndef QV_FC_SRC_FC_FRAME_H_
#define QV_FC_SRC_FC_FRAME_H_

#include <stdint.h>

#include <mutex>

#include "fc_api.h"
#include "vudevu_extractor.h"
#include "vudevu_vdecode.h"

struct _FC_FRAME_INFO_ {
  VudevU::_PACKET_INFO_ stPacket;
  VudevU::_DECODEDDATA_INFO_ stDecoded;
};
static_assert(sizeof(_FC_FRAME_INFO_) == 184);

namespace fc {

// The handle whose callback the current thread is running, or null.
void* CallbackHandle();

class CallbackScope {
 public:
  explicit CallbackScope(void* handle);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  void* previous_;
};

// The caller's message callback as the threads share it.
struct MessageSink {
  FC_MsgCallBack callback = nullptr;
  void* user = nullptr;
  uint32_t mask = 0;
  std::recursive_mutex* mutex = nullptr;  // held around the call, except message 0x40
  void* handle = nullptr;

  bool Wants(uint32_t code) const { return callback != nullptr && (mask & code) != 0; }
  void Send(FC_MSGCB_INFO_STRU* info, bool locked = true) const;
};

// Codec families of the conversion (VudevU codes).
inline bool IsVideoCodec(uint32_t c) { return (c >= 1 && c <= 6) || c == 0x100; }
inline bool IsAudioCodec(uint32_t c) {
  switch (c) {
    case 0x1000:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7001:
    case 0x7110:
    case 0x7111:
    case 0x7221:
    case 0x7262:
      return true;
    default:
      return false;
  }
}

uint32_t MediaError(int result);

// The decoded-data type of a private frame handed on only for the overlay
// text it carries: the pull side reads it and does not mux it.
constexpr uint32_t kStreamTextFrame = 0x7E47;

// The 40-byte media header that describes these media (first video and
// first audio track).
void WriteMediaHeader(const FC_MEDIA_INFO_STRU& media, uint8_t* header);

// The video bit rate (kbit/s) that a picture of this many pixels gets when
// the target leaves it open.
uint32_t BitRateClass(uint32_t pixels);

// The size of the pictures a packet decodes to (its coded size less the
// parameter set's cropping, which the packet's extra words carry).
void DecodedSize(const VudevU::_VPACKET_INFO_& v, uint32_t codec, uint32_t* width,
                 uint32_t* height);

}  // namespace fc

#endif  // QV_FC_SRC_FC_FRAME_H_
