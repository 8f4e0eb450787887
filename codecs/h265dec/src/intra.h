// Intra prediction of transform blocks: reference samples from the
// neighbourhood with availability and substitution, the reference filters,
// and the planar, DC and angular kernels.
#ifndef QV_CODECS_H265DEC_INTRA_H_
#define QV_CODECS_H265DEC_INTRA_H_

#include <cstdint>

#include "decoder.h"

// Predicts the block of component cidx at component position (x, y) of size
// 1 << log2 into the current picture.
void H265D_INTRA_prediction(H265D_CTU_CTX* c, int cidx, int x, int y, int log2, int mode);
// Marks the luma area (x, y) of size s (picture coordinates) reconstructed.
void H265D_INTRA_UpdateInnerAvail(H265D_CTU_CTX* c, int x, int y, int s);
// The CTU's availability words from its CTB neighbours.
void H265D_INTRA_InitCtuAvail(H265D_CTU_CTX* c);
// Candidate list of the most probable modes.
void H265D_INTRA_fill_pred_mode_candidates(int a, int b, int cand[3]);

#endif  // QV_CODECS_H265DEC_INTRA_H_
