// Frame-thread pool. With one thread no worker runs: the caller's thread
// decodes and the pool only keeps the busy word that ZQAH264D_Wait waits on.
// With 2 to 8 threads consecutive access units decode on different workers
// at once: a picture starts once its predecessor has built its reference
// lists (and handed over the state after its reference marking), waits for
// the reference rows it reads, and reports (release, callback) strictly in
// submission order, passing an output token around the ring of records.
#ifndef QV_CODECS_H264DEC_THREAD_POOL_H_
#define QV_CODECS_H264DEC_THREAD_POOL_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

struct H264D_THREAD_POOL;

struct H264D_THREAD {
  H264D_THREAD_POOL* pool;
  H264D_THREAD* previous;
  H264D_THREAD* next;
  H264D_FRAME_CTX* context;
  std::atomic<int32_t> state;  // 3 idle, 0 submitted, 1 setup finished, 2 decoded
  int32_t created;
  std::atomic<int32_t> tokens;  // with one thread: the busy word
  int32_t result;
  std::atomic<int32_t> poc_mark;
  pthread_t thread;
  pthread_cond_t work_cond, progress_cond, token_cond, done_cond;
  pthread_mutex_t work_mutex, progress_mutex, done_mutex;
};

struct H264D_THREAD_POOL {
  H264D_THREAD* records;
  H264D_THREAD* last_submitted;
  H264D_DECODER* decoder;
  int32_t thread_count;
  int32_t next_slot;
  int32_t all_idle;
  std::atomic<int32_t> stop;
  std::atomic<int32_t> failed;
};

// Longest wait for a reference row.
constexpr int64_t kProgressWaitUs = 2000000;

int32_t H264D_THREAD_GetMemSize(int32_t thread_count, uint64_t* status, uint64_t* work);
int32_t H264D_THREAD_Layout(MemCarver* c, int32_t thread_count, H264D_DECODER* d,
                            H264D_THREAD_POOL** pool);
int32_t H264D_THREAD_SingleInit(H264D_DECODER* d);
int32_t H264D_THREAD_MultiInit(int32_t thread_count, H264D_DECODER* d);
void H264D_THREAD_SingleBegin(H264D_THREAD_POOL* pool);
void H264D_THREAD_SingleEnd(H264D_THREAD_POOL* pool);
// Submits one access unit (frame threads); 1 accepted, 0x80000004 when the
// pool has failed or the previous picture never got its lists.
int32_t H264D_THREAD_Process(H264D_DECODER* d, H264D_PROCESS_IN* in, H264D_PROCESS_OUT* out);
void H264D_THREAD_WaitAllThreadsDone(H264D_THREAD_POOL* pool);
void H264D_THREAD_Destroy(H264D_THREAD_POOL* pool);

// Frame threads, from the slice driver: hands the state after the current
// picture's reference marking to the next access unit and lets it start.
int32_t H264D_THREAD_FrameHandoff(H264D_FRAME_CTX* f);
// Row progress of a picture: publishes `row` (raises only) for a parity, and
// waits until it is reached: 1, 0x80000004 after 2 s, 0x80000005 without an
// owner.
void H264D_THREAD_FrameProgressBroadcast(H264D_PICTURE* pic, int32_t row, int32_t parity);
int32_t H264D_THREAD_FrameProgressWait(const H264D_PICTURE* pic, int32_t row, int32_t parity);
// Waits for the reference rows the macroblock's motion reads.
int32_t H264D_THREAD_WaitMbRefs(const H264D_MB_CTX* mb);
// Waits until the previous access unit's job has ended (before gap filling
// frees references and asks the caller for buffers).
void H264D_THREAD_WaitPreviousIdle(H264D_FRAME_CTX* f);
// The parameter-set store the next access unit will start from, once every
// worker is idle.
H264D_PARAM_SETS* H264D_THREAD_ParamSetsForNext(H264D_DECODER* d);

// Test hook: while set, no row progress is published (a stalled reference).
void H264D_THREAD_SetStallForTest(bool stall);

#endif  // QV_CODECS_H264DEC_THREAD_POOL_H_
