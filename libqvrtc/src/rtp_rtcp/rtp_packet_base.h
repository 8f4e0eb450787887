// An RTP packet (RFC 3550) with RFC 8285 header extensions, kept in a fixed
// 1500-byte wire buffer inside the object. The parsed header fields and the
// bytes are always in step: parse() fills the fields from a datagram, every
// setter writes both, so Data()/Len() can be sent as they are.
//
// Layout of the buffer, growing in this order:
//   fixed header (12) | CSRCs (4 x CC) | extension block | payload | padding
// The extension block is profile (0xBEDE one-byte form, 0x1000 two-byte form),
// length in 32-bit words, elements, zero bytes up to a word boundary. An
// extension may be added after the payload was written: the payload and
// padding move back behind the grown block.
//
// Building operations that find no room return null, false or an empty view
// and leave the packet as it was. Views into the packet stay valid while the
// packet lives and its layout does not change.
#ifndef LIBQVRTC_SRC_RTP_RTCP_RTP_PACKET_BASE_H_
#define LIBQVRTC_SRC_RTP_RTCP_RTP_PACKET_BASE_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/common/array_view.h"
#include "libqvrtc/src/common/inlined_vector.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extension_map.h"

namespace qvrtc {

class RtpPacketBase {
 public:
  // One extension element present in the buffer: its id, the length of its
  // value and the buffer offset of the value's first byte.
  struct ExtensionInfo {
    ExtensionInfo() = default;
    explicit ExtensionInfo(uint8_t id) : ExtensionInfo(id, 0, 0) {}
    ExtensionInfo(uint8_t id, uint8_t length, uint16_t offset)
        : id(id), length(length), offset(offset) {}
    uint8_t id = 0;
    uint8_t length = 0;
    uint16_t offset = 0;
  };

  static constexpr size_t kDefaultPacketSize = 1500;
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr uint16_t kOneByteExtensionProfileId = 0xBEDE;
  static constexpr uint16_t kTwoByteExtensionProfileId = 0x1000;

  // Registers the fixed extension ids and clears the packet.
  RtpPacketBase();
  virtual ~RtpPacketBase() = default;
  RtpPacketBase(const RtpPacketBase&) = default;
  RtpPacketBase& operator=(const RtpPacketBase&) = default;

  // An empty packet: version 2, every field 0, 12-byte header, the whole
  // buffer zeroed. The extension map is kept.
  void clear();

  // Takes a received datagram. On success the bytes are copied into the
  // buffer and Len() == len; a datagram that breaks a rule of RTP (or is
  // longer than the buffer) leaves the packet cleared and returns false.
  bool parse(const uint8_t* data, size_t len);

  // Header fields.
  uint16_t seq() const { return sequence_number_; }
  uint32_t timestamp() const { return timestamp_; }
  uint32_t ssrc() const { return ssrc_; }
  bool marker() const { return marker_ != 0; }
  uint8_t payloadtype() const { return payload_type_; }
  uint8_t csrc_count() const { return csrc_num_; }
  bool has_extension() const { return extension_ != 0; }
  bool has_padding() const { return padding_ != 0; }
  // Bytes used inside the extension block (element headers and values, not
  // the zero bytes that pad the block to whole words).
  size_t extensions_len() const { return extensions_size_; }
  size_t padding_len() const { return padding_size_; }
  // Bytes before the payload: fixed header, CSRCs and extension block.
  size_t headers_len() const { return payload_offset_; }
  size_t payload_len() const { return payload_size_; }
  ArrayView<const uint8_t> payload() const {
    return MakeArrayView(buffer_ + payload_offset_, payload_size_);
  }

  // The packet as it is on the wire.
  const uint8_t* Data() const { return buffer_; }
  size_t Len() const { return payload_offset_ + payload_size_ + padding_size_; }

  // Setters write the field and the bytes.
  void set_marker(bool marker);
  // The payload type must be below 0x7F.
  void set_payloadtype(uint8_t payload_type);
  void set_seq(uint16_t seq);
  void set_timestamp(uint32_t timestamp);
  void set_ssrc(uint32_t ssrc);

  // Makes the payload n bytes long, keeping what the buffer holds there, and
  // returns its start; null (nothing changed) when it does not fit. Padding
  // must be removed first.
  uint8_t* set_payloadsize(size_t n);
  // An n-byte payload starting afresh; null when it does not fit.
  uint8_t* allocate_payload(size_t n);
  // n (0 to 255) padding bytes behind the payload, the last one holding n, and
  // the P bit; 0 removes the padding. False (nothing changed) above 255 or
  // when the packet would exceed the buffer.
  bool set_padding(size_t n);

  // Marker, payload type, sequence number, timestamp and SSRC of src; this
  // packet keeps its own CSRC count and is left with no extensions, payload
  // or padding. Only the 12 fixed bytes of src are read, whatever its size.
  void copy_header(const RtpPacketBase& src);
  // The payload of src into this packet (which must have no padding). False,
  // with this packet unchanged, when it does not fit behind this packet's
  // headers.
  bool copy_payload(const RtpPacketBase& src);

  // The value bytes of the kind's element, or an empty view when the kind has
  // no id or the packet has no such element.
  ArrayView<const uint8_t> find_extension(RTPExtensionType type) const;
  // Reserves a value of `length` bytes (1 to 16) for a kind and returns it for
  // the caller to fill. An element of the kind that is already there is
  // reused when its length matches. Empty view, nothing changed: kind without
  // id, length out of range or different from the existing element's, no room
  // in the buffer, or an extension block of a form this packet cannot extend.
  ArrayView<uint8_t> allocate_extension(RTPExtensionType type, size_t length);

  // Reads a value with the extension type's Parse. False when the element is
  // absent or its value does not parse.
  template <typename Extension, typename... Values>
  bool get_extension(Values... values) const {
    ArrayView<const uint8_t> raw = find_extension(Extension::kId);
    if (raw.empty()) return false;
    return Extension::Parse(raw, values...);
  }
  // Writes a value with the extension type's Write. False when no element of
  // the needed size could be reserved.
  template <typename Extension, typename... Values>
  bool set_extension(const Values&... values) {
    ArrayView<uint8_t> raw = allocate_extension(Extension::kId, Extension::ValueSize(values...));
    if (raw.empty()) return false;
    return Extension::Write(raw, values...);
  }

  const RtpHeaderExtensionMap& extension_map() const { return extensions_; }

 protected:
  // One byte at a buffer offset / a pointer to it.
  void WriteAt(size_t offset, uint8_t byte) { buffer_[offset] = byte; }
  uint8_t* WriteAt(size_t offset) { return buffer_ + offset; }

 private:
  static constexpr int kMinId = 1;
  static constexpr int kMaxId = 255;
  static constexpr size_t kMaxValueSize = 255;
  static constexpr int kOneByteHeaderExtensionMaxId = 14;
  static constexpr size_t kOneByteHeaderExtensionMaxValueSize = 16;
  // Most packets carry at most a few elements; more go to the heap.
  static constexpr size_t kInlineExtensionEntries = 8;

  // Fills the fields and entries from the bytes without copying them.
  bool ParseBuffer(const uint8_t* data, size_t len);
  void ParseExtensionBlock(const uint8_t* data, size_t block_start, uint16_t profile,
                           size_t capacity);
  ArrayView<uint8_t> AllocateRawExtension(int id, size_t length);
  const ExtensionInfo* FindExtensionInfo(int id) const;
  ExtensionInfo& FindOrCreateExtensionInfo(int id);
  void SetExtensionLengthMaybeAddZeroPadding(size_t extensions_offset);

  uint8_t marker_ = 0;
  uint8_t extension_ = 0;
  uint8_t padding_ = 0;
  uint8_t csrc_num_ = 0;
  uint8_t payload_type_ = 0;
  uint8_t padding_size_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  size_t payload_offset_ = kFixedHeaderSize;
  size_t payload_size_ = 0;
  RtpHeaderExtensionMap extensions_;
  InlinedVector<ExtensionInfo, kInlineExtensionEntries> extension_entries_;
  size_t extensions_size_ = 0;
  uint8_t buffer_[kDefaultPacketSize];
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTP_RTCP_RTP_PACKET_BASE_H_
