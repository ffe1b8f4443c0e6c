// Compiled only for clang's dump of the virtual tables (-fdump-vtable-layouts),
// never linked or run. Each use below makes clang lay out one table: the four
// interfaces of the vendor's libraries through a call each, and the SDK's two
// host classes through a concrete class derived from each, whose whole table
// (with the final overriders) is emitted here.
#include "hub/hub.h"
#include "links/TambPipeClient.h"
#include "vendor/MekraPipeVarClient.h"
#include "vendor/TambServerManageAPI.h"

namespace {

struct HubTable final : olun::CTambStatusViewerHostA {};
struct PipeLinkTable final : olun::TambPipeClient {
    using TambPipeClient::TambPipeClient;
};

}  // namespace

void LayOutTables(CTambStatusViewer* viewer, CTambStatusViewerHost* viewerHost, CMekraPipeVarClient* client,
                  CMekraPipeVarClientHost* clientHost)
{
    viewer->IsConnected();
    viewerHost->OnStatus(nullptr, nullptr);
    client->IsConnected();
    clientHost->OnConnectionChanged(0);
    HubTable* hub = new HubTable;
    delete new PipeLinkTable(*hub, {});
    delete hub;
}
