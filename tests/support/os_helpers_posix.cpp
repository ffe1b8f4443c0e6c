#include "os_helpers.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace olun::testing {

std::string MakeTempDir(const std::string& prefix)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    char resolved[PATH_MAX];
    if (!realpath(pattern.c_str(), resolved)) return pattern;
    return resolved;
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
