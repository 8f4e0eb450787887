// Core interface ZQAH264D_*: memory tables, creation inside caller memory,
// configuration and the per-access-unit process call.
#include "core.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "avc_decoder.h"
#include "deblock.h"
#include "dpb.h"
#include "ecd.h"
#include "erc.h"
#include "img.h"
#include "inter.h"
#include "intra.h"
#include "mem_carver.h"
#include "residual.h"
#include "slice.h"
#include "thread_pool.h"
#include "zqah264d.h"

namespace {

// Implements the C entry points that size, create, configure, run and destroy a decoder placed in
// two memory blocks owned by the caller. One layout routine both measures and places, so
// ZQAH264D_GetMemSize and ZQAH264D_Create arrive at the same sizes for the same ability. A process
// call checks its arguments, then either passes the work to the thread pool or decodes on the
// calling thread with frame context 0. Decoding results reach the caller through the registered
// callback. Settings are kept in the decoder and copied into the frame context at each
// single-threaded call.
std::atomic<int32_t> g_feature_override{-1};

// Later code relies on these limits: whole macroblocks in both directions, and a conceal_mode that
// ConcealFlags can use as an index.
int32_t CheckAbility(const H264D_ABILITY* a) {
  if (a->width < 64 || a->height < 64 || (a->width & 15) || (a->height & 15)) return H264D_ERR_PARAM;
  if (a->max_ref_frames > 16) return H264D_ERR_PARAM;
  // The unsigned cast tests both ends at once: a thread_count of 0 wraps to 4294967295 and is
  // refused, so 1 to 8 pass.
  if (static_cast<uint32_t>(a->thread_count - 1) > 7) return H264D_ERR_PARAM;
  if (a->output_in_place > 1 || a->conceal_mode > 4) return H264D_ERR_PARAM;
  return H264D_OK;
}

// Sizes both the DPB and each context's entry array, which are paired index by index. With 0
// references and 2 contexts the result is 1 + 2 = 3.
int32_t FrameCount(const H264D_ABILITY* a) {
  // H.264 keeps one reference even when max_num_ref_frames is 0.
  // One frame per frame context besides the references.
  return static_cast<int32_t>(std::max<uint32_t>(a->max_ref_frames, 1)) +
         H264D_THREAD_ContextCount(a->thread_count);
}

// Does no range check of its own; CheckAbility has already limited the mode to 4. Mode 3 gives 13,
// and mode 0 gives 0, which also turns off the conceal_map checks in ZQAH264D_Process.
int32_t ConcealFlags(uint32_t mode) {
  static constexpr int32_t kFlags[5] = {0, 1, 5, 13, 14};
  return kFlags[mode];
}

// Gives mb->prefetch a callable target from the start.
void NoPrefetch(int32_t, int32_t, const uint8_t*) {}

// Lays the decoder out in (or measures) the two blocks.
int32_t LayoutDecoder(const H264D_ABILITY* a, int32_t cpu, MemCarver* S, MemCarver* W,
                      H264D_DECODER** out) {
  // The sequence of Take calls may depend on the ability but not on cpu: measuring passes give 0
  // for cpu, and their totals must hold for the placing pass.
  const int32_t w_mbs = a->width / 16, h_mbs = a->height / 16;
  const int32_t frames = FrameCount(a);
  auto* d = S->Take<H264D_DECODER>(std::max<size_t>(sizeof(H264D_DECODER), 192));
  // The null test is needed because a failed Take is not reported until the failed() checks
  // further down.
  if (S->placing() && d != nullptr) {
    new (d) H264D_DECODER();
    d->cpu_features = cpu;
  }
  H264D_DPB* dpb = nullptr;
  int32_t r = H264D_DPB_Layout(S, a->width, a->height, a->conceal_mode, frames, a->output_in_place,
                               &dpb);
  if (r != H264D_OK) return r;
  uint64_t ecd_size, ecd_work;
  H264D_ECD_GetMemSize(&ecd_size, &ecd_work);
  // For 1920x1088 this is 119 * 67 = 7973 bytes. The decoder's copy and every context's own buffer
  // share this size, which lets ZQAH264D_Process copy one to the other whole.
  const int32_t wm_size = (w_mbs - 1) * (h_mbs - 1);
  uint8_t* wm_copy = S->Take(wm_size);
  const int32_t contexts = H264D_THREAD_ContextCount(a->thread_count);
  H264D_FRAME_CTX* ctxs[16] = {};
  for (int i = 0; i < contexts; ++i) {
    auto* f = S->Take<H264D_FRAME_CTX>(sizeof(H264D_FRAME_CTX));
    auto* entries = S->Take<H264D_PIC_REF>(sizeof(H264D_PIC_REF) * frames);
    H264D_IMG_CTX* img = nullptr;
    r = H264D_IMG_Layout(S, W, w_mbs, h_mbs, &img);
    if (r != H264D_OK) return r;
    auto* ps = S->Take<H264D_PARAM_SETS>(sizeof(H264D_PARAM_SETS));
    auto* slice = S->Take<H264D_SLICE_CTX>(sizeof(H264D_SLICE_CTX));
    uint8_t* wm = S->Take(wm_size);
    auto* mb = S->Take<H264D_MB_CTX>(sizeof(H264D_MB_CTX));
    uint8_t* ecd_mem = S->Take(ecd_size);
    H264D_INTRA_CTX* intra = nullptr;
    r = H264D_INTRA_Layout(S, W, w_mbs, &intra);
    if (r != H264D_OK) return r;
    H264D_QT_CTX* qt = nullptr;
    r = H264D_QT_Layout(S, &qt);
    if (r != H264D_OK) return r;
    H264D_INTER_CTX* inter = nullptr;
    r = H264D_INTER_Layout(S, W, w_mbs, &inter);
    if (r != H264D_OK) return r;
    H264D_LPF_CTX* lpf = nullptr;
    r = H264D_LPF_Layout(S, W, w_mbs, &lpf);
    if (r != H264D_OK) return r;
    H264D_SLICE_CTX* handoff_slice = nullptr;
    H264D_PARAM_SETS* handoff_sets = nullptr;
    H264D_PIC_REF* handoff_entries = nullptr;
    // The handoff storage is needed with several threads only; with one thread the three pointers
    // stay null in the frame context.
    if (a->thread_count > 1) {
      handoff_slice = S->Take<H264D_SLICE_CTX>(sizeof(H264D_SLICE_CTX));
      handoff_sets = S->Take<H264D_PARAM_SETS>(sizeof(H264D_PARAM_SETS));
      handoff_entries = S->Take<H264D_PIC_REF>(sizeof(H264D_PIC_REF) * frames);
    }
    H264D_ERC_CTX* erc = nullptr;
    // Without concealment nothing is reserved and mb->erc stays null.
    if (a->conceal_mode != 0) {
      r = H264D_ERC_Layout(S, W, w_mbs, h_mbs, &erc);
      if (r != H264D_OK) return r;
    }
    // A measuring pass has no memory behind its pointers, so it must skip everything below, which
    // writes through them.
    if (!S->placing()) continue;
    // Has to come before the first write of this round, since any Take above may have run out of
    // space.
    if (S->failed() || W->failed()) return H264D_ERR_MEM;

    new (f) H264D_FRAME_CTX();
    for (int j = 0; j < frames; ++j) {
      // The pictures are shared by all contexts, while marking and long_term are held per context.
      entries[j].pic = &dpb->pics[j];
      entries[j].marking = 0;
      entries[j].long_term = 0;
    }
    std::memset(static_cast<void*>(ps), 0, sizeof(H264D_PARAM_SETS));
    std::memset(static_cast<void*>(slice), 0, sizeof(H264D_SLICE_CTX));
    // H.264 codes field_pic_flag in one bit and frame_num as unsigned, so 2 and -1 equal no value
    // read from a stream. Both must follow the memset.
    slice->field_pic_flag = 2;
    slice->prev_frame_num = -1;
    slice->wm_buffer = wm;
    // One less than the allocation: a 7973-byte buffer gets a capacity of 7972.
    slice->wm_capacity = wm_size - 1;
    wm[0] = 0;
    new (mb) H264D_MB_CTX();
    // Wipes whatever the constructor set, so the ref_cache marks, the prefetch pointer and the
    // module pointers have to be assigned after it.
    std::memset(static_cast<void*>(mb), 0, sizeof(H264D_MB_CTX));
    for (int l = 0; l < 2; ++l) {
      mb->ref_cache[l][kCache0 + 4] = -2;
      mb->ref_cache[l][kCache0 + 12] = -2;
      mb->ref_cache[l][kCache0 + 20] = -2;
    }
    mb->prefetch = NoPrefetch;
    H264D_ECD_CTX* ecd = nullptr;
    H264D_ECD_Create(ecd_mem, nullptr, &ecd);
    H264D_ECD_InitFunc(cpu, ecd);
    H264D_INTRA_InitFunc(cpu, intra);
    H264D_QT_InitFunc(cpu, qt);
    H264D_INTER_InitFunc(cpu, inter);
    H264D_LPF_InitFunc(cpu, lpf);
    mb->inter = inter;
    mb->lpf = lpf;
    mb->erc = erc;
    mb->img = img;
    mb->slice = slice;
    mb->ecd = ecd;
    mb->intra = intra;
    mb->qt = qt;
    img->threads = a->thread_count;
    f->po = &f->out;
    f->decoder = d;
    f->decoder2 = d;
    f->width = a->width;
    f->height = a->height;
    f->width_mbs = w_mbs;
    f->height_mbs = h_mbs;
    f->mb_count = w_mbs * h_mbs;
    f->param_sets = ps;
    f->img = img;
    f->slice = slice;
    f->mb = mb;
    f->dpb = dpb;
    f->frame_entries = entries;
    // Points into the decoder instead of copying, so a callback registered later through
    // ZQAH264D_SetConfig is seen by every context.
    f->callback = &d->callback;
    f->thread_index = i;
    f->thread_count = a->thread_count;
    f->conceal_flags = ConcealFlags(a->conceal_mode);
    f->cpu_features = cpu;
    f->wm_buffer = wm;
    f->handoff_slice = handoff_slice;
    f->handoff_sets = handoff_sets;
    f->handoff_entries = handoff_entries;
    ctxs[i] = f;
  }
  H264D_THREAD_POOL* pool = nullptr;
  r = H264D_THREAD_Layout(S, a->thread_count, d, &pool);
  if (r != H264D_OK) return r;
  if (!S->placing()) return H264D_OK;
  // Checked again because the pool's layout came after the checks in the loop.
  if (S->failed() || W->failed()) return H264D_ERR_MEM;
  d->dpb = dpb;
  d->pool = pool;
  d->context_count = contexts;
  for (int i = 0; i < contexts; ++i) d->frame_ctx[i] = ctxs[i];
  d->wm_size = wm_size;
  d->wm_copy = wm_copy;
  std::memset(wm_copy, 0, wm_size);
  *out = d;
  return H264D_OK;
}

// Adds 127 and clears the low seven bits: 1 becomes 128, 128 stays, 129 becomes 256.
uint64_t RoundUp128(uint64_t v) { return (v + 127) & ~uint64_t{127}; }

}  // namespace

// The first source that decides wins: the override, then QV_KERNELS=plain, then detection. Targets
// other than x86 end up with 0.
int32_t H264D_CPU_GetCPUFeature() {
  const int32_t forced = g_feature_override.load();
  if (forced >= 0) return forced;
  const char* env = std::getenv("QV_KERNELS");
  if (env != nullptr && std::strcmp(env, "plain") == 0) return 0;
  int32_t f = 0;
#if defined(__x86_64__) || defined(__i386__)
  // GCC asks for this call before __builtin_cpu_supports where code might run ahead of static
  // constructors; repeating it does no harm.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) f |= kCpuSse41;
  // QV_KERNELS=sse41 leaves the AVX2 kernels out (to compare the two sets).
  const bool sse41_only = env != nullptr && std::strcmp(env, "sse41") == 0;
  if (__builtin_cpu_supports("avx2") && !sse41_only) f |= kCpuAvx2;
#endif
  return f;
}

// Any negative value brings detection back. ZQAH264D_Create reads the features once, so decoders
// that already exist keep their set.
void H264D_CPU_SetFeatureOverride(int32_t features) { g_feature_override.store(features); }

// The monotonic clock keeps differences unaffected by changes to the wall clock. Nanoseconds are
// truncated: 2 s and 1999 ns give 2000001.
int64_t H264D_NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Fills the caller's record before the callback runs, so the callback can read everything from it.
// Without a record the callback still runs and gets null.
void H264D_process_callback(H264D_DECODER* d, H264D_PROCESS_OUT* out, int32_t result) {
  auto* rec = static_cast<AVC_DECODE_FRAME_PARAM*>(out->caller_record);
  if (rec != nullptr) {
    rec->width = out->width;
    rec->height = out->height;
    rec->poc = out->poc;
    rec->reserved3 = 0;
    rec->decode_time_us = out->decode_time_us;
    if (rec->status != nullptr) {
      rec->status->field_coded = out->field_coded;
      // Zero marks this as a finished result; H264D_GapBufferRequest uses 1 when it asks for a
      // buffer through the same callback.
      rec->status->missing_field = out->missing_field;
      rec->status->buffer_request = 0;
    }
    rec->conceal_map = out->conceal_map;
    rec->concealed_mbs = out->concealed_mbs;
    if (d->output_in_place && rec->released != nullptr) {
      rec->released->count = out->released_count;
      rec->released->reserved = 0;
      // Writes all 24 slots, with null past the count, so no pointers from an earlier call remain.
      for (int i = 0; i < 24; ++i)
        rec->released->luma[i] = i < out->released_count ? static_cast<uint8_t*>(out->released[i]) : nullptr;
    }
  }
  if (d->callback.callback != nullptr) {
    d->callback.callback(result, rec, d, 0, d->callback.user);
  }
}

// Asks the caller for picture memory in the middle of decoding: the callback is expected to fill
// the replacement pointers before it returns.
void H264D_GapBufferRequest(H264D_FRAME_CTX* f, H264D_PICTURE* gap) {
  H264D_DECODER* d = f->decoder;
  H264D_PROCESS_OUT* out = f->po;
  auto* rec = static_cast<AVC_DECODE_FRAME_PARAM*>(out->caller_record);
  // Cleared first, so each early return below leaves the picture without planes.
  gap->plane[0] = gap->plane[1] = gap->plane[2] = nullptr;
  if (rec == nullptr || rec->status == nullptr || d->callback.callback == nullptr) return;
  if (rec->released != nullptr) {
    rec->released->count = out->released_count;
    for (int i = 0; i < 24; ++i)
      rec->released->luma[i] = i < out->released_count ? static_cast<uint8_t*>(out->released[i]) : nullptr;
  }
  // The buffers were just handed over in this request; resetting the count keeps them from being
  // reported again in the final callback.
  out->released_count = 0;
  // Cleared so that an answer to an earlier request cannot pass for an answer to this one.
  rec->replacement_luma = rec->replacement_cb = rec->replacement_cr = nullptr;
  rec->status->buffer_request = 1;
  d->callback.callback(H264D_OK, rec, d, f->thread_index, d->callback.user);
  rec->status->buffer_request = 0;
  // All three planes or none: a partial answer is dropped.
  if (rec->replacement_luma == nullptr || rec->replacement_cb == nullptr ||
      rec->replacement_cr == nullptr) {
    return;
  }
  gap->plane[0] = rec->replacement_luma;
  gap->plane[1] = rec->replacement_cb;
  gap->plane[2] = rec->replacement_cr;
}

extern "C" {

// Fills mem_tab only on success and leaves both bases null for the caller to set. 1000 used bytes
// are reported as 1024.
int32_t ZQAH264D_GetMemSize(const H264D_ABILITY* ability, H264D_MEM_TAB mem_tab[2]) {
  if (ability == nullptr || mem_tab == nullptr) return H264D_ERR_NULL;
  int32_t r = CheckAbility(ability);
  if (r != H264D_OK) return r;
  MemCarver s, w;
  H264D_DECODER* unused = nullptr;
  r = LayoutDecoder(ability, 0, &s, &w, &unused);
  if (r != H264D_OK) return r;
  if (s.failed() || w.failed()) return H264D_ERR_MEM;
  mem_tab[0] = {RoundUp128(s.used()), 128, nullptr};
  mem_tab[1] = {RoundUp128(w.used()), 128, nullptr};
  return H264D_OK;
}

int32_t ZQAH264D_Create(const H264D_ABILITY* ability, H264D_MEM_TAB mem_tab[2], void** handle) {
  if (ability == nullptr || mem_tab == nullptr || handle == nullptr) return H264D_ERR_NULL;
  for (int i = 0; i < 2; ++i) {
    // A block of size 0 skips the pointer and alignment checks; the measured sizes below decide
    // whether it is enough.
    if (mem_tab[i].size == 0) continue;
    if (mem_tab[i].base == nullptr) return H264D_ERR_MEM;
    if (mem_tab[i].alignment != 128 || (reinterpret_cast<uintptr_t>(mem_tab[i].base) & 127)) {
      return H264D_ERR_PARAM;
    }
  }
  int32_t r = CheckAbility(ability);
  if (r != H264D_OK) return r;
  if (mem_tab[0].size < 192) return H264D_ERR_MEM;
  MemCarver s(static_cast<uint8_t*>(mem_tab[0].base), mem_tab[0].size);
  MemCarver w(static_cast<uint8_t*>(mem_tab[1].base), mem_tab[1].size);
  {
    // Measure first so a block that is too small is refused untouched.
    MemCarver ms, mw;
    H264D_DECODER* unused = nullptr;
    r = LayoutDecoder(ability, 0, &ms, &mw, &unused);
    if (r != H264D_OK) return r;
    // Compares with the bytes really used, not with the figure rounded up to 128.
    if (ms.used() > mem_tab[0].size || mw.used() > mem_tab[1].size) return H264D_ERR_MEM;
  }
  const int32_t cpu = H264D_CPU_GetCPUFeature();
  H264D_DECODER* d = nullptr;
  r = LayoutDecoder(ability, cpu, &s, &w, &d);
  if (r != H264D_OK) return r;
  d->width = ability->width;
  d->height = ability->height;
  d->max_ref_frames = static_cast<int32_t>(ability->max_ref_frames);
  d->thread_count = ability->thread_count;
  d->output_in_place = static_cast<int32_t>(ability->output_in_place);
  d->conceal_flags = ConcealFlags(ability->conceal_mode);
  d->watermark_enable = 0;
  // No context has delivered a watermark yet; ZQAH264D_Process stores a context index here, and
  // those start at 0.
  d->watermark_ctx.store(-1);
  d->svc_flag = 0;
  d->b_deblock = 0;
  d->cpu_features = cpu;
  r = ability->thread_count == 1 ? H264D_THREAD_SingleInit(d)
                                  : H264D_THREAD_MultiInit(ability->thread_count, d);
  // The handle is written only after this point, so a failed creation leaves the caller's variable
  // as it was.
  if (r != H264D_OK) return r;
  *handle = d;
  return H264D_OK;
}

// The type and the exact size must both match, which guards against a caller passing a different
// structure.
int32_t ZQAH264D_SetConfig(void* handle, int32_t type, void* param, int32_t size) {
  if (handle == nullptr || param == nullptr) return H264D_ERR_NULL;
  auto* d = static_cast<H264D_DECODER*>(handle);
  if (type == 1 && size == 8) {
    const auto* kv = static_cast<const H264D_CONFIG_KEY_VALUE*>(param);
    switch (kv->key) {
      case 1:
        d->b_deblock = kv->value;
        return H264D_OK;
      case 2:
        d->watermark_enable = kv->value;
        return H264D_OK;
      case 3:
        d->svc_flag = kv->value;
        return H264D_OK;
      default:
        return H264D_ERR_PARAM;
    }
  }
  if (type == 5 && size == 16) {
    const auto* cb = static_cast<const H264D_CALLBACK_PARAM*>(param);
    // Both pointers are required, so a registered callback can be replaced here but not removed.
    if (cb->callback == nullptr || cb->user == nullptr) return H264D_ERR_NULL;
    d->callback = *cb;
    return H264D_OK;
  }
  return H264D_ERR_PARAM;
}

int32_t ZQAH264D_GetConfig(void* handle, int32_t type, void* out, int32_t size) {
  if (handle == nullptr || out == nullptr) return H264D_ERR_NULL;
  if (type == 3 && size == 4) {
    *static_cast<int32_t*>(out) = H264D_VERSION;
    return H264D_OK;
  }
  return H264D_ERR_PARAM;
}

// The return value covers argument checks and, with several threads, the handover. On the
// single-threaded path a decoding error goes to the callback only, while the function returns
// H264D_OK.
int32_t ZQAH264D_Process(void* handle, H264D_PROCESS_IN* in, int32_t in_size,
                         H264D_PROCESS_OUT* out, int32_t out_size) {
  if (handle == nullptr || in == nullptr || out == nullptr) return H264D_ERR_NULL;
  // Catches a caller built with a different layout of the two structures before any of their
  // fields is read.
  if (in_size != static_cast<int32_t>(sizeof(H264D_PROCESS_IN)) ||
      out_size != static_cast<int32_t>(sizeof(H264D_PROCESS_OUT))) {
    return H264D_ERR_PARAM;
  }
  if (in->stream == nullptr) return H264D_ERR_NULL;
  if (in->stream_length < 1) return H264D_ERR_PARAM;
  uint8_t* planes[3] = {out->luma, out->cb, out->cr};
  for (uint8_t* p : planes) {
    if (p == nullptr) return H264D_ERR_NULL;
    if (reinterpret_cast<uintptr_t>(p) & 15) return H264D_ERR_PARAM;
  }
  if (out->tag < 100 || out->tag > 102) return H264D_ERR_PARAM;
  auto* d = static_cast<H264D_DECODER*>(handle);
  if (d->conceal_flags != 0) {
    if (out->conceal_map == nullptr) return H264D_ERR_NULL;
    // The decoder writes a byte per macroblock of the created size.
    if (out->conceal_map_length < static_cast<uint32_t>(d->frame_ctx[0]->mb_count)) {
      return H264D_ERR_PARAM;
    }
  }
  // Reset before decoding so the list names only buffers released during this call.
  out->released_count = 0;
  if (d->thread_count > 1) return H264D_THREAD_Process(d, in, out);

  H264D_FRAME_CTX* f = d->frame_ctx[0];
  H264D_THREAD_SingleBegin(d->pool);
  // Copied at every call, so a changed setting takes effect from the next access unit on.
  f->b_deblock = d->b_deblock;
  f->svc_flag = d->svc_flag;
  f->slice->wm_enable = d->watermark_enable;
  const int64_t t0 = H264D_NowUs();
  const int32_t result = H264D_process_nalus(f, in, out);
  // Set before the callback, which copies it into the caller's record. The callback's own time is
  // not included.
  out->decode_time_us = static_cast<int32_t>(H264D_NowUs() - t0);
  if (f->slice->wm_flags & 2) {
    std::memcpy(d->wm_copy, f->wm_buffer, d->wm_size);
    // Stored after the copy, so the index is published once wm_copy holds the data.
    d->watermark_ctx.store(f->thread_index);
  }
  H264D_process_callback(d, out, result);
  H264D_THREAD_SingleEnd(d->pool);
  return H264D_OK;
}

int32_t ZQAH264D_Wait(void* handle) {
  if (handle == nullptr) return H264D_ERR_NULL;
  H264D_THREAD_WaitAllThreadsDone(static_cast<H264D_DECODER*>(handle)->pool);
  return H264D_OK;
}

// Releases no memory itself: the decoder lies in the first mem_tab block, so the caller must keep
// both blocks until this returns and drop the handle afterwards.
int32_t ZQAH264D_Destroy(void* handle) {
  if (handle == nullptr) return H264D_ERR_NULL;
  H264D_THREAD_Destroy(static_cast<H264D_DECODER*>(handle)->pool);
  return H264D_OK;
}

}  // extern "C"
