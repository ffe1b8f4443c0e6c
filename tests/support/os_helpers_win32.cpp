#include "os_helpers.h"
#include "os_helpers_win32.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "platform/utf.h"

namespace olun::testing {

std::wstring WideFromUtf8(const std::string& text) { return utf::WideFromUtf8(text); }

std::string Utf8FromWide(const std::wstring& text) { return utf::WideToUtf8(text); }

namespace {

std::wstring LongPath(const std::wstring& path)
{
    // The size asked for includes the closing null, the length returned on success does not:
    // "C:\Temp" gives 8, then 7. A second result that is not below the first means the buffer was
    // too small, and the input is returned unchanged.
    const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return path;
    std::wstring out(size, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), out.data(), size);
    if (length == 0 || length >= size) return path;
    out.resize(length);
    return out;
}

std::wstring FullPath(const std::wstring& path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring out(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
    if (length == 0 || length >= size) return path;
    out.resize(length);
    return out;
}

std::string LastError(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

}  // namespace

std::string MakeTempDir(const std::string& prefix, size_t /*longest*/)
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // A result above MAX_PATH is the size that would be needed; `base` then holds no usable path.
    if (length == 0 || length > MAX_PATH) return {};
    // Keeps names apart within one process, even in the same clock tick; the process id separates
    // processes. Process 1234 at tick 98765432 with counter 0 gives "<prefix>-1234-65432-0".
    static std::atomic<unsigned> counter{0};
    const std::wstring stem = LongPath(std::wstring(base, length)) + WideFromUtf8(prefix) + L"-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring dir = stem + std::to_wstring(GetTickCount64() % 100000) + L"-" +
                                 std::to_wstring(counter.fetch_add(1));
        // Creation fails for a name that exists, so success means a new, empty folder. LongPath
        // can resolve the whole path only now that the folder exists.
        if (CreateDirectoryW(dir.c_str(), nullptr)) return Utf8FromWide(LongPath(dir));
        // Only a taken name is worth another try; other errors end the search at once.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

void SetEnv(const char* name, const std::string& value)
{
    // The C runtime keeps a copy of its own; SetEnvironmentVariableW is what
    // the libraries under test read and what children inherit.
    _putenv_s(name, value.c_str());
    // Comes second because _putenv_s removes a variable given an empty value; this call then
    // defines it as empty.
    SetEnvironmentVariableW(WideFromUtf8(name).c_str(), WideFromUtf8(value).c_str());
}

void UnsetEnv(const char* name)
{
    // An empty value deletes the variable from the C runtime's copy; the null pointer below does
    // so for the process.
    _putenv_s(name, "");
    SetEnvironmentVariableW(WideFromUtf8(name).c_str(), nullptr);
}

std::optional<std::string> GetEnv(const char* name)
{
    const std::wstring wide = WideFromUtf8(name);
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    // An unset variable gives 0, an empty one gives 1 for its closing null and is returned as an
    // empty string.
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    // The value has grown since its size was asked for.
    if (length >= size) return std::nullopt;
    value.resize(length);
    return Utf8FromWide(value);
}

std::string NativePath(const std::string& path)
{
    // Anything not rooted at '/' gets backslashes and is made absolute: "out/a.exe" in C:\work
    // becomes C:\work\out\a.exe.
    if (path.empty() || path[0] != '/') {
        std::wstring wide = WideFromUtf8(path);
        for (auto& c : wide)
            if (c == L'/') c = L'\\';
        return Utf8FromWide(FullPath(wide));
    }
    // A Unix path of the cross build. Wine's kernel32 converts it; elsewhere
    // a rooted path resolves on the current drive.
    using ToDos = wchar_t*(__cdecl*)(const char*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // Looked up at run time, because Windows does not export this function and a program importing
    // it would not start there.
    const FARPROC found = kernel ? GetProcAddress(kernel, "wine_get_dos_file_name") : nullptr;
    if (found) {
        ToDos toDos = nullptr;
        static_assert(sizeof toDos == sizeof found);
        memcpy(&toDos, &found, sizeof toDos);
        if (wchar_t* dos = toDos(path.c_str())) {
            std::wstring out(dos);
            // Wine allocates the result on the process heap, so it is freed there, after it has
            // been copied.
            HeapFree(GetProcessHeap(), 0, dos);
            return Utf8FromWide(out);
        }
    }
    std::wstring wide = WideFromUtf8(path);
    for (auto& c : wide)
        if (c == L'/') c = L'\\';
    return Utf8FromWide(FullPath(wide));
}

char PathSeparator() { return '\\'; }

bool RunsUnderWine()
{
    // ntdll is loaded in every Windows process, so its handle can be looked up without loading it
    // or releasing it later.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

SharedLibrary::SharedLibrary(const std::string& path)
{
    const std::wstring wide = WideFromUtf8(NativePath(path));
    // A missing or broken file fails the call instead of showing a message box.
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    // This flag needs a full path, which NativePath supplies, and makes the library's own folder
    // the first place searched for its dependencies.
    handle_ = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The error code is read before the thread's error mode is restored, as a later call may
    // change it.
    if (!handle_) error_ = LastError(("LoadLibraryExW " + path).c_str());
    SetThreadErrorMode(previous, nullptr);
}

SharedLibrary::~SharedLibrary()
{
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::Symbol(const char* name) const
{
    if (!handle_) return nullptr;
    const FARPROC found = GetProcAddress(static_cast<HMODULE>(handle_), name);
    void* out = nullptr;
    static_assert(sizeof out == sizeof found);
    // Copies the bits of the function pointer into an object pointer, with equal sizes checked
    // when compiling; a name not found stays null.
    memcpy(&out, &found, sizeof out);
    return out;
}

}  // namespace olun::testing
