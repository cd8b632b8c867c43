// Loading and binding the virtual-disk library of each release directory,
// and the ways a release can fail to bind.

#include "vmware/common/api_wrapper.h"
#include "vmware/common/defs.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{
// Creates a new, uniquely named directory under the build tree. The result of mkdir is ignored
// because test-tmp may already exist; a real failure shows up when mkdtemp fails and an empty
// string comes back, so callers must check for it before building paths from the result.
std::string make_root()
{
  std::string pattern = std::string(TEST_BINARY_DIR) + "/test-tmp";
  ::mkdir(pattern.c_str(), 0755);
  pattern += "/vddk-root-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer that ends in a
  // null character.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return ::mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

// Places a library into the release directory of a root.
bool install(const std::string &root, const std::string &release, const char *library)
{
  std::string const dir = root + "/opt/quorvan/kestrum3/vddk/" + release + "/lib64";
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0)
    return false;
  std::ifstream in(library, std::ios::binary);
  // Streaming a buffer that yields no characters sets the fail bit on the output, so a missing or
  // empty library makes install return false, just as a failed write does.
  std::ofstream out(dir + "/libvixDiskLib.so", std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

struct Release_Case
{
  VM_Version version;
  bool allocated_blocks;
  const void *connect_ex; // the release's ConnectEx pointer after binding
};

// Every pointer of the release's set is bound; those of the other releases
// stay null.
void expect_only_set_bound(const VM_Version &version)
{
  // VDDK_FREE matches none of these flags, so passing it checks that every pointer listed here is
  // null.
  bool const v60 = version == VDDK_60, v65 = version == VDDK_65, v80 = version == VDDK_80;
  // 6.7 and 7.0 share one set of pointers, the V67 ones.
  bool const v67 = version == VDDK_67 || version == VDDK_70;
  EXPECT_EQ(v60, VixDiskLib_ConnectEx_V60 != nullptr);
  EXPECT_EQ(v60, VixDiskLib_EndAccess_V60 != nullptr);
  EXPECT_EQ(v65, VixDiskLib_ConnectEx_V65 != nullptr);
  EXPECT_EQ(v65, VixDiskLib_Cleanup_V65 != nullptr);
  EXPECT_EQ(v67, VixDiskLib_ConnectEx_V67 != nullptr);
  EXPECT_EQ(v67, VixDiskLib_PrepareForAccess_V67 != nullptr);
  EXPECT_EQ(v80, VixDiskLib_ConnectEx_V80 != nullptr);
  EXPECT_EQ(v80, VixDiskLib_Connect_V80 != nullptr);
  EXPECT_EQ(v67 || v80, VixDiskLib_QueryAllocatedBlocks != nullptr);
  EXPECT_EQ(v67 || v80, VixDiskLib_FreeBlockList != nullptr);
}

// Points the loader at another install root for the lifetime of the object. The variable belongs
// to the whole process, so the object has to live across every api_wrapper_init call that should
// use the root.
class Root_Override
{
public:
  explicit Root_Override(const std::string &root) { ::setenv("KESTRUM_INSTALL_ROOT", root.c_str(), 1); }
  ~Root_Override() { ::unsetenv("KESTRUM_INSTALL_ROOT"); }
};
}

// TearDown also runs after an ASSERT has ended a test early, so no library stays loaded for the
// next one. After a test that has already unloaded, it relies on api_wrapper_fini returning true
// with nothing loaded.
class VDDK_Binding : public ::testing::Test
{
protected:
  void TearDown() override { EXPECT_TRUE(api_wrapper_fini()); }
};

TEST_F(VDDK_Binding, EveryInstalledReleaseLoadsBindsItsSetAndUnloads)
{
  for (const VM_Version &version : {VDDK_60, VDDK_65, VDDK_67, VDDK_70, VDDK_80})
  {
    SCOPED_TRACE(version.to_string());
    Log_Capture log;
    ASSERT_TRUE(api_wrapper_init(version)) << log.dump();
    ASSERT_NE(nullptr, VixDiskLib_Open);
    ASSERT_NE(nullptr, VixDiskLib_CheckRepair);
    expect_only_set_bound(version);
    // The library's own messages arrive through the callbacks.
    EXPECT_TRUE(log.contains(LM_INFO, "VDDK|VixDiskLib: release " + version.to_string() + " initialised")) << log.dump();
    EXPECT_TRUE(api_wrapper_fini());
    // Unloading must also clear the pointers; the next pass would otherwise find non-null pointers
    // from the release before it.
    EXPECT_EQ(nullptr, VixDiskLib_Open);
    expect_only_set_bound(VDDK_FREE);
  }
}

TEST_F(VDDK_Binding, NoVddkLoadsNothingAndASecondInitKeepsTheFirstRelease)
{
  EXPECT_TRUE(api_wrapper_init(VDDK_FREE));
  EXPECT_EQ(nullptr, VixDiskLib_InitEx);
  EXPECT_TRUE(api_wrapper_fini());

  ASSERT_TRUE(api_wrapper_init(VDDK_65));
  // The second init reports success although 8.0 is not loaded: the pointers still belong to 6.5
  // until api_wrapper_fini runs.
  EXPECT_TRUE(api_wrapper_init(VDDK_80));
  expect_only_set_bound(VDDK_65);
  EXPECT_TRUE(api_wrapper_fini());
  EXPECT_TRUE(api_wrapper_fini());
}

TEST_F(VDDK_Binding, AReleaseWithoutTheAllocatedBlockQueryBindsOnlyBefore67)
{
  std::string const root = make_root();
  ASSERT_FALSE(root.empty());
  for (const char *release : {"6.5", "6.7", "7.0", "8.0"})
    ASSERT_TRUE(install(root, release, VDDK_LIBRARY_WITHOUT_ALLOCATED_BLOCKS));
  Root_Override use_root(root);

  {
    // 6.5 binds without VixDiskLib_QueryAllocatedBlocks, so the same library that fails below
    // loads here.
    Log_Capture log;
    EXPECT_TRUE(api_wrapper_init(VDDK_65)) << log.dump();
    EXPECT_TRUE(api_wrapper_fini());
  }
  for (const VM_Version &version : {VDDK_67, VDDK_70, VDDK_80})
  {
    SCOPED_TRACE(version.to_string());
    Log_Capture log;
    EXPECT_FALSE(api_wrapper_init(version));
    EXPECT_TRUE(log.contains(LM_ERROR, "Not found symbol VixDiskLib_QueryAllocatedBlocks !\n")) << log.dump();
    // Nothing stays half bound.
    EXPECT_EQ(nullptr, VixDiskLib_Open);
  }
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST_F(VDDK_Binding, AnUnknownReleaseOrAMissingLibraryFails)
{
  std::string const root = make_root();
  ASSERT_FALSE(root.empty());
  // The library is present under 7.1, so the failure below comes from the version itself and not
  // from a missing file.
  ASSERT_TRUE(install(root, "7.1", VDDK_FULL_LIBRARY));
  Root_Override use_root(root);
  {
    Log_Capture log;
    EXPECT_FALSE(api_wrapper_init(VM_Version(7, 1)));
    EXPECT_TRUE(log.contains(LM_ERROR, "Invalid VDDK version 7.1\n")) << log.dump();
  }
  {
    Log_Capture log;
    // The root holds only 7.1, so 6.7 is a known release whose file is absent. The text after the
    // comma in the message is left unchecked.
    EXPECT_FALSE(api_wrapper_init(VDDK_67));
    std::string const path = root + "/opt/quorvan/kestrum3/vddk/6.7/lib64/libvixDiskLib.so";
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load " + path + ", ")) << log.dump();
  }
  std::system(("rm -rf '" + root + "'").c_str());
}
