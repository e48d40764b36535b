// Entry point of the test programs that use the private database cluster:
// each takes a cluster of its own before the first test runs, so that
// ctest may run several of them side by side.
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

#include "tests/support/database.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    try {
      kivozeb::test::claimDatabaseCluster();
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
