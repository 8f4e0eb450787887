// The file source's window and the stream source's view of the locked buffer.
#include "me_source.h"

#include <gtest/gtest.h>
#include <qv_testing/shell.h>

#include <string>

#include "vudevu_result.h"

namespace {

using namespace VudevU;

TEST(FileSource, EmptyOrMissingFileHasNoData) {
  qv_testing::ScratchDir dir;
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("empty"), ""));
  CMESource source;
  EXPECT_EQ(source.SetFileSource(dir.File("empty").c_str(), 3), MX_E_NODATA);
  EXPECT_EQ(source.SetFileSource(dir.File("missing").c_str(), 3), MX_E_NODATA);
  EXPECT_EQ(source.SetFileSource(nullptr, 3), MX_E_PARAMETER);
  unsigned char* data = nullptr;
  uint32_t length = 0;
  CMESource none;
  EXPECT_EQ(none.GetSourceData(&data, &length), MX_E_OUTPUT);
}

TEST(FileSource, LargeFileThroughTheWindowWithCarryOver) {
  qv_testing::ScratchDir dir;
  std::string content(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("big"), content));
  CMESource source;
  ASSERT_EQ(source.SetFileSource(dir.File("big").c_str(), 3), 0);
  std::string consumed;
  unsigned char* data = nullptr;
  uint32_t length = 0;
  int rounds = 0, result;
  while ((result = source.GetSourceData(&data, &length)) == 0) {
    ASSERT_LE(length, CMEFileSource::kCapacity);
    ASSERT_LT(++rounds, 1000);
    // Leave 1000 bytes each time, as a demultiplexer waiting for a frame's end.
    uint32_t used = length > 1000 ? length - 1000 : 0;
    consumed.append(reinterpret_cast<char*>(data), used);
    ASSERT_EQ(source.SetUsedDataLen(used, 1), 0);
  }
  EXPECT_EQ(result, MX_E_NODATA);
  EXPECT_GE(rounds, 3);
  // The refill at the end of the file finds nothing: the last 1000 bytes are dropped.
  EXPECT_EQ(consumed, content.substr(0, content.size() - 1000));
  EXPECT_EQ(source.GetSourceData(&data, &length), MX_E_NODATA);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(FileSource, UsedBeyondTheDataAndSelfReadingContainers) {
  qv_testing::ScratchDir dir;
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("small"), std::string(100, 'x')));
  CMESource source;
  ASSERT_EQ(source.SetFileSource(dir.File("small").c_str(), 2), 0);
  unsigned char* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(source.GetSourceData(&data, &length), 0);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(source.SetUsedDataLen(101, 0), MX_E_FAIL);
  EXPECT_EQ(source.SetUsedDataLen(100, 0), 0);
  EXPECT_EQ(source.GetSourceData(&data, &length), MX_E_NODATA);

  CMESource mp4;
  ASSERT_EQ(mp4.SetFileSource(dir.File("small").c_str(), 5), 0);
  data = reinterpret_cast<unsigned char*>(0x1);
  length = 7;
  EXPECT_EQ(mp4.GetSourceData(&data, &length), 0);
  EXPECT_EQ(length, 7u);  // untouched: the demultiplexer reads the file itself
  EXPECT_EQ(mp4.SetUsedDataLen(12345, 1), 0);
}

TEST(StreamSource, NothingNewMeansNeedMore) {
  CSafeMediaData buffer;
  CMESource source;
  EXPECT_EQ(source.SetDataSource(nullptr, 0), MX_E_PARAMETER);
  ASSERT_EQ(source.SetDataSource(&buffer, 3), 0);
  unsigned char* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(source.GetSourceData(&data, &length), MX_E_NEEDMORE);  // nothing yet
  ASSERT_EQ(source.SetUsedDataLen(0, 1), 0);
  const unsigned char bytes[300] = {1, 2, 3};
  ASSERT_EQ(buffer.InputData(bytes, 300), 0);
  length = 0;
  ASSERT_EQ(source.GetSourceData(&data, &length), 0);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(data[1], 2);
  ASSERT_EQ(source.SetUsedDataLen(0, 1), 0);
  // The same 300 bytes again: nothing new, although the region is not empty.
  EXPECT_EQ(source.GetSourceData(&data, &length), MX_E_NEEDMORE);
  EXPECT_EQ(length, 300u);
  ASSERT_EQ(source.SetUsedDataLen(100, 1), 0);
  ASSERT_EQ(buffer.InputData(bytes, 10), 0);
  length = 200;
  ASSERT_EQ(source.GetSourceData(&data, &length), 0);
  EXPECT_EQ(length, 210u);
  EXPECT_EQ(source.SetUsedDataLen(211, 0), MX_E_PARAMETER);
  EXPECT_EQ(source.SetUsedDataLen(210, 0), 0);
}

// The demultiplexer completing a frame (need_more 0) from bytes it took
// before uses none of a full buffer: its bytes stay; a call that needs more
// and can use none of them is a stuck reader, and they go.
TEST(StreamSource, AFrameOutOfAFullBufferKeepsIt) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(1024), 0);
  CMESource source;
  ASSERT_EQ(source.SetDataSource(&buffer, 3), 0);
  std::string bytes(1024, 'x');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  ASSERT_EQ(buffer.InputData(p, 1024), 0);
  EXPECT_EQ(buffer.InputData(p, 188), MX_E_OVERFLOW);
  unsigned char* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(source.GetSourceData(&data, &length), 0);
  ASSERT_EQ(source.SetUsedDataLen(0, 0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 1024u);
  length = 0;
  ASSERT_EQ(source.GetSourceData(&data, &length), 0);
  ASSERT_EQ(source.SetUsedDataLen(0, 1), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
}

}  // namespace
