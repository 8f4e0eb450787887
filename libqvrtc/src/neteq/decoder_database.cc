/*
 * Maps RTP payload types to codec entries and has the factory build a decoder only when one is
 * first asked for. Lookups go through GetDecoderInfo, and requests for a decoder end in the
 * entry's own GetDecoder, which keeps what the factory returned. Two indices, -1 when unset, mark
 * the active decoder and the active comfort-noise type, and removing an entry clears an index that
 * points at it. The comfort-noise decoder is one object held by the database, not by an entry.
 */
#include "libqvrtc/src/neteq/decoder_database.h"

#include <strings.h>

#include <utility>

#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {

// No audio decoder is made here. The factory pointer is kept for later use, so an entry must not
// outlive the factory, on which the database holds a reference. The subtype is worked out once
// from the name and decides whether the factory is ever asked.
DecoderDatabase::DecoderInfo::DecoderInfo(const SdpAudioFormat& audio_format,
                                          AudioCodecPairId* codec_pair_id,
                                          AudioDecoderFactory* factory)
    : name_(audio_format.name),
      audio_format_(audio_format),
      codec_pair_id_(codec_pair_id),
      factory_(factory),
      cng_decoder_(CngDecoder::Create(audio_format)),
      subtype_(SubtypeFromFormat(audio_format)) {}

// The const name and format are copied even in a move. They also rule out assignment, so changing
// an entry means erasing it and emplacing a new one, as SetCodecs does.
DecoderDatabase::DecoderInfo::DecoderInfo(DecoderInfo&&) = default;

DecoderDatabase::DecoderInfo::~DecoderInfo() = default;

// Callable on a const entry because decoder_ is mutable. A null result from the factory is not
// remembered, so the next call asks the factory again.
AudioDecoder* DecoderDatabase::DecoderInfo::GetDecoder() const {
  if (subtype_ != Subtype::kNormal) return nullptr;
  if (!decoder_) decoder_ = factory_->MakeAudioDecoder(audio_format_, codec_pair_id_);
  return decoder_.get();
}

// For an ordinary codec this may create the decoder as a side effect. The decoder's rate comes
// before the clock rate because they can differ: G.722 has an RTP clock of 8000 but decodes to
// 16000 Hz.
int DecoderDatabase::DecoderInfo::SampleRateHz() const {
  if (IsDtmf()) return audio_format_.clockrate_hz;
  if (const AudioDecoder* decoder = GetDecoder()) return decoder->SampleRateHz();
  if (cng_decoder_) return cng_decoder_->sample_rate_hz;
  // A format the factory cannot decode: its clock rate, so that timestamps of
  // its packets are taken as they are.
  return audio_format_.clockrate_hz;
}

std::unique_ptr<DecoderDatabase::DecoderInfo::CngDecoder>
DecoderDatabase::DecoderInfo::CngDecoder::Create(const SdpAudioFormat& format) {
  // Encoding names in SDP are case-insensitive, so "cn" matches as well.
  if (strcasecmp(format.name.c_str(), "CN") != 0) return nullptr;
  return std::make_unique<CngDecoder>(CngDecoder{format.clockrate_hz});
}

DecoderDatabase::DecoderInfo::Subtype DecoderDatabase::DecoderInfo::SubtypeFromFormat(
    const SdpAudioFormat& format) {
  const char* name = format.name.c_str();
  if (strcasecmp(name, "CN") == 0) return Subtype::kComfortNoise;
  if (strcasecmp(name, "telephone-event") == 0) return Subtype::kDtmf;
  if (strcasecmp(name, "red") == 0) return Subtype::kRed;
  // Unknown names also land here; whether they can be decoded shows only when the factory is
  // asked.
  return Subtype::kNormal;
}

DecoderDatabase::DecoderDatabase(
    const qvrtc_rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory,
    AudioCodecPairId* codec_pair_id)
    : decoder_factory_(decoder_factory), codec_pair_id_(codec_pair_id) {}

// Entries go before the factory reference that made their decoders.
DecoderDatabase::~DecoderDatabase() {
  active_cng_decoder_.reset();
  decoders_.clear();
}

bool DecoderDatabase::Empty() const { return decoders_.empty(); }

int DecoderDatabase::Size() const { return static_cast<int>(decoders_.size()); }

// Afterwards both active getters return null until a registered type is made active again.
void DecoderDatabase::Reset() {
  decoders_.clear();
  active_decoder_type_ = -1;
  active_cng_decoder_type_ = -1;
}

// Entries whose format is unchanged are left alone, so their decoders keep their state. With 0 and
// 8 registered, and a new map that keeps 0 but gives 8 another format, only 8 is rebuilt and
// returned. Payload types that are merely new are not in the result.
std::vector<int> DecoderDatabase::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  std::vector<int> changed_payload_types;
  for (const auto& [payload_type, info] : decoders_) {
    const auto it = codecs.find(payload_type);
    if (it == codecs.end() || it->second != info.GetFormat()) {
      changed_payload_types.push_back(payload_type);
    }
  }
  // Removal waits until the scan is over, since erasing an entry inside that loop would invalidate
  // its iterator.
  for (int payload_type : changed_payload_types) Remove(static_cast<uint8_t>(payload_type));
  for (const auto& [payload_type, format] : codecs) {
    const uint8_t key = static_cast<uint8_t>(payload_type);
    if (decoders_.find(key) == decoders_.end()) {
      decoders_.emplace(key, DecoderInfo(format, codec_pair_id_, decoder_factory_.get()));
    }
  }
  return changed_payload_types;
}

int DecoderDatabase::RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  // RTP payload types have seven bits, hence 0 to 127.
  if (rtp_payload_type < 0 || rtp_payload_type > 0x7F) return kInvalidRtpPayloadType;
  // emplace leaves an existing entry untouched, so a taken payload type yields kDecoderExists even
  // for an equal format. Remove it first to change it.
  const auto ret =
      decoders_.emplace(static_cast<uint8_t>(rtp_payload_type),
                        DecoderInfo(audio_format, codec_pair_id_, decoder_factory_.get()));
  return ret.second ? kOK : kDecoderExists;
}

int DecoderDatabase::Remove(uint8_t rtp_payload_type) {
  if (decoders_.erase(rtp_payload_type) == 0) return kDecoderNotFound;
  // A stale index would make the type active again as soon as it was re-registered, and
  // SetActiveDecoder would not report a new decoder.
  if (active_decoder_type_ == rtp_payload_type) active_decoder_type_ = -1;
  if (active_cng_decoder_type_ == rtp_payload_type) active_cng_decoder_type_ = -1;
  return kOK;
}

void DecoderDatabase::RemoveAll() {
  decoders_.clear();
  active_decoder_type_ = -1;
  active_cng_decoder_type_ = -1;
}

// The pointer leads into the map. It survives the adding or removing of other entries but dangles
// once its own entry is erased.
const DecoderDatabase::DecoderInfo* DecoderDatabase::GetDecoderInfo(
    uint8_t rtp_payload_type) const {
  const auto it = decoders_.find(rtp_payload_type);
  return it == decoders_.end() ? nullptr : &it->second;
}

// An unregistered type fails without touching the output flag or the active decoder. Switching
// from 0 to 8 drops the decoder of 0 and reports true; setting 8 again reports false and keeps its
// state.
int DecoderDatabase::SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder) {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  if (info == nullptr) return kDecoderNotFound;
  *new_decoder = false;
  if (active_decoder_type_ < 0) {
    *new_decoder = true;
  } else if (active_decoder_type_ != rtp_payload_type) {
    // Only one decoder is kept alive at a time.
    const DecoderInfo* old_info = GetDecoderInfo(static_cast<uint8_t>(active_decoder_type_));
    if (old_info) old_info->DropDecoder();
    *new_decoder = true;
  }
  active_decoder_type_ = rtp_payload_type;
  return kOK;
}

// Also null when the active entry is one that has no audio decoder.
AudioDecoder* DecoderDatabase::GetActiveDecoder() const {
  if (active_decoder_type_ < 0) return nullptr;
  return GetDecoder(static_cast<uint8_t>(active_decoder_type_));
}

int DecoderDatabase::SetActiveCngDecoder(uint8_t rtp_payload_type) {
  if (GetDecoderInfo(rtp_payload_type) == nullptr) return kDecoderNotFound;
  // Moving to another comfort-noise type discards the noise decoder, so its state is not carried
  // over. Setting the same type again keeps it.
  if (active_cng_decoder_type_ >= 0 && active_cng_decoder_type_ != rtp_payload_type) {
    active_cng_decoder_.reset();
  }
  active_cng_decoder_type_ = rtp_payload_type;
  return kOK;
}

ComfortNoiseDecoder* DecoderDatabase::GetActiveCngDecoder() const {
  if (active_cng_decoder_type_ < 0) return nullptr;
  if (!active_cng_decoder_) active_cng_decoder_ = std::make_unique<ComfortNoiseDecoder>();
  return active_cng_decoder_.get();
}

AudioDecoder* DecoderDatabase::GetDecoder(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info ? info->GetDecoder() : nullptr;
}

bool DecoderDatabase::IsComfortNoise(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsComfortNoise();
}

bool DecoderDatabase::IsDtmf(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsDtmf();
}

bool DecoderDatabase::IsRed(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsRed();
}

// An empty list passes.
int DecoderDatabase::CheckPayloadTypes(const PacketList& packet_list) const {
  for (const Packet& packet : packet_list) {
    if (!GetDecoderInfo(packet.payload_type)) return kDecoderNotFound;
  }
  return kOK;
}

}  // namespace qvrtc_webrtc
