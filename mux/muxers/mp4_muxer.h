// Muxer of MP4 (targets 5 plain, 11 index first, 14 index first in a
// reserved area, 12 fragmented) over the MP4 box writer MP4MUX_*. It fills
// the writer's track description, turns each frame into a writer call with
// its times, strips AAC headers, packs private data, and keeps the output,
// index and fragment-index buffers; after the stream's end and its index,
// the next frame starts a new file.
#ifndef QV_MUX_MUXERS_MP4_MUXER_H_
#define QV_MUX_MUXERS_MP4_MUXER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base_interface.h"
#include "mp4mux.h"

class CMP4Muxer : public IBaseInterface {
 public:
  ~CMP4Muxer() override;

  uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) override;
  uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) override;
  uint32_t SetStreamEnd() override;
  uint32_t OutputIndex(uint8_t** data, uint32_t* length) override;
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t*, uint32_t) override { return IMUX_E_UNSUPPORTED; }
  uint32_t FMP4PackType(MX_FMP4_PACK_PARA* para) override;
  uint32_t GetFmp4Index() override;
  uint32_t RegisterDetailCallBack(MX_DETAIL_CALLBACK callback, void* user) override;
  uint32_t EnableCapacity(int32_t code, void*) override;

  static constexpr uint32_t kOutputSize = 2u * 1024 * 1024;
  static constexpr uint32_t kIndexSize = 2u * 1024 * 1024;
  static constexpr uint32_t kSegmentSize = 3072;

 private:
  // The record the writer reads, followed by fields it passes over.
  struct ProcessRecord {
    MP4MUX_PROCESS_PARAM p;
    uint32_t maker;
    uint32_t abs_time[7];  // year, month, day, hour, minute, second, ms
  };

  uint32_t Init(MX_INPUT_PARAM* param);
  void Release();
  uint32_t PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length);
  uint32_t Process(ProcessRecord* record);
  template <typename Call>
  uint32_t WithSegmentRoom(Call call);
  static uint32_t OutputDashIndex(DASH_INDEX_BUF* segment, void* user);

  uint32_t target_ = 0;
  void* writer_ = nullptr;
  std::unique_ptr<uint64_t[]> writer_memory_;
  MP4MUX_PARAM param_{};
  std::unique_ptr<uint8_t[]> output_;
  uint32_t output_size_ = 0;
  uint32_t output_length_ = 0;
  std::unique_ptr<uint8_t[]> index_;
  uint32_t index_capacity_ = 0;
  MP4_INDEX_BUF index_record_{};
  std::vector<uint8_t> grouping_;
  DASH_INDEX_BUF segment_{};
  std::unique_ptr<uint8_t[]> segment_buffer_;
  uint32_t segment_capacity_ = 0;
  MX_FMP4_PACK_PARA fmp4_{};
  MX_DETAIL_CALLBACK detail_callback_ = nullptr;
  void* detail_user_ = nullptr;
  bool first_i_seen_ = false;
  bool index_taken_ = false;
  bool index_enabled_ = true;
  bool private_enabled_ = false;
  bool ended_ = false;
  uint32_t base_time_ = 0;
  uint32_t last_time_ = 0;
  uint32_t data_type_ = 0;
  uint32_t key_frame_ = 0;
};

#endif  // QV_MUX_MUXERS_MP4_MUXER_H_
