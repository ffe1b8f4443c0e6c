// Olun_Init when the pipe-client library next to the SDK is missing or fails
// in one of its steps. Each case copies the SDK alone into a folder of its
// own, with or without a failing library under the real library's name.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"
#include "os_helpers.h"
#include "recorder.h"

namespace fs = std::filesystem;
using olun::testing::EmulatorProcess;
using olun::testing::Recorder;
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
    {"Missing", nullptr, &LoadFails},           {"NoFactory", "no_factory", &NoFactory},
    {"NullClient", "null_client", &NullClient}, {"DoInitFails", "doinit_fails", &DoInitFails},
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

// A copy of the SDK and of the status viewer's library in a folder of their
// own, with a fake pipe-client library under the real one's name, or none.
class SdkCopyTest : public ::testing::Test {
protected:
    void Prepare(const char* fakeName)
    {
        Recorder::Get().Reset();
        dir = olun::testing::MakeTempDir("olun-sdk-copy");
        ASSERT_FALSE(dir.empty());
        const fs::path sdkFile = olun::testing::NativePath(OLUN_SDK_LIBRARY_PATH);
        const fs::path viewerFile = olun::testing::NativePath(OLUN_VIEWER_LIBRARY_PATH);
        sdkPath = (dir / sdkFile.filename()).string();
        fs::copy_file(sdkFile, sdkPath);
        fs::copy_file(viewerFile, dir / viewerFile.filename());
        const fs::path libraryFile = dir / OLUN_PIPE_CLIENT_FILE_NAME;
        // As the SDK names it in its line: its own folder, which ends in a
        // separator, then the library's name, which on Windows starts with one.
        loggedPath = dir.string() + kLoggedSeparator + OLUN_PIPE_CLIENT_FILE_NAME;
        libraryPath = libraryFile.string();
        if (fakeName != nullptr) {
            fs::copy_file(FakeFile(fakeName), libraryPath);
            // Held open by the test too, so that its counters outlive the
            // SDK's unloading of it.
            fake = std::make_unique<SharedLibrary>(libraryPath);
            ASSERT_TRUE(fake->loaded()) << fake->error();
        }
    }
    void Load(const std::string& path)
    {
        sdk = std::make_unique<SharedLibrary>(path);
        ASSERT_TRUE(sdk->loaded()) << sdk->error();
    }
    void TearDown() override
    {
        sdk.reset();
        fake.reset();
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
    static fs::path FakeFile(const std::string& name)
    {
        return olun::testing::NativePath(std::string(OLUN_FAKES_DIR) + "/" OLUN_FAKE_PREFIX "olun_fake_pipe_client_" +
                                         name + OLUN_FAKE_SUFFIX);
    }
    template <typename F>
    F Sdk(const char* name)
    {
        return sdk->Function<F>(name);
    }
    void RegisterCallbacks()
    {
        Sdk<void(OLUN_CALL*)(StatusCallback, void*, LogCallback)>("Olun_SetCallbackFunction")(&Recorder::Status,
                                                                                              nullptr, &Recorder::Log);
    }
    std::string Logged()
    {
        std::string logged;
        for (const std::string& line : Recorder::Get().Logs()) logged += "  " + line;
        return "logged:\n" + logged;
    }

    EmulatorProcess emulator{{"--quiet"}};
    fs::path dir;
    std::string sdkPath;
    std::string libraryPath;
    std::string loggedPath;
    std::unique_ptr<SharedLibrary> sdk;
    std::unique_ptr<SharedLibrary> fake;
};

class PipeStartTest : public SdkCopyTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Prepare(GetParam().fake));
        ASSERT_NO_FATAL_FAILURE(Load(sdkPath));
    }
    void ReadCounters(int* created, int* stopped, int* destroyed)
    {
        fake->Function<Counters>("FakeCounters")(created, stopped, destroyed);
    }
};

}  // namespace

TEST_P(PipeStartTest, InitReturnsMinusTwoWithTheLineOfTheFailedStep)
{
    ASSERT_TRUE(emulator.ready());
    Recorder& seen = Recorder::Get();
    RegisterCallbacks();
    EXPECT_EQ(Sdk<NoArgs>("Olun_Init")(), -2);
    EXPECT_TRUE(seen.WaitForLog(GetParam().expectedLine(loggedPath))) << Logged();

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
    sdk.reset();
    ASSERT_NO_FATAL_FAILURE(Load(sdkPath));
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

// A pipe command in progress on one thread while another releases the
// session, or opens it again (which releases the running client first): the
// client is stopped and destroyed only once the command is done with it.
class ConcurrentSessionTest : public SdkCopyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConcurrentSessionTest, TheClientIsStoppedOnlyAfterTheCommandInProgress)
{
    ASSERT_TRUE(emulator.ready());
    ASSERT_NO_FATAL_FAILURE(Prepare("slow_send"));
    ASSERT_NO_FATAL_FAILURE(Load(sdkPath));
    RegisterCallbacks();
    ASSERT_EQ(Sdk<NoArgs>("Olun_Init")(), 0);
    using Parameters = int32_t(OLUN_CALL*)(int32_t, const Olun_WChar*);
    const auto setParameters = Sdk<Parameters>("Olun_QuorSetParameters");
    std::thread command([&] { EXPECT_EQ(setParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a=1")), 1); });
    ASSERT_EQ(fake->Function<int (*)()>("FakeWaitForSend")(), 1);
    EXPECT_EQ(Sdk<NoArgs>(GetParam())(), 0);
    command.join();
    EXPECT_EQ(fake->Function<int (*)()>("FakeOverlaps")(), 0) << "stopped or destroyed during a send";
    EXPECT_EQ(Sdk<NoArgs>("Olun_Release")(), 0);
    int created = 0, stopped = 0, destroyed = 0;
    fake->Function<Counters>("FakeCounters")(&created, &stopped, &destroyed);
    EXPECT_EQ(destroyed, created);
}

INSTANTIATE_TEST_SUITE_P(Entries, ConcurrentSessionTest, ::testing::Values("Olun_Release", "Olun_Init"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// Loaded by a relative name, then the working directory changes: the SDK
// still loads the pipe client from its own folder, never from the new
// working directory, even one that holds files of both names.
TEST_F(SdkCopyTest, ThePipeClientComesFromTheFolderTheSdkWasLoadedFrom)
{
    if (olun::testing::PathSeparator() == '\\')
        GTEST_SKIP() << "Windows reports a module's full path whatever name it was loaded by";
    ASSERT_TRUE(emulator.ready());
    ASSERT_NO_FATAL_FAILURE(Prepare(nullptr));
    const fs::path rogue = olun::testing::MakeTempDir("olun-rogue");
    ASSERT_FALSE(rogue.empty());
    const fs::path sdkName = fs::path(sdkPath).filename();
    fs::copy_file(sdkPath, rogue / sdkName);
    fs::copy_file(FakeFile("no_factory"), rogue / OLUN_PIPE_CLIENT_FILE_NAME);

    const fs::path before = fs::current_path();
    fs::current_path(dir);
    Load((fs::path(".") / sdkName).string());
    fs::current_path(rogue);
    RegisterCallbacks();
    EXPECT_EQ(Sdk<NoArgs>("Olun_Init")(), -2);
    EXPECT_TRUE(Recorder::Get().WaitForLog(LoadFails(loggedPath))) << Logged();
    for (const std::string& line : Recorder::Get().Logs())
        EXPECT_EQ(line.find(rogue.string()), std::string::npos) << line;
    EXPECT_EQ(Sdk<NoArgs>("Olun_Release")(), 0);
    fs::current_path(before);
    std::error_code ignored;
    fs::remove_all(rogue, ignored);
}
