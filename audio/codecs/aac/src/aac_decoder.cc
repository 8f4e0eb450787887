// The AAC-LC decode call: stream format detection, ADTS and ADIF headers,
// program config, data-stream and fill elements, and per raw data block the
// element loop that drives the channel decoding and the filter bank.
#include <cstddef>
#include <cstring>
#include <new>

#include "aac_decoder_state.h"
#include "aac_element.h"
#include "aac_filterbank.h"
#include "aac_tables.h"
#include "audio_codec_util.h"
#include "bit_reader.h"
#include "vek_aac.h"

namespace qv::aac {
namespace {

// Indexed by channel_config. Entry 0 is -1, which makes VEK_AACDEC_Decode count the channels
// itself through MapChannelsImplicitly; value 7 stands for eight channels, not seven.
constexpr int kAdtsChannels[8] = {-1, 1, 2, 3, 4, 5, 6, 8};

// Reads one header into a local record and touches the decoder state only after every check has
// passed, so a refused header leaves the previous stream values standing. Needs at least 56 bits,
// the length of a header without CRC; a header cut off inside its CRC is caught by the Overrun
// test.
int32_t UnpackAdtsHeader(DecoderState* s, BitReader& br) {
  WorkRecord* w = s->work;
  AdtsHeader h{};
  if (br.BitsLeft() < 56) return kErrNeedData;
  if (br.Get(12) != 0xFFF) return kErrAdtsHeader;
  h.id = br.Get(1);
  h.layer = br.Get(2);
  h.protection_absent = br.Get(1);
  h.profile = br.Get(2);
  h.sf_index = br.Get(4);
  h.private_bit = br.Get(1);
  h.channel_config = br.Get(3);
  h.original_copy = br.Get(1);
  h.home = br.Get(1);
  h.copyright_id_bit = br.Get(1);
  h.copyright_id_start = br.Get(1);
  h.frame_length = static_cast<int32_t>(br.Get(13));
  h.buffer_fullness = static_cast<int32_t>(br.Get(11));
  h.raw_blocks = static_cast<uint8_t>(br.Get(2) + 1);
  // The 16 CRC bits are there only when protection_absent is 0 and make the header 72 bits long
  // instead of 56.
  if (!h.protection_absent) h.crc = static_cast<int32_t>(br.Get(16));
  br.ByteAlign();
  if (br.Overrun()) return kErrNeedData;
  // ADTS stores the object type minus one, so profile 1 is LC. sf_index has four bits and can
  // exceed the rate table, so it must be checked before it indexes kSampleRates below.
  if (h.layer != 0 || h.profile != 1 || h.sf_index >= kNumSampleRates) return kErrAdtsHeader;
  w->adts = h;
  w->sf_index = h.sf_index;
  s->prev_element_id = s->element_id = s->instance_tag = -1;
  s->bit_rate = 0;
  // Once channels were counted from a block, that count holds for all later headers of the
  // instance, and their channel_config is no longer looked at.
  if (w->implicit_done) {
    s->channels = w->mapped_channels;
  } else {
    s->channels = kAdtsChannels[h.channel_config];
    w->mapped_channels = s->channels;
  }
  s->sample_rate = kSampleRates[h.sf_index];
  s->profile = 1;
  // Counted down by VEK_AACDEC_Decode, one per call: a frame holding three blocks takes three
  // calls, and only the first of them reads a header.
  s->blocks_left = h.raw_blocks;
  return kOk;
}

// All counts come before the lists they size, so the fields must be read in exactly this order.
// Each count is limited by its own bit width to the size of its array, which is why the loops need
// no range check.
int32_t DecodeProgramConfig(BitReader& br, ProgramConfig* p) {
  p->instance_tag = br.Get(4);
  p->object_type = br.Get(2);
  p->sf_index = br.Get(4);
  p->num_front = br.Get(4);
  p->num_side = br.Get(4);
  p->num_back = br.Get(4);
  p->num_lfe = br.Get(2);
  p->num_assoc = br.Get(3);
  p->num_cc = br.Get(4);
  // Bit 4 records that the mixdown field was present, so element number 0 is stored as 0x10 and
  // differs from 0, which means absent.
  p->mono_mixdown = br.GetBit() ? static_cast<uint8_t>(0x10 | br.Get(4)) : 0;
  p->stereo_mixdown = br.GetBit() ? static_cast<uint8_t>(0x10 | br.Get(4)) : 0;
  p->matrix_mixdown = br.GetBit() ? static_cast<uint8_t>(0x10 | br.Get(3)) : 0;
  for (int i = 0; i < p->num_front; ++i) p->front[i] = br.Get(5);
  for (int i = 0; i < p->num_side; ++i) p->side[i] = br.Get(5);
  for (int i = 0; i < p->num_back; ++i) p->back[i] = br.Get(5);
  // LFE, data and mixdown entries differ from the others: an LFE or data entry is a bare 4-bit
  // tag, while front, side, back and coupling entries carry a flag above the tag.
  for (int i = 0; i < p->num_lfe; ++i) p->lfe[i] = br.Get(4);
  for (int i = 0; i < p->num_assoc; ++i) p->assoc[i] = br.Get(4);
  for (int i = 0; i < p->num_cc; ++i) p->cc[i] = br.Get(5);
  // The comment length starts on a byte boundary, so the alignment has to come before the length
  // is read.
  br.ByteAlign();
  br.Skip(8 * static_cast<int>(br.Get(8)));  // comment
  return br.Overrun() ? kErrNeedData : kOk;
}

// Reads the magic, the header fields and every program config, then derives channel count and
// sample rate from them. The reader is left at the first raw data block, which the same decode
// call goes on to read.
int32_t UnpackAdifHeader(DecoderState* s, BitReader& br) {
  WorkRecord* w = s->work;
  static constexpr char kMagic[4] = {'A', 'D', 'I', 'F'};
  for (char c : kMagic) {
    if (br.Get(8) != static_cast<uint8_t>(c)) return kErrAdifHeader;
  }
  AdifHeader& h = w->adif;
  h.copyright_id_present = br.Get(1);
  if (h.copyright_id_present) {
    for (uint8_t& b : h.copyright_id) b = br.Get(8);
  }
  h.original_copy = br.Get(1);
  h.home = br.Get(1);
  h.bitstream_type = br.Get(1);
  h.bitrate = static_cast<int32_t>(br.Get(23));
  // Gives 1 to 16, which is the size of the pce array.
  h.num_pce = static_cast<uint8_t>(br.Get(4) + 1);
  int channels = 0;
  for (int i = 0; i < h.num_pce; ++i) {
    if (h.bitstream_type == 0) h.buffer_fullness = static_cast<int32_t>(br.Get(20));
    ProgramConfig* p = &w->pce[i];
    const int32_t r = DecodeProgramConfig(br, p);
    if (r != kOk) return r;
    // A program that is not LC, or that has coupling channels, sets the count to -1 for good.
    // Parsing still goes on, so that a header cut short is reported as missing data and not as a
    // bad header.
    if (p->object_type != 1 || p->num_cc != 0) {
      channels = -1;
    } else if (channels >= 0) {
      // Each element counts once, and once more if bit 4 marks it as a pair: front entries 0x00
      // and 0x11 give 2 + 1 = 3 channels.
      channels += p->num_front + p->num_side + p->num_back + p->num_lfe;
      for (int k = 0; k < p->num_front; ++k) channels += (p->front[k] >> 4) & 1;
      for (int k = 0; k < p->num_side; ++k) channels += (p->side[k] >> 4) & 1;
      for (int k = 0; k < p->num_back; ++k) channels += (p->back[k] >> 4) & 1;
    }
    // Only one sf_index is kept for the stream, so all programs have to agree on it.
    if (p->sf_index != w->pce[0].sf_index) return kErrAdifHeader;
  }
  br.ByteAlign();
  if (br.Overrun()) return kErrNeedData;
  if (channels < 0 || w->pce[0].sf_index >= kNumSampleRates) return kErrAdifHeader;
  w->sf_index = w->pce[0].sf_index;
  s->prev_element_id = s->element_id = s->instance_tag = -1;
  s->bit_rate = 0;
  s->channels = channels;
  w->mapped_channels = channels;
  s->sample_rate = kSampleRates[w->sf_index];
  s->profile = w->pce[0].object_type;
  return kOk;
}

// Reads an element id and everything of the element before its channel streams.
int32_t DecodeNextElement(DecoderState* s, BitReader& br, const BandLayout& layout) {
  WorkRecord* w = s->work;
  if (w == nullptr) return kErrElement;
  s->prev_element_id = s->element_id;
  s->element_id = static_cast<int32_t>(br.Get(3));
  w->element.common_window = 0;
  int32_t r = kOk;
  switch (s->element_id) {
    case kSce:
    case kLfe:
      s->instance_tag = static_cast<int32_t>(br.Get(4));
      break;
    case kCpe:
      s->instance_tag = static_cast<int32_t>(br.Get(4));
      r = ParsePairHeader(br, layout, &w->element);
      break;
    case kCce:
      break;  // coupling is not supported; what follows is read as the next element
    case kDse: {
      s->instance_tag = static_cast<int32_t>(br.Get(4));
      const bool align = br.GetBit();
      int count = static_cast<int>(br.Get(8));
      // 255 is an escape that adds a second byte, so the largest count is 255 + 255 = 510, the
      // size of data_stream.
      if (count == 255) count += static_cast<int>(br.Get(8));
      if (align) br.ByteAlign();
      for (int i = 0; i < count; ++i) w->data_stream[i] = static_cast<uint8_t>(br.Get(8));
      w->data_stream_count = count;
      break;
    }
    case kPce:
      // Replaces the first stored config but leaves the channel count and sample rate in use
      // unchanged.
      r = DecodeProgramConfig(br, &w->pce[0]);
      break;
    case kFil: {
      int count = static_cast<int>(br.Get(4));
      // 15 is an escape: the next byte is added and one taken off, so a byte of 255 gives 15 + 255
      // - 1 = 269, the size of the fill array.
      if (count == 15) count += static_cast<int>(br.Get(8)) - 1;
      for (int i = 0; i < count; ++i) w->fill[i] = static_cast<uint8_t>(br.Get(8));
      w->fill_count = count;
      // Points into the work record, so the bytes last only until the next fill element overwrites
      // them.
      s->fill_data = w->fill;
      s->fill_count = count;
      s->fill_ext_type = 0;
      s->instance_tag = -1;
      break;
    }
    default:
      break;
  }
  if (r != kOk) return r;
  // One test after the switch covers all reads above, including the byte loops.
  return br.Overrun() ? kErrNeedData : kOk;
}

// Counts the channels of the first raw data block on a copy of the reader.
int32_t MapChannelsImplicitly(DecoderState* s, BitReader br) {
  WorkRecord* w = s->work;
  const BandLayout layout = LcBandLayout(w->sf_index);
  int total = 0;
  for (;;) {
    int32_t r = DecodeNextElement(s, br, layout);
    if (r != kOk) return r;
    if (s->element_id == kEnd) break;
    const int n = ElementChannels(s->element_id);
    if (n > 0) {
      // Elements carry no length, so their streams must be parsed to find the next one. With
      // reconstruct false nothing is dequantised and the noise seed is not advanced before the
      // real decoding pass.
      r = DecodeElementChannels(br, layout, n, false, &w->element, &w->noise_seed);
      if (r != kOk) return r;
    }
    total += n;
    if (total > 64) break;  // far beyond anything we can output
  }
  if (total == 0) return kErrNoChannels;
  s->channels = total;
  w->mapped_channels = total;
  // Set only after a whole block was counted. A total above two is stored as well and then refused
  // by VEK_AACDEC_Decode.
  w->implicit_done = 1;
  return kOk;
}

// One raw data block into out; the caller allows one or two channels.
int32_t DecodeRawBlock(DecoderState* s, BitReader& br, uint8_t* out) {
  WorkRecord* w = s->work;
  const BandLayout layout = LcBandLayout(w->sf_index);
  s->tns_used = 0;
  s->pns_used = 0;
  s->tools_used = 0;
  // Samples are collected here and copied to out only after the end element, so an error inside
  // the element loop leaves the caller's buffer unwritten.
  int16_t pcm[2][kMaxLines];
  int base = 0;
  for (;;) {
    int32_t r = DecodeNextElement(s, br, layout);
    if (r != kOk) return r;
    if (s->element_id == kEnd) break;
    const int n = ElementChannels(s->element_id);
    if (n == 0) continue;
    // An element with more channels than the stream declares would write
    // past the caller's output: the block is refused.
    if (base + n > 2 || base + n > s->channels) return kErrChannels;
    ElementWork* e = &w->element;
    r = DecodeElementChannels(br, layout, n, true, e, &w->noise_seed);
    if (r != kOk) return r;
    // With a common window both channels use ics[0]; otherwise each has its own.
    const bool common = n == 2 && e->common_window;
    if (e->ics[0].short_windows()) s->tools_used |= kToolShortWindows;
    if (common && (e->ms_mask_present == 1 || e->ms_mask_present == 2)) {
      s->tools_used |= kToolMidSide;
    }
    if (n == 2 && e->ch[1].intensity_used) s->tools_used |= kToolIntensity;
    for (int c = 0; c < n; ++c) {
      s->tns_used |= e->ch[c].tns.present;
      s->pns_used |= e->ch[c].noise_used;
      // The synthesis state is chosen by output channel, base + c, and not by position in the
      // element, so two single-channel elements do not share one.
      SynthesizeChannel(e->ics[common ? 0 : c], e->ch[c].guard_bits, e->coef[c],
                        &w->synth[base + c], pcm[base + c]);
    }
    base += n;
  }
  // Channels the block did not carry play silence rather than stale memory.
  for (int c = base; c < s->channels; ++c) std::memset(pcm[c], 0, sizeof pcm[c]);
  if (s->channels == 1) {
    std::memcpy(out, pcm[0], sizeof pcm[0]);
  } else {
    // The first channel goes into the low half and the second into the high half. The casts to
    // uint16_t stop a negative first sample from spreading its sign into the second: 1 and -1 give
    // 0xFFFF0001.
    for (int i = 0; i < kMaxLines; ++i) {
      // Native 16-bit samples; out may be unaligned.
      const uint32_t frame = static_cast<uint16_t>(pcm[0][i]) |
                             static_cast<uint32_t>(static_cast<uint16_t>(pcm[1][i])) << 16;
      std::memcpy(out + 4 * static_cast<size_t>(i), &frame, sizeof frame);
    }
  }
  // A raw data block ends on a byte boundary; without this step the byte count the caller derives
  // from BitsUsed would fall short.
  br.ByteAlign();
  return br.Overrun() ? kErrNeedData : kOk;
}

}  // namespace
}  // namespace qv::aac

using namespace qv::aac;

extern "C" {

int32_t VEK_AACDEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem) {
  if (param == nullptr || mem == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  mem->base = nullptr;
  mem->size = AACDEC_MEM_SIZE;
  mem->alignment = AACDEC_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AACDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem, void** handle) {
  if (param == nullptr || mem == nullptr || handle == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  if (mem->base == nullptr) return AUDIOCODEC_E_NO_MEMORY;
  // The instance must fit and its fields must be reachable without faults
  // whatever the caller claims; a short or misaligned block is refused.
  if (mem->size < sizeof(Instance) || !qv::acodec::IsAligned(mem->base, alignof(Instance))) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  // The zeros matter: format 0 is kFormatUnknown and blocks_left 0 asks for a header, so the first
  // decode call detects the stream type.
  std::memset(mem->base, 0, mem->size);
  Instance* inst = new (mem->base) Instance();
  // Points into the same block, so an instance must not be copied or moved to another address.
  inst->state.work = &inst->work;
  *handle = inst;
  return AUDIOCODEC_S_OK;
}

int32_t VEK_AACDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (proc == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  // Cleared before the other checks, so every later error return reports no bytes consumed and
  // none produced.
  proc->proc_data_size = 0;
  proc->out_data_size = 0;
  if (handle == nullptr) return AUDIOCODEC_E_NULL_HANDLE;
  if (proc->in_buf == nullptr || proc->out_buf == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  DecoderState* s = &static_cast<Instance*>(handle)->state;
  if (s->work == nullptr) return kErrNoWorkRecord;
  const uint8_t* in = proc->in_buf;
  uint32_t size = proc->in_data_size;
  uint32_t skipped = 0;
  BitReader br(in, size);

  // Runs until a format is settled, then never again for this instance. Four bytes are needed to
  // tell the ADIF magic from anything else.
  if (s->format == kFormatUnknown) {
    if (size < 4) return kErrNeedData;
    if (std::memcmp(in, "ADIF", 4) == 0) {
      s->format = kFormatAdif;
      const int32_t r = UnpackAdifHeader(s, br);
      if (r != kOk) return r;
    } else {
      s->format = kFormatAdts;
    }
  }
  // While blocks of the current ADTS frame remain, the input must start directly at the next
  // block, and no sync search is made.
  if (s->format == kFormatAdts && s->blocks_left <= 0) {
    // The search takes a signed length, so a larger size is capped instead of turning negative.
    const int32_t off =
        AACFindSyncWord(in, static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
    if (off < 0) return kErrNeedData;
    skipped = static_cast<uint32_t>(off);
    br.Reset(in + skipped, size - skipped);
    int32_t r = UnpackAdtsHeader(s, br);
    if (r != kOk) return r;
    if (s->channels == -1) {
      r = MapChannelsImplicitly(s, br);
      if (r != kOk) return r;
    }
  }
  // Taken off before decoding, so a block that fails is still used up, and after the last one the
  // next call searches for a sync word.
  if (s->format == kFormatAdts) --s->blocks_left;
  if (s->channels != 1 && s->channels != 2) return kErrChannels;

  const int32_t r = DecodeRawBlock(s, br, proc->out_buf);
  if (r != kOk) return r;
  ++s->frame_count;
  // With 3 skipped bytes, a 7-byte header and a 200-byte block this is 3 + 207 = 210.
  proc->proc_data_size = skipped + static_cast<uint32_t>(br.BitsUsed() / 8);
  proc->out_data_size = static_cast<uint32_t>(s->channels) * 2048;
  proc->channels = static_cast<uint32_t>(s->channels);
  proc->sample_rate = static_cast<uint32_t>(s->sample_rate);
  proc->profile = static_cast<uint32_t>(s->profile);
  return AUDIOCODEC_S_OK;
}

// Compares the 12 sync bits only, so a hit can also lie inside payload; UnpackAdtsHeader tests the
// remaining fields. A length of 0 or 1 gives -1.
int32_t AACFindSyncWord(const uint8_t* data, int32_t length) {
  if (data == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  for (int32_t i = 0; i + 1 < length; ++i) {
    if (data[i] == 0xFF && data[i + 1] >= 0xF0) return i;
  }
  return -1;
}

void AACGetLastFrameInfo(void* handle, int32_t* info) {
  if (info == nullptr) return;
  if (handle == nullptr) {
    info[0] = info[1] = info[2] = 0;
    return;
  }
  const DecoderState* s = &static_cast<Instance*>(handle)->state;
  info[0] = s->channels;
  info[1] = s->sample_rate;
  info[2] = s->profile;
}

// Accepts a bit offset of 0 to 7 into the first byte. On failure the decoder state and the three
// caller variables stay as they were.
int32_t ParseADTSHeader(void* state, const uint8_t** data, int32_t* bit_offset,
                        int32_t* bits_available) {
  DecoderState* s = static_cast<DecoderState*>(state);
  if (s == nullptr || s->work == nullptr) return kErrNoWorkRecord;
  if (data == nullptr || *data == nullptr || bit_offset == nullptr || bits_available == nullptr ||
      *bit_offset < 0 || *bit_offset > 7 || *bits_available < 0) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  // In 64 bits: the caller's count may be anything up to INT32_MAX.
  const int64_t bytes = (int64_t{*bits_available} + *bit_offset + 7) / 8;
  // The reader works on whole bytes, so the count is rounded up: 56 bits from offset 3 need (56 +
  // 3 + 7) / 8 = 8 bytes.
  BitReader br(*data, static_cast<size_t>(bytes));
  br.Skip(*bit_offset);
  const DecoderState saved = *s;
  const int32_t r = UnpackAdtsHeader(s, br);
  if (r != kOk) {
    *s = saved;
    return r;
  }
  // The skipped offset was not part of the caller's count, so it is taken out here. A header
  // without CRC read from offset 0 uses 56 bits and moves the pointer by 7 bytes.
  const int64_t used = br.BitsUsed() - *bit_offset;
  *bits_available -= static_cast<int32_t>(used);
  const int64_t pos = br.BitsUsed();
  *data += pos / 8;
  *bit_offset = static_cast<int32_t>(pos % 8);
  return kOk;
}

// A nonzero copy_last keeps the current channel count. Channels and profile are stored before the
// rate is looked up, so they change even when the call returns an error.
int32_t VEKAACCODEC_SetRawBlockParams(void* state, int32_t copy_last, int32_t channels,
                                      int32_t sample_rate, int32_t profile) {
  DecoderState* s = static_cast<DecoderState*>(state);
  if (s == nullptr || s->work == nullptr) return kErrNoWorkRecord;
  if (!copy_last) s->channels = channels;
  s->profile = profile;
  const int index = SampleRateIndex(sample_rate);
  if (index < 0) return kErrSampleRate;
  s->work->sf_index = index;
  s->sample_rate = sample_rate;
  return profile == 1 ? kOk : kErrRawParams;
}

uint32_t VEK_AACCODEC_GetVersion(void) { return 0x0800242Fu; }

}  // extern "C"
