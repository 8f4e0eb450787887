/* Audio-process manager: chains noise reduction, gain control and level
 * control over 16-bit mono PCM at two independent ends, the record end
 * (captured audio before encoding) and the play end (decoded audio before
 * output), with a speed (time-stretch) stage at the play end. Each end cuts
 * its input into 16-ms frames (10 ms at rates that are not a multiple of 16),
 * runs the switched-on modules in that fixed order and hands the frames to a
 * callback or to an output buffer that the caller drains. An end may run on a
 * worker thread of its own. Results: APM_OK (0) or a 0x8000000N code; the
 * processing libraries' own 0x81F0000N codes pass through. */
#ifndef QV_ZQ_AUDIO_PROCESS_H_
#define QV_ZQ_AUDIO_PROCESS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APM_OK 0x00000000u
#define APM_ERR_MODE 0x80000001u        /* not allowed in this mode or at this end */
#define APM_ERR_RESOURCE 0x80000002u    /* memory or a thread was not obtained */
#define APM_ERR_PARAM 0x80000003u       /* bad argument */
#define APM_ERR_UNAVAILABLE 0x80000004u /* not available (yet) */
#define APM_ERR_ANR 0x80000005u         /* noise-reduction library failure */
#define APM_ERR_STATE 0x80000006u       /* end or module not initialised / switched off */
#define APM_ERR_OVERFLOW 0x80000007u    /* a buffer would grow beyond 3 MiB */
#define APM_ERR_NO_DATA 0x80000008u     /* less than a frame, or nothing to return */
#define APM_ERR_AGC 0x80000009u         /* gain-control library failure */
#define APM_ERR_ALC 0x80000010u         /* level-control library failure */
#define APM_ERR_ANR_INIT 0x80000015u    /* noise-reduction initialisation failure */

#define AUDIOPROCESS_VERSION 0x0100011Fu

typedef enum END_TYPE { RECORD_END = 1, PLAY_END = 2, BOTH_END = 3 } END_TYPE;

typedef struct AUDIO_FORMAT {
  int32_t sample_rate; /* 8000, 16000, 22050, 32000, 44100, 48000, 192000 or 352000 Hz */
  int32_t channels;    /* must be 1 */
} AUDIO_FORMAT;

typedef enum MODULE_TYPE {
  AEC_CONFIG = 1, /* not supported */
  ANR_CONFIG = 2,
  AGC_CONFIG = 3,
  EQ_CONFIG = 4, /* not supported */
  ALC_CONFIG = 5,
  AUDIOSPEED_CONFIG = 6,
} MODULE_TYPE;

/* Eight one-byte flags, passed by value as one 64-bit word (byte 0 least
 * significant); a module is on when the low bit of its byte is set. */
typedef struct MODULE_SWITCH {
  uint8_t reserved0;
  uint8_t anr;
  uint8_t agc;
  uint8_t reserved3;
  uint8_t alc;
  uint8_t reserved5;
  uint8_t speed; /* play end only */
  uint8_t reserved7;
} MODULE_SWITCH;

/* Module records, read from (and written to) the start of the parameter block. */
typedef struct ANR_CONFIG_PARAM {
  int32_t level;         /* 0..5 */
  int32_t adaptive;      /* 0, 1 */
  int32_t strong_smooth; /* 0, 1 */
} ANR_CONFIG_PARAM;

typedef struct AGC_CONFIG_PARAM {
  int32_t target_level; /* 0..30 */
  int32_t limiter_mode; /* 0..2 */
  int32_t max_gain;     /* 5..90 dB; 0 (the start value) is refused at switch-on */
} AGC_CONFIG_PARAM;

typedef struct ALC_CONFIG_PARAM {
  int32_t level; /* 1..100; 0 keeps the library's default */
} ALC_CONFIG_PARAM;

typedef struct AUDIOSPEED_CONFIG_PARAM {
  int32_t channels;
  int32_t sample_rate;
  int32_t speed; /* 2, 3, 4 faster; -2 half, -4 quarter speed; -1 or -3 normal */
} AUDIOSPEED_CONFIG_PARAM;

/* The parameter block; only the module's own record at its start is read or
 * written, so callers may pass just that record. */
typedef struct _MODULE_PARAM {
  int32_t data[11];
} _MODULE_PARAM;

/* Processed data of an end: the channel count passed is always 1, the rate is
 * the end's input rate. */
typedef void (*APM_DATA_CB)(const unsigned char* data, int length, int sample_rate, int channels,
                            const void* user);

uint32_t AUDIOPROCESS_CreateHandle(void** handle);
/* output may be null (same as input); threaded != 0 runs the end on a worker. */
uint32_t AUDIOPROCESS_Init(void* handle, END_TYPE end, const AUDIO_FORMAT* input,
                           const AUDIO_FORMAT* output, int threaded);
uint32_t AUDIOPROCESS_SetModuleSwitch(void* handle, END_TYPE end, MODULE_SWITCH modules);
uint32_t AUDIOPROCESS_IsOpen(void* handle, END_TYPE end, MODULE_SWITCH* modules);
uint32_t AUDIOPROCESS_SetParam(void* handle, END_TYPE end, MODULE_TYPE type,
                               const _MODULE_PARAM* param);
uint32_t AUDIOPROCESS_GetParam(void* handle, END_TYPE end, MODULE_TYPE type, _MODULE_PARAM* param);
uint32_t AUDIOPROCESS_ProcessRecordEndData(void* handle, const unsigned char* data, int length);
uint32_t AUDIOPROCESS_ProcessPlayEndData(void* handle, const unsigned char* data, int length);
/* length: bytes per delivery, 0 = one frame. */
uint32_t AUDIOPROCESS_RegisterRecordEndDataCB(void* handle, APM_DATA_CB callback, void* user,
                                              int length);
uint32_t AUDIOPROCESS_RegisterPlayEndDataCB(void* handle, APM_DATA_CB callback, void* user,
                                            int length);
/* All processed bytes the end holds, without consuming them. */
uint32_t AUDIOPROCESS_GetRecordEndProcessedData(void* handle, unsigned char** data, int* length);
uint32_t AUDIOPROCESS_GetPlayEndProcessedData(void* handle, unsigned char** data, int* length);
/* The speed stage over the first block of the play output (as long as the
 * last block given to the play end); consume that block afterwards with
 * AUDIOPROCESS_ReturnPlayEndDataBuf. */
uint32_t AUDIOPROCESS_GetPlayEndSonicProcessedData(void* handle, unsigned char** data, int* length);
uint32_t AUDIOPROCESS_ReturnRecordEndDataBuf(void* handle, int length);
uint32_t AUDIOPROCESS_ReturnPlayEndDataBuf(void* handle, int length);
/* Raw PCM dumps at every stage into `directory` (its text is a prefix: end it
 * with a path separator), created owner-only. */
uint32_t AUDIOPROCESS_SetDebugSwitch(void* handle, int on, const char* directory);
uint32_t AUDIOPROCESS_ReleaseHandle(void* handle);
uint32_t AUDIOPROCESS_GetVersion(void);
uint32_t AUDIOPROCESS_SetAecLatency(void* handle, int latency_ms); /* not supported */
uint32_t AUDIOPROCESS_SetEqBinAddr(void* handle, void* address);   /* not supported */

#ifdef __cplusplus
}
#endif

#endif /* QV_ZQ_AUDIO_PROCESS_H_ */
