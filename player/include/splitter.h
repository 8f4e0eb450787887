// The splitter module: between the source and the decoder. For each stream
// index it owns one demultiplexer proxy, made when the source connects a pin
// with a system format; the proxy feeds the demux handle (DIZA_*) the bytes
// the source offers, takes one frame at a time out of it, fills the
// player's frame parameters and sends the frame through the output pins (0
// video, 1 audio, 2 private data) to the next module, reporting encryption,
// watermark, addition-data, video-frame and run-time events on the way.
// Settings made before a proxy exists are remembered and handed to it.
#ifndef QV_PLAYER_SPLITTER_H_
#define QV_PLAYER_SPLITTER_H_

#include <stdint.h>

#include "base_module.h"
#include "mp_manager_link.h"
#include "mp_types.h"

class CSplitter;

// The pre-record muxing of one stream, fed every frame the splitter takes
// out while pre-recording is wanted. Made by the factory the pre-record
// library installs; without one the splitter records nothing.
class IPreRecordMux {
 public:
  virtual ~IPreRecordMux() = default;
  virtual int InputDataToList(uint32_t codec, uint8_t* data, uint32_t length, void* para,
                              int flag) = 0;
  virtual int SetPreRecordFlag(int kind, int mode, int on, _MP_MEDIA_INFO_* info) = 0;
  virtual int RegPreRecordCB(MP_PRERECORD_CB callback, void* user) = 0;
  virtual int SetPreRecordType(int type) = 0;
};
typedef IPreRecordMux* (*MPPreRecordFactory)(void* play_handle, int port);
void MPSetPreRecordFactory(MPPreRecordFactory factory);
MPPreRecordFactory MPGetPreRecordFactory();

// The interface of the demultiplexer proxy.
class ISplitter {
 public:
  virtual ~ISplitter() = default;
  // The byte path: one frame per call; `left` receives the bytes of the
  // block not consumed.
  virtual int SplitData(uint8_t* data, uint32_t length, uint32_t* left) = 0;
  virtual int SetSkipType(int kind, int on) = 0;
  virtual int ResetSplit() = 0;
  virtual int SetDcryptKey(_MP_DECRYPT_KEY_ key) = 0;
  // The record path of positioning and stepping.
  virtual int SplitData(_MP_DATA_* in, _MP_DATA_* out) = 0;
  virtual int ResetModual() = 0;
  virtual int ResetBaseTimeNum() = 0;
  virtual int OutputFrameData() = 0;
  virtual int RegisterDecryptCallBack(MP_WATERMARK_CB callback, void* user) = 0;
  virtual int RegisterEncryptTypeCallBack(int mode, MP_ENCRYPT_TYPE_CB callback, void* user) = 0;
  virtual int OutPutLastFrame() = 0;
  virtual int InputDataToList() = 0;
  virtual int SetPreRecordFlag(int on, _MP_MEDIA_INFO_* info) = 0;
  virtual int RegisterPreRecordCallBack(MP_PRERECORD_CB callback, void* user, int type) = 0;
  virtual int RegisterAdditionDataCallBack(uint32_t type, MP_ADDITION_DATA_CB callback,
                                           void* user) = 0;
  virtual int SetAimFrameTime(uint32_t value, uint32_t b, uint32_t c) = 0;
  virtual int ResetSPFirstIFrameNum() = 0;
  // Positioning moved the stream to a key frame that is the file's frame
  // `number`: a demultiplexer that counts frames itself numbers on from it.
  virtual int SetKeyFrameNum(uint32_t) { return MP_E_SUPPORT; }
  virtual int SetPreRecordType(int type) = 0;
  virtual int SetStreamMode(int mode) = 0;
  virtual int GetMpOffset(uint32_t frame, uint64_t* offset) = 0;
  virtual int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) = 0;
  virtual int SetAbsTimeFlag(int on) = 0;
  virtual int SetDemuxParam(uint32_t value) = 0;
  virtual int SwitchToWriteData(int on, int value) = 0;
  virtual int SetRTPSessionInfo(const _RTP_SESSION_IF_* session, int word,
                                const uint8_t* media_info_ex) = 0;
  virtual int SetTargetStreamPID(uint32_t id) = 0;
  virtual int RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user) = 0;
};

class CSplitterInput : public CBaseInput {
 public:
  explicit CSplitterInput(CSplitter* owner) : m_pOwner(owner) {}
  // `extra` is the u32 that receives the bytes of the block not consumed.
  // 0x80000008 for null data; 0x80000005 without a proxy for the pin's
  // system format or without `extra`; else the proxy's split status.
  int InputData(uint8_t* data, uint32_t length, void* extra) override;

 private:
  CSplitter* m_pOwner;
};

class CSplitterOutput : public CBaseOutput {
 public:
  explicit CSplitterOutput(CSplitter* owner) : m_pOwner(owner) {}
  int OutputData(uint8_t* data, uint32_t length, void* extra) override {
    return PassOn(data, length, extra);
  }

 private:
  CSplitter* m_pOwner;
};

class CSplitter : public CBaseModule {
 public:
  // Key text kept for a proxy made later (bytes, the declared length).
  static constexpr size_t kPendingKeySize = 256;

  CSplitter(CMPManager* manager, int port);
  ~CSplitter() override;

  CBaseInput* GetInput(int index) override;
  CBaseOutput* GetOutput(int index) override;

  // The proxy of a stream index for a system format: made on first use,
  // remade when the format changes; null for an index above 2 or a format
  // the splitter does not split (raw elementary streams, ASF, FLV).
  ISplitter* GetProxy(uint32_t system_format, int index);
  ISplitter* GetProxyOf(int index) const {
    return index >= 0 && index < MP_STREAM_COUNT ? m_pProxy[index] : nullptr;
  }
  int Close();

  int RegisterDecryptCallBack(MP_WATERMARK_CB callback, void* user, int index);
  int RegisterEncryptTypeCB(int mode, MP_ENCRYPT_TYPE_CB callback, void* user, int index);
  int RegisterAdditionDataCB(uint32_t type, MP_ADDITION_DATA_CB callback, void* user, int index);
  int SetAimFrameTime(uint32_t value, uint32_t b, uint32_t c, int index);
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int index);
  int RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user, int index);
  int SetStreamMode(int mode);
  int SetAbsTimeFlag(int on);
  int SetDemuxParam(DemuxParam* param);
  int SwitchToWriteData(int on, int value);
  int SetTargetStreamPID(uint32_t id);
  int SetRTPSessionInfo(const _RTP_SESSION_IF_* session, int word, const uint8_t* media_info_ex);
  int InputDataToList();
  int SetPreRecordFlag(int on, _MP_MEDIA_INFO_* info);
  int GetMpOffset(uint32_t frame, uint64_t* offset);
  int ResetSPFirstIFrameNum();
  int SetKeyFrameNum(uint32_t number);
  int RegisterPreRecordCB(MP_PRERECORD_CB callback, void* user, int index, int type);
  int SetPrRecordType(int type, int index);
  // With a proxy its answer; without one the key is kept for later when its
  // length is 8..256 bits and the text is not null, else 0x80000008.
  int SetDecryptKey(_MP_DECRYPT_KEY_ key, int index);
  int SetSkipType(int kind, int on);
  int ResetSplit();
  int SplitData(_MP_DATA_* in, _MP_DATA_* out, int index);
  int ResetModule(int index);
  int ResetBaseTimeNum();
  int OutPutLastFrame();
  int OutputFrameData();
  void* GetPlayHandle() const { return m_pManager; }
  int GetPort() const { return m_nPort; }

 private:
  void ForgetPendingKey();

  int m_nSkipFlags = 0;
  int m_nSkipKind5 = 0;
  int m_bKeyPending = 0;
  uint32_t m_nKeyType = 0;
  uint32_t m_nKeyBits = 0;
  char m_szKey[kPendingKeySize] = {};
  int m_nPort;
  CMPManager* m_pManager;
  ISplitter* m_pProxy[MP_STREAM_COUNT] = {};
  uint32_t m_nProxyFormat[MP_STREAM_COUNT] = {};
  CSplitterInput* m_pInput[MP_STREAM_COUNT] = {};
  CSplitterOutput* m_pOutput[MP_STREAM_COUNT] = {};
  MP_WATERMARK_CB m_pWatermarkCB[MP_STREAM_COUNT] = {};
  void* m_pWatermarkUser[MP_STREAM_COUNT] = {};
  MP_ENCRYPT_TYPE_CB m_pEncryptCB[MP_STREAM_COUNT] = {};
  void* m_pEncryptUser[MP_STREAM_COUNT] = {};
  int m_nEncryptMode[MP_STREAM_COUNT] = {};
  MP_ADDITION_DATA_CB m_pAdditionCB[MP_STREAM_COUNT] = {};
  void* m_pAdditionUser[MP_STREAM_COUNT] = {};
  uint32_t m_nAdditionType[MP_STREAM_COUNT] = {};
  uint32_t m_nAimFrameValue[MP_STREAM_COUNT] = {};
  int m_nStreamMode = -1;
  MP_RUNTIME_INFO_CB m_pRunTimeCB = nullptr;
  void* m_pRunTimeUser = nullptr;
  int m_bAbsTime = 0;
  DemuxParam m_stDemuxParam = {};
  int m_nWriteData = 0;
  int m_nWriteDataValue = 0;
  _RTP_SESSION_IF_* m_pSession = nullptr;  // made when one is given
  int m_nSessionWord = 0;
  uint8_t m_stMediaInfoEx[40] = {};
  uint32_t m_nTargetStreamId = 0;
  MP_VIDEO_FRAME_CB m_pVideoFrameCB = nullptr;
  void* m_pVideoFrameUser = nullptr;
};

#endif  // QV_PLAYER_SPLITTER_H_
