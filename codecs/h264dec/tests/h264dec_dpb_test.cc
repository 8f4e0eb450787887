// Decoded picture buffer: frame store size, sliding window, IDR long-term,
// memory management operations 1-6, frame-number gaps, release of
// non-reference pictures, and the initial reference lists of frames and
// fields.
#include <gtest/gtest.h>

#include <vector>

#include "dpb.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "h264d_types.h"

namespace qv::h264test {
namespace {

// Drives one decoder with tiny hand-built pictures and then reads its reference state from the
// inside. Sequence turns each call into a complete access unit, decodes it and hands back that
// picture's result, while Shorts and Longs show which frames the marking left behind. The marking
// tests work only through that path. The list tests decode a few references first, then claim a
// current picture by hand and call the list builder directly, so they can set structures, order
// counts and markings no stream supplied.
constexpr int32_t kStream = static_cast<int32_t>(0x80000004);

// A stream of I_PCM pictures (POC type 2, MaxFrameNum 16) through one decoder.
class Sequence {
 public:
  explicit Sequence(int max_refs, bool gaps = false, int conceal = 0)
      : dec_(64, 64, max_refs, true, conceal) {
    sps_.max_num_ref_frames = max_refs;
    sps_.gaps_allowed = gaps;
  }

  // Every access unit repeats both parameter sets before its one slice. Two outcomes are kept
  // apart: Decode must return 1 even for a picture that cannot be decoded, and the verdict on the
  // picture itself is the result of the latest entry in pictures().
  int32_t Picture(const SliceFields& f) {
    std::vector<uint8_t> au = BuildSps(sps_);
    Append(&au, BuildPps(PpsFields()));
    Append(&au, BuildPcmSlice(f));
    EXPECT_EQ(dec_.Decode(au), 1);
    return dec_.pictures().back().result;
  }
  int32_t Idr(bool long_term = false) {
    SliceFields f;
    f.long_term_reference = long_term;
    return Picture(f);
  }
  // Each inner vector of mmco is one operation: its number, then its operands. A ref_idc of 0
  // makes the picture a non-reference one.
  int32_t Ref(int frame_num, std::vector<std::vector<int>> mmco = {}, int ref_idc = 3) {
    SliceFields f;
    f.idr = false;
    f.frame_num = frame_num;
    f.mmco = std::move(mmco);
    f.nal_ref_idc = ref_idc;
    return Picture(f);
  }

  H264D_FRAME_CTX* frame() const { return static_cast<H264D_DECODER*>(dec_.handle())->frame_ctx[0]; }
  H264D_SLICE_CTX* slice() const { return frame()->slice; }
  // Keeps the stored order, which the tests expect to be newest first.
  std::vector<int> Shorts() const {
    std::vector<int> v;
    for (int i = 0; i < slice()->short_count; ++i) v.push_back(slice()->short_refs[i]->pic->frame_num);
    return v;
  }
  // LongTermFrameIdx -> frame_num of its frame, -1 for an empty slot.
  std::vector<int> Longs() const {
    std::vector<int> v(16, -1);
    for (int i = 0; i < 16; ++i)
      if (slice()->long_refs[i] != nullptr) v[i] = slice()->long_refs[i]->pic->frame_num;
    return v;
  }
  TestDecoder& decoder() { return dec_; }

 private:
  TestDecoder dec_;
  SpsFields sps_;
};

TEST(H264DecDpb, StoreHoldsReferencesPlusOneAndTheWindowSlides) {
  Sequence seq(2);
  // Two references plus the picture being decoded need three entries.
  EXPECT_EQ(static_cast<H264D_DECODER*>(seq.decoder().handle())->dpb->frame_count, 3);
  EXPECT_EQ(seq.Idr(), 1);
  EXPECT_EQ(seq.Ref(1), 1);
  EXPECT_EQ(seq.Shorts(), (std::vector<int>{1, 0}));
  EXPECT_EQ(seq.Ref(2), 1);
  // Frames 1 and 0 already fill the window of two, so storing frame 2 pushes out frame 0, and its
  // buffer must be given back too.
  EXPECT_EQ(seq.Shorts(), (std::vector<int>{2, 1}));
  EXPECT_EQ(seq.decoder().buffers_in_use(), 2u);
  // max_num_ref_frames 0 still keeps one reference.
  Sequence zero(0);
  EXPECT_EQ(zero.Idr(), 1);
  EXPECT_EQ(zero.Ref(1), 1);
  EXPECT_EQ(zero.Ref(2), 1);
  EXPECT_EQ(zero.Shorts(), (std::vector<int>{2}));
}

TEST(H264DecDpb, IdrLongTermReferenceIsLongTermFrameZero) {
  Sequence seq(2);
  EXPECT_EQ(seq.Idr(true), 1);
  EXPECT_TRUE(seq.Shorts().empty());
  EXPECT_EQ(seq.Longs()[0], 0);
  EXPECT_EQ(seq.slice()->long_count, 1);
}

TEST(H264DecDpb, NonReferencePictureComesBackInItsOwnCallback) {
  Sequence seq(2);
  EXPECT_EQ(seq.Idr(), 1);
  EXPECT_EQ(seq.decoder().buffers_in_use(), 1u);
  EXPECT_EQ(seq.Ref(1, {}, 0), 1);
  // The count stays at 1 because only the IDR picture is still held once the callback has run.
  EXPECT_EQ(seq.decoder().buffers_in_use(), 1u);
  EXPECT_EQ(seq.Shorts(), (std::vector<int>{0}));
}

TEST(H264DecDpb, MemoryManagementOperations) {
  struct Case {
    const char* what;
    // Operations 1 and 3 code a picture as a difference minus one: with frame_num 4, {1, 2} names
    // 4 - (2 + 1) = 1 and {3, 0, 5} names 4 - (0 + 1) = 3. Operation 4 carries the highest allowed
    // index plus one, so {4, 2} keeps indices 0 and 1 and drops 2. After operation 5 the current
    // picture itself counts as frame_num 0.
    std::vector<std::vector<int>> ops;  // carried by the picture with frame_num 4
    std::vector<int> shorts;
    std::vector<std::pair<int, int>> longs;  // (LongTermFrameIdx, frame_num)
  };
  // Before each case: frame 0 is long-term index 2, frames 3, 2, 1 short-term.
  const Case cases[] = {
      {"1: unmark picNum 1", {{1, 2}}, {4, 3, 2}, {{2, 0}}},
      {"2: unmark long-term 2", {{2, 2}}, {4, 3, 2, 1}, {}},
      {"3: picNum 3 to long-term 5", {{3, 0, 5}}, {4, 2, 1}, {{2, 0}, {5, 3}}},
      {"4: long-term indices from 2 on go", {{4, 2}}, {4, 3, 2, 1}, {}},
      {"5: every reference goes", {{5}}, {0}, {}},
      {"6: the current picture to long-term 1", {{6, 1}}, {3, 2, 1}, {{1, 4}, {2, 0}}},
  };
  for (const Case& c : cases) {
    // Five references hold the four frames of the setup and the current picture, so a frame that
    // disappears was removed by the operation under test and not for lack of room.
    Sequence seq(5);
    ASSERT_EQ(seq.Idr(), 1);
    ASSERT_EQ(seq.Ref(1, {{3, 0, 2}}), 1);  // picNum 0 to long-term index 2
    ASSERT_EQ(seq.Ref(2), 1);
    ASSERT_EQ(seq.Ref(3), 1);
    ASSERT_EQ(seq.Shorts(), (std::vector<int>{3, 2, 1}));
    ASSERT_EQ(seq.Longs()[2], 0);
    EXPECT_EQ(seq.Ref(4, c.ops), 1) << c.what;
    EXPECT_EQ(seq.Shorts(), c.shorts) << c.what;
    std::vector<int> longs(16, -1);
    for (auto [i, fn] : c.longs) longs[i] = fn;
    EXPECT_EQ(seq.Longs(), longs) << c.what;
  }
}

TEST(H264DecDpb, FrameNumGapInsertsCompleteFrames) {
  Sequence seq(4, /*gaps=*/true);
  SliceFields idr;
  idr.sample = 77;
  EXPECT_EQ(seq.Picture(idr), 1);
  // Jumping from frame_num 0 to 3 leaves 1 and 2 to be inserted; with the two real pictures they
  // exactly fill the four references.
  EXPECT_EQ(seq.Ref(3), 1);
  EXPECT_EQ(seq.Shorts(), (std::vector<int>{3, 2, 1, 0}));
  // Entries 1 and 2 are the inserted frames 2 and 1.
  for (int i = 1; i < 3; ++i) {
    const H264D_PICTURE* p = seq.slice()->short_refs[i]->pic;
    EXPECT_TRUE(p->gap_frame);
    // No slice is ever decoded into a gap frame, so its progress has to stand at done from the
    // start.
    EXPECT_EQ(p->progress->row[0].load(), kProgressDone);
    EXPECT_EQ(p->progress->row[1].load(), kProgressDone);
    // A gap frame shows the newest reference, not what its buffer held.
    EXPECT_EQ(p->plane[0][0], 77);
    EXPECT_EQ(p->plane[0][64 * 64 - 1], 77);
    EXPECT_EQ(p->plane[2][64 * 64 / 4 - 1], 77);
  }
  // Without permission the picture is not decodable.
  Sequence strict(4);
  EXPECT_EQ(strict.Idr(), 1);
  EXPECT_EQ(strict.Ref(3), kStream);
  // The refused picture must leave no trace among the references.
  EXPECT_EQ(strict.Shorts(), (std::vector<int>{0}));
}

// --------------------------------------------------------------------------
// Initial lists, driven directly on a decoder holding references.

class Lists : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(seq_.Idr(), 1);
    ASSERT_EQ(seq_.Ref(1), 1);
    ASSERT_EQ(seq_.Ref(2), 1);
    f_ = seq_.frame();
    s_ = seq_.slice();
    // The list tests work outside Decode, so the context gets an output record that lives as long
    // as the fixture.
    f_->po = &out_;
    out_.luma = out_.cb = out_.cr = nullptr;
  }
  void TearDown() override {
    // A picture claimed by Current is never finished by a decode, so it has to be dropped here
    // before the decoder goes away.
    if (f_->cur != nullptr) H264D_DPB_DropCurrFrame(f_);
  }
  // Starts a current picture of the given structure and slice type.
  H264D_PICTURE* Current(int structure, int slice_type, int active0, int active1 = 0) {
    H264D_PIC_REF* cur = nullptr;
    EXPECT_EQ(H264D_DPB_GetCurrFrame(f_, f_->frame_entries, &cur), 1);
    f_->cur = cur;
    cur->pic->structure = structure;
    cur->pic->frame_num = 3;
    s_->slice_type = slice_type;
    s_->num_ref_idx_active[0] = active0;
    s_->num_ref_idx_active[1] = active1;
    s_->ref_pic_list_modification_flag[0] = s_->ref_pic_list_modification_flag[1] = 0;
    return cur->pic;
  }
  Sequence seq_{4};
  H264D_FRAME_CTX* f_ = nullptr;
  H264D_SLICE_CTX* s_ = nullptr;
  H264D_PROCESS_OUT out_{};
};

TEST_F(Lists, PFrameListIsMostRecentFirstAndMissingEntriesFail) {
  Current(3, kSliceP, 3);
  ASSERT_EQ(H264D_DPB_GetRefPicLists(f_), 1);
  EXPECT_EQ(s_->ref_list[0][0].pic->frame_num, 2);
  EXPECT_EQ(s_->ref_list[0][1].pic->frame_num, 1);
  EXPECT_EQ(s_->ref_list[0][2].pic->frame_num, 0);
  // The same call fails now because this decoder runs without concealment.
  s_->num_ref_idx_active[0] = 4;  // only three stored
  EXPECT_EQ(H264D_DPB_GetRefPicLists(f_), kStream);
}

TEST_F(Lists, BFrameListsSplitAtTheCurrentPocAndEqualPocsFail) {
  H264D_PICTURE* cur = Current(3, kSliceB, 3, 3);
  // POCs 0, 2, 4 for frames 0, 1, 2; the current picture sits at 3.
  cur->poc = cur->top_poc = cur->bottom_poc = 3;
  ASSERT_EQ(H264D_DPB_GetRefPicLists(f_), 1);
  // List 0 takes POCs below 3 downwards (2, 0) and then those above (4), giving frames 1, 0, 2.
  // List 1 starts above the current picture instead, giving frames 2, 1.
  EXPECT_EQ(s_->ref_list[0][0].pic->frame_num, 1);
  EXPECT_EQ(s_->ref_list[0][1].pic->frame_num, 0);
  EXPECT_EQ(s_->ref_list[0][2].pic->frame_num, 2);
  EXPECT_EQ(s_->ref_list[1][0].pic->frame_num, 2);
  EXPECT_EQ(s_->ref_list[1][1].pic->frame_num, 1);
  // Frame 2 takes over all of frame 1's order counts, which leaves the two without a defined
  // order.
  s_->short_refs[0]->pic->poc = s_->short_refs[1]->pic->poc;
  s_->short_refs[0]->pic->top_poc = s_->short_refs[1]->pic->top_poc;
  s_->short_refs[0]->pic->bottom_poc = s_->short_refs[1]->pic->bottom_poc;
  EXPECT_EQ(H264D_DPB_GetRefPicLists(f_), kStream);
}

// The field-list examples: a top-field P picture whose short-term frames
// are, newest first, top only, top only, both fields.
TEST_F(Lists, TopFieldListAlternatesParities) {
  // Marking holds one bit per field: 1 for top, 2 for bottom.
  s_->short_refs[0]->marking = 1;
  s_->short_refs[1]->marking = 1;
  s_->short_refs[2]->marking = 3;
  Current(1, kSliceP, 4);
  ASSERT_EQ(H264D_DPB_GetRefPicLists(f_), 1);
  const H264D_REF_ENTRY* l = s_->ref_list[0];
  // Parities alternate from the current one, each skipping frames that lack it: top of 2, bottom
  // of 0, top of 1. No bottom field is left then, so the remaining top field of frame 0 closes the
  // list.
  EXPECT_EQ(l[0].pic->frame_num, 2);
  EXPECT_EQ(l[0].structure, 1);
  EXPECT_EQ(l[1].pic->frame_num, 0);
  EXPECT_EQ(l[1].structure, 2);
  EXPECT_EQ(l[2].pic->frame_num, 1);
  EXPECT_EQ(l[2].structure, 1);
  EXPECT_EQ(l[3].pic->frame_num, 0);
  EXPECT_EQ(l[3].structure, 1);
}

TEST_F(Lists, BottomFieldListStartsWithTheBottomFields) {
  // Keep two frames with both fields.
  s_->short_count = 2;
  Current(2, kSliceP, 4);
  ASSERT_EQ(H264D_DPB_GetRefPicLists(f_), 1);
  const H264D_REF_ENTRY* l = s_->ref_list[0];
  const int expected_fn[4] = {2, 2, 1, 1};
  const int expected_structure[4] = {2, 1, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(l[i].pic->frame_num, expected_fn[i]) << i;
    EXPECT_EQ(l[i].structure, expected_structure[i]) << i;
  }
  // A bottom field starts one row into the frame's plane, a top field at its first row.
  EXPECT_EQ(l[0].plane[0], l[0].pic->plane[0] + l[0].pic->stride[0]);
  EXPECT_EQ(l[1].plane[0], l[1].pic->plane[0]);
}

TEST(H264DecDpb, ConcealmentFillsMissingEntriesWithGrey) {
  Sequence seq(4, false, 1);
  ASSERT_EQ(seq.Idr(), 1);
  ASSERT_EQ(seq.Ref(1), 1);
  H264D_FRAME_CTX* f = seq.frame();
  H264D_PROCESS_OUT out{};
  f->po = &out;
  H264D_PIC_REF* cur = nullptr;
  ASSERT_EQ(H264D_DPB_GetCurrFrame(f, f->frame_entries, &cur), 1);
  f->cur = cur;
  cur->pic->structure = 3;
  f->slice->slice_type = kSliceP;
  // Only frames 1 and 0 are stored, so entries 2 and 3 have no picture; without concealment this
  // request fails.
  f->slice->num_ref_idx_active[0] = 4;
  f->slice->ref_pic_list_modification_flag[0] = 0;
  ASSERT_EQ(H264D_DPB_GetRefPicLists(f), 1);
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(f->slice->ref_list[0][i].plane[0][0], 128);
    EXPECT_EQ(f->slice->ref_list[0][i].plane[1][5], 128);
  }
  // There is no fixture to clean up here, and the context still points at the local output record.
  H264D_DPB_DropCurrFrame(f);
}

}  // namespace
}  // namespace qv::h264test
