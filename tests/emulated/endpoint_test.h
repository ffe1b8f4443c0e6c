// The fixture of the endpoint tests: a fresh private directory named by
// OLUN_EMU_DIR for each test.
#ifndef OLUN_TESTS_EMULATED_ENDPOINT_TEST_H
#define OLUN_TESTS_EMULATED_ENDPOINT_TEST_H

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os_helpers.h"
#include "transport/endpoint.h"

// Sets the variable to a new directory before a test's body runs, then deletes the tree and unsets
// the variable, so a test may repoint the variable or leave files and sockets under `dir` without
// putting anything back.
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = olun::testing::MakeTempDir("olun-ep-test", olun::testing::LongestEndpointDir(64));
        ASSERT_FALSE(dir.empty());
        olun::testing::SetEnv(olun::ep::kDirectoryVariable, dir);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        olun::testing::UnsetEnv(olun::ep::kDirectoryVariable);
    }
    std::string Sub(const std::string& name) const { return dir + olun::testing::PathSeparator() + name; }
    std::string dir;
};

#endif
