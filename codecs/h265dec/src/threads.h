// Frame-parallel decoding: one worker thread per frame context, each
// decoding a whole access unit; callbacks, picture releases and the failed
// state follow the submission order through a token passed round the ring of
// workers, and pictures wait for the rows of their references by the
// progress each picture publishes as its rows are filtered.
#ifndef QV_CODECS_H265DEC_THREADS_H_
#define QV_CODECS_H265DEC_THREADS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "decoder.h"

enum : int32_t {
  kWorkerSubmitted = 0,
  kWorkerSetupDone = 1,
  kWorkerDecoded = 2,
  kWorkerIdle = 3,
};

struct H265D_FRAME_MANAGER;

struct H265D_FRAME_WORKER {
  H265D_FRAME_MANAGER* mgr = nullptr;
  int32_t index = 0;
  H265D_FRAME_WORKER* next = nullptr;
  H265D_FRAME_CTX* f = nullptr;
  std::atomic<int32_t> state{kWorkerIdle};
  int32_t token = 0;  // under m2
  bool created = false;
  // The access unit ends its coded video sequence (an end of sequence or
  // of bitstream after its first slice): the next picture starts a new one.
  bool ends_sequence = false;
  std::thread thread;
  std::mutex m1;              // the worker loop and submission
  std::condition_variable a;  // wake the worker (m1)
  std::mutex m2;              // set-up, progress, idle, token
  std::condition_variable b;  // set-up finished; progress of its pictures (m2)
  std::condition_variable c;  // idle; output token (m2)
  std::mutex m3;              // decoding finished
  std::condition_variable d;  // (m3)
};

struct H265D_FRAME_MANAGER {
  H265D_FRAME_WORKER workers[8];
  H265D_FRAME_WORKER* last = nullptr;  // last submitted, caller's thread only
  H265D_DECODER* dec = nullptr;
  int32_t count = 0;
  int32_t next = 0;
  std::atomic<int32_t> stop{0};
  std::atomic<int32_t> sticky_error{0};
  std::mutex dpb_lock;  // slot allocation, reference sets and releases
};

// Starts `frame_threads` workers (at least 2); 0x80000002 after stopping
// every started worker when a thread cannot be created.
int32_t H265D_THREAD_MultiInit(int32_t frame_threads, H265D_DECODER* d);
// Submits an access unit to the next worker; 1, or 0x80000004 in the failed
// state. The input and output records are copied.
int32_t H265D_THREAD_FrameProcess(H265D_DECODER* d, const ZQAH265D_PROC_INPUT* in,
                                  const ZQAH265D_PROC_OUTPUT* out);
// Blocks until every worker is idle.
void H265D_THREAD_WaitAllThreadsDone(H265D_FRAME_MANAGER* m);
// Waits, stops and joins every worker.
void H265D_THREAD_Destroy(H265D_FRAME_MANAGER* m);
// The picture's set-up is done: the next submission may take the context's
// parameter sets and sequence state.
void H265D_THREAD_FrameSetupFinish(H265D_FRAME_CTX* f);

// Rows [0, rows) of the picture are final; waiters are woken. Progress never
// decreases.
void H265D_THREAD_FrameProgressBroadcast(H265D_PIC* pic, int32_t rows);
// Waits until rows [0, rows) of the picture are final: 1, or 0x80000004
// when the picture publishes nothing for the timeout.
int32_t H265D_THREAD_FrameProgressWait(const H265D_PIC* pic, int32_t rows);

// The DPB lock of a decoder with frame threads (null without).
std::mutex* H265D_THREAD_DpbLock(H265D_DECODER* d);

// Test hooks: the progress timeout (2000 ms by default), and the creation
// of the n-th worker thread (counted from 1 at each start) made to fail (0
// none).
void H265D_THREAD_SetWaitTimeoutForTest(int32_t ms);
// Called on a worker thread: kHookDecoded when its access unit is decoded,
// before its turn to call back (value: the result); kHookProgress when the
// picture it decodes publishes rows (value: the rows). Null: none.
enum : int32_t { kHookDecoded = 1, kHookProgress = 2 };
using H265D_ThreadTestHook = void (*)(int32_t event, int32_t worker, int32_t value);
void H265D_THREAD_SetTestHook(H265D_ThreadTestHook hook);
void H265D_THREAD_SetCreateFailureForTest(int32_t n);

#endif  // QV_CODECS_H265DEC_THREADS_H_
