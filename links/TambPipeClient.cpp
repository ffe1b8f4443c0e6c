#include "links/TambPipeClient.h"

#include "api/globals.h"
#include "api/log.h"

namespace olun {

namespace {

const Olun_WChar kPipeName[] = OLUN_TEXT("\\\\.\\pipe\\Tamb_PC_SDK");

}  // namespace

void TambPipeClient::ReleaseClient()
{
    connected.store(false);
    if (client != nullptr) {
        client->Stop();
        DestroyVendorObject(client);
        client = nullptr;
    }
    if (module != nullptr) {
        plat::UnloadModule(module);
        module = nullptr;
    }
}

int32_t TambPipeClient::DoStart()
{
    // A second start without a release in between would orphan the running
    // client, its thread and its library: release them first.
    if (client != nullptr || module != nullptr) ReleaseClient();

    const plat::WText path = plat::DirectoryPart(plat::OwnModulePath()) + plat::kPipeClientLibraryName;
    module = plat::LoadModule(path);
    if (module == nullptr) {
        PostLogFormat(OLUN_TEXT("[TambPipeClient]Fail to load lib : %ws\n"), path.c_str());
        return -2;
    }
    auto create = reinterpret_cast<CreatePipeVarClientFn>(plat::FindSymbol(module, "CreatePipeVarClient"));
    if (create == nullptr) {
        plat::UnloadModule(module);
        module = nullptr;
        PostLogFormat(OLUN_TEXT("[TambPipeClient]Fail to GetProcAddress : %s\n"), path.c_str());
        return -2;
    }
    client = create();
    if (client == nullptr) {
        PostLogLine(OLUN_TEXT("[TambPipeClient][DoStart] Fail to create client.\n"));
        return -2;
    }
    if (client->DoInit(this, kPipeName) == 0) {
        DestroyVendorObject(client);
        client = nullptr;
        PostLogLine(OLUN_TEXT("[TambPipeClient][DoStart] Fail to DoInit()\n"));
        return -2;
    }
    if (client->Start() == 0) {
        PostLogLine(OLUN_TEXT("[TambPipeClient][DoStart]Fail to start client.\n"));
        return -2;
    }
    connected.store(true);
    return 0;
}

void TambPipeClient::DoRelease()
{
    PostLogLine(OLUN_TEXT("[TambPipeClient]DoRelease() start"));
    ReleaseClient();
    PostLogLine(OLUN_TEXT("[TambPipeClient]DoRelease() end"));
}

int32_t TambPipeClient::SetVariableBool(const Olun_WChar* name, bool value, int32_t flag)
{
    if (client == nullptr || !connected.load()) {
        PostLogLine(OLUN_TEXT("[TambPipeClient]SetVariable() pipe is not connected"));
        return 0;
    }
    client->SetVariable(name, value, flag);
    return 1;
}

int32_t TambPipeClient::SetVariableText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag)
{
    if (client == nullptr || !connected.load()) {
        PostLogLine(OLUN_TEXT("[TambPipeClient]SetVariable() pipe is not connected"));
        return 0;
    }
    client->SetVariable(name, text, flag);
    return 1;
}

int32_t TambPipeClient::GetVariable(const Olun_WChar* name, Olun_WChar* buffer, int32_t capacity)
{
    if (client == nullptr || !connected.load()) {
        PostLogLine(OLUN_TEXT("[TambPipeClient]GetVariable() pipe is not connected"));
        return 0;
    }
    return client->GetVariable(name, buffer, capacity);
}

void TambPipeClient::OnLog(int32_t, int32_t, const Olun_WChar*, va_list) {}

// On the client's thread. `client` is set before the client starts and
// cleared only after its Stop has returned, so it is valid here.
void TambPipeClient::OnVariableChanged(const Olun_WChar* name, int32_t typeCode)
{
    if (typeCode != kMekraVariableText || name == nullptr || client == nullptr) return;
    Olun_WChar buffer[kVariableBufferSize];
    if (client->GetVariable(name, buffer, kVariableBufferSize) == 0) return;
    buffer[kVariableBufferSize - 1] = 0;  // whatever the client did at the end
    hub.PostStatus(name, buffer);
}

// The state changes before its line is posted: an application that sends a
// pipe command as soon as it sees "Connect Ready" finds the link usable, and
// one that sends after "Not Connect" is told the pipe is not connected.
void TambPipeClient::OnConnectionChanged(int32_t state)
{
    connected.store(state != 0);
    PostLogFormat(OLUN_TEXT("[TambPipeClient] %s \n"), state != 0 ? OLUN_TEXT("Connect Ready") : OLUN_TEXT("Not Connect"));
}

}  // namespace olun
