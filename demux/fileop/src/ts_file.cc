/*
 * Splits a transport stream into whole frames, once to analyse and index a file and once to cut it
 * into packets. TsFrameCollector takes one 188-byte packet at a time: the PAT gives the PMT's PID,
 * the PMT the video and audio PIDs, and only then are PES payloads gathered. Callers share one
 * loop: skip to the next sync byte on kInvalid, step on after kConsumed, and on kFrameDone call
 * Describe, then ResetFrame, then feed the same packet again. GetFileInfo must run before
 * IndexPass, which starts from its tables, start time and key-frame offset.
 */
#include "ts_file.h"

#include <string.h>

#include <algorithm>

#include "video_codec_info.h"
#include "zq_osal.h"

namespace qv::fileop {
namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// One above 0x1FFF, the largest value 13 bits can hold, so Pid() cannot return it.
constexpr uint32_t kNoPid = 0x2000;
// A pending packet may hold a whole frame of the largest size with its TS
// packet headers, behind up to a block of data not yet parsed.
constexpr uint32_t kMaxInputBuffer = kMaxFramePayload / 184 * kTsPacket + 2 * 1024 * 1024;
// GetFileInfo looks for the end time in this much of the file's tail; a smaller file is read
// whole.
constexpr uint32_t kEndWindow = 8 * 1024 * 1024;

uint32_t Pid(const uint8_t* p) { return (p[1] & 0x1Fu) << 8 | p[2]; }

// The upper 32 bits of a 33-bit PES time stamp.
uint32_t PtsHigh(const uint8_t* t) {
  // The 33 bits lie in five bytes as groups of 3, 15 and 15, each followed by a marker bit that
  // the shifts drop. For PTS 90000 the last three bytes are 5, 191 and 33: 2 << 15 | 191 << 7 |
  // 16.
  const uint64_t pts = (uint64_t{t[0]} >> 1 & 7) << 30 | uint64_t{t[1]} << 22 |
                       (uint64_t{t[2]} >> 1) << 15 | uint64_t{t[3]} << 7 | t[4] >> 1;
  // Halving makes 33 bits fit into 32 and leaves a 45 kHz clock: 90000 becomes 45000, and 45000 /
  // 45 is 1000 ms.
  return static_cast<uint32_t>(pts >> 1);
}

// Offset of the next 0x47 after `from`, or `end`.
uint32_t NextSync(const uint8_t* data, uint32_t from, uint32_t end) {
  // Without this test end - from would wrap to a huge length for memchr.
  if (from >= end) return end;
  const void* s = memchr(data + from, 0x47, end - from);
  return s == nullptr ? end : static_cast<uint32_t>(static_cast<const uint8_t*>(s) - data);
}

MEDIA_SYSTEM_TIME DescriptorTime(const DSC_SYSTEM_INFO& s) {
  return SystemTime(s.year, s.month, s.day, s.hour, s.minute, s.second, s.millisecond);
}

}  // namespace

// Must list the same types as video_codec(): a type accepted here but unknown there would make
// Describe reject every frame of that stream.
bool TsFrameCollector::VideoType(uint32_t t) const {
  switch (t) {
    case 0x02:
    case 0x10:
    case 0x1B:
    case 0x24:
    case 0x80:
    case 0xB0:
    case 0xB1:
      return true;
    default:
      return false;
  }
}

bool TsFrameCollector::AudioType(uint32_t t) const {
  switch (t) {
    case 0x03:
    case 0x04:
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x96:
    case 0x99:
    case 0x9C:
      return true;
    case 0x0F:
    case 0xA5:
    case 0xA6:
      // In the demuxer such a stream gets no PID of its own, so its packets are consumed unread
      // and travel inside the packet of the frame around them.
      return source_;
    default:
      return false;
  }
}

uint32_t TsFrameCollector::video_codec() const {
  switch (video_type_) {
    case 0x02:
      return VIDEO_CODEC_MPEG2;
    case 0x10:
      return VIDEO_CODEC_MPEG4;
    case 0x1B:
      return VIDEO_CODEC_H264;
    case 0x24:
      return VIDEO_CODEC_H265;
    case 0x80:
      return VIDEO_CODEC_SVAC;
    case 0xB0:
      return VIDEO_CODEC_LEGACY_H264;
    case 0xB1:
      return VIDEO_CODEC_MJPEG;
    default:
      return 0;
  }
}

// Leaves out source_, the frame being collected and the stored PAT and PMT packets; those stay the
// receiver's own.
void TsFrameCollector::CopyTables(const TsFrameCollector& o) {
  pat_complete_ = o.pat_complete_;
  pmt_complete_ = o.pmt_complete_;
  program_ = o.program_;
  pmt_pid_ = o.pmt_pid_;
  video_type_ = o.video_type_;
  video_pid_ = o.video_pid_;
  audio_type_ = o.audio_type_;
  audio_pid_ = o.audio_pid_;
  system_ = o.system_;
  video_dsc_ = o.video_dsc_;
  audio_dsc_ = o.audio_dsc_;
}

void TsFrameCollector::ResetFrame() {
  frame_.collecting = false;
  frame_.payload.clear();
  frame_.kind = kKindNone;
}

int TsFrameCollector::Pat(const uint8_t* b, uint32_t n) {
  if (n < 8 || (b[1] & 0x40) != 0) return kInvalid;
  const uint32_t length = (b[1] & 0x0Fu) << 8 | b[2];
  if (length + 3 > n || (source_ && length <= 8) || length < 9) return kInvalid;
  // Entries of four bytes run from byte 8 up to the CRC. With length 13 the section has 16 bytes,
  // the bound is 12, and exactly one entry (i = 8) is read.
  for (uint32_t i = 8; i + 4 <= length + 3 - 4; i += 4) {
    const uint32_t program = uint32_t{b[i]} << 8 | b[i + 1];
    // Program 0 names the network PID, not a PMT. If several programs are listed, the last one
    // wins.
    if (program != 0) {
      program_ = program;
      pmt_pid_ = (b[i + 2] & 0x1Fu) << 8 | b[i + 3];
    }
  }
  // Section number equal to last section number: the table is complete. The flag is not cleared
  // again by later sections.
  if (b[6] == b[7] && program_ != 0) pat_complete_ = true;
  return kConsumed;
}

int TsFrameCollector::Pmt(const uint8_t* b, uint32_t n) {
  if (n < 12 || (b[1] & 0x40) != 0) return kInvalid;
  const uint32_t length = (b[1] & 0x0Fu) << 8 | b[2];
  if (length + 3 > n || length < 13) return kInvalid;
  if ((uint32_t{b[3]} << 8 | b[4]) != program_) return kConsumed;
  const uint32_t end = length + 3 - 4;  // before the CRC
  const uint32_t info = (b[10] & 0x0Fu) << 8 | b[11];
  // The program descriptors must end before the CRC, or the stream loop would start outside the
  // section.
  if (12 + info > end) return kInvalid;
  mpeg2_parse_descriptor_area(b + 12, info, &system_, &video_dsc_, &audio_dsc_);
  for (uint32_t i = 12 + info; i + 5 <= end;) {
    const uint32_t type = b[i];
    const uint32_t pid = (b[i + 1] & 0x1Fu) << 8 | b[i + 2];
    const uint32_t es_info = (b[i + 3] & 0x0Fu) << 8 | b[i + 4];
    if (i + 5 + es_info > end) return kInvalid;
    // With several video or audio streams in the program, the last one listed of each kind is
    // kept.
    if (VideoType(type)) {
      video_type_ = type;
      video_pid_ = pid;
    } else if (AudioType(type)) {
      audio_type_ = type;
      audio_pid_ = pid;
    }
    i += 5 + es_info;
  }
  if (b[6] == b[7]) pmt_complete_ = true;
  return kConsumed;
}

// Returns before touching the frame when this packet belongs to the next one, which is why the
// caller has to feed it a second time after ResetFrame.
int TsFrameCollector::Feed(const uint8_t* p) {
  if (p[0] != 0x47) return kInvalid;
  const uint32_t control = p[3] >> 4 & 3;
  uint32_t at = 4;
  if (control == 3) {
    // A length above 183 would put the payload past the packet's end and make n wrap. With length
    // 7 the payload starts at byte 12 and n is 176.
    if (p[4] > 183) return source_ ? kInvalid : kConsumed;
    at = 5 + p[4];
  } else if (control != 1) {
    return kConsumed;  // no payload (a PCR-only packet adds nothing)
  }
  const uint32_t pid = Pid(p);
  const bool unit_start = (p[1] & 0x40) != 0;
  const uint8_t* payload = p + at;
  uint32_t n = kTsPacket - at;
  if (pid == 0 || (pid == pmt_pid_ && pat_complete_)) {
    if (unit_start) {
      // When a section starts in this packet, the first payload byte tells how many bytes of an
      // earlier section to skip before it.
      const uint32_t pointer = payload[0];
      if (pointer + 1 >= n) return source_ ? kInvalid : kConsumed;
      payload += pointer + 1;
      n -= pointer + 1;
    }
    const int result = pid == 0 ? Pat(payload, n) : Pmt(payload, n);
    // The raw packets are kept so that ClearDemux can put them in front of the data after a jump.
    if (result == kConsumed && pid == 0 && pat_complete_) pat_packet_.assign(p, p + kTsPacket);
    if (result == kConsumed && pid != 0 && pmt_complete_) pmt_packet_.assign(p, p + kTsPacket);
    return result;
  }
  if (!pmt_complete_ || (pid != video_pid_ && pid != audio_pid_) || pid == kNoPid) {
    return kConsumed;
  }
  // A payload of the other stream ends the frame being collected.
  if (frame_.collecting && pid != frame_.pid && n > 0) return kFrameDone;
  if (unit_start) {
    // The whole PES header must lie in this packet: start code 00 00 01, the marker bit of byte 6,
    // and 9 bytes plus the header length in byte 8.
    if (n < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1 ||
        (payload[6] & 0x80) == 0 || 9u + payload[8] > n) {
      return kInvalid;
    }
    const bool has_pts = (payload[7] & 0x80) != 0 && payload[8] >= 5;
    // A PES without a time stamp takes the current one, so it extends the frame instead of ending
    // it.
    const uint32_t pts = has_pts ? PtsHigh(payload + 9) : frame_.pts;
    // Frames are told apart by time stamp alone: several PES packets with the same PTS are joined
    // into one frame.
    if (frame_.collecting && !frame_.payload.empty() && pts != frame_.pts) return kFrameDone;
    if (!frame_.collecting) {
      frame_.collecting = true;
      frame_.pid = pid;
      frame_.pts = pts;
      frame_.payload.clear();
    }
    const uint32_t header = 9u + payload[8];
    payload += header;
    n -= header;
  } else if (!frame_.collecting) {
    return kConsumed;  // the rest of a PES whose start was not seen
  }
  // A payload that would pass the limit is left out, but the frame stays open and ends in the
  // usual way, so memory stays bounded.
  if (frame_.payload.size() + n <= kMaxFramePayload) {
    frame_.payload.insert(frame_.payload.end(), payload, payload + n);
  }
  return kConsumed;
}

// Call it before ResetFrame, which clears the payload it reads. Audio is recognised by PID alone;
// video needs the codec parser to tell its frame type.
bool TsFrameCollector::Describe(bool demuxer_rate) {
  if (frame_.pid == audio_pid_ && frame_.pid != video_pid_) {
    frame_.kind = kKindAudio;
    return true;
  }
  const uint32_t codec = video_codec();
  if (codec == 0 || frame_.payload.empty()) return false;
  raw::VIDEO_CODEC_INFO info{};
  if (raw::GetVideoCodecInfo(codec, frame_.payload.data(),
                             static_cast<uint32_t>(frame_.payload.size()), &info) != 0) {
    return false;
  }
  switch (info.frame_type) {
    case VIDEO_FRAME_TYPE_I:
      frame_.kind = kKindI;
      if (info.width != 0 && info.height != 0) {
        frame_.width = info.width;
        frame_.height = info.height;
      }
      break;
    case VIDEO_FRAME_TYPE_P:
      frame_.kind = kKindP;
      break;
    case VIDEO_FRAME_TYPE_B:
      frame_.kind = kKindB;
      break;
    default:
      return false;
  }
  frame_.interval = 3600;
  // Only H.264 in the demuxer uses the stream's own rate: 30 frames a second give 3000 ticks.
  // Otherwise 3600 ticks, 25 frames a second, stand; the lower bound keeps the division away from
  // zero.
  if (demuxer_rate && video_type_ == 0x1B && info.frame_rate > 0.00001f) {
    frame_.interval = static_cast<uint32_t>(90000.0f / info.frame_rate);
  }
  return true;
}

// --- The source ---

int CMPEG2TSSource::GetFileInfo() {
  FILEANA_INFO& r = record();
  const uint64_t size = file_size();
  FileScanner scan(kScanBuffer);
  TsFrameCollector c(true);
  bool audio = false;
  bool found = false;
  int64_t frame_start = -1;
  uint32_t width = 0;
  uint32_t height = 0;
  if (!scan.Begin(file(), 0, size)) return kFail;
  while (!found) {
    if (scan.Ensure(kTsPacket) < kTsPacket) {
      // The file ends inside its first key frame: that frame is the first.
      if (c.HasPartialFrame() && c.Describe(false) && c.frame().kind == kKindI) {
        found = true;
        frame_start = 0;
        width = c.frame().width;
        height = c.frame().height;
        start_ms_ = c.frame().pts / 45;
        break;
      }
      return kFail;
    }
    // Tested before Feed, so the first value is the offset just behind the packet that completed
    // the PAT; later each finished frame moves it on.
    if (c.pat_complete() && frame_start < 0) frame_start = scan.Offset();
    const int result = c.Feed(scan.Data());
    if (result == TsFrameCollector::kInvalid) {
      // The search starts at byte 1, since a rejected packet may itself begin with 0x47 and would
      // be found again for ever.
      const uint32_t skip = NextSync(scan.Data(), 1, scan.Available());
      scan.Advance(skip);
      continue;
    }
    if (result == TsFrameCollector::kConsumed) {
      scan.Advance(kTsPacket);
      continue;
    }
    if (c.Describe(false)) {
      if (c.frame().kind == kKindAudio && !audio) first_audio_ = c.frame().payload;
      if (c.frame().kind == kKindAudio) audio = true;
      if (c.frame().kind == kKindI) {
        found = true;
        width = c.frame().width;
        height = c.frame().height;
        start_ms_ = c.frame().pts / 45;
        break;
      }
    }
    c.ResetFrame();
    // The packet that ended the frame has not been consumed, so its offset is where the next frame
    // starts.
    frame_start = scan.Offset();
  }
  first_key_offset_ = static_cast<uint32_t>(frame_start);
  tables_.CopyTables(c);

  // The last frame, from the end window.
  const uint64_t window = size <= kEndWindow ? size : kEndWindow;
  // This collector starts without tables, so the window must hold a PAT and a PMT of its own; if
  // it has none, the end time stays equal to the start time.
  TsFrameCollector e(true);
  uint32_t end_ms = start_ms_;
  auto take = [&](TsFrameCollector& x) {
    if (!x.Describe(false)) return;
    const TsFrame& f = x.frame();
    if (f.kind == kKindAudio) {
      if (first_audio_.empty()) first_audio_ = f.payload;
      audio = true;
      return;
    }
    // Each video frame overwrites the last, so the final one in file order counts. A B frame adds
    // 1800 / 45 = 40 ms, one frame at 25 a second, for the picture shown after it.
    end_ms = (f.kind == kKindB ? f.pts + 1800 : f.pts) / 45;
  };
  if (scan.Begin(file(), static_cast<int64_t>(size - window), window)) {
    for (;;) {
      if (scan.Ensure(kTsPacket) < kTsPacket) {
        if (e.HasPartialFrame()) take(e);
        break;
      }
      const int result = e.Feed(scan.Data());
      if (result == TsFrameCollector::kInvalid) {
        scan.Advance(NextSync(scan.Data(), 1, scan.Available()));
      } else if (result == TsFrameCollector::kConsumed) {
        scan.Advance(kTsPacket);
      } else {
        take(e);
        e.ResetFrame();
      }
    }
  }

  FillRecord(width, height, first_key_offset_, audio, first_audio_);
  FILEANA_VIDEO_INFO& v = *r.video[0];
  // Frame numbers are not known before the index pass has counted the frames; GetFrameNum gives
  // them afterwards.
  v.firstFrame = v.lastFrame = kNoFrameNumber;
  v.startTime = start_ms_;
  v.endTime = end_ms;
  return kOk;
}

void CMPEG2TSSource::IndexPass(void* file) {
  FileScanner scan(kScanBuffer);
  TsFrameCollector c(true);
  // The pass may start behind the PAT and PMT, and without tables Feed would skip every PES
  // packet.
  c.CopyTables(tables_);
  video_frames_ = 0;
  uint32_t previous_pts = 0;
  bool have_previous = false;
  int64_t frame_start = first_key_offset_;
  if (!scan.Begin(file, first_key_offset_, file_size() - first_key_offset_)) return;
  auto complete = [&](int64_t frame_end) {
    if (!c.Describe(false)) return;
    const TsFrame& f = c.frame();
    if (f.kind == kKindAudio) return;
    ++video_frames_;
    // B frames come after the later picture they lean on: only I and P
    // frames, whose times rise in file order, tell a jump back.
    if (f.kind != kKindB) {
      if (have_previous && f.pts < previous_pts) Revise();
      previous_pts = f.pts;
      have_previous = true;
    }
    if (f.kind != kKindI) return;
    FILEANA_KEYFRAME_NODE entry{};
    entry.filePos = static_cast<uint32_t>(frame_start);
    // A span in the file, so it includes packet headers and packets of other PIDs lying between
    // the frame's own.
    entry.frameLength = static_cast<uint32_t>(frame_end - frame_start);
    // Counted from 1, to agree with GetFrameNum: with a key frame every 25 frames the entries read
    // 1, 26, 51.
    entry.frameNumber = video_frames_;
    // Relative to the first key frame: with a start of 1000 ms, a pts of 90000 gives 2000 - 1000 =
    // 1000.
    entry.timeStamp = f.pts / 45 - start_ms_;
    AddEntry(entry, DescriptorTime(c.system()));
  };
  while (!StopRequested()) {
    if (scan.Ensure(kTsPacket) < kTsPacket) {
      // No later packet closes the last frame, so it runs to the end of the data, including a tail
      // shorter than a packet.
      if (c.HasPartialFrame()) complete(scan.Offset() + scan.Available());
      return;
    }
    const int result = c.Feed(scan.Data());
    if (result == TsFrameCollector::kInvalid) {
      scan.Advance(NextSync(scan.Data(), 1, scan.Available()));
    } else if (result == TsFrameCollector::kConsumed) {
      scan.Advance(kTsPacket);
    } else {
      // complete() reads frame_start and the collected frame, so both may change only after it.
      complete(scan.Offset());
      c.ResetFrame();
      frame_start = scan.Offset();
    }
  }
}

int CMPEG2TSSource::GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                                uint32_t* last_high) {
  if (first == nullptr || first_high == nullptr || last == nullptr || last_high == nullptr) {
    return kParam;
  }
  const bool done = IndexDone();
  *first = done ? 1 : kNoFrameNumber;
  *last = done ? video_frames_ : kNoFrameNumber;
  *first_high = *last_high = 0;
  return kOk;
}

// --- The packet demuxer ---

CVekTSDemux::CVekTSDemux() : CBlockDemux(kMaxInputBuffer) {}

int CVekTSDemux::ClearDemux() {
  // Drops the buffered data, but not the collector's tables, frames_ or key_seen_: numbering runs
  // on after a jump. As the PAT is still known, GetPacket does not drop the two packets put in
  // front here.
  start_ = parse_ = fill_ = 0;
  returned_ = false;
  end_ = false;
  collector_.ResetFrame();
  // After a jump the next packet starts with the program's tables, so that
  // what is cut from there reads on its own.
  const std::vector<uint8_t>& pat = collector_.pat_packet();
  const std::vector<uint8_t>& pmt = collector_.pmt_packet();
  if (!pat.empty() && !pmt.empty() && buffer_.size() >= 2 * kTsPacket) {
    memcpy(buffer_.data(), pat.data(), kTsPacket);
    memcpy(buffer_.data() + kTsPacket, pmt.data(), kTsPacket);
    fill_ = 2 * kTsPacket;
  }
  return kOk;
}

bool CVekTSDemux::Fill(PACKET_INFO_EX* packet) {
  const TsFrame& f = collector_.frame();
  memset(packet, 0, sizeof(*packet));
  // Points into buffer_, no copy. The range holds whole transport packets, with tables and other
  // streams between them, not the bare payload collected for Describe.
  packet->data = buffer_.data() + start_;
  packet->length = parse_ - start_;
  packet->timeStamp = f.pts / 45;
  if (f.kind == kKindAudio) {
    packet->type = FILEOP_PACKET_AUDIO;
    packet->frameNumber = UINT64_MAX;
    packet->frameRate = 25.0f;
  } else {
    // Counts video frames only, from 1; audio carries UINT64_MAX instead.
    ++frames_;
    if (f.kind == kKindI) key_seen_ = true;
    packet->type = f.kind == kKindI   ? FILEOP_PACKET_I
                   : f.kind == kKindP ? FILEOP_PACKET_P
                                      : FILEOP_PACKET_B;
    packet->frameNumber = frames_;
  }
  if (f.kind == kKindAudio) {
    // Audio keeps its own rate; the picture and date fields as below.
  }
  if (key_seen_) {
    if (f.kind != kKindAudio) {
      packet->frameRate = 90000.0f / static_cast<float>(f.interval == 0 ? 3600 : f.interval);
    }
    const DSC_STREAM_INFO& v = collector_.video_descriptor();
    const bool clip = (v.video.flags & 4) != 0;
    packet->width = static_cast<uint16_t>(clip ? v.video.clip_width : f.width);
    packet->height = static_cast<uint16_t>(clip ? v.video.clip_height : f.height);
    const DSC_SYSTEM_INFO& s = collector_.system();
    packet->year = s.year;
    packet->month = s.month;
    packet->day = s.day;
    packet->hour = s.hour;
    packet->minute = s.minute;
    packet->second = s.second;
  } else {
    if (f.kind != kKindAudio) packet->frameRate = -1.0f;
    packet->width = packet->height = 0xFFFF;
    packet->year = packet->month = packet->day = 0xFFFFFFFF;
    packet->hour = packet->minute = packet->second = 0xFFFFFFFF;
  }
  // The bytes are given up only on the next GetPacket call, so start_ and the frame stay as they
  // are until then.
  returned_ = true;
  return true;
}

int CVekTSDemux::GetPacket(PACKET_INFO_EX* packet) {
  if (packet == nullptr) return kParam;
  if (HeaderPacket(packet)) return kOk;
  if (returned_) {
    // The next packet begins where the last one ended, at the transport packet that closed the
    // frame and is now fed again.
    start_ = parse_;
    collector_.ResetFrame();
    returned_ = false;
  }
  for (;;) {
    // Less than a packet is left. After EndOfInput the open frame is given out with all remaining
    // bytes; otherwise kFail means more input is needed, and the frame collected so far is kept
    // for the next call.
    if (fill_ - parse_ < kTsPacket) {
      if (end_ && collector_.HasPartialFrame()) {
        parse_ = fill_;
        if (collector_.Describe(true)) return Fill(packet) ? kOk : kFail;
        collector_.ResetFrame();
      }
      Compact();
      return kFail;
    }
    // Bytes before the first PAT are dropped; the PAT itself leads the
    // first packet, so that a clip cut from packets can be read.
    if (!collector_.pat_complete() &&
        (buffer_[parse_] != 0x47 || Pid(buffer_.data() + parse_) != 0)) {
      start_ = parse_;
    }
    const int result = collector_.Feed(buffer_.data() + parse_);
    if (result == TsFrameCollector::kInvalid) {
      parse_ = NextSync(buffer_.data(), parse_ + 1, fill_);
      start_ = parse_;
      // Unlike the source, the demuxer throws away the frame collected so far: moving start_ past
      // the damage has already cut off its bytes.
      collector_.ResetFrame();
      continue;
    }
    if (result == TsFrameCollector::kConsumed) {
      parse_ += kTsPacket;
      continue;
    }
    if (collector_.Describe(true)) return Fill(packet) ? kOk : kFail;
    // A frame the codec parser cannot describe gives no packet; its bytes
    // lead the next one.
    collector_.ResetFrame();
  }
}

}  // namespace qv::fileop
