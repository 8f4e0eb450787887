/* The conference bridge's use of the port API, in plain C: one remote
 * participant's stream played on one port, with a new media header (another
 * stream) arriving in the middle of the data. */
#ifndef QV_PLAYER_TESTS_PLAYQ7_BRIDGE_HARNESS_H_
#define QV_PLAYER_TESTS_PLAYQ7_BRIDGE_HARNESS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BridgePicture {
  unsigned char* data;
  int32_t size, width, height, stamp, port;
} BridgePicture;

/* One stream as the bridge receives it: its 40-byte header and its bytes. */
typedef struct BridgeStream {
  const unsigned char* header;
  const unsigned char* data;
  size_t size;
  size_t pictures; /* how many the port should show: all (a live stream's last one waits
                    * for what follows it: the next header, or the end of the input) */
} BridgeStream;

typedef struct BridgeRun {
  /* In. */
  int mode;       /* the stream open mode: 0 real time (the bridge's), 1 file-like */
  int fast_steps; /* PlayQ7_Fast calls before the new header (1: speed 2) */
  size_t block;   /* bytes per PlayQ7_InputData call */
  int pace_ms;    /* each stream's bytes are fed over this time (0: at once) */
  int wait_seconds;
  BridgeStream first, second;
  /* Out. */
  int32_t port;
  BridgePicture* pictures;
  size_t count;
  size_t first_count;          /* pictures shown before the second header went in (all but
                                * the first stream's last) */
  int additions;               /* addition-data callbacks received */
  int additions_second;        /* of them, after the second header went in */
  uint8_t addition_data[1024]; /* their data after the second header, back to back */
  size_t addition_bytes;
  size_t audio_first, audio_second; /* PCM bytes heard before and after the second header */
  int fast_left_after; /* PlayQ7_Fast steps left once the new stream's first block is in
                        * (7 from speed 1, 6 from 2) */
  int source_size_before, source_size_after;
  int display_ex_refused; /* the plain display callback was still set at the end */
  char why[256];          /* the first call that did not give what the bridge expects */
} BridgeRun;

/* Runs the whole road; 1 when every port call gave what the bridge expects. */
int bridge_run(BridgeRun* run);
void bridge_free(BridgeRun* run);

#ifdef __cplusplus
}
#endif

#endif /* QV_PLAYER_TESTS_PLAYQ7_BRIDGE_HARNESS_H_ */
