// The format conversion's records, codes and callbacks: everything that crosses
// the FC_* interface. Plain little-endian data with exact widths; the
// conversion copies what it keeps.
#ifndef QV_FC_FC_API_H_
#define QV_FC_FC_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
#define FC_OK 0u
#define FC_E_HANDLE 0x80000000u
#define FC_E_SUPPORT 0x80000001u
#define FC_E_OVERFLOW 0x80000002u
#define FC_E_CALLORDER 0x80000003u
#define FC_E_PARAMETER 0x80000004u
#define FC_E_NEEDMORE 0x80000005u
#define FC_E_RESOURCE 0x80000006u
#define FC_E_INPUT 0x80000007u
#define FC_E_FLUSH 0x80000009u
#define FC_E_ENCODER 0x8000000Bu
#define FC_E_NODATA 0x8000000Du
#define FC_E_NOKEY 0x8000000Eu
#define FC_E_UNKNOWN 0x800000FFu

typedef uint32_t
    FC_FormatType;  // 0 raw ES, 1 legacy, 2 PS, 3 TS, 4 RTP, 5 MP4, 6 ASF, 7 AVI, 10 FLV
typedef uint32_t FC_CodecType;
typedef uint32_t FC_DataType;

enum {
  FC_PROTOCOL_NULL = 0,
  FC_PROTOCOL_MEDIAHDR = 1,
  FC_PROTOCOL_RTSP = 2,
};

enum {
  FC_SESSION_MEDIADATA = 0,
  FC_SESSION_MEDIAHDR = 1,
  FC_SESSION_SDP = 2,
  FC_SESSION_MEDIAINFO = 3,
};

// Message codes: each equals its bit of the message mask.
enum {
  FC_MSG_DEMUX = 0x1,
  FC_MSG_DECODE = 0x2,
  FC_MSG_ENCODE = 0x4,
  FC_MSG_HANDOFF = 0x8,
  FC_MSG_NEWFILE = 0x40,
  FC_MSG_STOP = 0x80,
  FC_MSG_RESERVED = 0x100,
  FC_MSG_ERROR = 0x200,
};
#define FC_MSG_MASK_ALL 0x3CFu

typedef struct FC_SESSION_INFO_STRU {
  uint32_t enSessionType;
  uint32_t nDataLen;
  unsigned char* pData;
} FC_SESSION_INFO_STRU;

typedef struct FC_VIDEO_INFO_STRU {
  FC_CodecType enCodec;
  uint32_t nTrackID;
  uint32_t nBitRate;  // kbit/s
  float fFrameRate;
  uint16_t nWidth;
  uint16_t nHeight;
} FC_VIDEO_INFO_STRU;

typedef struct FC_AUDIO_INFO_STRU {
  FC_CodecType enCodec;
  uint32_t nTrackID;
  uint16_t nChannels;
  uint16_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;  // bit/s
} FC_AUDIO_INFO_STRU;

typedef struct FC_PRIVT_INFO_STRU {
  uint32_t nWord[2];
} FC_PRIVT_INFO_STRU;

typedef struct FC_MEDIA_INFO_STRU {
  FC_FormatType enSysFormat;
  uint32_t nVideoNum;
  uint32_t nAudioNum;
  uint32_t nPrivtNum;
  FC_VIDEO_INFO_STRU stVideoInfo[8];
  FC_AUDIO_INFO_STRU stAudioInfo[8];
  FC_PRIVT_INFO_STRU stPrivtInfo[8];
  uint32_t nStreamFlags;
  uint32_t bHasBFrame;
  uint8_t reserved[8];
} FC_MEDIA_INFO_STRU;

typedef struct FC_RAW_INFO_STRU {
  uint32_t nWidth;
  uint32_t nHeight;
} FC_RAW_INFO_STRU;

typedef struct FC_RAWFRAME_DATA {
  unsigned char* pData;
  uint32_t nDataLen;
  uint32_t nFrameNum;
  uint32_t nTimeStamp;  // ms
  uint32_t reserved1[3];
  // Video: width, height, frame type; audio: channels, sample rate, bits.
  uint32_t nInfo[3];
  uint32_t reserved2[11];
} FC_RAWFRAME_DATA;

typedef struct FC_GLOBAL_TIME_STRU {
  uint16_t nYear;
  uint16_t nMonth;
  uint16_t nDayOfWeek;
  uint16_t nDay;
  uint16_t nHour;
  uint16_t nMinute;
  uint16_t nSecond;
  uint16_t nMilliSecond;
} FC_GLOBAL_TIME_STRU;

typedef struct FC_DECODED_DATA {
  unsigned char* pData;
  uint32_t nDataLen;
  uint32_t nFrameNum;
  uint32_t nTimeStamp;  // ms
  uint32_t reserved;
  FC_GLOBAL_TIME_STRU* pstGlobalTime;
} FC_DECODED_DATA;

typedef struct FC_EXTEND_INFO_STRU {
  uint32_t nWord[18];
} FC_EXTEND_INFO_STRU;

typedef struct FC_VENC_INIT_PARAM_STRU {
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nGopSize;
  float fFrameRate;
  uint32_t nOption[7];
  uint32_t reserved[9];
  uint32_t enCodecType;
  uint32_t nPicFormat;
} FC_VENC_INIT_PARAM_STRU;

typedef struct FC_VENC_RESET_PARAM_STRU {
  uint32_t reserved0[2];
  uint32_t nGopSize;
  uint32_t reserved3;
  uint32_t nBitRate;  // kbit/s
  uint32_t reserved5[3];
} FC_VENC_RESET_PARAM_STRU;

typedef struct FC_YUV_DATA_STRU {
  FC_CodecType enDataType;
  unsigned char* pData;
  uint32_t nDataLen;
  uint32_t nWidth;
  uint32_t nHeight;
} FC_YUV_DATA_STRU;

typedef struct FC_SUBGRAPH_INFO_STRU {
  float fLeft;
  float fTop;
  float fWidth;
  float fHeight;
} FC_SUBGRAPH_INFO_STRU;

// One text line of an overlay (824 bytes).
typedef struct FC_POS_LINE_STRU {
  uint32_t nX;
  uint32_t nY;
  uint32_t szText[128];  // UTF-32, zero-terminated
  uint8_t nRed, nGreen, nBlue, reserved0;
  float fAlpha;        // 0.0 to 1.0
  uint32_t nTextSize;  // pixels, 1 to 64
  char szFontPath[256];
  float fAngle;
  uint8_t reserved[32];
} FC_POS_LINE_STRU;

// Text lines drawn into every picture (FC_SetPostProcInfo type 1, 48 bytes).
typedef struct FC_POS_INFO_STRU {
  FC_POS_LINE_STRU* pLines;
  uint32_t nLines;    // 1 to 32
  uint8_t bPermille;  // x and y in thousandths of the picture's width and height
  uint8_t reserved[35];
} FC_POS_INFO_STRU;

// A filled rectangle drawn into every picture (type 2, 28 bytes):
// thousandths of the picture, opacity nAlphaNum / nAlphaDen.
typedef struct FC_OVERLAY_RECT_PARAM_STRU {
  uint32_t nLeft, nTop, nRight, nBottom;
  uint8_t nRed, nGreen, nBlue, reserved;
  uint32_t nAlphaNum, nAlphaDen;
} FC_OVERLAY_RECT_PARAM_STRU;

// The host transcoder's output: type 0 finished, 1 a key frame, 2 another
// frame, 7 another frame without its leading start code.
typedef void (*FC_HWOutputCallBack)(unsigned type, unsigned result, unsigned char* data,
                                    unsigned length, unsigned time_stamp, void* context);

// What a host transcoder is set up with (120 bytes).
typedef struct FC_MOBILE_TRANS_PARAM_INIT_STRU {
  uint32_t nSrcCodec, nSrcWidth, nSrcHeight;
  uint32_t nTgtCodec, nTgtWidth, nTgtHeight;
  uint32_t nFrameRate;
  uint32_t nBitRate;  // kbit/s
  uint32_t reserved0[2];
  void* pContext;
  FC_HWOutputCallBack pfnOutput;
  uint8_t reserved[64];
} FC_MOBILE_TRANS_PARAM_INIT_STRU;

typedef void* (*FC_HWInitCallBack)(FC_MOBILE_TRANS_PARAM_INIT_STRU* param, void* unused);
typedef int (*FC_HWFeedCallBack)(void* transcoder, unsigned char* data, unsigned length,
                                 unsigned time_stamp, unsigned frame_type, void* unused);
typedef int (*FC_HWDestroyCallBack)(void* transcoder);

typedef void (*FC_LogLineCallBack)(int level, const char* line, unsigned length);

typedef struct FC_LOG_CONFIG_STRU {
  uint8_t bFileOutput;
  uint8_t bConsole;
  uint32_t nFileSizeLimit;  // bytes, at most 0x40000000
  uint8_t bAppend;
  uint32_t nLevel;  // 0 to 7
  FC_LogLineCallBack pfnLine;
  uint8_t bSaveInput;
  uint8_t bSaveDemux;
  uint8_t bSaveDecodeVideo;
  uint8_t bSaveDecodeAudio;
  uint8_t bSaveOutput;
  uint8_t bSaveInMux;
} FC_LOG_CONFIG_STRU;

typedef struct FC_MSGCB_INFO_STRU {
  uint32_t nWord[16];
} FC_MSGCB_INFO_STRU;

typedef struct FC_DETAILED_CB_INFO_STRU {
  uint32_t nStreamKind;
  uint32_t nFrameDetail;
  uint32_t nWidthOrChannels;
  uint32_t nHeightOrSampleRate;
  float fFrameRate;
  uint32_t nAudioBitRate;
  uint32_t nFrameCount;
  uint32_t nFurther;
  uint16_t nAbsTime[8];
  unsigned char* pData;
  uint32_t nDataLen;
  uint8_t bLastPiece;
  uint8_t bFirstPiece;
  uint8_t reserved1[2];
  uint32_t nDataType;
  uint32_t nTargetFormat;
  uint32_t nCodec;
  uint8_t reserved2[36];
} FC_DETAILED_CB_INFO_STRU;

typedef void (*FC_MsgCallBack)(FC_MSGCB_INFO_STRU* info, void* user);
typedef void (*FC_TargetDataCallBack)(unsigned stream_kind, unsigned data_type, unsigned char* data,
                                      unsigned length, void* user);
typedef void (*FC_DetailedCallBack)(FC_DETAILED_CB_INFO_STRU* info, void* user);

#define FC_SDK_VERSION 0x04010607u
#define FC_MAX_HANDLES 1024

// The conversion API. Every handle-taking call gives FC_E_HANDLE for a handle
// that is not one of the pool's or whose slot is free, and FC_E_CALLORDER
// when made from one of the same handle's own callbacks. A started
// conversion runs on two threads of its own (demultiplexing, and muxing and
// writing); FC_Stop demultiplexes what was handed over, drains both and
// finishes the target.
uint32_t FC_GetSDKVersion(void);
uint32_t FC_ConfigLogInfo(const FC_LOG_CONFIG_STRU* config);
void* FC_CreateHandle(void);
uint32_t FC_DestroyHandle(void* handle);
uint32_t FC_SetSourceSessionInfo(void* handle, int protocol, const FC_SESSION_INFO_STRU* info);
uint32_t FC_GetSourceMediaInfo(void* handle, FC_MEDIA_INFO_STRU* info);
uint32_t FC_GetFileInfo(void* handle, const char* path, FC_MEDIA_INFO_STRU* info);
uint32_t FC_SetTargetMediaInfo(void* handle, const FC_MEDIA_INFO_STRU* info);
// The 40 bytes stay valid until the next call on the handle.
uint32_t FC_GetTargetSessionInfo(void* handle, int protocol, FC_SESSION_INFO_STRU* info);
uint32_t FC_RegisterTargetDataCallback(void* handle, FC_TargetDataCallBack callback, void* user);
uint32_t FC_RegisterMsgCallBack(void* handle, int mask, FC_MsgCallBack callback, void* user);
uint32_t FC_RegisterDetailedCB(void* handle, FC_DetailedCallBack callback, void* user);
uint32_t FC_SetExtendInfo(void* handle, FC_EXTEND_INFO_STRU* info);
uint32_t FC_SetFileSwitch(void* handle, unsigned mode, unsigned value);
// AES keys of exactly 128 bits (type 1; type 0 clears), before FC_Start: the
// source's encrypted frames are decrypted with the first; a PS or RTP
// target's frames are encrypted with the second (set after the target).
uint32_t FC_SetDecryptKey(void* handle, int type, const char* key, unsigned bits);
uint32_t FC_SetEncryptKey(void* handle, int type, const char* key, unsigned bits);
// Before FC_Start: the wall-clock time of the first key frame (a real
// calendar instant of local time; flag 1 puts it over a time the stream
// carries); later key frames advance it by their time stamps.
uint32_t FC_SetGlobalTime(void* handle, const FC_GLOBAL_TIME_STRU* time, unsigned flag);
// Before FC_Start: frames are stamped from their count at the target's
// frame rate from then on, whatever stamps the source carries.
uint32_t FC_ReSetTimeStamp(void* handle);
uint32_t FC_Start(void* handle, const char* source_path, const char* target_path);
uint32_t FC_Pause(void* handle, unsigned pause);
uint32_t FC_InputSourceData(void* handle, FC_DataType type, const unsigned char* data,
                            unsigned length);
// The synchronous run: each call converts what it brings (stream bytes of
// types 0 to 2; for a raw source one FC_RAWFRAME_DATA frame of type 7 or 8,
// or one FC_DECODED_DATA record of a picture of the source's size, type 9,
// or of PCM, type 10; the caller's bytes are only read) on the caller's thread and
// hands every output to the target-data or detailed callback before it
// returns. FC_Stop ends it; a handle started with FC_Start is refused.
uint32_t FC_InputSourceDataEx(void* handle, FC_DataType type, const unsigned char* data,
                              unsigned length);
// A running conversion of a raw source: one FC_DECODED_DATA block of PCM
// (type 10), or a picture (type 9) of the size `info` gives (pictures in a
// synchronous run).
uint32_t FC_InputSourceDataAndInfo(void* handle, FC_DataType type, FC_RAW_INFO_STRU* info,
                                   const unsigned char* data, unsigned length);
uint32_t FC_GetProgress(void* handle, float* progress);
// Cuts a rectangle (fractions of the picture's size) out of a YV12 picture
// (0x801), its size rounded down to multiples of 4. The result's buffer
// belongs to the handle and stays valid until the next call on it.
uint32_t FC_GetSubGraphYUV(void* handle, FC_YUV_DATA_STRU* source, FC_SUBGRAPH_INFO_STRU* rect,
                           FC_YUV_DATA_STRU* result);
// FC_Stop gives 0x8000000D when the target could not be finished,
// 0x80000009 when its bound (3 s for each side) ended the conversion before
// all that was handed over was converted (the target is finished with what
// was), and 0x80000006 when video frames that had to be decoded and encoded
// again (another size, rate or codec) could not be and were left out.
uint32_t FC_Stop(void* handle);

// Engines, stopped with a target set. Flags: bit 0 sets the decode
// capability (capability bits 0-3: 1 CPU, 2 the hardware transcode module),
// bit 2 the encode capability (bits 4-7: 16 the own encoder, 32 and 128 the
// hardware encode module, 64 OpenH264); the modules are probed first.
uint32_t FC_SetCap(void* handle, int flags, int capability);
// Host transcoder callbacks (all three), stopped; they select decode
// capability 4.
uint32_t FC_RegisterHWImpCallBack(void* handle, FC_HWInitCallBack init, FC_HWFeedCallBack feed,
                                  FC_HWDestroyCallBack destroy, void* user);
// Areas of the picture (a grid of 40 x 30 cells, each 0 or 1) covered in
// every recorded picture; on for the handle's life once set.
uint32_t FC_SetCoverRegion(void* handle, unsigned columns, unsigned rows, unsigned* cells);
// The video decoder's error concealment, 0 to 4 (H.264, H.265, MPEG-4).
uint32_t FC_SetDecodeERC(void* handle, unsigned level);
// Overlays, while stopped or paused: type 1 FC_POS_INFO_STRU (48 bytes),
// 2 FC_OVERLAY_RECT_PARAM_STRU (28 bytes), 4 a font path for text the
// stream carries. The Ex form sets those of the synchronous run (1, 2).
uint32_t FC_SetPostProcInfo(void* handle, int type, void* record, unsigned length);
uint32_t FC_SetPostProcInfoEx(void* handle, int type, void* record, unsigned length);
// The own encoder's set-up (stopped) and its rate and key interval during a
// synchronous run; the next encoded picture as a key frame (running).
uint32_t FC_SetVideoEncParam(void* handle, FC_VENC_INIT_PARAM_STRU* param);
uint32_t FC_ReSetVideoEncParam(void* handle, FC_VENC_RESET_PARAM_STRU* param);
uint32_t FC_EncOneKeyFrame(void* handle);
// CPU core settings of the two threads' decoders from the next start
// (0xFFFFFFFF none); always 0.
uint32_t FC_SetThreadCoreBind(void* handle, unsigned push_value, unsigned pull_value);

// The one mapping from VudevU results to FC codes.
uint32_t MediaErrorToFCError(int result);

// Rules of the records that the FC_* calls check before anything else.
uint32_t FC_CheckMsgMask(int mask);                // 0 or FC_E_PARAMETER
uint32_t FC_CheckRawFrameLength(uint32_t length);  // FC_RAWFRAME_DATA is 88 bytes
uint32_t FC_CheckDecodedLength(uint32_t length);   // FC_DECODED_DATA is 32 bytes

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(FC_SESSION_INFO_STRU) == 16);
static_assert(sizeof(FC_VIDEO_INFO_STRU) == 20);
static_assert(sizeof(FC_AUDIO_INFO_STRU) == 20);
static_assert(sizeof(FC_MEDIA_INFO_STRU) == 416);
static_assert(sizeof(FC_RAWFRAME_DATA) == 88);
static_assert(sizeof(FC_DECODED_DATA) == 32);
static_assert(sizeof(FC_GLOBAL_TIME_STRU) == 16);
static_assert(sizeof(FC_EXTEND_INFO_STRU) == 72);
static_assert(sizeof(FC_VENC_INIT_PARAM_STRU) == 88);
static_assert(sizeof(FC_MSGCB_INFO_STRU) == 64);
static_assert(sizeof(FC_DETAILED_CB_INFO_STRU) == 112);
static_assert(sizeof(FC_POS_LINE_STRU) == 824);
static_assert(sizeof(FC_POS_INFO_STRU) == 48);
static_assert(sizeof(FC_OVERLAY_RECT_PARAM_STRU) == 28);
static_assert(sizeof(FC_MOBILE_TRANS_PARAM_INIT_STRU) == 120);
#endif

#endif  // QV_FC_FC_API_H_
