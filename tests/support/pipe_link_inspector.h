// What the tests read of the pipe link beyond its interface.
#ifndef OLUN_TESTS_SUPPORT_PIPE_LINK_INSPECTOR_H
#define OLUN_TESTS_SUPPORT_PIPE_LINK_INSPECTOR_H

#include "links/TambPipeClient.h"

namespace olun {

struct TambPipeClientInspector {
    // The last connection state the client reported.
    static bool Connected(const TambPipeClient& link) { return link.connected.load(); }
};

}  // namespace olun

#endif
