/*
 * Keeps an RTP packet as wire bytes in buffer_ next to its parsed header fields, and the setters
 * change both so that they agree. The bytes run in the order fixed header, CSRCs, extension block,
 * payload, padding, with payload_offset_, payload_size_ and padding_size_ marking the borders.
 * parse fills the fields from received bytes. Building goes through the header setters,
 * allocate_extension and the payload, with padding set last. Extensions are recorded in
 * extension_entries_ as offsets into buffer_, and one can still be added in front of an existing
 * payload, which is then moved back.
 */
#include "libqvrtc/src/rtp_rtcp/rtp_packet_base.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"
#include "qvutils/check.h"

namespace qvrtc {
namespace {

constexpr char kFile[] = "libqvrtc/src/rtp_rtcp/rtp_packet_base";

// Bits of byte 0 and byte 1 of the fixed header.
constexpr uint8_t kVersionBits = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kMarkerBit = 0x80;

}  // namespace

RtpPacketBase::RtpPacketBase() {
  extensions_.RegisterByType(3, kRtpExtensionAbsoluteSendTime);
  extensions_.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
  extensions_.RegisterByType(2, kRtpExtensionAudioLevel);
  extensions_.RegisterByType(4, kRtpExtensionVideoRotation);
  // clear leaves extensions_ alone, so the registered ids outlive it and also a failed parse.
  clear();
}

void RtpPacketBase::clear() {
  marker_ = 0;
  extension_ = 0;
  padding_ = 0;
  csrc_num_ = 0;
  payload_type_ = 0;
  padding_size_ = 0;
  sequence_number_ = 0;
  timestamp_ = 0;
  ssrc_ = 0;
  payload_offset_ = kFixedHeaderSize;
  payload_size_ = 0;
  extensions_size_ = 0;
  extension_entries_.clear();
  memset(buffer_, 0, sizeof(buffer_));
  // The version, 2, sits in the top two bits, where ParseBuffer demands it.
  buffer_[0] = kVersionBits;
}

// ParseBuffer may refuse after it has set some of the fields, so clear wipes them and a failed
// parse leaves an empty packet.
bool RtpPacketBase::parse(const uint8_t* data, size_t len) {
  if (len > kDefaultPacketSize || !ParseBuffer(data, len)) {
    clear();
    return false;
  }
  // The source may be this packet's own buffer.
  memmove(buffer_, data, len);
  // The borders found must add up to exactly the received length, padding and extension block
  // included.
  QV_CHECK_TEXT(Len() == len, "Len() == buffer_size", kFile);
  return true;
}

// Reads fields from data without touching buffer_, which parse fills afterwards. Lengths are
// checked before the bytes they cover are used.
bool RtpPacketBase::ParseBuffer(const uint8_t* data, size_t len) {
  if (data == nullptr || len < kFixedHeaderSize) return false;
  if ((data[0] >> 6) != 2) return false;

  padding_ = (data[0] & kPaddingBit) ? 1 : 0;
  extension_ = (data[0] & kExtensionBit) ? 1 : 0;
  csrc_num_ = data[0] & 0x0F;
  marker_ = (data[1] & kMarkerBit) ? 1 : 0;
  payload_type_ = data[1] & 0x7F;
  sequence_number_ = ByteReader<uint16_t>::ReadBigEndian(data + 2);
  timestamp_ = ByteReader<uint32_t>::ReadBigEndian(data + 4);
  ssrc_ = ByteReader<uint32_t>::ReadBigEndian(data + 8);

  // A CSRC takes four bytes, so a first byte of 0x82, with a count of 2, puts the next part at
  // offset 20.
  payload_offset_ = kFixedHeaderSize + 4 * csrc_num_;
  if (len < payload_offset_) return false;

  if (padding_) {
    // The last byte of the packet gives the padding length and counts itself, so 0 contradicts the
    // padding bit.
    padding_size_ = data[len - 1];
    if (padding_size_ == 0) return false;
  } else {
    padding_size_ = 0;
  }

  extensions_size_ = 0;
  extension_entries_.clear();
  if (extension_) {
    const size_t block_start = payload_offset_;
    if (len < block_start + 4) return false;
    const uint16_t profile = ByteReader<uint16_t>::ReadBigEndian(data + block_start);
    // The length field counts 32-bit words without the four-byte block header: a value of 2 means
    // 8 bytes of elements, and the payload starts 12 bytes behind block_start.
    const size_t capacity = size_t{ByteReader<uint16_t>::ReadBigEndian(data + block_start + 2)} * 4;
    if (len < block_start + 4 + capacity) return false;
    // Blocks of other profiles are stepped over without entries.
    if (profile == kOneByteExtensionProfileId || profile == kTwoByteExtensionProfileId) {
      ParseExtensionBlock(data, block_start, profile, capacity);
    }
    payload_offset_ += 4 + capacity;
  }

  // The padding length comes from the wire and could reach back into the headers. This test also
  // keeps the subtraction below from wrapping; an empty payload is accepted.
  if (len < payload_offset_ + padding_size_) return false;
  payload_size_ = len - payload_offset_ - padding_size_;
  return true;
}

// Walks the elements of a one- or two-byte block whose `capacity` bytes are
// known to lie inside `data`. A malformed element ends the walk; what was found
// before it stays.
void RtpPacketBase::ParseExtensionBlock(const uint8_t* data, size_t block_start, uint16_t profile,
                                        size_t capacity) {
  const bool one_byte = profile == kOneByteExtensionProfileId;
  const size_t header_size = one_byte ? 1 : 2;
  const size_t elements = block_start + 4;
  // extensions_size_ is the cursor of the walk and must be 0 on entry, which ParseBuffer sees to.
  // It ends up behind the last accepted element and any padding passed over, and
  // AllocateRawExtension appends there.
  while (extensions_size_ + header_size < capacity) {
    const uint8_t first = data[elements + extensions_size_];
    if (first == 0) {  // padding between elements
      ++extensions_size_;
      continue;
    }
    int id;
    size_t length;
    if (one_byte) {
      id = first >> 4;
      // The low four bits hold the length minus one: 0x51 is id 5 with 2 value bytes.
      length = size_t{first & 0x0Fu} + 1;
      // 15 is reserved and ends the block; id 0 is only valid as padding.
      if (id == 15 || id == 0) break;
    } else {
      id = first;
      length = data[elements + extensions_size_ + 1];
    }
    if (extensions_size_ + header_size + length > capacity) break;
    const size_t offset = elements + extensions_size_ + header_size;
    if (offset > 0xFFFF) break;
    // A repeated id overwrites the earlier entry, so the last such element is the one
    // find_extension returns.
    ExtensionInfo& entry = FindOrCreateExtensionInfo(id);
    entry.length = static_cast<uint8_t>(length);
    entry.offset = static_cast<uint16_t>(offset);
    extensions_size_ += header_size + length;
  }
}

void RtpPacketBase::set_marker(bool marker) {
  marker_ = marker ? 1 : 0;
  buffer_[1] = marker ? (buffer_[1] | kMarkerBit) : (buffer_[1] & ~kMarkerBit);
}

void RtpPacketBase::set_payloadtype(uint8_t payload_type) {
  QV_CHECK_TEXT(payload_type < 0x7Fu, "payload_type < 0x7Fu", kFile);
  payload_type_ = payload_type;
  // The marker shares this byte with the payload type and must survive the change.
  buffer_[1] = (buffer_[1] & kMarkerBit) | payload_type;
}

void RtpPacketBase::set_seq(uint16_t seq) {
  sequence_number_ = seq;
  ByteWriter<uint16_t>::WriteBigEndian(buffer_ + 2, seq);
}

void RtpPacketBase::set_timestamp(uint32_t timestamp) {
  timestamp_ = timestamp;
  ByteWriter<uint32_t>::WriteBigEndian(buffer_ + 4, timestamp);
}

void RtpPacketBase::set_ssrc(uint32_t ssrc) {
  ssrc_ = ssrc;
  ByteWriter<uint32_t>::WriteBigEndian(buffer_ + 8, ssrc);
}

uint8_t* RtpPacketBase::set_payloadsize(size_t n) {
  // Padding lies directly behind the payload, so a resize would leave its bytes in the wrong
  // place.
  QV_CHECK(padding_size_ == 0, kFile);
  // A refused size changes nothing. An accepted one does not clear the bytes, which is what lets
  // append grow a payload and keep its content.
  if (n > kDefaultPacketSize - payload_offset_) return nullptr;
  payload_size_ = n;
  return buffer_ + payload_offset_;
}

// A size that does not fit is refused before the old payload is given up. Otherwise the caller
// must fill the n bytes, which still hold whatever the buffer held.
uint8_t* RtpPacketBase::allocate_payload(size_t n) {
  if (n > kDefaultPacketSize - payload_offset_) return nullptr;
  set_payloadsize(0);
  return set_payloadsize(n);
}

bool RtpPacketBase::set_padding(size_t n) {
  // The length has to fit the single byte at the end of the padding, hence the limit of 255.
  if (n > 255 || payload_offset_ + payload_size_ + n > kDefaultPacketSize) return false;
  padding_size_ = static_cast<uint8_t>(n);
  if (n > 0) {
    uint8_t* padding = buffer_ + payload_offset_ + payload_size_;
    // Three bytes of padding read 0, 0, 3.
    memset(padding, 0, n - 1);
    padding[n - 1] = static_cast<uint8_t>(n);
    padding_ = 1;
    buffer_[0] |= kPaddingBit;
  } else {
    padding_ = 0;
    buffer_[0] &= ~kPaddingBit;
  }
  return true;
}

// Takes the fixed header fields of src and empties everything behind the headers, so extensions,
// payload and padding have to be set after this call, not before.
void RtpPacketBase::copy_header(const RtpPacketBase& src) {
  set_marker(src.marker());
  // A received packet may carry payload type 127, which set_payloadtype
  // refuses to build; copying it is no broken contract.
  payload_type_ = src.payloadtype();
  buffer_[1] = (buffer_[1] & kMarkerBit) | payload_type_;
  set_seq(src.seq());
  set_timestamp(src.timestamp());
  set_ssrc(src.ssrc());

  extension_ = 0;
  padding_ = 0;
  buffer_[0] &= ~(kExtensionBit | kPaddingBit);
  extensions_size_ = 0;
  extension_entries_.clear();
  // This is the packet's own CSRC count, 0 in a new packet; the CSRCs of src are not taken over.
  payload_offset_ = kFixedHeaderSize + 4 * csrc_num_;
  payload_size_ = 0;
  padding_size_ = 0;
}

// This packet must have no padding when called, as allocate_payload resizes the payload. The
// padding of src is not copied.
bool RtpPacketBase::copy_payload(const RtpPacketBase& src) {
  const size_t n = src.payload_len();
  uint8_t* payload = allocate_payload(n);
  if (payload == nullptr) return false;
  if (n > 0) memmove(payload, src.buffer_ + src.payload_offset_, n);
  return true;
}

// An unregistered kind and an absent element both give an empty view. Otherwise the view points
// into buffer_, so a later parse or clear changes what it shows.
ArrayView<const uint8_t> RtpPacketBase::find_extension(RTPExtensionType type) const {
  const uint8_t id = extensions_.GetId(type);
  if (id == 0) return ArrayView<const uint8_t>();
  const ExtensionInfo* info = FindExtensionInfo(id);
  if (info == nullptr) return ArrayView<const uint8_t>();
  return MakeArrayView<const uint8_t>(buffer_ + info->offset, info->length);
}

ArrayView<uint8_t> RtpPacketBase::allocate_extension(RTPExtensionType type, size_t length) {
  const bool allow_mixed = extensions_.ExtmapAllowMixed();
  // While mixing is off, anything that would need a two-byte header is refused here, so the
  // matching check in AllocateRawExtension holds.
  if (length == 0 || length > kMaxValueSize ||
      (!allow_mixed && length > kOneByteHeaderExtensionMaxValueSize)) {
    return ArrayView<uint8_t>();
  }
  const uint8_t id = extensions_.GetId(type);
  if (id == 0 || (!allow_mixed && id > kOneByteHeaderExtensionMaxId)) return ArrayView<uint8_t>();
  return AllocateRawExtension(id, length);
}

ArrayView<uint8_t> RtpPacketBase::AllocateRawExtension(int id, size_t length) {
  QV_CHECK(id > kMinId, kFile);
  QV_CHECK(id < kMaxId, kFile);
  QV_CHECK(length >= 1, kFile);
  QV_CHECK(length < kMaxValueSize, kFile);

  // An element that is already there is reused when the size matches. Another size is refused,
  // because the elements behind it and their recorded offsets would have to move.
  if (const ExtensionInfo* info = FindExtensionInfo(id)) {
    // The caller overwrites the value in place.
    if (info->length != length) return ArrayView<uint8_t>();
    return MakeArrayView(buffer_ + info->offset, length);
  }

  const bool two_byte_header_required =
      id > kOneByteHeaderExtensionMaxId || length > kOneByteHeaderExtensionMaxValueSize;
  QV_CHECK(!two_byte_header_required || extensions_.ExtmapAllowMixed(), kFile);

  const size_t headers_end = kFixedHeaderSize + 4 * csrc_num_;
  const size_t extensions_offset = headers_end + 4;
  // A received block that yielded no elements (another profile, or a first
  // element that ends the walk) cannot be extended in its own form.
  if (extensions_size_ == 0 && payload_offset_ != headers_end) return ArrayView<uint8_t>();

  uint16_t profile = kOneByteExtensionProfileId;
  if (extensions_size_ != 0) {
    // An existing block keeps its form: the profile is read back from the wire so that the new
    // element gets the same kind of header as its neighbours.
    profile = ByteReader<uint16_t>::ReadBigEndian(buffer_ + extensions_offset - 4);
  }
  const size_t header_size = profile == kOneByteExtensionProfileId ? 1 : 2;
  const size_t new_extensions_size = extensions_size_ + header_size + length;
  // Without CSRCs, a first one-byte value needs 1 + 1 = 2 bytes, padded to 4, and the payload
  // moves from offset 12 to 20. A two-byte value added next brings the size to 5, padded to 8, and
  // the payload moves to 24.
  const size_t padded_size = (new_extensions_size + 3) & ~size_t{3};
  // Nothing has been written up to this point, so a refusal for lack of room leaves the packet
  // unchanged.
  if (extensions_offset + padded_size + payload_size_ + padding_size_ > kDefaultPacketSize) {
    return ArrayView<uint8_t>();
  }

  // The payload and padding move first, since the new element may be written where they begin; the
  // two ranges can overlap. payload_offset_ still holds the old place and is updated at the end by
  // SetExtensionLengthMaybeAddZeroPadding.
  if (payload_size_ + padding_size_ > 0) {
    memmove(buffer_ + extensions_offset + padded_size, buffer_ + payload_offset_,
            payload_size_ + padding_size_);
  }
  if (extensions_size_ == 0) {
    QV_CHECK_TEXT(payload_offset_ == (kFixedHeaderSize + (csrc_num_ * 4)),
                  "payload_offset_ == (kFixedHeaderSize + (csrc_num_ * 4))", kFile);
    extension_ = 1;
    buffer_[0] |= kExtensionBit;
    ByteWriter<uint16_t>::WriteBigEndian(buffer_ + extensions_offset - 4,
                                         kOneByteExtensionProfileId);
  }

  uint8_t* element = buffer_ + extensions_offset + extensions_size_;
  if (header_size == 1) {
    // Id 2 with a one-byte value gives 0x20, the reverse of the decoding in ParseExtensionBlock.
    element[0] = static_cast<uint8_t>((id << 4) | (length - 1));
  } else {
    element[0] = static_cast<uint8_t>(id);
    element[1] = static_cast<uint8_t>(length);
  }
  const size_t value_offset = extensions_offset + extensions_size_ + header_size;
  // The recorded offset stays right when more extensions follow, because they are appended behind
  // this one and only the payload moves.
  extension_entries_.push_back(ExtensionInfo(static_cast<uint8_t>(id), static_cast<uint8_t>(length),
                                             static_cast<uint16_t>(value_offset)));
  extensions_size_ = new_extensions_size;
  SetExtensionLengthMaybeAddZeroPadding(extensions_offset);
  return MakeArrayView(buffer_ + value_offset, length);
}

void RtpPacketBase::SetExtensionLengthMaybeAddZeroPadding(size_t extensions_offset) {
  // Rounds up to whole words: 5 bytes of elements give a length field of 2 and three zero bytes.
  // The zeros overwrite what the moved payload left behind, and ParseExtensionBlock skips them as
  // padding.
  const size_t words = (extensions_size_ + 3) / 4;
  ByteWriter<uint16_t>::WriteBigEndian(buffer_ + extensions_offset - 2,
                                       static_cast<uint16_t>(words));
  memset(buffer_ + extensions_offset + extensions_size_, 0, words * 4 - extensions_size_);
  payload_offset_ = extensions_offset + words * 4;
}

const RtpPacketBase::ExtensionInfo* RtpPacketBase::FindExtensionInfo(int id) const {
  for (const ExtensionInfo& entry : extension_entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

RtpPacketBase::ExtensionInfo& RtpPacketBase::FindOrCreateExtensionInfo(int id) {
  for (ExtensionInfo& entry : extension_entries_) {
    if (entry.id == id) return entry;
  }
  // The new entry carries just its id; the caller fills in length and offset.
  return extension_entries_.push_back(ExtensionInfo(static_cast<uint8_t>(id)));
}

}  // namespace qvrtc
