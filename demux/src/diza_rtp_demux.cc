/*
 * Gathers RTP packets into whole video, audio and private frames, with one Collector for each
 * class. InputData reads the media header once, builds the core from the caller's table or that
 * header, and passes one copied packet at a time to the core and then to PacketStep; FinishFrame
 * marks a frame ready. A packet that shows the previous frame has ended waits in pending_ and is
 * taken first at the next call. OutputData lends out the ready frame, whose bytes last until the
 * next InputData. FastCheck describes single packets through a second core with buffers of its
 * own, sharing only the header data and settings.
 */
#include "diza_rtp_demux.h"

#include <string.h>

#include "byte_order.h"
#include "diza_engine_memory.h"
#include "diza_stream_helpers.h"
#include "rtp_video_payload.h"
#include "video_codec_info.h"

namespace {

using qv::demux::Get16;

// An ADTS header without a checksum takes 7 bytes.
constexpr uint32_t kAdts = 7;
// Each packet of a private frame repeats this header; PacketStep keeps the first and cuts the
// others off.
constexpr uint32_t kPrivateHeader = 12;
constexpr uint32_t kMaxSessionData = 1024;
constexpr uint32_t kProbeBytes = 10240;
constexpr uint32_t kProbeSsrc = 0x55667788;
// Container bytes that no frame took (packets of no stream, frames dropped
// up to a marker that never comes) are not kept without bound.
constexpr uint32_t kMaxContainer = 64u << 20;

// The frame buffer as the shared video appender's sink.
class FrameSink final : public qv::demux::RtpByteSink {
 public:
  explicit FrameSink(qv::demux::DizaFrameBuffer* frame) : frame_(frame) {}
  bool Append(const uint8_t* bytes, uint32_t n) override { return frame_->Append(bytes, n); }

 private:
  qv::demux::DizaFrameBuffer* frame_;
};

// The first bytes of a frame for the probe.
class CappedSink final : public qv::demux::RtpByteSink {
 public:
  explicit CappedSink(qv::demux::DizaFrameBuffer* frame) : frame_(frame) {}
  bool Append(const uint8_t* bytes, uint32_t n) override {
    // Each append is cut to the room left, so the size stays within kProbeBytes and the
    // subtraction cannot wrap. With 10000 bytes held and 500 offered, 240 are taken. The excess is
    // dropped without an error.
    const uint32_t room = kProbeBytes - frame_->size();
    return frame_->Append(bytes, n < room ? n : room);
  }

 private:
  qv::demux::DizaFrameBuffer* frame_;
};

}  // namespace

DIZARTPDemux::~DIZARTPDemux() { DestoryHandle(); }

// The count field holds two values: the low 32 bits are the number of table entries, and a
// non-zero upper half asks for a second video track. So 0x100000002 means two entries and a second
// video. Session data is only checked here, not stored.
int32_t DIZARTPDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  DestoryHandle();
  const uint32_t entries = static_cast<uint32_t>(param->count);
  if (entries > 16) return DIZA_E_ARGUMENT;
  if (param->session_data_length > kMaxSessionData ||
      (param->session_data_length != 0 && param->session_data == nullptr)) {
    return DIZA_E_ARGUMENT;
  }
  table_count_ = entries;
  for (uint32_t i = 0; i < entries; ++i) table_[i] = param->streams[i];
  second_video_ = (param->count >> 32) != 0;
  one_packet_ = param->one_packet_per_block != 0;
  return SetOutputType(param->output_type);
}

// The value is only range-checked here. InputData refuses encapsulated output combined with
// DIZA_OUT_TRUST_CONTAINER.
int32_t DIZARTPDemux::SetOutputType(uint32_t output_type) {
  if (output_type >= 256) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZARTPDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t, void* user) {
  callback_ = callback;
  user_ = user;
  return DIZA_OK;
}

int32_t DIZARTPDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }

void DIZARTPDemux::Report(uint32_t code, uint64_t value) {
  if (callback_ == nullptr) return;
  _DIZA_ANA_ERROR_INFO_ info{};
  info.code = code;
  info.reserved1 = value;
  callback_(&info, user_);
}

// Reads the media header at the front of the stream. On success it sets header_, lean_typing_ and
// *at, which is 44 for a header behind its record length and 40 for a bare one; otherwise it
// leaves them untouched.
int32_t DIZARTPDemux::ReadHeader(const uint8_t* data, uint32_t length, uint32_t* at) {
  // Recorders keep the header as a record of its own, behind its 4-byte
  // length; the format conversion writes its RTP files with the header bare
  // in front of the records. Both are read: no record length spells the
  // magic (it would be over a gigabyte).
  uint32_t skip = one_packet_ ? 0 : 4;
  if (skip != 0 && length >= 4 && VEKMayBeginMediaHeader(data, 4)) skip = 0;
  VEK_MEDIAINFO h;
  // A header that names neither video nor audio does not count, as no track could be built from
  // it.
  if (length >= skip && VEKReadMediaHeader(data + skip, length - skip, &h) &&
      (h.video_format != 0 || h.audio_format != 0)) {
    header_ = h;
    // Lean typing makes OutputData set bit 2 of the basic flags and makes the probe look again at
    // frames it took for P.
    lean_typing_ = h.media_version > VEK_MEDIA_VERSION_1 &&
                   (h.video_format == DIZA_CODEC_H264 || h.video_format == DIZA_CODEC_H265) &&
                   (h.flags & 1) != 0;
    *at = skip + VEK_MEDIA_HEADER_SIZE;
    return DIZA_OK;
  }
  // A header still arriving waits for its bytes.
  if (length < skip + VEK_MEDIA_HEADER_SIZE &&
      (length <= skip || VEKMayBeginMediaHeader(data + skip, length - skip))) {
    return DIZA_E_NEED_DATA;
  }
  return DIZA_E_STREAM_HEADER;
}

// Builds a core for the input or for the probe; each gets its own memory, so the probe does not
// disturb the input's packet state.
int32_t DIZARTPDemux::CreateCore(std::unique_ptr<uint64_t[]>* memory, void** core) {
  RTP_DEMUX_PARAM p{};
  auto add = [&p](uint32_t name, uint32_t payload_type) {
    // A codec without an RTP name is left out, as are tracks beyond the core's table.
    if (name != 0 && p.track_count < RTP_DEMUX_MAX_TRACKS) {
      p.tracks[p.track_count++] = RTP_DEMUX_TRACK{name, payload_type};
    }
  };
  // The caller's table takes the place of the media header: with entries in it, the header's
  // formats and the private track below are not added.
  if (table_count_ > 0) {
    for (uint32_t i = 0; i < table_count_; ++i) {
      add(DIZARtpNameFromCodec(table_[i].codec), table_[i].payload_type);
    }
  } else {
    const uint32_t video = header_.video_format;
    const uint32_t audio = header_.audio_format;
    if (video != 0) {
      const uint32_t name = DIZARtpNameFromCodec(video);
      const uint32_t pt = DIZARtpPayloadType(video, 0);
      add(name, pt);
      // The second video track has the same name and payload type as the first.
      if ((header_.flags >> 8) == 0x81 || second_video_) add(name, pt);
    }
    if (audio != 0) {
      add(DIZARtpNameFromCodec(audio), DIZARtpPayloadType(audio, header_.audio_samplesrate));
    }
    add(RTP_CODEC_PRIVATE, RTP_PRIVATE_PAYLOAD_TYPE);
  }
  p.packet_mode = one_packet_ ? 1 : 0;
  // The size is asked only after the tracks are filled in, because p describes them. A failure is
  // passed on as -1.
  const int64_t size = RTPDemux_GetMemSize(&p) == RTP_DEMUX_OK ? p.memory_size : -1;
  return qv::demux::CreateEngineInMemory(size, memory, core, [&p](void* block, void** handle) {
    p.memory = block;
    return RTPDemux_Create(&p, handle) == RTP_DEMUX_OK;
  });
}

// Ends the loan of the last frame. The packet from OutputData points into these buffers, so they
// are cleared only when the next input or flush begins.
void DIZARTPDemux::ReleaseOutput() {
  if (handed_out_ != nullptr) {
    handed_out_->frame.Clear();
    handed_out_->ready = false;
    ReleaseContainer();
  }
  handed_out_ = nullptr;
}

// The container bytes of the frame handed out (or dropped) go; those of the
// packet that opened the next frame stay.
void DIZARTPDemux::ReleaseContainer() {
  // With 5000 bytes held and 1400 of them trailing, 3600 go and the 1400 become the start of the
  // next frame's container bytes.
  container_.Consume(container_.size() - container_trailing_);
  container_trailing_ = 0;
}

// The container bytes grew past their bound: frames in progress lose their
// packets' bytes with them, so they are dropped up to their marker.
void DIZARTPDemux::DropFramesInProgress() {
  for (Collector& c : classes_) {
    if (!c.active) continue;
    c.frame.Clear();
    c.active = c.has_slice = false;
    // Later packets of these frames must not be taken for new ones, so they are skipped until the
    // marker has passed.
    c.drop_until_marker = true;
    if (&c == &classes_[kVideo]) discontinuity_ = true;
  }
  container_.Clear();
  container_trailing_ = 0;
}

DIZARTPDemux::Collector* DIZARTPDemux::Ready() {
  for (Collector& c : classes_) {
    if (c.ready) return &c;
  }
  return nullptr;
}

// Reads packets until one frame is ready or the block holds no further whole packet. *remain tells
// how many bytes at the end of the block the caller must present again. On DIZA_OK the frame
// should be fetched before the next call, which discards it otherwise.
int32_t DIZARTPDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  // Video frames end with their marker: the flush takes a packet that waits,
  // then the audio frame in progress, which would otherwise end only with a
  // later packet (audio packets rarely carry the marker, yet each is whole).
  if (data == nullptr && length == DIZA_FLUSH_LENGTH) {
    ReleaseOutput();
    if (has_pending_) {
      has_pending_ = false;
      bool again = false;
      const int32_t r = PacketStep(pending_, &again);
      if (r != DIZA_OK || Ready() != nullptr) return r;
    }
    Collector& audio = classes_[kAudio];
    // Nothing is left that the flush could finish; a frame being dropped up to its marker is not
    // handed out either.
    if (!audio.active || audio.drop_until_marker) return DIZA_E_ARGUMENT;
    const int32_t r = FinishFrame(kAudio);
    return r != DIZA_OK ? r : (Ready() != nullptr ? DIZA_OK : DIZA_E_NEED_DATA);
  }
  if (data == nullptr || remain == nullptr) return DIZA_E_ARGUMENT;
  const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
  if (encapsulated && (output_type_ & DIZA_OUT_TRUST_CONTAINER) != 0) return DIZA_E_OUTPUT_TYPE;
  ReleaseOutput();
  bool overwritten = false;
  for (Collector& c : classes_) {
    if (c.ready) {
      c.frame.Clear();  // a frame not fetched is overwritten
      c.ready = false;
      overwritten = true;
    }
  }
  // The container bytes of the discarded frame go with it, or they would end up in front of the
  // next one.
  if (overwritten) ReleaseContainer();
  *remain = length;
  uint32_t at = 0;
  if (!header_taken_) {
    const int32_t r = ReadHeader(data, length, &at);
    if (r != DIZA_OK) return r;
    header_taken_ = true;
  }
  if (core_ == nullptr) {
    const int32_t r = CreateCore(&core_memory_, &core_);
    if (r != DIZA_OK) return r;
  }
  *remain = length - at;
  if (at == length) return DIZA_E_NEED_DATA;
  // The waiting packet comes before the bytes of this block, and it must be taken before packet_
  // is filled again below. Its collector is idle since its last frame ended, so it cannot open yet
  // another frame. If it completes a frame by itself, the block is returned untouched.
  if (has_pending_) {
    has_pending_ = false;
    bool again = false;
    const int32_t r = PacketStep(pending_, &again);
    if (r != DIZA_OK || Ready() != nullptr) return r;
  }
  for (;;) {
    // One packet (a record in record mode), copied: the core rewrites the
    // first bytes of some fragments in place, and the caller's block is
    // not ours to write.
    uint32_t take = length - at;
    if (!one_packet_) {
      if (take < 4) return DIZA_E_NEED_DATA;
      uint32_t size;
      memcpy(&size, data + at, 4);
      // Comparing with take - 4 avoids the overflow that 4 + size could have. With 1504 bytes
      // left, a size of 1500 fits and 1501 waits for more.
      if (size > take - 4) return DIZA_E_NEED_DATA;  // the rest is still coming
      take = 4 + size;
    }
    packet_.Clear();
    if (!packet_.Append(data + at, take)) return DIZA_E_MEMORY;
    RTP_DEMUX_PROCESS io{};
    io.data = packet_.data();
    io.length = take;
    const int32_t r = RTPDemux_Process(&io, core_);
    // The packet counts as used whatever the core says about it, so a bad one is not presented
    // again.
    at += take;
    *remain = length - at;
    if (r < 0) return DIZA_E_DATA;
    // These conditions are only reported; the packet's output, if there is one, is still
    // processed.
    if (io.error_flags & RTP_DEMUX_ERR_SEQUENCE) Report(DIZA_REPORT_RTP_SEQUENCE, 0);
    if (io.error_flags & RTP_DEMUX_ERR_MALFORMED) Report(DIZA_REPORT_RTP_MALFORMED, 0);
    if (io.error_flags & RTP_DEMUX_ERR_LENGTH) Report(DIZA_REPORT_RTP_LENGTH, 0);
    // Encapsulated output: the packet as it came (its record in record
    // mode), unless the core found it malformed.
    const bool contained =
        encapsulated && (io.error_flags & (RTP_DEMUX_ERR_MALFORMED | RTP_DEMUX_ERR_LENGTH)) == 0;
    if (contained) {
      // The check comes before the append, so the current packet's bytes survive the clearing.
      if (container_.size() > kMaxContainer) DropFramesInProgress();
      // The bytes come from the caller's block, not from packet_, which the core may have changed.
      // at has already moved past them, hence the step back by take.
      if (!container_.AppendGrowing(data + at - take, take)) return DIZA_E_MEMORY;
    }
    if (io.output != nullptr) {
      bool opens_next = false;
      const int32_t s = PacketStep(*io.output, &opens_next);
      if (opens_next) {
        // PacketStep has not added this packet to a frame. Its container bytes were appended
        // above, so container_trailing_ marks them as belonging to the next frame.
        pending_ = *io.output;
        has_pending_ = true;
        if (contained) container_trailing_ = take;
      }
      // In packet mode an error here is not returned: the call ends with DIZA_E_NEED_DATA and the
      // next packet is tried.
      if (s != DIZA_OK && !one_packet_) return s;
    }
    if (Ready() != nullptr) return DIZA_OK;
    if (one_packet_ || at == length) return DIZA_E_NEED_DATA;
  }
}

// Puts one packet into the collector of its class. The order matters: loss and dropping first,
// then the end of the previous frame, then the packet's description and bytes, and last its
// marker. When *opens_next is set, the packet has not been used and must be given again.
int32_t DIZARTPDemux::PacketStep(const RTP_DEMUX_OUTPUT& out, bool* opens_next) {
  const qv::demux::RtpMediaClass media = qv::demux::RtpClassOf(out.codec);
  if (media == qv::demux::RtpMediaClass::kNone) return DIZA_OK;
  // The cast requires Class and RtpMediaClass to number the kinds alike.
  const Class k = static_cast<Class>(media);
  Collector& c = classes_[k];
  const bool keep_all = (output_type_ & DIZA_OUT_KEEP_ALL) != 0;
  if (out.lost && !keep_all) {
    // Packets before this one are missing: whatever this class holds may
    // lack them, so it is dropped with the rest of the frame up to the
    // next marker, and the next video frame says the stream restarted.
    c.frame.Clear();
    c.active = false;
    c.has_slice = false;
    c.drop_until_marker = true;
    if (k == kVideo) discontinuity_ = true;
  }
  if (c.drop_until_marker) {
    // The packet with the marker still belongs to the damaged frame and is dropped too. If packet
    // 5 is missing and 7 has the marker, 6 and 7 go and 8 starts a new frame.
    if (out.marker) c.drop_until_marker = false;
    return DIZA_OK;
  }
  const bool trust = (output_type_ & DIZA_OUT_TRUST_CONTAINER) != 0;
  // A new source or time stamp ends a frame whose marker did not come. With
  // DIZA_OUT_TRUST_CONTAINER this test is left out.
  if (!trust && c.active && (c.ssrc != out.ssrc || c.timestamp != out.timestamp)) {
    const int32_t r = FinishFrame(k);
    if (c.ready) {
      *opens_next = true;
      return r;
    }
    if (r != DIZA_OK) return r;
  }
  // The buffer is not cleared here, because parameter sets that FinishFrame left in it belong in
  // front of this picture.
  if (!c.active) {
    c.active = true;
    c.packets = 0;
    c.groups.Reset();
  }
  // This overwrites the stored source and time stamp, so it has to follow the comparison above.
  TakeDescription(&c, out);
  ++c.packets;
  int32_t r = DIZA_OK;
  switch (k) {
    case kPrivate: {
      // The second packet of a private frame with 500 payload bytes adds 488; one of 12 bytes or
      // fewer adds nothing.
      const uint32_t skip = c.packets == 1 ? 0 : kPrivateHeader;
      if (out.payload_length > skip &&
          !c.frame.Append(out.payload + skip, out.payload_length - skip)) {
        r = DIZA_E_MEMORY;
      }
      break;
    }
    case kAudio:
      // The ADTS header goes once in front of the frame, not of each packet.
      if (out.codec == RTP_CODEC_AAC && c.frame.empty() && c.frame.Grow(kAdts) == nullptr) {
        r = DIZA_E_MEMORY;
      } else if (!c.frame.Append(out.payload, out.payload_length)) {
        r = DIZA_E_MEMORY;
      }
      break;
    default:
      r = c.groups.BeforePacket(out.mfi_info, &c.frame);
      if (r == DIZA_OK) r = AppendVideo(&c, out);
      if (r == DIZA_OK) c.groups.AfterPacket(out.mfi_info, &c.frame);
      break;
  }
  if (r != DIZA_OK) {
    c.frame.Clear();
    c.active = false;
    // When the failing packet has the marker, its frame is over and nothing more needs dropping.
    c.drop_until_marker = !out.marker;
    return r;
  }
  if (out.marker) return FinishFrame(k);
  return DIZA_OK;
}

// Each packet overwrites the description, so a frame is handed out with its latest values.
// Descriptions missing from a packet leave the earlier ones in place.
void DIZARTPDemux::TakeDescription(Collector* c, const RTP_DEMUX_OUTPUT& out) {
  c->codec = DIZACodecFromRtpName(out.codec, header_.audio_format);
  c->ssrc = out.ssrc;
  c->timestamp = out.timestamp;
  c->encryption = out.encrypt_type;
  if (out.system_info != nullptr) {
    static_assert(sizeof(c->basic) == sizeof(*out.system_info), "the basic description");
    memcpy(&c->basic, out.system_info, sizeof(c->basic));
    c->described = true;
  }
  if (out.stream_info != nullptr) {
    static_assert(sizeof(c->desc.words) == sizeof(out.stream_info->words), "13 words");
    memcpy(c->desc.words, out.stream_info->words, sizeof(c->desc.words));
    // An encrypted frame cannot be probed: it keeps the kind the packet
    // that began its last NAL unit announced.
    if (c == &classes_[kVideo] && out.start) saved_kind_ = c->desc.video.frame_kind;
  }
  // Only the first audio packet after the handle was set up is compared with the media header.
  if (c == &classes_[kAudio] && !audio_header_checked_) {
    audio_header_checked_ = true;
    CheckAudioHeader(*c);
  }
}

// Brings header_ in line with what the audio stream says of itself, and reports once however many
// fields changed. A header rate of 8000 against a packet rate of 16000 becomes 16000; a zero in
// the packet leaves the header's value.
void DIZARTPDemux::CheckAudioHeader(const Collector& c) {
  if (!header_taken_) return;
  bool changed = false;
  auto update = [&changed](auto* field, uint32_t value) {
    using T = std::remove_reference_t<decltype(*field)>;
    // The value is compared after conversion to the field's own type, so bits the field cannot
    // hold do not count as a change.
    if (value != 0 && *field != static_cast<T>(value)) {
      *field = static_cast<T>(value);
      changed = true;
    }
  };
  const DIZA_AUDIO_DESC& a = c.desc.audio;
  update(&header_.audio_format, c.codec);
  update(&header_.audio_samplesrate, a.sample_rate);
  update(&header_.audio_channels, a.channels);
  update(&header_.audio_bitrate, a.bit_rate);
  update(&header_.audio_bits_per_sample, a.bits_per_sample);
  if (changed) {
    // The report packs the fourcc from bit 0, the version from bit 32 and the device id from bit
    // 48.
    Report(DIZA_REPORT_RTP_AUDIO_CHANGED, static_cast<uint64_t>(header_.media_fourcc) |
                                              static_cast<uint64_t>(header_.media_version) << 32 |
                                              static_cast<uint64_t>(header_.device_id) << 48);
  }
}

int32_t DIZARTPDemux::AppendVideo(Collector* c, const RTP_DEMUX_OUTPUT& out) {
  // RTP puts a 4-byte header of its own in front of MPEG video data, so a shorter payload cannot
  // be valid.
  if (out.codec == RTP_CODEC_MP2V && out.payload_length < 4) return DIZA_E_ARGUMENT;
  FrameSink sink(&c->frame);
  switch (qv::demux::AppendRtpVideoPayload(out, &sink, &c->has_slice)) {
    case qv::demux::RtpVideoAppend::kOk:
      return DIZA_OK;
    case qv::demux::RtpVideoAppend::kMalformed:
      return DIZA_E_DATA;
    default:
      return DIZA_E_MEMORY;
  }
}

// Closes the frame of one class, at a marker, at a change of time stamp or at the flush. DIZA_OK
// does not mean a frame came out: callers must look at the ready flag as well.
int32_t DIZARTPDemux::FinishFrame(Class k) {
  Collector& c = classes_[k];
  c.active = false;
  if (c.frame.empty()) return DIZA_OK;
  switch (k) {
    case kVideo:
      c.groups.Close(&c.frame);
      // Parameter sets alone wait for their picture.
      if (!c.has_slice) return DIZA_OK;
      c.has_slice = false;
      break;
    case kAudio: {
      DIZA_AUDIO_DESC& a = c.desc.audio;
      // Values the packets did not give come from the media header. Without a rate and channel
      // count the frame is dropped.
      if (a.channels == 0) a.channels = header_.audio_channels;
      if (a.sample_rate == 0) a.sample_rate = header_.audio_samplesrate;
      if (a.channels == 0 || a.sample_rate == 0) {
        c.frame.Clear();
        return DIZA_E_ARGUMENT;
      }
      if (c.codec == DIZA_CODEC_AAC) {
        if (c.frame.size() < kAdts) {
          c.frame.Clear();
          return DIZA_E_DATA;
        }
        // Overwrites the seven bytes set aside in PacketStep; the size passed includes them, 207
        // for a payload of 200.
        DIZAAddADTSHeader(c.frame.data(), c.frame.size(), a.sample_rate, a.channels);
      }
      if (a.bits_per_sample == 0) a.bits_per_sample = header_.audio_bits_per_sample;
      if (a.bit_rate == 0) a.bit_rate = header_.audio_bitrate;
      break;
    }
    default:
      break;
  }
  c.ready = true;
  return DIZA_OK;
}

// Lends out the ready frame without copying. Clearing ready makes a second call return
// DIZA_E_NO_FRAME, and handed_out_ tells ReleaseOutput which buffer to clear later.
int32_t DIZARTPDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  Collector* c = Ready();
  if (c == nullptr) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  if (output_type_ & DIZA_OUT_ENCAPSULATED) {
    packet->data = container_.data();
    // The packet that opened the next frame is left out of the length, and its size is given
    // separately as trailing bytes.
    packet->length = container_.size() - container_trailing_;
    packet->elementary = c->frame.data();
    packet->elementary_length = c->frame.size();
    packet->trailing_bytes = container_trailing_;
  } else {
    packet->data = c->frame.data();
    packet->length = c->frame.size();
  }
  packet->codec = c->codec;
  packet->container_time = c->timestamp;
  packet->stream_id = c->ssrc;
  packet->encryption_type = c->encryption;
  packet->described = c->described ? 1 : 0;
  packet->basic = c->basic;
  if (lean_typing_) packet->basic.flags |= 4;
  packet->stream = c->desc;
  if (c == &classes_[kVideo]) {
    // Video time stamps run at 90 kHz, so 180000 becomes 2000 ms.
    packet->time_stamp = c->timestamp / 90;
    packet->stream.video.frame_number = frame_counter_++;
    if (c->encryption != 0) packet->stream.video.frame_kind = saved_kind_;
    packet->block_header = c->groups.block_header();
    packet->discontinuity = discontinuity_ ? 1 : 0;
    // The restart is announced on one video frame only.
    discontinuity_ = false;
  } else if (c == &classes_[kAudio]) {
    const uint32_t clock = DIZAGetAudioClockRate(c->codec, c->desc.audio.sample_rate);
    // The clock is used as ticks per millisecond. Without one, 8 is assumed: a stamp of 16000
    // gives 2000 ms.
    packet->time_stamp = c->timestamp / (clock != 0 ? clock : 8);
  } else {
    packet->time_stamp = c->timestamp / 90;
    // Without a private description the block's own type tells the handle.
    if (packet->stream.priv.private_type == 0 && c->frame.size() >= 2) {
      packet->stream.priv.private_type = Get16(c->frame.data());
    }
  }
  c->ready = false;
  handed_out_ = c;
  return DIZA_OK;
}

// Both cores live in memory held here, so their pointers are cleared together with it. Clearing
// header_taken_ makes the next input begin with a media header again.
int32_t DIZARTPDemux::DestoryHandle() {
  core_ = nullptr;
  core_memory_.reset();
  for (Collector& c : classes_) {
    c.frame.Free();
    c.active = c.ready = c.drop_until_marker = c.has_slice = false;
  }
  handed_out_ = nullptr;
  has_pending_ = false;
  packet_.Free();
  container_.Free();
  container_trailing_ = 0;
  probe_core_ = nullptr;
  probe_memory_.reset();
  probe_packet_.Free();
  probe_frame_.Free();
  probe_header_seen_ = false;
  probe_after_marker_ = true;
  for (DIZAProbeClock& clock : clocks_) clock = DIZAProbeClock{};
  header_taken_ = false;
  audio_header_checked_ = false;
  return DIZA_OK;
}

// Mode 2 drops frames, the waiting packet and container bytes, but keeps the core and the media
// header, so input can go on without a new header.
int32_t DIZARTPDemux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
    case 1:
      return DIZA_OK;
    case 2:
      for (Collector& c : classes_) {
        c.frame.Clear();
        c.active = c.ready = c.drop_until_marker = c.has_slice = false;
        c.codec = c.timestamp = c.ssrc = 0;
      }
      handed_out_ = nullptr;
      has_pending_ = false;
      container_.Clear();
      container_trailing_ = 0;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

// Describes one packet for each call without touching the frames being collected. Bytes that were
// not used are counted in input->remain and have to be presented again.
int32_t DIZARTPDemux::FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* info) {
  if (input == nullptr || info == nullptr || input->data == nullptr) return DIZA_E_ARGUMENT;
  const uint8_t* data = input->data;
  const uint32_t length = input->length;
  input->remain = length;
  uint32_t at = 0;
  if (!probe_header_seen_) {
    // The probe's first block: the media header is skipped; the stream
    // table comes from it unless the input has taken one already.
    if (header_taken_) {
      // ReadHeader would replace what the input has read and since corrected from the audio
      // stream, so both values are put back. A block without a header is then probed from its
      // first byte.
      VEK_MEDIAINFO kept = header_;
      const bool lean = lean_typing_;
      if (ReadHeader(data, length, &at) != DIZA_OK) at = 0;
      header_ = kept;
      lean_typing_ = lean;
    } else {
      const int32_t r = ReadHeader(data, length, &at);
      if (r != DIZA_OK) return DIZA_E_STREAM_HEADER;
    }
    probe_header_seen_ = true;
  }
  if (probe_core_ == nullptr) {
    const int32_t r = CreateCore(&probe_memory_, &probe_core_);
    if (r != DIZA_OK) return r;
  }
  input->remain = length - at;
  // The fixed RTP header alone takes 12 bytes. The test also covers the 4-byte read of the record
  // length below.
  if (length - at < 12) return DIZA_E_NEED_DATA;
  uint32_t take = length - at;
  uint32_t skip = 0;
  if (!one_packet_) {
    uint32_t size;
    memcpy(&size, data + at, 4);
    if (size > take - 4) return DIZA_E_NEED_DATA;
    take = 4 + size;
    skip = 4;
  }
  *info = _DIZA_OUTPUT_INFO_{};
  probe_packet_.Clear();
  if (!probe_packet_.Append(data + at, take)) return DIZA_E_MEMORY;
  RTP_DEMUX_PROCESS io{};
  io.data = probe_packet_.data();
  io.length = take;
  if (RTPDemux_Process(&io, probe_core_) < 0) return DIZA_OK;  // an empty record
  input->remain = length - at - take;
  // Points into the caller's block, past the record length, so it is valid only as long as that
  // block.
  info->packet = data + at + skip;
  info->packet_length = take - skip;
  if (io.output != nullptr) DescribeProbe(*io.output, info);
  return DIZA_OK;
}

void DIZARTPDemux::DescribeProbe(const RTP_DEMUX_OUTPUT& out, _DIZA_OUTPUT_INFO_* info) {
  const qv::demux::RtpMediaClass media = qv::demux::RtpClassOf(out.codec);
  // A packet begins a frame when the one before it had the marker; the flag starts out true for
  // the first packet.
  const bool frame_start = probe_after_marker_;
  probe_after_marker_ = out.marker != 0;
  info->frame_boundary = out.marker;
  info->encryption_kind = DIZAEncryptionKind(out.encrypt_type);
  if (out.mfi_info != nullptr && out.mfi_info->present) {
    info->block_header = out.mfi_info->count;
  }
  DIZA_BASIC_DESC basic{};
  if (out.system_info != nullptr) memcpy(&basic, out.system_info, sizeof(basic));
  DIZA_STREAM_DESC desc{};
  if (out.stream_info != nullptr) memcpy(desc.words, out.stream_info->words, sizeof(desc.words));
  if (basic.packaging_type == 0x82) info->packaging_type = 0x82;
  const uint32_t codec = DIZACodecFromRtpName(out.codec, header_.audio_format);
  switch (media) {
    case qv::demux::RtpMediaClass::kVideo: {
      // Only the first packet of a frame fills the probe buffer. The frame's later packets are
      // typed from the same bytes.
      if (frame_start) {
        probe_frame_.Clear();
        if (probe_frame_.Reserve(kProbeBytes)) {
          CappedSink sink(&probe_frame_);
          bool slice = false;
          qv::demux::AppendRtpVideoPayload(out, &sink, &slice);
        }
      }
      // Stays 0 when the probe cannot tell the type.
      uint32_t type = 0;
      _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_CODEC_INFO probe{};
      if (out.encrypt_type == 0) {
        if (_RAW_DATA_DEMUX_NAMESPACE_::GetVideoCodecInfoFast(
                codec, probe_frame_.data(), probe_frame_.size(), &probe) == VIDEO_PROBE_OK) {
          type = probe.frame_type;
        }
      } else {
        // Encrypted bytes cannot be probed, so the type comes from the kind given in the stream
        // description.
        type = GetVideoTypeFormSys(codec, desc.video.frame_kind);
      }
      if (type == DIZA_FRAME_P && ((basic.flags & 4) != 0 || lean_typing_)) {
        DIZACheckLeanFrameType(probe_frame_.data(), probe_frame_.size(), &type);
      }
      DIZAProbeVideo(codec, type, desc.video, probe.width, probe.height, info);
      info->stream_id = out.ssrc;
      info->frame_rate = desc.video.frame_rate;
      info->flags = basic.flags;
      info->time_stamp = out.timestamp / 90;
      // Two clocks are kept, one for kProbeSsrc and one for other sources, so that two video
      // streams do not disturb each other's time.
      DIZAProbeClock& clock = clocks_[out.ssrc == kProbeSsrc ? 0 : 1];
      clock.Step(type == DIZA_FRAME_I && out.system_info != nullptr, basic,
                 info->time_stamp, DIZA_SYSTEM_RTP);
      if (clock.valid) info->absolute_time = clock.time;
      break;
    }
    case qv::demux::RtpMediaClass::kAudio: {
      const DIZA_AUDIO_DESC& a = desc.audio;
      // As in FinishFrame, zeros in the packet's description fall back on the media header, but
      // nothing is refused when both are 0.
      const uint32_t rate = a.sample_rate != 0 ? a.sample_rate : header_.audio_samplesrate;
      info->codec = codec;
      info->channels = static_cast<uint16_t>(a.channels != 0 ? a.channels : header_.audio_channels);
      info->bits_per_sample = static_cast<uint16_t>(
          a.bits_per_sample != 0 ? a.bits_per_sample : header_.audio_bits_per_sample);
      info->sample_rate = rate;
      info->bit_rate = a.bit_rate != 0 ? a.bit_rate : header_.audio_bitrate;
      const uint32_t clock = DIZAGetAudioClockRate(codec, rate);
      info->audio_time_stamp = out.timestamp / (clock != 0 ? clock : 8);
      info->audio_stream_id = out.ssrc;
      break;
    }
    case qv::demux::RtpMediaClass::kPrivate:
      info->codec = DIZA_CODEC_PRIVATE;
      info->private_type = desc.priv.private_type;
      // The first two payload bytes serve as the type when the description has none, as in
      // OutputData.
      if (info->private_type == 0 && out.payload_length >= 2) {
        info->private_type = Get16(out.payload);
      }
      info->private_word = desc.priv.words[0];
      info->private_time_stamp = out.timestamp / 90;
      break;
    default:
      break;
  }
}
