// The debug dump folders under the Documents root, and the dump-file writer.
#include "player_file_util.h"

#include <gtest/gtest.h>
#include <qv_testing/shell.h>

#include "platform/documents.h"

namespace {

// Points the Documents root at a folder, not yet created, in each test's own scratch directory,
// and checks the dump folders and the dump writer there. The root is global state, so TearDown
// clears it before dir_ is destroyed. The folder getters create directories on request, while
// WriteFile keeps its open handle in the caller's FILE* between calls.
class DumpFolders : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetDocumentDirectory(dir_.File("Documents")); }
  void TearDown() override { platform::SetDocumentDirectory(""); }
  qv_testing::ScratchDir dir_;
};

TEST_F(DumpFolders, FirstRequestMakesTheFolders) {
  const std::string documents = dir_.File("Documents");
  EXPECT_EQ(PlayerFileUtil::documentDirectoryPath(), documents);
  // Asking for the root creates nothing, so the Decode request below has to make the whole chain
  // of folders.
  EXPECT_FALSE(PlayerFileUtil::directoryExist(documents));
  const std::string decode = PlayerFileUtil::DecodeDirectoryPath();
  EXPECT_EQ(decode, documents + "/ZozoruDIV/Decode");
  EXPECT_TRUE(PlayerFileUtil::directoryExist(decode));
  const struct {
    std::string path, name;
  } stages[] = {{PlayerFileUtil::SourceDirectoryPath(), "Source"},
                {PlayerFileUtil::SpliteDirectoryPath(), "Splite"},
                {PlayerFileUtil::RenderDirectoryPath(), "Render"},
                {PlayerFileUtil::PictureDirectoryPath(), "Picture"}};
  for (const auto& s : stages) {
    EXPECT_EQ(s.path, documents + "/ZozoruDIV/" + s.name);
    EXPECT_TRUE(PlayerFileUtil::directoryExist(s.path)) << s.name;
  }
  // Asked again: the same path, nothing else made.
  EXPECT_EQ(PlayerFileUtil::DecodeDirectoryPath(), decode);
}

TEST_F(DumpFolders, APlainFileInTheWayStillGivesThePath) {
  ASSERT_TRUE(platform::CreateDirectory(dir_.File("Documents")));
  // The file takes the name of the middle folder, so Splite cannot be created beneath it.
  ASSERT_TRUE(qv_testing::WriteFile(dir_.File("Documents/ZozoruDIV"), "not a folder"));
  const std::string path = PlayerFileUtil::SpliteDirectoryPath();
  EXPECT_EQ(path, dir_.File("Documents/ZozoruDIV/Splite"));
  EXPECT_FALSE(PlayerFileUtil::directoryExist(path));
  EXPECT_TRUE(PlayerFileUtil::fileExist(dir_.File("Documents/ZozoruDIV")));
  EXPECT_FALSE(PlayerFileUtil::directoryExist(dir_.File("Documents/ZozoruDIV")));
  // A file opened there fails later, and the dump writer leaves no handle.
  FILE* f = nullptr;
  const std::string file = path + "/x.ps";
  // The result is 0 here as it is for a successful write; only the null handle tells the two
  // apart.
  EXPECT_EQ(WriteFile(f, file.c_str(), "abc", 3, 1), 0);
  EXPECT_EQ(f, nullptr);
}

TEST_F(DumpFolders, DumpWriterAppendsAndCloses) {
  const std::string path = dir_.File("dump.bin");
  FILE* f = nullptr;
  EXPECT_EQ(WriteFile(f, path.c_str(), nullptr, 0, 0), 0);  // nothing open: nothing
  EXPECT_EQ(WriteFile(f, path.c_str(), "abc", 0, 1), 0);    // length 0: not even opened
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(PlayerFileUtil::fileExist(path));
  EXPECT_EQ(WriteFile(f, path.c_str(), "abc", 3, 1), 0);
  ASSERT_NE(f, nullptr);
  // The handle left open by the previous call is reused, so "de" lands after "abc".
  EXPECT_EQ(WriteFile(f, path.c_str(), "de", 2, 1), 0);
  EXPECT_EQ(qv_testing::ReadFile(path), "abcde");  // flushed after each write
  // A last argument of 0 closes the open file and nulls the caller's handle; no path or data is
  // needed.
  EXPECT_EQ(WriteFile(f, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(f, nullptr);
}

}  // namespace
