// A file's video before a conversion: which resolutions and codecs it uses,
// in which runs, for how many frames and at what average bit rate. Reads
// every packet of an extractor once.
//
//   FCAnalyzer analyzer;
//   analyzer.SetMediaExtractor(extractor);   // reads it to the end
//   analyzer.GetMaxDurResolution(&w, &h, &codec);
#ifndef QV_FC_FC_ANALYZER_H_
#define QV_FC_FC_ANALYZER_H_

#include <stdint.h>

#include "fc_api.h"
#include "vudevu_extractor.h"

typedef uint32_t FC_ANATYPE;

// Passes the media information that an extractor learns to a session.
class CFCInspectSession {
 public:
  virtual ~CFCInspectSession() = default;
  virtual uint32_t SetInspectInfo(VudevU::_MEDIA_INFO_* media) = 0;
};

class CFCInspectListener : public VudevU::CExtractorListener {
 public:
  explicit CFCInspectListener(CFCInspectSession* session) : session_(session) {}
  ~CFCInspectListener() override { session_ = nullptr; }
  void OnMediaDetect(VudevU::_MEDIA_INFO_* media) override {
    if (session_) session_->SetInspectInfo(media);
  }
  void OnFileEndDetct() override {}

 private:
  CFCInspectSession* session_;
};

class FCAnalyzer {
 public:
  static constexpr uint32_t kMaxGroups = 10;

  FCAnalyzer() = default;
  explicit FCAnalyzer(FC_ANATYPE type) : type_(type) {}
  ~FCAnalyzer() = default;

  uint32_t SetMediaExtractor(void* extractor);
  uint32_t AnalyzeExtractor();
  uint32_t GetMaxResolution(uint32_t* width, uint32_t* height);
  uint32_t GetMinResolution(uint32_t* width, uint32_t* height);
  uint32_t GetMaxDurResolution(uint32_t* width, uint32_t* height, uint32_t* codec);
  uint32_t GetDurationCount();
  uint32_t GetTotalVFrameNum();
  uint32_t GetMaxDurResolutionFrameCount();
  uint32_t GetBitRate();
  uint32_t GetGroupCount() const { return group_count_; }
  bool Analysed() const { return analysed_; }
  static uint32_t MediaCodecToFCCodec(uint32_t codec);

 private:
  void FindExtremes();

  uint32_t frames_ = 0;
  uint64_t bytes_ = 0;
  uint32_t first_ts_ = 0, last_ts_ = 0;
  float first_rate_ = 0;
  uint32_t codec_[kMaxGroups] = {}, width_[kMaxGroups] = {}, height_[kMaxGroups] = {},
           count_[kMaxGroups] = {};
  uint32_t group_count_ = 0;
  uint32_t segments_ = 0;
  uint32_t max_w_ = 0, max_h_ = 0, min_w_ = 0, min_h_ = 0;
  uint32_t long_frames_ = 0, long_w_ = 0, long_h_ = 0, long_codec_ = 0;
  void* extractor_ = nullptr;
  bool analysed_ = false, max_known_ = false, min_known_ = false;
  FC_ANATYPE type_ = 0;
};

#endif  // QV_FC_FC_ANALYZER_H_
