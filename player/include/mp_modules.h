// What the player manager needs of the decoder module and the renderer
// module of its graph (one object per stream: 0 video, 1 audio, 2 private
// data). The modules keep their state behind an implementation pointer, so
// that the manager builds against this interface alone; the module library
// linked beside the manager supplies the bodies.
#ifndef QV_PLAYER_MP_MODULES_H_
#define QV_PLAYER_MP_MODULES_H_

#include <stdint.h>

#include "base_module.h"
#include "mp_types.h"

class CMPManager;

// Callbacks of the decode and output modules; the first argument is the
// player handle.
typedef void (*MP_DECODE_CB)(void* handle, _MP_FRAME_INFO_* info, void* user, int reserved);
typedef void (*MP_DISPLAY_CB)(void* handle, _MP_FRAME_INFO_* info, void* user, int reserved);
typedef void (*MP_AUDIO_DATA_CB)(void* handle, uint8_t* pcm, uint32_t length, uint32_t sample_rate,
                                 void* user, int flag);

// Buffer kinds of the renderer: 2 video display buffer (frames), 3 video
// frames waiting, 4 audio buffer, 5 audio frames waiting.
#define MP_BUFFER_VIDEO_DISPLAY 2
#define MP_BUFFER_VIDEO_WAITING 3
#define MP_BUFFER_AUDIO_DISPLAY 4
#define MP_BUFFER_AUDIO_WAITING 5

// The fisheye parameters of a fisheye sub-port as the handle API passes them:
// which parts a call sets (bit 0 circle, 1 zoom, 2 panorama angle, 3 PTZ
// position, 4 PTZ outline colour), the placement plus the correction type,
// the PTZ point, the circle (normalised), the zoom, the panorama angle in
// degrees and the outline colour.
typedef struct tagFECParam {
  uint32_t nUpDateType;
  uint32_t nPlaceAndCorrect;
  float fPTZX;
  float fPTZY;
  float fCycleLeft;
  float fCycleRight;
  float fCycleTop;
  float fCycleBottom;
  float fZoom;
  float fWideScanOffset;
  uint8_t nPTZColor[4];
  uint32_t nReserved[3];
} tagFECParam;

typedef struct tagPTZParam {
  float fX;
  float fY;
} tagPTZParam;

// A display rectangle: left, top, right, bottom (the display reads the low
// 32 bits of each as a signed value).
typedef struct _MP_RECT_ {
  int64_t left;
  int64_t top;
  int64_t right;
  int64_t bottom;
} _MP_RECT_;

// A picture asked of the display: its kind, a value passed through (the
// quality), the caller's buffer and its size (in: the buffer's, out: the
// picture's).
typedef struct _MP_PICDATA_INFO_ {
  uint32_t nKind;
  uint32_t nValue;
  uint8_t* pBuffer;
  uint32_t* pSize;
} _MP_PICDATA_INFO_;

typedef struct _MP_PICFILE_INFO_ {
  uint32_t nKind;
  uint32_t nValue;
  const char* pPath;
} _MP_PICFILE_INFO_;

// A cropped snapshot: the caller's buffer, the picture length (out), the buffer's capacity (in;
// the picture length out), the cropped width and height (out) and the crop rectangle (inclusive
// edges; rounded and written back), or none for the whole picture.
typedef struct MP_CROP_PIC_INFO {
  uint8_t* pBuffer;
  uint32_t nLength;
  uint32_t nSize;
  uint32_t nWidth;
  uint32_t nHeight;
  _MP_RECT_* pRect;
} MP_CROP_PIC_INFO;

// Callbacks that the manager hands to the display unchanged.
typedef void (*MP_DRAW_CB)(void* handle, void* context, void* user, int region);
// The IVS-draw callback: (user, drawing context, the shown picture's frame information with its
// private record, user, 0, 0).
typedef void (*MP_IVS_DRAW_CB)(void* handle, void* context, const _MP_FRAME_INFO_* frame,
                               void* user, int, int);
typedef void (*MP_VIDEO_DIMENSION_CB)(void* handle, uint32_t width, uint32_t height, void* user);
typedef void (*MP_FEC_DISPLAY_CB)(void* handle, int port, int sub_port, void* user);
typedef void (*MP_FEC_CB)(void* handle, uint32_t sub_port, void* user);
// The real-time render frame-rate report, once a second of display.
typedef struct RTRenderFrameInfo {
  int32_t nPort;
  uint32_t nFrameCount;  // pictures shown in the period (or the rate when it is 1 or less)
  uint32_t nFrameRate;
  uint32_t nDecodeEngine;  // decode engine + 1
  uint32_t nEngineKind;    // 4 software, 5 hardware
  uint32_t nElapsedMs;
  uint8_t reserved[8];
} RTRenderFrameInfo;
typedef void (*MP_RENDER_RATE_CB)(void* handle, struct RTRenderFrameInfo* info, void* user);

// Year, month, day of week (not used), day, hour, minute, second, ms.
typedef _ZQ_SYSTEMTIME _MP_SYSTEM_TIME_;

class CDecoder : public CBaseModule {
 public:
  CDecoder(CMPManager* manager, int port);
  ~CDecoder() override;
  CDecoder(const CDecoder&) = delete;
  CDecoder& operator=(const CDecoder&) = delete;

  CBaseInput* GetInput(int index) override;
  CBaseOutput* GetOutput(int index) override;

  int Close();
  int ResetModule(int stream);
  int SetDecodeType(uint32_t type, int stream);
  int SetStreamMode(int mode);
  int SetDecodeEngine(uint32_t engine);
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value);
  int RegisterDecodeCB(MP_DECODE_CB callback, void* user, int stream);
  int StopFlag(int stream, int flag);
  int ResetDecode(int stream);
  int SetPlaySpeed(int speed, int stream);
  int PushDecoder(uint32_t stream);
  int SendOut(uint32_t stream);
  int PushRemainData(int stream);
  int GetDataInDecode(int* done, uint32_t stream);
  int GetTimePerFrame(uint32_t* ms, int stream);
  int GetCodeInfor(_MP_FRAME_INFO_* info, int stream);
  int SetIFrameDecInterval(uint32_t n, int stream);
  int NotifyUseBacSample(int flag);
  int ChangeToHardDecode();
  int ChangeToSoftDecode();
  int SetDecodeERC(int level);
  int SetAVCExtendSPSFlag(int flag);
  int SetResetHardDecodeFlag(bool flag);
  int SetCheckMultiSliceFlag(bool flag);
  int SetMaxHDSize(int width, int height);
  int SetDecodeThreadNumber(int n);
  int SwitchToWriteData(int on, int kind);
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream);

  // The decoder input pin of a stream: a zero length with a null record
  // sends out what the stream's decoder holds; else the frame is decoded.
  int InputData(int stream, uint8_t* data, uint32_t length, void* para);

  // Decoding on the caller's thread (positioning and stepping): one frame
  // in, its picture (pool buffer, length, 48-word parameters) out; 0 with
  // a picture, 0x80000014 when DecodeOutputData gives a further one. Once
  // the input has ended, DecodeOutputData with length MP_STREAM_END_LENGTH
  // takes out a picture held back for reordering (null data when none).
  int DecodeData(_MP_DATA_* in, _MP_DATA_* out, int stream);
  int DecodeInputData(_MP_DATA_* in, int stream);
  int DecodeOutputData(_MP_DATA_* out, int stream);
  // Back play and backward steps: kind 4 keeps pictures up to start +
  // distance, kind 2 (back play ends) from it on.
  int SetAimFrameTime(uint32_t kind, uint32_t start, uint32_t distance, int stream);
  int DoBackPlay(int stream, int flag);
  // A decoded picture the caller did not hand on goes back to its pool.
  int ReturnSurface(void* surface, bool flag);

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

class CRenderer : public CBaseModule {
 public:
  CRenderer(CMPManager* manager, int port);
  ~CRenderer() override;
  CRenderer(const CRenderer&) = delete;
  CRenderer& operator=(const CRenderer&) = delete;

  // The input pin of a stream: the decoder connects pictures to 0 and PCM to 1.
  CBaseInput* GetInput(int index) override;
  CBaseOutput* GetOutput(int index) override { return nullptr; }

  int Close();
  int ResetModule(int stream);
  int SetVideoWindow(void* window, int region, int stream);
  int SetNeedDisplay(int region, int flag, int stream);
  int GetNeedDisplay(int stream);
  int SetDisplayMode(int mode, int stream);
  int SetDisplayFlag(int flag);
  int SetStreamMode(int mode);
  int SetDecodeEngine(uint32_t engine);
  // The engine decoding now (a fall-back to software), for the checks that refuse effects on
  // hardware pictures; the display is left alone. Safe from the decode thread.
  int NoteDecodeEngine(uint32_t engine);

  // Queues a decoded picture (stream 0) or audio block (stream 1) with its
  // 48-word parameters.
  int InputData(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length, void* para,
                int stream);
  // Shows a decoded picture at once: it goes to the head of the emptied
  // queue, and the next RenderData shows it.
  int DirectPlay(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length,
                 RENDER_PARA* para, int stream);
  int ClearLastFrame(int flag, int stream);
  int RenderData(int region, int stream);
  int GetNodeCount(uint32_t* queued, uint32_t* free_nodes, int stream);
  int GetTimeStamp(uint32_t& stamp, float& speed, int stream);
  // The stamp of the sound the audio output plays now, the sound it still holds and what it has
  // played so far (ms, every output of the slot). 0x80000005 before the output took a block.
  int GetAudioOutputState(uint32_t* heard_stamp, uint32_t* queued_ms, uint64_t* played_ms);
  int ThrowOneFrameData(int stream);
  int PushRemainData(int stream);
  int ClearBuffer(_MP_BUFFER_ kind, int stream);
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* out, int stream);
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int stream);
  int ClearHandNode(int stream);
  int ResetFirstFrameFlag(int stream, int flag);
  int GetCurrentFrameInfo(_MP_FRAME_INFO_* info, int stream);
  int GetLastKeyTimeStamp(uint32_t* stamp, int stream);
  int GetSystemTime(_MP_SYSTEM_TIME_& time, int stream);
  int GetOneFrameNeedDisplay();
  int Refresh(int flag, int stream);
  int NotifyUseBacSample(int flag);
  int SetInnerFrameRateCB(int n);
  int DisableInnerFrameRateCB(int n);

  int SetSoundMute(int flag);
  int OpenSound(int stream);
  int CloseSound(int stream);
  int SetVolume(uint16_t volume);
  int GetVolume(uint16_t* out);
  int SyncToAudio(int flag);
  int RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user);
  int RegisterDisplayCB(MP_DISPLAY_CB callback, void* user, int kind, int stream);
  int SetVideoEffect(int effect, int value, int region, int stream);
  int GetVideoEffect(int effect, int* out, int region, int stream);
  int SetFlipEffect(int effect, bool on);
  int SetRotateEffect(int effect);
  // 1281 for a sub-port outside 0..31.
  int FEC_SetParam(uint32_t port, const tagFECParam* param);
  int FEC_GetParam(uint32_t port, tagFECParam* param);

  // Display settings and pass-through operations: the display owns their
  // meaning, the manager checks and forwards them.
  int SetDisplayRegion(const _MP_RECT_* rect, int region, int stream);
  int SetDisplayRegionDST(const _MP_RECT_* rect, int region, int stream);
  int SurfaceChanged(void* window, int slot);
  int SetVideoEngine(int engine);
  int GetVideoEngine(int* out);
  int SetAudioEngine(int engine);
  int GetAudioEngine(int* out);
  int SetInitAudiounitMode(int mode);
  int SetInitAudioSession(int mode);
  int SetAudioSessionCategory(int category);
  int AdjustWaveAudio(int32_t value);
  int GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* length, int stream);
  int SetRotateAngle(uint32_t region, uint32_t type);
  int GetPictureData(_MP_PICDATA_INFO_* info, int a, int b, int c, int d);
  int GetPictureFile(_MP_PICFILE_INFO_* info, int a, int b);
  int GetCropPictureData(int kind, int value, void* crop);
  int RegisterDisplayInnerCB(MP_DISPLAY_CB callback, void* user, int stream);
  int RegisterDrawCB(MP_DRAW_CB callback, void* user, int region, int stream);
  int RegisterIVSDrawCB(MP_IVS_DRAW_CB callback, void* user, int stream);
  int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB callback, void* user, int stream);
  int RegisterFECDisplayCB(uint32_t sub_port, MP_FEC_DISPLAY_CB callback, void* user);
  int RegisterRealTimeRenderFrameRateCB(MP_RENDER_RATE_CB callback, void* user);
  int RegisterWatermarkCB(MP_WATERMARK_CB callback, void* user, int stream);
  int RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB callback, void* user, int flag,
                             int stream);
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream);
  int RenderPrivateData(uint32_t kind, int flag);
  int RenderPrivateDataEx(uint32_t kind, uint32_t sub_kind, int flag);
  int SetOverlayPriInfoFlag(uint32_t kind, int flag, const char* text);
  int FEC_Enable();
  int FEC_Disable();
  int FEC_SetAnimation(uint32_t sub_port, int type, int a, int b);
  int FEC_GetPort(int placement, int correction, uint32_t* sub_port);
  int FEC_DelPort(uint32_t sub_port);
  int FEC_SetWnd(uint32_t sub_port, void* window);
  int FEC_SetCallBack(uint32_t sub_port, MP_FEC_CB callback, void* user);
  int FEC_Scan(uint32_t sub_port, float step, float* x, float* y, int placement);
  int FEC_GetCurrentPTZPort(int flag, float x, float y, uint32_t* sub_port);
  int FEC_SetCurrentPTZPort(uint32_t sub_port);
  int FEC_SetPTZOutLineShowMode(int mode);
  int FEC_3DRotate(uint32_t sub_port, void* param);
  int FEC_3DRotateAbs(uint32_t sub_port, void* param);
  int FEC_3DRotateSpecialView(uint32_t sub_port, int view, void* param);
  int FEC_Get3DRotate(uint32_t sub_port, void* param);
  int FEC_GetCapPicSize(uint32_t sub_port, uint32_t* out, int width, int height);
  int GetFECCaptureData(uint32_t sub_port, int kind, uint8_t* buffer, uint32_t* size, int width,
                        int height, int a, int b);
  int SetFECDisplayEffect(uint32_t sub_port, int effect, int stream);
  int SetFECDisplayParam(uint32_t sub_port, void* param, int stream);
  int GetFECDisplayParam(uint32_t sub_port, void* param, int stream);
  int KeepLastFrame(int keep);
  int SetImageCorrection(int on);
  int GetCurrentRegionRect(int region, _MP_RECT_* out);
  int SetVerticalFlip(int flag);
  int SetExpectedFrameRate(float rate, int on);
  int SetHSParamShell(int a, int b, int c);
  int SetImagePostProcessParameter(int type, float value);
  int SetAntialiasFlag(bool on);
  int ClearGLRenderResource();
  int GetFishEyeNotSupportHDec(int& out);
  int SetAudioTrackParam(int a, int b);
  int SetAGCParam(int on, int level);
  int SetANRParam(int on, int level);
  int SetLDCFlag(int flag);
  int SetScaleType(int type);
  int ConfigureVistrelEffect(int region, int a, int b);
  int SetPosBGRectColor(uint32_t color, int stream);
  int SetPrivateFatio(float ratio);
  int ConfigureLogStatus(int on);
  int SwitchToWriteData(int on, int kind);
  int VIE_SetModuConfig(int module, int on);
  int VIE_SetRegion(int module, int region, _MP_RECT_* rect);
  int VIE_GetModuConfig(int* out);
  int VIE_SetParaConfig(void* param);
  int VIE_GetParaConfig(void* param);
  // Frame doubling: the display's queue, its backup queue and the switch.
  int GetDataList(void** queue);
  int GetBackUpList(void** queue);
  int SetMotionFlowType(uint32_t type);

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

#endif  // QV_PLAYER_MP_MODULES_H_
