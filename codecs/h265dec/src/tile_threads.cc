// Tile workers: items per tile of every slice segment, decoded in parallel.
#include "tile_threads.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "cabac.h"
#include "ctu.h"
#include "intra.h"
#include "loop_filter.h"
#include "mem_carver.h"
#include "threads.h"

namespace {

std::atomic<int32_t> g_fail_create{0};
std::atomic<bool> g_force_steals{false};
std::atomic<int64_t> g_steals{0};

H265D_TILE_MANAGER* Manager(const H265D_FRAME_CTX* f) {
  return static_cast<H265D_TILE_MANAGER*>(f->tiles);
}

// Ordering between the loop filter's bands: a band publishes the pass
// number once a step is finished; its neighbour waits for it only where
// their samples meet.
void Publish(std::atomic<uint32_t>* a, uint32_t pass) {
  a->store(pass, std::memory_order_release);
  a->notify_all();
}
void Await(const std::atomic<uint32_t>* a, uint32_t pass) {
  for (uint32_t v; (v = a->load(std::memory_order_acquire)) != pass;) a->wait(v);
}

// The loop filter of band b, CTB rows [r0, r1), on its worker. Vertical
// edges stay inside their CTB row; a horizontal edge reaches 4 rows into
// the row above, so the band's top edges wait for the band above's vertical
// ones. The SAO borders of a CTB are final once the horizontal edges below
// it are done (the band below's top edges for the last row), and the SAO
// of a row reads the saved borders of the rows around it: the band's first
// and last rows go last, after their neighbours have saved theirs.
void FilterBand(H265D_TILE_WORKER* w, int32_t b, uint32_t pass) {
  H265D_TILE_MANAGER* t = w->mgr;
  H265D_CTU_CTX* c = w->ctu;
  c->sps = t->f->ctu->sps;
  c->pps = t->f->ctu->pps;
  const int32_t W = c->sps->ctb_width, H = c->sps->ctb_height;
  const int32_t C = 1 << c->sps->log2_ctb;
  const int32_t bands = std::min(t->count, H);
  const int32_t r0 = b * H / bands, r1 = (b + 1) * H / bands;
  const bool above = b > 0, below = b + 1 < bands;
  auto rows = [&](int32_t from, int32_t to, void (*step)(H265D_CTU_CTX*, int, int)) {
    for (int32_t r = from; r < to; ++r)
      for (int32_t x = 0; x < W * C; x += C) step(c, x, r * C);
  };
  auto vertical = [](H265D_CTU_CTX* cc, int x, int y) {
    H265D_DBK_ProcessEdges(cc, x, y, kDbkVertical);
  };
  auto horizontal = [](H265D_CTU_CTX* cc, int x, int y) {
    H265D_DBK_ProcessEdges(cc, x, y, kDbkHorizontal);
  };
  rows(r0, r1, vertical);
  Publish(&t->vertical_done[b], pass);
  rows(r0 + 1, r1, horizontal);
  if (above) Await(&t->vertical_done[b - 1], pass);
  rows(r0, r0 + 1, horizontal);
  Publish(&t->horizontal_done[b], pass);
  if (!c->sps->sample_adaptive_offset_enabled_flag) return;
  rows(r0, r1 - 1, H265D_SAO_SaveBorders);
  if (below) Await(&t->horizontal_done[b + 1], pass);
  rows(r1 - 1, r1, H265D_SAO_SaveBorders);
  Publish(&t->borders_done[b], pass);
  rows(r0 + 1, r1 - 1, H265D_SAO_Process);
  if (below) Await(&t->borders_done[b + 1], pass);
  if (r1 - 1 > r0) rows(r1 - 1, r1, H265D_SAO_Process);
  if (above) Await(&t->borders_done[b - 1], pass);
  rows(r0, r0 + 1, H265D_SAO_Process);
}

// An item of another worker's queue that this one can decode: the last
// queued one, when it is a whole tile (nothing carries over from or to the
// worker's other items) of the slice segment whose state this worker holds.
// The worker it came from, or null.
H265D_TILE_WORKER* Steal(H265D_TILE_WORKER* w, uint32_t segment, H265D_TILE_ITEM* out) {
  H265D_TILE_MANAGER* t = w->mgr;
  for (int32_t k = 1; k < t->count; ++k) {
    H265D_TILE_WORKER* v = &t->workers[(w->index + k) % t->count];
    std::lock_guard<std::mutex> l(v->m);
    if (v->queued == 0) continue;
    const H265D_TILE_ITEM& last = v->queue[(v->head + v->queued - 1) % kTileQueue];
    if (last.filter_band >= 0 || !last.movable || last.segment != segment) continue;
    *out = last;
    --v->queued;
    ++v->lent;
    v->hold = false;
    v->robbed.store(true);
    g_steals.fetch_add(1, std::memory_order_relaxed);
    v->wake.notify_all();  // no longer held
    v->idle.notify_all();  // room in the queue
    return v;
  }
  return nullptr;
}

// A worker with nothing queued, running or lent is idle.
void IdleIfDone(H265D_TILE_WORKER* w) {
  if (w->queued > 0 || w->running || w->lent > 0) return;
  w->busy = false;
  w->hold_passed = false;
  w->idle.notify_all();
}

// A stolen item is finished: its worker may become idle.
void GiveBack(H265D_TILE_WORKER* v) {
  std::lock_guard<std::mutex> l(v->m);
  --v->lent;
  IdleIfDone(v);
}

// Test seam: the worker keeps its next tile for another worker to take.
bool Held(const H265D_TILE_WORKER* w) {
  return w->hold && !w->hold_passed && w->queued > 0 && w->queue[w->head].filter_band < 0;
}

void Body(H265D_TILE_WORKER* w) {
  std::unique_lock<std::mutex> l(w->m);
  for (;;) {
    w->wake.wait(l, [&] { return w->queued > 0 || w->mgr->stop.load(); });
    if (w->queued == 0) return;
    if (Held(w)) {
      w->wake.wait(l, [&] { return !Held(w) || w->mgr->stop.load(); });
      if (w->queued == 0) continue;
    }
    H265D_TILE_ITEM item = w->queue[w->head];
    w->head = (w->head + 1) % kTileQueue;
    --w->queued;
    w->running = true;
    w->idle.notify_all();  // room in the queue
    // Its own items first; with none left, those of a slower worker, while
    // still busy so that a wait for all workers cannot pass it meanwhile.
    for (H265D_TILE_WORKER* from = nullptr;;) {
      l.unlock();
      int32_t r = H265D_OK;
      if (item.filter_band >= 0)
        FilterBand(w, item.filter_band, item.segment);
      else
        r = H265D_process_tile_data(w->ctu, &item);
      if (from != nullptr) GiveBack(from);
      // An item that ended inside its tile left the contexts that a
      // dependent segment goes on with on this worker: another tile would
      // overwrite them.
      const bool keeps_state = item.filter_band < 0 && w->ctu->ctb_addr_ts + 1 < item.end_ts;
      l.lock();
      if (r != H265D_OK && w->result == H265D_OK) w->result = r;
      if (w->queued > 0 || keeps_state) break;
      const uint32_t segment = w->sh_segment;
      l.unlock();
      from = Steal(w, segment, &item);
      l.lock();
      if (from == nullptr) break;
      w->idle.notify_all();  // one waiting for a steal (test seam)
    }
    w->running = false;
    IdleIfDone(w);
  }
}

// Queues an item on the worker (its lock held, room in the queue).
void Push(H265D_TILE_WORKER* w, const H265D_TILE_ITEM& item) {
  w->queue[(w->head + w->queued) % kTileQueue] = item;
  ++w->queued;
  w->busy = true;
  w->wake.notify_all();
}

void StopAll(H265D_TILE_MANAGER* t) {
  t->stop.store(true);
  for (int i = 0; i < t->count; ++i) {
    H265D_TILE_WORKER* w = &t->workers[i];
    std::lock_guard<std::mutex> l(w->m);
    w->wake.notify_all();
  }
  for (int i = 0; i < t->count; ++i) {
    H265D_TILE_WORKER* w = &t->workers[i];
    if (w->created) w->thread.join();
    w->created = false;
  }
}

// RBSP offsets of the substreams after the first, one at a time, so that
// a tile goes to its worker before the bytes of the next are walked: the
// entry points count bytes of the coded data, emulation-prevention bytes
// included. Those were removed in place; an encoder inserts one before every
// byte up to 3 that follows two zero bytes, so the RBSP tells where they
// stood.
class SubstreamScanner {
 public:
  SubstreamScanner(const uint8_t* rbsp, uint32_t len, uint32_t data_at, const uint32_t* sizes,
                   int32_t count)
      : rbsp_(rbsp), len_(len), data_at_(data_at), sizes_(sizes), count_(count) {}

  // The next substream's start; the length once the data ends before it.
  uint32_t Next() {
    while (i_ < len_) {
      if (!inside_) {
        // Words without a zero byte, after a non-zero byte, that neither
        // hold the data's start nor reach the next substream: one step.
        while (zeros_ == 0 && i_ + 8 <= len_ && !H265D_WordHasZeroByte(rbsp_ + i_) &&
               (i_ > data_at_ || i_ + 8 <= data_at_) && (!have_base_ || e_ + 8 <= target_)) {
          i_ += 8;
          e_ += 8;
        }
        if (i_ >= len_) break;
        if (zeros_ >= 2 && rbsp_[i_] <= 3) {
          ++e_;
          zeros_ = 0;
        }
        if (i_ == data_at_) {
          have_base_ = true;
          target_ = e_ + sizes_[0];
        }
        inside_ = true;  // several substreams may start at this byte
      }
      if (have_base_ && j_ < count_ && e_ >= target_) {
        if (++j_ < count_) target_ += sizes_[j_];
        return i_;
      }
      zeros_ = rbsp_[i_] == 0 ? zeros_ + 1 : 0;
      ++e_;
      ++i_;
      inside_ = false;
    }
    return len_;
  }

 private:
  const uint8_t* rbsp_;
  uint32_t len_, data_at_;
  const uint32_t* sizes_;
  int32_t count_;
  uint32_t i_ = 0;
  uint64_t e_ = 0, target_ = 0;
  bool have_base_ = false, inside_ = false;
  int32_t j_ = 0;
  int zeros_ = 0;
};

// Test seam: before the frame context's thread waits for a held worker, the
// others get their chance to take its items; it goes on (until it is idle)
// once robbed or once the others are idle.
void LetGo(H265D_TILE_MANAGER* t, H265D_TILE_WORKER* w) {
  {
    std::lock_guard<std::mutex> l(w->m);
    if (!Held(w)) return;
  }
  for (int i = 0; i < t->count; ++i) {
    H265D_TILE_WORKER* o = &t->workers[i];
    if (o == w) continue;
    std::unique_lock<std::mutex> l(o->m);
    o->idle.wait(l, [&] { return !o->busy || w->robbed.load(); });
  }
  std::lock_guard<std::mutex> l(w->m);
  w->hold_passed = true;
  w->wake.notify_all();
}

void Submit(H265D_TILE_MANAGER* t, int32_t tile, const H265D_TILE_ITEM& item,
            const H265D_SLICE_STATE* sh) {
  H265D_TILE_WORKER* w = &t->workers[tile % t->count];
  std::unique_lock<std::mutex> l(w->m);
  // Another segment's state replaces the worker's only once it is idle.
  auto ready = [&] {
    return !w->busy || (w->sh_segment == item.segment && w->queued < kTileQueue);
  };
  if (!ready() && w->hold) {
    l.unlock();
    LetGo(t, w);
    l.lock();
  }
  w->idle.wait(l, ready);
  if (w->sh_segment != item.segment) {
    std::memcpy(static_cast<void*>(w->sh), sh, sizeof(*sh));
    w->sh_segment = item.segment;
  }
  Push(w, item);
}

}  // namespace

H265D_TILE_MANAGER* H265D_TILE_Layout(H265D_MemCarver* m, int32_t tile_threads) {
  auto* t = m->Get<H265D_TILE_MANAGER>(sizeof(H265D_TILE_MANAGER));
  H265D_CTU_CTX* ctus[8] = {};
  H265D_SLICE_STATE* shs[8] = {};
  for (int i = 0; i < tile_threads; ++i) {
    ctus[i] = m->Get<H265D_CTU_CTX>(sizeof(H265D_CTU_CTX));
    shs[i] = m->Get<H265D_SLICE_STATE>(sizeof(H265D_SLICE_STATE));
  }
  if (!m->placing() || m->overflowed() || t == nullptr) return nullptr;
  new (t) H265D_TILE_MANAGER();
  t->count = tile_threads;
  for (int i = 0; i < tile_threads; ++i) {
    H265D_TILE_WORKER* w = &t->workers[i];
    w->mgr = t;
    w->index = i;
    w->ctu = ctus[i];
    w->sh = shs[i];
    std::memset(static_cast<void*>(w->ctu), 0, sizeof(*w->ctu));
    std::memset(static_cast<void*>(w->sh), 0, sizeof(*w->sh));
  }
  return t;
}

void H265D_TILE_Bind(H265D_TILE_MANAGER* t, H265D_FRAME_CTX* f) {
  t->f = f;
  for (int i = 0; i < t->count; ++i) {
    H265D_CTU_CTX* c = t->workers[i].ctu;
    c->f = f;
    c->sh = t->workers[i].sh;
    c->img = f->img;
    c->qt = f->ctu->qt;
    c->intra = f->ctu->intra;
    c->inter = f->ctu->inter;
    c->lf = f->ctu->lf;
    c->tile_parallel = 1;
  }
}

int32_t H265D_THREAD_MultiInitTile(H265D_TILE_MANAGER* t) {
  const int32_t n = t->count;
  t->count = 0;
  t->stop.store(false);
  for (int i = 0; i < n; ++i) {
    H265D_TILE_WORKER* w = &t->workers[i];
    bool ok = g_fail_create.load() != i + 1;
    if (ok) {
      try {
        w->thread = std::thread(Body, w);
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) {
      StopAll(t);
      t->count = n;  // the layout's count, for a later start
      return H265D_ERR_MEM;
    }
    w->created = true;
    t->count = i + 1;
  }
  return H265D_OK;
}

void H265D_THREAD_DestroyTile(H265D_TILE_MANAGER* t) {
  if (t == nullptr) return;
  StopAll(t);
  t->~H265D_TILE_MANAGER();
}

bool H265D_TILE_Parallel(const H265D_FRAME_CTX* f) {
  const H265D_PPS* pps = &f->sh->pps;
  return f->tiles != nullptr && pps->tiles_enabled_flag && !pps->entropy_coding_sync_enabled_flag;
}

bool H265D_TILE_Used(const H265D_FRAME_CTX* f) {
  const H265D_TILE_MANAGER* t = Manager(f);
  return t != nullptr && t->used;
}

void H265D_TILE_ConvertPayload(H265D_FRAME_CTX* f, uint8_t* p, int32_t len, int32_t* new_len,
                               uint32_t* bits) {
  H265D_TILE_MANAGER* t = Manager(f);
  if (t == nullptr) {
    H265D_convert_ebsp_to_rbsp(p, len, new_len, bits);
    return;
  }
  H265D_convert_ebsp_to_rbsp_marked(p, len, new_len, bits, t->removed, kTileRemovedBytes,
                                    &t->removed_count);
}

void H265D_TILE_StartAccessUnit(H265D_FRAME_CTX* f) {
  H265D_TILE_MANAGER* t = Manager(f);
  if (t == nullptr) return;
  t->used = false;
  for (int i = 0; i < t->count; ++i) {
    H265D_TILE_WORKER* w = &t->workers[i];
    std::lock_guard<std::mutex> l(w->m);
    w->result = H265D_OK;
    w->hold = i == 0 && g_force_steals.load();
    w->hold_passed = false;
    w->robbed.store(false);
  }
}

void H265D_TILE_Submission(H265D_FRAME_CTX* f, const H265D_RBSP_READER* rbsp) {
  H265D_TILE_MANAGER* t = Manager(f);
  const H265D_SLICE_STATE* sh = f->sh;
  const H265D_PPS* pps = &sh->pps;
  const int32_t n = sh->sps.ctb_count;
  const int32_t tiles = pps->num_tile_columns * pps->num_tile_rows;
  // The slice data: after alignment_bit_equal_to_one and byte_alignment().
  H265D_RBSP_READER rd = *rbsp;
  H265D_UVLC_SkipBits(&rd, 1);
  H265D_UVLC_StreamByteAlign(&rd);
  const uint32_t len = rbsp->byte_len;
  const uint32_t at = std::min(rd.bit_pos >> 3, len);
  const int32_t ts0 = pps->ctb_addr_rs_to_ts[sh->slice_segment_address];
  const int32_t tile0 = pps->tile_id[ts0];
  // One substream a tile from the segment's first; the header bounds the
  // entry points by the picture's tile count.
  const int32_t count = std::min(sh->num_entry_point_offsets + 1, tiles - tile0);
  SubstreamScanner scan(rbsp->data, len, at, sh->entry_points, count - 1);
  // With the removed bytes' positions known, an entry point's byte in the
  // RBSP is its coded position less the bytes removed before it; with too
  // many to keep, the scanner finds them.
  const bool exact = t->removed_count <= kTileRemovedBytes;
  int32_t k = 0;
  uint64_t target = at;  // coded position of the current substream
  while (exact && k < t->removed_count && t->removed[k] <= target) target = at + ++k;
  t->used = true;
  const uint32_t segment = ++t->segment;
  uint32_t start = at;
  for (int32_t j = 0; j < count; ++j) {
    uint32_t end = len;
    if (j + 1 < count && !exact) {
      end = scan.Next();
    } else if (j + 1 < count) {
      target += sh->entry_points[j];
      while (k < t->removed_count && t->removed[k] < target) ++k;
      end = static_cast<uint32_t>(std::min<uint64_t>(target - static_cast<uint64_t>(k), len));
    }
    const uint32_t from = std::exchange(start, end);
    if (end < from) continue;  // its CTUs stay undecoded
    const int32_t tile = tile0 + j;
    H265D_TILE_ITEM item{};
    item.data = rbsp->data + from;
    item.length = static_cast<int32_t>(end - from);
    item.start_ts = j == 0 ? ts0 : pps->ctb_addr_rs_to_ts[pps->tile_start[tile]];
    item.end_ts = tile + 1 < tiles ? pps->ctb_addr_rs_to_ts[pps->tile_start[tile + 1]] : n;
    item.segment_start = j == 0;
    // A whole tile, with its substream ending where the next tile's starts:
    // no later segment goes on inside it from this worker's state.
    item.movable = j + 1 < count && (j > 0 || ts0 == pps->ctb_addr_rs_to_ts[pps->tile_start[tile]]);
    item.segment = segment;
    item.filter_band = -1;
    Submit(t, tile, item, sh);
  }
}

int32_t H265D_THREAD_WaitAllThreadsDoneTile(H265D_FRAME_CTX* f) {
  H265D_TILE_MANAGER* t = Manager(f);
  if (t == nullptr) return H265D_OK;
  int32_t result = H265D_OK;
  for (int i = 0; i < t->count; ++i) {
    H265D_TILE_WORKER* w = &t->workers[i];
    LetGo(t, w);
    std::unique_lock<std::mutex> l(w->m);
    w->idle.wait(l, [&] { return !w->busy; });
    if (result == H265D_OK) result = w->result;
  }
  return result;
}

bool H265D_TILE_FilterPicture(H265D_FRAME_CTX* f) {
  H265D_TILE_MANAGER* t = Manager(f);
  if (t == nullptr || t->count < 2) return false;
  const H265D_SPS* sps = f->ctu->sps;
  const int32_t bands = std::min(t->count, sps->ctb_height);
  // Every CTB's deblocked borders are saved before any SAO changes them.
  f->img->sao_borders_saved = sps->sample_adaptive_offset_enabled_flag;
  const uint32_t pass = ++t->filter_pass;
  // All bands run at once (each waits on its neighbours): one a worker.
  for (int32_t k = 0; k < bands; ++k) {
    H265D_TILE_WORKER* w = &t->workers[k];
    std::unique_lock<std::mutex> l(w->m);
    w->idle.wait(l, [&] { return !w->busy; });
    H265D_TILE_ITEM item{};
    item.filter_band = k;
    item.segment = pass;
    Push(w, item);
  }
  H265D_THREAD_WaitAllThreadsDoneTile(f);
  return true;
}

int32_t H265D_process_tile_data(H265D_CTU_CTX* c, const H265D_TILE_ITEM* it) {
  H265D_SLICE_STATE* sh = c->sh;
  c->sps = &sh->sps;
  c->pps = &sh->pps;
  const H265D_PPS* pps = c->pps;
  H265D_IMG* img = c->img;
  const int32_t C = 1 << c->sps->log2_ctb, ph = c->sps->pic_height;
  const int32_t n = c->sps->ctb_count;
  int32_t ts = it->start_ts;
  if (ts < 0 || ts >= n || it->end_ts > n) return H265D_ERR_DAMAGED;
  const bool tile_start = ts == 0 || pps->tile_id[ts] != pps->tile_id[ts - 1];
  if (it->segment_start && !sh->dependent_slice_segment_flag) {
    c->qp_y = sh->slice_qp;
    c->first_qg = 1;
  }
  if (!pps->cu_qp_delta_enabled_flag) c->qp_y = sh->slice_qp;
  H265D_QT_ChromaQp(c);
  c->is_cu_qp_delta_coded = 0;
  c->cu_qp_delta = 0;
  H265D_CABAC_init_decoder_engine(&c->cabac, it->data, it->length);
  // A dependent segment inside a tile goes on with the contexts its
  // predecessor left on this worker.
  if (!it->segment_start || !sh->dependent_slice_segment_flag || tile_start)
    H265D_CABAC_init_context(&c->cabac, sh->slice_type, sh->slice_qp, sh->cabac_init_flag);
  const bool frame_threads = c->f->worker != nullptr;
  for (;;) {
    c->ctb_addr_ts = ts;
    c->ctb_addr_rs = pps->ctb_addr_ts_to_rs[ts];
    int32_t r = H265D_prepare_ctu_neighbor(c);
    if (r != H265D_OK) return r;
    H265D_INTRA_InitCtuAvail(c);
    if (frame_threads && sh->slice_type != kSliceI && sh->col_pic != nullptr &&
        sh->slice_temporal_mvp_enabled_flag) {
      r = H265D_THREAD_FrameProgressWait(sh->col_pic, std::min(c->y_ctb + C, ph));
      if (r != H265D_OK) return r;
    }
    r = H265D_ctu_parse(c);
    if (r != H265D_OK) return r;
    r = H265D_ctu_process(c);
    if (r != H265D_OK) return r;
    H265D_DBK_CalcBs(c);
    img->tile_decoded[c->ctb_addr_rs] = 1;
    const int end = H265D_CABAC_decode_terminate(&c->cabac);
    ++ts;
    // The segment ends, or its substream with the tile.
    if (end || ts >= it->end_ts) return H265D_OK;
  }
}

void H265D_THREAD_SetTileCreateFailureForTest(int32_t n) { g_fail_create.store(n); }

void H265D_THREAD_ForceTileStealsForTest(bool on) { g_force_steals.store(on); }

int64_t H265D_THREAD_TileStealsForTest() { return g_steals.load(); }
