// The player's handle API: create and destroy player handles, and forward
// each call to the handle's manager under the handle's own lock (safe
// handles) after the handle check. A handle is the manager's address; it is
// valid when its first byte is the marker 0xAA. No C++ exception leaves
// these functions.
#ifndef QV_PLAYER_MP_API_H_
#define QV_PLAYER_MP_API_H_

#include <stdint.h>
#include <stdio.h>

#include "mp_manager.h"
#include "mp_modules.h"
#include "mp_types.h"
#include "player_file_util.h"

// Handle kinds of MP_CreateHandle: 0 a safe handle (own mutex, registered,
// destroyed at the next safe creation), any other value a plain handle.
typedef int _THREAD_STATUS_;

#define MP_SDK_VERSION 0x04011008

#ifdef __cplusplus
extern "C" {
#endif

// The new handle goes out through `handle`, since the return value carries the status. With C
// linkage the bare function name is the link symbol, so renaming any entry of this block, even one
// with an odd spelling, breaks programs already linked against it.
int MP_CreateHandle(void** handle, _THREAD_STATUS_ kind, int port);
// A safe handle waits for the next safe creation to be destroyed, so its memory can outlast this
// call, and the last one given up stays allocated if no other safe handle is created. The handle
// value must not be used again after this call, even though the memory behind it may still be
// there.
int MP_DestroyHandle(void* handle);

int MP_SetStreamMode(void* handle, const _MP_STREAM_PARA_* para);
int MP_GetStreamMode(void* handle, _MP_STREAM_PARA_* para);
// The file source keeps the path in a buffer of 1024 bytes (kPathSize) while the file is open. The
// key-frame index is built on the file library's own thread, so a successful open does not mean
// that the index is complete.
int MP_OpenFile(void* handle, const char* path);
int MP_OpenStream(void* handle, const _MP_STREAM_DATA_* data);
int MP_OpenStreamAdvanced(void* handle, int kind, _PLAYQ7_SESSION_INFO_* info);
int MP_OpenURL(void* handle, const char* url);
// Meant for stream mode: CFileSource answers both OpenStream and InputData with MP_E_SUPPORT,
// because it reads its own file into the cycle buffer.
int MP_InputData(void* handle, const _MP_STREAM_DATA_* data, int stream);
// A display callback may bring this about. Display calls still queued on that thread for an object
// destroyed by the close are dropped through ForgetDisplayCalls in its destructor, so they never
// run on freed memory.
int MP_Close(void* handle);
int MP_GetMediaInfo(void* handle, _MP_MEDIA_INFO_* info);
// For a file, the frame counts are filled in by the index thread, so a query made right after the
// open can come before they are there.
int MP_GetTotalFrameNum(void* handle, uint32_t* frames);
int MP_CompareMediaHeader(void* handle, const uint8_t* bytes, uint32_t length, int* handled);
// No length is passed, so the caller's buffer must already be large enough for the header.
int MP_GetHeadBuf(void* handle, char* out);

int MP_Play(void* handle);
int MP_Pause(void* handle, int pause);
int MP_Stop(void* handle);
int MP_SetPlaySpeed(void* handle, int code);
int MP_GetPlaySpeed(void* handle, int* code);
// When a display callback steps, the display calls raised by that step join the back of the
// thread's queue. They run after the current callback has returned, so the callback is not entered
// again from inside itself.
int MP_FrameForward(void* handle);
int MP_FrameBackward(void* handle);
// `value` is passed by value and `kind` tells how to read it, so the two must agree. For files, a
// position can be a ratio, a time or a frame number, and is found through the key-frame index.
int MP_SetPlayPosition(void* handle, _MP_POS_TYPE_ kind, _MP_POS_INFO_ value);
int MP_GetPlayPosition(void* handle, _MP_POS_TYPE_ kind, _MP_POS_INFO_* value);
// Frames between key frames decode only forwards from their key frame, so the file source feeds
// reverse play one key-frame segment at a time. With key frames at 0, 50 and 100 and a target of
// 70, the next segment starts at 50.
int MP_BackPlay(void* handle, int on);
// The file source's index lookup takes kind 1 as a time and kind 2 as a frame number, and picks
// the entry at or before the value: with key frames 0, 25 and 50, frame 30 finds 25. With no
// entries it finds nothing (-1).
int MP_GetKeyFramePos(void* handle, uint32_t kind, uint32_t value, MP_FRAME_POS* pos);
int MP_GetNextKeyFramePos(void* handle, uint32_t kind, uint32_t value, MP_FRAME_POS* pos);
int MP_SetSkipType(void* handle, int type, int value);
int MP_RefreshPlay(void* handle, int flag);
int MP_SetDisplayMode(void* handle, int mode);
int MP_SetTimerType(void* handle, int type);
int MP_GetTimerType(void* handle, int* type);
int MP_SyncToAudio(void* handle, int flag);
int MP_SetPlayIntervalTime(void* handle, int ms);

int MP_SetBufferValue(void* handle, _MP_BUFFER_ kind, uint32_t value, int stream);
int MP_GetBufferValue(void* handle, _MP_BUFFER_ kind, uint32_t* value, int stream);
int MP_ResetBuffer(void* handle, _MP_BUFFER_ kind, int stream);
// CFileSource answers this with MP_E_SUPPORT, as it does MP_RegisterSourceBufCB: both concern data
// pushed in by the caller.
int MP_ResetSourceBufFlag(void* handle, int stream);
int MP_GetPreBufSize(void* handle, uint32_t* out);
int MP_SetDecodeType(void* handle, uint32_t type, int stream);
int MP_SetDecodeEngine(void* handle, uint32_t engine);
int MP_GetDecodeEngine(void* handle, uint32_t* engine);
int MP_GetDecodeStatus(void* handle, int* status);
int MP_SetDecryptKey(void* handle, const _MP_DECRYPT_KEY_* key, int stream);
int MP_GetDecryptKey(void* handle, _MP_DECRYPT_KEY_* key);
int MP_ConfigureLogStatus(void* handle, int on, int kind);

int MP_SetSyncGroup(void* handle, int group);
int MP_SetSyncStartTime(void* handle, _MP_SYSTEM_TIME_* time);
// Counted in seconds, not hours or minutes: one hour is 3600.
int MP_SetSupplementaryTimeZone(void* handle, int seconds);
// Unlike the other getters around it, this one has no out parameter, so whatever it reports
// travels in the return value alone.
int MP_GetSupplementaryTimeZone(void* handle);
int MP_CalculateFiletimeByGolbeTime(void* handle, _MP_SYSTEM_TIME_* start, _MP_SYSTEM_TIME_* end);
int MP_GetSystemTime(void* handle, _MP_SYSTEM_TIME_* time);
int MP_GetCurrentFrameInfo(void* handle, _MP_FRAME_INFO_* info, int stream);

int MP_SetVolume(void* handle, uint16_t volume);
int MP_GetVolume(void* handle, uint16_t* volume);
int MP_SetVideoEffect(void* handle, int effect, int value, int region, int stream);
int MP_GetVideoEffect(void* handle, int effect, int* value, int region, int stream);
// The one switch in this API declared as bool; the others are int. The type is part of the binary
// interface, so changing it to match them would affect existing callers.
int MP_SetFlipEffect(void* handle, int effect, bool on);
int MP_SetRotateEffect(void* handle, int effect);
int MP_FEC_SetParam(void* handle, uint32_t port, const tagFECParam* param);
int MP_FEC_GetParam(void* handle, uint32_t port, tagFECParam* param);
// The three tagPTZParam structures are passed by value, so their layout is part of this function's
// binary interface. The results come back through `x` and `y`.
int MP_FEC_PTZ2Window(void* handle, uint32_t port, tagPTZParam p, tagPTZParam a, tagPTZParam b,
                      float* x, float* y);

int MP_RegisterPlayEndCB(void* handle, MP_PLAYEND_CB callback, void* user);
int MP_RegisterDecodeCB(void* handle, MP_DECODE_CB callback, void* user, int stream);
// A display callback raised inside a render step is held until the step has released its locks,
// then run on the same thread in posting order. That is why it may pause, step or query the player
// without a lock-order deadlock.
int MP_RegisterDisplayCB(void* handle, MP_DISPLAY_CB callback, void* user, int kind, int stream);
int MP_RegisterAudioDataCallBack(void* handle, MP_AUDIO_DATA_CB callback, void* user);
int MP_RegisterSourceBufCB(void* handle, uint32_t threshold, MP_SOURCEBUF_CB callback, void* user);
// The index is built on the file library's own thread, so the callback must be ready to run on a
// thread other than the one that registered it, and `user` must stay valid until then.
int MP_RegisterFileIndexCB(void* handle, MP_FILEINDEX_CB callback, void* user);
// CFileSource returns MP_NOERROR here without keeping the callback, so success from it does not
// mean that the file source will report anything.
int MP_RegisterRunTimeInfoCB(void* handle, MP_RUNTIME_INFO_CB callback, void* user, int stream);

// Windows, display and module settings, fisheye, frame doubling.
int MP_SetVideoWindow(void* h, void* window, int slot, int stream);
int MP_SearchRegionIdInWindowIndex(void* h, int id, int* out);
int MP_SetVideoDisplayRegion(void* h, const _MP_RECT_* rect, int id, int stream);
int MP_SetVideoDisplayRegionDST(void* h, const _MP_RECT_* rect, int id, int stream);
int MP_SetDisplayType(void* h, int type);
int MP_GetDisplayType(void* h, int* type);
int MP_SurfaceChanged(void* h, void* window, int slot);
int MP_SetVideoEngine(void* h, int engine);
int MP_GetVideoEngine(void* h, int* engine);
int MP_SetAudioEngine(void* h, int engine);
int MP_GetAudioEngine(void* h, int* engine);
int MP_SetInitAudiounitMode(void* h, int mode);
int MP_SetInitAudioSession(void* h, int mode);
int MP_SetAudioSessionCategory(void* h, int category);
int MP_AdjustWaveAudio(void* h, int32_t value);
int MP_GetStreamAdditionalInfo(void* h, int kind, uint8_t* buffer, uint32_t* length, int stream);
int MP_SetRotateAngle(void* h, uint32_t region, uint32_t type);
int MP_GetCropPictureData(void* h, int kind, int value, void* crop);
int MP_RegisterDisplayInnerCB(void* h, MP_DISPLAY_CB callback, void* user, int stream);
int MP_RegisterDrawCB(void* h, MP_DRAW_CB callback, void* user, int region, int stream);
int MP_RegisterIVSDrawFunCB(void* h, MP_IVS_DRAW_CB callback, void* user, int stream);
int MP_RegisterVideoDimensionCB(void* h, MP_VIDEO_DIMENSION_CB callback, void* user, int stream);
int MP_RegisterFECDisplayCB(void* h, uint32_t sub_port, MP_FEC_DISPLAY_CB callback, void* user);
int MP_RegisterRealTimeRenderFrameRateCB(void* h, MP_RENDER_RATE_CB callback, void* user);
int MP_RegisterWatermarkCB(void* h, MP_WATERMARK_CB callback, void* user, int stream);
int MP_RegisterEncryptTypeCB(void* h, int kind, MP_ENCRYPT_TYPE_CB callback, void* user,
                             int stream);
int MP_RegisterAdditionDataCB(void* h, uint32_t type, MP_ADDITION_DATA_CB callback, void* user,
                              int stream);
int MP_RegisterVideoFrameCB(void* h, MP_VIDEO_FRAME_CB callback, void* user, int stream);
int MP_RegisterPreRecordCB(void* h, MP_PRERECORD_CB callback, void* user, int stream);
// C linkage rules out overloads, so the variant that also selects a module needs a name of its
// own.
int MP_RegisterRunTimeInfoCBEx(void* h, int module, MP_RUNTIME_INFO_CB callback, void* user,
                               int stream);
int MP_SetPreRecordFlag(void* h, int on);
int MP_SetAbsTimeFlag(void* h, int flag);
int MP_SetDemuxParam(void* h, DemuxParam* param);
int MP_SetTargetStreamPID(void* h, uint32_t pid);
int MP_SetDecodeThreadNumber(void* h, int n);
int MP_SetResetHardDecodeFlag(void* h, int flag);
int MP_SetCheckMultiSliceFlag(void* h, int flag);
int MP_SetAVCExtendSPSFlag(void* h, int flag);
int MP_SetDecodeERC(void* h, int level);
int MP_SetMaxHDSize(void* h, int width, int height);
int MP_SetIFrameDecInterval(void* h, uint32_t n, int stream);
int MP_SwitchToHard(void* h);
int MP_SwitchToSoft(void* h);
int MP_SwitchToWriteData(void* h, int on, int module);
int MP_RenderPrivateData(void* h, uint32_t type, int on);
int MP_RenderPrivateDataEx(void* h, uint32_t type, uint32_t sub_type, int on);
int MP_SetOverlayPriInfoFlag(void* h, uint32_t type, int flag, const char* text);
int MP_FEC_Enable(void* h);
int MP_FEC_Disable(void* h);
int MP_FEC_SetAnimation(void* h, uint32_t sub_port, int type, int a, int b);
// `sub_port` is an output here and an input to the other fisheye calls, so this call has to come
// before those that name a sub-port.
int MP_FEC_GetPort(void* h, int placement, int correction, uint32_t* sub_port);
int MP_FEC_DelPort(void* h, uint32_t sub_port);
int MP_FEC_SetWnd(void* h, uint32_t sub_port, void* window);
int MP_FEC_SetCallBack(void* h, uint32_t sub_port, MP_FEC_CB callback, void* user);
int MP_FEC_Scan(void* h, uint32_t sub_port, float step, float* x, float* y, int placement);
int MP_FEC_GetCurrentPTZPort(void* h, int flag, float x, float y, uint32_t* sub_port);
int MP_FEC_SetCurrentPTZPort(void* h, uint32_t sub_port);
int MP_FEC_SetPTZOutLineShowMode(void* h, int mode);
// `param` is untyped, here and in the calls below that take a void pointer, so the compiler cannot
// catch a wrong structure. Caller and callee must agree on its layout.
int MP_FEC_3DRotate(void* h, uint32_t sub_port, void* param);
int MP_FEC_3DRotateAbs(void* h, uint32_t sub_port, void* param);
int MP_FEC_3DRotateSpecialView(void* h, uint32_t sub_port, int view, void* param);
int MP_FEC_Get3DRotate(void* h, uint32_t sub_port, void* param);
int MP_FEC_GetCapPicSize(void* h, uint32_t sub_port, uint32_t* out, int width, int height);
int MP_GetFECCaptureData(void* h, uint32_t sub_port, int kind, uint8_t* buffer, uint32_t* size,
                         int width, int height, int a, int b);
int MP_SetFECDisplayEffect(void* h, uint32_t sub_port, int effect, int stream);
int MP_SetFECDisplayParam(void* h, uint32_t sub_port, void* param, int stream);
int MP_GetFECDisplayParam(void* h, uint32_t sub_port, void* param, int stream);
int MP_KeepLastFrame(void* h, int keep);
int MP_SetImageCorrection(void* h, int on);
int MP_GetCurrentRegionRect(void* h, int region, _MP_RECT_* rect);
int MP_VerticalFlip(void* h, int flag);
int MP_SetExpectedFrameRate(void* h, float rate, int on);
int MP_SetHSParam(void* h, int a, int b, int c);
int MP_SetImagePostProcessParameter(void* h, int type, float value);
int MP_SetAntialiasFlag(void* h, int on);
int MP_ClearGLRenderResource(void* h);
int MP_GetFishEyeNotSupportHDec(void* h, int* out);
int MP_SetAudioTrackParam(void* h, int a, int b);
int MP_SetAGCParam(void* h, int on, int level);
int MP_SetANRParam(void* h, int on, int level);
int MP_SetLDCFlag(void* h, int flag);
int MP_SetScaleType(void* h, int type);
int MP_ConfigureVistrelEffect(void* h, int region, int a, int b);
int MP_SetPosBGRectColor(void* h, uint32_t color, int stream);
int MP_SetPrivateFatio(void* h, float ratio);
int MP_VIE_SetModuConfig(void* h, int module, int on);
int MP_VIE_SetRegion(void* h, int module, int region, _MP_RECT_* rect);
int MP_VIE_GetModuConfig(void* h, int* out);
int MP_VIE_SetParaConfig(void* h, void* param);
int MP_VIE_GetParaConfig(void* h, void* param);
int MP_ReleaseWndFlag(void* h, int flag);
int MP_SetWindowTransparent(void* h, int on);
int MP_SetHDSurface(void* h, void* surface);
int MP_GetNotSupportHDec(void* h, int* out);
int MP_GetHDJPEG(void* h, int* out);
int MP_GetSyncNotSupportHDec(void* h, int* out);
int MP_GetSupportSwitchSoftDecode(void* h, int* out);
int MP_MotionFlow(void* h, int type);
int MP_GetMpOffset(void* h, uint32_t ms, int* offset);
int MP_GetNotSupportReversPlay(void* h, int* out);
int MP_GetPictureData(void* h, uint32_t kind, uint32_t value, uint8_t* buffer, uint32_t* size,
                      int a, int b, int c, int d);
int MP_GetPictureFile(void* h, uint32_t kind, uint32_t value, const char* path, int a, int b);

// The file source exports its index as fixed-size records, 48 bytes each here and 64 in the
// extended form: 100 key frames take 4800 or 6400 bytes of records. `size` is a pointer, so the
// length can be reported back.
int MP_GetRefValue(void* handle, uint8_t* data, uint32_t* size);
// The longer record has room for the 64-bit `word` of each index entry, which is passed through to
// this export.
int MP_GetRefValueEx(void* handle, uint8_t* data, uint32_t* size);
// `length` is signed, but the file source's SetRefValue takes a uint32_t. A negative length must
// not get that far, as -1 would turn into 4294967295.
int MP_SetRefValue(void* handle, uint8_t* data, int length);

// Takes no handle, so neither the handle check nor a handle lock applies, and it can be called
// before any handle exists.
uint32_t MP_GetSdkVersion(void);
const char* MP_GetSdkBuildInfo(void);

#ifdef __cplusplus
}  // extern "C"

// Helpers of the decode and output modules.
uint32_t CommonSwitchSRCode(uint32_t code);
// Declared after the extern "C" block closes but still under __cplusplus, so these helpers have
// C++ linkage and are not visible to C callers.
int CommonSwitchVRToSREffect(int effect);
// Folds the placement and correction pair, which MP_FEC_GetPort also takes, into a single code, so
// neither value is enough alone.
int CommonConvertSREffect(int placement, int correction);
// WriteFile (append to a debug dump) is in player_file_util.h.
#endif

#endif  // QV_PLAYER_MP_API_H_
