/*
 * Routes each frame to the muxer of its stream, creating that muxer on the stream's first frame.
 * InputData has GetMuxer find or fill a slot, hands over the stored key if there is one, then
 * passes the frame on. Capability, callback and FMP4 settings are applied only at creation, so
 * they must be set earlier, while a new key reaches existing muxers with their next frame.
 */
#include "imux_manager.h"

#include <string.h>

#include <new>

CIMuxManager::~CIMuxManager() {
  current_ = nullptr;
  // Muxers were handed `key_` itself, so they are destroyed before the buffer is wiped and freed.
  for (Slot& s : slots_) s.muxer.reset();
  WipeKey();
  delete[] key_;
}

void CIMuxManager::WipeKey() {
  if (key_ != nullptr) explicit_bzero(key_, kKeyBuffer);
  key_length_ = 0;
}

uint32_t CIMuxManager::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return IMUX_E_ARGUMENT;
  if (const uint32_t r = GetMuxer(param->stream_id, param->target_type); r != IMUX_OK) return r;
  if (key_length_ != 0) {
    // Muxers without encryption refuse every frame while a key is stored.
    if (const uint32_t r = current_->SetEncryptKey(key_, key_length_); r != IMUX_OK) return r;
  }
  return current_->InputData(param, data, length);
}

uint32_t CIMuxManager::GetMuxer(uint32_t stream_id, uint32_t target_type) {
  // A failed lookup thus leaves no current muxer, rather than that of another stream.
  current_ = nullptr;
  for (Slot& s : slots_) {
    if (s.muxer != nullptr && s.stream_id == stream_id) {
      // The stream id alone decides; a different target type on a known stream is ignored.
      current_ = s.muxer.get();
      return IMUX_OK;
    }
  }
  Slot* free_slot = nullptr;
  for (Slot& s : slots_) {
    if (s.muxer == nullptr) {
      free_slot = &s;
      break;
    }
  }
  if (free_slot == nullptr) return IMUX_E_MEMORY;
  free_slot->stream_id = stream_id;
  if (target_type == 0 || target_type > IMUX_TARGET_MAX) return IMUX_E_UNSUPPORTED;
  IBaseInterface* muxer = nullptr;
  if (const uint32_t r = factory_(target_type, &muxer); r != IMUX_OK) return r;
  // The slot owns the muxer from here on, and `current_` only borrows it.
  free_slot->muxer.reset(muxer);
  current_ = muxer;
  muxer->EnableCapacity(capability_, nullptr);
  muxer->RegisterDetailCallBack(detail_callback_, detail_user_);
  if (target_type == IMUX_TARGET_FMP4) muxer->FMP4PackType(&fmp4_);
  return IMUX_OK;
}

uint32_t CIMuxManager::SetStreamEnd() {
  for (Slot& s : slots_) {
    if (s.muxer != nullptr) s.muxer->SetStreamEnd();
  }
  return IMUX_OK;
}

uint32_t CIMuxManager::SetEncryptKey(const uint8_t* key, uint32_t length) {
  // AES keys only: a shorter key padded with zeros would be a weak one.
  if (length != 16 && length != 24 && length != 32) return IMUX_E_ARGUMENT;
  if (key_ == nullptr) {
    key_ = new (std::nothrow) uint8_t[kKeyBuffer];
    if (key_ == nullptr) return IMUX_E_MEMORY;
  }
  // Clears all 32 bytes, so no tail of a longer old key stays behind a shorter new one.
  WipeKey();
  memcpy(key_, key, length);
  key_length_ = length;
  return IMUX_OK;
}
