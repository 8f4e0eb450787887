// Tile-parallel decoding: the frame context's thread walks the access unit,
// cuts every slice segment into one item per tile it covers (its entry
// points mapped to the substreams' bytes) and hands each to the worker of
// that tile (tile i to worker i modulo the count, so the items of a tile
// run in order on one worker; a worker with nothing left takes a whole tile
// queued on another). Tiles share nothing the decoding of another tile
// writes; the edges across tiles get their boundary strengths and the
// picture its loop filter once every item has finished.
#ifndef QV_CODECS_H265DEC_TILE_THREADS_H_
#define QV_CODECS_H265DEC_TILE_THREADS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "decoder.h"

class H265D_MemCarver;

// The part of one slice segment inside one tile.
struct H265D_TILE_ITEM {
  const uint8_t* data;  // its substream (RBSP)
  int32_t length;
  int32_t start_ts, end_ts;  // tile-scan CTB addresses: first, and the tile's end
  uint8_t segment_start;     // the segment's first item (slice-start CABAC rules)
  uint8_t movable;           // starts at its tile's first CTB: any worker may decode it
  uint32_t segment;          // serial number of the slice segment, or of the filter pass
  int32_t filter_band;       // >= 0: not a tile but the loop filter of this band of CTB rows
};

struct H265D_TILE_MANAGER;

// Items a worker holds: those of one slice segment queue up, so that the
// worker goes from one to the next without waiting to be handed it.
constexpr int kTileQueue = 16;

struct H265D_TILE_WORKER {
  H265D_TILE_MANAGER* mgr = nullptr;
  int32_t index = 0;
  H265D_CTU_CTX* ctu = nullptr;
  H265D_SLICE_STATE* sh = nullptr;    // the state of the segment its items belong to
  uint32_t sh_segment = ~0u;          // under m
  H265D_TILE_ITEM queue[kTileQueue];  // under m, ring from `head`
  int32_t head = 0, queued = 0;       // under m
  bool busy = false;                  // items queued, running or lent, under m
  bool running = false;               // an item taken and not finished, under m
  // Items another worker took from this one's queue and has not finished,
  // under m: the worker stays busy meanwhile, so that no item of another
  // slice segment (a damaged stream's may cover the same tile) goes to it
  // while the tile is decoded elsewhere.
  int32_t lent = 0;
  // Test seam (forced steals): the worker keeps its items for another to
  // take until one is taken (`robbed`) or it is let go until it is idle.
  bool hold = false, hold_passed = false;  // under m
  std::atomic<bool> robbed{false};
  int32_t result = 1;  // first failure of the access unit, under m
  bool created = false;
  std::thread thread;
  std::mutex m;
  std::condition_variable wake, idle;
};

// Emulation-prevention bytes of a slice NAL unit whose positions are kept:
// with these the substreams' starts follow from the entry points directly.
constexpr int kTileRemovedBytes = 64;

struct H265D_TILE_MANAGER {
  H265D_TILE_WORKER workers[8];
  int32_t count = 0;
  std::atomic<bool> stop{false};  // set before each worker is woken under its m
  H265D_FRAME_CTX* f = nullptr;
  // The loop filter's bands (contiguous CTB rows, one a worker) tell their
  // neighbours how far they got: each holds the serial number of the last
  // pass whose vertical edges, horizontal edges or saved SAO borders it
  // finished.
  std::atomic<uint32_t> vertical_done[8] = {}, horizontal_done[8] = {}, borders_done[8] = {};
  // Frame context's thread only.
  uint32_t segment = 0;
  uint32_t filter_pass = 0;
  uint32_t removed[kTileRemovedBytes] = {};  // of the last unit converted
  int32_t removed_count = 0;
  bool used = false;  // the current picture's tiles went to the workers
};

// Places (or measures) the manager and its workers' CTU contexts and slice
// states for a frame context.
H265D_TILE_MANAGER* H265D_TILE_Layout(H265D_MemCarver* m, int32_t tile_threads);
// Links the placed workers to the frame context (its kernels and picture
// records).
void H265D_TILE_Bind(H265D_TILE_MANAGER* t, H265D_FRAME_CTX* f);
// Starts the worker threads; 0x80000002 after stopping the started ones.
int32_t H265D_THREAD_MultiInitTile(H265D_TILE_MANAGER* t);
// Stops and joins the workers.
void H265D_THREAD_DestroyTile(H265D_TILE_MANAGER* t);

// Removes the emulation-prevention bytes of a NAL unit's payload in place,
// as H265D_convert_ebsp_to_rbsp; with tile workers it keeps where they
// stood, for the substreams of the slice.
void H265D_TILE_ConvertPayload(H265D_FRAME_CTX* f, uint8_t* p, int32_t len, int32_t* new_len,
                               uint32_t* bits);
// Whether the frame context decodes the tiles of its current picture on
// its workers: tiles without wavefronts.
bool H265D_TILE_Parallel(const H265D_FRAME_CTX* f);
// Access-unit start: no item out, no failure.
void H265D_TILE_StartAccessUnit(H265D_FRAME_CTX* f);
// Hands the items of the slice segment just parsed (its data after the
// header in rbsp) to the workers; waits for a worker only while it is busy.
void H265D_TILE_Submission(H265D_FRAME_CTX* f, const H265D_RBSP_READER* rbsp);
// Whether items of the current access unit went to the workers.
bool H265D_TILE_Used(const H265D_FRAME_CTX* f);
// Blocks until every worker of the frame context is idle; returns 1 or the
// first failure of an item since the access unit started. No manager: 1.
int32_t H265D_THREAD_WaitAllThreadsDoneTile(H265D_FRAME_CTX* f);
// The loop filter of the current picture (decoded by the tile workers) on
// the workers, a band of contiguous CTB rows each, a band waiting for its
// neighbours only where their edges meet. False, with nothing done, without
// tile workers.
bool H265D_TILE_FilterPicture(H265D_FRAME_CTX* f);
// The CTUs of one item on the calling worker: 1 or the failure.
int32_t H265D_process_tile_data(H265D_CTU_CTX* c, const H265D_TILE_ITEM* item);

// Test hook: the creation of the n-th tile worker thread (from 1 at each
// start) fails (0 none).
void H265D_THREAD_SetTileCreateFailureForTest(int32_t n);
// Test hook: with `on`, worker 0 of every tile manager leaves the items of
// each access unit queued until another worker takes one of them, or until
// the frame context's thread waits for it and the others are idle.
void H265D_THREAD_ForceTileStealsForTest(bool on);
// Test hook: items taken from another worker's queue, since the start.
int64_t H265D_THREAD_TileStealsForTest();

#endif  // QV_CODECS_H265DEC_TILE_THREADS_H_
