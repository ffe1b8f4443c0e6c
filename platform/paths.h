// Paths of files beside one another, as the OS spells them.
#ifndef OLUN_PLATFORM_PATHS_H
#define OLUN_PLATFORM_PATHS_H

#include "platform/text.h"

namespace olun::plat {

// The drive and directory parts of `path`, ending in a path separator, or
// empty when `path` has none.
WText DirectoryPart(const WText& path);

// Full path of the file `name` in the folder of the file `modulePath`,
// DirectoryPart(modulePath), in a form the loader takes (see the backends
// for the separator between the two); empty when `modulePath` names no
// folder.
WText SiblingPath(const WText& modulePath, const Olun_WChar* name);

}  // namespace olun::plat

#endif
