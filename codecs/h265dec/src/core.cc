// Core interface ZQAH265D_*: the ability check, the memory layout in the two
// caller blocks, creation, configuration and the single-threaded driver.
#include "core.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "dpb.h"
#include "erc.h"
#include "inter.h"
#include "kernels.h"
#include "loop_filter.h"
#include "mem_carver.h"
#include "param_sets.h"
#include "slice.h"
#include "threads.h"
#include "tile_threads.h"
#include "vek_video_decoder.h"
#include "zqah265d.h"

namespace {

// A negative value means no override. Zero is a real override and selects the plain kernels, so
// the test for "set" is >= 0 and not != 0.
std::atomic<int32_t> g_feature_override{-1};

// The rules both ZQAH265D_GetMemSize and ZQAH265D_Create apply before any size is computed. Sides
// must be multiples of 8, which keeps the half-width chroma sizes and the 8x8 maps in Layout
// exact. Thread counts of 0 pass here and are refused later by ThreadPoolSize.
int32_t CheckAbility(const ZQAH265D_ABILITY* a) {
  if (a->height < 96 || (a->height & 7) || a->height > kMaxDimension) return H265D_ERR_PARAM;
  if (a->width < 80 || (a->width & 7) || a->width > kMaxDimension) return H265D_ERR_PARAM;
  if (a->max_ref_frames > 16) return H265D_ERR_PARAM;
  if (a->frame_threads > 8 || a->tile_threads > 8) return H265D_ERR_PARAM;
  if (a->log2_ctb_size < 3 || a->log2_ctb_size > 6) return H265D_ERR_PARAM;
  if (a->external_pic > 1 || a->conceal_mode > 4) return H265D_ERR_PARAM;
  return H265D_OK;
}

// Modes 2 and 3 become 1, mode 4 becomes 2, and 0 and 1 stay. The caller's record is changed in
// place. A nonzero mode never turns into 0, so the choice to lay out a concealment record is the
// same after one call or several.
void HalveConcealment(ZQAH265D_ABILITY* a) {
  if (a->conceal_mode > 1) a->conceal_mode /= 2;
}

// The thread pools: frame threads, tile threads in each frame context.
int32_t ThreadPoolSize(const ZQAH265D_ABILITY* a) {
  // Reserves nothing. A thread count of 0 is refused here with the memory code, in the sizing call
  // as well as at creation, since Layout calls this in both.
  if (a->frame_threads == 0 || a->tile_threads == 0) return H265D_ERR_MEM;
  return H265D_OK;
}

// Bounds that parameter sets are parsed against and tables are sized for. CTB counts round up:
// 1920x1080 with 64x64 CTBs gives 30 * 17 = 510, the last row being only partly inside the
// picture.
H265D_PIC_LIMITS Limits(const ZQAH265D_ABILITY* a) {
  H265D_PIC_LIMITS l{};
  l.width = a->width;
  l.height = a->height;
  l.log2_ctb = a->log2_ctb_size;
  const int ctb = 1 << a->log2_ctb_size;
  l.max_ctbs = ((a->width + ctb - 1) / ctb) * ((a->height + ctb - 1) / ctb);
  l.max_tiles = kMaxTileCols * kMaxTileRows;
  return l;
}

// Lays the decoder out in (or measures) the status block.
int32_t Layout(const ZQAH265D_ABILITY* a, int32_t cpu, H265D_MemCarver* m, H265D_DECODER** out) {
  // The measuring and the placing pass run the same Get calls in the same order. A reservation
  // that depended on placing() would make the size reported by ZQAH265D_GetMemSize differ from
  // what creation needs.
  auto* d = m->Get<H265D_DECODER>(std::max<size_t>(sizeof(H265D_DECODER), 128));
  auto* manager =
      a->frame_threads > 1 ? m->Get<H265D_FRAME_MANAGER>(sizeof(H265D_FRAME_MANAGER)) : nullptr;
  if (m->placing()) {
    if (d == nullptr) return H265D_ERR_SMALL_BLOCK;
    new (d) H265D_DECODER();
    d->ability = *a;
    d->cpu_features = cpu;
    // Bit 1 stands for frame threads and bit 0 for tile threads: 4 frame threads with 1 tile
    // thread give 2, both above 1 give 3, neither gives 0.
    d->process_mode = 2 * (a->frame_threads > 1) + (a->tile_threads > 1);
    if (manager != nullptr) d->frame_manager = new (manager) H265D_FRAME_MANAGER();
  }
  // Picture slots for the references, one picture in work per frame context, and one more: 4
  // references with 2 frame threads make 4 + 2 + 1 = 7.
  const int32_t slots =
      static_cast<int32_t>(a->max_ref_frames + std::max<uint32_t>(a->frame_threads, 1) + 1);
  H265D_DPB* dpb = nullptr;
  int32_t r = H265D_DPB_Layout(m, a->width, a->height, a->log2_ctb_size, slots,
                               static_cast<int32_t>(a->external_pic),
                               static_cast<int32_t>(a->conceal_mode), &dpb);
  if (r != H265D_OK) return r;
  const H265D_PIC_LIMITS lim = Limits(a);
  const uint64_t pps_tables = H265D_PPS_TableBytes(lim);
  const int32_t ctb = 1 << a->log2_ctb_size;
  const int32_t ctb_rows = (a->height + ctb - 1) / ctb;
  // Room for one entry per CTB row in every tile column, which covers wavefront rows inside tiles,
  // plus one per tile of the largest tile grid.
  const int32_t entry_capacity = ctb_rows * kMaxTileCols + kMaxTileCols * kMaxTileRows;
  const int32_t w8 = (a->width + 7) / 8, h8 = (a->height + 7) / 8;
  // One byte per 8x8 block, computed in 64 bits so the products below cannot overflow: 1920x1080
  // gives 240 * 135 = 32400.
  const uint64_t map8 = static_cast<uint64_t>(w8) * h8;
  const int32_t w4 = (a->width + 3) / 4, h4 = (a->height + 3) / 4;
  const uint64_t map4 = static_cast<uint64_t>(w4) * h4;
  const uint32_t contexts = std::max<uint32_t>(a->frame_threads, 1);
  for (uint32_t i = 0; i < contexts; ++i) {
    auto* f = m->Get<H265D_FRAME_CTX>(sizeof(H265D_FRAME_CTX));
    auto* store = m->Get<H265D_PARAM_STORE>(sizeof(H265D_PARAM_STORE));
    // One table block for each of the store's kMaxParamSets + 1 PPS entries, and a last one for
    // the PPS held in the slice state.
    uint8_t* tables[kMaxParamSets + 2];
    for (auto& t : tables) t = m->Get<uint8_t>(pps_tables);
    auto* sh = m->Get<H265D_SLICE_STATE>(sizeof(H265D_SLICE_STATE));
    auto* entries = m->Get<uint32_t>(sizeof(uint32_t) * static_cast<uint64_t>(entry_capacity));
    auto* img = m->Get<H265D_IMG>(sizeof(H265D_IMG));
    auto* ctbs =
        m->Get<H265D_CTB_INFO>(sizeof(H265D_CTB_INFO) * static_cast<uint64_t>(lim.max_ctbs));
    uint8_t* maps = m->Get<uint8_t>(5 * map8);
    auto* ctu = m->Get<H265D_CTU_CTX>(sizeof(H265D_CTU_CTX));
    auto* qt = m->Get<H265D_QT_KERNELS>(sizeof(H265D_QT_KERNELS));
    auto* intra = m->Get<H265D_INTRA_KERNELS>(sizeof(H265D_INTRA_KERNELS));
    auto* inter = m->Get<H265D_INTER_KERNELS>(sizeof(H265D_INTER_KERNELS));
    auto* mvf = m->Get<H265D_MVF>(sizeof(H265D_MVF) * map4);
    // One allocation cut into the cbf4 map and the two edge-strength maps further down. bs_v has
    // one column per 8 samples and one row per 4, hence h4 * w8 bytes.
    uint8_t* maps4 = m->Get<uint8_t>(map4 + 2 * (static_cast<uint64_t>(h4) * w8 + map4));
    auto* lf = m->Get<H265D_LF_KERNELS>(sizeof(H265D_LF_KERNELS));
    // Three byte arrays of one entry per CTB each, divided below into sao_done, deblock_done and
    // tile_decoded.
    uint8_t* done = m->Get<uint8_t>(3 * static_cast<uint64_t>(lim.max_ctbs));
    // SAO's saved borders: two rows per CTB row and two columns per CTB
    // column of every component.
    const int32_t ctb_cols = (a->width + ctb - 1) / ctb;
    uint8_t* sao[6];
    for (int k = 0; k < 3; ++k) {
      const uint64_t cw = k ? a->width / 2 : a->width, chh = k ? a->height / 2 : a->height;
      sao[2 * k] = m->Get<uint8_t>(2 * cw * ctb_rows);
      sao[2 * k + 1] = m->Get<uint8_t>(2 * chh * ctb_cols);
    }
    // Enough for two sets of three lines. One set takes a luma line, two half-width chroma lines
    // and a pad on both sides of each, so 2 * width + 6 pads; two sets make 4 * width + 12 pads.
    uint8_t* top_lines = m->Get<uint8_t>(4 * static_cast<uint64_t>(a->width) + 12 * kTopLinePad);
    // A null record is how the rest of the decoder sees that concealment is off, so it stays null
    // for mode 0.
    H265D_ERC* erc =
        a->conceal_mode != 0 ? H265D_ERC_Layout(m, a->width, a->height, a->log2_ctb_size) : nullptr;
    H265D_TILE_MANAGER* tiles =
        a->tile_threads > 1 ? H265D_TILE_Layout(m, static_cast<int32_t>(a->tile_threads)) : nullptr;
    // The measuring pass stops here for each context: everything below writes through the
    // pointers, which only the placing pass may do.
    if (!m->placing()) continue;
    // Checked before the first write to this context, so a block that is too small is reported and
    // not written past.
    if (m->overflowed()) return H265D_ERR_SMALL_BLOCK;
    new (f) H265D_FRAME_CTX();
    std::memset(static_cast<void*>(store), 0, sizeof(*store));
    // The table pointers go in after the store was cleared, or the memset would wipe them. The
    // bound is <= because the store has an extra entry at index kMaxParamSets.
    for (int k = 0; k <= kMaxParamSets; ++k) H265D_PPS_PlaceTables(&store->pps[k], tables[k], lim);
    std::memset(static_cast<void*>(sh), 0, sizeof(*sh));
    H265D_PPS_PlaceTables(&sh->pps, tables[kMaxParamSets + 1], lim);
    // No PPS is active yet, and -1 cannot be the index of one.
    sh->active_pps_index = -1;
    sh->active_generation = ~0u;
    sh->entry_points = entries;
    sh->entry_point_capacity = entry_capacity;
    sh->first_picture_pending = 1;
    sh->conceal_level = static_cast<int32_t>(a->conceal_mode);
    std::memset(static_cast<void*>(img), 0, sizeof(*img));
    img->ctb = ctbs;
    img->w8 = w8;
    img->h8 = h8;
    // The five maps share one allocation and lie map8 bytes apart; qp_map is the signed one.
    img->intra_map = maps;
    img->skip_map = maps + map8;
    img->depth_map = maps + 2 * map8;
    img->qp_map = reinterpret_cast<int8_t*>(maps + 3 * map8);
    img->nofilter_map = maps + 4 * map8;
    img->w4 = w4;
    img->h4 = h4;
    img->mvf = mvf;
    img->cbf4 = maps4;
    img->bs_v = maps4 + map4;
    img->bs_h = img->bs_v + static_cast<uint64_t>(h4) * w8;
    for (int k = 0; k < 3; ++k) {
      img->sao_lines[k] = sao[2 * k];
      img->sao_cols[k] = sao[2 * k + 1];
    }
    // Each line pointer is set kTopLinePad bytes into its area, so small negative offsets and
    // reads just past the line's end stay inside the allocation. top_lines then moves to the start
    // of the next set.
    for (auto& lines : img->top_lines) {
      lines[0] = top_lines + kTopLinePad;
      lines[1] = lines[0] + a->width + 2 * kTopLinePad;
      lines[2] = lines[1] + a->width / 2 + 2 * kTopLinePad;
      top_lines = lines[2] + a->width / 2 + kTopLinePad;
    }
    img->sao_done = done;
    img->deblock_done = done + lim.max_ctbs;
    img->tile_decoded = done + 2 * lim.max_ctbs;
    img->width = a->width;
    img->height = a->height;
    std::memset(static_cast<void*>(ctu), 0, sizeof(*ctu));
    // Each context gets its own kernel tables, chosen once here from the CPU features; decoding
    // then calls through them without testing the features again.
    H265D_QT_InitFunc(cpu, qt);
    H265D_INTRA_InitFunc(cpu, intra);
    H265D_INTER_InitFunc(cpu, inter);
    H265D_LPF_InitFunc(cpu, lf);
    ctu->f = f;
    ctu->sh = sh;
    ctu->img = img;
    ctu->qt = qt;
    ctu->intra = intra;
    ctu->inter = inter;
    ctu->lf = lf;
    f->dec = d;
    f->store = store;
    f->sh = sh;
    f->img = img;
    f->ctu = ctu;
    f->dpb = dpb;
    f->limits = lim;
    f->conceal_level = static_cast<int32_t>(a->conceal_mode);
    f->process_mode = d->process_mode;
    f->frame_threads = static_cast<int32_t>(a->frame_threads);
    f->tile_threads = static_cast<int32_t>(a->tile_threads);
    f->carry = {0, 0, 1, 0};
    f->erc = erc;
    if (tiles != nullptr) {
      f->tiles = tiles;
      H265D_TILE_Bind(tiles, f);
    }
    d->frame_ctx[i] = f;
  }
  r = ThreadPoolSize(a);
  if (r != H265D_OK) return r;
  if (m->placing()) {
    if (m->overflowed()) return H265D_ERR_SMALL_BLOCK;
    d->dpb = dpb;
    *out = d;
  }
  return H265D_OK;
}

// Stops the tile workers of every frame context (those never started too).
void DestroyTileThreads(H265D_DECODER* d) {
  // Contexts beyond the configured thread count are null and skipped. Clearing f->tiles makes a
  // second call harmless.
  for (H265D_FRAME_CTX* f : d->frame_ctx) {
    if (f == nullptr || f->tiles == nullptr) continue;
    H265D_THREAD_DestroyTile(static_cast<H265D_TILE_MANAGER*>(f->tiles));
    f->tiles = nullptr;
  }
}

int32_t CheckProcessIo(const H265D_DECODER* d, const ZQAH265D_PROC_INPUT* in, int32_t in_size,
                       const ZQAH265D_PROC_OUTPUT* out, int32_t out_size) {
  if (d == nullptr || in == nullptr || out == nullptr) return H265D_ERR_NULL;
  // Both sizes must match exactly, so a caller built with another layout of these records is
  // turned away before a field is read.
  if (in_size != static_cast<int32_t>(sizeof(ZQAH265D_PROC_INPUT)) ||
      out_size != static_cast<int32_t>(sizeof(ZQAH265D_PROC_OUTPUT)))
    return H265D_ERR_PARAM;
  if (in->data == nullptr) return H265D_ERR_NULL;
  if (in->length < 1) return H265D_ERR_PARAM;
  // Each plane must start on a 16-byte boundary.
  for (uint8_t* p : {out->luma, out->cb, out->cr}) {
    if (p == nullptr) return H265D_ERR_NULL;
    if (reinterpret_cast<uintptr_t>(p) & 15) return H265D_ERR_PARAM;
  }
  if (out->tag < 100 || out->tag > 102) return H265D_ERR_PARAM;
  // The status map is required only with concealment. A 1920x1080 decoder with 64x64 CTBs needs at
  // least 510 bytes, counted from the created size and not from the size of the picture in the
  // stream.
  if (d->ability.conceal_mode != 0) {
    if (out->block_status_map == nullptr) return H265D_ERR_NULL;
    // The decoder writes a byte per CTB of the created size into the map.
    const int64_t ctb = int64_t{1} << d->ability.log2_ctb_size;
    const int64_t need =
        ((d->ability.width + ctb - 1) / ctb) * ((d->ability.height + ctb - 1) / ctb);
    if (out->block_status_map_length < need) return H265D_ERR_PARAM;
  }
  return H265D_OK;
}

}  // namespace

// Copies the results into the caller's own record, if there is one, and then calls back. The
// record has to be complete first because the callback receives it as an argument. Both the record
// and the callback may be absent.
void H265D_process_callback(H265D_FRAME_CTX* f, int32_t status) {
  ZQAH265D_PROC_OUTPUT* out = &f->out;
  _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec = out->caller_record;
  if (rec != nullptr) {
    rec->width = out->width;
    rec->height = out->height;
    rec->poc = out->poc;
    rec->decode_time_us = out->decode_time_us;
    rec->concealed_mbs = static_cast<int32_t>(out->damaged_ctus);
    // Only the first four bytes behind the pointer are cleared; the decoding result itself travels
    // as the callback's first argument.
    if (rec->status != nullptr) std::memset(rec->status, 0, sizeof(int32_t));
    if (f->dec->ability.external_pic && rec->released != nullptr) {
      // Built in a zeroed local and copied whole, so entries past count reach the caller as null.
      // The count is capped at 25 before the copy loop.
      AVC_RELEASED_BUFFERS list{};
      list.count = static_cast<int32_t>(std::min<uint32_t>(out->released_count, 25));
      for (int i = 0; i < list.count; ++i) list.luma[i] = out->released[i];
      std::memcpy(rec->released, &list, sizeof(list));
    }
  }
  if (f->callback.callback != nullptr)
    f->callback.callback(status, rec, f->dec, 0, f->callback.user);
}

// Counterpart of the four loads at the top of H265D_process_nalus_mt: state that one picture
// leaves for the next when they are decoded in different contexts. A field added here has to be
// loaded there too.
void H265D_SaveCarry(H265D_FRAME_CTX* f) {
  f->carry.prev_tid0_poc = f->prev_tid0_poc;
  f->carry.seq_counter = f->sh->seq_counter;
  f->carry.first_picture_pending = f->sh->first_picture_pending;
  f->carry.skip_rasl = f->sh->skip_rasl;
}

namespace {

// Locks the frame worker's set-up lock once the picture is set up, when the
// next frame context may be copying what this one writes.
struct SetupGuard {
  // Without a worker, or before set-up has finished, the lock member stays empty and its
  // destructor does nothing. Otherwise m2 is held until the guard leaves scope, which covers the
  // whole parse in H265D_process_nalu.
  explicit SetupGuard(H265D_FRAME_CTX* f) {
    auto* w = static_cast<H265D_FRAME_WORKER*>(f->worker);
    if (w != nullptr && f->setup_finished) lock = std::unique_lock<std::mutex>(w->m2);
  }
  std::unique_lock<std::mutex> lock;
};

// The walk over the NAL units of an access unit; the current picture, if
// any, is in the image record.
int32_t WalkAccessUnit(H265D_FRAME_CTX* f, ZQAH265D_PROC_INPUT* in) {
  const bool conceal = f->erc != nullptr && f->conceal_level != 0;
  H265D_IMG* img = f->img;
  img->slices_seen = img->first_slices_seen = 0;
  // Stays null unless a slice starts a picture, and DecodeAccessUnit relies on that to tell that
  // there is nothing to finish.
  img->cur = nullptr;
  img->ctus_decoded = 0;
  int32_t result = H265D_OK;
  uint8_t* p = in->data;
  int32_t left = in->length;
  bool any = false;
  while (left > 0) {
    const uint8_t* nalu = nullptr;
    int32_t nlen = 0;
    const int32_t g = H265D_get_nalu(p, left, &nalu, &nlen);
    if (g != H265D_OK) {
      // Trailing bytes after the last unit (zero padding) end the walk.
      if (any) break;
      return g;
    }
    any = true;
    // The cast is needed because the unit's payload is rewritten in place when its
    // emulation-prevention bytes are removed. The caller's input buffer is therefore modified.
    const int32_t r = H265D_process_nalu(f, const_cast<uint8_t*>(nalu), nlen);
    // Counts the bytes skipped ahead of the start code too: a unit found 2 bytes in and 30 long
    // moves the walk on by 32.
    const int32_t consumed = static_cast<int32_t>(nalu - p) + nlen;
    p += consumed;
    left -= consumed;
    if (r == H265D_OK) continue;
    // Concealment decodes what it can of the rest of the access unit; only
    // a unit that leaves no picture to repair ends it.
    if (!conceal || r == H265D_ERR_NULL || r == H265D_ERR_STREAM) return r;
    // The first error is the one reported; later units are still decoded but cannot replace it.
    if (result == H265D_OK) result = r;
  }
  return result;
}

}  // namespace

// The monotonic clock keeps differences between two calls from turning negative when the system
// time is set.
int64_t H265D_TIME_get_usec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// The override comes first, then the environment, then detection. QV_KERNELS=plain selects no
// features at all, while QV_KERNELS=sse41 only leaves AVX2 out.
int32_t H265D_CPU_GetCPUFeature() {
  // Returned as it is, without a look at the CPU, so an override may name only features the
  // machine has.
  const int32_t forced = g_feature_override.load();
  if (forced >= 0) return forced;
  const char* env = std::getenv("QV_KERNELS");
  if (env != nullptr && std::strcmp(env, "plain") == 0) return 0;
  int32_t f = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) f |= kCpuSse41;
  if (__builtin_cpu_supports("avx2") && !(env != nullptr && std::strcmp(env, "sse41") == 0))
    f |= kCpuAvx2;
#endif
  return f;
}

// A negative value brings detection back. Decoders already created keep the kernel tables Layout
// filled in for them.
void H265D_CPU_SetFeatureOverride(int32_t features) { g_feature_override.store(features); }

// Handles one unit, start code included. Ignored types return H265D_OK so the walk goes on.
// Parameter sets update the context's store, and slices decode into its current picture, so a
// parameter set has to come before the slices that use it.
int32_t H265D_process_nalu(H265D_FRAME_CTX* f, uint8_t* nalu, int32_t len) {
  const uint8_t* p = nalu;
  int32_t n = len;
  H265D_NALU_HEADER h;
  int32_t r = H265D_process_nalu_header(&p, &n, &h);
  if (r != H265D_OK) return r;
  f->store->nalu = h;
  const int t = h.nal_unit_type;
  if ((t >= 22 && t <= 31) || (t >= 41 && t <= 47) || t >= 48) return H265D_OK;  // reserved
  // Access unit delimiter, filler data and the two SEI types: nothing in them is needed to decode
  // the picture.
  if (t == 35 || (t >= 38 && t <= 40)) return H265D_OK;
  if (t == 36 || t == 37) {
    // A frame worker's picture is set up: the submission already handed the
    // end of the sequence on to the next picture.
    if (f->worker != nullptr && f->setup_finished) return H265D_OK;
    // End of sequence or of bitstream. The counter wraps from 255 to 0, so it can be compared for
    // equality but not for order.
    f->sh->seq_counter = (f->sh->seq_counter + 1) & 255;
    f->sh->first_picture_pending = 1;
    return H265D_OK;
  }
  uint8_t* payload = const_cast<uint8_t*>(p);
  int32_t rbsp_len = 0;
  uint32_t bits = 0;
  H265D_TILE_ConvertPayload(f, payload, n, &rbsp_len, &bits);
  H265D_READER_OPS ops;
  H265D_RBSP_READER rd;
  H265D_PARAMSETS_InitRBSP(&ops, &rd, payload, static_cast<uint32_t>(rbsp_len), bits);
  H265D_Reader reader{&ops, &rd};
  if (t >= 32 && t <= 34) {
    // Taken only for parameter sets, since these write to the store that the next frame context
    // may be copying.
    SetupGuard guard(f);
    switch (t) {
      case 32:
        return H265D_process_vps_nalu(&reader, f->store);
      case 33:
        return H265D_process_sps_nalu(&reader, f->store, &f->limits);
      default:
        return H265D_process_pps_nalu(&reader, f->store, &f->limits);
    }
  }
  switch (t) {
    case 32:
      return H265D_process_vps_nalu(&reader, f->store);
    case 33:
      return H265D_process_sps_nalu(&reader, f->store, &f->limits);
    case 34:
      return H265D_process_pps_nalu(&reader, f->store, &f->limits);
    default:
      break;
  }
  // Only types 0 to 21 get here. The slice parser takes the RBSP reader itself along with the
  // operations table, as it needs the position in the payload.
  return H265D_process_slice_nalu(f, &rd, &ops);
}

namespace {

// The access unit through its NAL units, then its picture finished and
// handed out when it decoded (with missing CTUs counted as damage).
int32_t DecodeAccessUnit(H265D_FRAME_CTX* f, ZQAH265D_PROC_INPUT* in, ZQAH265D_PROC_OUTPUT* out) {
  H265D_IMG* img = f->img;
  H265D_ERC* erc = f->conceal_level != 0 ? f->erc : nullptr;
  H265D_ERC_InitCtuStatus(erc, out->block_status_map);
  H265D_TILE_StartAccessUnit(f);
  int32_t result = WalkAccessUnit(f, in);
  // The tile workers hold the access unit's bytes and the picture.
  const int32_t tile_result = H265D_THREAD_WaitAllThreadsDoneTile(f);
  H265D_PIC* cur = img->cur;
  // An access unit without a picture, such as one holding parameter sets alone, is reported as a
  // stream error even when each of its units parsed.
  if (cur == nullptr) return result == H265D_OK ? H265D_ERR_STREAM : result;
  if (H265D_TILE_Used(f)) {
    const H265D_PPS* pps = &f->sh->pps;
    const int32_t n = img->ctus_in_pic;
    int32_t decoded = 0;
    // Each entry is 0 or 1, so the sum is the number of decoded CTBs.
    for (int32_t rs = 0; rs < n; ++rs) decoded += img->tile_decoded[rs];
    if (erc != nullptr && result != H265D_ERR_NULL && result != H265D_ERR_STREAM) {
      // Runs of CTBs no item decoded (a failing item leaves the rest of its
      // tile) are lost.
      for (int32_t ts = 0; ts < n;) {
        // The scan runs in tile order because the CTBs of a tile are consecutive there, so a
        // failed tile gives one run. With addresses 3, 4 and 5 missing, one call reports the range
        // from 3 up to but not including 6.
        if (img->tile_decoded[pps->ctb_addr_ts_to_rs[ts]]) {
          ++ts;
          continue;
        }
        int32_t end = ts + 1;
        while (end < n && !img->tile_decoded[pps->ctb_addr_ts_to_rs[end]]) ++end;
        H265D_ERC_SetCtbStatus(erc, ts, end, f->sh->slice_type, f->ctu);
        ts = end;
      }
      // All gaps are already marked, so the check for a lost tail below must not mark the end of
      // the picture again.
      decoded = n;
    }
    img->ctus_decoded = decoded;
    // A worker's failure calls for concealment even if every CTB was ticked off as decoded.
    if (tile_result != H265D_OK && erc != nullptr) erc->flagged = 1;
    // Comes after the wait, when the CTBs on both sides of a tile edge are decoded.
    H265D_DBK_CalcTileEdgeBs(f->ctu);
  }
  if (erc != nullptr && result != H265D_ERR_NULL && result != H265D_ERR_STREAM) {
    // CTUs after the last decoded one are lost as well.
    if (img->ctus_decoded < img->ctus_in_pic) {
      // Without tile workers the CTUs are decoded in order, so the count of decoded ones is also
      // the address of the first missing one.
      H265D_ERC_SetCtbStatus(erc, img->ctus_decoded, img->ctus_in_pic, f->sh->slice_type, f->ctu);
      img->ctus_decoded = img->ctus_in_pic;
    }
    if (erc->flagged) {
      // Repair comes first, then the filter over the whole picture, then the hand-out, so the
      // caller gets repaired and filtered samples. The picture still counts as damaged.
      result = H265D_ERC_ErrorConcealment(f);
      if (result != H265D_OK) return result;
      H265D_LF_FinishPictureWhole(f->ctu);
      H265D_IMG_get_display_frame(cur, f->limits.width, f->limits.height, img->poc,
                                  f->dpb->external, out);
      return H265D_ERR_DAMAGED;
    }
  }
  // Nothing was concealed from here on. A picture with missing CTUs becomes damaged, which skips
  // both filter paths below but still hands it out.
  if (result == H265D_OK && img->ctus_decoded < img->ctus_in_pic) result = H265D_ERR_DAMAGED;
  // The picture's tiles were decoded on the tile workers: they filter it too.
  if (result == H265D_OK && !(H265D_TILE_Used(f) && H265D_TILE_FilterPicture(f)))
    H265D_LF_FinishPicture(f->ctu);
  if (result == H265D_OK || result == H265D_ERR_DAMAGED)
    H265D_IMG_get_display_frame(cur, f->limits.width, f->limits.height, img->poc, f->dpb->external,
                                out);
  return result;
}

}  // namespace

// Single-threaded driver: decodes the access unit and settles the picture's slot at once. The
// threaded version below leaves the slot alone.
int32_t H265D_process_nalus(H265D_FRAME_CTX* f, ZQAH265D_PROC_INPUT* in,
                            ZQAH265D_PROC_OUTPUT* out) {
  const int32_t result = DecodeAccessUnit(f, in, out);
  H265D_PIC* cur = f->img->cur;
  if (cur == nullptr) return result;
  if (result == H265D_OK || result == H265D_ERR_DAMAGED) {
    // The picture was handed out in DecodeAccessUnit, so it no longer waits for output when
    // unreferenced slots are released. The decoding flag stays set across that call and is cleared
    // after it.
    cur->flags.fetch_and(~kPicWaitingOutput);
    H265D_DPB_ReleaseUnrefFrame(f->dpb, f->sh, cur, f->img->poc, out);
    cur->flags.fetch_and(~kPicDecoding);
    // The largest row number: any wait for a row of this picture is satisfied.
    cur->progress.row.store(0x7FFFFFFF);
  } else {
    // A picture that failed is not kept: its slot is free for the next one.
    H265D_DPB_FreeSlot(cur);
    // Cleared so that nothing reaches the freed slot through the image record.
    f->img->cur = nullptr;
  }
  return result;
}

int32_t H265D_process_nalus_mt(H265D_FRAME_CTX* f, ZQAH265D_PROC_INPUT* in,
                               ZQAH265D_PROC_OUTPUT* out) {
  // Must be loaded before the first unit is parsed: this context may last have decoded a picture
  // several places back in the stream.
  f->prev_tid0_poc = f->carry.prev_tid0_poc;
  f->sh->seq_counter = f->carry.seq_counter;
  f->sh->first_picture_pending = f->carry.first_picture_pending;
  f->sh->skip_rasl = f->carry.skip_rasl;
  const int32_t result = DecodeAccessUnit(f, in, out);
  // Its last rows are final once the loop filter has finished the picture:
  // pictures predicting from them need not wait for its turn to call back.
  if (result == H265D_OK || (result == H265D_ERR_DAMAGED && f->erc != nullptr && f->erc->flagged))
    H265D_THREAD_FrameProgressBroadcast(f->img->cur, 0x7FFFFFFF);
  return result;
}

int32_t H265D_DecodeParamSetUnit(H265D_DECODER* d, H265D_Reader* r, const H265D_NALU_HEADER& h,
                                 int32_t* last_extra_bits) {
  // With frame threads the next access unit takes its parameter sets from
  // the context submitted last.
  auto* m = static_cast<H265D_FRAME_MANAGER*>(d->frame_manager);
  // With frame threads, m->last is null until a first access unit was submitted; context 0 is used
  // until then, and always without frame threads.
  H265D_FRAME_CTX* f = m != nullptr && m->last != nullptr ? m->last->f : d->frame_ctx[0];
  f->store->nalu = h;
  switch (h.nal_unit_type) {
    case 32:
      return H265D_process_vps_nalu(r, f->store);
    case 33:
      return H265D_process_sps_nalu(r, f->store, &f->limits);
    case 34: {
      const int32_t res = H265D_process_pps_nalu(r, f->store, &f->limits);
      // The store's extra entry at index kMaxParamSets is read here, not the one under the PPS's
      // own id. The value is passed on whatever the parse returned.
      if (last_extra_bits != nullptr)
        *last_extra_bits = f->store->pps[kMaxParamSets].num_extra_slice_header_bits;
      return res;
    }
    default:
      return H265D_OK;
  }
}

int32_t H265D_DecodeParamSets(H265D_DECODER* d, const uint8_t* data, int32_t len,
                              int32_t* last_extra_bits) {
  return H265D_WalkNalus(data, len, [&](H265D_Reader* r, const H265D_NALU_HEADER& h) -> int32_t {
    return H265D_DecodeParamSetUnit(d, r, h, last_extra_bits);
  });
}

extern "C" {

int32_t ZQAH265D_GetMemSize(ZQAH265D_ABILITY* ability, ZQAH265D_MEM_TAB mem_tab[2]) {
  if (ability == nullptr || mem_tab == nullptr) return H265D_ERR_NULL;
  int32_t r = CheckAbility(ability);
  if (r != H265D_OK) return r;
  // Done before measuring so that the size belongs to the reduced mode, which is also the one
  // creation lays out.
  HalveConcealment(ability);
  std::memset(mem_tab, 0, 2 * sizeof(ZQAH265D_MEM_TAB));
  H265D_MemCarver m;
  // No CPU features and no output pointer are needed, because a carver without a block only adds
  // up sizes.
  r = Layout(ability, 0, &m, nullptr);
  if (r != H265D_OK) return r;
  // Rounded up to a multiple of 128: a total of 1000 is reported as 1024.
  const uint64_t size = (m.total() + 127) & ~uint64_t{127};
  // Keeps the size below 2^31 with 256 bytes to spare, so it also fits a signed 32-bit integer.
  if (size > (uint64_t{1} << 31) - 256) return H265D_ERR_MEM;
  mem_tab[0] = {size, 128, nullptr};
  // The second block is always reported as empty: the whole decoder lives in the first.
  mem_tab[1] = {0, 128, nullptr};
  return H265D_OK;
}

// Builds the decoder inside the caller's block and starts its threads only after the layout is
// complete. Null arguments give the memory code here, unlike in the other entry points. The handle
// is written only on success.
int32_t ZQAH265D_Create(ZQAH265D_ABILITY* ability, ZQAH265D_MEM_TAB mem_tab[2], void** handle) {
  if (ability == nullptr || mem_tab == nullptr || handle == nullptr) return H265D_ERR_MEM;
  for (int i = 0; i < 2; ++i) {
    if (mem_tab[i].size != 0 && mem_tab[i].base == nullptr) return H265D_ERR_MEM;
    // A block that is present must both declare an alignment of 128 and have a base that fits it.
    if (mem_tab[i].base != nullptr &&
        (mem_tab[i].alignment != 128 || (reinterpret_cast<uintptr_t>(mem_tab[i].base) & 127)))
      return H265D_ERR_PARAM;
  }
  int32_t r = CheckAbility(ability);
  if (r != H265D_OK) return r;
  HalveConcealment(ability);
  mem_tab[0].alignment = mem_tab[1].alignment = 128;
  for (int i = 0; i < 2; ++i)
    if (mem_tab[i].base != nullptr) std::memset(mem_tab[i].base, 0, mem_tab[i].size);
  // Also catches an empty first block, which the loop above lets through when its base is null.
  if (mem_tab[0].size < 128) return H265D_ERR_SMALL_BLOCK;
  H265D_MemCarver m(static_cast<uint8_t*>(mem_tab[0].base), mem_tab[0].size);
  H265D_DECODER* d = nullptr;
  r = Layout(ability, H265D_CPU_GetCPUFeature(), &m, &d);
  if (r != H265D_OK) {
    if (d != nullptr) DestroyTileThreads(d);
    return r;
  }
  // Tile workers start before the frame threads, which may need them as soon as they run.
  for (H265D_FRAME_CTX* f : d->frame_ctx) {
    if (f == nullptr || f->tiles == nullptr) continue;
    r = H265D_THREAD_MultiInitTile(static_cast<H265D_TILE_MANAGER*>(f->tiles));
    if (r != H265D_OK) break;
  }
  if (r == H265D_OK && d->frame_manager != nullptr)
    r = H265D_THREAD_MultiInit(static_cast<int32_t>(ability->frame_threads), d);
  if (r != H265D_OK) {
    if (d->frame_manager != nullptr) {
      // The manager was built with placement new in the caller's block, so its destructor is
      // called by hand and nothing is freed.
      static_cast<H265D_FRAME_MANAGER*>(d->frame_manager)->~H265D_FRAME_MANAGER();
      d->frame_manager = nullptr;
    }
    DestroyTileThreads(d);
    return r;
  }
  *handle = d;
  return H265D_OK;
}

int32_t ZQAH265D_SetConfig(void* handle, int32_t type, void* value, int32_t size) {
  if (handle == nullptr || value == nullptr) return H265D_ERR_NULL;
  // Type 5, the callback, is the only setting. The 16 bytes are its two 8-byte pointers, and a
  // null user pointer is refused as well.
  if (type != 5 || size != 16) return H265D_ERR_PARAM;
  auto* cb = static_cast<ZQAH265D_CALLBACK_PARAM*>(value);
  if (cb->callback == nullptr || cb->user == nullptr) return H265D_ERR_NULL;
  auto* d = static_cast<H265D_DECODER*>(handle);
  // Copied into every context, since any of them may finish a picture; the caller's record is not
  // needed afterwards.
  for (H265D_FRAME_CTX* f : d->frame_ctx)
    if (f != nullptr) f->callback = *cb;
  return H265D_OK;
}

// A return of H265D_OK means that the access unit was accepted. Whether it decoded is told only by
// the status given to the callback.
int32_t ZQAH265D_Process(void* handle, ZQAH265D_PROC_INPUT* input, int32_t input_size,
                         ZQAH265D_PROC_OUTPUT* output, int32_t output_size) {
  auto* d = static_cast<H265D_DECODER*>(handle);
  const int32_t r = CheckProcessIo(d, input, input_size, output, output_size);
  if (r != H265D_OK) return r;
  // Cleared before either path, so no count from an earlier call is taken for a new one.
  output->released_count = 0;
  if (d->frame_manager != nullptr) return H265D_THREAD_FrameProcess(d, input, output);
  // Single mode: the access unit is decoded and called back on this thread.
  H265D_FRAME_CTX* f = d->frame_ctx[0];
  d->busy.store(1);
  // Decoding works on the context's copies; the caller's output record is filled in only after the
  // callback has returned.
  f->in = *input;
  f->out = *output;
  f->out.width = f->out.height = 0;
  f->out.damaged_ctus = 0;
  const int64_t start = H265D_TIME_get_usec();
  const int32_t status = H265D_process_nalus(f, &f->in, &f->out);
  // A stream error leaves no picture to repair, so the whole status map is marked and the damage
  // count taken from it.
  if (status == H265D_ERR_STREAM && f->conceal_level != 0 && f->erc != nullptr) {
    H265D_ERC_MarkAll(f->erc);
    f->out.damaged_ctus = static_cast<uint32_t>(f->erc->damaged);
  }
  f->out.decode_time_us = static_cast<int32_t>(H265D_TIME_get_usec() - start);
  // A size of 0x0 tells the caller that no picture was written.
  if (status != H265D_OK && status != H265D_ERR_DAMAGED) f->out.width = f->out.height = 0;
  H265D_process_callback(f, status);
  output->width = f->out.width;
  output->height = f->out.height;
  output->poc = f->out.poc;
  output->decode_time_us = f->out.decode_time_us;
  output->released_count = f->out.released_count;
  std::memcpy(output->released, f->out.released, sizeof(output->released));
  d->busy.store(0);
  return H265D_OK;
}

int32_t ZQAH265D_Wait(void* handle) {
  if (handle == nullptr) return H265D_ERR_NULL;
  auto* d = static_cast<H265D_DECODER*>(handle);
  // Without a frame manager there is nothing to wait for: ZQAH265D_Process has finished its
  // picture before it returns.
  if (d->frame_manager != nullptr)
    H265D_THREAD_WaitAllThreadsDone(static_cast<H265D_FRAME_MANAGER*>(d->frame_manager));
  return H265D_OK;
}

// Frame threads are stopped before the tile workers they hand work to. The blocks belong to the
// caller and may be released only after this returns.
int32_t ZQAH265D_Destroy(void* handle) {
  if (handle == nullptr) return H265D_ERR_NULL;
  auto* d = static_cast<H265D_DECODER*>(handle);
  if (auto* m = static_cast<H265D_FRAME_MANAGER*>(d->frame_manager); m != nullptr) {
    H265D_THREAD_Destroy(m);
    m->~H265D_FRAME_MANAGER();
    d->frame_manager = nullptr;
  }
  DestroyTileThreads(d);
  return H265D_OK;
}

}  // extern "C"
