// Every test runs against a fresh machine root of its own.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "win32/machine.h"

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win32_set_root(root_)); }
  test_support::TempDir dir_{"zelwin32"};
  std::string root_ = dir_.path();
};

using test_support::wait_child;
