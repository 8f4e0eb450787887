// The MP4 box writer through MP4MUX_*: creation checks, the file layouts of
// the plain and index-first modes with the reserved area, the sample tables,
// the sample descriptions, the frame intake, fragments, and refused frames
// that leave no trace.
#include "mp4mux.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp4_boxes.h"
#include "mp4mux_context.h"
#include "mp4mux_log_hook.h"
#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;
namespace mm = qv::mp4mux;

// Describes a writer to create. Among the flag bits 1 is video, 2 audio, 4 private data and 8
// subtitles. Modes 0 and 1 are the plain and index-first layouts, 2 and 3 write fragments, and
// mode 3 adds a sidx. Every stream type is filled in whether or not its flag is set, so a test
// changes just the field it is about.
MP4MUX_PARAM Param(uint32_t mode, uint32_t flags) {
  MP4MUX_PARAM p{};
  p.mode = mode;
  p.media.track_flags = flags;
  p.media.video_stream_type = 0x1B;
  p.media.audio_stream_type = 0x0F;
  p.media.private_stream_type = 0xBD;
  p.media.subtitle_stream_type = 1;
  p.media.width = 320;
  p.media.height = 240;
  p.media.audio_channels_minus_one = 0;
  p.media.audio_sample_rate = 48000;
  return p;
}

// One writer with its memory, the outputs appended as a file, and the
// fragment indexes delivered.
class Writer {
 public:
  // The order matters: the size query fills memory_size, the memory is allocated from it, and
  // Create then works inside that memory. Allocating uint64_t units rounds the size up and gives
  // 8-byte alignment; 17 bytes would take (17 + 7) / 8 = 3 units. The status of Create is stored
  // and not asserted, because some tests expect it to fail.
  explicit Writer(MP4MUX_PARAM p) : param_(p) {
    EXPECT_EQ(MP4MUX_GetMemSize(&param_), MP4MUX_OK);
    memory_.reset(new uint64_t[(param_.memory_size + 7) / 8]);
    param_.memory = memory_.get();
    status_ = MP4MUX_Create(&param_, &h_);
    output_.resize(256 << 10);
    segment_buffer_.resize(3072);
  }
  ~Writer() {
    // The handle can be set even when Create reported an error, so the pointer decides here and
    // not the status.
    if (h_ != nullptr) MP4MUX_Detroy(h_);
  }
  uint32_t status() const { return status_; }
  void* handle() const { return h_; }
  // The handle is the context itself. Tests use this to read the tables and to force states that
  // would take too much input to reach.
  mm::Context* context() const { return static_cast<mm::Context*>(h_); }

  // Sends one frame and records what came of it. The output joins file_ only on success, while
  // last_ and last_output_ are refreshed after failures too, so that a test can check that a
  // refused frame reports no output.
  uint32_t Put(uint32_t type, const Bytes& data, uint32_t time, uint32_t key = 0,
               int32_t offset = 0, uint32_t flag = 0, uint32_t duration = 40) {
    MP4MUX_PROCESS_PARAM p{};
    p.frame_type = type;
    p.key_frame = key;
    p.time_stamp = time;
    p.composition_offset = offset;
    p.composition_flag = flag;
    p.frame_duration = duration;
    p.data = data.data();
    p.length = static_cast<uint32_t>(data.size());
    p.output = output_.data();
    // A capacity of 0 stands for the whole output buffer; another value makes the writer believe
    // that it has less room.
    p.output_capacity = capacity_ != 0 ? capacity_ : static_cast<uint32_t>(output_.size());
    // The segment record lives for this call alone. last_ keeps a copy of the parameters with a
    // pointer to it, so callers may read the numbers in last() but must not follow its segment
    // pointer.
    DASH_INDEX_BUF seg{
        segment_buffer_.data(), static_cast<uint32_t>(segment_buffer_.size()), 0, flush_, this,
        &Writer::Deliver};
    p.segment = &seg;
    const uint32_t r = MP4MUX_Process(h_, &p);
    last_ = p;
    last_output_.assign(output_.data(), output_.data() + p.output_length);
    if (r == MP4MUX_OK) file_.insert(file_.end(), last_output_.begin(), last_output_.end());
    return r;
  }
  // A video frame: kind 3 for key frames, else 1.
  uint32_t Video(const Bytes& data, uint32_t time, bool key = false) {
    // Frame type and key flag are set together here. The composition flag stays 0, so a track fed
    // through this helper alone gets no ctts box.
    return Put(key ? MP4MUX_FRAME_I : MP4MUX_FRAME_P, data, time, key ? 1 : 0);
  }
  // Builds the index and cuts the buffer to the bytes that belong in the file: the index, its
  // padding and the mdat header. On failure `out` is emptied, but `record` still receives what the
  // writer reported.
  uint32_t Index(Bytes* out, uint32_t capacity = 256 << 10, uint32_t eos = 1,
                 MP4_INDEX_BUF* record = nullptr) {
    // The filler is not zero, so bytes that the writer counts but does not write stand out in
    // comparisons.
    out->assign(capacity, 0xEE);
    MP4_INDEX_BUF b{out->data(), capacity, 0, eos, 0, 0};
    const uint32_t r = MP4MUX_BuildIndex(h_, &b);
    if (record != nullptr) *record = b;
    const uint32_t n = b.length + static_cast<uint32_t>(b.padding_length + b.mdat_header_length);
    out->resize(r == MP4MUX_OK ? n : 0);
    return r;
  }
  // Closes the open fragment on request, as at the end of a stream, and delivers it through the
  // same callback as Put.
  uint32_t SegmentIndex() {
    DASH_INDEX_BUF seg{
        segment_buffer_.data(), static_cast<uint32_t>(segment_buffer_.size()), 0, 0, this,
        &Writer::Deliver};
    return MP4MUX_BuildSegmentIndex(h_, &seg);
  }

  Bytes& file() { return file_; }
  const Bytes& last_output() const { return last_output_; }
  const MP4MUX_PROCESS_PARAM& last() const { return last_; }
  std::vector<Bytes>& fragments() { return fragments_; }
  void set_capacity(uint32_t c) { capacity_ = c; }
  void set_flush(uint32_t f) { flush_ = f; }
  void set_callback_status(uint32_t s) { callback_status_ = s; }

 private:
  // A status set by the test is returned before anything is stored, which plays a receiver that
  // failed. The index is copied because the buffer is used again for the next fragment.
  static uint32_t Deliver(DASH_INDEX_BUF* b, void* user) {
    Writer* w = static_cast<Writer*>(user);
    if (w->callback_status_ != 0) return w->callback_status_;
    w->fragments_.emplace_back(b->buffer, b->buffer + b->length);
    return 0;
  }

  MP4MUX_PARAM param_;
  // The writer works in this memory without owning it. The destructor's body runs before the
  // members are released, so the memory is still there when the handle is destroyed.
  std::unique_ptr<uint64_t[]> memory_;
  void* h_ = nullptr;
  uint32_t status_ = 0;
  Bytes output_, segment_buffer_, file_, last_output_;
  MP4MUX_PROCESS_PARAM last_{};
  uint32_t capacity_ = 0, flush_ = 0, callback_status_ = 0;
  std::vector<Bytes> fragments_;
};

// A key frame of SPS, PPS and an IDR slice, and a P slice of `body` bytes.
Bytes Idr(size_t body = 200) { return Cat({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, body)}); }
// The default slice is 4 + 1 + 100 = 105 bytes, and stays 105 as a sample, since a four-byte start
// code is replaced by a four-byte length.
Bytes Slice(size_t body = 100) { return Nal(0x41, body); }

// Returns the version and flags word that TableOf leaves out, or 0xFFFFFFFF when the track or box
// is absent, a value that the expected version words cannot match.
uint32_t Version(const Bytes& index, const std::string& handler, const std::string& box) {
  Box trak, b;
  if (!Trak(index, handler, &trak) ||
      !Find(index, "mdia/minf/stbl/" + box, &b, trak.at + 8, trak.at + trak.size)) {
    return 0xFFFFFFFF;
  }
  return BeAt(index, b.at + 8);
}

TEST(Mp4muxAlloc, ListGrowsByHalfPlusOneAndPoolDoubles) {
  mm::ArrayList list;
  ASSERT_EQ(mm::al_create(&list, 10), MP4MUX_OK);
  int item = 0;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(mm::al_append(&list, &item), MP4MUX_OK);
  EXPECT_EQ(list.capacity, 10);
  // The eleventh item finds the list full: 10 + 10 / 2 + 1 = 16.
  ASSERT_EQ(mm::al_append(&list, &item), MP4MUX_OK);
  EXPECT_EQ(list.capacity, 16);
  // An index of -1 reaches the end of the list, and the list stores the pointers it is given, not
  // copies of the items. Index 11 is one past the eleven items and gives null.
  EXPECT_EQ(mm::al_get(&list, -1), &item);
  EXPECT_EQ(mm::al_get(&list, 11), nullptr);
  mm::al_clean(&list);
  // Cleaning resets the count and keeps the storage for the next use.
  EXPECT_EQ(mm::al_get_count(&list), 0);
  EXPECT_EQ(list.capacity, 16);
  mm::al_destroy(&list);
  ASSERT_EQ(mm::al_create(&list, 0), MP4MUX_OK);
  // Growing by half plus one starts from a small list even when a capacity of 0 is asked for.
  EXPECT_EQ(list.capacity, 2);
  mm::al_destroy(&list);

  mm::PoolNode *head, *current;
  ASSERT_TRUE(mm::pool_create(&head, &current));
  // A request larger than the 32-byte first block gives null and leaves the current block in
  // place.
  EXPECT_EQ(mm::pool_malloc(&current, 33), nullptr);
  EXPECT_EQ(current->size, 32u);
  ASSERT_NE(mm::pool_malloc(&current, 32), nullptr);
  // The first block is full after 32 bytes, so these 8 open a block of 64. The next 32 bring that
  // one to 40, and another 32 would need 72, which opens the block of 128.
  ASSERT_NE(mm::pool_malloc(&current, 8), nullptr);
  EXPECT_EQ(current->size, 64u);
  ASSERT_NE(mm::pool_malloc(&current, 32), nullptr);
  ASSERT_NE(mm::pool_malloc(&current, 32), nullptr);
  EXPECT_EQ(current->size, 128u);  // the third block
  // `current` has moved on to the newest block, so the chain is freed from its head.
  mm::pool_free(head);
}

TEST(Mp4muxCreate, ChecksItsDescription) {
  struct Case {
    uint32_t mode, flags, preindex, expected;
    bool handle;
  } cases[] = {
      {1, 1, 2047, MP4MUX_E_PREINDEX, false},
      {1, 1, 0x1000001, MP4MUX_E_PREINDEX, false},
      {1, 1, 2048, MP4MUX_OK, true},
      {1, 1, 0x1000000, MP4MUX_OK, true},
      {0, 0, 0, MP4MUX_E_ARGUMENT, true},         // no track: the handle is set
      {3, 1 | 8, 0, MP4MUX_E_UNSUPPORTED, true},  // subtitles in fragments
      {2, 1 | 4, 0, MP4MUX_E_UNSUPPORTED, true},  // private data in fragments
      {0, 1 | 2 | 4 | 8, 0, MP4MUX_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.flags << " " << c.preindex);
    MP4MUX_PARAM p = Param(c.mode, c.flags);
    p.preindex_size = c.preindex;
    Writer w(p);
    // The limits 2048 and 0x1000000 are both accepted, and 0 means no reserved area. A bad
    // reserved size is refused before the handle is set; the other errors come later and leave a
    // handle that the Writer's destructor gives back.
    EXPECT_EQ(w.status(), c.expected);
    EXPECT_EQ(w.handle() != nullptr, c.handle);
  }
  MP4MUX_PARAM p = Param(0, 3);
  p.media.audio_sample_rate = 0;
  EXPECT_EQ(Writer(p).status(), MP4MUX_E_ARGUMENT);
  p = Param(0, 1);
  p.media.video_stream_type = 0x02;  // MPEG-2 video has no entry
  EXPECT_EQ(Writer(p).status(), MP4MUX_E_UNSUPPORTED);
  p = Param(0, 1);
  p.media.video_stream_type = 0;
  // A stream type of 0 counts as a missing description, unlike 0x02 above, which is a type that
  // the writer has no sample entry for.
  EXPECT_EQ(Writer(p).status(), MP4MUX_E_ARGUMENT);
  EXPECT_EQ(MP4MUX_GetMemSize(nullptr), MP4MUX_E_ARGUMENT);
  EXPECT_EQ(MP4MUX_Detroy(nullptr), MP4MUX_E_ARGUMENT);
}

TEST(Mp4muxLayout, PlainFileFramesEachInTheirMdat) {
  Writer w(Param(0, 1));
  ASSERT_EQ(w.status(), MP4MUX_OK);
  // A frame of a track the writer lacks: the ftyp alone.
  ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(10, 1), 0), MP4MUX_OK);
  // The box is 8 bytes of header, a major brand, a minor version and three compatible brands: 8 +
  // 4 + 4 + 12 = 28.
  ASSERT_EQ(w.last_output().size(), 28u);
  EXPECT_EQ(std::string(w.last_output().begin() + 4, w.last_output().begin() + 28),
            std::string("ftypmp42\0\0\0\0mp42isomZQMI", 24));
  Writer v(Param(0, 1));
  const Bytes first = Nal(0x65, 995), second = Nal(0x41, 495);  // 1000 and 500 bytes
  ASSERT_EQ(v.Video(first, 0, true), MP4MUX_OK);
  // In the plain mode a frame is wrapped in an mdat of its own, with the ftyp ahead of the first:
  // 28 + 8 + 1000.
  EXPECT_EQ(v.last_output().size(), 28u + 8 + 1000);
  EXPECT_EQ(BeAt(v.last_output(), 28), 1008u);
  EXPECT_EQ(v.last().first_media_position, 28u);
  EXPECT_EQ(v.last().media_span, 1008u);
  ASSERT_EQ(v.Video(second, 40), MP4MUX_OK);
  EXPECT_EQ(v.last_output().size(), 8u + 500);
  // The span runs from the first mdat header to the end of the latest sample. The second header
  // stands at 28 + 1008 = 1036, its sample at 1044, and the end at 1544 makes the span 1516.
  EXPECT_EQ(v.last().media_span, 1044u + 500 - 28);
  Bytes moov;
  ASSERT_EQ(v.Index(&moov), MP4MUX_OK);
  EXPECT_EQ(std::string(moov.begin() + 4, moov.begin() + 8), "moov");
  // A count, then high and low halves of each offset. The offsets point at the samples and not at
  // their mdat headers: 28 + 8 = 36 and 36 + 1000 + 8 = 1044.
  EXPECT_EQ(TableOf(moov, "vide", "co64"), (std::vector<uint32_t>{2, 0, 36, 0, 1044}));
  // The reset writer starts a new file with its ftyp.
  ASSERT_EQ(v.Video(first, 0, true), MP4MUX_OK);
  EXPECT_EQ(v.last_output().size(), 28u + 8 + 1000);
}

TEST(Mp4muxLayout, IndexFirstOffsetsFollowTheBlock) {
  Writer w(Param(1, 3));
  ASSERT_EQ(w.Video(Idr(), 0, true), MP4MUX_OK);
  ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(50, 7), 0), MP4MUX_OK);
  ASSERT_EQ(w.Video(Slice(), 40), MP4MUX_OK);
  ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(60, 7), 21), MP4MUX_OK);
  // In this mode the outputs are bare samples without ftyp or mdat header; the block built below
  // supplies both, and its size shifts the chunk offsets.
  const uint64_t media = w.file().size();
  Bytes block;
  ASSERT_EQ(w.Index(&block), MP4MUX_OK);
  const std::vector<Box> top = Children(block, 0, block.size());
  ASSERT_EQ(top.size(), 2u);  // ftyp, moov, then the mdat header
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[1].type, "moov");
  const size_t header = top[1].at + top[1].size;
  ASSERT_EQ(block.size(), header + 8);
  // One mdat holds the media of both tracks, and its size includes its own 8 bytes.
  EXPECT_EQ(BeAt(block, header), media + 8);
  EXPECT_EQ(std::string(block.begin() + header + 4, block.end()), "mdat");
  // Every chunk offset is a file offset: the sample's bytes are there.
  const Bytes file = Cat({block, w.file()});
  const auto co64 = TableOf(block, "vide", "co64");
  ASSERT_EQ(co64.size(), 5u);
  // The first four bytes of the first sample are the length of its SPS, one header byte and 12 of
  // body. Reading 13 at the offset proves that it points at the sample's start.
  EXPECT_EQ(BeAt(file, static_cast<size_t>(uint64_t{co64[1]} << 32 | co64[2])), 13u);
  // Samples lie in the order they came in, so the second picture follows the first one and the 50
  // bytes of sound between them.
  EXPECT_EQ(uint64_t{co64[3]} << 32 | co64[4], block.size() + Idr().size() + 50);
  const auto audio = TableOf(block, "soun", "co64");
  ASSERT_EQ(audio.size(), 5u);
  EXPECT_EQ(file[audio[2]], 7);
  EXPECT_EQ(audio[2], block.size() + Idr().size());
}

TEST(Mp4muxLayout, ReservedAreaHoldsTheIndexExactly) {
  MP4MUX_PARAM p = Param(1, 1);
  p.preindex_size = 4096;
  memcpy(p.user_word, "\x01\x02\x03\x04", 4);
  Writer w(p);
  ASSERT_EQ(w.status(), MP4MUX_OK);
  const Bytes frame = Idr();
  ASSERT_EQ(w.Video(frame, 0, true), MP4MUX_OK);
  // The first output opens with the zeroed area in place of a header, and the media starts right
  // behind it. The index later has to fill exactly these 4096 bytes, or the chunk offsets would be
  // wrong.
  ASSERT_EQ(w.last_output().size(), 4096 + frame.size());
  EXPECT_EQ(Bytes(w.last_output().begin(), w.last_output().begin() + 4096), Bytes(4096, 0));
  EXPECT_EQ(BeAt(w.last_output(), 4096), 13u);  // the SPS, length-prefixed
  ASSERT_EQ(w.Video(Slice(), 40), MP4MUX_OK);
  MP4_INDEX_BUF r;
  Bytes block;
  ASSERT_EQ(w.Index(&block, 256 << 10, 1, &r), MP4MUX_OK);
  // The three parts together make up the area: what ftyp, moov and the mdat header do not need
  // goes into the skip box. That box ends at 4096 - 8 = 4088, so the mdat header touches the first
  // sample.
  EXPECT_EQ(r.length + r.padding_length + r.mdat_header_length, 4096u);
  EXPECT_EQ(r.mdat_header_length, 8);
  const std::vector<Box> top = Children(block, 0, block.size());
  ASSERT_EQ(top.size(), 3u);  // ftyp, moov, skip; then the mdat header ends the area
  EXPECT_EQ(top[2].type, "skip");
  EXPECT_EQ(top[2].at + top[2].size, 4088u);
  EXPECT_EQ(std::string(block.begin() + 4092, block.end()), "mdat");
  Box udta;
  ASSERT_TRUE(Find(block, "skip/udta", &udta));
  const uint32_t word = BeAt(block, udta.at + 8);
  EXPECT_EQ(word, 0x04030201u);  // the user word read in machine order, written big-endian
  // The user word is written a second time, 8 bytes further on.
  EXPECT_EQ(BeAt(block, udta.at + 16), word);
  // Overwriting the start gives a file whose offsets hold the samples.
  Bytes file = w.file();
  std::copy(block.begin(), block.end(), file.begin());
  const auto co64 = TableOf(block, "vide", "co64");
  EXPECT_EQ(co64[2], 4096u);
  EXPECT_EQ(BeAt(file, co64[2]), 13u);
  // A later index is the same block; a reserved area too small for the
  // index is refused.
  Bytes again;
  ASSERT_EQ(w.Index(&again), MP4MUX_OK);
  EXPECT_EQ(again, block);
  p.preindex_size = 2048;
  Writer tiny(p);
  ASSERT_EQ(tiny.Video(frame, 0, true), MP4MUX_OK);
  // Past the estimate: the moov itself no longer fits.
  for (uint32_t t = 40; t < 40 * 200; t += 40) {
    // Clearing the estimate before each frame keeps Process from refusing one, so the check in
    // BuildIndex itself is reached. The 200 samples need 2400 bytes in stsz and co64 alone, more
    // than the 2048 reserved.
    tiny.context()->index_estimate = 0;
    ASSERT_EQ(tiny.Video(Slice(100 + t % 7), t), MP4MUX_OK);
  }
  EXPECT_EQ(tiny.Index(&again), MP4MUX_E_PREINDEX);
}

TEST(Mp4muxLayout, FullReservedAreaRefusesTheFrameWithoutATrace) {
  MP4MUX_PARAM p = Param(1, 1);
  p.preindex_size = 2048;
  Writer w(p);
  ASSERT_EQ(w.Video(Idr(), 0, true), MP4MUX_OK);
  uint32_t t = 40, r = MP4MUX_OK;
  // Sizes vary so that stsz needs an entry per sample. The bound on t ends the loop even if no
  // frame is refused, and the assertion below then fails instead of the test hanging.
  for (; t < 40 * 100 && r == MP4MUX_OK; t += 40) r = w.Video(Slice(100 + t % 7), t);
  ASSERT_EQ(r, MP4MUX_E_PREINDEX_FULL);
  const size_t file_size = w.file().size();
  EXPECT_EQ(w.last_output().size(), 0u);
  const uint64_t media = w.context()->media_bytes;
  // media_bytes counts samples without the reserved area. It agrees with the bytes handed out, so
  // the refused frame was not counted.
  EXPECT_EQ(media + 2048, file_size);
  Bytes block;
  // Refusal comes early enough that the index for the frames already accepted still fits the area.
  ASSERT_EQ(w.Index(&block), MP4MUX_OK);
  // The refused frame is in no table: the sample count and the last chunk
  // offset match the bytes written.
  const auto stsz = TableOf(block, "vide", "stsz");
  const auto co64 = TableOf(block, "vide", "co64");
  EXPECT_EQ(stsz[1], co64[0]);
  Bytes file = w.file();
  std::copy(block.begin(), block.end(), file.begin());
  const uint32_t last_offset = co64.back();
  ASSERT_EQ(last_offset + stsz.back(), file.size());
  // The slice is a single unit, so its length prefix plus the prefix's own 4 bytes has to equal
  // the sample size.
  EXPECT_EQ(BeAt(file, last_offset) + 4, stsz.back());
}

TEST(Mp4muxLayout, IndexBufferTooSmallThenLargerGivesTheFirstCallsBlock) {
  // Gives both writers the same 100 pictures and two sound frames, so that their indexes can be
  // compared byte by byte.
  auto make = [](Writer& w) {
    w.Video(Idr(), 0, true);
    for (uint32_t t = 40; t < 4000; t += 40) w.Video(Slice(90 + t % 13), t);
    w.Put(MP4MUX_FRAME_AUDIO, Bytes(100, 1), 0);
    w.Put(MP4MUX_FRAME_AUDIO, Bytes(110, 1), 21);
  };
  Writer a(Param(1, 3)), b(Param(1, 3));
  make(a);
  make(b);
  Bytes small, big, first;
  // Two sizes, to let the build run out of room at different points. Work done before the failure,
  // such as adding the last sample's duration, must not be repeated by the call that succeeds; b,
  // which never failed, shows the right result.
  ASSERT_EQ(a.Index(&small, 500), MP4MUX_E_MEMORY);
  ASSERT_EQ(a.Index(&small, 1000), MP4MUX_E_MEMORY);
  ASSERT_EQ(a.Index(&big), MP4MUX_OK);
  ASSERT_EQ(b.Index(&first), MP4MUX_OK);
  EXPECT_EQ(big, first);
}

TEST(Mp4muxLayout, LargeMediaGetsA64BitMdatHeader) {
  Writer w(Param(1, 1));
  ASSERT_EQ(w.Video(Idr(), 0, true), MP4MUX_OK);
  // Sets the counter instead of writing 4 GiB. With an 8-byte header the box would be exactly
  // 0x100000000 bytes, one more than 32 bits hold. The long header has 1 in the size field and the
  // true size behind the type: 0xFFFFFFF8 + 16 = 0x100000008.
  w.context()->media_bytes = 0xFFFFFFF8u;
  Bytes block;
  ASSERT_EQ(w.Index(&block), MP4MUX_OK);
  const size_t at = block.size() - 16;
  EXPECT_EQ(BeAt(block, at), 1u);
  EXPECT_EQ(std::string(block.begin() + at + 4, block.begin() + at + 8), "mdat");
  EXPECT_EQ(Be64At(block, at + 8), 0x100000008u);
}

TEST(Mp4muxLayout, MovieAndTrackDurations) {
  Writer w(Param(1, 3));
  for (uint32_t t = 0; t < 10000; t += 40) ASSERT_EQ(w.Video(Slice(), t, t == 0), MP4MUX_OK);
  for (uint32_t t = 0; t <= 10500 - 20; t += 20) {
    ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 2), t), MP4MUX_OK);
  }
  Bytes block;
  ASSERT_EQ(w.Index(&block), MP4MUX_OK);
  Box mvhd;
  ASSERT_TRUE(Find(block, "moov/mvhd", &mvhd));
  // The movie lasts as long as its longest track: the pictures end at 10000 ms and the sound at
  // 10500. The duration is in milliseconds, at the offset of a version 0 mvhd.
  EXPECT_EQ(BeAt(block, mvhd.at + 24), 10500u);
  EXPECT_EQ(BeAt(block, mvhd.at + 104), 3u);  // next track id
  Writer long_audio(Param(1, 2));
  long_audio.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 2), 0);
  long_audio.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 2), 100000);
  // At 48 kHz, 9600000 samples are 200 seconds, or 200000 ms in tkhd. The conversion passes
  // through 9600000 * 1000, which does not fit in 32 bits.
  long_audio.context()->tracks[0].t.tkhd_duration = 9600000;
  long_audio.context()->tracks[0].t.mdhd_duration = 9600000;
  // Marks the last sample's duration as already added, so that building the index leaves the
  // durations set here alone.
  long_audio.context()->last_stts_added = 1;
  ASSERT_EQ(long_audio.Index(&block), MP4MUX_OK);
  Box trak, tkhd;
  ASSERT_TRUE(Trak(block, "soun", &trak));
  ASSERT_TRUE(Find(block, "tkhd", &tkhd, trak.at + 8, trak.at + trak.size));
  EXPECT_EQ(BeAt(block, tkhd.at + 28), 200000u);
  // One frame of each: the picture lasts the 40 ms its first sample was
  // given, the AAC frame its 1024 samples; an audio track without a frame
  // stays out of the moov.
  Writer one(Param(1, 3));
  one.Video(Idr(), 0, true);
  one.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 2), 0);
  ASSERT_EQ(one.Index(&block), MP4MUX_OK);
  EXPECT_TRUE(Trak(block, "vide", &trak));
  EXPECT_EQ(TableOf(block, "vide", "stts"), (std::vector<uint32_t>{1, 1, 40}));
  EXPECT_EQ(TableOf(block, "soun", "stts"), (std::vector<uint32_t>{1, 1, 1024}));
  Writer none(Param(1, 3));
  none.Video(Idr(), 0, true);
  ASSERT_EQ(none.Index(&block), MP4MUX_OK);
  EXPECT_FALSE(Trak(block, "soun", &trak));
  EXPECT_TRUE(Trak(block, "vide", &trak));
}

// The raw frames of an ADTS stream, each without its header; empty when a
// header is damaged or a frame runs past the end.
std::vector<Bytes> AacFrames(const std::string& adts) {
  // Walks from header to header by the length field. A damaged stream gives an empty list and not
  // the frames found so far, so callers notice it by the emptiness.
  std::vector<Bytes> frames;
  const auto* a = reinterpret_cast<const uint8_t*>(adts.data());
  for (size_t at = 0; at < adts.size();) {
    // Nine bytes is the longer header, so the reads below stay inside the string. The sync word is
    // twelve set bits: 0xFF and the high half of the next byte.
    if (adts.size() - at < 9 || a[at] != 0xFF || (a[at + 1] & 0xF0) != 0xF0) return {};
    // The lowest bit of the second byte is set when there is no CRC; otherwise two more bytes
    // belong to the header.
    const size_t header = (a[at + 1] & 1) != 0 ? 7 : 9;
    // The 13-bit length is spread over three bytes and includes the header: 0x80, 0x03, 0x7F gives
    // 0 + 24 + 3 = 27.
    const size_t frame = (a[at + 3] & 3u) << 11 | a[at + 4] << 3 | a[at + 5] >> 5;
    // Refusing a length that does not exceed the header also guarantees progress, since a length
    // of 0 would keep the loop in place.
    if (frame <= header || frame > adts.size() - at) return {};
    frames.emplace_back(a + at + header, a + at + frame);
    at += frame;
  }
  return frames;
}

// A recording of one sound frame, alone or beside one picture, in the plain
// and the index-first layout: ffprobe reads the sound track with its packet
// and ffmpeg decodes the frame's samples.
TEST(Mp4muxLayout, OneSoundFrameIsInTheIndex) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  // One AAC frame (mono, 48 kHz) without its ADTS header, and one H.264
  // key frame of 320x240 (Annex B), both made by ffmpeg.
  const std::string adts = dir.File("one.aac"), es = dir.File("one.264");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -t 0.1 -ac 1 -c:a aac "
                                 "-f adts '" +
                                 adts + "'")
                .status,
            0);
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "testsrc=size=320x240:rate=25 -frames:v 1 -c:v libx264 "
                                 "-pix_fmt yuv420p -f h264 '" +
                                 es + "'")
                .status,
            0);
  const std::vector<Bytes> aac_frames = AacFrames(qv_testing::ReadFile(adts));
  ASSERT_FALSE(aac_frames.empty());
  // A tenth of a second encodes to several frames; the case needs a single one, so the first is
  // used and the rest ignored.
  const Bytes& aac = aac_frames[0];
  const std::string es_bytes = qv_testing::ReadFile(es);
  const Bytes picture(es_bytes.begin(), es_bytes.end());
  ASSERT_FALSE(picture.empty());

  const struct {
    const char* name;
    uint32_t mode, flags, audio_type, rate;
    const char* probe;  // codec and packet count of each stream
    size_t decoded;     // bytes of 16-bit mono sound decoded
  } cases[] = {
      {"aac_plain", MP4MUX_MODE_PLAIN, 2, 0x0F, 48000, "aac,1\n", 2048},
      {"aac_first", MP4MUX_MODE_INDEX_FIRST, 2, 0x0F, 48000, "aac,1\n", 2048},
      {"aac_picture", MP4MUX_MODE_INDEX_FIRST, 3, 0x0F, 48000, "h264,1\naac,1\n", 2048},
      {"alaw_first", MP4MUX_MODE_INDEX_FIRST, 2, 0x90, 8000, "pcm_alaw,1\n", 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP4MUX_PARAM p = Param(c.mode, c.flags);
    p.media.audio_stream_type = c.audio_type;
    p.media.audio_sample_rate = c.rate;
    Writer w(p);
    ASSERT_EQ(w.status(), MP4MUX_OK);
    if ((c.flags & 1) != 0) {
      ASSERT_EQ(w.Video(picture, 0, true), MP4MUX_OK);
    }
    // The AAC frame decodes to 1024 samples and the 160 bytes of A-law to 160, at two bytes a
    // sample 2048 and 320 bytes.
    ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, c.audio_type == 0x0F ? aac : Bytes(160, 0xD5), 0),
              MP4MUX_OK);
    Bytes index;
    ASSERT_EQ(w.Index(&index), MP4MUX_OK);
    Bytes file;
    // A plain file carries its own ftyp and ends with the moov, while the index-first block has to
    // stand in front of the media. Swapping them would break the chunk offsets.
    if (c.mode == MP4MUX_MODE_PLAIN) {
      file = Cat({w.file(), index});
    } else {
      file = Cat({index, w.file()});
    }
    const std::string out = dir.File(std::string(c.name) + ".mp4");
    ASSERT_TRUE(qv_testing::WriteFile(out, std::string(file.begin(), file.end())));
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
        "-of csv=p=0 '" +
        out + "' 2>&1");
    // Error output is merged into the text compared here, so a message from ffprobe fails the case
    // as well.
    EXPECT_EQ(probe.out, c.probe);
    const auto pcm = qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + out +
                                          "' -map 0:a -f s16le -ac 1 - 2>/dev/null");
    EXPECT_EQ(pcm.status, 0);
    EXPECT_EQ(pcm.out.size(), c.decoded);
  }
}

// A sound track of many frames lasts all of them: the stream duration
// ffprobe reads (from the media header), the movie's duration and the track
// header's agree with the frames written and with what ffmpeg decodes, for
// G.711 (one sample per byte) and, beside it, AAC.
TEST(Mp4muxLayout, SoundTrackLastsAllItsFrames) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  std::vector<Bytes> aac44, aac48;
  for (auto [rate, frames] : {std::pair{44100, &aac44}, std::pair{48000, &aac48}}) {
    const std::string adts = dir.File("sound" + std::to_string(rate) + ".aac");
    ASSERT_EQ(
        qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                             "sine=frequency=440:sample_rate=" +
                             std::to_string(rate) + " -t 1 -ac 1 -c:a aac -f adts '" + adts + "'")
            .status,
        0);
    *frames = AacFrames(qv_testing::ReadFile(adts));
    // One second at 44.1 kHz is about 43 frames of 1024 samples, so 40 shows that the encoder's
    // stream was read to its end.
    ASSERT_GE(frames->size(), 40u);
  }
  const std::vector<uint32_t> mixed = {160, 160, 80, 80, 80, 160, 240, 160};
  const struct {
    const char* name;
    uint32_t mode, audio_type, rate;
    std::vector<uint32_t> g711_sizes;  // bytes of each G.711 frame
    const std::vector<Bytes>* aac;     // else these AAC frames
    double tolerance;                  // seconds
  } cases[] = {
      {"alaw_first", MP4MUX_MODE_INDEX_FIRST, 0x90, 8000, std::vector<uint32_t>(50, 160), nullptr,
       0.0002},
      {"alaw_plain", MP4MUX_MODE_PLAIN, 0x90, 8000, std::vector<uint32_t>(50, 160), nullptr,
       0.0002},
      {"ulaw_first", MP4MUX_MODE_INDEX_FIRST, 0x91, 8000, std::vector<uint32_t>(25, 320), nullptr,
       0.0002},
      {"alaw_mixed_sizes", MP4MUX_MODE_INDEX_FIRST, 0x90, 8000, mixed, nullptr, 0.0002},
      // 1024 samples exactly per frame at 44.1 kHz; at 48 kHz the deltas come
      // from whole milliseconds (21 or 22 ms).
      {"aac44100_first", MP4MUX_MODE_INDEX_FIRST, 0x0F, 44100, {}, &aac44, 0.0002},
      {"aac48000_first", MP4MUX_MODE_INDEX_FIRST, 0x0F, 48000, {}, &aac48, 0.0025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP4MUX_PARAM p = Param(c.mode, 2);
    p.media.audio_stream_type = c.audio_type;
    p.media.audio_sample_rate = c.rate;
    Writer w(p);
    ASSERT_EQ(w.status(), MP4MUX_OK);
    // Each frame stamped with the time its first sample plays, in whole ms.
    uint64_t samples = 0;
    const size_t count = c.aac != nullptr ? c.aac->size() : c.g711_sizes.size();
    for (size_t i = 0; i < count; ++i) {
      // Computed from the running sample count, so the rounding does not add up. At 48 kHz a frame
      // is 21.33 ms and the stamps run 0, 21, 42, 64, which gives steps of 21 and 22.
      const uint32_t time = static_cast<uint32_t>(samples * 1000 / c.rate);
      const Bytes frame = c.aac != nullptr ? (*c.aac)[i] : Bytes(c.g711_sizes[i], 0xD5);
      ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, frame, time), MP4MUX_OK);
      samples += c.aac != nullptr ? 1024 : c.g711_sizes[i];
    }
    const double seconds = static_cast<double>(samples) / c.rate;
    Bytes index;
    ASSERT_EQ(w.Index(&index), MP4MUX_OK);
    Box trak, tkhd;
    ASSERT_TRUE(Trak(index, "soun", &trak));
    ASSERT_TRUE(Find(index, "tkhd", &tkhd, trak.at + 8, trak.at + trak.size));
    // tkhd holds whole milliseconds, so one more is allowed for its rounding than for the media
    // header's duration.
    EXPECT_NEAR(BeAt(index, tkhd.at + 28) / 1000.0, seconds, c.tolerance + 0.001);
    const Bytes file =
        c.mode == MP4MUX_MODE_PLAIN ? Cat({w.file(), index}) : Cat({index, w.file()});
    const std::string out = dir.File(std::string(c.name) + ".mp4");
    ASSERT_TRUE(qv_testing::WriteFile(out, std::string(file.begin(), file.end())));
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -show_entries stream=duration:format=duration -of csv=p=0 '" + out +
        "' 2>&1");
    ASSERT_EQ(probe.status, 0);
    // Starting values that no duration can match, so a value left unread cannot pass for a result.
    double stream = -1, movie = -1;
    ASSERT_EQ(sscanf(probe.out.c_str(), "%lf\n%lf", &stream, &movie), 2) << probe.out;
    EXPECT_NEAR(stream, seconds, c.tolerance) << probe.out;
    EXPECT_NEAR(movie, seconds, c.tolerance + 0.001) << probe.out;
    const auto pcm = qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + out +
                                          "' -map 0:a -f s16le -ac 1 - 2>/dev/null");
    EXPECT_EQ(pcm.status, 0);
    // Decoding has to give back every sample put in, two bytes each; a table that lost the last
    // frame would come out short here.
    EXPECT_EQ(pcm.out.size(), samples * 2);
  }
}

TEST(Mp4muxTables, TimeToSampleRules) {
  {
    Writer w(Param(1, 1));
    for (uint32_t t : {0u, 40u, 80u, 120u}) ASSERT_EQ(w.Video(Slice(), t, t == 0), MP4MUX_OK);
    Bytes block;
    ASSERT_EQ(w.Index(&block), MP4MUX_OK);
    // Four samples have three steps between them; the last repeats the step before it and joins
    // the same run. The duration is therefore 4 * 40 = 160 and not 120.
    EXPECT_EQ(TableOf(block, "vide", "stts"), (std::vector<uint32_t>{1, 4, 40}));
    Box trak, mdhd;
    ASSERT_TRUE(Trak(block, "vide", &trak));
    ASSERT_TRUE(Find(block, "mdia/mdhd", &mdhd, trak.at + 8, trak.at + trak.size));
    EXPECT_EQ(BeAt(block, mdhd.at + 24), 160u);
  }
  {
    MP4MUX_PARAM p = Param(1, 2);
    p.media.audio_sample_rate = 44100;
    Writer w(p);
    // 23 ms at 44.1 kHz is 1014.3 samples, yet the table gets 1024: the step is taken as one AAC
    // frame whose stamp was rounded.
    for (uint32_t i = 0; i < 10; ++i) w.Put(MP4MUX_FRAME_AUDIO, Bytes(20, 3), i * 23);
    Bytes block;
    ASSERT_EQ(w.Index(&block), MP4MUX_OK);
    EXPECT_EQ(TableOf(block, "soun", "stts"), (std::vector<uint32_t>{1, 10, 1024}));
  }
  {
    Writer w(Param(1, 2));
    for (uint32_t t : {0u, 21u, 42u, 64u}) w.Put(MP4MUX_FRAME_AUDIO, Bytes(20, 3), t);
    // Steps of 21, 21 and 22 ms are 1008, 1008 and 1056 samples, two runs so far. The index then
    // gives the last sample 1056 as well, which lengthens the second run to 2.
    EXPECT_EQ(w.context()->tracks[0].t.stts_count, 2u);
    Bytes block;
    ASSERT_EQ(w.Index(&block), MP4MUX_OK);
    EXPECT_EQ(TableOf(block, "soun", "stts"), (std::vector<uint32_t>{2, 2, 1008, 2, 1056}));
  }
  {
    // A time stamp that goes back takes the last delta; the last time stays.
    Writer w(Param(1, 1));
    // The picture at 60 is behind 80 and takes 40 again. 80 stays the reference, so 120 also gives
    // 40, and the last sample repeats it: one run of five.
    for (uint32_t t : {0u, 40u, 80u, 60u, 120u}) w.Video(Slice(), t, t == 0);
    Bytes block;
    ASSERT_EQ(w.Index(&block), MP4MUX_OK);
    EXPECT_EQ(TableOf(block, "vide", "stts"), (std::vector<uint32_t>{1, 5, 40}));
  }
}

TEST(Mp4muxTables, SizesSyncSamplesAndCompositionOffsets) {
  Writer equal(Param(1, 1)), differ(Param(1, 1));
  // Start code and header take 5 bytes, so n is the sample size. Equal sizes are stored once with
  // the count, without a table; the 50 in the second writer turns the field to 0 and brings in an
  // entry per sample.
  for (size_t n : {100u, 100u, 100u}) ASSERT_EQ(equal.Video(Nal(0x41, n - 5), 0), MP4MUX_OK);
  for (size_t n : {100u, 100u, 100u, 50u}) ASSERT_EQ(differ.Video(Nal(0x41, n - 5), 0), MP4MUX_OK);
  Bytes block;
  ASSERT_EQ(equal.Index(&block), MP4MUX_OK);
  EXPECT_EQ(TableOf(block, "vide", "stsz"), (std::vector<uint32_t>{100, 3}));
  ASSERT_EQ(differ.Index(&block), MP4MUX_OK);
  EXPECT_EQ(TableOf(block, "vide", "stsz"), (std::vector<uint32_t>{0, 4, 100, 100, 100, 50}));

  Writer keys(Param(1, 1));
  // stss numbers samples from 1, which is why i starts at 1 and the expected entries are the same
  // as the key frames' i.
  for (uint32_t i = 1; i <= 30; ++i) keys.Video(Slice(), i * 40, i == 1 || i == 26);
  ASSERT_EQ(keys.Index(&block), MP4MUX_OK);
  EXPECT_EQ(TableOf(block, "vide", "stss"), (std::vector<uint32_t>{2, 1, 26}));

  Writer ctts(Param(1, 1));
  const int32_t offsets[] = {0, 0, 80, 0, 40};
  for (uint32_t i = 0; i < 5; ++i) {
    // The composition flag asks for the ctts box even though the first offsets are 0. Equal
    // neighbours share a run: two of 0, then 80, 0 and 40, four entries. An offset that returns
    // later starts a new run.
    ASSERT_EQ(ctts.Put(MP4MUX_FRAME_P, Slice(), i * 40, i == 0, offsets[i], 1), MP4MUX_OK);
  }
  ASSERT_EQ(ctts.Index(&block), MP4MUX_OK);
  EXPECT_EQ(TableOf(block, "vide", "ctts"), (std::vector<uint32_t>{4, 2, 0, 1, 80, 1, 0, 1, 40}));
  EXPECT_EQ(Version(block, "vide", "ctts"), 0x01000000u);
  // Negative offsets (pictures shown before they are decoded) stay signed.
  Writer negative(Param(1, 1));
  const int32_t signed_offsets[] = {0, 80, -40, -40};
  for (uint32_t i = 0; i < 4; ++i)
    negative.Put(MP4MUX_FRAME_P, Slice(), i * 40, 0, signed_offsets[i], 1);
  ASSERT_EQ(negative.Index(&block), MP4MUX_OK);
  EXPECT_EQ(TableOf(block, "vide", "ctts"),
            (std::vector<uint32_t>{3, 1, 0, 1, 80, 2, static_cast<uint32_t>(-40)}));
  Writer none(Param(1, 1));
  none.Video(Slice(), 0);
  none.Video(Slice(), 40);
  ASSERT_EQ(none.Index(&block), MP4MUX_OK);
  // Pictures sent without the composition flag leave the box out altogether.
  EXPECT_TRUE(TableOf(block, "vide", "ctts").empty());
}

TEST(Mp4muxTables, G711OneSamplePerByte) {
  MP4MUX_PARAM p = Param(1, 2);
  p.media.audio_stream_type = 0x90;
  p.media.audio_sample_rate = 8000;
  Writer w(p);
  for (uint32_t i = 0; i < 50; ++i)
    ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(160, 0xD5), i * 20), MP4MUX_OK);
  Bytes block;
  ASSERT_EQ(w.Index(&block), MP4MUX_OK);
  // A sample is one byte here, so 50 frames of 160 bytes are 8000 samples of size 1 and duration
  // 1. Each frame becomes a chunk: stsc says 160 samples from chunk 1 on, and co64 has 50 entries.
  EXPECT_EQ(TableOf(block, "soun", "stsz"), (std::vector<uint32_t>{1, 8000}));
  EXPECT_EQ(TableOf(block, "soun", "stts"), (std::vector<uint32_t>{1, 8000, 1}));
  EXPECT_EQ(TableOf(block, "soun", "stsc"), (std::vector<uint32_t>{1, 1, 160, 1}));
  EXPECT_EQ(TableOf(block, "soun", "co64")[0], 50u);
  Box trak, entry;
  ASSERT_TRUE(Trak(block, "soun", &trak));
  ASSERT_TRUE(Find(block, "mdia/minf/stbl/stsd", &entry, trak.at + 8, trak.at + trak.size));
  // The entry's type follows the box header, the version word, the entry count and the entry's
  // size: 8 + 4 + 4 + 4 = 20.
  EXPECT_EQ(std::string(block.begin() + entry.at + 20, block.begin() + entry.at + 24), "alaw");
  // Frames of differing sizes: a run of equal sizes per stsc entry, the
  // bytes exact.
  Writer mixed(p);
  const uint32_t sizes[] = {160, 160, 80, 80, 80, 160};
  uint32_t t = 0;
  // Stamps are 20 ms apart even for the 80-byte frames, which last 10 ms. The expected stts shows
  // that durations come from the byte count and not from the stamps.
  for (uint32_t n : sizes) mixed.Put(MP4MUX_FRAME_AUDIO, Bytes(n, 0xD5), (t += 20));
  ASSERT_EQ(mixed.Index(&block), MP4MUX_OK);
  EXPECT_EQ(TableOf(block, "soun", "stsz"), (std::vector<uint32_t>{1, 720}));
  EXPECT_EQ(TableOf(block, "soun", "stts"), (std::vector<uint32_t>{1, 720, 1}));
  // Chunks 1 and 2 hold 160 samples, 3 to 5 hold 80, and 6 holds 160 again. An entry names the
  // first chunk of its run, so a change of size has to start a new one.
  EXPECT_EQ(TableOf(block, "soun", "stsc"),
            (std::vector<uint32_t>{3, 1, 160, 1, 3, 80, 1, 6, 160, 1}));
}

TEST(Mp4muxDescriptions, AudioSpecificConfigAndDecoderConfig) {
  struct Case {
    uint32_t stream_type, rate, channels_minus_one;
    Bytes asc;
    uint32_t oti;
  } cases[] = {
      {0x0F, 44100, 1, {0x12, 0x10}, 0x40},
      {0x0F, 16000, 0, {0x14, 0x08}, 0x40},
      {0x0F, 50000, 0, {0x14, 0x08}, 0x40},  // not in the table: the index of 16000
      {0x03, 48000, 1, {0xF8, 0x06, 0x40}, 0x69},
  };
  // The two configuration bytes pack 5 bits of object type, 4 of rate index and 4 of channels.
  // AAC-LC is 2, 44100 has index 4 and stereo is 2: 00010 0100 0010 000 is 0x12 0x10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    MP4MUX_PARAM p = Param(1, 2);
    p.media.audio_stream_type = c.stream_type;
    p.media.audio_sample_rate = c.rate;
    p.media.audio_channels_minus_one = c.channels_minus_one;
    Writer w(p);
    w.Put(MP4MUX_FRAME_AUDIO, Bytes(10, 1), 0);
    w.Put(MP4MUX_FRAME_AUDIO, Bytes(10, 1), 20);
    Bytes block;
    ASSERT_EQ(w.Index(&block), MP4MUX_OK);
    Box trak, stsd;
    ASSERT_TRUE(Trak(block, "soun", &trak));
    ASSERT_TRUE(Find(block, "mdia/minf/stbl/stsd", &stsd, trak.at + 8, trak.at + trak.size));
    const Bytes box(block.begin() + stsd.at, block.begin() + stsd.at + stsd.size);
    // Tag 5 with its length in four bytes; the 0x80 bytes carry the continuation bit and no value,
    // so the last byte is the length.
    Bytes tail = {0x05, 0x80, 0x80, 0x80, static_cast<uint8_t>(c.asc.size())};
    tail.insert(tail.end(), c.asc.begin(), c.asc.end());
    const auto at = std::search(box.begin(), box.end(), tail.begin(), tail.end());
    ASSERT_NE(at, box.end());
    // Between the object type and tag 5 lie a stream type byte, 3 bytes of buffer size and two
    // 4-byte bit rates. Stepping back 13 bytes from the tag therefore lands on the object type.
    EXPECT_EQ(*(at - 13), c.oti);
  }
}

TEST(Mp4muxDescriptions, ParameterSetsOfTheStream) {
  Writer w(Param(1, 1));
  Bytes sps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
  ASSERT_EQ(w.Video(Cat({sps, Nal(0x68, 3), Nal(0x65, 50)}), 0, true), MP4MUX_OK);
  // An SPS of 255 bytes is refused and the stored one stays.
  EXPECT_EQ(w.Video(Cat({Nal(0x67, 254), Nal(0x65, 50)}), 40, true), MP4MUX_E_INTERNAL);
  Bytes block;
  ASSERT_EQ(w.Index(&block), MP4MUX_OK);
  Box avcc;
  Box trak;
  ASSERT_TRUE(Trak(block, "vide", &trak));
  ASSERT_TRUE(Find(block, "mdia/minf/stbl/stsd", &avcc, trak.at + 8, trak.at + trak.size));
  const Bytes stsd(block.begin() + avcc.at, block.begin() + avcc.at + avcc.size);
  // Profile, compatibility and level are copied from bytes 1 to 3 of the SPS. The 3 stands for
  // four-byte unit lengths, and the set follows with its count of 1 and its length of 6.
  const Bytes head = {'a', 'v', 'c', 'C', 0x01, 0x64, 0x00, 0x28, 0x03, 0x01, 0x00, 0x06};
  EXPECT_NE(std::search(stsd.begin(), stsd.end(), head.begin(), head.end()), stsd.end());
  EXPECT_EQ(TableOf(block, "vide", "stsz")[1], 1u);  // the refused frame is no sample

  Writer empty(Param(1, 1));
  // A stream without parameter sets still gets an avcC box, with zeros where the SPS would have
  // supplied profile and level.
  empty.Video(Nal(0x41, 20), 0);
  ASSERT_EQ(empty.Index(&block), MP4MUX_OK);
  const Bytes bare = {0, 0, 0, 19, 'a', 'v', 'c', 'C', 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0};
  EXPECT_NE(std::search(block.begin(), block.end(), bare.begin(), bare.end()), block.end());

  // H.265: every unit length-prefixed, the three sets in hvcC.
  MP4MUX_PARAM p = Param(1, 1);
  p.media.video_stream_type = 0x24;
  Writer hevc(p);
  const Bytes frame =
      Cat({Bytes{0, 0, 0, 1, 0x40, 0x01, 0xAA}, Bytes{0, 0, 0, 1, 0x42, 0x01, 0xBB},
           Bytes{0, 0, 0, 1, 0x44, 0x01, 0xCC}, Bytes{0, 0, 0, 1, 0x26, 0x01, 0xDD}});
  ASSERT_EQ(hevc.Video(frame, 0, true), MP4MUX_OK);
  // The parameter sets stay in the sample as well as being stored for hvcC. Four-byte start codes
  // become four-byte lengths, so the size does not change.
  EXPECT_EQ(hevc.last_output(),
            Cat({Bytes{0, 0, 0, 3, 0x40, 0x01, 0xAA}, Bytes{0, 0, 0, 3, 0x42, 0x01, 0xBB},
                 Bytes{0, 0, 0, 3, 0x44, 0x01, 0xCC}, Bytes{0, 0, 0, 3, 0x26, 0x01, 0xDD}}));
  ASSERT_EQ(hevc.Index(&block), MP4MUX_OK);
  // Three arrays, each with a type byte, a 16-bit count, a 16-bit length and the unit. The type
  // byte is 0x80 plus the unit type, which sits in the header above its lowest bit: 0x40 >> 1 is
  // 32, giving 0xA0.
  const Bytes arrays = {0x03, 0xA0, 0,    1,    0,    3, 0x40, 0x01, 0xAA, 0xA1, 0,    1,   0,
                        3,    0x42, 0x01, 0xBB, 0xA2, 0, 1,    0,    3,    0x44, 0x01, 0xCC};
  EXPECT_NE(std::search(block.begin(), block.end(), arrays.begin(), arrays.end()), block.end());
  // The SPS used here is three bytes and holds no level, so these constraint and level bytes are
  // the writer's own values.
  const Bytes level = {0x90, 0, 0, 0, 0, 0, 0x5D};
  EXPECT_NE(std::search(block.begin(), block.end(), level.begin(), level.end()), block.end());
}

TEST(Mp4muxIntake, SamplesOfEachCodec) {
  // H.264 with 4-, 4- and 3-byte start codes: 1030 bytes in, 1031 out.
  Writer w(Param(1, 1));
  const Bytes input = Cat({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, 1000, 3)});
  ASSERT_EQ(input.size(), 1030u);
  ASSERT_EQ(w.Video(input, 0, true), MP4MUX_OK);
  const Bytes& s = w.last_output();
  // The three-byte start code of the last unit grows into a four-byte length, hence one byte more
  // than the input. The lengths stand at 0, at 4 + 13 = 17 and at 17 + 4 + 5 = 26.
  ASSERT_EQ(s.size(), 1031u);
  EXPECT_EQ(BeAt(s, 0), 13u);
  EXPECT_EQ(s[4], 0x67);
  EXPECT_EQ(BeAt(s, 17), 5u);
  EXPECT_EQ(BeAt(s, 26), 1001u);
  EXPECT_EQ(s[30], 0x65);

  // MPEG-4: the headers before the VOP go to the configuration.
  MP4MUX_PARAM p = Param(1, 1);
  p.media.video_stream_type = 0x10;
  Writer m4(p);
  // Three headers of five bytes. The split falls at the start code ending in 0xB6, which opens the
  // VOP; what stands before it is cut from the sample.
  const Bytes config = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0x20, 8};
  const Bytes vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
  ASSERT_EQ(m4.Video(Cat({config, vop}), 0, true), MP4MUX_OK);
  EXPECT_EQ(m4.last_output(), vop);
  ASSERT_EQ(m4.Video(vop, 40), MP4MUX_OK);
  EXPECT_EQ(m4.last_output(), vop);
  // A key frame that starts at its VOP keeps the stored configuration: an
  // empty one would leave the track undecodable.
  ASSERT_EQ(m4.Video(vop, 80, true), MP4MUX_OK);
  EXPECT_EQ(m4.last_output(), vop);
  EXPECT_EQ(m4.Video(Bytes{0, 0, 1}, 120, true), MP4MUX_E_STREAM);
  Bytes block;
  ASSERT_EQ(m4.Index(&block), MP4MUX_OK);
  // The stored configuration is still the 15 bytes of the first frame, after a key frame without
  // headers and a refused one. Its length is written in a single byte here.
  Bytes dsi = {0x05, static_cast<uint8_t>(config.size())};
  dsi.insert(dsi.end(), config.begin(), config.end());
  EXPECT_NE(std::search(block.begin(), block.end(), dsi.begin(), dsi.end()), block.end());

  // Subtitles: a 16-bit length and the text.
  Writer text(Param(1, 1 | 8));
  ASSERT_EQ(text.Put(MP4MUX_FRAME_SUBTITLE, Bytes{'a', 'b', 'c'}, 0), MP4MUX_OK);
  EXPECT_EQ(text.last_output(), (Bytes{0, 3, 'a', 'b', 'c'}));
  // Video is tracks[0], so the subtitles are tracks[1]. The sample size counts the 16-bit length
  // in front of the text: 2 + 3.
  EXPECT_EQ(text.context()->tracks[1].t.stsz_constant, 5u);
  // A private-data track: no media header box, an "alis" reference.
  Writer priv(Param(1, 1 | 4));
  priv.Video(Idr(), 0, true);
  priv.Put(MP4MUX_FRAME_PRIVATE, Bytes(12, 9), 0);
  priv.Put(MP4MUX_FRAME_PRIVATE, Bytes(12, 9), 40);
  ASSERT_EQ(priv.Index(&block), MP4MUX_OK);
  Box trak, dref, vmhd;
  ASSERT_TRUE(Trak(block, "hint", &trak));
  // The private track is found by its "hint" handler; a vmhd here would declare it as video.
  EXPECT_FALSE(Find(block, "mdia/minf/vmhd", &vmhd, trak.at + 8, trak.at + trak.size));
  ASSERT_TRUE(Find(block, "mdia/minf/dinf/dref", &dref, trak.at + 8, trak.at + trak.size));
  EXPECT_EQ(std::string(block.begin() + dref.at + 20, block.begin() + dref.at + 24), "alis");
}

// Start codes among bytes full of zeros and ones, at every place and near
// every end: the scan finds what a byte-by-byte search finds, and a frame's
// sample is its units, each behind its length, as the frame was put
// together.
TEST(Mp4muxIntake, StartCodesFoundWhereverTheyStand) {
  // A fixed seed, so a failure comes back with the same bytes on the next run.
  std::mt19937 random(93);
  // Half of the bytes are 0 and a quarter 1, which makes start codes and near misses frequent;
  // evenly random bytes would rarely contain one.
  const auto byte = [&random] {
    const uint32_t r = random() % 8;
    return static_cast<uint8_t>(r < 4 ? 0 : r < 6 ? 1 : random() % 256);
  };
  // The plain reference: it returns the first 00 00 01 that lies wholly before the end, and the
  // end itself when there is none. A four-byte code is therefore reported at its second byte.
  const auto search = [](const uint8_t* p, const uint8_t* end) {
    for (; p + 3 <= end; ++p) {
      if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    }
    return end;
  };
  for (size_t size = 0; size <= 130; ++size) {
    for (int round = 0; round < 20; ++round) {
      Bytes b(size);
      for (uint8_t& x : b) x = byte();
      const uint8_t* end = b.data() + size;
      // Starting at each offset covers unaligned beginnings and short remainders, and with from
      // equal to size the empty range.
      for (size_t from = 0; from <= size; ++from) {
        const uint8_t* p = b.data() + from;
        ASSERT_EQ(mm::next_start_code(p, end) - b.data(), search(p, end) - b.data())
            << "size " << size << " from " << from;
      }
    }
  }
  // Units whose bodies hold zero pairs without a 01 behind them (as
  // emulation guards do), behind 3- and 4-byte codes, of lengths that put
  // each code at every place of a 32-byte block.
  Writer w(Param(1, 1));
  Bytes frame, sample;
  for (uint32_t n = 1; n <= 70; ++n) {
    const bool four = random() % 2 == 0;
    frame.insert(frame.end(), {0, 0});
    if (four) frame.push_back(0);
    frame.push_back(1);
    Bytes body(n);
    body[0] = 0x41;
    // Setting bit 1 keeps the random bytes from being 0 or 1, so zeros come just from the
    // deliberate third.
    for (size_t i = 1; i < n; ++i)
      body[i] = random() % 3 == 0 ? 0 : static_cast<uint8_t>(random() % 256 | 2);
    body[n - 1] |= 0x80;  // a trailing zero would belong to the next code
    for (size_t i = 0; i + 2 < n; ++i) {
      // Replaces the third byte of 00 00 00 and 00 00 01 by 3, so that no start code arises inside
      // a body. Going left to right, later steps see the bytes already replaced.
      if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] <= 1) body[i + 2] = 3;
    }
    frame.insert(frame.end(), body.begin(), body.end());
    // Lengths end at 70, so the low byte of the prefix is enough.
    const Bytes length = {0, 0, 0, static_cast<uint8_t>(n)};
    sample.insert(sample.end(), length.begin(), length.end());
    sample.insert(sample.end(), body.begin(), body.end());
  }
  ASSERT_EQ(w.Video(frame, 0), MP4MUX_OK);
  EXPECT_EQ(w.last_output(), sample);
}

// Refused frames: the codes, and tables and outputs as if the frame had
// never come.
TEST(Mp4muxIntake, RefusedFramesLeaveNoTrace) {
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t capacity;
    uint32_t expected;
  } cases[] = {
      {"no start code", Bytes{0, 0, 2, 0x41, 1, 2}, 0, MP4MUX_E_STREAM},
      {"short", Bytes{0, 0, 1}, 0, MP4MUX_E_STREAM},
      {"empty unit", Cat({Bytes{0, 0, 1}, Nal(0x41, 10)}), 0, MP4MUX_E_STREAM},
      {"junk after a unit", Cat({Nal(0x41, 10), Bytes{0, 0, 1}}), 0, MP4MUX_E_STREAM},
      {"long PPS", Cat({Nal(0x68, 127), Nal(0x41, 10)}), 0, MP4MUX_E_INTERNAL},
      {"output full", Nal(0x41, 100), 60, MP4MUX_E_MEMORY},
  };
  for (int mode = 0; mode <= 1; ++mode) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      // Two writers get the same frames except for the refused one, so a leftover in a table, a
      // counter or the output shows as a difference between them.
      Writer clean(Param(mode, 1)), refused(Param(mode, 1));
      for (Writer* w : {&clean, &refused}) {
        ASSERT_EQ(w->Video(Idr(), 0, true), MP4MUX_OK);
        // The composition offset brings the ctts table into the comparison.
        ASSERT_EQ(w->Put(MP4MUX_FRAME_P, Slice(), 40, 0, 40, 1), MP4MUX_OK);
      }
      refused.set_capacity(c.capacity);
      // The frame is offered as a key frame at 80, so a leak could show in stss and in the time
      // steps as well as in the sizes. In the last case 60 bytes of room are too few for a sample
      // of 105.
      EXPECT_EQ(refused.Video(c.frame, 80, true), c.expected);
      refused.set_capacity(0);
      // The step from 40 to 120 has to be 80 in both writers; had the refused frame moved the last
      // time to 80, it would be 40 in one of them.
      for (Writer* w : {&clean, &refused}) ASSERT_EQ(w->Video(Slice(50), 120), MP4MUX_OK);
      EXPECT_EQ(refused.file(), clean.file());
      Bytes a, b;
      ASSERT_EQ(clean.Index(&a), MP4MUX_OK);
      ASSERT_EQ(refused.Index(&b), MP4MUX_OK);
      EXPECT_EQ(a, b);
    }
  }
  // A first frame refused in the plain mode takes its ftyp with it: the
  // next frame's output starts with it.
  Writer w(Param(0, 1));
  EXPECT_EQ(w.Video(Bytes{1, 2, 3, 4, 5}, 0, true), MP4MUX_E_STREAM);
  EXPECT_TRUE(w.last_output().empty());
  ASSERT_EQ(w.Video(Idr(), 0, true), MP4MUX_OK);
  EXPECT_EQ(std::string(w.last_output().begin() + 4, w.last_output().begin() + 8), "ftyp");
  EXPECT_EQ(w.Put(7, Idr(), 0), MP4MUX_E_UNSUPPORTED);
}

// Fragments ------------------------------------------------------------

struct Fragment {
  std::vector<uint32_t> video_durations, audio_durations;
  uint32_t sequence = 0, video_tfdt = 0, audio_tfdt = 0, video_offset = 0, audio_offset = 0,
           first_flags = 0, moof_size = 0;
  uint32_t sidx_ept = 0, sidx_duration = 0, referenced = 0;
  bool sidx = false;
};

Fragment ReadFragment(const Bytes& b) {
  Fragment f;
  Box box;
  if (Find(b, "sidx", &box)) {
    f.sidx = true;
    f.sidx_ept = BeAt(b, box.at + 20);
    // The top bit of this word is the reference type, so it is masked off to leave the size.
    f.referenced = BeAt(b, box.at + 32) & 0x7FFFFFFF;
    f.sidx_duration = BeAt(b, box.at + 36);
  }
  Box moof;
  EXPECT_TRUE(Find(b, "moof", &moof));
  f.moof_size = static_cast<uint32_t>(moof.size);
  Box mfhd;
  EXPECT_TRUE(Find(b, "moof/mfhd", &mfhd));
  f.sequence = BeAt(b, mfhd.at + 12);
  // At most two tracks take part. The index n applies to the last element of the path, so it picks
  // the n-th traf; the boxes inside are then searched within that traf's bounds.
  for (int n = 0; n < 2; ++n) {
    Box traf, tfhd, tfdt, trun;
    if (!Find(b, "moof/traf", &traf, 0, SIZE_MAX, n)) break;
    Find(b, "tfhd", &tfhd, traf.at + 8, traf.at + traf.size);
    Find(b, "tfdt", &tfdt, traf.at + 8, traf.at + traf.size);
    Find(b, "trun", &trun, traf.at + 8, traf.at + traf.size);
    // The track id tells the two apart; video is track 1 in the writers read here that have it.
    const bool video = BeAt(b, tfhd.at + 12) == 1;
    std::vector<uint32_t>& d = video ? f.video_durations : f.audio_durations;
    const uint32_t count = BeAt(b, trun.at + 12);
    // Behind the count come the data offset and the flags of the first sample, so the entries
    // start at 24. Each is 8 bytes, the duration first and then the size.
    for (uint32_t i = 0; i < count; ++i) d.push_back(BeAt(b, trun.at + 24 + 8 * i));
    (video ? f.video_tfdt : f.audio_tfdt) = BeAt(b, tfdt.at + 12);
    (video ? f.video_offset : f.audio_offset) = BeAt(b, trun.at + 16);
    if (video) f.first_flags = BeAt(b, trun.at + 20);
  }
  return f;
}

TEST(Mp4muxFragments, SegmentsAtKeyFramesWithTheirIndex) {
  Writer w(Param(3, 1));
  for (uint32_t i = 0; i < 100; ++i) {
    // Stamps start at 1000 to show that the fragment keeps absolute times. A group is closed by
    // the key frame of the next one, so picture 50 delivers pictures 0 to 49 and itself opens the
    // second fragment.
    ASSERT_EQ(w.Video(i % 50 == 0 ? Idr() : Slice(), 1000 + i * 40, i % 50 == 0), MP4MUX_OK);
    if (i < 50) {
      EXPECT_TRUE(w.fragments().empty());
    }
  }
  // Delivered at the 51st frame.
  ASSERT_EQ(w.fragments().size(), 1u);
  const Fragment f = ReadFragment(w.fragments()[0]);
  EXPECT_TRUE(f.sidx);
  EXPECT_EQ(f.sequence, 0u);
  EXPECT_EQ(f.video_durations, std::vector<uint32_t>(50, 40));
  EXPECT_EQ(f.sidx_ept, 1000u);
  EXPECT_EQ(f.sidx_duration, 2000u);
  EXPECT_EQ(f.video_tfdt, 1000u);
  EXPECT_EQ(f.first_flags, 0u);  // a key frame opens it
  // The referenced size covers moof, mdat header and media data.
  EXPECT_EQ(f.referenced, f.moof_size + 8 + Idr().size() + 49 * Slice().size());
  // The stream's end closes the open fragment with default durations.
  ASSERT_EQ(w.SegmentIndex(), MP4MUX_OK);
  ASSERT_EQ(w.fragments().size(), 2u);
  const Fragment g = ReadFragment(w.fragments()[1]);
  EXPECT_EQ(g.sequence, 1u);
  EXPECT_EQ(g.video_tfdt, 3000u);  // the first fragment's duration behind its start
  EXPECT_EQ(g.video_durations.back(), 40u);
  // The call before emptied the fragment, so repeating it succeeds without a delivery; closing
  // twice does no harm.
  EXPECT_EQ(w.SegmentIndex(), MP4MUX_OK);  // nothing new: nothing delivered
  EXPECT_EQ(w.fragments().size(), 2u);
  // The initialisation segment: empty tables, mvex with its defaults.
  Bytes init;
  ASSERT_EQ(w.Index(&init), MP4MUX_OK);
  Box trex;
  ASSERT_TRUE(Find(init, "moov/mvex/trex", &trex));
  // Track 1, sample description 1, a default duration of 40, a size of 0 and the flags of a sample
  // that is not a sync sample.
  EXPECT_EQ(Words(init, trex), (std::vector<uint32_t>{1, 1, 40, 0, 0x10000}));
  EXPECT_EQ(TableOf(init, "vide", "stsc"), (std::vector<uint32_t>{0}));
}

TEST(Mp4muxFragments, RulesAndAudio) {
  // Rule 1 (mode 2's default): each video frame after the first delivers
  // the previous one with the audio received since.
  MP4MUX_PARAM p = Param(2, 3);
  p.media.audio_sample_rate = 44100;
  Writer every(p);
  ASSERT_EQ(every.Video(Idr(), 0, true), MP4MUX_OK);
  for (uint32_t t : {0u, 23u}) every.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 1), t);
  // The picture at 40 closes the fragment of the one at 0, and its arrival gives that picture its
  // duration. The two sound frames received in between go with it, the last taking the standard
  // 1024 samples.
  ASSERT_EQ(every.Video(Slice(), 40), MP4MUX_OK);
  ASSERT_EQ(every.fragments().size(), 1u);
  Fragment f = ReadFragment(every.fragments()[0]);
  EXPECT_FALSE(f.sidx);
  EXPECT_EQ(f.video_durations, std::vector<uint32_t>{40});
  EXPECT_EQ(f.audio_durations, (std::vector<uint32_t>{1024, 1024}));
  // No sound came after 40, so this fragment has a video track only.
  ASSERT_EQ(every.Video(Slice(), 80), MP4MUX_OK);
  f = ReadFragment(every.fragments()[1]);
  EXPECT_EQ(f.first_flags, 0x10000u);  // a P frame first: not a sync sample
  EXPECT_TRUE(f.audio_durations.empty());

  // Rule 0 with P frames before the first key frame: one fragment with them.
  Writer lead(Param(3, 3));
  lead.Video(Slice(), 0);
  lead.Video(Slice(), 40);
  // This key frame does not close the two P frames before it, as there has been no key frame yet;
  // the one at 160 delivers all four pictures. The sidx time is 80, that of the key frame, and not
  // 0.
  lead.Video(Idr(), 80, true);
  for (uint32_t t : {80u, 101u, 122u}) lead.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 1), t);
  lead.Video(Slice(), 120);
  lead.Video(Idr(), 160, true);
  ASSERT_EQ(lead.fragments().size(), 1u);
  f = ReadFragment(lead.fragments()[0]);
  EXPECT_EQ(f.video_durations.size(), 4u);
  EXPECT_EQ(f.sidx_ept, 80u);
  // Two steps of 21 ms are 1008 samples each; the last frame has no successor and gets 1024.
  EXPECT_EQ(f.audio_durations, (std::vector<uint32_t>{1008, 1008, 1024}));

  // Audio only: no fragment ever; on request, no video record.
  Writer audio(Param(2, 2));
  for (uint32_t t = 0; t < 1000; t += 21) audio.Put(MP4MUX_FRAME_AUDIO, Bytes(30, 1), t);
  EXPECT_TRUE(audio.fragments().empty());
  // Pictures drive the fragments, so an audio-only writer has no video record to close and the
  // request fails.
  EXPECT_EQ(audio.SegmentIndex(), MP4MUX_E_INTERNAL);
  // Modes 0 and 1 have no fragment index.
  Writer plain(Param(1, 1));
  EXPECT_EQ(plain.SegmentIndex(), MP4MUX_OK);
}

TEST(Mp4muxFragments, MoofSizeAndDataOffsets) {
  Writer w(Param(2, 3));
  // With these values mode 2 holds the pictures back until the next key frame, here the one at
  // 120, where its default would have delivered at the second picture.
  const uint32_t para[2] = {0, 0};
  ASSERT_EQ(MP4MUX_SetFMP4Para(w.handle(), para), MP4MUX_OK);
  EXPECT_EQ(MP4MUX_SetFMP4Para(w.handle(), nullptr), MP4MUX_E_ARGUMENT);
  // 24000, 25000 and 26000 bytes of video, 400 and 420 of audio.
  ASSERT_EQ(w.Video(Nal(0x65, 23995), 0, true), MP4MUX_OK);
  ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(400, 1), 0), MP4MUX_OK);
  ASSERT_EQ(w.Video(Nal(0x41, 24995), 40), MP4MUX_OK);
  ASSERT_EQ(w.Put(MP4MUX_FRAME_AUDIO, Bytes(420, 1), 21), MP4MUX_OK);
  ASSERT_EQ(w.Video(Nal(0x41, 25995), 80), MP4MUX_OK);
  ASSERT_EQ(w.Video(Nal(0x65, 100), 120, true), MP4MUX_OK);
  ASSERT_EQ(w.fragments().size(), 1u);
  const Bytes& b = w.fragments()[0];
  const Fragment f = ReadFragment(b);
  // moof and mfhd take 8 + 16. A traf takes 8 + 16 + 16 + 24 and 8 for each sample: 88 for three
  // pictures and 80 for two sound frames, 192 in total.
  EXPECT_EQ(f.moof_size, 192u);
  EXPECT_EQ(b.size(), 200u);
  EXPECT_EQ(BeAt(b, 192), 8u + 75000 + 820);
  // Offsets count from the start of moof, so the video begins behind moof and the 8-byte mdat
  // header. The sound's run follows all 75000 bytes of video.
  EXPECT_EQ(f.video_offset, 200u);
  EXPECT_EQ(f.audio_offset, 75200u);
}

TEST(Mp4muxFragments, FailedDeliveriesAndSmallBuffersLeaveTheFragment) {
  Writer w(Param(3, 1));
  for (uint32_t i = 0; i < 50; ++i)
    ASSERT_EQ(w.Video(i == 0 ? Idr() : Slice(), i * 40, i == 0), MP4MUX_OK);
  w.set_callback_status(0x1234);
  // The callback's own status comes back from Process. The frame was not taken, so the same key
  // frame can be offered again, and the fragment then holds 50 durations with none missing or
  // doubled.
  EXPECT_EQ(w.Video(Idr(), 2000, true), 0x1234u);
  w.set_callback_status(0);
  ASSERT_EQ(w.Video(Idr(), 2000, true), MP4MUX_OK);
  ASSERT_EQ(w.fragments().size(), 1u);
  const Fragment f = ReadFragment(w.fragments()[0]);
  EXPECT_EQ(f.video_durations, std::vector<uint32_t>(50, 40));
  // A segment buffer too small says how much the index needs.
  Writer big(Param(3, 1));
  for (uint32_t i = 0; i < 400; ++i) big.Video(i == 0 ? Idr() : Slice(), i * 40, i == 0);
  // Process is called directly here, because the test needs the segment record afterwards and Put
  // keeps its own local.
  MP4MUX_PROCESS_PARAM p{};
  Bytes frame = Idr(), out(1 << 16), small(3072);
  p.frame_type = MP4MUX_FRAME_I;
  p.key_frame = 1;
  p.time_stamp = 16000;
  p.data = frame.data();
  p.length = static_cast<uint32_t>(frame.size());
  p.output = out.data();
  p.output_capacity = static_cast<uint32_t>(out.size());
  // No callback is needed: the index does not fit, so the call fails before there is anything to
  // deliver.
  DASH_INDEX_BUF seg{small.data(), 3072, 0, 0, nullptr, nullptr};
  p.segment = &seg;
  EXPECT_EQ(MP4MUX_Process(big.handle(), &p), MP4MUX_E_MEMORY);
  // Fixed boxes of 160 bytes, 400 entries of 8 and the mdat header make 3368, more than the 3072
  // given. A caller can size its buffer by this value and send the frame again.
  EXPECT_EQ(seg.length, 28u + 44 + 8 + 16 + 8 + 16 + 16 + 24 + 400 * 8 + 8);
  EXPECT_EQ(p.output_length, 0u);
}

// The writer's failures reach its log hook, and only it.
std::vector<std::string>* g_lines;
// Formats into a fixed buffer; longer messages are cut to 255 characters.
void Hook(const char* format, va_list args) {
  char line[256];
  vsnprintf(line, sizeof(line), format, args);
  g_lines->push_back(line);
}

TEST(Mp4muxLog, FailuresGoThroughTheHook) {
  std::vector<std::string> lines;
  g_lines = &lines;
  mp4mux_set_log_hook(Hook);
  Writer w(Param(1, 1));
  w.Video(Cat({Nal(0x67, 254), Nal(0x65, 10)}), 0, true);
  Writer audio(Param(2, 2));
  audio.SegmentIndex();
  // The hook is removed before `lines` goes out of scope, so later tests cannot write through a
  // dangling pointer.
  mp4mux_set_log_hook(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"fill sps failed,len[255]",
                                             "get traf failed type[76696465]"}));
}

}  // namespace
