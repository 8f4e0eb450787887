// MPEG-2 PS/TS demux engine (ISO/IEC 13818-1): pack headers, program stream
// maps, PES packets; TS packets, PAT and PMT.
#include "mpeg2_demux.h"

#include <stddef.h>
#include <string.h>

#include "byte_order.h"
#include "pack_number.h"

namespace {

using qv::demux::Get16;
using qv::demux::Get32;

// Unit results inside the engine.
constexpr int32_t kComplete = 0;
// Negative, so callers test r < 0 for failure, but they except this value: an incomplete unit is
// no error and sets no flag.
constexpr int32_t kNeedMore = static_cast<int32_t>(0x80000001);
constexpr int32_t kNotStart = static_cast<int32_t>(0x80000002);
constexpr int32_t kCorrupt = static_cast<int32_t>(0x80000003);

constexpr uint32_t kTsPacket = 188;

// One entry of the table that lies behind the Engine in the caller's memory. Program streams look
// entries up by stream_id, transport streams by pid. The stamps stay in the entry between packets,
// so output without stamps of its own repeats the last ones.
struct Stream {
  uint32_t stream_id;
  uint32_t stream_type;
  uint32_t pts;
  uint32_t dts;
  uint32_t spare;
  uint32_t pid;
  DSC_STREAM_INFO info;
};
static_assert(sizeof(Stream) == MPEG2_DEMUX_STREAM_SIZE, "stream entries are 76 bytes");

struct Program {
  uint32_t number;
  uint32_t pmt_pid;
};

// The whole state between calls, placed at the start of the caller's memory. Create clears it to
// zero, and several fields rely on that: a program number of 0 marks a free slot, and
// program.valid of 0 means no map has been read.
struct Engine {
  MPEG2_DEMUX_CALLBACK callback;
  void* user;
  Stream* streams;
  uint32_t max_streams;
  uint32_t stream_count;
  // Index into streams. It equals stream_count after a unit that belongs to no stream, and then
  // names no entry.
  uint32_t current;
  Program programs[64];
  uint32_t current_program;
  uint32_t private_flags;
  uint32_t scrambling;
  // The frame number from a pack header's stuffing, or in a transport stream the first four
  // private bytes of an adaptation field. It stays until a new one arrives.
  uint32_t private_value;
  uint32_t system_type;
  uint32_t system_clock;
  // 2 after a pack header, 1 after a program stream map; Output hands it on with video packets.
  uint32_t last_unit_kind;
  const uint8_t* unit_start;
  uint32_t error_flags;
  uint32_t unmapped_types;  // the caller's video (bits 0-7) and audio (8-15) stream types
  MPEG2_DEMUX_OUTPUT output;
  // Points at output once a call without a callback has produced a payload, and is null otherwise.
  MPEG2_DEMUX_OUTPUT* output_ptr;
  MPEG2_DEMUX_PRIVATE_INFO private_info;
  MPEG2_DEMUX_PROGRAM_INFO program;
};
static_assert(sizeof(Engine) == MPEG2_DEMUX_STATE_SIZE, "the engine state is 832 bytes");

bool IsVideoType(uint32_t t) {
  switch (t) {
    case 0x01:
    case 0x02:
    case 0x10:
    case 0x1B:
    case 0x24:
    case 0x80:
    case 0xB0:
    case 0xB1:
    case 0xB2:
      return true;
    default:
      return false;
  }
}

bool IsAudioType(uint32_t t) {
  switch (t) {
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x81:
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x96:
    case 0x98:
    case 0x99:
    case 0x9C:
    case 0x9D:
    case 0x9E:
    case 0xA5:
    case 0xA6:
      return true;
    default:
      return false;
  }
}

// Recognizes a media file header in front of the stream. Skipping over one must not count as lost
// sync, so both packet readers ask here before they set the sync error.
bool IsMediaHeaderMagic(const uint8_t* p, uint32_t n) {
  return n >= 4 && memcmp(p, "IMQZ", 4) == 0;
}

// The 33-bit time stamp at p, halved.
uint32_t ReadTimestamp(const uint8_t* p) {
  // Marker bits split the value into 3, 15 and 15 bits, and the shifts drop them. Halving makes 33
  // bits fit into 32, which leaves units of 1/45000 second. The bytes 21 00 05 BF 21 give 2 << 15
  // plus 191 << 7 plus 16, which is 90000, so 45000 is returned for one second.
  const uint64_t v =
      (static_cast<uint64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
      (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
  return static_cast<uint32_t>(v >> 1);
}

// Holds nothing but the pointer to the Engine. Process makes a new one for each call, so anything
// that must outlive a call belongs in Engine.
class Demux {
 public:
  explicit Demux(Engine* e) : e_(e) {}

  int32_t ProgramStream(MPEG2_DEMUX_PROCESS* proc);
  int32_t TransportStream(MPEG2_DEMUX_PROCESS* proc);

 private:
  // Valid only while e_->current is below stream_count; PsUnit and TsPacket set it before they
  // call PesPacket or Output.
  Stream& current() { return e_->streams[e_->current]; }
  bool ps() const { return e_->system_type == MPEG2_SYSTEM_PS; }
  int32_t FindStream(uint32_t id) const;
  int32_t AddStream(uint32_t id, uint32_t type);
  // A stream that no map has named yet, taken with the caller's type; -1
  // when there is none for it.
  int32_t AdoptUnmapped(uint32_t id);
  void Classify(const Stream& s, uint16_t* video_count, uint16_t* audio_count);

  int32_t PsUnit(const uint8_t* p, uint32_t n, uint32_t* used);
  int32_t PackHeader(const uint8_t* p, uint32_t n, uint32_t* used);
  int32_t Map(const uint8_t* p, uint32_t n, uint32_t* used);
  int32_t PesPacket(uint8_t* p, uint32_t n, uint32_t* used);
  int32_t MultiFrameInfo(const uint8_t* p, uint32_t n);
  int32_t TsPacket(uint8_t* p);
  void AdaptationField(const uint8_t* a, uint32_t n);
  int32_t Pat(const uint8_t* p, uint32_t n);
  int32_t Pmt(const uint8_t* p, uint32_t n);
  void Output(uint8_t* payload, uint32_t length);
  void SetUnitStart(const uint8_t* p) {
    if (e_->unit_start == nullptr) e_->unit_start = p;
  }

  Engine* e_;
};

int32_t Demux::FindStream(uint32_t id) const {
  for (uint32_t i = 0; i < e_->stream_count; ++i) {
    if (e_->streams[i].stream_id == id) return static_cast<int32_t>(i);
  }
  return -1;
}

// Appends an entry and returns its index, or -1 when the table is full. Entries are not removed or
// moved, so an index handed out as stream_index keeps its place.
int32_t Demux::AddStream(uint32_t id, uint32_t type) {
  if (e_->stream_count >= e_->max_streams) return -1;
  Stream& s = e_->streams[e_->stream_count];
  s = Stream{};
  s.stream_id = id;
  s.stream_type = type;
  s.pts = MPEG2_DEMUX_NO_TIME;
  s.dts = MPEG2_DEMUX_NO_TIME;
  return static_cast<int32_t>(e_->stream_count++);
}

int32_t Demux::AdoptUnmapped(uint32_t id) {
  // Once a map is valid it alone decides which streams exist, and an id it doesn't name is stepped
  // over.
  if (!ps() || e_->program.valid) return -1;
  // Muxers number their streams as they like (ffmpeg puts H.264 at 0xE2):
  // before a map, the caller's types stand for every video and audio
  // stream, not only 0xE0 and 0xC0.
  const uint32_t video = e_->unmapped_types & 0xFF;
  const uint32_t audio = (e_->unmapped_types >> 8) & 0xFF;
  // The masks differ because the ranges do: video has 16 ids, 0xE0 to 0xEF, audio has 32, 0xC0 to
  // 0xDF. So 0xE2 & 0xF0 gives 0xE0, and 0xDF & 0xE0 gives 0xC0.
  if (video != 0 && (id & 0xF0) == 0xE0) return AddStream(id, video);
  if (audio != 0 && (id & 0xE0) == 0xC0) return AddStream(id, audio);
  return -1;
}

// Must run after the entry's descriptors are parsed, since it copies the audio values out of
// s.info. With several streams of a kind the last one's type and values stay in the program info,
// while the counts cover them all. A type in neither list, such as 0xBD, is not counted.
void Demux::Classify(const Stream& s, uint16_t* video_count, uint16_t* audio_count) {
  MPEG2_DEMUX_PROGRAM_INFO& prog = e_->program;
  if (IsVideoType(s.stream_type)) {
    prog.video_stream_type = static_cast<uint8_t>(s.stream_type);
    ++*video_count;
  } else if (IsAudioType(s.stream_type)) {
    prog.audio_stream_type = static_cast<uint8_t>(s.stream_type);
    prog.audio_channels = static_cast<uint8_t>(s.info.audio.channels);
    prog.audio_sample_rate = s.info.audio.sample_rate;
    prog.audio_bit_rate = s.info.audio.bit_rate;
    prog.audio_bits_per_sample = s.info.audio.bits_per_sample;
    ++*audio_count;
  }
}

// With a callback this runs on until the data ends or no further start code is found. Without one
// it returns after the first complete unit, even one without payload such as a pack header, so
// output may be null on success. The caller must offer the last `remaining` bytes again, followed
// by new data.
int32_t Demux::ProgramStream(MPEG2_DEMUX_PROCESS* proc) {
  uint8_t* const data = proc->data;
  const uint32_t len = proc->length;
  int32_t result = MPEG2_DEMUX_OK;
  uint32_t pos = 0;
  for (;;) {
    uint32_t used = 0;
    const int32_t r = PsUnit(data + pos, len - pos, &used);
    if (r == kComplete) {
      pos += used;
      if (e_->callback == nullptr) break;
      continue;
    }
    if (r == kNeedMore) {
      // The incomplete unit is handed back from its first byte. Nothing of it is kept here, so it
      // must come again whole.
      proc->remaining = len - pos;
      proc->unit_offset = pos;
      e_->output_ptr = nullptr;
      proc->output = nullptr;
      proc->error_flags = e_->error_flags;
      return result;
    }
    // Not a start code, or a corrupt unit: skip to the next start code of a
    // stream id of at least 0xB9. A media header in front is no corruption.
    if (r == kCorrupt || (e_->error_flags & MPEG2_DEMUX_ERR_SYNC)) result = MPEG2_DEMUX_RESYNCED;
    // Leaves the rejected position. A corrupt unit begins with a valid start code, so without this
    // step the scan would find the same unit again and never end.
    ++pos;
    bool found = false;
    while (len - pos >= 4) {
      const uint8_t* p = data + pos;
      // Searches three bytes short of the end, so that p[3] can be read at any hit. With 10 bytes
      // left it looks at 7, and a hit at index 6 reads up to index 9.
      const void* zero = memchr(p, 0, len - pos - 3);
      if (zero == nullptr) {
        pos = len - 3;
        break;
      }
      pos = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data);
      p = data + pos;
      if (p[1] == 0 && p[2] == 1 && p[3] >= 0xB9) {
        found = true;
        break;
      }
      ++pos;
    }
    if (!found) {
      // A start code may straddle the end of the buffer: 00 00 01 can be its last three bytes,
      // with the id still to come. Those bytes are handed back and not dropped.
      const uint32_t keep = len - pos < 3 ? len - pos : 3;
      proc->remaining = keep;
      proc->unit_offset = MPEG2_DEMUX_NO_TIME;
      proc->output = nullptr;
      proc->error_flags = e_->error_flags;
      return result;
    }
  }
  proc->remaining = len - pos;
  // Reached only without a callback. Units that set no start, such as system headers, leave it
  // null, and unit_offset then becomes MPEG2_DEMUX_NO_TIME.
  const uint8_t* start = e_->unit_start;
  proc->unit_offset = (start != nullptr && start >= data && start < data + len)
                          ? static_cast<uint32_t>(start - data)
                          : MPEG2_DEMUX_NO_TIME;
  proc->output = e_->output_ptr;
  proc->error_flags = e_->error_flags;
  return result;
}

// Reads one unit at p and picks its reader by the fourth byte. *used counts only when kComplete is
// returned; PesPacket may have set it before it finds the packet corrupt.
int32_t Demux::PsUnit(const uint8_t* p, uint32_t n, uint32_t* used) {
  if (n < 4) return kNeedMore;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) {
    if (!IsMediaHeaderMagic(p, n)) e_->error_flags |= MPEG2_DEMUX_ERR_SYNC;
    return kNotStart;
  }
  const uint32_t id = p[3];
  int32_t r = kComplete;
  // The end code is four bytes with no length field, so it must be caught before the code below
  // reads a length.
  if (id == 0xB9) {
    *used = 4;
    return kComplete;
  }
  if (id == 0xBA) {
    r = PackHeader(p, n, used);
    if (r < 0 && r != kNeedMore) e_->error_flags |= MPEG2_DEMUX_ERR_PACK;
    return r;
  }
  if (id == 0xBC) {
    r = Map(p, n, used);
    if (r < 0 && r != kNeedMore) e_->error_flags |= MPEG2_DEMUX_ERR_MAP;
    return r;
  }
  // A system header (0xBB) or directory (0xFF) is no stream, so neither may match an entry or be
  // adopted as one.
  int32_t index = id == 0xBB || id == 0xFF ? -1 : FindStream(id);
  if (index < 0 && id != 0xBB && id != 0xFF) index = AdoptUnmapped(id);
  if (index < 0) {
    // System headers and streams nobody asked for are stepped over whole.
    if (n < 6) return kNeedMore;
    // The length field counts the bytes behind itself, hence the 6 for start code and length: 00
    // 00 01 BE 00 0A is a unit of 16 bytes.
    const uint32_t total = 6u + Get16(p + 4);
    if (n < total) return kNeedMore;
    // One past the last entry: no stream is current.
    e_->current = e_->stream_count;
    *used = total;
    return kComplete;
  }
  e_->current = static_cast<uint32_t>(index);
  // The bytes come from proc->data, which is writable. The cast only gives that back, so that the
  // output can carry a writable payload pointer.
  r = PesPacket(const_cast<uint8_t*>(p), n, used);
  if (r < 0 && r != kNeedMore) e_->error_flags |= MPEG2_DEMUX_ERR_PES;
  return r;
}

int32_t Demux::PackHeader(const uint8_t* p, uint32_t n, uint32_t* used) {
  if (n < 14) return kNeedMore;
  // An MPEG-2 pack has the bits 01 here. An MPEG-1 pack has 0010 and is refused, as its fields lie
  // elsewhere.
  if ((p[4] >> 6) != 1) return kCorrupt;
  // The 33-bit clock base, put together around its marker bits. The 27 MHz extension is left out,
  // and the base is halved below like the time stamps, so both are in the same unit.
  const uint64_t scr =
      (static_cast<uint64_t>((p[4] >> 3) & 0x07) << 30) |
      (static_cast<uint64_t>(p[4] & 0x03) << 28) | (static_cast<uint64_t>(p[5]) << 20) |
      (static_cast<uint64_t>((p[6] >> 3) & 0x1F) << 15) |
      (static_cast<uint64_t>(p[6] & 0x03) << 13) | (static_cast<uint64_t>(p[7]) << 5) | (p[8] >> 3);
  const uint32_t stuffing = p[13] & 0x07;
  if (n < 14 + stuffing) return kNeedMore;
  e_->system_clock = static_cast<uint32_t>(scr >> 1);
  uint32_t number = 0;
  // Only 6 or 7 stuffing bytes (a header of 20 or 21) can carry a number. Any other pack header
  // leaves the last number standing.
  if (qv::demux::PackFrameNumber(p, 14 + stuffing, &number)) e_->private_value = number;
  SetUnitStart(p);
  e_->last_unit_kind = 2;
  *used = 14 + stuffing;
  return kComplete;
}

// Reads the program stream map: descriptors for the whole program from byte 10, the length of the
// entry list, the entries, and a four-byte CRC at length + 2. The table is updated entry by entry,
// so a map found corrupt halfway has already changed the streams before that point.
int32_t Demux::Map(const uint8_t* p, uint32_t n, uint32_t* used) {
  if (n < 6) return kNeedMore;
  const uint32_t length = Get16(p + 4);
  if (n < length + 6) return kNeedMore;
  // Ten bytes is an empty map: two of version and marker, two length fields of two bytes each, and
  // the CRC. This check also makes the fixed-position reads below stay inside the map.
  if (length < 10 || length > 1030 || !(p[7] & 1)) return kCorrupt;
  const uint32_t info_length = Get16(p + 8);
  // Leaves room for the second length field and the CRC behind the descriptors, so the read at 10
  // + info_length stays inside the map.
  if (info_length + 10 > length) return kCorrupt;
  mpeg2_parse_descriptor_area(p + 10, info_length, &e_->private_info.system, nullptr, nullptr);
  const uint32_t es_map_length = Get16(p + 10 + info_length);
  if (info_length + es_map_length + 6 > length) return kCorrupt;
  uint16_t video_count = 0;
  uint16_t audio_count = 0;
  // Entries start before the CRC; an entry or its ES info running past the
  // map is corrupt.
  for (uint32_t q = 12 + info_length; q < length + 2;) {
    if (q + 4 > length + 6) return kCorrupt;
    const uint32_t type = p[q];
    const uint32_t id = p[q + 1];
    const uint32_t es_info = Get16(p + q + 2);
    const uint32_t end = q + 4 + es_info;
    if (end > length + 6) return kCorrupt;
    // A stream known already keeps its index and stamps and only takes the new type. That way a
    // repeated map, or one that follows adopted streams, doesn't renumber the output.
    int32_t index = FindStream(id);
    if (index < 0) index = AddStream(id, type);
    // The table is full: the remaining entries are ignored, but the map still counts as valid.
    if (index < 0) break;
    e_->current = static_cast<uint32_t>(index);
    Stream& s = current();
    s.stream_type = type;
    // The entry's info is not cleared first, so a repeated map is parsed over the earlier values.
    mpeg2_parse_descriptor_area(p + q + 4, es_info, &e_->private_info.system, &s.info, &s.info);
    Classify(s, &video_count, &audio_count);
    q = end;
  }
  // Private data must have an entry even when the map doesn't list it: with a valid map
  // AdoptUnmapped refuses every id, and PsUnit would step over the packets.
  const int32_t bd = FindStream(0xBD);
  if (bd >= 0) {
    e_->streams[bd].stream_type = 0xBD;
  } else {
    AddStream(0xBD, 0xBD);
  }
  e_->unit_start = p;
  e_->last_unit_kind = 1;
  e_->program.valid = 1;
  e_->program.video_count = video_count;
  e_->program.audio_count = audio_count;
  *used = length + 6;
  return kComplete;
}

// Reads three bytes behind the time stamps of a PES header. Without the expected marker the
// cleared mfi stays and the packet is still good. FF 5B 24 gives kind 1, flag_a 1, flag_b 0, mode
// 3, index 2 and count 4.
int32_t Demux::MultiFrameInfo(const uint8_t* p, uint32_t n) {
  VEK_DEMUX_MFI_INFO& mfi = e_->private_info.mfi;
  if (n < 3) return kNotStart;
  if (p[0] != 0xFF || (p[1] >> 6) != 1) return kComplete;
  mfi.present = 1;
  mfi.kind = (p[1] >> 4) & 3;
  mfi.flag_a = (p[1] >> 3) & 1;
  mfi.flag_b = (p[1] >> 2) & 1;
  mfi.mode = p[1] & 3;
  mfi.index = p[2] >> 4;
  mfi.count = p[2] & 0x0F;
  // An index must be below its count. 0x44 (4 of 4) or a count of 0 discards the whole record,
  // `present` included.
  if (mfi.index >= mfi.count) mfi = VEK_DEMUX_MFI_INFO{};
  return kComplete;
}

// Reads one PES packet of the current stream for both systems. In a program stream the length
// field gives the end; in a transport stream p is the payload of one TS packet, n its size, and
// the packet goes on in later TS packets, which TsPacket outputs directly.
int32_t Demux::PesPacket(uint8_t* p, uint32_t n, uint32_t* used) {
  if (n < 6) return ps() ? kNeedMore : kCorrupt;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) return kNotStart;
  const uint32_t id = p[3];
  Stream& s = current();
  // Entries made by Pmt know only their PID. The id is learned here, and Output needs it to
  // recognize video.
  s.stream_id = id;
  uint32_t end = n;
  if (ps()) {
    end = 6u + Get16(p + 4);
    if (n < end) return kNeedMore;
  }
  // A program stream packet with length 0 ends at byte 6 and has no flags to read.
  if (end >= 7) e_->scrambling = (p[6] >> 4) & 3;
  *used = end;
  DSC_SYSTEM_INFO& system = e_->private_info.system;
  if (id == 0xBE || id == 0xFE) {
    SetUnitStart(p);
    return kComplete;
  }
  // These ids have no optional PES header, so their payload starts right behind the length field
  // and carries no stamps. 0xBF is treated so only in a transport stream; in a program stream it
  // goes through the header path below.
  if (id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || (id == 0xBF && !ps())) {
    s.pts = MPEG2_DEMUX_NO_TIME;
    s.dts = MPEG2_DEMUX_NO_TIME;
    e_->unit_start = p;
    Output(p + 6, end - 6);
    return kComplete;
  }
  // The MPEG-2 PES header, which must fit the packet.
  if (end < 9 || (p[6] >> 6) != 2) return kCorrupt;
  // Counts the bytes behind byte 8, so the payload starts at 9 + header_length. With 0 the last
  // header byte is p[8] itself.
  const uint32_t header_length = p[8];
  if (header_length > end - 9) return kCorrupt;
  const uint8_t last_header_byte = p[8 + header_length];
  if (id == 0xBF) {
    s.pts = 0;
    s.dts = MPEG2_DEMUX_NO_TIME;
    system.valid_flags |= 1;
    // The private flags are stored inverted in the last header byte, so that a plain stuffing byte
    // 0xFF means no flag: 0xFA gives 0x05.
    e_->private_flags = static_cast<uint8_t>(~last_header_byte);
  } else {
    const uint32_t flags = p[7];
    uint32_t stamps = 0;
    // Each stamp takes five bytes, first PTS and then DTS. A DTS flag without a PTS flag is
    // ignored. `stamps` can't exceed header_length after these checks, so the subtractions below
    // don't wrap.
    if (flags & 0x80) {
      if (header_length < 5) return kCorrupt;
      s.pts = ReadTimestamp(p + 9);
      stamps = 5;
      if (flags & 0x40) {
        if (header_length < 10) return kCorrupt;
        s.dts = ReadTimestamp(p + 14);
        stamps = 10;
      }
    }
    // Cleared for each packet, so the record never describes an earlier one.
    e_->private_info.mfi = VEK_DEMUX_MFI_INFO{};
    // Needs private info already known and a system type that is 0x84 or can't be told:
    // system_type_84 is 1 or -1 then, and 0 for another type.
    if (header_length - stamps > 5 && (system.valid_flags & 1) && system.system_type_84 != 0) {
      const int32_t r = MultiFrameInfo(p + 9 + stamps, header_length - stamps);
      if (r < 0) return r;
    }
    // A private stream packet switches the private info on by itself, without a descriptor. This
    // has to come before the test on the next line.
    if (id == 0xBD) system.valid_flags |= 1;
    if (system.valid_flags & 1) e_->private_flags = static_cast<uint8_t>(~last_header_byte);
  }
  e_->unit_start = p;
  Output(p + 9 + header_length, end - 9 - header_length);
  return kComplete;
}

// Fills the engine's one output record and passes it on. The payload is not copied but points into
// the caller's data, and the next packet overwrites the record, so a callback must take what it
// needs before it returns.
void Demux::Output(uint8_t* payload, uint32_t length) {
  Stream& s = current();
  MPEG2_DEMUX_OUTPUT& o = e_->output;
  o = MPEG2_DEMUX_OUTPUT{};
  o.stream_index = e_->current;
  o.stream_type = s.stream_type;
  o.stream_id = ps() ? s.stream_id : s.pid;
  o.pts = s.pts;
  o.dts = s.dts;
  o.payload = payload;
  o.payload_length = length;
  o.scrambling = e_->scrambling;
  o.program_info = &e_->program;
  DSC_SYSTEM_INFO& system = e_->private_info.system;
  // Set by a basic descriptor, by a device descriptor with the company mark, or by a packet of
  // 0xBD or a program stream's 0xBF. It is not cleared between packets.
  if (system.valid_flags & 1) {
    MPEG2_DEMUX_PRIVATE_INFO& pi = e_->private_info;
    pi.flag_a = (e_->private_flags >> 1) & 1;
    pi.flag_b = e_->private_flags & 1;
    pi.flag_c = (e_->private_flags >> 2) & 1;
    // Without a known encryption type the two scrambling bits are passed as they are. With one, a
    // scrambled packet reports that type and a clear packet 0.
    if (system.encrypt_type == 0) {
      pi.encryption = e_->scrambling;
    } else {
      pi.encryption = e_->scrambling != 0 ? static_cast<uint32_t>(system.encrypt_type) : 0;
    }
    pi.stream = s.info;
    // Changes the copy only; s.info keeps what the descriptors said. Word 0 carries the frame
    // number and word 8 the kind of the last unit.
    if (s.stream_id >= 0xE0 && s.stream_id <= 0xEF) {
      pi.stream.words[0] = e_->private_value;
      pi.stream.words[8] = e_->last_unit_kind;
    }
    o.private_info = &pi;
  }
  if (e_->callback != nullptr) {
    e_->callback(&o, e_->user);
  } else {
    e_->output_ptr = &o;
  }
}

// Takes whole 188-byte packets and leaves a shorter tail in `remaining`. Without a callback it
// returns after one packet, whether or not that packet gave any payload.
int32_t Demux::TransportStream(MPEG2_DEMUX_PROCESS* proc) {
  uint8_t* const data = proc->data;
  const uint32_t len = proc->length;
  int32_t result = MPEG2_DEMUX_OK;
  uint32_t pos = 0;
  bool stopped = false;
  while (len - pos >= kTsPacket) {
    const int32_t r = TsPacket(data + pos);
    if (r == kNotStart || r == kCorrupt) {
      if (!IsMediaHeaderMagic(data + pos, len - pos)) result = MPEG2_DEMUX_RESYNCED;
      // A corrupt packet still starts with 0x47, so the scan must begin behind it or it would stop
      // there again.
      ++pos;
      // A sync byte with another one a packet further on.
      bool found = false;
      while (len - pos >= kTsPacket + 1) {
        // 0x47 is common in payload, so a hit counts only with another one 188 bytes on. The
        // search range keeps that second read inside the data: with 400 bytes left it covers 212,
        // and the last hit reads byte 211 + 188 = 399.
        const void* sync = memchr(data + pos, 0x47, len - pos - kTsPacket);
        if (sync == nullptr) break;
        pos = static_cast<uint32_t>(static_cast<const uint8_t*>(sync) - data);
        if (data[pos + kTsPacket] == 0x47) {
          found = true;
          break;
        }
        ++pos;
      }
      if (!found) {
        // A packet may start in the last 188 bytes, with the sync byte that would confirm it still
        // to come, so these are handed back.
        const uint32_t keep = len - pos < kTsPacket ? len - pos : kTsPacket;
        pos = len - keep;
        stopped = true;
        result = MPEG2_DEMUX_RESYNCED;
        break;
      }
      continue;
    }
    pos += kTsPacket;
    if (e_->callback == nullptr) break;
  }
  proc->remaining = len - pos;
  const uint8_t* start = e_->unit_start;
  proc->unit_offset = (!stopped && start != nullptr && start >= data && start < data + len)
                          ? static_cast<uint32_t>(start - data)
                          : MPEG2_DEMUX_NO_TIME;
  proc->output = e_->output_ptr;
  proc->error_flags = e_->error_flags;
  return result;
}

int32_t Demux::TsPacket(uint8_t* p) {
  if (p[0] != 0x47) {
    if (!IsMediaHeaderMagic(p, 4)) e_->error_flags |= MPEG2_DEMUX_ERR_SYNC;
    return kNotStart;
  }
  const bool unit_start = (p[1] & 0x40) != 0;
  const uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
  const uint32_t control = (p[3] >> 4) & 3;
  uint32_t pos = 4;
  // 3 means an adaptation field with payload behind it. A field of 183 bytes fills the packet and
  // leaves pos at 188, which is still valid here.
  if (control == 3) {
    const uint32_t field = p[4];
    if (5 + field > kTsPacket) {
      e_->error_flags |= MPEG2_DEMUX_ERR_SYNC;
      return kCorrupt;
    }
    // A field of length 0 has not even its flags byte, which AdaptationField reads first.
    if (field != 0) AdaptationField(p + 5, field);
    pos = 5 + field;
  } else if (control != 1) {
    e_->unit_start = p;
    return kComplete;  // adaptation field only, or reserved: no payload
  }
  e_->unit_start = p;
  // Reserved PIDs and null packets set the flag but are stepped over whole; the packet sync is not
  // in doubt.
  if ((pid >= 1 && pid <= 15) || pid == 0x1FFF) {
    e_->error_flags |= MPEG2_DEMUX_ERR_RESERVED_PID;
    return kComplete;
  }
  // A section behind its pointer field, which must stay in the packet.
  auto section = [&](uint32_t* at) {
    // A packet that starts no section has no pointer field, so the position stays. Otherwise the
    // pointer tells how many bytes to skip: from position 4, a pointer of 0 leads to 5, and the
    // largest allowed, 182, to 187.
    if (!unit_start) return true;
    if (*at >= kTsPacket || p[*at] >= kTsPacket - *at - 1) return false;
    *at += 1 + p[*at];
    return true;
  };
  if (pid == 0) {
    if (!section(&pos)) {
      e_->error_flags |= MPEG2_DEMUX_ERR_SYNC;
      return kCorrupt;
    }
    const int32_t r = Pat(p + pos, kTsPacket - pos);
    // kNeedMore means the section runs past this packet. That sets no flag, and the section is not
    // read.
    if (r < 0 && r != kNeedMore) e_->error_flags |= MPEG2_DEMUX_ERR_PAT;
    return kComplete;
  }
  // Entries made by Create have PID 0. They can't match here, since PID 0 has returned above.
  for (uint32_t i = 0; i < e_->stream_count; ++i) {
    if (e_->streams[i].pid != pid) continue;
    e_->current = i;
    e_->system_clock = 0;
    if (unit_start) {
      uint32_t used = 0;
      const int32_t r = PesPacket(p + pos, kTsPacket - pos, &used);
      if (r < 0 && r != kNeedMore) e_->error_flags |= MPEG2_DEMUX_ERR_PES;
      // PesPacket sets the start to the PES header inside the packet. unit_offset must name the TS
      // packet itself, so it is put back.
      e_->unit_start = p;
    } else if (pos < kTsPacket) {
      // The middle of a PES packet: all of it is payload, sent with the stamps the stream got at
      // its start.
      Output(p + pos, kTsPacket - pos);
    }
    return kComplete;
  }
  for (uint32_t i = 0; i < 64; ++i) {
    const Program& prog = e_->programs[i];
    if (prog.number == 0 || prog.pmt_pid != pid) continue;
    // Pmt compares the section's program number with this slot, so it must be set first.
    e_->current_program = i;
    if (!section(&pos)) {
      e_->error_flags |= MPEG2_DEMUX_ERR_SYNC;
      return kCorrupt;
    }
    const int32_t r = Pmt(p + pos, kTsPacket - pos);
    if (r < 0 && r != kNeedMore) e_->error_flags |= MPEG2_DEMUX_ERR_PMT;
    return kComplete;
  }
  return kComplete;
}

// Takes the four bytes that head the private data, whose place depends on the optional fields
// before it. With flags 0x12 the PCR moves i from 1 to 7, so the length is a[7] and the value a[8]
// to a[11]. Needs n of at least 1.
void Demux::AdaptationField(const uint8_t* a, uint32_t n) {
  const uint8_t flags = a[0];
  uint32_t i = 1;
  if (flags & 0x10) i += 6;  // PCR
  if (flags & 0x08) i += 6;  // OPCR
  if (flags & 0x04) i += 1;  // splice countdown
  if ((flags & 0x02) && i < n) {
    const uint32_t length = a[i];
    if (length > 3 && length < n - i) {
      const uint32_t value = Get32(a + i + 1);
      // Zero doesn't replace the last value.
      if (value != 0) e_->private_value = value;
    }
  }
}

int32_t Demux::Pat(const uint8_t* p, uint32_t n) {
  if (n < 3) return kCorrupt;
  if (p[0] != 0 || (p[1] & 0x40)) return kCorrupt;
  const uint32_t length = Get16(p + 1) & 0x0FFF;
  if (n < length + 3) return kNeedMore;
  // Nine bytes is a table without entries: five of header behind the length, and the CRC.
  if (length < 9 || length > 1021) return kCorrupt;
  // Entries of four bytes from byte 8 up to the CRC at length + 3 - 4. A length of 13 holds one
  // entry: 8 + 4 is 12, where the CRC starts.
  for (uint32_t q = 8; q + 4 <= length + 3 - 4; q += 4) {
    const uint32_t number = Get16(p + q);
    const uint32_t pmt_pid = Get16(p + q + 2) & 0x1FFF;
    // Program 0 names the network PID, not a program, and 0 is also the mark of a free slot.
    if (number == 0) continue;
    Program* slot = nullptr;
    // The slot of the same number is sought before a free one, so a repeated table updates its PMT
    // PID and doesn't fill the slots with copies.
    for (Program& prog : e_->programs) {
      if (prog.number == number) {
        slot = &prog;
        break;
      }
    }
    if (slot == nullptr) {
      for (Program& prog : e_->programs) {
        if (prog.number == 0) {
          slot = &prog;
          break;
        }
      }
    }
    if (slot == nullptr) continue;  // every slot holds another program
    slot->number = number;
    slot->pmt_pid = pmt_pid;
  }
  return kComplete;
}

// Reads one program map section and fills the stream table by position: the first entry goes to
// streams[0], and so on. Streams set up by Create are replaced when their PID or type differs.
int32_t Demux::Pmt(const uint8_t* p, uint32_t n) {
  if (n < 3) return kCorrupt;
  if (p[0] != 2 || (p[1] & 0x40)) return kCorrupt;
  const uint32_t length = Get16(p + 1) & 0x0FFF;
  if (n < length + 3) return kNeedMore;
  if (length < 13 || length > 1021) return kCorrupt;
  // The section must belong to the program whose PID led here, and be section 0 of 0, that is, a
  // table in one piece.
  if (Get16(p + 3) != e_->programs[e_->current_program].number || p[6] != 0 || p[7] != 0) {
    return kCorrupt;
  }
  const uint32_t crc = length + 3 - 4;  // where the CRC starts
  const uint32_t info_length = Get16(p + 10) & 0x0FFF;
  if (12 + info_length > crc) return kCorrupt;
  mpeg2_parse_descriptor_area(p + 12, info_length, &e_->private_info.system, nullptr, nullptr);
  uint16_t video_count = 0;
  uint16_t audio_count = 0;
  uint32_t index = 0;
  for (uint32_t q = 12 + info_length; q + 5 <= crc;) {
    const uint32_t type = p[q];
    const uint32_t pid = Get16(p + q + 1) & 0x1FFF;
    const uint32_t es_info = Get16(p + q + 3) & 0x0FFF;
    if (q + 5 + es_info > crc) return kCorrupt;
    // Entries beyond the table are still walked, so their lengths are checked, but they are
    // neither stored nor counted.
    if (index < e_->max_streams) {
      Stream& s = e_->streams[index];
      // The map repeats all through a stream. An entry with the same PID and type is kept, with
      // its stamps and learned stream id; anything else is started anew.
      if (index >= e_->stream_count || s.pid != pid || s.stream_type != type) {
        s = Stream{};
        s.pts = MPEG2_DEMUX_NO_TIME;
        s.dts = MPEG2_DEMUX_NO_TIME;
        s.stream_type = type;
        s.pid = pid;
      }
      mpeg2_parse_descriptor_area(p + q + 5, es_info, &e_->private_info.system, &s.info, &s.info);
      Classify(s, &video_count, &audio_count);
      ++index;
    }
    q += 5 + es_info;
  }
  if (index > e_->stream_count) e_->stream_count = index;
  e_->program.valid = 1;
  e_->program.video_count = video_count;
  e_->program.audio_count = audio_count;
  return kComplete;
}

}  // namespace

extern "C" {

int32_t MPEG2Demux_GetMemSize(MPEG2_DEMUX_PARAM* param) {
  if (param == nullptr ||
      (param->system_type != MPEG2_SYSTEM_PS && param->system_type != MPEG2_SYSTEM_TS) ||
      param->max_streams < 1 || param->max_streams > MPEG2_DEMUX_MAX_STREAMS) {
    return static_cast<int32_t>(MPEG2_DEMUX_E_PARAM);
  }
  // Create asks for the same sum. Four streams need 832 + 4 * 76 = 1136 bytes.
  param->memory_size = MPEG2_DEMUX_STATE_SIZE + MPEG2_DEMUX_STREAM_SIZE * param->max_streams;
  return MPEG2_DEMUX_OK;
}

// Builds the engine in the caller's memory, which must be aligned for Engine and stay in place as
// long as the handle is used: the handle is that memory. GetMemSize gives the size beforehand.
int32_t MPEG2Demux_Create(MPEG2_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      (param->system_type != MPEG2_SYSTEM_PS && param->system_type != MPEG2_SYSTEM_TS) ||
      param->max_streams < 1 || param->max_streams > MPEG2_DEMUX_MAX_STREAMS ||
      param->memory_size < MPEG2_DEMUX_STATE_SIZE + MPEG2_DEMUX_STREAM_SIZE * param->max_streams ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Engine) != 0) {
    return static_cast<int32_t>(MPEG2_DEMUX_E_PARAM);
  }
  memset(param->memory, 0, param->memory_size);
  Engine* e = static_cast<Engine*>(param->memory);
  e->callback = param->callback;
  e->user = param->user;
  e->system_type = param->system_type;
  e->max_streams = param->max_streams;
  // The stream table starts right behind the 832 bytes of the Engine.
  e->streams =
      reinterpret_cast<Stream*>(static_cast<uint8_t*>(param->memory) + MPEG2_DEMUX_STATE_SIZE);
  // Payload may flow before a map names the streams.
  auto add = [e](uint32_t id, uint32_t type) {
    // With a small table the later streams are left out: video and 0xBD fill two entries, so audio
    // needs a third.
    if (e->stream_count >= e->max_streams) return;
    Stream& s = e->streams[e->stream_count++];
    s.stream_id = id;
    s.stream_type = type;
    s.pts = MPEG2_DEMUX_NO_TIME;
    s.dts = MPEG2_DEMUX_NO_TIME;
  };
  if (param->video_stream_type != 0) {
    add(0xE0, param->video_stream_type);
    add(0xBD, 0xBD);
  }
  if (param->audio_stream_type != 0) add(0xC0, param->audio_stream_type);
  // Kept for AdoptUnmapped, which has room for eight bits of each type: video 0x1B and audio 0x90
  // become 0x901B.
  e->unmapped_types = (param->video_stream_type & 0xFF) | (param->audio_stream_type & 0xFF) << 8;
  *handle = e;
  return MPEG2_DEMUX_OK;
}

// Checks its arguments, resets what belongs to one call and runs the reader of the chosen system.
// Streams, stamps, programs and descriptor values carry over from call to call.
int32_t MPEG2Demux_Process(MPEG2_DEMUX_PROCESS* process, void* handle) {
  if (handle == nullptr) return static_cast<int32_t>(MPEG2_DEMUX_E_HANDLE);
  Engine* e = static_cast<Engine*>(handle);
  // Memory that Create has not set up rarely holds one of the two system types, so this catches
  // many wrong handles, though not all.
  if (e->system_type != MPEG2_SYSTEM_PS && e->system_type != MPEG2_SYSTEM_TS) {
    return static_cast<int32_t>(MPEG2_DEMUX_E_HANDLE);
  }
  if (process == nullptr || (process->data == nullptr && process->length != 0)) {
    return static_cast<int32_t>(MPEG2_DEMUX_E_PARAM);
  }
  // Both may still point into the buffer or output of the last call; error flags too are reported
  // per call.
  e->output_ptr = nullptr;
  e->unit_start = nullptr;
  e->error_flags = 0;
  process->unit_offset = 0;
  process->output = nullptr;
  Demux demux(e);
  if (process->length == 0) {
    process->remaining = 0;
    process->error_flags = 0;
    return MPEG2_DEMUX_OK;
  }
  return e->system_type == MPEG2_SYSTEM_PS ? demux.ProgramStream(process)
                                           : demux.TransportStream(process);
}

}  // extern "C"
