#include "module_wrappers.h"

#include <new>

namespace ZQ_APM {

namespace {

bool Rec(int end) { return end == RECORD_END || end == BOTH_END; }
bool Play(int end) { return end == PLAY_END || end == BOTH_END; }

// The instance calls differ by library only in name.
uint32_t InitModule(CVekANR* m, int rate, int bytes) { return m->Init(rate, 1, bytes); }
uint32_t InitModule(CVekAGC* m, int rate, int bytes) { return m->InitAGC(rate, 1, bytes); }
uint32_t InitModule(CVekALC* m, int rate, int bytes) { return m->Init(rate, bytes, 1); }

}  // namespace

// Whether a pair of per-end flags holds for the ends `end` names; an end
// outside 1..3 passes. Only the named ends' flags are read: each is guarded by
// its own end's mutex.
uint32_t IWrapper::Check(int end, const int32_t& rec, const int32_t& play) {
  switch (end) {
    case RECORD_END:
      return rec ? APM_OK : APM_ERR_STATE;
    case PLAY_END:
      return play ? APM_OK : APM_ERR_STATE;
    case BOTH_END:
      return rec && play ? APM_OK : APM_ERR_STATE;
    default:
      return APM_OK;
  }
}

uint32_t IWrapper::CheckIsOpened(int end) const { return Check(end, rec_switch, play_switch); }

uint32_t IWrapper::CheckIsInited(int end) const { return Check(end, rec_inited_, play_inited_); }

uint32_t IWrapper::CheckIsNotInited(int end) const {
  if (end < RECORD_END || end > BOTH_END) return APM_OK;
  return Check(end, rec_inited_, play_inited_) == APM_OK ? APM_ERR_STATE : APM_OK;
}

template <typename Module, typename Config>
uint32_t VekWrapper<Module, Config>::Init(int end, const AUDIO_FORMAT* format) {
  if (format == nullptr) return APM_ERR_PARAM;
  if (CheckIsNotInited(end) != APM_OK || CheckIsOpened(end) != APM_OK) return APM_ERR_STATE;
  const int rate = format->sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return APM_ERR_PARAM;
  // An end that already runs keeps its instance; a failing end is undone alone.
  for (int side : {RECORD_END, PLAY_END}) {
    const bool wanted = side == RECORD_END ? Rec(end) : Play(end);
    const int32_t inited = side == RECORD_END ? rec_inited_ : play_inited_;
    if (!wanted || inited) continue;
    if (const uint32_t r = InitSide(side, rate); r != APM_OK) {
      DeInit(side);
      return r;
    }
  }
  return APM_OK;
}

template <typename Module, typename Config>
uint32_t VekWrapper<Module, Config>::InitSide(int side, int rate) {
  const int i = side == RECORD_END ? 0 : 1;
  sample_rate_[i] = rate;
  frame_len_[i] = rate * 32 / 1000;
  std::unique_ptr<Module>& module = side == RECORD_END ? rec_ : play_;
  std::unique_ptr<uint8_t[]>& out = side == RECORD_END ? rec_out_ : play_out_;
  module.reset(new (std::nothrow) Module);
  out.reset(new (std::nothrow) uint8_t[static_cast<size_t>(frame_len_[i])]);
  if (module == nullptr || out == nullptr) return APM_ERR_RESOURCE;
  // The parameters given so far (all zero when none were) go in first.
  module->SetParam(side == RECORD_END ? &rec_pending_ : &play_pending_);
  if (const uint32_t r = InitModule(module.get(), rate, frame_len_[i]); r != APM_OK) return r;
  (side == RECORD_END ? rec_inited_ : play_inited_) = 1;
  return APM_OK;
}

template <typename Module, typename Config>
void VekWrapper<Module, Config>::DeInit(int end) {
  if (Rec(end)) {
    rec_.reset();
    rec_out_.reset();
    rec_inited_ = 0;
  }
  if (Play(end)) {
    play_.reset();
    play_out_.reset();
    play_inited_ = 0;
  }
}

template <typename Module, typename Config>
uint32_t VekWrapper<Module, Config>::Process(int end, AudioFrame* frame) {
  if (CheckIsOpened(end) != APM_OK || CheckIsInited(end) != APM_OK) return APM_ERR_STATE;
  if (frame == nullptr) return NullFrameCode();
  if (frame->GetData() == nullptr) return APM_ERR_PARAM;
  // Frames are cut at the end's input rate, modules run at its output rate:
  // a frame of another length would be read past its end.
  const int32_t len = frame_len_[end == RECORD_END ? 0 : 1];
  if (frame->GetFrameLen() != static_cast<uint32_t>(len)) return APM_ERR_PARAM;
  Module* module = end == RECORD_END ? rec_.get() : play_.get();
  uint8_t* out = end == RECORD_END ? rec_out_.get() : play_out_.get();
  if (const uint32_t r = module->Process(frame->GetData(), out); r != APM_OK) return r;
  return frame->UpdataFrame(out, static_cast<uint32_t>(len), 0, 0);
}

template <typename Module, typename Config>
uint32_t VekWrapper<Module, Config>::SetParam(int end, const Config* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  uint32_t result = APM_OK;
  if (Rec(end)) {
    if (rec_ != nullptr) {
      result = rec_->SetParam(cfg);
    } else {
      rec_pending_ = *cfg;
    }
  }
  if (Play(end) && result == APM_OK) {
    if (play_ != nullptr) {
      result = play_->SetParam(cfg);
    } else {
      play_pending_ = *cfg;
    }
  }
  return result;
}

template <typename Module, typename Config>
uint32_t VekWrapper<Module, Config>::GetParam(int end, Config* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (const uint32_t r = CheckIsInited(end); r != APM_OK) return r;
  Module* module = end == PLAY_END ? play_.get() : rec_.get();
  return module != nullptr ? module->GetParam(cfg) : APM_ERR_STATE;
}

template class VekWrapper<CVekANR, ANR_CONFIG_PARAM>;
template class VekWrapper<CVekAGC, AGC_CONFIG_PARAM>;
template class VekWrapper<CVekALC, ALC_CONFIG_PARAM>;

// Speed.

uint32_t VekAudioSpeedWrapper::Init(int end, const AUDIO_FORMAT* format) {
  if (end != PLAY_END) return APM_ERR_MODE;
  if (format == nullptr) return APM_ERR_PARAM;
  if (CheckIsNotInited(end) != APM_OK || CheckIsOpened(end) != APM_OK) return APM_ERR_STATE;
  sample_rate_[1] = format->sample_rate;
  speed_.reset(new (std::nothrow) CVekAudioSpeed);
  play_out_.reset(new (std::nothrow) uint8_t[CVekAudioSpeed::kOutBytes]);
  if (speed_ == nullptr || play_out_ == nullptr) {
    DeInit(PLAY_END);
    return APM_ERR_RESOURCE;
  }
  // A setting given before the module existed counts from the start.
  if (has_pending_) speed_->SetParam(&pending_);
  input_len_ = 0;
  play_inited_ = 1;
  return APM_OK;
}

uint32_t VekAudioSpeedWrapper::Init(int length) {
  if (speed_ == nullptr) return APM_OK;  // no speed stage: blocks pass as they are
  if (length == input_len_) return APM_OK;
  const uint32_t r = speed_->Init(sample_rate_[1], 1, length);
  input_len_ = r == APM_OK ? length : 0;
  return r;
}

void VekAudioSpeedWrapper::DeInit(int /*end*/) {
  speed_.reset();
  play_out_.reset();
  play_inited_ = 0;
  input_len_ = 0;
}

uint32_t VekAudioSpeedWrapper::ProcessPlayEndData(AudioFrame* frame) {
  if (CheckIsOpened(PLAY_END) != APM_OK || CheckIsInited(PLAY_END) != APM_OK) {
    return APM_ERR_STATE;
  }
  if (frame == nullptr) return APM_ERR_UNAVAILABLE;
  if (frame->GetData() == nullptr) return APM_ERR_PARAM;
  if (!speed_->stretching()) return APM_OK;  // normal speed: the block stays as it is
  if (frame->GetFrameLen() != static_cast<uint32_t>(input_len_)) return APM_ERR_PARAM;
  int bytes = 0;
  if (const uint32_t r = speed_->Process(frame->GetData(), play_out_.get(), &bytes); r != APM_OK) {
    return r;
  }
  // While Sonic gathers its first pitch periods a block may give nothing: say
  // so, so that the caller gets nothing rather than the unstretched block.
  if (bytes == 0) return APM_ERR_NO_DATA;
  return frame->UpdataFrame(play_out_.get(), static_cast<uint32_t>(bytes), 0, 0);
}

uint32_t VekAudioSpeedWrapper::SetParam(int end, const AUDIOSPEED_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (end != PLAY_END && end != BOTH_END) return APM_OK;
  if (speed_ != nullptr) return speed_->SetParam(cfg);
  if (cfg->speed < -4 || cfg->speed > 4 || cfg->speed == 0) return APM_ERR_PARAM;
  pending_ = *cfg;
  has_pending_ = true;
  return APM_OK;
}

uint32_t VekAudioSpeedWrapper::GetParam(int end, AUDIOSPEED_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (const uint32_t r = CheckIsInited(end); r != APM_OK) return r;
  return speed_ != nullptr ? speed_->GetParam(cfg) : APM_ERR_STATE;
}

}  // namespace ZQ_APM
