// POSIX: paths of files beside one another.
#include "platform/paths.h"

namespace olun::plat {

WText DirectoryPart(const WText& path)
{
    const size_t slash = path.find_last_of(u'/');
    if (slash == WText::npos) return {};
    return path.substr(0, slash + 1);
}

WText SiblingPath(const WText& modulePath, const Olun_WChar* name)
{
    const WText directory = DirectoryPart(modulePath);
    return directory.empty() ? WText() : directory + name;
}

}  // namespace olun::plat
