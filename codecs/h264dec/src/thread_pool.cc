#include "thread_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "core.h"
#include "dpb.h"
#include "inter.h"
#include "slice.h"

namespace {

std::atomic<bool> g_stall{false};
std::atomic<H264D_ProgressHook> g_progress_hook{nullptr};

struct Lock {
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

timespec DeadlineAfterUs(int64_t us) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = ts.tv_nsec + (us % 1000000) * 1000;
  ts.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Pointers of the reference arrays that point into `from` move to the same
// entry of `to`; anything else becomes null.
void RebaseRefs(H264D_SLICE_CTX* s, const H264D_PIC_REF* from, H264D_PIC_REF* to, int32_t n) {
  auto move = [&](H264D_PIC_REF*& p) {
    p = (p != nullptr && p >= from && p < from + n) ? to + (p - from) : nullptr;
  };
  for (auto& p : s->short_refs) move(p);
  for (auto& p : s->long_refs) move(p);
}

// Copies the stored parameter sets only: the store has room for 16 of each
// (about 120 KB) while a stream uses one or two, and this runs twice per
// picture. Entries past the counts (and the parse slot) are never read
// before being written.
void CopyParamSets(H264D_PARAM_SETS* to, const H264D_PARAM_SETS* from) {
  to->sps_count = from->sps_count;
  std::copy_n(from->sps, from->sps_count, to->sps);
  to->pps_count = from->pps_count;
  std::copy_n(from->pps, from->pps_count, to->pps);
}

// Copies the state the previous access unit handed over into `f`; the
// watermark buffer and its settings stay this context's own.
void TakeHandoff(H264D_FRAME_CTX* f, const H264D_FRAME_CTX* prev) {
  const int32_t frames = f->dpb->frame_count;
  H264D_SLICE_CTX* s = f->slice;
  const int32_t wm_enable = s->wm_enable, wm_flags = s->wm_flags, wm_capacity = s->wm_capacity;
  const int32_t wm_pos = s->wm_pos;
  uint8_t* const wm_buffer = s->wm_buffer;
  std::memcpy(static_cast<void*>(s), prev->handoff_slice, sizeof(H264D_SLICE_CTX));
  s->wm_enable = wm_enable;
  s->wm_flags = wm_flags;
  s->wm_capacity = wm_capacity;
  s->wm_pos = wm_pos;
  s->wm_buffer = wm_buffer;
  RebaseRefs(s, prev->handoff_entries, f->frame_entries, frames);
  CopyParamSets(f->param_sets, prev->handoff_sets);
  std::memcpy(static_cast<void*>(f->frame_entries), prev->handoff_entries,
              sizeof(H264D_PIC_REF) * frames);
  f->cur_poc = s->curr_poc;
}

// Whether the access unit's first slice is an IDR slice.
bool BeginsWithIdr(const uint8_t* s, int32_t n) {
  for (int32_t i = 0; i + 3 < n; ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const int type = s[i + 3] & 0x1F;
    if (type >= 1 && type <= 5) return type == 5;
    i += 2;
  }
  return false;
}

void SignalSetup(H264D_THREAD* t) {
  Lock l(&t->progress_mutex);
  int32_t expected = 0;
  t->state.compare_exchange_strong(expected, 1);
  pthread_cond_broadcast(&t->progress_cond);
}

// The in-order part of a job, run by whoever holds the output token: frees
// the frames this picture's marking released (a failed picture's too: its
// marking was handed over), fails the pool when the picture says so, and
// calls back. The record is idle afterwards.
void Report(H264D_THREAD* t) {
  H264D_FRAME_CTX* f = t->context;
  H264D_DECODER* d = f->decoder;
  int32_t result = t->result;
  const int32_t r = H264D_DPB_ReleaseUnrefFrame(f->dpb, f->dpb->frame_count, f->thread_index,
                                                f->frame_entries, &f->out);
  if (r != H264D_OK && (result == H264D_OK || result == H264D_ERR_DAMAGED)) result = r;
  if (result == H264D_ERR_STREAM || (result == H264D_ERR_DAMAGED && f->conceal_flags == 0)) {
    int32_t expected = 0;
    t->pool->failed.compare_exchange_strong(expected, 1);
  }
  if (f->slice->wm_flags & 2) {
    std::memcpy(d->wm_copy, f->wm_buffer, d->wm_size);
    d->watermark_ctx.store(f->thread_index);
  }
  H264D_process_callback(d, &f->out, result);
  Lock l(&t->progress_mutex);
  t->result = result;
  t->state.store(3);
  pthread_cond_broadcast(&t->token_cond);
}

// Reports `t` (its token taken) and every parked record after it, then
// passes the token on.
void ReportInOrder(H264D_THREAD* t) {
  for (;;) {
    Report(t);
    H264D_THREAD* next = t->next;
    Lock l(&next->progress_mutex);
    if (next->state.load() != 2) {
      next->tokens.fetch_add(1);
      pthread_cond_broadcast(&next->token_cond);
      return;
    }
    t = next;  // decoded and waiting for this very token
  }
}

// Decodes the record's access unit; reports it at once when its turn has
// come, else parks it for the token holder.
void RunJob(H264D_THREAD* t) {
  H264D_FRAME_CTX* f = t->context;
  if (H264D_THREAD* from = t->handoff_from; from != nullptr) {
    // The previous access unit was taken before this one: it reaches its
    // lists (or fails before them) without this job.
    {
      Lock l(&from->progress_mutex);
      while (from->state.load() == 0)
        pthread_cond_wait(&from->progress_cond, &from->progress_mutex);
    }
    if (from->context->setup_valid.load() == 0) {
      f->chain_broken.store(1);
    } else {
      TakeHandoff(f, from->context);
    }
    Lock l(&from->progress_mutex);
    from->handoff_pending = 0;
    pthread_cond_broadcast(&from->token_cond);
  }
  const int64_t t0 = H264D_NowUs();
  const int32_t result =
      f->chain_broken.load() ? H264D_ERR_STREAM : H264D_process_nalus(f, &f->in, &f->out);
  // A picture that failed before its lists does not hold its successor up
  // (which then finds the chain broken).
  SignalSetup(t);
  // The samples are final: later pictures need not wait for the report.
  if (f->job_pic != nullptr) {
    H264D_THREAD_FrameProgressBroadcast(f->job_pic, kProgressDone, 0);
    H264D_THREAD_FrameProgressBroadcast(f->job_pic, kProgressDone, 1);
  }
  f->out.decode_time_us = static_cast<int32_t>(H264D_NowUs() - t0);
  {
    Lock l(&t->progress_mutex);
    t->result = result;
    if (t->tokens.load() == 0) {
      t->state.store(2);
      return;
    }
    t->tokens.fetch_sub(1);
  }
  ReportInOrder(t);
}

void* Worker(void* arg) {
  H264D_THREAD_POOL* pool = static_cast<H264D_WORKER*>(arg)->pool;
  for (;;) {
    pthread_mutex_lock(&pool->job_mutex);
    while (!pool->stop.load() && pool->taken == pool->submitted)
      pthread_cond_wait(&pool->job_cond, &pool->job_mutex);
    if (pool->stop.load()) {
      pthread_mutex_unlock(&pool->job_mutex);
      return nullptr;
    }
    H264D_THREAD* t = &pool->records[pool->taken++ % pool->record_count];
    pthread_mutex_unlock(&pool->job_mutex);
    RunJob(t);
  }
}

// Locks and conditions of one record; the progress condition waits on the
// monotonic clock.
bool InitLocks(H264D_THREAD* t) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int made = 0;
  bool ok = pthread_mutex_init(&t->progress_mutex, nullptr) == 0 && ++made &&
            pthread_cond_init(&t->progress_cond, &attr) == 0 && ++made &&
            pthread_cond_init(&t->token_cond, nullptr) == 0 && ++made;
  pthread_condattr_destroy(&attr);
  if (ok) {
    t->created = 1;
    return true;
  }
  if (made > 0) pthread_mutex_destroy(&t->progress_mutex);
  if (made > 1) pthread_cond_destroy(&t->progress_cond);
  return false;
}

void DestroyLocks(H264D_THREAD* t) {
  if (!t->created) return;
  pthread_mutex_destroy(&t->progress_mutex);
  pthread_cond_destroy(&t->progress_cond);
  pthread_cond_destroy(&t->token_cond);
  t->created = 0;
}

// Stops and joins the workers (every record idle) and destroys the locks.
void StopPool(H264D_THREAD_POOL* pool) {
  if (pool->job_locks) {
    {
      Lock l(&pool->job_mutex);
      pool->stop.store(1);
      pthread_cond_broadcast(&pool->job_cond);
    }
    for (int32_t i = 0; i < pool->thread_count; ++i) {
      H264D_WORKER* w = &pool->workers[i];
      if (w->created) pthread_join(w->thread, nullptr);
      w->created = 0;
    }
    pthread_mutex_destroy(&pool->job_mutex);
    pthread_cond_destroy(&pool->job_cond);
    pool->job_locks = 0;
  }
  pool->stop.store(1);
  for (int32_t i = 0; i < pool->record_count; ++i) DestroyLocks(&pool->records[i]);
}

}  // namespace

int32_t H264D_THREAD_ContextCount(int32_t thread_count) {
  return thread_count < 2 ? 1 : std::min(2 * thread_count, 16);
}

int32_t H264D_THREAD_Layout(MemCarver* c, int32_t thread_count, H264D_DECODER* d,
                            H264D_THREAD_POOL** pool) {
  if (thread_count < 1) return H264D_ERR_MEM;
  const int32_t records = H264D_THREAD_ContextCount(thread_count);
  const int32_t workers = thread_count < 2 ? 0 : thread_count;
  auto* p = c->Take<H264D_THREAD_POOL>(sizeof(H264D_THREAD_POOL));
  auto* rec = c->Take<H264D_THREAD>(sizeof(H264D_THREAD) * records);
  auto* w = c->Take<H264D_WORKER>(sizeof(H264D_WORKER) * std::max(workers, 1));
  if (!c->placing()) return H264D_OK;
  if (c->failed()) return H264D_ERR_MEM;
  new (p) H264D_THREAD_POOL();
  for (int i = 0; i < records; ++i) new (&rec[i]) H264D_THREAD();
  for (int i = 0; i < workers; ++i) new (&w[i]) H264D_WORKER();
  p->records = rec;
  p->workers = w;
  p->decoder = d;
  p->thread_count = thread_count;
  p->record_count = records;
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

int32_t H264D_THREAD_MultiInit(int32_t thread_count, H264D_DECODER* d) {
  H264D_THREAD_POOL* pool = d->pool;
  if (pool == nullptr || thread_count < 2 || pool->thread_count != thread_count) {
    return H264D_ERR_MEM;
  }
  const int32_t n = pool->record_count;
  pool->last_submitted = nullptr;
  pool->decoder = d;
  pool->next_slot = 0;
  pool->all_idle = 1;
  pool->stop.store(0);
  pool->failed.store(0);
  pool->submitted = pool->taken = 0;
  for (int32_t i = 0; i < n; ++i) {
    H264D_THREAD* t = &pool->records[i];
    t->pool = pool;
    t->previous = &pool->records[(i + n - 1) % n];
    t->next = &pool->records[(i + 1) % n];
    t->context = d->frame_ctx[i];
    t->state.store(3);
    t->tokens.store(i == 0 ? 1 : 0);
    t->result = 0;
    t->poc_mark.store(-1);
    t->handoff_from = nullptr;
    t->handoff_pending = 0;
    d->frame_ctx[i]->thread = t;
    if (!InitLocks(t)) {
      StopPool(pool);
      return H264D_ERR_MEM;
    }
  }
  if (pthread_mutex_init(&pool->job_mutex, nullptr) != 0) {
    StopPool(pool);
    return H264D_ERR_MEM;
  }
  if (pthread_cond_init(&pool->job_cond, nullptr) != 0) {
    pthread_mutex_destroy(&pool->job_mutex);
    StopPool(pool);
    return H264D_ERR_MEM;
  }
  pool->job_locks = 1;
  for (int32_t i = 0; i < thread_count; ++i) {
    H264D_WORKER* w = &pool->workers[i];
    w->pool = pool;
    if (pthread_create(&w->thread, nullptr, Worker, w) != 0) {
      StopPool(pool);
      return H264D_ERR_MEM;
    }
    w->created = 1;
  }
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

int32_t H264D_THREAD_Process(H264D_DECODER* d, H264D_PROCESS_IN* in, H264D_PROCESS_OUT* out) {
  H264D_THREAD_POOL* pool = d->pool;
  H264D_THREAD* t = &pool->records[pool->next_slot];
  H264D_FRAME_CTX* f = t->context;
  {
    // The record's previous picture must have reported, and its successor
    // must have taken its hand-over.
    Lock l(&t->progress_mutex);
    while (t->state.load() != 3 || t->handoff_pending)
      pthread_cond_wait(&t->token_cond, &t->progress_mutex);
  }
  t->poc_mark.store(-1);
  if (pool->failed.load()) return H264D_ERR_STREAM;
  H264D_THREAD* prev = pool->last_submitted;
  if (prev != nullptr) {
    // A previous picture known to have failed before its lists breaks the
    // chain now; one still on its way is checked by this job's worker. An
    // IDR waits for that answer: refused here, the caller can restart a
    // decoder at it, where accepted and failed later the next GOP is lost.
    Lock l(&prev->progress_mutex);
    if (BeginsWithIdr(in->stream, in->stream_length)) {
      while (prev->state.load() == 0)
        pthread_cond_wait(&prev->progress_cond, &prev->progress_mutex);
    }
    if (prev->state.load() != 0 && prev->context->setup_valid.load() == 0) {
      f->chain_broken.store(1);
      return H264D_ERR_STREAM;
    }
    prev->handoff_pending = 1;
  }
  t->handoff_from = prev;
  f->chain_broken.store(0);
  f->b_deblock = d->b_deblock;
  f->svc_flag = d->svc_flag;
  f->slice->wm_enable = d->watermark_enable;
  f->setup_valid.store(0);
  f->handoff_done = 0;
  f->job_pic = nullptr;
  f->in = *in;
  f->out = *out;
  f->po = &f->out;
  {
    Lock l(&t->progress_mutex);
    t->state.store(0);
  }
  pool->last_submitted = t;
  if (++pool->next_slot == pool->record_count) {
    pool->next_slot = 0;
    pool->all_idle = 0;
  }
  Lock l(&pool->job_mutex);
  pool->submitted++;
  pthread_cond_signal(&pool->job_cond);
  return H264D_OK;
}

int32_t H264D_THREAD_FrameHandoff(H264D_FRAME_CTX* f) {
  if (f->thread_count < 2 || f->handoff_done || f->cur == nullptr) return H264D_OK;
  f->handoff_done = 1;
  const int32_t frames = f->dpb->frame_count;
  H264D_SLICE_CTX* h = f->handoff_slice;
  std::memcpy(static_cast<void*>(h), f->slice, sizeof(H264D_SLICE_CTX));
  CopyParamSets(f->handoff_sets, f->param_sets);
  std::memcpy(static_cast<void*>(f->handoff_entries), f->frame_entries,
              sizeof(H264D_PIC_REF) * frames);
  RebaseRefs(h, f->frame_entries, f->handoff_entries, frames);
  H264D_PIC_REF* cur = f->handoff_entries + (f->cur - f->frame_entries);
  const int32_t r = H264D_DPB_MarkPicture(h, cur, f->thread_index + 1, h->nal_ref_idc);
  if (r == H264D_OK) f->setup_valid.store(1);
  if (f->cur->pic->structure != 3 && f->slice->field_pic_flag == 1) f->cur->pic->structure = 3;
  SignalSetup(f->thread);
  return r;
}

void H264D_THREAD_FrameProgressBroadcast(H264D_PICTURE* pic, int32_t row, int32_t parity) {
  if (g_stall.load(std::memory_order_relaxed)) return;
  H264D_THREAD* owner = pic->owner;
  if (owner == nullptr) return;
  {
    Lock l(&owner->progress_mutex);
    std::atomic<int32_t>& counter = pic->progress->row[parity & 1];
    if (row > counter.load(std::memory_order_relaxed))
      counter.store(row, std::memory_order_release);
    pthread_cond_broadcast(&owner->progress_cond);
  }
  if (H264D_ProgressHook hook = g_progress_hook.load(std::memory_order_acquire)) {
    hook(pic, row, parity, false);
  }
}

int32_t H264D_THREAD_FrameProgressWait(const H264D_PICTURE* pic, int32_t row, int32_t parity) {
  if (pic == nullptr) return H264D_ERR_DAMAGED;
  const std::atomic<int32_t>& counter = pic->progress->row[parity & 1];
  if (counter.load(std::memory_order_acquire) >= row) return H264D_OK;
  H264D_THREAD* owner = pic->owner;
  if (owner == nullptr) return H264D_ERR_DAMAGED;
  if (H264D_ProgressHook hook = g_progress_hook.load(std::memory_order_acquire)) {
    hook(pic, row, parity, true);
  }
  const timespec deadline = DeadlineAfterUs(kProgressWaitUs);
  Lock l(&owner->progress_mutex);
  while (counter.load(std::memory_order_acquire) < row) {
    if (pthread_cond_timedwait(&owner->progress_cond, &owner->progress_mutex, &deadline) ==
        ETIMEDOUT) {
      return counter.load(std::memory_order_acquire) >= row ? H264D_OK : H264D_ERR_STREAM;
    }
  }
  return H264D_OK;
}

namespace {

// Lowest reference row a block at luma line `top` (chroma line top / 2)
// with vertical vector `mvy` needs final, frame pictures. Once row r is
// published, luma lines above 16r + 13 and chroma lines above 8r + 7 are
// final (deblocking row r + 1 still filters the three luma lines and the
// chroma line above their shared edge). The reach is the motion kernels':
// 21 luma lines from two above the partition's top and 9 chroma lines from
// its top, copied whole when a block needs edge emulation, so it holds for
// any partition that starts at or above `top`.
inline int32_t RowNeeded(int32_t top, int32_t mvy) {
  const int32_t luma = top + 18 + (mvy >> 2);
  const int32_t chroma = top / 2 + 8 + (mvy >> 3);
  return std::max(std::max(luma, 0) + 3, 2 * (std::max(chroma, 0) + 1)) >> 4;
}

}  // namespace

// Waits, once per reference picture, for the row that makes the lowest line
// the macroblock's motion reads from it final; fields wait for the whole
// field. A reference seen complete costs a bit test for the rest of the
// slice, one already past the row a partition needs a load.
int32_t H264D_THREAD_WaitMbRefs(H264D_MB_CTX* mb) {
  const H264D_IMG_CTX* img = mb->img;
  const H264D_SLICE_CTX* s = mb->slice;
  const bool field = img->field_shift != 0;
  const int32_t last_row = (img->height_mb >> img->field_shift) - 1;
  const int32_t complete = field ? kProgressDone : last_row;
  const int32_t mb_top = 16 * mb->mb_y;
  // A 16x16 partition is one motion call from the macroblock's top; any
  // other shape is bounded by each 4x4 block's own top.
  const bool whole = (mb->types[0] & MBT_PART) == 1;
  struct Need {
    const H264D_PICTURE* pic;
    int32_t row, parity;
  } need[8];
  int n = 0;
  for (int l = 0; l < 2; ++l) {
    const int32_t* mv = mb->mv_cache[l] + kCache0;
    uint32_t& seen_complete = mb->refs_complete[l];
    for (int part = 0; part < (whole ? 1 : 4); ++part) {
      const int px = 2 * (part & 1), py = 2 * (part >> 1);
      const int r = mb->ref_cache[l][kCache0 + 8 * py + px];
      if (r < 0 || (seen_complete >> (r & 31) & 1) != 0) continue;
      const H264D_REF_ENTRY& e = s->ref_list[l][r & 31];
      if (e.pic == nullptr) continue;
      const int32_t parity = field && e.structure == 2 ? 1 : 0;
      const int32_t reached = e.pic->progress->row[parity].load(std::memory_order_acquire);
      if (reached >= complete) {
        seen_complete |= 1u << (r & 31);
        continue;
      }
      int32_t row = kProgressDone;
      if (!field) {
        if (whole) {
          row = RowNeeded(mb_top, MvY(mv[0]));
        } else {
          // The part's lower blocks with its largest downward vector bound
          // what any of its four blocks needs (the reach only grows with
          // both); the exact row is worked out only when that bound is not
          // yet reached.
          const int32_t* m = mv + 8 * py + px;
          const int32_t mvy =
              std::max(std::max(MvY(m[0]), MvY(m[1])), std::max(MvY(m[8]), MvY(m[9])));
          row = RowNeeded(mb_top + 4 * py + 4, mvy);
          if (reached < std::min(row, last_row)) {
            row = 0;
            for (int k = 0; k < 4; ++k) {
              const int by = py + (k >> 1);
              row = std::max(row, RowNeeded(mb_top + 4 * by, MvY(m[8 * (k >> 1) + (k & 1)])));
            }
          }
        }
        row = std::min(row, last_row);
        // Most partitions read rows their reference has already published:
        // no entry, no second load.
        if (reached >= row) continue;
      }
      int i = 0;
      while (i < n && (need[i].pic != e.pic || need[i].parity != parity)) ++i;
      if (i == n) {
        need[n++] = {e.pic, row, parity};
      } else {
        need[i].row = std::max(need[i].row, row);
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    const int32_t w = H264D_THREAD_FrameProgressWait(need[i].pic, need[i].row, need[i].parity);
    if (w != H264D_OK) return w;
  }
  return H264D_OK;
}

void H264D_THREAD_WaitPreviousIdle(H264D_FRAME_CTX* f) {
  if (f->thread_count < 2) return;
  // The output token reaches a record once every earlier access unit has
  // reported (its ring predecessor may already hold a later one).
  H264D_THREAD* t = f->thread;
  Lock l(&t->progress_mutex);
  while (t->tokens.load() == 0) pthread_cond_wait(&t->token_cond, &t->progress_mutex);
}

H264D_PARAM_SETS* H264D_THREAD_ParamSetsForNext(H264D_DECODER* d) {
  if (d->thread_count < 2) return d->frame_ctx[0]->param_sets;
  H264D_THREAD_POOL* pool = d->pool;
  H264D_THREAD_WaitAllThreadsDone(pool);
  H264D_THREAD* prev = pool->last_submitted;
  if (prev != nullptr && prev->context->setup_valid.load()) return prev->context->handoff_sets;
  return pool->records[pool->next_slot].context->param_sets;
}

void H264D_THREAD_WaitAllThreadsDone(H264D_THREAD_POOL* pool) {
  if (pool->thread_count == 1) {
    H264D_THREAD* t = &pool->records[0];
    pthread_mutex_lock(&t->progress_mutex);
    while (t->tokens.load() != 0) pthread_cond_wait(&t->token_cond, &t->progress_mutex);
    pthread_mutex_unlock(&t->progress_mutex);
    return;
  }
  for (int32_t i = 0; i < pool->record_count; ++i) {
    H264D_THREAD* t = &pool->records[i];
    Lock l(&t->progress_mutex);
    while (t->state.load() != 3) pthread_cond_wait(&t->token_cond, &t->progress_mutex);
  }
  pool->all_idle = 1;
}

void H264D_THREAD_Destroy(H264D_THREAD_POOL* pool) {
  if (pool->thread_count == 1) {
    H264D_THREAD_WaitAllThreadsDone(pool);
    H264D_THREAD* t = &pool->records[0];
    if (t->created) {
      pthread_mutex_destroy(&t->progress_mutex);
      pthread_cond_destroy(&t->token_cond);
      t->created = 0;
    }
    return;
  }
  if (pool->stop.load()) return;  // destroyed before
  H264D_THREAD_WaitAllThreadsDone(pool);
  StopPool(pool);
}

void H264D_THREAD_SetStallForTest(bool stall) { g_stall.store(stall); }

void H264D_THREAD_SetProgressHookForTest(H264D_ProgressHook hook) {
  g_progress_hook.store(hook, std::memory_order_release);
}
