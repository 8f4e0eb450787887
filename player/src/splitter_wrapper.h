// The demultiplexer proxy of one stream index: one DIZA_* handle, the
// current frame's parameter records, the reports and the sending of each
// frame through the splitter's output pins.
#ifndef QV_PLAYER_SRC_SPLITTER_WRAPPER_H_
#define QV_PLAYER_SRC_SPLITTER_WRAPPER_H_

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <utility>
#include <vector>

#include "diza_api.h"
#include "mp_types.h"
#include "splitter.h"
#include "zq_osal.h"

class SplitterWrapper : public ISplitter {
 public:
  static constexpr uint32_t kMaxReferenceFrame = 4194304;
  static constexpr size_t kDumpPathSize = 200;
  static constexpr size_t kKeySize = 32;

  // Kinds of the last frame taken out.
  enum { kNone = 0, kVideo = 2, kAudio = 3, kPrivate = 4 };

  SplitterWrapper(CSplitter* owner, int stream, uint32_t system_format, int port);
  ~SplitterWrapper() override;
  SplitterWrapper(const SplitterWrapper&) = delete;
  SplitterWrapper& operator=(const SplitterWrapper&) = delete;

  int SplitData(uint8_t* data, uint32_t length, uint32_t* left) override;
  int SetSkipType(int kind, int on) override;
  int ResetSplit() override;
  int SetDcryptKey(_MP_DECRYPT_KEY_ key) override;
  int SplitData(_MP_DATA_* in, _MP_DATA_* out) override;
  int ResetModual() override;
  int ResetBaseTimeNum() override;
  int OutputFrameData() override;
  int RegisterDecryptCallBack(MP_WATERMARK_CB callback, void* user) override;
  int RegisterEncryptTypeCallBack(int mode, MP_ENCRYPT_TYPE_CB callback, void* user) override;
  int OutPutLastFrame() override;
  int InputDataToList() override;
  int SetPreRecordFlag(int on, _MP_MEDIA_INFO_* info) override;
  int RegisterPreRecordCallBack(MP_PRERECORD_CB callback, void* user, int type) override;
  int RegisterAdditionDataCallBack(uint32_t type, MP_ADDITION_DATA_CB callback,
                                   void* user) override;
  int SetAimFrameTime(uint32_t value, uint32_t b, uint32_t c) override;
  int ResetSPFirstIFrameNum() override;
  int SetKeyFrameNum(uint32_t number) override;
  int SetPreRecordType(int type) override;
  int SetStreamMode(int mode) override;
  int GetMpOffset(uint32_t frame, uint64_t* offset) override;
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) override;
  int SetAbsTimeFlag(int on) override;
  int SetDemuxParam(uint32_t value) override;
  int SwitchToWriteData(int on, int value) override;
  int SetRTPSessionInfo(const _RTP_SESSION_IF_* session, int word,
                        const uint8_t* media_info_ex) override;
  int SetTargetStreamPID(uint32_t id) override;
  int RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user) override;

  // Takes a frame record out of the handle as the current frame: fills its
  // parameters and makes the reports. 0, 0x80000016 for another stream of a
  // filtered TS, 0x80000008 for a code the splitter does not route.
  int ProcessFrame(_DIZA_FRMAE_INFO* frame);

  // What the tests look at.
  uint32_t system_format() const { return m_nSystemFormat; }
  uint32_t output_type() const { return m_nDemuxOutputType; }
  bool key_set() const { return m_bKeySet != 0; }
  const uint8_t* key() const { return m_szKey; }
  void* handle() const { return m_hDemux; }
  const VIDEO_DEC_PARA& video_para() const { return m_stVideoPara; }
  const AUDIO_DEC_PARA& audio_para() const { return m_stAudioPara; }
  const INTEL_DEC_PARA& intel_para() const { return m_stIntelPara; }
  uint32_t frame_codec() const { return m_nFrameCodec; }

 private:
  void Close();
  void ResetMembers();
  bool IsFileFormat() const { return m_nSystemFormat == 5 || m_nSystemFormat == 7; }
  int CreateDemux(const char* path);
  void RunTimeReport(uint32_t code);
  void FillVideoPara(const _DIZA_FRMAE_INFO& frame);
  void ReadSessionParameterSets(uint32_t codec);
  void UseSessionParameterSets(uint32_t codec);
  void FillAudioPara(const _DIZA_FRMAE_INFO& frame);
  void EncryptTypeCBImpl(bool video, uint32_t type);
  void ReportWatermark();
  void ReportAdditionData();
  int ConnectKind(int kind, uint32_t codec);
  int SendVideo();
  int KeepRefusedVideo();
  int SendAudio();
  int SendPrivate();
  int SplitDataForMP4OrAVI(uint8_t* path, uint32_t length, uint32_t* frame_number);
  int TakeFileFrame(uint32_t* frame_number);
  int FlushAfterStall();
  void WipeKey();

  CSplitter* m_pOwner;
  int m_nStream;
  uint32_t m_nSystemFormat;
  int m_nPort;
  int m_nPinIndex[3] = {-1, -1, -1};
  uint32_t m_nPinCodec[3] = {};
  _MP_DATA_ m_stOutput = {};
  VIDEO_DEC_PARA m_stVideoPara = {};
  AUDIO_DEC_PARA m_stAudioPara = {};
  INTEL_DEC_PARA m_stIntelPara = {};
  MP_WATERMARK_CB m_pWatermarkCB = nullptr;
  void* m_pWatermarkUser = nullptr;
  MP_ENCRYPT_TYPE_CB m_pEncryptCB = nullptr;
  void* m_pEncryptUser = nullptr;
  int m_nEncryptMode = 0;
  uint32_t m_nLastVideoEncrypt = 0;
  uint32_t m_nLastAudioEncrypt = 0;
  uint8_t* m_pFrameData = nullptr;
  uint32_t m_nFrameLength = 0;
  uint32_t m_nFrameEncrypt = 0;
  int m_bKeySet = 0;
  int m_nSkipFlags = 8;
  uint32_t m_nAdditionType = 0;
  MP_ADDITION_DATA_CB m_pAdditionCB = nullptr;
  void* m_pAdditionUser = nullptr;
  int m_nAimMode = 0;
  int m_bSvc = 0;
  uint8_t* m_pReference = nullptr;
  uint32_t m_nReferenceCapacity = 0;
  uint32_t m_nReferenceLength = 0;
  VIDEO_DEC_PARA m_stReferencePara = {};
  int m_bReferenceSent = 0;
  int m_bPreRecordUsed = 0;
  void* m_hDemux = nullptr;
  uint32_t m_nFrameCodec = 0;
  uint8_t m_szKey[kKeySize] = {};
  MP_RUNTIME_INFO_CB m_pRunTimeCB = nullptr;
  void* m_pRunTimeUser = nullptr;
  IPreRecordMux* m_pPreRecord = nullptr;
  int m_nLastKind = kNone;
  _DIZA_FRMAE_INFO m_stFrame = {};
  _DIZA_INPUT_DATA_ m_stInput = {};
  int m_nWriteData = 0;
  int m_nWriteDataValue = 0;
  char m_szVideoDump[kDumpPathSize] = {};
  char m_szAudioDump[kDumpPathSize] = {};
  FILE* m_pVideoDump = nullptr;
  FILE* m_pAudioDump = nullptr;
  uint32_t m_nDemuxOutputType = 0;
  ZQ_MUTEX m_csCreate;
  ZQ_MUTEX m_csAddition;
  ZQ_MUTEX m_csWatermark;
  ZQ_MUTEX m_csEncrypt;
  ZQ_MUTEX m_csDemux;
  ZQ_MUTEX m_csPreRecord;
  ZQ_MUTEX m_csVideoFrame;
  uint32_t m_nTargetStreamId = 0;
  int m_bTargetFilter = 0;
  // When the stream last gave bytes, and whether the demultiplexer was emptied since.
  std::chrono::steady_clock::time_point m_tLastInput{};
  bool m_bStallFlushed = true;
  // An MP4 stream's media header went to the demultiplexer, and bytes of the MP4 itself did.
  bool m_bStreamHeaderGiven = false;
  bool m_bStreamBytesGiven = false;
  int m_bVideoPending = 0;
  int m_bAudioPending = 0;
  int m_bPrivatePending = 0;
  // The decoder answered "full" to the video frame (it holds one already): the frame stays here,
  // copied, and goes again before the demultiplexer is given anything more.
  int m_bVideoRefused = 0;
  // The refused frame's layered-stream reference went before it was refused.
  int m_bReferenceWent = 0;
  std::vector<uint8_t> m_vRefused;
  int m_bOutputReady = 0;
  int m_bRecordPath = 0;
  uint32_t m_nKeyType = 0;
  uint32_t m_nFrameCounter = 0;
  int64_t m_nLastFrameNumber = -2;
  // Frame numbers a demultiplexer counts itself run on across a seek: the
  // key frame positioned on is renumbered to the file's number of it, and
  // the frames after it by the same difference.
  int m_bKeyFrameNumPending = 0;
  uint32_t m_nKeyFrameNum = 0;
  uint32_t m_nFrameNumShift = 0;
  int m_nStreamMode = -1;
  int m_bAbsTime = 0;
  uint32_t m_nDemuxParam = 0;
  _RTP_SESSION_IF_* m_pSession = nullptr;
  // The session's parameter sets in front of a key frame without its own, and the picture size
  // they give: read once per session and codec (m_nSessionCodec, 0 until read); the units
  // (offset, length) in the configuration at m_pSessionConfig, null when it does not fit.
  std::vector<uint8_t> m_vSessionFrame;
  uint32_t m_nSessionCodec = 0;
  const uint8_t* m_pSessionConfig = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> m_vSessionNals;
  uint32_t m_nSessionWidth = 0, m_nSessionHeight = 0;
  int m_nSessionWord = 0;
  MP_VIDEO_FRAME_CB m_pVideoFrameCB = nullptr;
  void* m_pVideoFrameUser = nullptr;
};

#endif  // QV_PLAYER_SRC_SPLITTER_WRAPPER_H_
