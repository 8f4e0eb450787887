// The key calls' rules: exactly 128 bits, type 1 sets and 0 clears, only
// while stopped, and the encrypt key only for PS and RTP targets.
#include <gtest/gtest.h>

#include <vector>

#include "fc_api.h"

namespace {

TEST(FcKeys, RefusalsTable) {
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  const char key[32] = "0123456789abcdef0123456789abcde";
  // Without a target the encrypt key has nothing to go to.
  EXPECT_EQ(FC_SetEncryptKey(h, 1, key, 128), FC_E_CALLORDER);
  struct Case {
    int type;
    const char* key;
    unsigned bits;
    uint32_t result;
  };
  const Case decrypt[] = {
      {1, key, 128, FC_OK},
      {0, key, 128, FC_OK},
      {1, nullptr, 128, FC_E_PARAMETER},
      {1, key, 127, FC_E_PARAMETER},
      {1, key, 256, FC_E_PARAMETER},
      {1, key, 7, FC_E_PARAMETER},
      {1, key, 257, FC_E_PARAMETER},
      {2, key, 128, FC_E_PARAMETER},
  };
  for (const Case& c : decrypt) {
    EXPECT_EQ(FC_SetDecryptKey(h, c.type, c.key, c.bits), c.result)
        << "decrypt type " << c.type << " bits " << c.bits;
  }
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = 5;  // MP4: no encryption
  t.nVideoNum = 1;
  t.stVideoInfo[0].enCodec = 0x100;
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &t), FC_OK);
  EXPECT_EQ(FC_SetEncryptKey(h, 1, key, 128), FC_E_SUPPORT);
  t.enSysFormat = 2;  // PS
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &t), FC_OK);
  const Case encrypt[] = {
      {1, key, 128, FC_OK},
      {0, key, 128, FC_OK},
      {1, nullptr, 128, FC_E_PARAMETER},
      {1, key, 64, FC_E_PARAMETER},
      {1, key, 192, FC_E_PARAMETER},
      {3, key, 128, FC_E_PARAMETER},
  };
  for (const Case& c : encrypt) {
    EXPECT_EQ(FC_SetEncryptKey(h, c.type, c.key, c.bits), c.result)
        << "encrypt type " << c.type << " bits " << c.bits;
  }
  EXPECT_EQ(FC_SetDecryptKey(nullptr, 1, key, 128), FC_E_HANDLE);
  EXPECT_EQ(FC_SetEncryptKey(nullptr, 1, key, 128), FC_E_HANDLE);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

}  // namespace
