// Module loading: only a trusted file beside this image loads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vudevu_log.h"

namespace {

// The tests place modules beside the test executable and check which names and file modes the
// loader accepts there. OwnFolder finds that folder through the running image, and Answer proves a
// handle by calling into the loaded module. The first two tests need fc_test_module.so to be in
// the folder already; the second derives its copy and its link from it and removes both at the
// end.
std::string OwnFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

int Answer(void* handle) {
  auto fn = reinterpret_cast<int (*)()>(dlsym(handle, "fc_test_module_answer"));
  return fn ? fn() : -1;
}

TEST(Loader, TrustedModuleBesideTheImageLoads) {
  std::string folder = OwnFolder();
  ASSERT_FALSE(folder.empty());
  // The build folder is ours; make sure a permissive umask did not open it.
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask only clears bits: 0775 becomes 0755, while 0700 stays as it is. The loader refuses a
  // folder that group or others can write.
  ASSERT_EQ(chmod(folder.c_str(), st.st_mode & 0755), 0);
  std::string module = folder + "/fc_test_module.so";
  ASSERT_EQ(chmod(module.c_str(), 0755), 0);

  void* handle = nullptr;
  ASSERT_EQ(VudevU::ZQ_LoadLibrary(&handle, "fc_test_module.so", "FormatConversion.so"), 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Answer(handle), 42);
  EXPECT_EQ(VudevU::ZQ_FreeLibrary(handle), 1);
  EXPECT_EQ(VudevU::ZQ_FreeLibrary(nullptr), 1);
}

TEST(Loader, RefusesWritableLinkedOrOutsideModules) {
  std::string folder = OwnFolder();
  std::string module = folder + "/fc_test_module.so";
  std::string writable = folder + "/fc_test_module_gw.so";
  std::string link = folder + "/fc_test_module_link.so";
  std::string copy = "cp '" + module + "' '" + writable + "'";
  ASSERT_EQ(system(copy.c_str()), 0);
  ASSERT_EQ(chmod(writable.c_str(), 0775), 0);
  // A link left behind by an aborted run would make symlink fail.
  unlink(link.c_str());
  ASSERT_EQ(symlink(module.c_str(), link.c_str()), 0);

  void* sentinel = reinterpret_cast<void*>(0x1);
  // A non-null start value tells a handle left alone from one set to null.
  void* handle = sentinel;
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, "fc_test_module_gw.so", "FormatConversion.so"), 0);
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, "fc_test_module_link.so", "FormatConversion.so"), 0);
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, module.c_str(), "FormatConversion.so"), 0);
  // The slash alone gets this name refused; the null anchor plays no part, as the loader ignores
  // that argument.
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, "../vudevu/fc_test_module.so", nullptr), 0);
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, "missing.so", "FormatConversion.so"), 0);
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, nullptr, "FormatConversion.so"), 0);
  EXPECT_EQ(handle, sentinel);  // untouched on refusal

  // The group-writable copy loads once it is closed again.
  ASSERT_EQ(chmod(writable.c_str(), 0755), 0);
  EXPECT_EQ(VudevU::ZQ_LoadLibrary(&handle, "fc_test_module_gw.so", "FormatConversion.so"), 1);
  // The sentinel is no real handle and must not reach dlclose.
  if (handle != sentinel) VudevU::ZQ_FreeLibrary(handle);
  unlink(writable.c_str());
  unlink(link.c_str());
}

TEST(Loader, SystemLibrariesByExactSoname) {
  void* handle = nullptr;
  EXPECT_EQ(VudevU::ZQ_LoadSystemLibrary(&handle, "libm.so.6"), 1);
  VudevU::ZQ_FreeLibrary(handle);
  handle = nullptr;
  EXPECT_EQ(VudevU::ZQ_LoadSystemLibrary(&handle, "/lib/x86_64-linux-gnu/libm.so.6"), 0);
  EXPECT_EQ(VudevU::ZQ_LoadSystemLibrary(&handle, "libnothing-here.so.9"), 0);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
