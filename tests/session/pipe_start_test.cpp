// Olun_Init when the pipe-client library next to the SDK is missing or fails
// in one of its steps. Each case copies the SDK alone into a folder of its
// own, with or without a failing library under the real library's name.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "callbacks.h"
#include "emulator_process.h"

namespace fs = std::filesystem;
using olun::testing::EmulatorProcess;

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

using NoArgs = int32_t(OLUN_CALL*)();
using Counters = void (*)(int*, int*, int*);

class PipeStartTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/olun-sdk-copy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(pattern, resolved), nullptr);
        dir = resolved;
        fs::copy_file(OLUN_SDK_LIBRARY_PATH, dir / fs::path(OLUN_SDK_LIBRARY_PATH).filename());
        fs::copy_file(OLUN_VIEWER_LIBRARY_PATH, dir / fs::path(OLUN_VIEWER_LIBRARY_PATH).filename());
        libraryPath = (dir / "MekraPipeVarClient64U_MT.so").string();
        if (GetParam().fake != nullptr) {
            fs::copy_file(std::string(OLUN_FAKES_DIR) + "/libolun_fake_pipe_client_" + GetParam().fake + ".so",
                          libraryPath);
            // Held open by the test too, so that its counters outlive the
            // SDK's unloading of it.
            fake = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(fake, nullptr) << dlerror();
        }
        sdk = dlopen((dir / fs::path(OLUN_SDK_LIBRARY_PATH).filename()).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(sdk, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (sdk != nullptr) dlclose(sdk);
        if (fake != nullptr) dlclose(fake);
        fs::remove_all(dir);
    }
    template <typename F>
    F Sdk(const char* name)
    {
        return reinterpret_cast<F>(dlsym(sdk, name));
    }
    void ReadCounters(int* created, int* stopped, int* destroyed)
    {
        reinterpret_cast<Counters>(dlsym(fake, "FakeCounters"))(created, stopped, destroyed);
    }

    EmulatorProcess emulator{{"--quiet"}};
    fs::path dir;
    std::string libraryPath;
    void* sdk = nullptr;
    void* fake = nullptr;
};

}  // namespace

TEST_P(PipeStartTest, InitReturnsMinusTwoWithTheLineOfTheFailedStep)
{
    ASSERT_TRUE(emulator.ready());
    Seen& seen = Seen::Get();
    Sdk<void(OLUN_CALL*)(StatusCallback, void*, LogCallback)>("Olun_SetCallbackFunction")(&Seen::Status, nullptr,
                                                                                          &Seen::Log);
    EXPECT_EQ(Sdk<NoArgs>("Olun_Init")(), -2);
    EXPECT_TRUE(seen.WaitForLog(GetParam().expectedLine(libraryPath)));

    // The status viewer does not depend on the pipe link.
    EXPECT_EQ(Sdk<NoArgs>("Olun_EnablePassthrough")(), 1);
    EXPECT_TRUE(emulator.WaitForLine("\"name\":\"EnablePassthrough\""));
    // Eye calibration needs the pipe link.
    EXPECT_EQ(Sdk<NoArgs>("Olun_TriggerEyeCalibration")(), 0);

    EXPECT_EQ(Sdk<NoArgs>("Olun_Release")(), 0);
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
