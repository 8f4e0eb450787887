// The read thread replaces a stream's decoder proxy (a codec change deletes
// the old one) while the port's threads forward calls to that stream: no
// forwarded call may run inside a deleted proxy. Run under AddressSanitizer
// (use after free) and ThreadSanitizer (races on the slot).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "decode_test_util.h"
#include "decoder_module_impl.h"

using namespace decode_test;

namespace {

void OnDecoded(void*, _MP_FRAME_INFO_*, void*, int) {}

// Seconds to hammer (DECODER_RACE_SECONDS for a longer run).
double Seconds() {
  const char* s = getenv("DECODER_RACE_SECONDS");
  return s != nullptr && atof(s) > 0 ? atof(s) : 2.0;
}

TEST(DecoderProxyRace, CallsForwardedWhileTheReadThreadReplacesTheProxy) {
  CDecoder dec{nullptr, 3};
  Recorder rec;
  dec.SetNextModule(&rec);
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(Seconds() * 1000));
  std::atomic<bool> stop{false};
  std::atomic<long> forwarded{0}, bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      while (!stop) {
        uint32_t ms = 0;
        int done = 0;
        int r;
        switch (t) {
          case 0:
            r = dec.GetTimePerFrame(&ms, 1);
            break;
          case 1:
            r = dec.GetDataInDecode(&done, 1);
            break;
          default:
            r = dec.RegisterDecodeCB(OnDecoded, nullptr, 1);
            if (r == MP_NOERROR) r = dec.StopFlag(1, 0);
            break;
        }
        // The audio proxy's answers (it does not support some calls), or MP_E_ORDER: no proxy
        // in the slot just now.
        if (r != MP_NOERROR && r != MP_E_SUPPORT && r != MP_E_ORDER) ++bad;
        ++forwarded;
      }
    });
  }
  // The read thread: A-law and mu-law blocks in turn, each a codec change.
  std::vector<uint8_t> block(160, 0xD5);
  AUDIO_DEC_PARA a = {1, 16, 0, 0, 80, 20};
  CBaseInput* in = dec.GetInput(1);
  long changes = 0;
  while (std::chrono::steady_clock::now() < end) {
    uint32_t codec = changes % 2 == 0 ? 0x7111 : 0x7110;
    in->SetPinProp(&codec);
    const int r = in->InputData(block.data(), static_cast<uint32_t>(block.size()), &a);
    ASSERT_TRUE(r == MP_NOERROR || r == MP_E_LIST_FULL_EX) << std::hex << r;
    ++changes;
    {
      // What the renderer got is not the point: keep the recorder small.
      std::lock_guard<std::mutex> g(rec.mu);
      rec.got[1].clear();
    }
  }
  stop = true;
  for (std::thread& t : callers) t.join();
  printf("%ld proxies made, %ld calls forwarded\n", changes, forwarded.load());
  EXPECT_GT(changes, 100);
  EXPECT_GT(forwarded.load(), 100);
  EXPECT_EQ(bad.load(), 0);
  dec.Close();
}

}  // namespace
