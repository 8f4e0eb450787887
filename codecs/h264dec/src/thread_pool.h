// Frame-thread pool. With one thread no worker runs: the caller's thread
// decodes and the pool only keeps the busy word that ZQAH264D_Wait waits on.
// With 2 to 8 threads consecutive access units decode on different workers
// at once: a picture starts once its predecessor has built its reference
// lists (and handed over the state after its reference marking), waits for
// the reference rows it reads, and reports (release, callback) strictly in
// submission order, passing an output token around the ring of records.
//
// There are more records (frame contexts) than workers: a worker whose
// picture is decoded before its turn to report parks the record and takes
// the next access unit; whoever holds the token reports the parked records
// that follow it, in order.
#ifndef QV_CODECS_H264DEC_THREAD_POOL_H_
#define QV_CODECS_H264DEC_THREAD_POOL_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

struct H264D_THREAD_POOL;

// One record per frame context.
struct H264D_THREAD {
  H264D_THREAD_POOL* pool;
  H264D_THREAD* previous;
  H264D_THREAD* next;
  H264D_FRAME_CTX* context;
  // 3 idle, 0 submitted, 1 setup finished (decoding), 2 decoded and parked
  // until its turn to report.
  std::atomic<int32_t> state;
  int32_t created;              // its locks exist
  std::atomic<int32_t> tokens;  // with one thread: the busy word
  int32_t result;
  std::atomic<int32_t> poc_mark;
  // The record whose hand-over this job starts from (taken by the worker,
  // so that submitting never waits for the previous picture's lists), and
  // whether this record's own hand-over still waits for its successor.
  H264D_THREAD* handoff_from;
  int32_t handoff_pending;
  // Guards the state, the tokens and the row progress of pictures this
  // record owns; the progress condition signals setup and rows, the token
  // condition the token and idleness.
  pthread_mutex_t progress_mutex;
  pthread_cond_t progress_cond, token_cond;
};

struct H264D_WORKER {
  H264D_THREAD_POOL* pool;
  pthread_t thread;
  int32_t created;
};

struct H264D_THREAD_POOL {
  H264D_THREAD* records;
  H264D_WORKER* workers;
  H264D_THREAD* last_submitted;
  H264D_DECODER* decoder;
  int32_t thread_count;  // workers
  int32_t record_count;  // frame contexts
  int32_t next_slot;
  int32_t all_idle;
  std::atomic<int32_t> stop;
  std::atomic<int32_t> failed;
  // Jobs in submission order: records[taken % record_count] is the next
  // one a worker takes while taken < submitted.
  pthread_mutex_t job_mutex;
  pthread_cond_t job_cond;
  int64_t submitted, taken;
  int32_t job_locks;  // the job mutex and condition exist
};

// Longest wait for a reference row.
constexpr int64_t kProgressWaitUs = 2000000;

// Frame contexts of a decoder with `thread_count` threads (at most 16).
int32_t H264D_THREAD_ContextCount(int32_t thread_count);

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
int32_t H264D_THREAD_WaitMbRefs(H264D_MB_CTX* mb);
// Waits until every earlier access unit has reported (before gap filling
// frees references and asks the caller for buffers).
void H264D_THREAD_WaitPreviousIdle(H264D_FRAME_CTX* f);
// The parameter-set store the next access unit will start from, once every
// record is idle.
H264D_PARAM_SETS* H264D_THREAD_ParamSetsForNext(H264D_DECODER* d);

// Test hook: while set, no row progress is published (a stalled reference).
void H264D_THREAD_SetStallForTest(bool stall);
// Test hook, null when unset: called with no lock held after a frame-thread
// picture published a row (`waiting` false; kProgressDone when it is
// complete) and before a picture waits for a row of one not yet there
// (`waiting` true). It may block, to hold a reference's rows back.
using H264D_ProgressHook = void (*)(const H264D_PICTURE* pic, int32_t row, int32_t parity,
                                    bool waiting);
void H264D_THREAD_SetProgressHookForTest(H264D_ProgressHook hook);

#endif  // QV_CODECS_H264DEC_THREAD_POOL_H_
