// The records that travel between the player's modules and out to its
// callbacks: status codes, stream and frame blocks, the per-frame parameter
// records the splitter fills and the decoders complete, the frame
// information of the callbacks, run-time reports, media and buffer kinds.
// Record layouts are fixed (word for word): modules copy them as blocks.
#ifndef QV_PLAYER_MP_TYPES_H_
#define QV_PLAYER_MP_TYPES_H_

#include <stdint.h>

#include "diza_api.h"

// Status codes of the pipeline modules, the manager and the handle API.
#define MP_NOERROR 0
#define MP_E_HANDLE ((int)0x80000001)        // bad player handle
#define MP_E_FILE_END ((int)0x80000002)      // end of the file, or a read or seek failed
#define MP_E_ALLOC ((int)0x80000003)         // allocation failed, object not created
#define MP_E_SUPPORT ((int)0x80000004)       // not supported by this proxy, format or kind
#define MP_E_ORDER ((int)0x80000005)         // a needed object is missing
#define MP_E_NEED_DATA ((int)0x80000006)     // more input needed before a frame
#define MP_E_BUF_FULL ((int)0x80000007)      // buffer or list full
#define MP_E_PARAMETER ((int)0x80000008)     // bad argument
#define MP_E_DECODE ((int)0x8000000a)        // the frame cannot be decoded
#define MP_E_NO_DATA ((int)0x8000000b)       // a queued picture without data
#define MP_E_NO_PROXY ((int)0x8000000d)      // no proxy, no list
#define MP_E_LIST_FULL ((int)0x8000000e)     // a decoder's list is full
#define MP_E_LIST_FULL_EX ((int)0x8000000f)  // the audio decoder's list is full
#define MP_E_STREAM_END ((int)0x80000010)    // end of stream (stream mode)
#define MP_E_NO_TIME ((int)0x80000012)       // no queued frame at that time
#define MP_E_NO_KEY_FRAME ((int)0x80000013)  // no key frame follows
#define MP_E_MORE_OUTPUT ((int)0x80000014)   // a further picture can be fetched
#define MP_E_DEMUX ((int)0x80000016)         // demultiplexing failed
#define MP_E_INDEX_CB ((int)0x80000017)      // a file-index callback is registered
#define MP_E_SIZE_CHANGED ((int)0x80000018)  // the picture size changed
#define MP_E_RENDER ((int)0x80000019)        // a render-library failure

// Stream indexes of every module; on the splitter's output side the kinds.
#define MP_STREAM_VIDEO 0
#define MP_STREAM_AUDIO 1
#define MP_STREAM_PRIVATE 2
#define MP_STREAM_COUNT 3

// The media type a pin carries: a system format on source outputs and
// splitter inputs (1 legacy, 2 PS, 3 TS, 4 RTP, 5 MP4, 7 AVI, 13 RTMP,
// 0x8001 DHAV), a codec code on splitter outputs (0xBDBF private data).
typedef uint32_t _PIN_PROP_;

typedef struct _ZQ_SYSTEMTIME_ {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} _ZQ_SYSTEMTIME;

// Input of a stream: kind 0 when opened; length 0xFFFFFFFF with null data
// marks the end of the stream.
typedef struct _MP_STREAM_DATA_ {
  uint32_t nKind;
  uint32_t nLength;
  uint8_t* pData;
} _MP_STREAM_DATA_;

#define MP_STREAM_END_LENGTH 0xFFFFFFFFu

// A block handed between modules; what pExtra points to depends on the
// call (a read control, a u32 of bytes left, a frame's parameter record).
typedef struct _MP_DATA_ {
  uint8_t* pData;
  uint32_t nLength;
  void* pExtra;
} _MP_DATA_;

// The read control of CSource::ReadData: operation 0 releases the bytes
// consumed and returns the next readable block, 1 only releases.
typedef struct _MP_READ_CTRL_ {
  uint32_t nOperation;
  uint32_t nConsumed;
} MP_READ_CTRL;

// The attributes of one picture (48 words); the frame queue takes it as its
// render parameters.
typedef struct _VIDEO_DIS_ {
  uint32_t nDataKind;        // 1: the frame type; the decoder writes 3 or 5
  uint32_t nFrameType;       // 2: frame type, or the SVC class of a layered stream
  uint32_t nWidth;           // 3
  uint32_t nHeight;          // 4
  uint32_t nTimeStamp;       // 5: ms, relative (absolute with the absolute-time flag)
  uint32_t nAbsTimeStamp;    // 6: ms
  uint32_t nRawTimeStamp;    // 7: the packet's time stamp
  uint32_t nContinuousTime;  // 8: the running time of the frame record
  uint32_t nFlags;     // 9: bit 0 SVC, 2 layered reference, 3 prefix on every frame, 5 interlaced
  uint32_t nFrameNum;  // 10: relative to the stream's first frame
  uint32_t nRecordWord11;     // 11: passed through from the frame record
  float fFrameRate;           // 12
  _ZQ_SYSTEMTIME stSysTime;   // 13 to 16
  uint32_t bKeyFrame;         // 17: set by the decoder
  uint32_t nReserved18;       // 18
  uint32_t nAbsFrameNum;      // 19: the frame record's running frame counter
  uint32_t nSpanCount;        // 20: copy of VIDEO_DEC_PARA's span count
  void* pHardwarePicture;     // 21 and 22: set by a hardware decoder
  uint32_t nHardwareWord;     // 23
  uint32_t bHardwarePicture;  // 24: 1 when 21 to 23 are valid
  uint32_t nReserved25[10];   // 25 to 34 (32 is copied into _MP_FRAME_INFO_)
  uint32_t nSvcClass;         // 35: 1 I, 2 0x1023, 3 virtual I (0x1013)
  uint32_t nReserved36[7];    // 36 to 42
  void* hDecoder;             // 43 and 44: set by the software decoder proxy
  uint32_t nRecordWord45;     // 45: passed through from the frame record
  uint32_t nParamSetLength;   // 46: length of the parameter-set prefix of the frame
  uint32_t nFlags40;          // 47: flags AND 0x40
  uint32_t nFlags80;          // 48: flags AND 0x80
} VIDEO_DIS;

typedef VIDEO_DIS RENDER_PARA;

// The parameters of one video frame: filled by the splitter, read by the
// decoder proxies (58 words).
typedef struct _VIDEO_DEC_PARA_ {
  uint32_t nFrameInterval;  // 1: ms
  uint32_t nSpanCount;      // 2: 0, 1 or 2
  uint32_t bInterlaced;     // 3
  uint32_t nFrameType;      // 4: 0x1001 I, 0x1003 P, 0x1008 B ...
  uint32_t bRegion;         // 5: the four region values are present
  uint32_t nRegion[4];      // 6 to 9
  uint32_t nReserved;       // 10
  VIDEO_DIS stDisplay;      // 11 to 58
} VIDEO_DEC_PARA;

typedef struct _AUDIO_DEC_PARA_ {
  uint32_t nChannels;
  uint32_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint32_t nTimeStamp;      // ms
  uint32_t nFrameDuration;  // ms (40 from the demultiplexer)
} AUDIO_DEC_PARA;

typedef struct _INTEL_DEC_PARA_ {
  uint32_t nPrivateType;  // 2 watermark information; others select the addition-data callback
  uint32_t nDataType;
  uint32_t nWord;
  uint32_t nFrameTime;  // ms
} INTEL_DEC_PARA;

// Frame information of the decode, display, watermark and draw callbacks;
// zero-filled before use.
typedef struct _MP_FRAME_INFO_ {
  uint32_t nKind;  // 3 or 5 pictures, 0x65 decoded audio
  uint32_t bKeyFrame;
  uint32_t nDataLength;
  uint32_t nFrameNum;  // 0xFFFFFFFF for audio
  uint32_t nAbsFrameNum;
  uint32_t nSpanCount;
  uint32_t nTimeStamp;      // ms
  uint32_t nAbsTimeStamp;   // ms
  uint32_t nFrameInterval;  // ms
  uint32_t nRawTimeStamp;
  uint32_t nWidth;          // channels for audio
  uint32_t nHeight;         // sample rate for audio
  uint32_t nBitsPerSample;  // audio
  uint32_t nReserved;
  uint8_t* pData;
  _ZQ_SYSTEMTIME stSysTime;
  int32_t nWatermarkLength;
  uint32_t nWatermarkWord;
  uint64_t nReserved64;
  uint8_t* pWatermarkData;
  uint32_t nDisplayWord;  // VIDEO_DIS field 32
  float fFrameRate;
  // The IVS-draw callback's: kind 2 and the picture's private-information record.
  uint32_t nPrivateKind;
  uint32_t nPrivateLength;
  uint8_t* pPrivateData;
} _MP_FRAME_INFO_;

// Module numbers and report codes of the run-time reports.
#define MP_RUNTIME_MODULE_SOURCE 0
#define MP_RUNTIME_MODULE_SPLITTER 1
#define MP_RUNTIME_MODULE_DECODER 2
#define MP_RUNTIME_KIND_ABNORMAL 1
#define MP_RUNTIME_HEADER_INVALID 2
#define MP_RUNTIME_DECRYPT_FAILED 5
#define MP_RUNTIME_DEMUX_FAILED 7

typedef struct _MP_RUNTIME_INFO_ {
  uint32_t nModule;
  uint32_t nKind;
  uint32_t nTimeStamp;
  uint32_t nFrameNum;
  uint32_t nCode;
  uint32_t nByte;  // an 8-bit value in the low byte
  uint32_t nReserved[2];
} MP_RUNTIME_INFO;

typedef struct _MP_ENCRYPT_INFO_ {
  uint32_t nVideoEncryptType;
  uint32_t nAudioEncryptType;
  uint32_t bKeySet;
} _MP_ENCRYPT_INFO_;

typedef struct _MP_ADDITION_DATA_ {
  uint32_t nDataType;
  uint32_t nReserved;
  uint32_t nFrameTime;  // ms
  uint32_t nDataLength;
  uint8_t* pData;
} MP_ADDITION_DATA;

typedef struct _MP_DECRYPT_KEY_ {
  uint32_t nKeyType;  // 0 none, 1 AES-128
  uint32_t nKeyBits;
  char* pKey;
} _MP_DECRYPT_KEY_;

// What a source reports of its stream. The record arrays are the
// file-analysis kinds: 56-byte video, 40-byte audio, 24-byte private.
typedef struct _MP_VIDEO_STREAM_RECORD_ {
  uint32_t nCodec;
  uint32_t nWords[13];
} MP_VIDEO_STREAM_RECORD;

typedef struct _MP_AUDIO_STREAM_RECORD_ {
  uint32_t nCodec;
  uint32_t nChannels;
  uint32_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint32_t nWords[5];
} MP_AUDIO_STREAM_RECORD;

typedef struct _MP_PRIVATE_STREAM_RECORD_ {
  uint32_t nWords[6];
} MP_PRIVATE_STREAM_RECORD;

typedef struct _MP_MEDIA_INFO_ {
  uint32_t nAnalysisWord;
  uint32_t nSystemFormat;
  uint32_t nVideoCount;
  uint32_t nAudioCount;
  uint32_t nPrivateCount;
  MP_VIDEO_STREAM_RECORD* pVideo;
  MP_AUDIO_STREAM_RECORD* pAudio;
  MP_PRIVATE_STREAM_RECORD* pPrivate;
} _MP_MEDIA_INFO_;

// Buffer kinds of the sources: 0 the buffer size in bytes, 1 (read only,
// stream sources) the buffered bytes that form complete units. The renderer
// uses 2 to 5 (Part of the decode and output modules).
typedef uint32_t _MP_BUFFER_;
#define MP_BUFFER_SOURCE_SIZE 0
#define MP_BUFFER_SOURCE_REMAIN 1

// Position kinds: 0 relative (an f32 from 0 to 1), 1 ms, 2 frame number;
// the position is one 32-bit word read by its kind.
typedef uint32_t _MP_POS_TYPE_;
typedef union _MP_POS_INFO_ {
  float fRelative;
  uint32_t nValue;
} _MP_POS_INFO_;

typedef struct _MP_FRAME_POS_ {
  uint32_t nFileOffset;
  uint32_t nFrameNum;
  uint32_t nTimeStamp;
} MP_FRAME_POS;

typedef struct _FILEINDEX_INFO_ {
  uint32_t nKind;  // 1 time, 2 frame number
  uint32_t nValue;
  uint32_t nDistance;
} FILEINDEX_INFO;

// The RTP session description the manager builds from a session text.
typedef struct _RTP_SESSION_MEDIA_ {
  int32_t nMediaKind;  // 0 audio, 1 video
  int32_t nCodec;
  int32_t nPayloadType;
  int32_t nClockRate;
  // Audio channels from the rtpmap line or an AAC configuration; 0 when neither gave them.
  int32_t nChannels;
  uint8_t reserved[8];
  uint8_t config[1024];  // H.264 parameter sets with start codes, or a decoder configuration
  uint32_t nConfigLength;
} _RTP_SESSION_MEDIA_;

typedef struct _RTP_SESSION_IF_ {
  _RTP_SESSION_MEDIA_ media[3];
  uint32_t nCount;
} _RTP_SESSION_IF_;

// The demux parameters of an RTMP stream.
typedef struct _DemuxParam_ {
  uint32_t nType;
  uint32_t nValue;
} DemuxParam;

struct _MP_RECORD_DATA_INFO_;

// Callbacks: the first argument is always the player handle.
typedef void (*MP_RUNTIME_INFO_CB)(void* handle, MP_RUNTIME_INFO* info, void* user, int stream);
typedef void (*MP_SOURCEBUF_CB)(void* handle, uint32_t remain, void* user, void* reserved);
typedef void (*MP_FILEINDEX_CB)(void* handle, int code, void* user);
typedef void (*MP_WATERMARK_CB)(void* handle, _MP_FRAME_INFO_* info, void* user, int reserved);
typedef void (*MP_ENCRYPT_TYPE_CB)(void* handle, _MP_ENCRYPT_INFO_* info, void* user, int reserved);
typedef void (*MP_ADDITION_DATA_CB)(void* handle, MP_ADDITION_DATA* data, void* user, int reserved);
typedef void (*MP_VIDEO_FRAME_CB)(void* handle, _DIZA_FRMAE_INFO* frame, void* user, int reserved);
typedef void (*MP_PRERECORD_CB)(void* handle, const struct _MP_RECORD_DATA_INFO_* info, void* user,
                                int reserved);

#ifdef __cplusplus
static_assert(sizeof(VIDEO_DIS) == 48 * 4, "VIDEO_DIS is 48 words");
static_assert(sizeof(VIDEO_DEC_PARA) == 58 * 4, "VIDEO_DEC_PARA is 58 words");
static_assert(sizeof(_RTP_SESSION_IF_) == 3172, "the session record is 3172 bytes");
static_assert(sizeof(MP_VIDEO_STREAM_RECORD) == 56 && sizeof(MP_AUDIO_STREAM_RECORD) == 40 &&
                  sizeof(MP_PRIVATE_STREAM_RECORD) == 24,
              "the file-analysis record sizes");
#endif

#endif  // QV_PLAYER_MP_TYPES_H_
