// The video encoder wrappers and the choice between them.
#include "fc_venc.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "vudevu_log.h"
#include "vudevu_result.h"
#include "vudevu_vencode.h"

#if __has_include(<wels/codec_api.h>)
#include <wels/codec_api.h>
// Without the headers CFCOpenH264Enc is not compiled, and FC_CreateVideoEncoder answers a request
// for it with kFcModule.
#define QV_HAVE_OPENH264_HEADERS 1
#endif

namespace VudevU {

// The number in the name pins the binary interface. The encoder is used through a C++ virtual
// interface and structures laid out by the headers, so the library must match them.
const char kOpenH264Soname[] = "libopenh264.so.7";

namespace {

constexpr uint32_t kFcBadParam = 0x80000001;
constexpr uint32_t kFcNotReady = 0x80000003;
constexpr uint32_t kFcBadPicture = 0x80000004;
constexpr uint32_t kFcModule = 0x80000006;
constexpr uint32_t kFcEncoder = 0x8000000B;

// Rounds up to whole macroblocks: 1080 becomes 1088, 1920 stays 1920.
uint32_t Align16(uint32_t v) { return (v + 15) & ~15u; }

// FC codec codes to VudevU ones: the video codecs stay, others become 0.
uint32_t ToVudevU(uint32_t codec) {
  return (codec >= 1 && codec <= 6) || codec == 0x100 ? codec : 0;
}

// Encodes through the MediaVEncode front end and takes codec codes 4, 5 and 0x100. Here
// out_buffer_ is only borrowed: it points at memory the front end returned, and this class does
// not free it.
class CFCSWEnc final : public VideoEncoderBase {
 public:
  // The clean-up has to start in the derived destructor: once the base destructor runs, a virtual
  // call no longer reaches this class.
  ~CFCSWEnc() override { Deinit(); }

  uint32_t Init(FC_VENC_INIT_PARAM_STRU* p) override {
    if (p == nullptr) return kFcBadParam;
    _VENCODE_INITPARAM_ init{ToVudevU(p->enCodecType), p->nWidth, p->nHeight, p->nPicFormat};
    front_ = MediaVEncode_New(&init);
    if (front_ == nullptr) return kFcBadPicture;
    codec_ = init.nCodec;
    _VENCODE_CONFIGPARA_ c{};
    c.fFrameRate = p->fFrameRate;
    c.nKeyFrame = p->nGopSize;
    // The option slots have a meaning of their own in each encoder class. Here slot 0 is the bit
    // rate and slot 1 the rate control mode, both read for 0x100 only. FC_VideoEncoderDefaults
    // fills slot 0 to match.
    if (codec_ == 0x100) {
      c.nBitRate = p->nOption[0];
      c.nSkipCount = 0;
      c.nMEOption = 5;
      c.nRCMode = p->nOption[1];
    } else if (codec_ == 4) {
      // Codecs 4 and 5 get no bit rate from the options; codec 5 takes just the frame rate and key
      // interval set above.
      c.nSkipCount = 80;
    } else if (codec_ != 5) {
      Deinit();
      return kFcBadParam;
    }
    const int r = MediaVEncode_SetConfig(front_, &c);
    if (r != MX_OK) {
      Deinit();
      return MediaErrorToFCError(r);
    }
    // Kept only once the front end has accepted the settings. CheckPicture measures each picture
    // against this size.
    param_ = *p;
    frame_rate_ = p->fFrameRate;
    return 0;
  }

  uint32_t EncodeFrame(_DECODEDDATA_INFO_* picture, _VENC_BUFF_* out, void*,
                       int key_frame) override {
    if (front_ == nullptr) return kFcNotReady;
    if (out == nullptr) return kFcBadPicture;
    const uint32_t check = CheckPicture(picture, kFcBadPicture);
    if (check != 0) return check;
    // The key frame request goes in ahead of the picture; if it is refused, the picture is not
    // encoded.
    if (key_frame) {
      const int r = MediaVEncode_EncodeOneKeyFrame(front_);
      if (r != MX_OK) {
        VU_LOG(MXLOG_ERROR, "MediaVEncode_EncodeOneKeyFrame Failed! nRet is %x!",
               static_cast<unsigned>(r));
        return MediaErrorToFCError(r);
      }
    }
    _VENCODE_INTPUT_INFO_ in{picture->nDataType,
                             picture->pData,
                             picture->nDataLen,
                             picture->nWidth,
                             picture->nHeight,
                             nullptr,
                             0};
    unsigned char* data = nullptr;
    uint32_t length = 0;
    const int r = MediaVEncode_EncodeFrame(front_, &in, &data, &length);
    if (r != MX_OK) {
      VU_LOG(MXLOG_ERROR, "MediaVEncode_EncodeFrame Failed! nRet is %x!", static_cast<unsigned>(r));
      return MediaErrorToFCError(r);
    }
    out_buffer_ = data;
    out_size_ = length;
    // The caller gets the front end's pointer, not a copy of the data.
    out->pBuf[0] = data;
    out->nLen[0] = length;
    out->nCount = 1;
    return 0;
  }

  uint32_t ResetParam(FC_VENC_RESET_PARAM_STRU* p) override {
    if (front_ == nullptr) return kFcNotReady;
    if (p == nullptr) return kFcBadParam;
    _VENCODE_CONFIGPARA_ c{};
    c.nBitRate = p->nBitRate;
    c.nKeyFrame = p->nGopSize;
    if (codec_ == 0x100) {
      // This method takes no frame rate from the reset record, and the configuration starts
      // zeroed, so the rate kept by Init is sent again.
      c.fFrameRate = frame_rate_;
      c.nSkipCount = 0;
      c.nMEOption = 5;
    } else if (codec_ == 4) {
      c.nSkipCount = 80;
    } else {
      // Codec 5, though Init takes it, ends here as well.
      return kFcBadParam;
    }
    const int r = MediaVEncode_SetConfig(front_, &c);
    return r == MX_OK ? 0 : MediaErrorToFCError(r);
  }

  uint32_t Deinit() override {
    if (front_ != nullptr) MediaVEncode_Delete(front_);
    // Cleared so that the destructor can follow an earlier Deinit, such as the one on Init's error
    // paths, without a second delete.
    front_ = nullptr;
    return 0;
  }

 private:
  void* front_ = nullptr;
  uint32_t codec_ = 0;
  float frame_rate_ = 0;
};

#ifdef QV_HAVE_OPENH264_HEADERS

void openH264CallBack(void*, int, const char* text) {
  // The library's text is passed as an argument, not as the format, so a percent sign in it is not
  // interpreted.
  if (text != nullptr) ZQ_MXLogInfo(MXLOG_ERROR, "openH264CallBack", "%s", text);
}

// Drives OpenH264 through functions looked up at run time. The library and the encoder have
// separate lives: the library is loaded once per object and kept, while Deinit destroys just the
// encoder.
class CFCOpenH264Enc final : public VideoEncoderBase {
 public:
  ~CFCOpenH264Enc() override { Deinit(); }

  uint32_t Init(FC_VENC_INIT_PARAM_STRU* p) override {
    if (p == nullptr) return kFcBadParam;
    if (not_loaded_) {
      // The system's library, by its exact soname: never a file of a
      // folder somebody else can write.
      if (ZQ_LoadSystemLibrary(&module_, kOpenH264Soname) != 1 || module_ == nullptr) {
        VU_LOG(MXLOG_ERROR, "OpenH264 SetEncParam Failed! nRet is %x!", kFcModule);
        return kFcModule;
      }
      create_ = reinterpret_cast<CreateFn>(dlsym(module_, "WelsCreateSVCEncoder"));
      destroy_ = reinterpret_cast<DestroyFn>(dlsym(module_, "WelsDestroySVCEncoder"));
      version_ = dlsym(module_, "WelsGetCodecVersion");
      if (create_ == nullptr || destroy_ == nullptr || version_ == nullptr) {
        VU_LOG(MXLOG_ERROR, "OpenH264 SetEncParam Failed! nRet is %x!", kFcModule);
        return kFcModule;
      }
      // Cleared only after all the symbols were found, so a failed attempt is made again by the
      // next Init.
      not_loaded_ = 0;
    }
    param_ = *p;
    const int created = create_(&encoder_);
    if (created != 0 || encoder_ == nullptr) {
      // A pointer left behind by a failed creation must not reach Release, which would destroy it.
      encoder_ = nullptr;
      VU_LOG(MXLOG_ERROR, "OpenH264 CreateSVCEncoder Failed! nRet is %x!", kFcEncoder);
      return kFcEncoder;
    }
    SEncParamExt ext;
    memset(&ext, 0, sizeof ext);
    // The library fills in its defaults first; whatever is not set below keeps them.
    encoder_->GetDefaultParams(&ext);
    // Option slots of this class: 0 holds three switches, 1 the usage type, 2 the threads, 3 the
    // slices, 4 the bit rate in units of 1024 bits, 5 and 6 the highest and lowest quantiser.
    ext.iUsageType = static_cast<EUsageType>(p->nOption[1]);
    ext.iPicWidth = static_cast<int>(p->nWidth);
    ext.iPicHeight = static_cast<int>(p->nHeight);
    // A slot value of 2000 becomes 2048000 bits per second. ResetParam uses the same factor.
    ext.iTargetBitrate = static_cast<int>(p->nOption[4] * 1024);
    ext.iRCMode = RC_BITRATE_MODE;
    ext.fMaxFrameRate = p->fFrameRate;
    ext.iTemporalLayerNum = 1;
    ext.iSpatialLayerNum = 1;
    // With a single spatial layer, that layer is the whole stream, so it repeats the picture size,
    // frame rate and bit rate.
    SSpatialLayerConfig& layer = ext.sSpatialLayers[0];
    layer.iVideoWidth = ext.iPicWidth;
    layer.iVideoHeight = ext.iPicHeight;
    layer.fFrameRate = p->fFrameRate;
    layer.iSpatialBitrate = ext.iTargetBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = p->nOption[3];
    ext.uiIntraPeriod = p->nGopSize;
    ext.bPrefixNalAddingCtrl = false;
    ext.iPaddingFlag = 0;
    ext.bEnableFrameSkip = false;
    ext.iMaxQp = static_cast<int>(p->nOption[5]);
    ext.iMinQp = static_cast<int>(p->nOption[6]);
    ext.iMultipleThreadIdc = static_cast<unsigned short>(p->nOption[2] & 0xFFFF);
    ext.bUseLoadBalancing = true;
    // Each of the three low bytes is one switch: 0x00010001 turns on adaptive quantisation and
    // background detection and leaves scene change detection off.
    ext.bEnableAdaptiveQuant = (p->nOption[0] & 0xFF) != 0;
    ext.bEnableSceneChangeDetect = ((p->nOption[0] >> 8) & 0xFF) != 0;
    ext.bEnableBackgroundDetection = ((p->nOption[0] >> 16) & 0xFF) != 0;
    // H.264 codes whole macroblocks. Cropping lets a 1080-line picture, coded as 1088 lines, be
    // shown with 1080 again.
    ext.bEnableFrameCroppingFlag = true;
    int level = WELS_LOG_WARNING;
    WelsTraceCallback callback = openH264CallBack;
    // Set before InitializeExt so that messages from the initialisation can reach the log. A
    // failure here is logged and does not stop Init.
    if (encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level) != 0 ||
        encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback) != 0) {
      VU_LOG(MXLOG_ERROR, "Set m_pcEncoder Level Failed!\n");
    }
    const int init = encoder_->InitializeExt(&ext);
    if (init != 0) {
      VU_LOG(MXLOG_ERROR, "OpenH264 InitializeExt Failed! nRet is %x!",
             static_cast<unsigned>(init));
      // initialised_ is still false at this point, so Release destroys the encoder without calling
      // Uninitialize.
      Release();
      return kFcEncoder;
    }
    // Keeps the ids of the parameter sets the same through the stream. As with the trace options,
    // a refusal is only logged.
    int strategy = CONSTANT_ID;
    if (encoder_->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy) != 0) {
      VU_LOG(MXLOG_ERROR, "Set m_pcEncoder SPS_PPS_ID_STRATEGY Failed!\n");
    }
    initialised_ = true;
    return 0;
  }

  uint32_t EncodeFrame(_DECODEDDATA_INFO_* picture, _VENC_BUFF_* out, void*, int) override {
    if (picture == nullptr || out == nullptr) return kFcBadPicture;
    if (encoder_ == nullptr) return kFcNotReady;
    const uint32_t check = CheckPicture(picture, kFcBadParam);
    if (check != 0) return check;
    const uint32_t w = picture->nWidth, h = picture->nHeight;
    SSourcePicture pic;
    memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    // The three planes lie in one block. At 1280 x 720 the first chroma plane starts at byte
    // 921600 and the second at 1152000.
    unsigned char* c1 = picture->pData + size_t{w} * h;
    unsigned char* c2 = c1 + size_t{w} * h / 4;
    pic.pData[0] = picture->pData;
    // OpenH264 wants U in slot 1 and V in slot 2. I420 stores U first and YV12 stores V first, so
    // the two pointers are swapped for YV12.
    pic.pData[1] = picture->nDataType == DD_I420 ? c1 : c2;
    pic.pData[2] = picture->nDataType == DD_I420 ? c2 : c1;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    const int r = encoder_->EncodeFrame(&pic, &info);
    if (r != 0) {
      VU_LOG(MXLOG_ERROR, "openh264 Encode OneFrame Failed[%d]", r);
      return static_cast<uint32_t>(MX_E_PARAMETER);
    }
    // nCount serves as the index below and has to start at 0. When the encoder returns no layers
    // it stays 0, and the call still succeeds.
    memset(out, 0, sizeof *out);
    // The layers lie one after another: more than ten go into the tenth part.
    for (int l = 0; l < info.iLayerNum && l < MAX_LAYER_NUM_OF_FRAME; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      // A layer's units follow one another from pBsBuf on, so the sum of their lengths is the size
      // of the layer.
      uint32_t length = 0;
      for (int n = 0; n < layer.iNalCount; ++n)
        length += static_cast<uint32_t>(layer.pNalLengthInByte[n]);
      VU_LOG(MXLOG_DEBUG, "openh264 EncodeFrame ! nFrameLen: %u", length);
      if (out->nCount < 10) {
        out->pBuf[out->nCount] = layer.pBsBuf;
        out->nLen[out->nCount] = length;
        ++out->nCount;
      } else {
        // With twelve layers nCount stays at 10, and the last part covers layers 9, 10 and 11
        // counted from 0.
        out->nLen[9] += length;
      }
    }
    out->bKeyFrame = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    return 0;
  }

  uint32_t ResetParam(FC_VENC_RESET_PARAM_STRU* p) override {
    if (encoder_ == nullptr) return kFcNotReady;
    if (p == nullptr) return kFcBadParam;
    SEncParamExt ext;
    memset(&ext, 0, sizeof ext);
    // The present settings are read, changed and written back, so whatever is not touched here
    // survives the reset.
    int r = encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext);
    if (r == 0) {
      const int bits = static_cast<int>(p->nBitRate * 1024);
      ext.iTargetBitrate = bits;
      // The target and its ceilings move together; otherwise a raised target could lie above a
      // maximum set earlier.
      ext.sSpatialLayers[0].iSpatialBitrate = bits;
      ext.sSpatialLayers[0].iMaxSpatialBitrate = bits;
      ext.iMaxBitrate = bits;
      ext.uiIntraPeriod = p->nGopSize;
      r = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext);
    }
    if (r != 0) {
      VU_LOG(MXLOG_ERROR, "set Gop size Failed nRet is %x", static_cast<unsigned>(r));
      return kFcBadPicture;
    }
    return 0;
  }

  uint32_t Deinit() override {
    Release();
    return 0;
  }

  // Observers for tests.
  bool Parameters(SEncParamExt* ext) {
    return encoder_ != nullptr &&
           encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, ext) == 0;
  }

 private:
  typedef int (*CreateFn)(ISVCEncoder**);
  typedef void (*DestroyFn)(ISVCEncoder*);

  // Uninitialize is called only after a successful InitializeExt, and always before the encoder is
  // destroyed. The library made the object, so its own function has to destroy it. destroy_ is set
  // whenever encoder_ is, because Init loads the functions first.
  void Release() {
    if (encoder_ != nullptr) {
      if (initialised_) encoder_->Uninitialize();
      destroy_(encoder_);
    }
    encoder_ = nullptr;
    initialised_ = false;
  }

  uint32_t not_loaded_ = 1;
  void* module_ = nullptr;  // stays loaded, as the library is not unloaded
  ISVCEncoder* encoder_ = nullptr;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
  void* version_ = nullptr;
  bool initialised_ = false;
};

#endif  // QV_HAVE_OPENH264_HEADERS

// Encodes through a module loaded at run time, spoken to in plain arrays of 32-bit words. Unlike
// CFCSWEnc, this class owns out_buffer_: Init allocates it and Deinit frees it.
class CFCHWEnc final : public VideoEncoderBase {
 public:
  ~CFCHWEnc() override { Deinit(); }

  uint32_t Init(FC_VENC_INIT_PARAM_STRU* p) override {
    if (p == nullptr) return kFcBadParam;
    if (module_ == nullptr) {
      int r = ZQ_LoadLibrary(&module_, "HWEncode.so", "FormatConversion.so");
      if (r == 1 && module_ != nullptr) {
        create_ = reinterpret_cast<CreateFn>(dlsym(module_, "HWE_CreateHandle"));
        destroy_ = reinterpret_cast<HandleFn>(dlsym(module_, "HWE_DestroyHandle"));
        init_ = reinterpret_cast<RecordFn>(dlsym(module_, "HWE_Init"));
        encode_ = reinterpret_cast<RecordFn>(dlsym(module_, "HWE_EncodeOneFrame"));
        reset_ = reinterpret_cast<RecordFn>(dlsym(module_, "HWE_Reset"));
      }
      if (module_ == nullptr || !create_ || !destroy_ || !init_ || !encode_ || !reset_) {
        VU_LOG(MXLOG_ERROR, "Init FCHWEnc Failed[%d]!\n", r);
        // One missing function makes the whole module useless, so everything is dropped and the
        // next Init loads it afresh.
        Unload();
        return kFcModule;
      }
    }
    // The module numbers the codecs its own way: 0x100 becomes 1, 5 becomes 2 and 4 becomes 3.
    uint32_t codec;
    switch (p->enCodecType) {
      case 0x100:
        codec = 1;
        break;
      case 5:
        codec = 2;
        break;
      case 4:
        codec = 3;
        break;
      default:
        return kFcBadParam;
    }
    // Words that are not set below stay 0.
    uint32_t rec[26] = {};
    rec[0] = p->nPicFormat == 3 ? 2 : p->nPicFormat == 4 ? 3 : 0;
    rec[1] = codec;
    rec[3] = p->nWidth;
    rec[4] = p->nHeight;
    rec[5] = p->nWidth;
    rec[6] = p->nWidth;
    rec[7] = p->nHeight;
    // The fraction is cut off: 29.97 becomes 29, and a rate below 1 is raised to 1.
    const uint32_t rate = static_cast<uint32_t>(p->fFrameRate);
    rec[8] = rate < 1 ? 1 : rate;
    rec[9] = p->nOption[1];
    rec[10] = p->nGopSize;
    rec[12] = 80;
    rec[13] = 1;
    rec[14] = 1;
    // Without caller settings, FC_VideoEncoderDefaults puts 1 here for kEncodeHardware and 2 for
    // kEncodeHardware2. Nothing else in this class tells the two apart.
    rec[15] = p->nOption[0];
    if (create_(&handle_) != 0 || handle_ == nullptr) {
      handle_ = nullptr;
      return kFcModule;
    }
    // On failure the handle stays set; Deinit, which the destructor calls too, destroys it.
    if (init_(handle_, rec) != 0) return kFcModule;
    VU_LOG(MXLOG_DEBUG, "init HWEncode nWidth[%u] nHeight[%u] nBitRate[%u]", rec[6], rec[7],
           rec[9]);
    if (out_buffer_ == nullptr) {
      // Sized as one raw 4:2:0 picture, but at least 4 MiB: 1920 x 1080 needs 3110400 bytes and is
      // raised to 4194304, while 3840 x 2160 gets 12441600. The 64-bit product cannot wrap before
      // the 1 GiB limit is tested, and that limit lets the size fit out_size_.
      uint64_t size = uint64_t{rec[6]} * rec[7] * 3 / 2;
      if (size < 0x400000) size = 0x400000;
      void* b = nullptr;
      if (size > 0x40000000 || posix_memalign(&b, 64, size) != 0) return kFcModule;
      memset(b, 0, size);
      out_buffer_ = static_cast<unsigned char*>(b);
      out_size_ = static_cast<uint32_t>(size);
    }
    param_ = *p;
    return 0;
  }

  uint32_t EncodeFrame(_DECODEDDATA_INFO_* picture, _VENC_BUFF_* out, void*, int) override {
    if (handle_ == nullptr) return kFcNotReady;
    if (out == nullptr) return kFcBadPicture;
    const uint32_t check = CheckPicture(picture, kFcBadPicture);
    if (check != 0) return check;
    uint32_t frame[26] = {};
    frame[0] = picture->nDataLen;
    const uint64_t in = reinterpret_cast<uintptr_t>(picture->pData);
    // The record has 32-bit words, so an address takes two, low half first: 0x00007F1234567000 is
    // split into 0x34567000 and 0x00007F12. The output address below is stored the same way.
    frame[2] = static_cast<uint32_t>(in);
    frame[3] = static_cast<uint32_t>(in >> 32);
    // Tells the module how much room the output buffer has. The module reports the encoded length
    // in word 6.
    frame[7] = out_size_;
    const uint64_t o = reinterpret_cast<uintptr_t>(out_buffer_);
    frame[8] = static_cast<uint32_t>(o);
    frame[9] = static_cast<uint32_t>(o >> 32);
    const int r = encode_(handle_, frame);
    VU_LOG(MXLOG_DEBUG, "HWEncode nBuffLen[%u]", frame[6]);
    // A module that reports more than the buffer holds is not believed.
    if (r != 0 || frame[6] > out_size_) {
      VU_LOG(MXLOG_ERROR, "HWEncode One FrameFailed!\n enRet is %d\n", r);
      return kFcModule;
    }
    memset(out, 0, sizeof *out);
    // The same buffer serves each picture, so the caller must be done with the data before the
    // next EncodeFrame or Deinit.
    out->pBuf[0] = out_buffer_;
    out->nLen[0] = frame[6];
    out->nCount = 1;
    return 0;
  }

  uint32_t ResetParam(FC_VENC_RESET_PARAM_STRU* p) override {
    if (handle_ == nullptr) return kFcNotReady;
    if (p == nullptr) return kFcBadParam;
    // This record is laid out differently from the one in Init: the bit rate is word 0 and the key
    // interval word 2.
    uint32_t rec[12] = {};
    rec[0] = p->nBitRate;
    rec[2] = p->nGopSize;
    const int r = reset_(handle_, rec);
    if (r != 0) {
      VU_LOG(MXLOG_ERROR, "ResetParam Failed nRet is %d\n", r);
      return kFcModule;
    }
    return 0;
  }

  uint32_t Deinit() override {
    // The handle goes first, because destroy_ points into the module that Unload releases, and the
    // output buffer is freed after both.
    if (handle_ != nullptr) destroy_(handle_);
    handle_ = nullptr;
    Unload();
    free(out_buffer_);
    out_buffer_ = nullptr;
    out_size_ = 0;
    return 0;
  }

 private:
  typedef int (*CreateFn)(void**);
  typedef int (*HandleFn)(void*);
  typedef int (*RecordFn)(void*, uint32_t*);

  void Unload() {
    if (module_ != nullptr) ZQ_FreeLibrary(module_);
    module_ = nullptr;
    // The function pointers are worthless once the module is gone, and Init tests them after its
    // next load.
    create_ = nullptr;
    destroy_ = nullptr;
    init_ = encode_ = reset_ = nullptr;
  }

  void* module_ = nullptr;
  void* handle_ = nullptr;
  CreateFn create_ = nullptr;
  HandleFn destroy_ = nullptr;
  RecordFn init_ = nullptr, encode_ = nullptr, reset_ = nullptr;
};

}  // namespace

// Only forgets the buffer. Whether it has to be freed depends on the derived class, whose
// destructor has already run.
VideoEncoderBase::~VideoEncoderBase() {
  memset(&param_, 0, sizeof param_);
  out_buffer_ = nullptr;
  out_size_ = 0;
}

// The caller chooses the code for a wrong picture type, since the encoder classes answer that case
// differently.
uint32_t VideoEncoderBase::CheckPicture(const _DECODEDDATA_INFO_* p, uint32_t bad_type) const {
  if (p == nullptr) return kFcBadPicture;
  if (p->nDataType != DD_YV12 && p->nDataType != DD_I420) return bad_type;
  // The length must match the picture's own size exactly: 1280 x 720 needs 1382400 bytes. Width
  // and height may each be the configured value or that value rounded up to 16, so an encoder set
  // to 1920 x 1080 also takes 1920 x 1088 with 3133440 bytes.
  if (p->pData == nullptr || uint64_t{p->nDataLen} != uint64_t{p->nWidth} * p->nHeight * 3 / 2 ||
      (p->nWidth != param_.nWidth && p->nWidth != Align16(param_.nWidth)) ||
      (p->nHeight != param_.nHeight && p->nHeight != Align16(param_.nHeight)))
    return kFcBadPicture;
  return 0;
}

FC_VENC_INIT_PARAM_STRU FC_VideoEncoderDefaults(int capability, const FC_VENC_TARGET& t,
                                                uint32_t picture_type,
                                                const FC_VENC_INIT_PARAM_STRU* caller,
                                                uint32_t key_interval) {
  FC_VENC_INIT_PARAM_STRU p{};
  // The caller's settings are the base, but format, size and frame rate are then taken from the
  // target. The caller's option slots are passed on as they are.
  if (caller != nullptr) p = *caller;
  // A rate of 1 or less becomes 1.01, which still gives a key interval of 1 when the fraction is
  // cut off.
  p.fFrameRate = t.frame_rate > 1.0f ? t.frame_rate : 1.01f;
  p.enCodecType = t.codec;
  p.nWidth = t.width;
  p.nHeight = t.height;
  p.nPicFormat = picture_type;
  // A caller that leaves the interval at 0 gets about one key frame a second: 29.97 gives 29.
  if (p.nGopSize == 0) p.nGopSize = static_cast<uint32_t>(p.fFrameRate);
  if (caller == nullptr) {
    const uint32_t rate = static_cast<uint32_t>(p.fFrameRate);
    p.nGopSize = rate < 1 ? 1 : rate;
    switch (capability) {
      case kEncodeSoftware:
        if (t.codec == 0x100) {
          // The bit rate goes into the slot that the chosen class reads: 0 here, 1 for the
          // hardware encoders and 4 for OpenH264.
          p.nOption[0] = t.bitrate;
          p.nOption[4] = 0;
        }
        break;
      case kEncodeHardware:
      case kEncodeHardware2:
        p.nOption[0] = capability == kEncodeHardware ? 1 : 2;
        p.nOption[1] = t.bitrate;
        break;
      case kEncodeOpenH264:
        p.nOption[2] = 1;
        p.nOption[3] = 1;
        p.nOption[4] = t.bitrate;
        p.nOption[5] = 69;
        p.nOption[6] = 1;
        // Clears the three bytes that CFCOpenH264Enc reads as switches, so all three features are
        // off.
        p.nOption[0] &= 0xFF000000u;
        p.nOption[1] = 0;
        break;
      default:
        break;
    }
  }
  // Applied last, so an explicit interval wins over both the caller's settings and the default.
  if (key_interval != 0) p.nGopSize = key_interval;
  return p;
}

uint32_t FC_CreateVideoEncoder(int* capability, const FC_VENC_TARGET& target, uint32_t picture_type,
                               const FC_VENC_INIT_PARAM_STRU* caller, uint32_t key_interval,
                               VideoEncoderBase** encoder) {
  if (capability == nullptr || encoder == nullptr) return kFcBadParam;
  // *encoder must be null or own an encoder on entry. The old one is gone even if this call fails,
  // and the pointer is then left null.
  delete *encoder;
  *encoder = nullptr;
  // The limit is 9437184 pixels: 4096 x 2304 is exactly that and stays with OpenH264, while 4096 x
  // 2400 changes to software. The change is written back through `capability`, so the caller can
  // see which encoder was used.
  if (uint64_t{target.width} * target.height > 0x900000 && *capability == kEncodeOpenH264) {
    VU_LOG(MXLOG_WARN, "OpenH264 not support: nHeight*nWidth > 9*1024*1024! change encode_cpu");
    *capability = kEncodeSoftware;
  }
  // Worked out after the possible change of encoder, because the default option slots depend on
  // it.
  FC_VENC_INIT_PARAM_STRU p =
      FC_VideoEncoderDefaults(*capability, target, picture_type, caller, key_interval);
  VideoEncoderBase* e = nullptr;
  switch (*capability) {
    case kEncodeSoftware:
      e = new (std::nothrow) CFCSWEnc;
      if (e == nullptr) VU_LOG(MXLOG_ERROR, "Create SWEncoder Failed!");
      break;
    case kEncodeHardware:
    case kEncodeHardware2:
      e = new (std::nothrow) CFCHWEnc;
      if (e == nullptr) VU_LOG(MXLOG_ERROR, "Create SWEncoder Failed!");
      break;
    case kEncodeOpenH264:
#ifdef QV_HAVE_OPENH264_HEADERS
      e = new (std::nothrow) CFCOpenH264Enc;
      if (e == nullptr) VU_LOG(MXLOG_ERROR, "Create OpenH264Encoder Failed!");
      break;
#else
      VU_LOG(MXLOG_ERROR, "Init OpenH264Encoder Failed!");
      return kFcModule;
#endif
    default:
      return kFcBadParam;
  }
  if (e == nullptr) return kFcModule;
  const uint32_t r = e->Init(&p);
  if (r != 0) {
    if (*capability == kEncodeSoftware)
      VU_LOG(MXLOG_ERROR, "InitSWVEncode Failed! nRet is %x!", r);
    else if (*capability == kEncodeOpenH264)
      VU_LOG(MXLOG_ERROR, "Init OpenH264Encoder Failed!");
    else
      VU_LOG(MXLOG_ERROR, "InitHWVEncode Failed! nRet is %x!", r);
    // The derived destructor releases whatever a partly finished Init left behind.
    delete e;
    return r;
  }
  *encoder = e;
  return 0;
}

}  // namespace VudevU
