/*
 * Reads 16-bit PCM samples from a WAV file or a block of memory. Both ways of opening first close
 * what was open, then run Parse, which walks the chunks and leaves the stream at the first sample.
 * Read hands out whole frames from there and counts down the bytes left, which frames_left
 * converts to frames. A failed open ends in the closed state, where Read returns 0.
 */
#include "platform/wav_reader.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace platform {

namespace {

uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
  // overflow an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

WavReader::~WavReader() { Close(); }

void WavReader::Close() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  format_ = WavFormat();
  data_left_ = 0;
}

bool WavReader::Open(const std::string& path, std::string* error) {
  Close();
  file_ = fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  if (fseeko(file_, 0, SEEK_END) != 0) {
    *error = "cannot read " + path;
    Close();
    return false;
  }
  const off_t size = ftello(file_);
  rewind(file_);
  // An unknown size is passed as 0, which makes Parse fail at its first chunk check.
  if (!Parse(size < 0 ? 0 : static_cast<uint64_t>(size), error)) {
    Close();
    return false;
  }
  return true;
}

bool WavReader::OpenMemory(const uint8_t* data, size_t size, std::string* error) {
  Close();
  if (size == 0) {
    *error = "empty file";
    return false;
  }
  // The stream reads the caller's bytes in place, so they must stay valid until Close. Read mode
  // leaves them unmodified despite the cast.
  file_ = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file_ == nullptr) {
    *error = "cannot read memory";
    return false;
  }
  if (!Parse(size, error)) {
    Close();
    return false;
  }
  return true;
}

bool WavReader::Parse(uint64_t file_size, std::string* error) {
  uint8_t head[12];
  if (fread(head, 1, 12, file_) != 12 || memcmp(head, "RIFF", 4) != 0 ||
      memcmp(head + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  uint64_t pos = 12;
  bool have_fmt = false;
  for (;;) {
    uint8_t ch[8];
    // pos tracks the stream position, so each size can be checked against the file before it is
    // used.
    if (pos + 8 > file_size || fread(ch, 1, 8, file_) != 8) {
      *error = have_fmt ? "damaged: no data chunk" : "damaged: no fmt chunk";
      return false;
    }
    pos += 8;
    const uint32_t size = Le32(ch + 4);
    if (memcmp(ch, "fmt ", 4) == 0) {
      // The upper limit keeps the read below inside the 4096-byte buffer; 16 bytes cover the
      // fields taken from it.
      if (size < 16 || size > 4096 || pos + size > file_size) {
        *error = "damaged: bad fmt chunk";
        return false;
      }
      uint8_t f[4096];
      if (fread(f, 1, size, file_) != size) {
        *error = "damaged: short fmt chunk";
        return false;
      }
      uint16_t tag = Le16(f);
      if (tag == kFormatExtensible) {
        // The sub-format's first two bytes carry the plain format code.
        if (size < 40) {
          *error = "damaged: short extensible fmt chunk";
          return false;
        }
        tag = Le16(f + 24);
      }
      format_.channels = Le16(f + 2);
      format_.sample_rate = Le32(f + 4);
      const uint16_t block_align = Le16(f + 12);
      format_.bits_per_sample = Le16(f + 14);
      if (tag != kFormatPcm) {
        *error = "not PCM (format " + std::to_string(tag) + ")";
        return false;
      }
      if (format_.bits_per_sample != 16) {
        *error = "not 16-bit PCM (" + std::to_string(format_.bits_per_sample) + " bits)";
        return false;
      }
      // The block size must match the channels: 16-bit stereo needs 4 bytes per frame.
      if (format_.channels < 1 || format_.channels > 8 || format_.sample_rate < 1 ||
          format_.sample_rate > 384000 || block_align != format_.channels * 2) {
        *error = "damaged: impossible format";
        return false;
      }
      have_fmt = true;
      pos += size;
      // Chunks are padded to an even size, so an odd one is followed by a byte its size does not
      // count.
      if (size & 1) {
        if (pos + 1 > file_size || fseeko(file_, 1, SEEK_CUR) != 0) {
          *error = "damaged: no data chunk";
          return false;
        }
        ++pos;
      }
      continue;
    }
    if (memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) {
        *error = "damaged: data before fmt";
        return false;
      }
      const uint64_t in_file = file_size - pos;
      // A data chunk longer than the file is cut short and flagged, not refused. If a mono header
      // claims 1000 bytes and 501 remain, data_bytes becomes 500, a whole number of frames.
      format_.truncated = size > in_file;
      format_.data_bytes = format_.truncated ? in_file : size;
      format_.data_bytes -= format_.data_bytes % (2u * format_.channels);
      data_left_ = format_.data_bytes;
      return true;
    }
    // Another chunk: skipped, padded to an even size.
    const uint64_t skip = static_cast<uint64_t>(size) + (size & 1);
    if (pos + skip > file_size || fseeko(file_, static_cast<off_t>(skip), SEEK_CUR) != 0) {
      *error = "damaged: chunk runs past the end";
      return false;
    }
    pos += skip;
  }
}

size_t WavReader::Read(int16_t* out, size_t frames) {
  if (file_ == nullptr || frames == 0) return 0;
  const size_t frame_bytes = 2u * format_.channels;
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(frames) * frame_bytes, data_left_);
  const size_t got = fread(out, 1, static_cast<size_t>(want), file_);
  const size_t whole = got / frame_bytes;
  // A short read means the stream gave out early, so nothing is left for later calls.
  data_left_ = got < want ? 0 : data_left_ - got;
  for (size_t i = 0; i < whole * format_.channels; ++i) {
    // Converts in place: both bytes are read before the sample is overwritten.
    const auto* b = reinterpret_cast<const uint8_t*>(&out[i]);
    out[i] = static_cast<int16_t>(Le16(b));  // the file is little-endian whatever the host
  }
  return whole;
}

uint64_t WavReader::frames_left() const {
  // The channel count is 0 while nothing is open, which would divide by zero.
  return format_.channels == 0 ? 0 : data_left_ / (2u * format_.channels);
}

}  // namespace platform
