#pragma once

#include <gtest/gtest.h>

#include "tests/support/cli_run.h"

namespace levrano::testing {

/// Base of the fixtures that run levrano-cli: outside CTest, which names the built program in
/// LEVRANO_CLI, there is nothing to run and the test is skipped. A fixture's own SetUp calls
/// this one first and returns when IsSkipped().
class CliFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (CliPath().empty()) {
            GTEST_SKIP() << "LEVRANO_CLI is not set (run through CTest)";
        }
    }
};

}  // namespace levrano::testing
