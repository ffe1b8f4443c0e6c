// Olun_Init when the pipe-client library next to the SDK is missing or fails
// in one of its steps. Each case copies the SDK alone into a folder of its
// own, with or without a failing library under the real library's name.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "callbacks.h"
#include "emulator_process.h"
#include "os_helpers.h"

namespace fs = std::filesystem;
using olun::testing::EmulatorProcess;
using olun::testing::SharedLibrary;

namespace {

struct Case {
    const char* name;
    const char* fake;  // library put in place of the pipe client, or null for none
    std::string (*expectedLine)(const std::string& libraryPath);
};

std::string LoadFails(const std::string& path) { return "[TambPipeClient]Fail to load lib : " + path + "\n"; }
std::string NoFactory(const std::string& path) { return "[TambPipeClient]Fail to GetProcAddress : " + path + "\n"; }
std::string NullClient(const std::string&) { return "[TambPipeClient][DoStart] Fail to create client.\n"; }
std::string DoInitFails(const std::string&) { return "[TambPipeClient][DoStart] Fail to DoInit()\n"; }
std::string StartFails(const std::string&) { return "[TambPipeClient][DoStart]Fail to start client.\n"; }

const Case kCases[] = {
    {"Missing", nullptr, &LoadFails},
    {"NoFactory", "no_factory", &NoFactory},
    {"NullClient", "null_client", &NullClient},
    {"DoInitFails", "doinit_fails", &DoInitFails},
    {"StartFails", "start_fails", &StartFails},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

#if defined(_WIN32)
constexpr const char kLoggedSeparator[] = "\\\\";
#else
constexpr const char kLoggedSeparator[] = "/";
#endif

using NoArgs = int32_t(OLUN_CALL*)();
using Counters = void (*)(int*, int*, int*);

class PipeStartTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        dir = olun::testing::MakeTempDir("olun-sdk-copy");
        ASSERT_FALSE(dir.empty());
        const fs::path sdkFile = olun::testing::NativePath(OLUN_SDK_LIBRARY_PATH);
        const fs::path viewerFile = olun::testing::NativePath(OLUN_VIEWER_LIBRARY_PATH);
        fs::copy_file(sdkFile, dir / sdkFile.filename());
        fs::copy_file(viewerFile, dir / viewerFile.filename());
        const fs::path libraryFile = dir / OLUN_PIPE_CLIENT_FILE_NAME;
        // As the SDK names it in its line: its own folder, which ends in a
        // separator, then the library's name, which on Windows starts with one.
        loggedPath = dir.string() + kLoggedSeparator + OLUN_PIPE_CLIENT_FILE_NAME;
        libraryPath = libraryFile.string();
        if (GetParam().fake != nullptr) {
            fs::copy_file(olun::testing::NativePath(std::string(OLUN_FAKES_DIR) + "/" OLUN_FAKE_PREFIX
                                                    "olun_fake_pipe_client_" + GetParam().fake + OLUN_FAKE_SUFFIX),
                          libraryPath);
            // Held open by the test too, so that its counters outlive the
            // SDK's unloading of it.
            fake = std::make_unique<SharedLibrary>(libraryPath);
            ASSERT_TRUE(fake->loaded()) << fake->error();
        }
        sdk = std::make_unique<SharedLibrary>((dir / sdkFile.filename()).string());
        ASSERT_TRUE(sdk->loaded()) << sdk->error();
    }
    void TearDown() override
    {
        sdk.reset();
        fake.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    template <typename F>
    F Sdk(const char* name)
    {
        return sdk->Function<F>(name);
    }
    void ReadCounters(int* created, int* stopped, int* destroyed)
    {
        fake->Function<Counters>("FakeCounters")(created, stopped, destroyed);
    }

    EmulatorProcess emulator{{"--quiet"}};
    fs::path dir;
    std::string libraryPath;
    std::string loggedPath;
    std::unique_ptr<SharedLibrary> sdk;
    std::unique_ptr<SharedLibrary> fake;
};

}  // namespace

TEST_P(PipeStartTest, InitReturnsMinusTwoWithTheLineOfTheFailedStep)
{
    ASSERT_TRUE(emulator.ready());
    Seen& seen = Seen::Get();
    Sdk<void(OLUN_CALL*)(StatusCallback, void*, LogCallback)>("Olun_SetCallbackFunction")(&Seen::Status, nullptr,
                                                                                          &Seen::Log);
    EXPECT_EQ(Sdk<NoArgs>("Olun_Init")(), -2);
    EXPECT_TRUE(seen.WaitForLog(GetParam().expectedLine(loggedPath))) << [&] {
        std::string logged;
        for (const std::string& line : seen.Logs()) logged += "  " + line;
        return "logged:\n" + logged;
    }();

    // The status viewer does not depend on the pipe link. Once an entry has
    // come back through it, its side of the link is up and it can send.
    ASSERT_TRUE(emulator.WaitForLine("\"channel\":\"status\",\"event\":\"connected\""));
    ASSERT_TRUE(emulator.Command("status Streaming graphic info=up"));
    ASSERT_TRUE(seen.WaitForStatus("2001=up"));
    EXPECT_EQ(Sdk<NoArgs>("Olun_EnablePassthrough")(), 1);
    EXPECT_TRUE(emulator.WaitForLine("\"name\":\"EnablePassthrough\""));
    // Eye calibration needs the pipe link.
    EXPECT_EQ(Sdk<NoArgs>("Olun_TriggerEyeCalibration")(), 0);

    using ReadValue = int32_t(OLUN_CALL*)(const Olun_WChar*, int32_t*);
    ASSERT_TRUE(emulator.Command("status FPS=60"));
    ASSERT_TRUE(seen.WaitForStatus("2005=60"));
    int32_t fps = 0;
    EXPECT_EQ(Sdk<ReadValue>("Olun_GetStatusValueInt")(OLUN_TEXT("2005"), &fps), 1);
    EXPECT_EQ(fps, 60);

    EXPECT_EQ(Sdk<NoArgs>("Olun_Release")(), 0);
    // Values outlive a session but not the library: loaded again, it starts empty.
    const std::string sdkPath = (dir / fs::path(olun::testing::NativePath(OLUN_SDK_LIBRARY_PATH)).filename()).string();
    sdk.reset();
    sdk = std::make_unique<SharedLibrary>(sdkPath);
    ASSERT_TRUE(sdk->loaded()) << sdk->error();
    fps = -1;
    EXPECT_EQ(Sdk<ReadValue>("Olun_GetStatusValueInt")(OLUN_TEXT("2005"), &fps), 0);
    EXPECT_EQ(fps, -1);
    if (fake == nullptr) return;
    int created = 0, stopped = 0, destroyed = 0;
    ReadCounters(&created, &stopped, &destroyed);
    const std::string mode = GetParam().fake;
    // Every client made was destroyed; one that was started was stopped first.
    EXPECT_EQ(created, mode == "doinit_fails" || mode == "start_fails" ? 1 : 0);
    EXPECT_EQ(destroyed, created);
    EXPECT_EQ(stopped, mode == "start_fails" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, PipeStartTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });
