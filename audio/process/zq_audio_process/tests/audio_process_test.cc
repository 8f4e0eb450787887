/*
 * Drives the AUDIOPROCESS C interface through real handles and checks result codes, byte counts
 * and delivered data. A handle has to be initialised per end before modules, parameters or
 * callbacks are accepted; input bytes are then cut into frames, run through the switched-on
 * modules, and either queued for the caller to fetch and return or passed to a registered
 * callback. An end set up as threaded delivers through its worker and refuses the fetch calls. The
 * helpers build switch words, wrap a handle's lifetime and collect callbacks, so that each test
 * starts from a fresh handle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "zq_audio_process.h"

namespace {

// Builds a switch record from a 64-bit word, so that a test can set flags by byte position. On a
// little-endian machine byte n of the record is bits 8n to 8n+7: 0x100 sets byte 1 (anr), 0x10000
// byte 2 (gain control), bit 32 byte 4 (alc) and bit 48 byte 6 (speed). The copy takes sizeof(s)
// bytes out of the word, so the record must not be larger than 8 bytes.
MODULE_SWITCH Switch(uint64_t word) {
  MODULE_SWITCH s;
  std::memcpy(&s, &word, sizeof(s));
  return s;
}

// The inverse of Switch, which lets a test compare the whole record at once, including bytes that
// no named flag covers. It reads 8 bytes from the record, so together with Switch it needs
// MODULE_SWITCH to be exactly 8 bytes long.
uint64_t Word(const MODULE_SWITCH& s) {
  uint64_t w;
  std::memcpy(&w, &s, sizeof(w));
  return w;
}

// Views the samples as bytes without copying, so the pointer lives only as long as the vector.
// Offsets added to the result count bytes, not samples: 256 samples are 512 bytes.
const unsigned char* Bytes(const std::vector<int16_t>& v) {
  return reinterpret_cast<const unsigned char*>(v.data());
}

// Owns one handle for the length of a scope, so a test that stops early at an ASSERT still
// releases it. The constructor and destructor use EXPECT because GoogleTest's fatal ASSERT macros
// cannot be used in either.
struct Apm {
  void* h = nullptr;
  Apm() { EXPECT_EQ(AUDIOPROCESS_CreateHandle(&h), APM_OK); }
  ~Apm() { EXPECT_EQ(AUDIOPROCESS_ReleaseHandle(h), APM_OK); }
  // Sets up one end, or both, as mono with no separate output format. A nonzero threaded argument
  // gives the end a worker; the default is the synchronous mode, where output is fetched by the
  // caller.
  uint32_t Init(END_TYPE end, int rate, int threaded = 0) {
    const AUDIO_FORMAT f{rate, 1};
    return AUDIOPROCESS_Init(h, end, &f, nullptr, threaded);
  }
  // Passes any parameter record through the untyped SetParam interface. The type argument alone
  // tells the library how to read the block, so a test can also pair a record with a type that it
  // does not belong to.
  template <typename Record>
  uint32_t Set(END_TYPE end, MODULE_TYPE type, const Record& r) {
    // Only the record itself: the manager must read no further.
    auto* exact = new Record(r);
    // The heap copy has exactly the size of Record, so under ASan a read past its end is reported
    // instead of landing in neighbouring stack data.
    const uint32_t code =
        AUDIOPROCESS_SetParam(h, end, type, reinterpret_cast<const _MODULE_PARAM*>(exact));
    // Freed as soon as the call returns: settings that take effect later have to come from the
    // library's own copy, not from this block.
    delete exact;
    return code;
  }
};

TEST(AudioProcessTest, InitFormatsAndFrames) {
  // Expected frame lengths in bytes of 16-bit mono. Most rates use 16 ms: 16000 * 0.016 * 2 = 512.
  // 22050 and 44100 use 10 ms instead: 44100 * 0.01 * 2 = 882.
  struct Case {
    int rate, frame;
  } cases[] = {{8000, 256},  {16000, 512},  {22050, 441},   {32000, 1024},
               {44100, 882}, {48000, 1536}, {192000, 6144}, {352000, 11264}};
  for (const Case& c : cases) {
    Apm apm;
    ASSERT_EQ(apm.Init(RECORD_END, c.rate), APM_OK) << c.rate;
    std::vector<unsigned char> pcm(c.frame * 2, 1);
    // One byte short of a frame gives "no data", and the single byte that follows completes it.
    // The pair pins the frame length exactly, from below and from above.
    EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), c.frame - 1), APM_ERR_NO_DATA);
    EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 1), APM_OK) << c.rate;
    unsigned char* out = nullptr;
    int len = 0;
    ASSERT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_OK);
    EXPECT_EQ(len, c.frame) << c.rate;
  }
  Apm apm;
  // Only mono is taken, for the input format and the output format alike. 352800 is refused
  // although 352000, in the table above, is accepted.
  const AUDIO_FORMAT stereo{16000, 2}, odd{352800, 1}, fine{16000, 1};
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, &stereo, nullptr, 0), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, &odd, nullptr, 0), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, nullptr, nullptr, 0), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, &fine, &stereo, 0), APM_ERR_PARAM);
  // An end value outside the enumeration is answered with the state error, not with the parameter
  // error used for bad formats.
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, static_cast<END_TYPE>(4), &fine, nullptr, 0), APM_ERR_STATE);
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, &fine, nullptr, 0), APM_OK);
  // Setting up a running end again is a state error. BOTH_END still succeeds while one of the two
  // is missing, and fails only once there is nothing left to set up.
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, &fine, nullptr, 0), APM_ERR_STATE);
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, BOTH_END, &fine, nullptr, 0), APM_OK);  // the play end
  EXPECT_EQ(AUDIOPROCESS_Init(apm.h, BOTH_END, &fine, nullptr, 0), APM_ERR_STATE);
  EXPECT_EQ(AUDIOPROCESS_Init(nullptr, RECORD_END, &fine, nullptr, 0), APM_ERR_PARAM);
}

// Both ends at once with one end running: the running end keeps its format,
// its mode and its worker; only the other end is set up.
TEST(AudioProcessTest, BothEndsLeaveARunningEndAsItIs) {
  Apm apm;
  ASSERT_EQ(apm.Init(RECORD_END, 16000, 1), APM_OK);
  std::vector<unsigned char> pcm(2048, 1);
  ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 1024), APM_OK);
  ASSERT_EQ(apm.Init(BOTH_END, 48000, 0), APM_OK);
  unsigned char* out;
  int len;
  EXPECT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len),
            APM_ERR_MODE);  // still threaded
  ASSERT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, pcm.data(), 1536), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_GetPlayEndProcessedData(apm.h, &out, &len), APM_OK);
  EXPECT_EQ(len, 1536);  // the play end at 48 kHz
}

// One module serves both ends, each at its own rate.
TEST(AudioProcessTest, EndsAtDifferentRatesShareTheModules) {
  Apm apm;
  ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
  ASSERT_EQ(apm.Init(PLAY_END, 48000), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, PLAY_END, Switch(0x100)), APM_OK);
  // 768 samples are 1536 bytes, exactly one frame at 48 kHz. The record end takes only the first
  // 512 of them, its own frame at 16 kHz.
  const std::vector<int16_t> pcm = vek_test::Noise(768, 1000, 9);
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 512), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, Bytes(pcm), 1536), APM_OK);
}

// Follows the byte accounting of a synchronous end on both sides: input short of a frame waits for
// the next call, and finished output piles up until the caller returns it.
TEST(AudioProcessTest, SynchronousRecordEndQueuesTheRest) {
  Apm apm;
  ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
  std::vector<unsigned char> pcm(1000, 3);
  unsigned char* out = nullptr;
  int len = -1;
  // 1000 bytes hold one 512-byte frame; the call reports success because at least that one was
  // completed.
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 1000), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_OK);
  EXPECT_EQ(len, 512);
  // 488 stay queued: 24 more make the second frame.
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 23), APM_ERR_NO_DATA);
  // 488 + 23 = 511 was still one byte short; this byte makes 512.
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 1), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_OK);
  // Fetching does not consume: the first frame was never returned, so both are seen, 512 + 512 =
  // 1024.
  EXPECT_EQ(len, 1024);
  // Returning more than is queued is refused and removes nothing, which is why returning exactly
  // 1024 still succeeds two lines on.
  EXPECT_EQ(AUDIOPROCESS_ReturnRecordEndDataBuf(apm.h, 1025), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(AUDIOPROCESS_ReturnRecordEndDataBuf(apm.h, -1), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_ReturnRecordEndDataBuf(apm.h, 1024), APM_OK);
  // "No data" means that the end has produced output before and it has all been returned. An end
  // that never finished a frame answers "unavailable" instead, as the fresh handle below shows.
  EXPECT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_ERR_NO_DATA);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, nullptr, 10), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 0), APM_ERR_PARAM);
  // Only the record end was set up on this handle, so the play end reports a state error.
  EXPECT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, pcm.data(), 10), APM_ERR_STATE);
  EXPECT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, nullptr, &len), APM_ERR_PARAM);
  // Fed 100 bytes, a new end returns "not enough" and has no output yet.
  Apm fresh;
  ASSERT_EQ(fresh.Init(RECORD_END, 16000), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(fresh.h, pcm.data(), 100), APM_ERR_NO_DATA);
  EXPECT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(fresh.h, &out, &len), APM_ERR_UNAVAILABLE);
}

// Checks that a switch call sets the full state of an end, that the query writes only the flags it
// knows, and what remains when one module fails to come up.
TEST(AudioProcessTest, SwitchesAndTheirQuery) {
  Apm apm;
  // The 0xAA filler makes bytes that IsOpen leaves alone tell themselves apart from flags written
  // as 0 or 1.
  MODULE_SWITCH q = Switch(0xAAAAAAAAAAAAAAAAull);
  EXPECT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_ERR_STATE);
  EXPECT_EQ(AUDIOPROCESS_IsOpen(apm.h, RECORD_END, &q), APM_ERR_STATE);
  ASSERT_EQ(apm.Init(BOTH_END, 16000), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_IsOpen(apm.h, RECORD_END, &q), APM_OK);
  // Bytes 1, 2, 4 and 6 written; 0, 3, 5 and 7 untouched.
  EXPECT_EQ(Word(q), 0xAA00AA00AA0001AAull);
  EXPECT_EQ(AUDIOPROCESS_IsOpen(apm.h, BOTH_END, &q), APM_OK);
  // Asked about both ends, a flag is 1 only if both have it on; here the record end alone does.
  EXPECT_EQ(q.anr, 0);  // the play end is off
  EXPECT_EQ(AUDIOPROCESS_IsOpen(apm.h, RECORD_END, nullptr), APM_ERR_PARAM);
  // The speed flag at the record end fails after the other three were switched.
  ASSERT_EQ(apm.Set(RECORD_END, ALC_CONFIG, ALC_CONFIG_PARAM{60}), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x0001000100000000ull)),
            APM_ERR_MODE);
  ASSERT_EQ(AUDIOPROCESS_IsOpen(apm.h, RECORD_END, &q), APM_OK);
  // The new word has no anr bit, so the module switched on earlier goes off: a switch call
  // replaces the state and does not add to it.
  EXPECT_EQ(q.anr, 0);
  EXPECT_EQ(q.alc, 1);
  EXPECT_EQ(q.speed, 1);  // its switch is set, its module did not come up
  // Gain control comes up only with a valid configuration for that end.
  EXPECT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, PLAY_END, Switch(0x10000)), 0x81F00004u);
  ASSERT_EQ(apm.Set(PLAY_END, AGC_CONFIG, AGC_CONFIG_PARAM{10, 1, 30}), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, PLAY_END, Switch(0x10000)), APM_OK);
}

// Walks through the parameter types in their different states. Types that are known but not
// supported, numbers that are no type at all, and modules that are not running are told apart by
// their codes, and Get does not always agree with Set: for EQ_CONFIG, Set says "unavailable" and
// Get says "parameter".
TEST(AudioProcessTest, ParameterTypesAndRecords) {
  Apm apm;
  ANR_CONFIG_PARAM anr{3, 1, 0};
  // Before the end is initialised even a valid record is refused, so Init has to come first.
  EXPECT_EQ(apm.Set(RECORD_END, ANR_CONFIG, anr), APM_ERR_STATE);
  ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
  EXPECT_EQ(apm.Set(RECORD_END, EQ_CONFIG, anr), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(apm.Set(RECORD_END, AEC_CONFIG, anr), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(apm.Set(RECORD_END, static_cast<MODULE_TYPE>(7), anr), APM_ERR_PARAM);
  EXPECT_EQ(apm.Set(RECORD_END, static_cast<MODULE_TYPE>(0), anr), APM_ERR_PARAM);
  // Allocated on its own at its exact size, so a write of more than this record would run off the
  // heap block.
  ANR_CONFIG_PARAM* got = new ANR_CONFIG_PARAM{};
  auto* block = reinterpret_cast<_MODULE_PARAM*>(got);
  EXPECT_EQ(AUDIOPROCESS_GetParam(apm.h, RECORD_END, EQ_CONFIG, block), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_GetParam(apm.h, RECORD_END, AEC_CONFIG, block), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(AUDIOPROCESS_GetParam(apm.h, RECORD_END, static_cast<MODULE_TYPE>(7), block),
            APM_ERR_PARAM);
  // There is nothing to read back while the module is switched off. Setting is allowed in that
  // state, and the values given then are the ones read back after the switch-on.
  EXPECT_EQ(AUDIOPROCESS_GetParam(apm.h, RECORD_END, ANR_CONFIG, block), APM_ERR_STATE);
  ASSERT_EQ(apm.Set(RECORD_END, ANR_CONFIG, anr), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
  // Only the 12-byte record is written back (an exact allocation: ASan watches).
  ASSERT_EQ(AUDIOPROCESS_GetParam(apm.h, RECORD_END, ANR_CONFIG, block), APM_OK);
  EXPECT_EQ(got->level, 3);
  EXPECT_EQ(got->adaptive, 1);
  delete got;
  EXPECT_EQ(apm.Set(RECORD_END, ANR_CONFIG, ANR_CONFIG_PARAM{6, 0, 0}), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_SetParam(apm.h, RECORD_END, ANR_CONFIG, nullptr), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_SetParam(nullptr, RECORD_END, ANR_CONFIG, block), APM_ERR_PARAM);
}

// Collects what the callbacks deliver. The mutex guards calls, rate and channels, because on a
// threaded end Cb runs on the worker while the test waits.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<unsigned char>> calls;
  int rate = 0, channels = 0;
  // Registered with the Sink's address as the user pointer, which comes back as const void* and is
  // cast to the real type. The bytes are copied into calls, so a test can look at them after the
  // callback has returned.
  static void Cb(const unsigned char* data, int length, int rate, int channels, const void* user) {
    auto* s = static_cast<Sink*>(const_cast<void*>(user));
    std::lock_guard<std::mutex> lock(s->m);
    s->calls.emplace_back(data, data + length);
    s->rate = rate;
    s->channels = channels;
    s->cv.notify_all();
  }
  // Waits until at least n callbacks have arrived and returns false after 20 seconds. The
  // predicate is checked before sleeping, so deliveries made before this call count and a spurious
  // wake-up does no harm.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
};

// Covers both delivery modes: length 0 hands over single frames, a given length collects output
// into blocks of that many bytes. No module is switched on, so the delivered bytes can be compared
// directly with the input.
TEST(AudioProcessTest, CallbacksAndDeliveryLengths) {
  std::vector<int16_t> pcm(256 * 6);
  // A ramp, so no two samples are equal and a block delivered from the wrong offset shows up in
  // the comparison.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i);
  {
    Apm apm;
    Sink sink;
    EXPECT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 0), APM_ERR_STATE);
    ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
    ASSERT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 0), APM_OK);
    ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 1024), APM_OK);
    // Read without the lock: on a synchronous end the callback runs inside the Process call, on
    // this same thread.
    ASSERT_EQ(sink.calls.size(), 2u);  // every frame, at once
    EXPECT_EQ(sink.calls[0].size(), 512u);
    EXPECT_EQ(sink.rate, 16000);
    EXPECT_EQ(sink.channels, 1);
    EXPECT_EQ(std::memcmp(sink.calls[1].data(), Bytes(pcm) + 512, 512), 0);
    unsigned char* out;
    int len;
    // Frames given to the callback are not left in the output queue as well.
    EXPECT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_ERR_NO_DATA);
  }
  {
    // 1024 bytes at 16 kHz: after every second frame, one frame late.
    Apm apm;
    Sink sink;
    ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
    ASSERT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 1024), APM_OK);
    for (int f = 0; f < 6; ++f) {
      ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm) + 512 * f, 512), APM_OK);
      // Traced for f = 0 to 5, the expected count is 0, 0, 1, 1, 2, 2: the first 1024 bytes are
      // complete after f = 1 but are delivered only when the next frame goes in.
      EXPECT_EQ(sink.calls.size(), static_cast<size_t>(f >= 2 ? (f - 2) / 2 + 1 : 0)) << f;
    }
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[1].size(), 1024u);
    // The second delivery is frames 2 and 3, bytes 1024 to 2047, so nothing is skipped or repeated
    // between blocks.
    EXPECT_EQ(std::memcmp(sink.calls[1].data(), Bytes(pcm) + 1024, 1024), 0);
    // A later registration with 0 keeps the length.
    ASSERT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 0), APM_OK);
  }
  Apm apm;
  Sink sink;
  ASSERT_EQ(apm.Init(BOTH_END, 44100), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 1763), APM_ERR_MODE);
  // 1764 bytes are two frames of 882 at 44.1 kHz; one byte less is refused.
  EXPECT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 1764), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_RegisterPlayEndDataCB(apm.h, Sink::Cb, &sink, 10241), APM_ERR_MODE);
  EXPECT_EQ(AUDIOPROCESS_RegisterPlayEndDataCB(apm.h, Sink::Cb, &sink, -5), APM_ERR_MODE);
  EXPECT_EQ(AUDIOPROCESS_RegisterPlayEndDataCB(apm.h, Sink::Cb, &sink, 0), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_RegisterPlayEndDataCB(nullptr, Sink::Cb, &sink, 0), APM_ERR_PARAM);
}

// Feeds a threaded end with noise reduction on and waits for the worker to deliver one callback
// for each of the 20 frames. The calls that fetch and return output belong to the synchronous mode
// and answer with a mode error here.
TEST(AudioProcessTest, ThreadedEndDeliversThroughItsWorker) {
  Apm apm;
  Sink sink;
  ASSERT_EQ(apm.Init(RECORD_END, 16000, 1), APM_OK);
  ASSERT_EQ(apm.Set(RECORD_END, ANR_CONFIG, ANR_CONFIG_PARAM{3, 1, 0}), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(apm.h, Sink::Cb, &sink, 0), APM_OK);
  const std::vector<int16_t> pcm = vek_test::Noise(256 * 20, 1000, 3);
  for (int f = 0; f < 20; ++f) {
    ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm) + 512 * f, 512), APM_OK);
  }
  EXPECT_TRUE(sink.WaitFor(20));
  unsigned char* out;
  int len;
  EXPECT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_ERR_MODE);
  EXPECT_EQ(AUDIOPROCESS_ReturnRecordEndDataBuf(apm.h, 0), APM_ERR_MODE);
}

// The capture recorder's sequence: every whole-frame block comes back whole
// in the same call.
TEST(AudioProcessTest, CaptureRecorderSequence) {
  for (int rate : {16000, 48000}) {
    Apm apm;
    ASSERT_EQ(apm.Init(RECORD_END, rate), APM_OK);
    ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
    ASSERT_EQ(apm.Set(RECORD_END, ANR_CONFIG, ANR_CONFIG_PARAM{3, 1, 0}), APM_OK);
    // At 16 kHz this is 512 * 2 = 1024 bytes, at 48 kHz 1536 * 2 = 3072.
    const int block = rate * 32 / 1000 * 2;  // two frames
    const std::vector<int16_t> pcm = vek_test::Noise(static_cast<size_t>(block) * 15, 1000, 4);
    // The 30 rounds go twice through the same 15 blocks.
    for (int b = 0; b < 30; ++b) {
      ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm) + block * (b % 15), block),
                APM_OK);
      unsigned char* out = nullptr;
      int len = 0;
      ASSERT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &out, &len), APM_OK);
      ASSERT_EQ(len, block) << rate << " block " << b;
      // Returning the full block empties the output queue. Without this the next round would find
      // two blocks and len would be 2 * block.
      ASSERT_EQ(AUDIOPROCESS_ReturnRecordEndDataBuf(apm.h, len), APM_OK);
    }
  }
}

// Modules run at the output format while frames are cut at the input rate: a
// frame that does not match is handed over untouched (never read past).
TEST(AudioProcessTest, OutputFormatThatDiffersPassesFramesThrough) {
  Apm apm;
  const AUDIO_FORMAT in{16000, 1}, out{48000, 1};
  ASSERT_EQ(AUDIOPROCESS_Init(apm.h, RECORD_END, &in, &out, 0), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
  const std::vector<int16_t> pcm = vek_test::Noise(256, 1000, 5);
  // The input rate cuts a 512-byte frame, while the module at 48 kHz expects 1536. The call
  // reports the parameter error, yet the frame still reaches the output queue, so this code does
  // not mean that the input was dropped.
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 512), APM_ERR_PARAM);
  unsigned char* data;
  int len;
  ASSERT_EQ(AUDIOPROCESS_GetRecordEndProcessedData(apm.h, &data, &len), APM_OK);
  ASSERT_EQ(len, 512);
  EXPECT_EQ(std::memcmp(data, Bytes(pcm), 512), 0);
}

TEST(AudioProcessTest, InputBeyondThreeMebibytesIsRefused) {
  Apm apm;
  ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
  // One byte too many for a queue that starts at 102400 bytes and grows by the size of the append:
  // 102400 + 3043329 = 3145729, and the limit is 3145728.
  std::vector<unsigned char> pcm(3145728 - 102400 + 1, 0);
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), static_cast<int>(pcm.size())),
            APM_ERR_OVERFLOW);
  // The refusal leaves the end usable; an ordinary frame goes through right after it.
  EXPECT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, pcm.data(), 512), APM_OK);
}

// Permission bits only, without the file type. A missing file gives 0, which cannot be mistaken
// for the expected 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A missing file gives 0 just like an empty one, so the tests compare against nonzero sizes.
size_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Follows the dump files through on, off and on again. The switch only records the wish: files are
// opened and closed by the next Process call, so each change is followed by one before the files
// are examined.
TEST(AudioProcessTest, DebugDumps) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qv_apm_dump_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  Apm apm;
  ASSERT_EQ(apm.Init(RECORD_END, 16000), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, RECORD_END, Switch(0x100)), APM_OK);
  // A dump left readable by everyone is made owner-only when reopened.
  { std::ofstream(dir + "APM_Rec_In.data") << "old"; }
  ::chmod((dir + "APM_Rec_In.data").c_str(), 0644);
  // A path of 217 characters is refused, and the valid call that follows is not affected by it.
  EXPECT_EQ(AUDIOPROCESS_SetDebugSwitch(apm.h, 1, std::string(217, 'x').c_str()), APM_ERR_PARAM);
  ASSERT_EQ(AUDIOPROCESS_SetDebugSwitch(apm.h, 1, dir.c_str()), APM_OK);
  const std::vector<int16_t> pcm = vek_test::Noise(512, 1000, 6);
  ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 1024), APM_OK);
  EXPECT_EQ(ModeOf(dir + "APM_Rec_In.data"), 0600u);
  EXPECT_EQ(ModeOf(dir + "APM_Rec_Anr.data"), 0600u);
  // Without a separator the text is a prefix of the file name.
  ASSERT_EQ(AUDIOPROCESS_SetDebugSwitch(apm.h, 0, nullptr), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 512), APM_OK);  // closes
  // Still the 1024 bytes of the first call: the block that closes the file is not written to it,
  // and the three bytes of old content are gone.
  EXPECT_EQ(SizeOf(dir + "APM_Rec_In.data"), 1024u);
  ASSERT_EQ(AUDIOPROCESS_SetDebugSwitch(apm.h, 1, (dir + "run1_").c_str()), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 512), APM_OK);
  EXPECT_EQ(SizeOf(dir + "run1_APM_Rec_In.data"), 512u);
  EXPECT_EQ(ModeOf(dir + "run1_APM_Rec_Anr.data"), 0600u);
  // Switching on again truncates.
  ASSERT_EQ(AUDIOPROCESS_SetDebugSwitch(apm.h, 0, nullptr), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 512), APM_OK);
  // A null path keeps the one set before, so the dump goes to the run1_ file again.
  ASSERT_EQ(AUDIOPROCESS_SetDebugSwitch(apm.h, 1, nullptr), APM_OK);
  // Too short for a frame, yet dumped: input is written as it arrives, before it is cut into
  // frames. The size of 100 instead of 612 shows the truncation.
  ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(apm.h, Bytes(pcm), 100), APM_ERR_NO_DATA);
  EXPECT_EQ(SizeOf(dir + "run1_APM_Rec_In.data"), 100u);
  EXPECT_EQ(std::system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}

// Runs the play end's speed stage, which the caller pulls from after each Process call. It covers
// settings given before the stream exists, half speed, a block that is too short, the return to
// normal speed, and the refusal on a threaded end.
TEST(AudioProcessTest, SpeedStage) {
  Apm apm;
  unsigned char* data = nullptr;
  int len = 0;
  ASSERT_EQ(apm.Init(PLAY_END, 16000), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(apm.h, &data, &len), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(apm.h, &data, nullptr), APM_ERR_PARAM);
  // Set before the switch-on: applied when the stream is made.
  ASSERT_EQ(apm.Set(PLAY_END, AUDIOSPEED_CONFIG, AUDIOSPEED_CONFIG_PARAM{1, 16000, -2}), APM_OK);
  // 0 is not a speed. The refused record leaves the earlier -2 in place, as the later GetParam
  // confirms.
  EXPECT_EQ(apm.Set(PLAY_END, AUDIOSPEED_CONFIG, AUDIOSPEED_CONFIG_PARAM{1, 16000, 0}),
            APM_ERR_PARAM);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, PLAY_END, Switch(0x0001000000000000ull)), APM_OK);
  AUDIOSPEED_CONFIG_PARAM* got = new AUDIOSPEED_CONFIG_PARAM{};
  EXPECT_EQ(AUDIOPROCESS_GetParam(apm.h, PLAY_END, AUDIOSPEED_CONFIG,
                                  reinterpret_cast<_MODULE_PARAM*>(got)),
            APM_ERR_STATE);  // no stream before the first block
  const std::vector<int16_t> pcm = vek_test::Sine(16000 * 2, 220, 16000, 8000);
  const int block = 1024;
  size_t total = 0;
  for (int b = 0; b < 30; ++b) {
    ASSERT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, Bytes(pcm) + block * b, block), APM_OK);
    ASSERT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(apm.h, &data, &len), APM_OK);
    total += static_cast<size_t>(len);
    // Counted in bytes of the ordinary output, not in the stretched len: the stage reads that
    // queue but leaves it to the caller to empty it.
    ASSERT_EQ(AUDIOPROCESS_ReturnPlayEndDataBuf(apm.h, block), APM_OK);
  }
  // Half speed: about twice as many samples out as in, less what Sonic still holds.
  EXPECT_GT(total, 30u * block * 2 - 4000);
  EXPECT_LE(total, 30u * block * 2);
  ASSERT_EQ(AUDIOPROCESS_GetParam(apm.h, PLAY_END, AUDIOSPEED_CONFIG,
                                  reinterpret_cast<_MODULE_PARAM*>(got)),
            APM_OK);
  EXPECT_EQ(got->speed, -2);
  EXPECT_EQ(got->sample_rate, 16000);
  delete got;
  // Fewer bytes than the last block: nothing to do.
  ASSERT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, Bytes(pcm), 600), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(apm.h, &data, &len), APM_ERR_NO_DATA);
  // Normal speed again: the block comes back as it went in.
  ASSERT_EQ(apm.Set(PLAY_END, AUDIOSPEED_CONFIG, AUDIOSPEED_CONFIG_PARAM{1, 16000, -1}), APM_OK);
  // Removes that single frame. The next 1024 bytes join the 88 still waiting, 1112 in all, which
  // makes two frames and so exactly 1024 bytes of output.
  ASSERT_EQ(AUDIOPROCESS_ReturnPlayEndDataBuf(apm.h, 512), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, Bytes(pcm), 1024), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(apm.h, &data, &len), APM_OK);
  EXPECT_EQ(len, 1024);
  Apm threaded;
  ASSERT_EQ(threaded.Init(PLAY_END, 16000, 1), APM_OK);
  EXPECT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(threaded.h, &data, &len), APM_ERR_MODE);
}

// A quarter speed block too long for the stage is refused, not overrun.
TEST(AudioProcessTest, SpeedRefusesABlockTooLong) {
  Apm apm;
  ASSERT_EQ(apm.Init(PLAY_END, 48000), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_SetModuleSwitch(apm.h, PLAY_END, Switch(0x0001000000000000ull)), APM_OK);
  ASSERT_EQ(apm.Set(PLAY_END, AUDIOSPEED_CONFIG, AUDIOSPEED_CONFIG_PARAM{1, 48000, -4}), APM_OK);
  const std::vector<int16_t> pcm = vek_test::Sine(12288, 300, 48000, 8000);
  // 24576 bytes are 16 whole frames of 1536, so this call succeeds and the refusal comes from the
  // speed stage alone. At quarter speed they would become 98304 bytes, more than its 96000-byte
  // buffer.
  ASSERT_EQ(AUDIOPROCESS_ProcessPlayEndData(apm.h, Bytes(pcm), 24576), APM_OK);
  unsigned char* data;
  int len = -1;
  EXPECT_EQ(AUDIOPROCESS_GetPlayEndSonicProcessedData(apm.h, &data, &len), APM_ERR_PARAM);
}

// Checks the answers for features that are not supported and for null handles. The handle is
// checked first: SetAecLatency says "unavailable" on a real handle but "parameter" on null.
TEST(AudioProcessTest, UnsupportedAndNullHandles) {
  Apm apm;
  EXPECT_EQ(AUDIOPROCESS_GetVersion(), 0x0100011Fu);
  EXPECT_EQ(AUDIOPROCESS_SetAecLatency(apm.h, 40), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(AUDIOPROCESS_SetEqBinAddr(apm.h, nullptr), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(AUDIOPROCESS_SetAecLatency(nullptr, 40), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_CreateHandle(nullptr), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_ReleaseHandle(nullptr), APM_ERR_PARAM);
  MODULE_SWITCH s{};
  EXPECT_EQ(AUDIOPROCESS_SetModuleSwitch(nullptr, RECORD_END, s), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_IsOpen(nullptr, RECORD_END, &s), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_SetDebugSwitch(nullptr, 1, nullptr), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_ReturnPlayEndDataBuf(nullptr, 0), APM_ERR_PARAM);
  EXPECT_EQ(AUDIOPROCESS_ProcessPlayEndData(nullptr, nullptr, 0), APM_ERR_PARAM);
}

}  // namespace
