// Caller-chosen lengths and positions on the jitter buffer's sample
// containers, checked against a plain deque: every out-of-range request is
// capped, never read or written outside the ring.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "libqvrtc/src/neteq/audio_vector.h"
#include "libqvrtc/src/neteq/sync_buffer.h"

namespace {

// Turns the input into operations, each led by an opcode, a length and a position, and applies
// most of them to an AudioVector and to a deque that models it. After every operation the two must
// hold the same samples in the same order. Two of the ten opcodes drive a separate SyncBuffer
// instead, where only sizes and the index are checked. Bytes missing at the end of the input read
// as zero.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t Next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qvrtc_webrtc::AudioVector;
  Reader in{data, size};
  AudioVector v;
  std::deque<int16_t> ref;
  qvrtc_webrtc::SyncBuffer sync(2, 32);
  int16_t next = 1;
  while (in.size > 0) {
    const size_t op = in.Next() % 10;
    const size_t n = in.Next();
    const size_t pos = in.Next();
    // The model's cap: with 5 samples held, position 9 becomes 5, the end.
    const size_t at = pos < ref.size() ? pos : ref.size();
    std::vector<int16_t> s(n);
    // Consecutive values let the comparison catch a shifted or swapped sample.
    for (auto& x : s) x = next++;
    switch (op) {
      case 0:
        v.PushBack(s.data(), n);
        ref.insert(ref.end(), s.begin(), s.end());
        break;
      case 1:
        v.PushFront(s.data(), n);
        ref.insert(ref.begin(), s.begin(), s.end());
        break;
      case 2:
        v.PopFront(n);
        ref.erase(ref.begin(),
                  ref.begin() + static_cast<ptrdiff_t>(n < ref.size() ? n : ref.size()));
        break;
      case 3:
        v.PopBack(n);
        ref.erase(ref.end() - static_cast<ptrdiff_t>(n < ref.size() ? n : ref.size()), ref.end());
        break;
      case 4:
        v.InsertAt(s.data(), n, pos);
        ref.insert(ref.begin() + static_cast<ptrdiff_t>(at), s.begin(), s.end());
        break;
      case 5:
        v.OverwriteAt(s.data(), n, pos);
        // Writing past the end extends the model: with 3 samples held, n 4 and at 2, one sample is
        // replaced and three are appended, giving 6.
        for (size_t i = 0; i < n; ++i) {
          if (at + i < ref.size()) {
            ref[at + i] = s[i];
          } else {
            ref.push_back(s[i]);
          }
        }
        break;
      case 6: {
        AudioVector other;
        other.PushFront(s.data(), n);
        const size_t len = in.Next();
        v.PushBack(other, len, pos);
        // Capping p first keeps n - p from wrapping; n 10, pos 8 and len 5 append two samples.
        const size_t p = pos < n ? pos : n;
        const size_t l = len < n - p ? len : n - p;
        ref.insert(ref.end(), s.begin() + static_cast<ptrdiff_t>(p),
                   s.begin() + static_cast<ptrdiff_t>(p + l));
        break;
      }
      case 7: {
        std::vector<int16_t> out(n);
        v.CopyTo(n, pos, out.data());
        // Only the samples the model can supply are compared; the rest of out is ignored.
        const size_t copied = n < ref.size() - at ? n : ref.size() - at;
        for (size_t i = 0; i < copied; ++i) {
          if (out[i] != ref[at + i]) std::abort();
        }
        break;
      }
      case 8: {
        qvrtc_webrtc::AudioMultiVector block(2, n);
        sync.InsertZerosAtIndex(in.Next(), pos);
        sync.ReplaceAtIndex(block, in.Next(), pos);
        sync.set_next_index(in.Next());
        sync.PushBack(block);
        // The buffer keeps its constructed length of 32 through insertion, replacement and
        // pushing.
        if (sync.Size() != 32 || sync.next_index() > 32) std::abort();
        break;
      }
      default: {
        qvrtc_webrtc::AudioFrame frame;
        // Requests reach 255 * 40 = 10200; the doubled count below covers both channels.
        sync.GetNextAudioInterleaved(n * 40, &frame);
        if (frame.samples_per_channel_ * 2 > qvrtc_webrtc::AudioFrame::kMaxDataSizeSamples) {
          std::abort();
        }
        break;
      }
    }
    if (v.Size() != ref.size()) std::abort();
    for (size_t i = 0; i < ref.size(); ++i) {
      if (v[i] != ref[i]) std::abort();
    }
  }
  return 0;
}
