// The player's port API: 32 ports, each a small number standing for one
// player handle, every call under the port's own lock. Calls give 1 for
// success and 0 for failure (value getters -1); PlayQ7_GetLastError tells
// why a call on a port failed. No C++ exception leaves these functions.
//
// The live road of a remote participant:
//   PlayQ7_GetPort(&port);
//   PlayQ7_SetStreamOpenMode(port, 0);
//   PlayQ7_SetDisplayCallBackEx(port, OnPicture, user);
//   PlayQ7_OpenStream(port, header, 40, 2 << 20);
//   PlayQ7_Play(port, view);            // a null view decodes without drawing
//   PlayQ7_InputData(port, packet, n);  // every RTP packet (or the header again)
//   PlayQ7_Stop(port); PlayQ7_CloseStream(port); PlayQ7_FreePort(port);
// The display callback runs on the port's display thread, never after
// PlayQ7_FreePort (or PlayQ7_CloseStream) has returned; it must not call the
// port API of its own port.
#ifndef QV_PLAYER_PLAYQ7_API_H_
#define QV_PLAYER_PLAYQ7_API_H_

#include <stdint.h>

#define PLAYQ7_MAX_PORTS 32
#define PLAYQ7_SDK_VERSION 0x07000100

// Public error numbers of PlayQ7_GetLastError.
#define PLAYQ7_NOERROR 0
#define PLAYQ7_PARA_OVER 1
#define PLAYQ7_ORDER_ERROR 2
#define PLAYQ7_DEC_VIDEO_ERROR 4
#define PLAYQ7_ALLOC_MEMORY_ERROR 6
#define PLAYQ7_OPEN_FILE_ERROR 7
#define PLAYQ7_BUF_OVER 11
#define PLAYQ7_NOT_SUPPORT 16
#define PLAYQ7_DEMUX_ERROR 35
#define PLAYQ7_INVALID_PORT 32

typedef struct DISPLAY_INFO_ {
  int32_t nPort;
  char* pBuf;
  int32_t nBufLen;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nStamp;
  int32_t nType;
  void* nUser;
} DISPLAY_INFO;

// Scale types of PlayQ7_SetScaleType: the picture stretched over the view,
// fitted inside it with bars, or filling it with the overflow cut off.
#define PLAYQ7_SCALE_FILL 0
#define PLAYQ7_SCALE_FIT 1
#define PLAYQ7_SCALE_ASPECT_FILL 11

// A rectangle of picture pixels for PlayQ7_SetDisplayRegion.
typedef struct {
  int64_t left;
  int64_t top;
  int64_t right;
  int64_t bottom;
} PLAYQ7_RECT;

typedef void (*PLAYQ7_DISPLAY_CB_EX)(DISPLAY_INFO* info);
// (port, picture, size, width, height, stamp, type, reserved).
typedef void (*PLAYQ7_DISPLAY_CB)(int32_t port, char* buf, int32_t size, int32_t width,
                                  int32_t height, int32_t stamp, int32_t type, void* reserved);

// A decoded frame: for audio (type 101) the width is the channel count, the
// height the bits per sample and the frame rate the sample rate.
typedef struct FRAME_INFO_ {
  int32_t nWidth;
  int32_t nHeight;
  int32_t nStamp;
  int32_t nType;
  int32_t nFrameRate;
  int32_t nFrameNum;
} FRAME_INFO;
typedef void (*PLAYQ7_DEC_CB)(int32_t port, char* buf, int32_t size, FRAME_INFO* info, void* user,
                              void* reserved);

typedef struct AdditionDataInfo_ {
  int64_t nDataType;
  int64_t nReserved;
  int64_t nFrameTime;
  int64_t nDataLength;
  char* pData;
} AdditionDataInfo;
typedef void (*PLAYQ7_ADDITION_DATA_CB)(int32_t port, AdditionDataInfo* info, void* user);

typedef struct ENCRYPT_INFO_ {
  int64_t nVideoEncryptType;
  int64_t nAudioEncryptType;
  int64_t nSetSecretKey;
} ENCRYPT_INFO;
typedef void (*PLAYQ7_ENCRYPT_TYPE_CB)(int32_t port, ENCRYPT_INFO* info, void* user,
                                       int32_t reserved);

// (port, PCM, length in bytes, sample rate, user) of every block played.
typedef void (*PLAYQ7_AUDIO_DATA_CB)(int32_t port, char* pcm, int32_t length, int32_t rate,
                                     void* user);
// A second of pictures shown in a view: the port, the pictures shown in it (the frame rate when
// that is 1 or less), the frame rate, the decode engine + 1, 4 software or 5 hardware, the ms.
typedef struct _PLAYQ7_REALTIME_RENDER_INFO_ {
  int32_t nPort;
  uint32_t nFrameCount;
  uint32_t nFrameRate;
  uint32_t nDecodeEngine;
  uint32_t nEngineKind;
  uint32_t nElapsedMs;
  uint8_t reserved[8];
} _PLAYQ7_REALTIME_RENDER_INFO_;
typedef void (*PLAYQ7_REALTIME_RENDER_CB)(int32_t port, _PLAYQ7_REALTIME_RENDER_INFO_ info);
// A calendar time without the day of the week.
typedef struct PLAYQ7_SYSTEM_TIME_ {
  uint32_t dwYear;
  uint32_t dwMonth;
  uint32_t dwDay;
  uint32_t dwHour;
  uint32_t dwMinute;
  uint32_t dwSecond;
  uint32_t dwMilliseconds;
} PLAYQ7_SYSTEM_TIME;
// A video frame as the stream brought it, before decoding (H.264 and H.265): the port, its
// bytes, the picture size, the container's time word, the codec and the frame type.
typedef struct PLAYQ7_FRAME_INFO_ {
  int32_t nPort;
  uint8_t* pData;
  uint32_t nDataLength;
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nContainerTime;
  uint32_t nMediaType;
  uint32_t nFrameType;
  uint8_t reserved[8];
} PLAYQ7_FRAME_INFO;
// (frame, its absolute time, 0); called on the port's read thread.
typedef void (*PLAYQ7_VIDEO_FRAME_CB)(PLAYQ7_FRAME_INFO* frame, PLAYQ7_SYSTEM_TIME* time,
                                      int32_t reserved);
// (port, level, module, text, error kind) of every player log line.
typedef void (*PLAYQ7_DEBUG_LOG_CB)(int port, int level, int module, const char* text, int error);

#ifdef __cplusplus
extern "C" {
#endif

int PlayQ7_GetPort(int32_t* port);
int PlayQ7_FreePort(int32_t port);
int PlayQ7_GetLastError(int32_t port);
uint32_t PlayQ7_GetSdkVersion(void);
int PlayQ7_OpenDebugLogByCB(int level, PLAYQ7_DEBUG_LOG_CB callback, void* user);

int PlayQ7_SetStreamOpenMode(int32_t port, int mode);
int PlayQ7_OpenFile(int32_t port, const char* path);
int PlayQ7_CloseFile(int32_t port);
// The close step of a header re-open (run on the main queue).
void ios_pbkctl_ReClose(int32_t port);
int PlayQ7_Pause(int32_t port, int pause);
int PlayQ7_Fast(int32_t port);
int PlayQ7_Slow(int32_t port);
int PlayQ7_SpeedNormal(int32_t port);
int PlayQ7_OneByOne(int32_t port);
int PlayQ7_OneByOneBack(int32_t port);
int PlayQ7_ReversePlay(int32_t port);
int PlayQ7_SetSecretKey(int32_t port, int kind, const char* key, int length);

int PlayQ7_SetDisplayCallBack(int32_t port, PLAYQ7_DISPLAY_CB callback);
int PlayQ7_SetDecCBStream(int32_t port, int streams);
int PlayQ7_SetDecCallBack(int32_t port, PLAYQ7_DEC_CB callback);
int PlayQ7_SetDecCallBackMend(int32_t port, PLAYQ7_DEC_CB callback, void* user);
// Decoded frames to the callback while the pictures are still shown; the frame is copied into
// the buffer when it holds it (size bytes), else the decoder's own bytes are passed.
int PlayQ7_SetDecCallBackExMend(int32_t port, PLAYQ7_DEC_CB callback, char* buffer, int32_t size,
                                void* user);
int PlayQ7_SetDecCallBackEx(int32_t port, PLAYQ7_DEC_CB callback, char* buffer, int32_t size);
int PlayQ7_SetAdditionDataCallBack(int32_t port, uint32_t kind, PLAYQ7_ADDITION_DATA_CB callback,
                                   void* user);
int PlayQ7_SetEncryptTypeCallBack(int32_t port, uint32_t kind, PLAYQ7_ENCRYPT_TYPE_CB callback,
                                  void* user);
int PlayQ7_RegisterAudioDataCallBack(int32_t port, PLAYQ7_AUDIO_DATA_CB callback, void* user);
int PlayQ7_SetRealTimeRenderFrameRateCB(int32_t port, PLAYQ7_REALTIME_RENDER_CB callback);
// Every demuxed video frame of the port's streams; like the audio-data callback it stays
// through a close and a new open, until the port is freed. The user pointer is not passed.
int PlayQ7_RegisterVideoFrameCallBack(int32_t port, PLAYQ7_VIDEO_FRAME_CB callback, void* user);
int PlayQ7_GetDisplayBuf(int32_t port);
int PlayQ7_GetStreamOpenMode(int32_t port);
int PlayQ7_OpenStream(int32_t port, const uint8_t* header, uint32_t header_length,
                      uint32_t buffer_size);
// A stream of RTP described by a session (kind 1, an SDP text), in place of a media header.
struct _PLAYQ7_SESSION_INFO_;
int PlayQ7_OpenStreamAdvanced(int32_t port, int kind, struct _PLAYQ7_SESSION_INFO_* info,
                              uint32_t buffer_size);
int PlayQ7_InputData(int32_t port, const uint8_t* data, uint32_t length);
int PlayQ7_CloseStream(int32_t port);
int PlayQ7_Play(int32_t port, void* view);
int PlayQ7_Stop(int32_t port);
int PlayQ7_SetVideoWindow(int32_t port, int region, void* view);
int PlayQ7_SetDisplayCallBackEx(int32_t port, PLAYQ7_DISPLAY_CB_EX callback, void* user);

int PlayQ7_SetScaleType(int32_t port, int type);
int PlayQ7_SetRotateEffect(int32_t port, int effect);
int PlayQ7_SetDisplayRegion(int32_t port, int region, const PLAYQ7_RECT* rect, void* view,
                            int enable);
int PlayQ7_RefreshPlay(int32_t port);
int PlayQ7_GetPictureSize(int32_t port, int32_t* width, int32_t* height);
int PlayQ7_SetJpegQuality(int quality);
int PlayQ7_GetJPEG(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length);
// Snapshots of the picture on the screen: a 32-bit BMP, a 24-bit BMP of what was drawn (a null
// buffer asks for the size), and a cropped part (the rectangle rounded to 16 x 16 blocks).
struct MP_CROP_PIC_INFO;
int PlayQ7_GetBMP(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length);
int PlayQ7_GetBMPEx(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length);
int PlayQ7_GetCropBMP(int32_t port, struct MP_CROP_PIC_INFO* crop);
int PlayQ7_GetCropJPEG(int32_t port, struct MP_CROP_PIC_INFO* crop);
int PLAYQ7_GetDecodeEngine(int32_t port);
int PlayQ7_SetDecodeERC(int32_t port, uint32_t level);
// In key-frame-only decoding, one key frame of every interval + 1.
int PlayQ7_SetIFrameDecInterval(int32_t port, uint32_t interval);
int PlayQ7_SetDecodeThreadNumber(int32_t port, int count);
// Hardware decoding of H.264 and H.265: engine 0 software, 1 the platform's decoder (NV12
// pictures; it falls back to software where it cannot serve), set before play. With the reset
// flag a hardware decode error re-initialises the decoder instead of falling back.
int PlayQ7_SetDecodeEngine(int32_t port, uint32_t engine);
int PlayQ7_SetResetHardDecodeFlag(int32_t port, int flag);
int PlayQ7_SetMaxHDSize(int32_t port, int width, int height);

// Sound: one port holds the exclusive sound (by audio priority, an equal or
// higher one takes it over); more ports may play theirs shared.
int PlayQ7_PlaySound(int32_t port);
int PlayQ7_StopSound(void);
int PlayQ7_StopSoundEx(int32_t port);
int PlayQ7_PlaySoundShare(int32_t port);
int PlayQ7_StopSoundShare(int32_t port);
int PlayQ7_SetAudioPriority(int32_t port, int priority);
int PlayQ7_CloseAudioDevice(int32_t port);
int PlayQ7_SetVolume(int32_t port, uint16_t volume);
uint16_t PlayQ7_GetVolume(int32_t port);
int PlayQ7_AdjustWaveAudio(int32_t port, int coefficient);
int PlayQ7_SkipAudioData(int32_t port, int skip);
int PlayQ7_SkipErrorData(int32_t port, int flag);

// Settings the live road hands over; each is kept on the port.
int PlayQ7_SetDisplayEngine(int32_t port, int engine);
int PlayQ7_SetAudioSessionInit(int32_t port, int on);
int PlayQ7_SetAudioUnitMode(int32_t port, int mode);
int PlayQ7_SwitchToWriteData(int32_t port, int on, int stage);
int PlayQ7_SetAVCExtendSPSFlag(int32_t port, int flag);
int PlayQ7_SetHDPriority(int32_t port);
int PlayQ7_RenderPrivateData(int32_t port, int kind, int enable);
// Private-data overlays: sub-kinds of fire (0x10) and thermal (0x20) overlays; the POS box
// colour (opacity in percent in the low byte, then red, green and blue); the callback that
// takes over intelligent-video drawing (null gives it back); it gets the shown picture's frame
// record and, in the sync record, the private kind (2), the length of the picture's
// private-information record and the record (0 and null when the picture has none).
typedef struct SYNCDATA_INFO_ {
  uint32_t nWord0;
  uint32_t nWord1;
  void* pPrivate;
} SYNCDATA_INFO;
typedef void (*PLAYQ7_IVS_DRAW_CB)(int32_t port, void* context, FRAME_INFO* frame,
                                   SYNCDATA_INFO* sync, void* user, int flag);
int PlayQ7_RenderPrivateDataEx(int32_t port, int kind, int sub_kind, int enable);
int PlayQ7_SetPosBGRectColor(int32_t port, uint32_t color);
int PlayQ7_RegisterIVSDrawFunCB(int32_t port, PLAYQ7_IVS_DRAW_CB callback, void* user);
int PlayQ7_SetDisplayBuf(int32_t port, int count);
int PlayQ7_SyncToAudio(int32_t port, int flag);
// The playback chain's howling suppression, gain control and noise reduction: the arguments go
// unchanged to the player handle.
int PlayQ7_SetHSParam(int32_t port, int a, int b, int c);
int PlayQ7_SetAGCParam(int32_t port, int on, int level);
int PlayQ7_SetANRParam(int32_t port, int on, int level);
int PlayQ7_SetAbsTimeFlag(int32_t port, int flag);

// Decode settings, buffers, file and position queries, colours, snapshots
// of a wanted size, index records and pre-recording. Debug dumps
// (PlayQ7_SwitchToWriteData) are off unless switched on; they write the
// media as decrypted.
typedef struct PLAYQ7_FRAME_POS_ {
  uint32_t nFilePos;
  uint32_t nFrameNum;
  uint32_t nFrameTime;
} PLAYQ7_FRAME_POS;
struct _MP_RECORD_DATA_INFO_;
typedef void (*PLAYQ7_PRERECORD_CB)(void* handle, const struct _MP_RECORD_DATA_INFO_* info,
                                    void* user, int reserved);
typedef void (*PLAYQ7_FILEREF_CB)(void* handle, int code, void* user);
// Frame types 0 all, 1 key frames only, 2 none, 3..5 NAL skip levels
// (0x200, 0x400, 0x800), 6 all even at high speed.
int PlayQ7_SetDecodeFrameType(int32_t port, int frame_type);
int PlayQ7_ThrowBFrameNum(int32_t port, int count);
int PlayQ7_GetBufferValue(int32_t port, int type);
int PlayQ7_SetColor(int32_t port, int region, int brightness, int contrast, int saturation,
                    int hue);
int PlayQ7_GetColor(int32_t port, int region, int* brightness, int* contrast, int* saturation,
                    int* hue);
int PlayQ7_GetBMPFixPixelEx(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* out, int width,
                            int height);
int PlayQ7_SetPlayPos(int32_t port, float position);
int PlayQ7_SetPlayedTimeEx(int32_t port, uint32_t ms);
int PlayQ7_SetCurrentFrameNum(int32_t port, uint32_t frame);
float PlayQ7_GetPlayPos(int32_t port);
int32_t PlayQ7_GetPlayedTimeEx(int32_t port);
int32_t PlayQ7_GetPlayedTime(int32_t port);
int32_t PlayQ7_GetCurrentFrameNum(int32_t port);
int32_t PlayQ7_GetSpecialData(int32_t port);
int32_t PlayQ7_GetFileTime(int32_t port);
int32_t PlayQ7_GetFileTotalFrames(int32_t port);
int PlayQ7_GetKeyFramePos(int32_t port, uint32_t value, uint32_t type, PLAYQ7_FRAME_POS* pos);
int PlayQ7_GetNextKeyFramePos(int32_t port, uint32_t value, uint32_t type, PLAYQ7_FRAME_POS* pos);
int PlayQ7_GetRefValue(int32_t port, uint8_t* buffer, uint32_t* length);
int PlayQ7_GetRefValueEx(int64_t port, uint8_t* buffer, uint64_t* length);
int PlayQ7_SetRefValue(int32_t port, uint8_t* buffer, uint32_t length);
int PlayQ7_SetFileRefCallBack(int32_t port, PLAYQ7_FILEREF_CB callback, void* user);
int PlayQ7_SetPreRecordFlag(int32_t port, int on);
int PlayQ7_SetPreRecordCallBack(int32_t port, PLAYQ7_PRERECORD_CB callback, void* user);
int PLAYQ7_GetMpOffset(int32_t port, uint32_t ms, int* offset);
// Not offered: they record 0x80000004 (public 16) and give 0; the last two
// give 0x80000004 itself.
int PlayQ7_InputVideoData(int32_t port, const uint8_t* data, uint32_t size);
int PlayQ7_InputAudioData(int32_t port, const uint8_t* data, uint32_t size);
int PlayQ7_SetPlayMode(int32_t port, int mode);
int PlayQ7_RegisterDecodeErrCallback(void);
int PlayQ7_RegisterHDErrCallback(void);

#ifdef __cplusplus
}  // extern "C"

#include <atomic>
#include <functional>
// Runs `body(handle)` under the port's lock; `fail` for a bad or freed port.
int PlayQ7WithHandle(int32_t port, int fail, const std::function<int(void* handle)>& body);
// Stores a code as the port's error without a handle (checks made before
// the lock).
void PlayQ7StoreError(int32_t port, int code);
float PlayQ7SystemVersion();
// The packed time of PlayQ7_GetSpecialData and the rounding of
// PlayQ7_GetFileTime, for tests.
uint32_t PlayQ7PackTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                        uint32_t second);
int32_t PlayQ7FileSeconds(int64_t start_ms, int64_t end_ms);

// Test and tool hooks (not part of the C API): the PCM the port played while
// its sound was on, written as a 16-bit WAV file when the port is freed or
// closed; an empty path stops writing.
bool PlayQ7WriteSoundTo(int32_t port, const char* path);
// A second receiver of every picture the port shows (its user in nUser),
// called on the display thread after the display callback; null removes it.
// It lives until the port is freed.
bool PlayQ7SetPictureTap(int32_t port, PLAYQ7_DISPLAY_CB_EX tap, void* user);
// The frame number of the picture the display callbacks and the tap are being handed (read
// inside them; DISPLAY_INFO has no room for it).
uint32_t PlayQ7ShownFrameNumber(int32_t port);
// Pictures shown by the video display in the port's views (OpenGL ES views made inside them)
// instead of the stand-in, for every port opened from now on. Process-wide.
void PlayQ7UseVideoDisplay(bool on);
// What the port's audio renderer played: ms of sound taken by the output, how often the output
// went short between two blocks, and what still waits (blocks in the renderer, bytes in the
// output), and ms of sound the renderer dropped to keep up (blocks thrown or given up, its list
// or the output's ring emptied). False for a bad port or one without a player; zeros before the
// first block.
// The audio renderer's output engine (MP_SetAudioEngine), before the first audio block; 0 when
// the handle refused it (the cause in the port's error).
int PlayQ7SetAudioEngine(int32_t port, int engine);
bool PlayQ7AudioStatistics(int32_t port, uint64_t* played_ms, uint64_t* underruns,
                           uint32_t* queued_blocks, uint32_t* queued_bytes,
                           uint64_t* dropped_ms = nullptr);
// The port that holds the exclusive sound (-1 for none), a port's sound-on
// flag and audio priority.
int PlayQ7SoundPort();
int PlayQ7SoundOn(int32_t port);
int PlayQ7AudioPriority(int32_t port);
// Set by the audio output when it has set up the shared audio session (its
// threads write it); PlayQ7_CloseAudioDevice deactivates the session and clears it.
extern std::atomic<int> m_bInitSessionFlag;
// The voice-processing rule of PlayQ7_SetAudioUnitMode: the system version
// (16.0 unless set) and whether the app runs on a Mac (false unless set).
void PlayQ7SetSystemForTest(float version, bool on_mac);
// Stores a handle code as the port's error (1 for 0, else 0); the code is
// read back through PlayQ7_GetLastError.
int JudgeReturnValue(int32_t port, int code);
// Called with the header re-open's key buffer as it is about to be freed
// (null stops it); for tests.
void PlayQ7WatchKeyBufferFreed(void (*seen)(const char* bytes, size_t size));
// How many header re-opens have closed the port, and its JPEG quality.
int PlayQ7ReopenCount(int32_t port);
int PlayQ7JpegQuality(int32_t port);
#endif

#endif  // QV_PLAYER_PLAYQ7_API_H_
