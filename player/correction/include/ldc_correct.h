// CLDCCorrect: removes the lens distortion of YV12 pictures with ZQALDC_* (mapping-table
// mode), using the lens parameter block the camera sends as private data. The instance and
// its output picture are made for the size of the picture being corrected; a block that
// arrives later is applied to the next picture.
#ifndef QV_PLAYER_CORRECTION_LDC_CORRECT_H_
#define QV_PLAYER_CORRECTION_LDC_CORRECT_H_

#include <stdint.h>

#include "data_ctrl.h"
#include "zqaldc.h"

// Lens block: 68 bytes of camera parameters, then 20 bytes of ratio parameters.
constexpr uint32_t kLdcCameraBytes = 68;
constexpr uint32_t kLdcRatioBytes = 20;
constexpr uint32_t kLdcBlockBytes = kLdcCameraBytes + kLdcRatioBytes;

// Fills both picture records (format 101; planes at 0, w * h and w * h * 5 / 4).
void create_input_output_img(uint8_t* in_buf, uint8_t* out_buf, int in_w, int in_h, int out_w,
                             int out_h, ZQALDC_PICTURE* in, ZQALDC_PICTURE* out);

class CLDCCorrect {
 public:
  explicit CLDCCorrect(int port);
  virtual ~CLDCCorrect();
  CLDCCorrect(const CLDCCorrect&) = delete;
  CLDCCorrect& operator=(const CLDCCorrect&) = delete;

  // 0; 0x80000008 for a null block or one shorter than 88 bytes (the previous block is kept).
  int ProcessTolmiLDCPara(const uint8_t* block, uint32_t length, int);
  // 0; 0x8000000D when already initialised; 0x8000000B when the library refuses (nothing kept).
  int InitTolmiLDC(int width, int height);
  // 0; 0x80000008 for a null node or one without the picture's bytes; 0x8000000D when not
  // initialised; 0x8000000B when the library fails.
  int ProcessTolmiLDC(DATA_NODE* node);
  DATA_NODE* GetTolmiLDCDataNode() { return &out_node_; }
  int GetLDCInitFlag() const { return inited_; }
  void Release();

  // Observations for tests.
  int last_width() const { return last_width_; }
  int last_height() const { return last_height_; }
  void* handle() const { return handle_; }

 private:
  int Configure();

  int port_ = -1;
  uint8_t block_[kLdcBlockBytes] = {};
  bool block_pending_ = false;  // a block arrived after the instance was configured
  int mode_ = ZQALDC_MODE_TABLE;
  ZQALDC_CAPABILITY cap_{};
  ZQA_MEM_TAB tab_[2] = {};
  void* handle_ = nullptr;
  int inited_ = 0;
  ZQALDC_PICTURE in_{}, out_{};
  int last_width_ = 0, last_height_ = 0;
  DATA_NODE out_node_{};
};

#endif  // QV_PLAYER_CORRECTION_LDC_CORRECT_H_
