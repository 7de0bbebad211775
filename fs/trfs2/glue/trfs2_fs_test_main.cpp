// The glue's tests of both variants run in this one program, with the core and glue modules
// loaded the way the kernel would load them.
#include <gtest/gtest.h>

#include "kstub/module.h"

namespace {

class LoadModules : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(kstub_module_load("trfs_core"), 0);
    ASSERT_EQ(kstub_module_load("trfs2_core"), 0);
    ASSERT_EQ(kstub_module_load("trfs_fs"), 0);
    ASSERT_EQ(kstub_module_load("trfs2_fs"), 0);
  }
  void TearDown() override {
    kstub_module_unload("trfs2_fs");
    kstub_module_unload("trfs_fs");
    kstub_module_unload("trfs2_core");
    kstub_module_unload("trfs_core");
  }
};

const auto *const kEnv = testing::AddGlobalTestEnvironment(new LoadModules);

}  // namespace
