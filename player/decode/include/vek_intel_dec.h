// CVekIntelDec: the private-data proxy of the decoder module (slot 2). It parses the blocks of
// a stream's private data (intelligent-video and traffic analysis, motion detection, POS text,
// thermal measurement, pictures, fisheye and lens parameters, device information, fixed
// records) into one private-information record and hands it, or the block, or a small
// parameter record, to the renderer through the module's video pin with a record whose first
// word is 0. Blocks of one video frame share its time stamp: the accumulated record goes out
// when a block with a new time stamp arrives.
#ifndef QV_PLAYER_DECODE_VEK_INTEL_DEC_H_
#define QV_PLAYER_DECODE_VEK_INTEL_DEC_H_

#include <stdint.h>

#include <vector>

#include "base_module.h"
#include "idecoder.h"
#include "intel_info.h"

class CVekIntelDec : public IDecoder {
 public:
  // Results travel through the owner's output pin 0. Null when the record cannot be allocated.
  static CVekIntelDec* Create(CBaseModule* owner);
  ~CVekIntelDec() override;
  CVekIntelDec(const CVekIntelDec&) = delete;
  CVekIntelDec& operator=(const CVekIntelDec&) = delete;

  int DecodeFrame(uint8_t* data, uint32_t length, void* para) override;
  int SetDecodeType(uint32_t) override { return MP_NOERROR; }
  int RegisterDecodeCB(MP_DECODE_CB, void*) override { return MP_E_SUPPORT; }
  int ResetDecode() override { return MP_NOERROR; }
  int DecodeFrame(_MP_DATA_*, _MP_DATA_*) override { return MP_E_SUPPORT; }
  int SendOut() override;
  int DecodeInputFrame(_MP_DATA_* in) override;
  int DecodeOutputFrame(_MP_DATA_* out) override;
  int ResetModual() override;
  int SetAimFrameTime(int, uint32_t, int) override { return MP_E_SUPPORT; }
  int SetDecodeEngine(uint32_t) override { return MP_E_SUPPORT; }
  int ReturnSurface(void*, int) override { return MP_E_SUPPORT; }
  int SetPlaySpeed(int) override { return MP_E_SUPPORT; }
  int StopFlag(int) override { return MP_E_SUPPORT; }
  int GetDataInDecode(int*) override { return MP_E_SUPPORT; }
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB, void*) override { return MP_E_SUPPORT; }
  int SwitchSoftDecode() override { return MP_NOERROR; }
  int SetHDecodeType(int) override { return MP_E_SUPPORT; }
  int ReleaseHDecode() override { return MP_E_SUPPORT; }

  // Frees the codec-block copy and the picture decoder with its buffers.
  void InitPrivtDecoder();

  // One line per block taken by the pipeline parse (type, sub-type, time stamp, answer).
  typedef void (*BlockLog)(void* user, uint32_t type, uint32_t sub, uint32_t stamp, int result);
  void SetBlockLog(BlockLog log, void* user) { log_ = log, log_user_ = user; }
  // The log every proxy made from now on starts with (a tool's per-block log); process-wide.
  static void SetDefaultBlockLog(BlockLog log, void* user);

  const _INTEL_INFO& record() const { return *info_; }
  const INTEL_FISHEYE_PARAM& fisheye() const { return fisheye_; }
  const INTEL_LENS_ADJUST& lens_adjust() const { return lens_; }

 private:
  CVekIntelDec(CBaseModule* owner, _INTEL_INFO* info);

  int Parse(const uint8_t* data, uint32_t length, const INTEL_DEC_PARA& para, bool sync);
  int SendAgain(uint8_t* data, uint32_t length);
  int Output(uint32_t kind, uint8_t* data, uint32_t length, int64_t stamp, uint32_t width = 0,
             uint32_t height = 0);
  void ClearPerFrame();
  // The block in a buffer of its own with 4 zero bytes behind it, which the metadata readers
  // may take.
  const uint8_t* Padded(const uint8_t* data, uint32_t length);

  int ParseIvs(const uint8_t* data, uint32_t length, uint32_t sub);
  int ParseTraffic(const uint8_t* data, uint32_t length, uint32_t sub);
  int ParseDevice(const uint8_t* data, uint32_t length, uint32_t sub);
  int ParseFixed(const uint8_t* data, uint32_t length, uint32_t type);
  int ParseMotion(const uint8_t* data, uint32_t length, uint32_t stamp);
  int ParseCodec(const uint8_t* data, uint32_t length, uint32_t stamp);
  int ParsePos(const uint8_t* data, uint32_t length, uint32_t sub, uint32_t stamp);
  int ParseThermal(const uint8_t* data, uint32_t length, uint32_t stamp);
  int ParsePicture(const uint8_t* data, uint32_t length, uint32_t stamp);
  int ParseFisheye(const uint8_t* data, uint32_t length, uint32_t stamp);
  int ParseLens(const uint8_t* data, uint32_t length, uint32_t stamp);
  int MakeJpegDecoder(int32_t width, int32_t height, uint32_t layout, int32_t progressive);
  void FreeJpeg();

  CBaseModule* owner_;
  _INTEL_INFO* info_;
  uint32_t codec_capacity_ = 0;
  uint32_t last_type_ = 0;
  bool keep_bits_ = false;
  // Last time stamps by output kind; -1 before the first.
  int64_t ivs_stamp_ = -1, motion_stamp_ = -1, codec_stamp_ = -1, pos_stamp_ = -1;
  int64_t thermal_stamp_ = -1, picture_stamp_ = -1, fisheye_stamp_ = -1, lens_stamp_ = -1;
  int64_t command_stamp_ = -1;
  INTEL_FISHEYE_PARAM fisheye_{};
  INTEL_LENS_ADJUST lens_{};

  // The picture decoder and its buffers, sized by the picture they were made for.
  void* jpeg_ = nullptr;
  void* jpeg_memory_ = nullptr;
  uint8_t* yuv_ = nullptr;
  uint8_t* rgb_ = nullptr;
  int32_t jpeg_width_ = 0, jpeg_height_ = 0;
  uint32_t jpeg_layout_ = 0;
  int32_t jpeg_progressive_ = 0;

  std::vector<uint8_t> padded_;
  std::vector<uint8_t> scratch_;  // parser output before it is taken into the record
  BlockLog log_ = nullptr;
  void* log_user_ = nullptr;
};

// Planar YV12 (luma, V, U) to R, G, B, A bytes; A = opacity x 255. 0 (nothing written) for
// null pointers, a width below 2 or an empty picture, else 1.
int YV12_to_RGB32(const uint8_t* source, uint8_t* destination, int width, int height,
                  float opacity);
int DecodeMDPOSFrame();

#endif  // QV_PLAYER_DECODE_VEK_INTEL_DEC_H_
