// File analysis: opens a recorded media file, tells what it holds, builds an
// index of its key frames on a thread of its own, looks positions up in that
// index and reads the file back as container-level packets (whole frames in
// their container form).
//
//   void* h = nullptr;
//   FILEOP_Create(&h);
//   FILEANA_INFO info;
//   if (FILEOP_AnalzyeFile(h, "rec.ts", &info) == 0) {
//     FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, OnIndex, user);
//     ...  // "Index createdone!!" arrives on the index thread
//   }
//   FILEOP_Release(h);
#ifndef QV_DEMUX_FILEOP_FILEOP_H_
#define QV_DEMUX_FILEOP_FILEOP_H_

#include <stdint.h>

#define FILEOP_OK 0
#define FILEOP_E_FAIL 0x80000000u     // analysis, end of file, index not ready, no entry
#define FILEOP_E_NO_FILE 0x80000001u  // no file open, no merge pool
#define FILEOP_E_PARAM 0x80000002u    // null pointer, mode, range
#define FILEOP_E_OPEN 0x80000003u     // cannot open, path too long, not recognised
#define FILEOP_E_MEMORY 0x80000004u   // allocation
#define FILEOP_E_FULL 0x80000005u     // pool or demuxer buffer full
#define FILEOP_E_SUPPORT 0x80000006u  // format, mode or count not supported
#define FILEOP_E_HANDLE 0x80000007u   // null handle

#define FILEOP_CALLBACK_INDEX 1
#define FILEOP_CALLBACK_MERGE 2
#define FILEOP_CALLBACK_REVISE 3

#define FILEOP_PROGRESS_INDEX 1
#define FILEOP_PROGRESS_MERGE 2
#define FILEOP_PROGRESS_REVISE 3

#define FILEOP_LOOKUP_FRAME_NUMBER 0
#define FILEOP_LOOKUP_TIME_STAMP 1
#define FILEOP_LOOKUP_SYSTEM_TIME 2

// Packet types.
#define FILEOP_PACKET_HEADER 0
#define FILEOP_PACKET_I 0x1000
#define FILEOP_PACKET_B 0x1001
#define FILEOP_PACKET_P 0x1002
#define FILEOP_PACKET_AUDIO 0x2000
#define FILEOP_PACKET_PRIVATE 0x3000

// The messages of the callbacks.
#define FILEOP_MESSAGE_INDEX_DONE "Index createdone!!"
#define FILEOP_MESSAGE_INDEX_REVISE "Index revise!!"
#define FILEOP_MESSAGE_MERGE_DONE "Merge Files Done!!"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _MEDIA_SYSTEM_TIME_ {
  uint16_t year;
  uint16_t month;
  uint16_t dayOfWeek;  // always 0
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
} MEDIA_SYSTEM_TIME;

typedef struct _FILEANA_VIDEO_INFO_ {
  uint32_t codec;
  uint32_t firstFrameHigh;
  uint32_t firstFrame;  // 0xFFFFFFFF where the format numbers no frames
  uint32_t lastFrameHigh;
  uint32_t lastFrame;
  uint32_t startTimeHigh;
  uint32_t startTime;  // ms, the first key frame's time stamp
  uint32_t endTimeHigh;
  uint32_t endTime;  // ms, the last frame's time stamp
  uint32_t flags;    // bit 2: temporal-layer stream
  MEDIA_SYSTEM_TIME* startSystemTime;
  MEDIA_SYSTEM_TIME* endSystemTime;
} FILEANA_VIDEO_INFO;

typedef struct _FILEANA_AUDIO_INFO_ {
  uint32_t codec;
  uint32_t channels;
  uint32_t bitsPerSample;
  uint32_t sampleRate;
  uint32_t bitRate;
  MEDIA_SYSTEM_TIME* startSystemTime;
  MEDIA_SYSTEM_TIME* endSystemTime;
} FILEANA_AUDIO_INFO;

typedef struct _FILEANA_PRIVATE_INFO_ {
  uint64_t reserved;
  MEDIA_SYSTEM_TIME* startSystemTime;
  MEDIA_SYSTEM_TIME* endSystemTime;
} FILEANA_PRIVATE_INFO;

typedef struct _FILEANA_INFO_ {
  uint32_t analysed;
  uint32_t systemFormat;
  uint32_t videoCount;
  uint32_t audioCount;
  uint32_t privateCount;
  uint32_t width;
  uint32_t height;
  uint32_t firstKeyFrameOffset;
  FILEANA_VIDEO_INFO* video[8];
  FILEANA_AUDIO_INFO* audio[4];
  FILEANA_PRIVATE_INFO* privateData[4];
} FILEANA_INFO;

typedef struct _FILEANA_KEYFRAME_NODE_ {
  struct _FILEANA_KEYFRAME_NODE_* prev;
  struct _FILEANA_KEYFRAME_NODE_* next;
  uint32_t filePosHigh;
  uint32_t filePos;
  uint32_t timeStampHigh;
  uint32_t timeStamp;  // ms since the file's first key frame
  uint32_t frameNumberHigh;
  uint32_t frameNumber;
  uint32_t frameLength;
  MEDIA_SYSTEM_TIME* systemTime;
  uint32_t refInfo;
  uint32_t refOffset;
  uint64_t reserved;
} FILEANA_KEYFRAME_NODE;

typedef struct _PACKET_INFO_EX_ {
  uint32_t type;
  uint8_t* data;
  uint64_t length;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
  uint64_t timeStamp;  // ms
  uint64_t frameNumber;
  float frameRate;
  uint16_t width;
  uint16_t height;
  uint64_t timeStampHigh;
} PACKET_INFO_EX;

typedef struct _CLIP_INFO_ {
  uint32_t startTime;  // ms since the file's first key frame
  uint32_t reserved0;
  uint32_t endTime;
  uint32_t reserved1;
} CLIP_INFO;

typedef void (*FILEOP_CALLBACK)(void* handle, void* message, void* user);

int FILEOP_Create(void** handle);
int FILEOP_Release(void* handle);
int FILEOP_AnalzyeFile(void* handle, const char* path, FILEANA_INFO* info);
int FILEOP_RegisterCallBack(void* handle, uint32_t type, FILEOP_CALLBACK callback, void* user);
int FILEOP_GetProgress(void* handle, uint32_t type, float* percent);
int FILEOP_GetFileIndex(void* handle, FILEANA_KEYFRAME_NODE* first, uint32_t* count);
int FILEOP_GetFilePosBy(void* handle, uint32_t mode, const MEDIA_SYSTEM_TIME* system_time,
                        uint32_t unused0, uint32_t frame_number, uint32_t unused1,
                        uint32_t time_stamp, FILEANA_KEYFRAME_NODE* node);
int FILEOP_GetPacket(void* handle, PACKET_INFO_EX* packet);
int FILEOP_GetFrameNum(void* handle, uint32_t* first, uint32_t* first_high, uint32_t* last,
                       uint32_t* last_high);
// Writes the frames of [startTime, endTime] of the source into the target:
// the file's header packet, then every packet from the key frame at or
// before the start to the first I or P frame past the end. Blocks until
// done; the source stays open in the handle.
int FILEOP_GetClip(void* handle, const char* source, const CLIP_INFO* clip, const char* target);
// The merge pool: files (clip null) or ranges of files, merged in order into
// one file by FILEOP_MergeFiles on a thread of its own, which ends with the
// merge callback's "Merge Files Done!!".
int FILEOP_AddToFilePool(void* handle, const char* path, const CLIP_INFO* clip);
int FILEOP_ClearFilePool(void* handle);
int FILEOP_MergeFiles(void* handle, const char* target);
int FILEOP_Stop(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_FILEOP_FILEOP_H_
