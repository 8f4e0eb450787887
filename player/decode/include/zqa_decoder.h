// The audio proxy: turns each audio frame into 16-bit PCM through the audio
// decoder manager (ZQ_ADEC_*), or copies PCM as it is, describes the block
// in a wave-format record, offers it to the decoded-frame callback and hands
// it to the renderer. A block the renderer could not take stays and is sent
// again by the next call without input.
#ifndef QV_PLAYER_DECODE_ZQA_DECODER_H_
#define QV_PLAYER_DECODE_ZQA_DECODER_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "idecoder.h"
#include "zq_osal.h"

// The record that travels with a PCM block to the renderer.
typedef struct _MP_WAVE_FORMAT_ {
  uint16_t wFormatTag;  // 1: PCM
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t nDataLength;  // bytes (the whole length goes with the block)
  uint64_t nTimeStamp;   // ms
} MP_WAVE_FORMAT;

class CZQADecoder : public IDecoder {
 public:
  CZQADecoder(CDecoder* module, int stream, uint32_t codec, int port);
  ~CZQADecoder() override;

  int DecodeFrame(uint8_t* data, uint32_t length, void* para) override;
  int SetDecodeType(uint32_t word) override {
    flags_ = word;
    return MP_NOERROR;
  }
  int RegisterDecodeCB(MP_DECODE_CB callback, void* user) override;
  int ResetDecode() override;
  int DecodeFrame(_MP_DATA_*, _MP_DATA_*) override { return MP_E_SUPPORT; }
  int SendOut() override { return MP_E_SUPPORT; }
  int DecodeInputFrame(_MP_DATA_*) override { return MP_E_SUPPORT; }
  int DecodeOutputFrame(_MP_DATA_*) override { return MP_E_SUPPORT; }
  int ResetModual() override;
  int SetAimFrameTime(int, uint32_t, int) override { return MP_E_SUPPORT; }
  int SetDecodeEngine(uint32_t) override { return MP_E_SUPPORT; }
  int ReturnSurface(void*, int) override { return MP_E_SUPPORT; }
  int SetPlaySpeed(int) override { return MP_E_SUPPORT; }
  int StopFlag(int) override { return MP_E_SUPPORT; }
  int GetTimePerFrame(uint32_t* out) override;
  int GetDataInDecode(int*) override { return MP_E_SUPPORT; }
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) override;
  int GetCodeInfor(_MP_FRAME_INFO_* info) override;
  int GetDecoderType() override { return MP_E_SUPPORT; }
  int GetErrTimes() override { return MP_E_SUPPORT; }
  int SetNeedSecondIFrame() override { return MP_NOERROR; }
  int SwitchSoftDecode() override { return MP_NOERROR; }
  int SwitchToWriteData(int flag, int kind) override {
    dump_flag_ = flag;
    dump_kind_ = kind;
    return MP_NOERROR;
  }

  const MP_WAVE_FORMAT& wave() const { return wave_; }
  uint32_t block_ms() const { return block_ms_; }

 private:
  void Close();
  int Initialise();
  int Decode(uint8_t* data, uint32_t length);
  bool Grow(uint32_t n);
  void Report(uint32_t code);

  CDecoder* module_;
  int stream_;
  uint32_t codec_;
  int port_;
  uint32_t flags_ = 4;
  uint32_t channels_ = 1;
  int need_init_ = 1;
  int pin_connected_ = 0;
  void* adec_ = nullptr;
  uint8_t* block_ = nullptr;
  uint32_t block_capacity_ = 0;
  uint32_t block_length_ = 0;
  MP_DECODE_CB decode_cb_ = nullptr;
  void* decode_user_ = nullptr;
  MP_WAVE_FORMAT wave_ = {};
  AUDIO_DEC_PARA last_ = {};
  ZQ_MUTEX callback_lock_;
  uint32_t decoded_rate_ = 0;
  std::atomic<uint32_t> block_ms_{0};  // read by the port's callers while the read thread decodes
  int dump_flag_ = 0, dump_kind_ = 0;
  FILE* encoded_dump_ = nullptr;
  FILE* pcm_dump_ = nullptr;
  MP_RUNTIME_INFO_CB runtime_cb_ = nullptr;
  void* runtime_user_ = nullptr;
};

#endif  // QV_PLAYER_DECODE_ZQA_DECODER_H_
