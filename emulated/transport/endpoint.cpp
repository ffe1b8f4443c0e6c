// The parts of the endpoint seam that are the same on every OS.
#include "transport/endpoint.h"

namespace olun::ep {

const char* IoStatusName(IoStatus status)
{
    switch (status) {
    case IoStatus::kOk: return "ok";
    case IoStatus::kClosed: return "closed by the peer";
    case IoStatus::kTimedOut: return "timed out";
    case IoStatus::kInterrupted: return "interrupted";
    case IoStatus::kFailed: return "failed";
    case IoStatus::kFull: return "outgoing buffer full";
    }
    return "unknown";
}

}  // namespace olun::ep
