#include "thread_pool.h"

#include <new>

int32_t H264D_THREAD_Layout(MemCarver* c, int32_t thread_count, H264D_DECODER* d,
                            H264D_THREAD_POOL** pool) {
  if (thread_count < 1) return H264D_ERR_MEM;
  auto* p = c->Take<H264D_THREAD_POOL>(sizeof(H264D_THREAD_POOL));
  auto* records = c->Take<H264D_THREAD>(sizeof(H264D_THREAD) * thread_count);
  if (!c->placing()) return H264D_OK;
  if (c->failed()) return H264D_ERR_MEM;
  new (p) H264D_THREAD_POOL();
  for (int i = 0; i < thread_count; ++i) new (&records[i]) H264D_THREAD();
  p->records = records;
  p->decoder = d;
  p->thread_count = thread_count;
  p->all_idle = 1;
  *pool = p;
  return H264D_OK;
}

int32_t H264D_THREAD_GetMemSize(int32_t thread_count, uint64_t* status, uint64_t* work) {
  if (thread_count < 1 || status == nullptr || work == nullptr) return H264D_ERR_MEM;
  MemCarver c;
  H264D_THREAD_POOL* unused = nullptr;
  H264D_THREAD_Layout(&c, thread_count, nullptr, &unused);
  *status = c.used();
  *work = 0;
  return H264D_OK;
}

int32_t H264D_THREAD_SingleInit(H264D_DECODER* d) {
  H264D_THREAD_POOL* pool = d->pool;
  H264D_THREAD* t = &pool->records[0];
  t->pool = pool;
  t->previous = t->next = t;
  t->context = d->frame_ctx[0];
  t->tokens.store(0);
  t->state.store(3);
  if (pthread_mutex_init(&t->progress_mutex, nullptr) != 0) return H264D_ERR_MEM;
  if (pthread_cond_init(&t->token_cond, nullptr) != 0) {
    pthread_mutex_destroy(&t->progress_mutex);
    return H264D_ERR_MEM;
  }
  t->created = 1;
  d->frame_ctx[0]->thread = t;
  return H264D_OK;
}

void H264D_THREAD_SingleBegin(H264D_THREAD_POOL* pool) {
  int32_t expected = 0;
  pool->records[0].tokens.compare_exchange_strong(expected, 1);
}

void H264D_THREAD_SingleEnd(H264D_THREAD_POOL* pool) {
  H264D_THREAD* t = &pool->records[0];
  pthread_mutex_lock(&t->progress_mutex);
  int32_t expected = 1;
  t->tokens.compare_exchange_strong(expected, 0);
  pthread_cond_broadcast(&t->token_cond);
  pthread_mutex_unlock(&t->progress_mutex);
}

void H264D_THREAD_WaitAllThreadsDone(H264D_THREAD_POOL* pool) {
  if (pool->thread_count == 1) {
    H264D_THREAD* t = &pool->records[0];
    pthread_mutex_lock(&t->progress_mutex);
    while (t->tokens.load() != 0) pthread_cond_wait(&t->token_cond, &t->progress_mutex);
    pthread_mutex_unlock(&t->progress_mutex);
    return;
  }
  pool->all_idle = 1;
}

void H264D_THREAD_Destroy(H264D_THREAD_POOL* pool) {
  H264D_THREAD_WaitAllThreadsDone(pool);
  if (pool->thread_count == 1) {
    H264D_THREAD* t = &pool->records[0];
    if (t->created) {
      pthread_mutex_destroy(&t->progress_mutex);
      pthread_cond_destroy(&t->token_cond);
      t->created = 0;
    }
  }
}
