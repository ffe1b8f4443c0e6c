/*
 * Implements the test helpers with POSIX calls: mkdtemp for folders, setenv and getenv for the
 * environment, dlopen for libraries. Paths need no conversion here.
 */
#include "os_helpers.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace olun::testing {

namespace {

// A new private folder "<base>/<prefix>-XXXXXX", links resolved; empty when
// it cannot be made.
std::string MakeTempDirIn(const std::string& base, const std::string& prefix)
{
    // mkdtemp replaces the six X in place and creates the folder with access for its owner only.
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    char resolved[PATH_MAX];
    if (!realpath(pattern.c_str(), resolved)) return pattern;
    return resolved;
}

}  // namespace

std::string MakeTempDir(const std::string& prefix, size_t longest)
{
    const char* tmp = getenv("TMPDIR");
    const std::string dir = MakeTempDirIn(tmp && *tmp ? tmp : "/tmp", prefix);
    // With `longest` at 90, a 95-byte path is removed again and the folder is made in /tmp. A
    // failure in TMPDIR takes the same way out, but only when a limit is given.
    if (longest == 0 || (!dir.empty() && dir.size() <= longest)) return dir;
    if (!dir.empty()) rmdir(dir.c_str());
    return MakeTempDirIn("/tmp", prefix);
}

void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { unsetenv(name); }

std::optional<std::string> GetEnv(const char* name)
{
    const char* value = getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string NativePath(const std::string& path) { return path; }

char PathSeparator() { return '/'; }

bool RunsUnderWine() { return false; }

SharedLibrary::SharedLibrary(const std::string& path)
{
    // RTLD_NOW makes unresolved functions fail here, with a reason, and not at their first call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = dlerror();
        error_ = reason ? reason : "dlopen failed";
    }
}

SharedLibrary::~SharedLibrary()
{
    if (handle_) dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace olun::testing
