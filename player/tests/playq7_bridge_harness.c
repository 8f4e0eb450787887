/* The bridge's calls, in its order, through the port API alone. */
#include "playq7_bridge_harness.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "playq7_api.h"

/* The plain display callback carries no user pointer: one run at a time. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
/* The callbacks write here only while this is set; NULL turns them into no-ops. g_mu guards it and
   everything the callbacks change in the run. */
static BridgeRun* g_run;
/* Picture slots allocated in g_run->pictures, as against run->count, the slots filled. */
static size_t g_capacity;
/* Splits what the callbacks count by when it arrives, not by the stream it came from: what is left
   of the first stream and comes late counts as second. */
static int g_second_header_in;

static void OnDisplay(int32_t port, char* buf, int32_t size, int32_t width, int32_t height,
                      int32_t stamp, int32_t type, void* reserved) {
  (void)type;
  (void)reserved;
  pthread_mutex_lock(&g_mu);
  BridgeRun* run = g_run;
  if (run != NULL && buf != NULL && size > 0) {
    /* The array grows 64, 128, 256 and so on. If realloc fails the old array stays valid, and the
       check below then drops this picture. */
    if (run->count == g_capacity) {
      size_t more = g_capacity == 0 ? 64 : 2 * g_capacity;
      BridgePicture* grown = realloc(run->pictures, more * sizeof *grown);
      if (grown != NULL) {
        run->pictures = grown;
        g_capacity = more;
      }
    }
    if (run->count < g_capacity) {
      BridgePicture* p = &run->pictures[run->count];
      p->data = malloc((size_t)size);
      if (p->data != NULL) {
        memcpy(p->data, buf, (size_t)size);
        p->size = size;
        p->width = width;
        p->height = height;
        p->stamp = stamp;
        p->port = port;
        /* Counted last, once the copy exists, so each entry below count owns a buffer that
           bridge_free can free. */
        ++run->count;
      }
    }
  }
  pthread_mutex_unlock(&g_mu);
}

static void OnDisplayEx(DISPLAY_INFO* info) { (void)info; }

static void OnAddition(int32_t port, AdditionDataInfo* info, void* user) {
  (void)port;
  (void)user;
  pthread_mutex_lock(&g_mu);
  BridgeRun* run = g_run;
  if (run != NULL) {
    ++run->additions;
    if (g_second_header_in && info != NULL) {
      ++run->additions_second;
      /* Room left of the 1024 bytes: 64 data of 16 bytes fill it. A datum that does not fit is
         left out whole, though additions_second has counted it. */
      const size_t room = sizeof run->addition_data - run->addition_bytes;
      if (info->pData != NULL && info->nDataLength > 0 && (size_t)info->nDataLength <= room) {
        memcpy(run->addition_data + run->addition_bytes, info->pData, (size_t)info->nDataLength);
        run->addition_bytes += (size_t)info->nDataLength;
      }
    }
  }
  pthread_mutex_unlock(&g_mu);
}

static void OnAudio(int32_t port, char* pcm, int32_t length, int32_t rate, void* user) {
  (void)port;
  (void)pcm;
  (void)rate;
  (void)user;
  pthread_mutex_lock(&g_mu);
  if (g_run != NULL && length > 0) {
    if (g_second_header_in) {
      g_run->audio_second += (size_t)length;
    } else {
      g_run->audio_first += (size_t)length;
    }
  }
  pthread_mutex_unlock(&g_mu);
}

/* Takes the lock just for the read, so a loop that polls it does not keep the callbacks out. */
static size_t Shown(void) {
  pthread_mutex_lock(&g_mu);
  size_t n = g_run->count;
  pthread_mutex_unlock(&g_mu);
  return n;
}

static void Nap(long ms) {
  /* nanosleep wants less than a second in tv_nsec: 1500 ms becomes 1 s and 500000000 ns. */
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Waits until `want` pictures were shown; a real-time port may let late
 * ones go, so it also ends after two seconds without a new one. */
static void WaitShown(const BridgeRun* run, size_t want) {
  /* The upper bound in either mode. Running out of time is no failure here; the caller sees it in
     the picture count. */
  const double end = Now() + run->wait_seconds;
  size_t last = Shown();
  double quiet_since = Now();
  while (Shown() < want && Now() < end) {
    Nap(5);
    const size_t n = Shown();
    if (n != last) {
      last = n;
      quiet_since = Now();
    } else if (run->mode == 0 && Now() - quiet_since > 2.0) {
      break;
    }
  }
}

static int Fail(BridgeRun* run, const char* call) {
  snprintf(run->why, sizeof run->why, "%s gave 0, error %d", call, PlayQ7_GetLastError(run->port));
  return 0;
}

/* Every buffer of a stream; a full source refuses one with "buffer over",
 * and the bridge tries that one again. */
static int Feed(BridgeRun* run, const unsigned char* data, size_t size, const unsigned char* mid) {
  const double begin = Now();
  /* The pacing time comes on top of the wait: 2000 ms and 60 s give 62 s. It is looked at only
     when a block is refused. */
  const double end = begin + run->wait_seconds + run->pace_ms / 1000.0;
  size_t at = 0;
  int mid_done = mid == NULL;
  while (at < size) {
    /* A block is due in proportion to the bytes before it: half-way through a 2000 ms stream, 1 s
       after the start. With pace_ms 0 each block is due at once. */
    const double due = begin + (double)at / (double)size * run->pace_ms / 1000.0;
    while (Now() < due) Nap(1);
    /* The header goes in between two blocks, at the first boundary from the middle on: for 10000
       bytes in blocks of 1400, at 5600. */
    if (!mid_done && at >= size / 2) {
      if (PlayQ7_InputData(run->port, mid, 40) != 1) return Fail(run, "InputData(repeated header)");
      mid_done = 1;
    }
    const size_t n = size - at < run->block ? size - at : run->block;
    if (PlayQ7_InputData(run->port, data + at, (uint32_t)n) == 1) {
      /* Moves on only when the block was taken, so a refused one is sent again from the same
         offset. */
      at += n;
    } else if (PlayQ7_GetLastError(run->port) == PLAYQ7_BUF_OVER && Now() < end) {
      Nap(2);
    } else {
      return Fail(run, "InputData");
    }
  }
  return 1;
}

/* Counts by really speeding the port up, so the caller has to set the speed back. From speed 2 the
   steps 4, 8, 16, 32, 64 and 128 give 6; the bound of 20 ends the loop if no call is refused. */
static int FastStepsLeft(int32_t port) {
  int n = 0;
  while (n < 20 && PlayQ7_Fast(port) == 1) ++n;
  return n;
}

int bridge_run(BridgeRun* run) {
  pthread_mutex_lock(&g_mu);
  /* Set up under the lock before the port exists, so the first callback finds an empty run. The
     old pictures pointer is overwritten, not freed: a run used again goes through bridge_free
     first. */
  g_run = run;
  g_capacity = 0;
  g_second_header_in = 0;
  run->pictures = NULL;
  run->count = 0;
  run->additions = 0;
  run->additions_second = 0;
  run->addition_bytes = 0;
  pthread_mutex_unlock(&g_mu);
  run->why[0] = 0;
  run->port = -1;
  if (PlayQ7_GetPort(&run->port) != 1) return Fail(run, "GetPort");
  const int32_t port = run->port;
  if (PlayQ7_SetStreamOpenMode(port, run->mode) != 1) return Fail(run, "SetStreamOpenMode");
  if (PlayQ7_SetDisplayCallBack(port, OnDisplay) != 1) return Fail(run, "SetDisplayCallBack");
  if (PlayQ7_SetAdditionDataCallBack(port, 6, OnAddition, NULL) != 1) {
    return Fail(run, "SetAdditionDataCallBack");
  }
  if (PlayQ7_OpenStream(port, run->first.header, 40, 2097152) != 1) {
    return Fail(run, "OpenStream");
  }
  if (PlayQ7_RegisterAudioDataCallBack(port, OnAudio, NULL) != 1) {
    return Fail(run, "RegisterAudioDataCallBack");
  }
  /* The audio-data callback then gets the decoded sound itself. */
  if (PlayQ7_SetANRParam(port, 0, 3) != 1) return Fail(run, "SetANRParam");
  if (PlayQ7_Play(port, NULL) != 1) return Fail(run, "Play");
  if (PlayQ7_PlaySound(port) != 1) return Fail(run, "PlaySound");
  /* Read again after the second stream, to show whether the new header changed the size given to
     OpenStream. */
  run->source_size_before = PlayQ7_GetBufferValue(port, 1);

  /* The first stream's own header is the one repeated mid-way, so nothing about the stream changes
     there. */
  if (!Feed(run, run->first.data, run->first.size, run->first.header)) return 0;
  /* The last picture waits: nothing has told the port it is complete. */
  WaitShown(run, run->first.pictures - 1);
  run->first_count = Shown();
  pthread_mutex_lock(&g_mu);
  /* Set before the header goes in, so that nothing of the new stream is counted as first. */
  g_second_header_in = 1;
  pthread_mutex_unlock(&g_mu);
  /* The speed set before the new header is the speed once the port plays
   * the new stream (its first block is in); then back to normal, so that
   * no picture is let go to keep up. */
  for (int i = 0; i < run->fast_steps; ++i) {
    if (PlayQ7_Fast(port) != 1) return Fail(run, "Fast");
  }
  if (PlayQ7_InputData(port, run->second.header, 40) != 1) {
    return Fail(run, "InputData(new header)");
  }
  /* Sent apart from Feed, because the speed is asked right after it. A stream shorter than a block
     goes in whole here, and Feed then has nothing left and returns 1. */
  const size_t head = run->second.size < run->block ? run->second.size : run->block;
  if (PlayQ7_InputData(port, run->second.data, (uint32_t)head) != 1) {
    return Fail(run, "InputData(first block)");
  }
  run->fast_left_after = FastStepsLeft(port);
  if (PlayQ7_SpeedNormal(port) != 1) return Fail(run, "SpeedNormal");
  if (!Feed(run, run->second.data + head, run->second.size - head, NULL)) return 0;
  /* The end of the input lets the last picture go. */
  if (PlayQ7_InputData(port, NULL, 0) != 1) return Fail(run, "InputData(end)");
  WaitShown(run, run->first.pictures + run->second.pictures);

  /* This and the display check need the port still open, so they come before Stop. A result other
     than the expected one is only recorded; the run goes on. */
  run->source_size_after = PlayQ7_GetBufferValue(port, 1);
  run->display_ex_refused = PlayQ7_SetDisplayCallBackEx(port, OnDisplayEx, NULL) == 0;
  if (PlayQ7_Stop(port) != 1) return Fail(run, "Stop");
  if (PlayQ7_CloseStream(port) != 1) return Fail(run, "CloseStream");
  if (PlayQ7_FreePort(port) != 1) return Fail(run, "FreePort");
  pthread_mutex_lock(&g_mu);
  /* run->port keeps its number after the port is freed, for calls the caller still makes with it. */
  g_run = NULL;
  pthread_mutex_unlock(&g_mu);
  return 1;
}

void bridge_free(BridgeRun* run) {
  pthread_mutex_lock(&g_mu);
  /* Detached under the lock before anything is freed: a callback has either finished its writes or
     finds NULL. The comparison keeps a newer run attached when an older one is freed. */
  if (g_run == run) g_run = NULL;
  pthread_mutex_unlock(&g_mu);
  for (size_t i = 0; i < run->count; ++i) free(run->pictures[i].data);
  free(run->pictures);
  run->pictures = NULL;
  run->count = 0;
}
