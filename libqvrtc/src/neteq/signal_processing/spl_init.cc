#include <pthread.h>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

// Set at load as well as by Init(), so that a routine used before any owner
// has called Init() cannot jump through a null pointer.
qvrtc_CrossCorrelation qvrtc_WebRtcSpl_CrossCorrelation = qvrtc_WebRtcSpl_CrossCorrelationNeon;
qvrtc_DownsampleFast qvrtc_WebRtcSpl_DownsampleFast = qvrtc_WebRtcSpl_DownsampleFastNeon;
qvrtc_MaxAbsValueW16 qvrtc_WebRtcSpl_MaxAbsValueW16 = qvrtc_WebRtcSpl_MaxAbsValueW16Neon;
qvrtc_MaxAbsValueW32 qvrtc_WebRtcSpl_MaxAbsValueW32 = qvrtc_WebRtcSpl_MaxAbsValueW32Neon;
qvrtc_MaxValueW16 qvrtc_WebRtcSpl_MaxValueW16 = qvrtc_WebRtcSpl_MaxValueW16Neon;
qvrtc_MaxValueW32 qvrtc_WebRtcSpl_MaxValueW32 = qvrtc_WebRtcSpl_MaxValueW32Neon;
qvrtc_MinValueW16 qvrtc_WebRtcSpl_MinValueW16 = qvrtc_WebRtcSpl_MinValueW16Neon;
qvrtc_MinValueW32 qvrtc_WebRtcSpl_MinValueW32 = qvrtc_WebRtcSpl_MinValueW32Neon;
qvrtc_ScaleAndAddVectorsWithRound qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound =
    qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRoundC;

namespace {

pthread_once_t g_init_once = PTHREAD_ONCE_INIT;

// No run-time processor test: the vector versions are always chosen.
void InitPointers() {
  qvrtc_WebRtcSpl_CrossCorrelation = qvrtc_WebRtcSpl_CrossCorrelationNeon;
  qvrtc_WebRtcSpl_DownsampleFast = qvrtc_WebRtcSpl_DownsampleFastNeon;
  qvrtc_WebRtcSpl_MaxAbsValueW16 = qvrtc_WebRtcSpl_MaxAbsValueW16Neon;
  qvrtc_WebRtcSpl_MaxAbsValueW32 = qvrtc_WebRtcSpl_MaxAbsValueW32Neon;
  qvrtc_WebRtcSpl_MaxValueW16 = qvrtc_WebRtcSpl_MaxValueW16Neon;
  qvrtc_WebRtcSpl_MaxValueW32 = qvrtc_WebRtcSpl_MaxValueW32Neon;
  qvrtc_WebRtcSpl_MinValueW16 = qvrtc_WebRtcSpl_MinValueW16Neon;
  qvrtc_WebRtcSpl_MinValueW32 = qvrtc_WebRtcSpl_MinValueW32Neon;
  qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound = qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRoundC;
}

}  // namespace

void qvrtc_WebRtcSpl_Init(void) { pthread_once(&g_init_once, InitPointers); }
