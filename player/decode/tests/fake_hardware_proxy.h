// A hardware video proxy that decodes nothing, reports itself as hardware
// and, when asked, falls back to software during the Nth frame it is given:
// what the decoder module's input pin sees of a hardware proxy, without a
// platform decoder behind.
#ifndef QV_PLAYER_DECODE_TESTS_FAKE_HARDWARE_PROXY_H_
#define QV_PLAYER_DECODE_TESTS_FAKE_HARDWARE_PROXY_H_

#include "decoder_module_impl.h"
#include "idecoder.h"

namespace decode_test {

// The frame (counted from 1) during which every fake proxy asks for software; 0 never.
inline int g_fake_fallback_at = 0;
// Whether the fake tells the module that each frame was decoded as soon as it is given, as a
// hardware path that keeps up does (it hands on no picture all the same).
inline bool g_fake_decodes = false;

class FakeHardware : public IDecoder {
 public:
  explicit FakeHardware(CDecoder* m) : module_(m) {}
  int DecodeFrame(uint8_t*, uint32_t, void* para) override {
    if (++frames_ == g_fake_fallback_at) DecoderSwitchEngine(module_, 0);
    if (para != nullptr && static_cast<const VIDEO_DEC_PARA*>(para)->nFrameType == 0x1001) {
      ++group_, index_ = 0;
    }
    if (g_fake_decodes) DecoderNoteHardwareFrame(module_, group_, index_, true);
    ++index_;
    return MP_NOERROR;
  }
  int SetDecodeType(uint32_t) override { return 0; }
  int RegisterDecodeCB(MP_DECODE_CB, void*) override { return 0; }
  int ResetDecode() override { return 0; }
  int DecodeFrame(_MP_DATA_*, _MP_DATA_*) override { return MP_E_SUPPORT; }
  int SendOut() override { return MP_E_SUPPORT; }
  int DecodeInputFrame(_MP_DATA_*) override { return MP_E_SUPPORT; }
  int DecodeOutputFrame(_MP_DATA_*) override { return MP_E_SUPPORT; }
  int ResetModual() override { return 0; }
  int SetAimFrameTime(int, uint32_t, int) override { return MP_E_SUPPORT; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int ReturnSurface(void*, int) override { return 0; }
  int SetPlaySpeed(int) override { return 0; }
  int StopFlag(int) override { return 0; }
  int GetDataInDecode(int*) override { return 0; }
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB, void*) override { return 0; }
  int GetDecoderType() override { return 1; }
  int SetHardwareDecoder() override { return 0; }

 private:
  CDecoder* module_;
  int frames_ = 0;
  uint32_t group_ = 0, index_ = 0;
};

inline IDecoder* MakeFake(CDecoder* m, int, uint32_t, int) { return new FakeHardware(m); }

}  // namespace decode_test

#endif  // QV_PLAYER_DECODE_TESTS_FAKE_HARDWARE_PROXY_H_
