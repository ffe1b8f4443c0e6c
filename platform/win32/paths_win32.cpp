// Win32: paths of files beside one another.
#include <windows.h>

#include "platform/paths.h"

namespace olun::plat {

WText DirectoryPart(const WText& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == WText::npos) return {};
    return path.substr(0, separator + 1);
}

// The directory part ends in a separator, and the name is joined to it with
// one more: the form in which the load-failure line shows the path to
// applications, two separators in a row, which the loader folds into one.
// A path in the "\\?\" form is handed to the file system as it is,
// unfolded: there the name follows the directory's own separator.
WText SiblingPath(const WText& modulePath, const Olun_WChar* name)
{
    const WText directory = DirectoryPart(modulePath);
    if (directory.empty()) return {};
    const bool verbatim = modulePath.size() >= 4 && modulePath[0] == L'\\' && modulePath[1] == L'\\' &&
                          modulePath[2] == L'?' && modulePath[3] == L'\\';
    return directory + (verbatim ? L"" : L"\\") + name;
}

}  // namespace olun::plat
