// Frame-thread pool. With one thread no worker runs: the caller's thread
// decodes and the pool only keeps the busy word that ZQAH264D_Wait waits on.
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

int32_t H264D_THREAD_GetMemSize(int32_t thread_count, uint64_t* status, uint64_t* work);
int32_t H264D_THREAD_Layout(MemCarver* c, int32_t thread_count, H264D_DECODER* d,
                            H264D_THREAD_POOL** pool);
int32_t H264D_THREAD_SingleInit(H264D_DECODER* d);
void H264D_THREAD_SingleBegin(H264D_THREAD_POOL* pool);
void H264D_THREAD_SingleEnd(H264D_THREAD_POOL* pool);
void H264D_THREAD_WaitAllThreadsDone(H264D_THREAD_POOL* pool);
void H264D_THREAD_Destroy(H264D_THREAD_POOL* pool);

#endif  // QV_CODECS_H264DEC_THREAD_POOL_H_
