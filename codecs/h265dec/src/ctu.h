// One coding tree unit: neighbour set-up, the parse stage (SAO syntax, coding
// quadtree, prediction and transform units, residuals) into PU and TU
// records, and the process stage that predicts and reconstructs the TUs.
#ifndef QV_CODECS_H265DEC_CTU_H_
#define QV_CODECS_H265DEC_CTU_H_

#include <cstdint>

#include "decoder.h"

// CTB position and availability of the CTU at c->ctb_addr_rs / _ts.
int32_t H265D_prepare_ctu_neighbor(H265D_CTU_CTX* c);
int32_t H265D_ctu_parse(H265D_CTU_CTX* c);
int32_t H265D_ctu_process(H265D_CTU_CTX* c);
// QP derivation of the quantization group holding the current CU.
void H265D_QT_QuantParam(H265D_CTU_CTX* c, int x, int y);
// Chroma QPs from QpY.
void H265D_QT_ChromaQp(H265D_CTU_CTX* c);

#endif  // QV_CODECS_H265DEC_CTU_H_
