// The audio output's C API (AR_*): a handle plays 16-bit PCM blocks through one output audio
// unit. The caller writes blocks into a byte ring; the unit's I/O thread pulls a period at a time
// and plays silence for whatever is missing. Statuses: 0, or 0x80000000 null handle, 0x80000002
// creation failed, 0x80000003 null pointer or out of memory, 0x80000004 no output,
// 0x80000008 bad argument, 0x8000000D not set up or paused, 0x8000000F the block does not fit.
#ifndef QV_PLAYER_AUDIOOUT_AR_API_H_
#define QV_PLAYER_AUDIOOUT_AR_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The PCM format of a handle (32 bytes); the output reads channels, rate and bits.
typedef struct WAVEFORMATEX_PCM {
  uint16_t wFormatTag;  // 1 PCM
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t nDataLength;  // the block's length (as the decoder describes it)
  uint16_t nReserved;
  uint32_t nReserved2;
  uint64_t nTimeStamp;  // ms
} WAVEFORMATEX_PCM;

// One output device (the output keeps a single, zeroed record).
typedef struct _SOUNDCARDINFO_ {
  uint8_t bytes[1152];
} _SOUNDCARDINFO_;

// Output engines: 0..4; the engine type reads 5 until the output is made, then 0.
typedef int _ADENGINE_;

// The PCM callback: play handle, the block as accepted, its length, the sample rate, the user
// pointer, 1. Runs on the writer's thread; it must not call back into the output.
typedef void (*AR_AUDIO_DATA_CB)(void* play_handle, const char* pcm, int length, int sample_rate,
                                 const void* user, int flag);

#define AR_VERSION_TEXT "Audio_1.0.1.4"

int AR_GetVersion(const char** version);
int AR_CreateHandle(void** handle, void* context, int port, _ADENGINE_ engine);
int AR_QueryDevice(void** handle, _SOUNDCARDINFO_** devices, uint32_t* count);
int AR_DestroyHandle(void** handle);
int AR_SetParam(void* handle, const WAVEFORMATEX_PCM* format, uint32_t reserved);
int AR_InputData(void* handle, const uint8_t* pcm, int length);
int AR_EmptyBuffer(void* handle);
int AR_GetBufferDataSize(void* handle, uint32_t* size);
int AR_Play(void* handle);
int AR_Stop(void* handle);
int AR_AdjustWaveAudio(void* handle, long wave);
int AR_SetVolume(void* handle, uint16_t volume);
int AR_GetVolume(void* handle, uint16_t* volume);
int AR_RegisterAudioDataCallBack(void* handle, void* play_handle, AR_AUDIO_DATA_CB callback,
                                 void* user);
int AR_SwitchToWriteData(void* handle, int on, int kind);
int AR_SetInitAudiounitMode(void* handle, int voice_processing);
int AR_SetInitAudioSession(void* handle, int on);
int AR_RestartAudioUnit(void* handle);
int AR_SetAudioSessionCategory(void* handle, int category);
int AR_ResetAudioSessionCategory(void* handle);

// What the unit has taken from the ring (bytes) and how often it went short between two
// accepted blocks (a gap in the played sound), for tools' summaries.
int AR_GetPlayStatistics(void* handle, uint64_t* played_bytes, uint64_t* underruns);
// The bytes written and not yet taken by the unit (AR_GetBufferDataSize keeps its answer
// 0x80000008), for tools that wait until the sound is out.
int AR_GetQueuedBytes(void* handle, uint32_t* bytes);

#ifdef __cplusplus
}
#endif

#endif  // QV_PLAYER_AUDIOOUT_AR_API_H_
