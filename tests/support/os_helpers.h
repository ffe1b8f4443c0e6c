// What the tests need from the OS beyond the standard library, with one
// implementation per OS (os_helpers_posix.cpp, os_helpers_win32.cpp):
// temporary folders, the process environment, build paths, and loading a
// library by path.
#ifndef OLUN_TESTS_SUPPORT_OS_HELPERS_H
#define OLUN_TESTS_SUPPORT_OS_HELPERS_H

#include <stddef.h>

#include <optional>
#include <string>

namespace olun::testing {

// A new, empty folder in the system's temporary folder, named
// "<prefix>-<something unique>" and private to this user where the OS has
// such a notion. The full path, with links (POSIX) or short names
// (Windows) resolved, so that it reads as the OS reports paths inside it.
// Empty when it cannot be made.
//
// With `longest` set, a path longer than that (a long TMPDIR) is not used:
// the folder is made in a short base instead (POSIX: /tmp), so that Unix
// sockets fit in it (their paths have at most 107 bytes). Windows names its
// pipes independently of the folder's length and ignores `longest`.
std::string MakeTempDir(const std::string& prefix, size_t longest = 0);

// The longest folder that leaves room for the socket of an endpoint whose
// name (after "\\.\pipe\") has `nameLength` characters.
constexpr size_t LongestEndpointDir(size_t nameLength) { return 107 - 6 - nameLength; }

// The process environment, which children started later inherit. On
// Windows both the C runtime's copy and the process's own are changed.
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);
std::optional<std::string> GetEnv(const char* name);

// A path known when the program was built (for instance the file of a
// target) as this OS opens it. The cross build for Windows knows Unix paths,
// which Wine maps to its drive for the root of the Unix file system.
std::string NativePath(const std::string& path);

// The separator of this OS's paths.
char PathSeparator();

// True when this Windows program runs under Wine, for the few checks of
// Windows behaviour that Wine does not have.
bool RunsUnderWine();

// A library loaded by its full path (dlopen, LoadLibraryW), unloaded when
// this object ends.
class SharedLibrary {
public:
    explicit SharedLibrary(const std::string& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why loading failed.
    const std::string& error() const { return error_; }

    void* Symbol(const char* name) const;
    template <typename F>
    F Function(const char* name) const
    {
        return reinterpret_cast<F>(Symbol(name));
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace olun::testing

#endif
