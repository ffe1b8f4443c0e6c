// Where Olun_PC_SDK.dll finds its two libraries, loaded as applications and
// plug-in hosts load it: from a folder of more than 259 characters, by a
// path in the "\\?\" form, by a plain LoadLibraryW of its full path from a
// plug-in folder, and with a TambServerManageAPI.dll planted in the working
// directory, which must never be loaded.
//
// The plug-in cases run in a process of their own: this program, copied
// into a folder of its own (so that no library sits beside the program),
// started with "--plugin-helper CASE" in a working directory that holds the
// planted library, the plug-in folder in OLUN_PLUGIN_FOLDER; the outcome is
// its exit code.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"
#include "os_helpers.h"
#include "os_helpers_win32.h"
#include "recorder.h"

using olun::testing::Recorder;

namespace {

constexpr DWORD kGenerousMs = 20000;
const wchar_t kSdk[] = L"Olun_PC_SDK.dll";
const wchar_t kViewer[] = L"TambServerManageAPI.dll";
const wchar_t kPipeClient[] = L"MekraPipeVarClient64U_MT.dll";

using SetCallbacks = void(OLUN_CALL*)(StatusCallback, void*, LogCallback);
using NoArgs = int32_t(OLUN_CALL*)();

std::wstring Wide(const std::string& text) { return olun::testing::WideFromUtf8(text); }
std::string Narrow(const std::wstring& text) { return olun::testing::Utf8FromWide(text); }

// A full path in the "\\?\" form, which the system hands on as it is: no
// length limit, no folding of separators.
std::wstring Verbatim(const std::wstring& path) { return L"\\\\?\\" + path; }

std::wstring ProgramPath()
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring BuildFolder()
{
    const std::wstring program = ProgramPath();
    return program.substr(0, program.find_last_of(L"\\/"));
}

// The file a loaded module was mapped from, whatever the length.
std::wstring ModuleFile(HMODULE module)
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Paths compared as the file system does: without the "\\?\" prefix, case
// ignored.
std::wstring Comparable(std::wstring path)
{
    if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
    CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
    return path;
}

bool Copy(const std::wstring& file, const std::wstring& from, const std::wstring& to)
{
    return CopyFileW(Verbatim(from + L"\\" + file).c_str(), Verbatim(to + L"\\" + file).c_str(), FALSE) != 0;
}

// Removes a folder and what is in it (one level of files, then the folder),
// any length.
void RemoveFolder(const std::wstring& folder)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(Verbatim(folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveFolder(folder + L"\\" + name);
            } else {
                DeleteFileW(Verbatim(folder + L"\\" + name).c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(Verbatim(folder).c_str());
}

// A new folder in the temporary folder, of exactly `length` characters when
// given (made of nested folders of plain names), removed with the object.
struct Folder {
    std::wstring base;
    std::wstring path;

    explicit Folder(const char* prefix, size_t length = 0)
    {
        base = Wide(olun::testing::MakeTempDir(prefix));
        path = base;
        if (base.empty()) return;
        while (length != 0 && path.size() < length) {
            // Each part costs its separator and its name; the last must have
            // at least one character.
            const size_t remaining = length - path.size();
            if (remaining < 2) {
                path.clear();
                return;
            }
            size_t part = std::min<size_t>(60, remaining - 1);
            if (remaining - 1 - part == 1) --part;
            path += L"\\" + std::wstring(part, static_cast<wchar_t>(L'a' + path.size() % 26));
            if (!CreateDirectoryW(Verbatim(path).c_str(), nullptr)) {
                path.clear();
                return;
            }
        }
    }
    ~Folder()
    {
        if (!base.empty()) RemoveFolder(base);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

std::string Logged()
{
    std::string logged;
    for (const std::string& line : Recorder::Get().Logs()) logged += "  " + line;
    return "logged:\n" + logged;
}

struct PathCase {
    const char* name;
    size_t folderLength;  // 0: a short temporary folder
    bool verbatim;        // loaded by its path in the "\\?\" form
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }
std::string PathCaseName(const ::testing::TestParamInfo<PathCase>& param) { return param.param.name; }

class ModulePath : public ::testing::TestWithParam<PathCase> {
protected:
    // Copies the SDK and the server-management library into `folder`, with
    // the pipe client or without, loads the SDK from there and opens a
    // session against the emulator; Olun_Init's result.
    int32_t InitFrom(const Folder& folder, bool withPipeClient)
    {
        const std::wstring build = BuildFolder();
        EXPECT_TRUE(Copy(kSdk, build, folder.path));
        EXPECT_TRUE(Copy(kViewer, build, folder.path));
        if (withPipeClient) {
            EXPECT_TRUE(Copy(kPipeClient, build, folder.path));
        }
        const std::wstring file = (GetParam().verbatim ? Verbatim(folder.path) : folder.path) + L"\\" + kSdk;
        // As the report had it: with the altered search path, which puts the
        // SDK's folder first for the imports the loader resolves.
        sdk = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        EXPECT_NE(sdk, nullptr) << "LoadLibraryExW failed: " << GetLastError();
        if (sdk == nullptr) return 1;
        Recorder::Get().Reset();
        Function<SetCallbacks>("Olun_SetCallbackFunction")(&Recorder::Status, nullptr, &Recorder::Log);
        return Function<NoArgs>("Olun_Init")();
    }
    void TearDown() override
    {
        if (sdk == nullptr) return;
        Function<NoArgs>("Olun_Release")();
        FreeLibrary(sdk);
    }
    template <typename F>
    F Function(const char* name)
    {
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(sdk, name)));
    }

    olun::testing::EmulatorProcess emulator{{"--quiet"}};
    HMODULE sdk = nullptr;
};

}  // namespace

// The SDK reads its own path whatever its length, and the session's two
// libraries come from its folder.
TEST_P(ModulePath, BothLibrariesComeFromTheSdksFolder)
{
    ASSERT_TRUE(emulator.ready());
    Folder folder("olun-path", GetParam().folderLength);
    ASSERT_FALSE(folder.path.empty());
    if (GetParam().folderLength != 0) {
        ASSERT_EQ(folder.path.size(), GetParam().folderLength);
    }
    EXPECT_EQ(InitFrom(folder, true), 0) << Logged();
    for (const wchar_t* name : {kPipeClient, kViewer}) {
        const HMODULE loaded = GetModuleHandleW(name);
        ASSERT_NE(loaded, nullptr) << Narrow(name) << " not loaded";
        EXPECT_EQ(Comparable(ModuleFile(loaded)), Comparable(folder.path + L"\\" + name));
    }
}

// Without the pipe client, the design's line names the file the SDK looked
// for: its own folder, as the system reports the SDK's file, whatever the
// length, then the name, after two separators (which the loader folds into
// one), or after one in the "\\?\" form, which the file system takes as it
// is. (Wine reports a library loaded by a "\\?\" path without the prefix;
// tests/platform/platform_paths_test.cpp covers the prefix itself.)
TEST_P(ModulePath, TheLoadFailureLineNamesTheRealPath)
{
    ASSERT_TRUE(emulator.ready());
    Folder folder("olun-path", GetParam().folderLength);
    ASSERT_FALSE(folder.path.empty());
    EXPECT_EQ(InitFrom(folder, false), -2);
    ASSERT_NE(sdk, nullptr);
    const std::wstring reported = ModuleFile(sdk);
    const std::wstring directory = reported.substr(0, reported.find_last_of(L'\\'));
    EXPECT_EQ(Comparable(directory), Comparable(folder.path));
    const bool verbatim = reported.rfind(L"\\\\?\\", 0) == 0;
    const std::wstring looked = directory + (verbatim ? L"\\" : L"\\\\") + kPipeClient;
    EXPECT_TRUE(Recorder::Get().WaitForLog("[TambPipeClient]Fail to load lib : " + Narrow(looked) + "\n")) << Logged();
}

INSTANTIATE_TEST_SUITE_P(Win32, ModulePath,
                         ::testing::Values(PathCase{"LongFolder", 282, false},
                                           PathCase{"LongFolderVerbatim", 282, true},
                                           PathCase{"ShortFolderVerbatim", 0, true}),
                         &PathCaseName);

namespace {

// --- A plug-in folder, and a planted library in the working directory.

// Exit codes of the helper: 0 when every check held, else the first that
// did not.
enum HelperResult {
    kHelperPassed = 0,
    kHelperNoLibrary = 10,
    kHelperInitFailed,
    kHelperPlantedLoaded,
    kHelperViewerMissing,
    kHelperViewerFromElsewhere,
    kHelperViewerUnexpected,
    kHelperUsage,
};

bool PlantedLoaded()
{
    wchar_t value[8];
    return GetEnvironmentVariableW(L"OLUN_PLANTED_LOADED", value, 8) != 0;
}

void OLUN_CALL IgnoreLine(const Olun_WChar*) {}

// In the copy of this program: loads the SDK of `folder` with a plain
// LoadLibraryW of its full path, from a working directory that holds a
// planted TambServerManageAPI.dll, opens a session and sends a command
// through the status viewer.
int RunPluginHelper(const std::string& which, const std::wstring& folder)
{
    const bool viewerBeside = which == "viewer-beside";
    HMODULE sdk = LoadLibraryW((folder + L"\\" + kSdk).c_str());
    if (sdk == nullptr) {
        fprintf(stderr, "LoadLibraryW: error %lu\n", GetLastError());
        return kHelperNoLibrary;
    }
    auto function = [sdk](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(sdk, name)); };
    reinterpret_cast<SetCallbacks>(function("Olun_SetCallbackFunction"))(nullptr, nullptr, &IgnoreLine);
    int result = kHelperPassed;
    if (reinterpret_cast<NoArgs>(function("Olun_Init"))() != 0) result = kHelperInitFailed;
    // 1 when a status viewer exists, 0 (with its line) when none does.
    const int32_t sent = reinterpret_cast<NoArgs>(function("Olun_EnablePassthrough"))();
    const HMODULE viewer = GetModuleHandleW(kViewer);
    if (result == kHelperPassed && PlantedLoaded()) result = kHelperPlantedLoaded;
    if (result == kHelperPassed && viewerBeside) {
        if (viewer == nullptr || sent != 1) {
            result = kHelperViewerMissing;
        } else if (Comparable(ModuleFile(viewer)) != Comparable(folder + L"\\" + kViewer)) {
            result = kHelperViewerFromElsewhere;
        }
    }
    if (result == kHelperPassed && !viewerBeside && (viewer != nullptr || sent != 0)) result = kHelperViewerUnexpected;
    reinterpret_cast<NoArgs>(function("Olun_Release"))();
    FreeLibrary(sdk);
    return result;
}

struct PluginCase {
    const char* name;
    bool viewerBeside;  // the server-management library is in the plug-in folder
};

void PrintTo(const PluginCase& c, std::ostream* out) { *out << c.name; }
std::string PluginCaseName(const ::testing::TestParamInfo<PluginCase>& param) { return param.param.name; }

class PluginFolder : public ::testing::TestWithParam<PluginCase> {};

}  // namespace

// The SDK in a folder of its own, loaded by a program elsewhere with a plain
// LoadLibraryW: it loads, its server-management library comes from the
// plug-in folder, and the one planted in the working directory is never
// loaded, not even when the plug-in folder has none (Olun_Init then goes on
// without a status viewer).
TEST_P(PluginFolder, TheServerManagementLibraryComesOnlyFromTheSdksFolder)
{
    ASSERT_FALSE(PlantedLoaded());
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    const std::wstring build = BuildFolder();
    Folder plugin("olun-plugin");
    Folder workingDir("olun-cwd");
    Folder program("olun-app");
    ASSERT_FALSE(plugin.path.empty() || workingDir.path.empty() || program.path.empty());
    ASSERT_TRUE(Copy(kSdk, build, plugin.path));
    ASSERT_TRUE(Copy(kPipeClient, build, plugin.path));
    if (GetParam().viewerBeside) {
        ASSERT_TRUE(Copy(kViewer, build, plugin.path));
    }
    const std::wstring planted = Wide(olun::testing::NativePath(OLUN_PLANTED_LIBRARY_PATH));
    ASSERT_TRUE(CopyFileW(planted.c_str(), (workingDir.path + L"\\" + kViewer).c_str(), FALSE));
    const std::wstring copy = program.path + L"\\olun_plugin_host.exe";
    ASSERT_TRUE(CopyFileW(ProgramPath().c_str(), copy.c_str(), FALSE));

    std::wstring command = L"\"" + copy + L"\" --plugin-helper " +
                           (GetParam().viewerBeside ? L"viewer-beside" : L"no-viewer");
    SetEnvironmentVariableW(L"OLUN_PLUGIN_FOLDER", plugin.path.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, workingDir.path.c_str(),
                               &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, 3 * kGenerousMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // The copy of the program must be gone before its folder can go.
    WaitForSingleObject(process.hProcess, kGenerousMs);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the helper did not exit";
    EXPECT_EQ(code, static_cast<DWORD>(kHelperPassed));
}

INSTANTIATE_TEST_SUITE_P(Win32, PluginFolder,
                         ::testing::Values(PluginCase{"ViewerBeside", true}, PluginCase{"NoViewerBeside", false}),
                         &PluginCaseName);

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--plugin-helper") {
        std::wstring folder(32768, L'\0');
        folder.resize(GetEnvironmentVariableW(L"OLUN_PLUGIN_FOLDER", folder.data(), 32768));
        if (folder.empty()) return kHelperUsage;
        return RunPluginHelper(argv[2], folder);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
