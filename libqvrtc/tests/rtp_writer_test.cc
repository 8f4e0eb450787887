// RTP dump files: 4-byte host-order lengths before each packet, owner-only
// permissions, and a writer that failed to open writing nothing.
#include "libqvrtc/src/rtp_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/tests/log_capture.h"

namespace {

using qvrtc::LogCapture;

// Gives each test a fresh directory under /tmp. Paths made through File() are remembered, and
// TearDown unlinks them first because rmdir only removes an empty directory; a file created
// without File() would leave the directory behind.
class RtpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/rtp_writer_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string File(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  static std::vector<uint8_t> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(RtpWriterTest, RecordsAreLengthThenPacket) {
  const std::string path = File("qvrtc_send_audio_3.rtp");
  qvrtc::RtpPacket packet(160);
  packet.set_seq(1);
  ASSERT_EQ(packet.Len(), 172u);
  qvrtc::RtpPacket small;
  {
    RtpWriter writer;
    writer.start(path.c_str());
    ASSERT_TRUE(writer.good());
    writer.write(packet.Data(), packet.Len());
    writer.write(small.Data(), small.Len());
  }
  const std::vector<uint8_t> bytes = Read(path);
  // Each record is a 4-byte length plus the packet: 4 + 172 for the first, 4 + 12 for the second,
  // which is a bare header. The writer's scope has ended by now, so nothing is still buffered.
  ASSERT_EQ(bytes.size(), 176u + 16u);
  // 172 is 0xAC, stored low byte first on a little-endian host.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{0xAC, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 176),
            std::vector<uint8_t>(packet.Data(), packet.Data() + 172));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 176, bytes.begin() + 180),
            (std::vector<uint8_t>{12, 0, 0, 0}));
}

TEST_F(RtpWriterTest, FilesAreOwnerOnlyAndTruncated) {
  const std::string path = File("dump.rtp");
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(1000, 'x');
  }
  // Starts the old file at 0644, so the 0600 expected at the end shows that start() also tightens
  // a file that already exists.
  chmod(path.c_str(), 0644);
  const std::string fresh = File("fresh.rtp");
  // With no mask the mode comes from the writer alone; a strict umask could hide too wide a mode.
  // It is process-wide, so it is put back right after the open.
  const mode_t old_mask = umask(0);
  RtpWriter writer;
  writer.start(fresh.c_str());
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  writer.start(path.c_str());  // closes the first file
  uint8_t byte = 7;
  writer.write(&byte, 1);
  EXPECT_EQ(Read(fresh).size(), 0u);
  RtpWriter().start(path.c_str());
  EXPECT_EQ(Read(path).size(), 0u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RtpWriterTest, UnopenableFileIsLoggedOnceAndWritesNothing) {
  LogCapture log;
  // The parent directory does not exist, so the open fails whatever the user's rights.
  const std::string path = dir_ + "/missing/dump.rtp";
  RtpWriter writer;
  writer.start(path.c_str());
  EXPECT_FALSE(writer.good());
  uint8_t byte = 1;
  writer.write(&byte, 1);
  writer.write(&byte, 1);
  EXPECT_EQ(log.take(), std::vector<std::string>{"cannot open file " + path});
  RtpWriter never_started;
  never_started.write(&byte, 1);
  EXPECT_FALSE(never_started.good());
}

TEST_F(RtpWriterTest, WriteErrorsStopTheRecords) {
  RtpWriter writer;
  // This device opens normally but fails writes as if the disk were full, so the error appears
  // only after start().
  writer.start("/dev/full");
  ASSERT_TRUE(writer.good());
  std::vector<uint8_t> big(8192, 1);
  // Several large writes, 32768 bytes at most, push past buffering that could delay the error.
  for (int i = 0; i < 4 && writer.good(); ++i) writer.write(big.data(), big.size());
  EXPECT_FALSE(writer.good());
}

}  // namespace
