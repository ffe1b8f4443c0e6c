// A copy of the SDK next to the C stand-ins of the vendor's two libraries
// (foreign_objects.h), loaded as an application loads it; the test reaches
// the stand-ins' objects through their control exports.
#ifndef OLUN_TESTS_FOREIGN_FIXTURE_H
#define OLUN_TESTS_FOREIGN_FIXTURE_H

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "foreign_objects.h"
#include "os_helpers.h"
#include "recorder.h"

namespace olun::testing::foreign {

namespace fs = std::filesystem;
using olun::testing::AsUnits;
using olun::testing::Recorder;
using olun::testing::SharedLibrary;

using Lines = std::vector<std::string>;
using NoArgs = int32_t(OLUN_CALL*)();
using Parameters = int32_t(OLUN_CALL*)(int32_t, const Olun_WChar*);

const std::string kPipeName = "\\\\.\\pipe\\Tamb_PC_SDK";

inline Lines Split(const char* text)
{
    Lines lines;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ForeignSessionTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Recorder::Get().Reset();
        dir = olun::testing::MakeTempDir("olun-foreign");
        ASSERT_FALSE(dir.empty());
        const fs::path sdkFile = olun::testing::NativePath(OLUN_SDK_LIBRARY_PATH);
        fs::copy_file(sdkFile, dir / sdkFile.filename());
        fs::copy_file(olun::testing::NativePath(OLUN_FOREIGN_VIEWER_PATH), dir / OLUN_VIEWER_FILE_NAME);
        fs::copy_file(olun::testing::NativePath(OLUN_FOREIGN_PIPE_CLIENT_PATH), dir / OLUN_PIPE_CLIENT_FILE_NAME);

        // The SDK finds the viewer library next to itself. The test opens
        // both libraries too, by the same paths, so that it reaches the same
        // objects and the pipe client's record outlives the SDK's unloading.
        sdk = std::make_unique<SharedLibrary>((dir / sdkFile.filename()).string());
        ASSERT_TRUE(sdk->loaded()) << sdk->error();
        viewer = std::make_unique<SharedLibrary>((dir / OLUN_VIEWER_FILE_NAME).string());
        ASSERT_TRUE(viewer->loaded()) << viewer->error();
        pipe = std::make_unique<SharedLibrary>((dir / OLUN_PIPE_CLIENT_FILE_NAME).string());
        ASSERT_TRUE(pipe->loaded()) << pipe->error();

        Sdk<void(OLUN_CALL*)(StatusCallback, void*, LogCallback)>("Olun_SetCallbackFunction")(&Recorder::Status,
                                                                                              nullptr, &Recorder::Log);
    }
    void TearDown() override
    {
        // A case that failed half-way leaves no session behind for the next
        // one in this process.
        if (sdk != nullptr && sdk->loaded()) Call("Olun_Release");
        sdk.reset();
        viewer.reset();
        pipe.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    template <typename F>
    F Sdk(const char* name)
    {
        F f = sdk->Function<F>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    int32_t Call(const char* name) { return Sdk<NoArgs>(name)(); }
    int32_t Call(const char* name, int32_t device, const Olun_WChar* parameters)
    {
        return Sdk<Parameters>(name)(device, parameters);
    }

    Lines ViewerEvents() { return Split(viewer->Function<ForeignViewerEventsFn>("ForeignViewerEvents")()); }
    Lines PipeEvents() { return Split(pipe->Function<ForeignPipeEventsFn>("ForeignPipeEvents")()); }

    fs::path dir;
    std::unique_ptr<SharedLibrary> sdk;
    std::unique_ptr<SharedLibrary> viewer;
    std::unique_ptr<SharedLibrary> pipe;
    Recorder& seen = Recorder::Get();
};

}  // namespace olun::testing::foreign

#endif
