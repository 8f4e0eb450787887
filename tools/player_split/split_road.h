// The road a stream takes in the player's read-data thread, without the
// thread: the stream source with its cycle buffer, the splitter, and a frame
// sink in place of the decoder. Each block is pushed into the source, then
// the buffered bytes are split one frame at a time (push, split, release
// what was consumed, send the frame on) until the splitter wants more.
// player_split and the bench drive it alike.
#ifndef QV_TOOLS_PLAYER_SPLIT_SPLIT_ROAD_H_
#define QV_TOOLS_PLAYER_SPLIT_SPLIT_ROAD_H_

#include <stdint.h>

#include <utility>

#include "cycle_buf.h"
#include "player_split/frame_sink.h"
#include "source.h"
#include "splitter.h"

class CSplitRoad {
 public:
  struct Counts {
    uint64_t bytes_in = 0;  // header and blocks the source took
    uint64_t refused = 0;   // inputs the full buffer answered 0x80000007
    uint64_t dropped = 0;   // blocks given up: refused with nothing left to consume
    uint64_t failures = 0;  // pushes the splitter answered with a failure
    uint64_t reports = 0;   // run-time reports of the source and the splitter
    uint64_t consumed = 0;  // buffered bytes the splitter took
    int last_failure = 0;   // the status of the last of those failures
  };

  explicit CSplitRoad(CFrameSink::Handler handler)
      : source_(nullptr, 0), splitter_(nullptr, 0), sink_(std::move(handler)) {
    source_.SetNextModule(&splitter_);
    splitter_.SetNextModule(&sink_);
    source_.RegisterRunTimeInfoCB(CountReport, &counts_, 0);
    splitter_.RegisterRunTimeInfoCB(CountReport, &counts_, 0);
  }
  CSplitRoad(const CSplitRoad&) = delete;
  CSplitRoad& operator=(const CSplitRoad&) = delete;

  // Settings (buffer size, key, dumps) go to these before Open.
  CSource& source() { return source_; }
  CSplitter& splitter() { return splitter_; }
  const Counts& counts() const { return counts_; }

  // The media header; the source's status.
  int Open(uint8_t* header, uint32_t length) {
    _MP_STREAM_DATA_ open = {0, length, header};
    int opened = 0;
    const int r = source_.OpenStream(&open, &opened);
    if (r == MP_NOERROR) {
      counts_.bytes_in += length;
      buffer_ = source_.GetCycleBuf(0);
    }
    return r;
  }

  // One block of the stream, split as far as it goes. A full buffer is
  // emptied by splitting and the block offered again; a block that still
  // finds no room is dropped (counted).
  void Feed(uint8_t* data, uint32_t length) {
    _MP_STREAM_DATA_ d = {0, length, data};
    int r = source_.InputData(&d, 0);
    while (r == MP_E_BUF_FULL) {
      ++counts_.refused;
      const uint32_t before = buffer_->buffered();
      Pump();
      if (buffer_->buffered() == before) break;  // nothing more will be taken
      r = source_.InputData(&d, 0);
    }
    if (r == MP_NOERROR) {
      counts_.bytes_in += length;
    } else {
      ++counts_.dropped;
    }
    Pump();
  }

  // The end of the stream: what is buffered is split and the last frame sent.
  void Finish() {
    _MP_STREAM_DATA_ end = {0, MP_STREAM_END_LENGTH, nullptr};
    source_.InputData(&end, 0);
    for (;;) {
      const uint32_t before = buffer_->buffered();
      if (!Pump()) break;
      // Nothing more will come: bytes the splitter keeps refusing stay where they are.
      if (buffer_->buffered() == before) break;
    }
  }

 private:
  static void CountReport(void*, MP_RUNTIME_INFO*, void* user, int) {
    ++static_cast<Counts*>(user)->reports;
  }

  // One push after another until the splitter wants more input: the
  // read-data thread's steps. false when the stream has ended.
  bool Pump() {
    for (;;) {
      const uint32_t before = buffer_->buffered();
      const int r = source_.OutputData(0);
      if (r != MP_E_STREAM_END && buffer_->buffered() <= before) {
        counts_.consumed += before - buffer_->buffered();
      }
      if (r == MP_NOERROR) {
        splitter_.InputDataToList();
        splitter_.OutputFrameData();
        continue;
      }
      if (r == MP_E_NEED_DATA) return true;
      if (r == MP_E_STREAM_END || r == MP_E_FILE_END) {
        while (splitter_.OutPutLastFrame() == MP_NOERROR) {
        }
        return false;
      }
      ++counts_.failures;
      counts_.last_failure = r;
      // A failure that consumed nothing waits for more input.
      if (buffer_->buffered() == before) return true;
    }
  }

  Counts counts_;
  CSource source_;
  CSplitter splitter_;
  CFrameSink sink_;
  CCycleBuf* buffer_ = nullptr;
};

#endif  // QV_TOOLS_PLAYER_SPLIT_SPLIT_ROAD_H_
