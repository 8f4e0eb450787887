// The decoder proxy interface of the decoder module: one object per stream
// slot (software video, hardware video, audio, private data). An operation a
// proxy does not offer answers 0x80000004.
#ifndef QV_PLAYER_DECODE_IDECODER_H_
#define QV_PLAYER_DECODE_IDECODER_H_

#include <stdint.h>

#include "mp_modules.h"
#include "mp_types.h"

class IDecoder {
 public:
  virtual ~IDecoder() = default;
  // `para`: VIDEO_DEC_PARA for video, AUDIO_DEC_PARA for audio,
  // INTEL_DEC_PARA for private data. Null data with length 0 drains.
  virtual int DecodeFrame(uint8_t* data, uint32_t length, void* para) = 0;
  virtual int SetDecodeType(uint32_t word) = 0;
  virtual int RegisterDecodeCB(MP_DECODE_CB callback, void* user) = 0;
  virtual int ResetDecode() = 0;
  virtual int DecodeFrame(_MP_DATA_* in, _MP_DATA_* out) = 0;
  virtual int SendOut() = 0;
  virtual int DecodeInputFrame(_MP_DATA_* in) = 0;
  virtual int DecodeOutputFrame(_MP_DATA_* out) = 0;
  virtual int ResetModual() = 0;
  virtual int SetAimFrameTime(int kind, uint32_t time, int offset) = 0;
  virtual int SetDecodeEngine(uint32_t engine) = 0;
  virtual int ReturnSurface(void* buffer, int flag) = 0;
  virtual int PushRemainData() { return MP_E_SUPPORT; }
  virtual int SetPlaySpeed(int speed) = 0;
  virtual int StopFlag(int flag) = 0;
  virtual int GetTimePerFrame(uint32_t*) { return MP_E_SUPPORT; }
  virtual int GetDataInDecode(int* out) = 0;
  virtual int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) = 0;
  virtual int SetIFrameDecInterval(uint32_t) { return MP_E_SUPPORT; }
  virtual int GetCodeInfor(_MP_FRAME_INFO_*) { return MP_E_SUPPORT; }
  virtual int SetBufferValue(uint32_t) { return MP_E_SUPPORT; }
  virtual int SetDecodeThreadNumber(int) { return MP_E_SUPPORT; }
  virtual int GetDecoderType() { return MP_E_SUPPORT; }
  virtual int GetErrTimes() { return MP_E_SUPPORT; }
  virtual int SetNeedSecondIFrame() { return MP_E_SUPPORT; }
  virtual int SwitchSoftDecode() { return MP_E_SUPPORT; }
  virtual int SetHDecodeType(int) { return MP_E_SUPPORT; }
  virtual int ReleaseHDecode() { return MP_E_SUPPORT; }
  virtual int SwitchSoftOn() { return MP_E_SUPPORT; }
  virtual int SwitchHardOn() { return MP_E_SUPPORT; }
  virtual int SetDecStreamMode(int) { return MP_E_SUPPORT; }
  virtual int GetSystemTime(_MP_SYSTEM_TIME_&) { return MP_E_SUPPORT; }
  virtual int SurfaceChanged(void*, int) { return MP_E_SUPPORT; }
  virtual int DoBackPlay(int) { return MP_E_SUPPORT; }
  virtual int NotifyUseBacSample(int) { return MP_E_SUPPORT; }
  virtual int SetDecodeERC(int) { return MP_E_SUPPORT; }
  virtual int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB, void*, int) { return MP_E_SUPPORT; }
  virtual int SwitchToWriteData(int, int) { return MP_E_SUPPORT; }
  virtual int SetResetHardDecodeFlag(bool) { return MP_E_SUPPORT; }
  virtual int SetCheckMultiSliceFlag(bool) { return MP_E_SUPPORT; }
  virtual int SetMaxHDSize(int, int) { return MP_E_SUPPORT; }
  virtual int SetAVCExtendSPSFlag(int) { return MP_E_SUPPORT; }
  virtual int SetHardwareDecoder() { return MP_E_SUPPORT; }
  virtual void OnHDTextureIDChange(uint32_t) {}
};

// The hardware video proxy is made by a factory the platform installs (none
// by default: hardware decoding is then refused and software decodes).
typedef IDecoder* (*HardwareDecoderFactory)(CDecoder* module, int stream, uint32_t codec, int port);
void SetHardwareDecoderFactory(HardwareDecoderFactory factory);
// The operating-system major version that hardware decoding is judged by
// (H.264 needs 8, H.265 11), read from the device at every call.
int DecodeSystemVersion();

#endif  // QV_PLAYER_DECODE_IDECODER_H_
