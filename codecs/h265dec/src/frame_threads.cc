// Frame workers: submission in order, decoding in parallel, callbacks,
// releases and the failed state in submission order by the output token.
#include <chrono>
#include <cstring>

#include "core.h"
#include "dpb.h"
#include "erc.h"
#include "param_sets.h"
#include "threads.h"

namespace {

// Decodes access units on a ring of two to eight workers, each with its own frame context.
// H265D_THREAD_FrameProcess gives a unit to the next worker once the previous unit's set-up is
// done, and passes on its parameter sets and carry. Body sleeps until then and runs Execute, which
// decodes in parallel but waits for a token before releasing pictures and calling back, so results
// leave in submission order. Pictures wait for each other's rows through the progress functions.
// H265D_THREAD_MultiInit comes first and H265D_THREAD_Destroy last.
std::atomic<int32_t> g_wait_ms{2000};
// Counts from 1: the value n makes the creation of worker n - 1 fail, and 0 lets all succeed.
std::atomic<int32_t> g_fail_create{0};
std::atomic<H265D_ThreadTestHook> g_hook{nullptr};

void Hook(int32_t event, const H265D_FRAME_WORKER* w, int32_t value) {
  if (H265D_ThreadTestHook h = g_hook.load(std::memory_order_relaxed); h != nullptr)
    h(event, w->index, value);
}

H265D_FRAME_WORKER* WorkerOf(const H265D_FRAME_CTX* f) {
  return static_cast<H265D_FRAME_WORKER*>(f->worker);
}

// Whether the access unit holds an end of sequence or of bitstream after a
// slice: the picture after it starts a new coded video sequence.
bool EndsSequence(const uint8_t* p, int32_t n) {
  bool vcl = false;
  // Needs the byte after a 0, 0, 1 start code, so fewer than 4 bytes give false. The type sits in
  // bits 1 to 6: 0x48 is type 36, end of sequence. An end before the first slice does not count.
  for (int32_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const int t = (p[i + 3] >> 1) & 0x3F;
    if (t < 32) vcl = true;
    if ((t == 36 || t == 37) && vcl) return true;
    i += 2;
  }
  return false;
}

// The parameter sets of one store into another (the decoded-unit header
// stays), the tables of every PPS into the destination's own.
void CopyStore(H265D_PARAM_STORE* dst, const H265D_PARAM_STORE* src) {
  dst->vps_count = src->vps_count;
  dst->sps_count = src->sps_count;
  dst->pps_count = src->pps_count;
  std::memcpy(static_cast<void*>(dst->vps), src->vps, sizeof(dst->vps));
  std::memcpy(static_cast<void*>(dst->sps), src->sps, sizeof(dst->sps));
  // Runs up to and including slot kMaxParamSets, the parse area. Plain assignment would leave the
  // destination pointing at the source's tables.
  for (int k = 0; k <= kMaxParamSets; ++k) H265D_memcpy_pps(&dst->pps[k], &src->pps[k]);
  dst->generation = src->generation;
}

void Execute(H265D_FRAME_WORKER* w) {
  H265D_FRAME_CTX* f = w->f;
  H265D_FRAME_MANAGER* m = w->mgr;
  const int64_t start = H265D_TIME_get_usec();
  int32_t result = H265D_process_nalus_mt(f, &f->in, &f->out);
  // With concealment on, a failed picture is reported as damaged throughout.
  if (result == H265D_ERR_STREAM && f->conceal_level != 0 && f->erc != nullptr) {
    H265D_ERC_MarkAll(f->erc);
    f->out.damaged_ctus = static_cast<uint32_t>(f->erc->damaged);
  }
  // A set-up that failed still releases the submission waiting for it.
  H265D_THREAD_FrameSetupFinish(f);
  Hook(kHookDecoded, w, result);
  {
    std::unique_lock<std::mutex> l(w->m2);
    // The previous worker hands over the token after its callback. Everything from here to the end
    // of Execute therefore runs for one picture at a time, in submission order.
    w->c.wait(l, [&] { return w->token > 0; });
    --w->token;
  }
  H265D_PIC* cur = f->img->cur;
  // Releases every waiter whatever the result, so that a failed picture does not hold others until
  // their timeout.
  if (cur != nullptr) H265D_THREAD_FrameProgressBroadcast(cur, 0x7FFFFFFF);
  const bool picture = result == H265D_OK || result == H265D_ERR_DAMAGED;
  // Once a picture before this one failed, nothing after it counts: the
  // pictures may predict from the failed one.
  if (m->sticky_error.load() != 0 && picture) result = H265D_ERR_STREAM;
  if (cur != nullptr) {
    // The workers share the picture buffer, so slots change only under this lock.
    std::lock_guard<std::mutex> l(m->dpb_lock);
    if (result == H265D_OK || result == H265D_ERR_DAMAGED) {
      cur->flags.fetch_and(~kPicWaitingOutput);
      H265D_DPB_ReleaseUnrefFrame(f->dpb, f->sh, cur, f->img->poc, &f->out);
      cur->flags.fetch_and(~kPicDecoding);
    }
    // A failed picture keeps its slot: later pictures already decoding may
    // be waiting on it, and the decoder takes no new ones.
  }
  if (result != H265D_OK && result != H265D_ERR_DAMAGED) f->out.width = f->out.height = 0;
  const bool conceal = f->conceal_level != 0;
  // Damage is tolerated only with concealment on. The error is set before the state below, so a
  // submitter woken by that state already sees it.
  if (result == H265D_ERR_STREAM || (!conceal && result == H265D_ERR_DAMAGED))
    m->sticky_error.store(1);
  {
    std::lock_guard<std::mutex> l(w->m3);
    w->state.store(kWorkerDecoded);
    w->d.notify_all();
  }
  f->out.decode_time_us = static_cast<int32_t>(H265D_TIME_get_usec() - start);
  H265D_process_callback(f, result);
  {
    // Passed on only after the callback has returned, otherwise two callbacks could overlap or
    // swap order.
    std::lock_guard<std::mutex> l(w->next->m2);
    ++w->next->token;
    w->next->c.notify_all();
  }
}

void Body(H265D_FRAME_WORKER* w) {
  // m1 is held except while waiting on a. A submitter that gets it therefore finds the worker
  // asleep or not yet started, and its notification cannot be lost.
  std::unique_lock<std::mutex> l1(w->m1);
  for (;;) {
    if (w->state.load() == kWorkerIdle) {
      if (w->mgr->stop.load() != 0) return;
      w->a.wait(l1);
      continue;
    }
    if (w->mgr->stop.load() != 0) return;
    Execute(w);
    // m2 guards the change because H265D_THREAD_WaitAllThreadsDone checks the state under it and
    // sleeps on c.
    std::lock_guard<std::mutex> l2(w->m2);
    w->state.store(kWorkerIdle);
    w->c.notify_all();
  }
}

void StopAll(H265D_FRAME_MANAGER* m) {
  // Submitted work must finish first, as Body leaves on stop even when a unit is pending.
  H265D_THREAD_WaitAllThreadsDone(m);
  m->stop.store(1);
  for (int i = 0; i < m->count; ++i) {
    H265D_FRAME_WORKER* w = &m->workers[i];
    {
      std::lock_guard<std::mutex> l(w->m1);
      w->a.notify_all();
    }
    if (w->created) w->thread.join();
    w->created = false;
  }
}

}  // namespace

int32_t H265D_THREAD_MultiInit(int32_t frame_threads, H265D_DECODER* d) {
  auto* m = static_cast<H265D_FRAME_MANAGER*>(d->frame_manager);
  if (m == nullptr || frame_threads < 2 || frame_threads > 8) return H265D_ERR_MEM;
  m->dec = d;
  m->last = nullptr;
  m->next = 0;
  m->stop.store(0);
  m->sticky_error.store(0);
  m->count = 0;
  // All links are set before any thread starts, since a worker uses its successor's token. The
  // ring closes by the modulo: with 4 threads worker 3 is followed by worker 0. Worker 0 gets the
  // single token.
  for (int i = 0; i < frame_threads; ++i) {
    H265D_FRAME_WORKER* w = &m->workers[i];
    w->mgr = m;
    w->index = i;
    w->next = &m->workers[(i + 1) % frame_threads];
    w->f = d->frame_ctx[i];
    w->f->worker = w;
    w->state.store(kWorkerIdle);
    w->token = i == 0 ? 1 : 0;
    w->ends_sequence = false;
  }
  for (int i = 0; i < frame_threads; ++i) {
    H265D_FRAME_WORKER* w = &m->workers[i];
    bool ok = g_fail_create.load() != i + 1;
    if (ok) {
      try {
        w->thread = std::thread(Body, w);
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) {
      StopAll(m);
      m->count = 0;
      return H265D_ERR_MEM;
    }
    w->created = true;
    // Grows with the threads, so that StopAll after a failed creation visits just those that
    // exist.
    m->count = i + 1;
  }
  return H265D_OK;
}

int32_t H265D_THREAD_FrameProcess(H265D_DECODER* d, const ZQAH265D_PROC_INPUT* in,
                                  const ZQAH265D_PROC_OUTPUT* out) {
  auto* m = static_cast<H265D_FRAME_MANAGER*>(d->frame_manager);
  H265D_FRAME_WORKER* w = &m->workers[m->next];
  {
    std::unique_lock<std::mutex> l(w->m3);
    // Waits for the oldest worker, which limits the units in flight to the number of workers. The
    // idle state also passes this test.
    w->d.wait(l, [&] { return w->state.load() >= kWorkerDecoded; });
  }
  if (m->sticky_error.load() != 0) return H265D_ERR_STREAM;
  std::unique_lock<std::mutex> l1(w->m1);
  H265D_FRAME_CTX* f = w->f;
  if (H265D_FRAME_WORKER* prev = m->last; prev != nullptr) {
    std::unique_lock<std::mutex> l2(prev->m2);
    // Parameter sets and carry are final only after the previous set-up, so copying earlier could
    // hand on stale ones.
    prev->b.wait(l2, [&] { return prev->state.load() != kWorkerSubmitted; });
    // Its picture never got set up: nothing after it can be decoded.
    if (prev->f->setup_finished == 0) return H265D_ERR_STREAM;
    const H265D_FRAME_CTX* p = prev->f;
    CopyStore(f->store, p->store);
    f->carry = p->carry;
    if (prev->ends_sequence) {
      // The counter wraps from 255 to 0.
      f->carry.seq_counter = (f->carry.seq_counter + 1) & 255;
      f->carry.first_picture_pending = 1;
    }
  }
  // Cleared before submission, or the flag of this worker's previous unit would make a failed
  // set-up look complete.
  f->setup_finished = 0;
  f->in = *in;
  f->out = *out;
  f->out.width = f->out.height = 0;
  f->out.damaged_ctus = 0;
  f->out.released_count = 0;
  w->ends_sequence = EndsSequence(in->data, in->length);
  w->state.store(kWorkerSubmitted);
  w->a.notify_all();
  m->last = w;
  m->next = (m->next + 1) % m->count;
  return H265D_OK;
}

void H265D_THREAD_FrameSetupFinish(H265D_FRAME_CTX* f) {
  H265D_FRAME_WORKER* w = WorkerOf(f);
  if (w == nullptr) return;
  std::lock_guard<std::mutex> l(w->m2);
  // A second call finds the state already advanced and does nothing, so Execute can call this
  // after every decode.
  if (w->state.load() != kWorkerSubmitted) return;
  if (f->setup_finished) H265D_SaveCarry(f);
  w->state.store(kWorkerSetupDone);
  w->b.notify_all();
}

void H265D_THREAD_WaitAllThreadsDone(H265D_FRAME_MANAGER* m) {
  for (int i = 0; i < m->count; ++i) {
    H265D_FRAME_WORKER* w = &m->workers[i];
    std::unique_lock<std::mutex> l(w->m2);
    w->c.wait(l, [&] { return w->state.load() == kWorkerIdle; });
  }
}

void H265D_THREAD_Destroy(H265D_FRAME_MANAGER* m) {
  StopAll(m);
  m->count = 0;
}

void H265D_THREAD_FrameProgressBroadcast(H265D_PIC* pic, int32_t rows) {
  // Progress only rises, so a lower or equal row count needs no lock.
  if (pic->progress.row.load() >= rows) return;
  auto* owner = static_cast<H265D_FRAME_CTX*>(pic->progress.owner);
  H265D_FRAME_WORKER* w = owner != nullptr ? WorkerOf(owner) : nullptr;
  if (w == nullptr) {
    pic->progress.row.store(rows);
    return;
  }
  {
    // Stored under the lock the waiter holds while checking, so the notification cannot fall
    // between its check and its sleep.
    std::lock_guard<std::mutex> l(w->m2);
    if (pic->progress.row.load() < rows) pic->progress.row.store(rows);
    w->b.notify_all();
  }
  if (rows != 0x7FFFFFFF) Hook(kHookProgress, w, rows);
}

int32_t H265D_THREAD_FrameProgressWait(const H265D_PIC* pic, int32_t rows) {
  if (pic->progress.row.load() >= rows) return H265D_OK;
  auto* owner = static_cast<H265D_FRAME_CTX*>(pic->progress.owner);
  H265D_FRAME_WORKER* w = owner != nullptr ? WorkerOf(owner) : nullptr;
  // The rows are missing and no worker will publish them, so waiting would be pointless.
  if (w == nullptr) return H265D_ERR_DAMAGED;
  std::unique_lock<std::mutex> l(w->m2);
  while (pic->progress.row.load() < rows) {
    // Each wait has its own deadline: a reference that keeps publishing
    // rows is waited for, one that stalls fails the block.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
    // The row count is checked again after a timeout, so rows that arrive right at the deadline
    // still count.
    if (w->b.wait_until(l, deadline) == std::cv_status::timeout && pic->progress.row.load() < rows)
      return H265D_ERR_STREAM;
  }
  return H265D_OK;
}

std::mutex* H265D_THREAD_DpbLock(H265D_DECODER* d) {
  auto* m = static_cast<H265D_FRAME_MANAGER*>(d->frame_manager);
  return m != nullptr ? &m->dpb_lock : nullptr;
}

// Zero or a negative value restores the default of 2000 ms.
void H265D_THREAD_SetWaitTimeoutForTest(int32_t ms) { g_wait_ms.store(ms > 0 ? ms : 2000); }
void H265D_THREAD_SetCreateFailureForTest(int32_t n) { g_fail_create.store(n); }
void H265D_THREAD_SetTestHook(H265D_ThreadTestHook hook) { g_hook.store(hook); }
