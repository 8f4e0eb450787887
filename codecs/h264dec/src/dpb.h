// Decoded picture buffer: the frame store shared by the frame contexts,
// reference marking (sliding window and memory management operations),
// frame-number gap filling, reference list construction and modification,
// and the release of frames back to the store and to the caller.
#ifndef QV_CODECS_H264DEC_DPB_H_
#define QV_CODECS_H264DEC_DPB_H_

#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

struct H264D_SLICE_HEADER;

int32_t H264D_DPB_GetMemSize(int32_t width, int32_t height, int32_t conceal, int32_t frames,
                             int32_t in_place, uint64_t* status_size, uint64_t* work_size);
// Lays out (or measures) the store in `c`.
int32_t H264D_DPB_Layout(MemCarver* c, int32_t width, int32_t height, int32_t conceal,
                         int32_t frames, int32_t in_place, H264D_DPB** dpb);

H264D_PICTURE* H264D_DPB_GetPicData(int32_t j, H264D_DPB* dpb);

// Takes a free frame for the picture that starts.
int32_t H264D_DPB_GetCurrFrame(H264D_FRAME_CTX* f, H264D_PIC_REF* entries, H264D_PIC_REF** cur);
// Where the current picture keeps its motion (set once, at its start).
void H264D_DPB_PlaceMotion(H264D_FRAME_CTX* f, H264D_PICTURE* p, const H264D_SLICE_HEADER& h);
// Gives back the frame of a picture that failed before it was output.
void H264D_DPB_DropCurrFrame(H264D_FRAME_CTX* f);

int32_t H264D_DPB_GetRefPicLists(H264D_FRAME_CTX* f);
// Full marking of the current picture (one thread, and first fields).
int32_t H264D_DPB_UpdateRefList(H264D_FRAME_CTX* f, int32_t nal_ref_idc);
// The same on any slice context whose arrays hold `cur`; frames it unmarks
// are released by the frame context whose tag (thread index + 1) is given.
int32_t H264D_DPB_MarkPicture(H264D_SLICE_CTX* s, H264D_PIC_REF* cur, int32_t tag,
                              int32_t nal_ref_idc);
int32_t H264D_DPB_FillFrameNumGap(H264D_FRAME_CTX* f);
int32_t H264D_DPB_ReleaseUnrefFrame(H264D_DPB* dpb, int32_t frame_count, int32_t thread_index,
                                    H264D_PIC_REF* entries, H264D_PROCESS_OUT* out);
// Frame numbers that the current picture's operations 1 and 2 will unmark.
void H264D_DPB_GetUnusedFrame(H264D_SLICE_CTX* s, H264D_PIC_REF* cur);
void H264D_DPB_pic_num_extract(int32_t structure, int32_t number, int32_t* frame_num,
                               int32_t* parity);

// Copies the samples of the newest reference picture (grey without one) into
// a frame made for a gap.
void H264D_DPB_FillGapSamples(H264D_FRAME_CTX* f, H264D_PICTURE* gap);

// Output in place: asks the caller for a buffer for a gap frame through the
// post-decode callback (buffer request 1); the frame's planes stay null when
// none is given.
void H264D_GapBufferRequest(H264D_FRAME_CTX* f, H264D_PICTURE* gap);

#endif  // QV_CODECS_H264DEC_DPB_H_
