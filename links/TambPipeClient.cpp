#include "links/TambPipeClient.h"

namespace olun {

namespace {

const Olun_WChar kPipeName[] = OLUN_TEXT("\\\\.\\pipe\\Tamb_PC_SDK");

// The pipe-variable client library beside this library's own file, under
// its name on this OS.
WText PipeClientLibraryPath()
{
    return plat::SiblingLibraryPath((WText(OLUN_TEXT("MekraPipeVarClient64U_MT")) + plat::kLibrarySuffix).c_str());
}

void DropLine(const Olun_WChar*) {}
void DropFormat(const Olun_WChar*, ...) {}

LogPoster DroppingWhereNull(LogPoster poster)
{
    if (poster.line == nullptr) poster.line = &DropLine;
    if (poster.format == nullptr) poster.format = &DropFormat;
    return poster;
}

}  // namespace

TambPipeClient::TambPipeClient(CTambStatusViewerHostA& statusHub, LogPoster poster)
    : hub(statusHub), logPoster(DroppingWhereNull(poster))
{
}

void TambPipeClient::ReleaseClient()
{
    connected.store(false);
    clientStarted.store(false);
    // Waits for the commands and notifications inside the client to come
    // out; the ones that come after find the slot closed.
    CMekraPipeVarClient* stopping = client.Close();
    if (stopping != nullptr) {
        stopping->Stop();
        DestroyVendorObject(stopping);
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
    if (client.Peek() != nullptr || module != nullptr) ReleaseClient();

    const WText path = PipeClientLibraryPath();
    module = plat::LoadModule(path);
    if (module == nullptr) {
        logPoster.format(OLUN_TEXT("[TambPipeClient]Fail to load lib : %ws\n"), path.c_str());
        return -2;
    }
    auto create = reinterpret_cast<CreatePipeVarClientFn>(plat::FindSymbol(module, "CreatePipeVarClient"));
    if (create == nullptr) {
        plat::UnloadModule(module);
        module = nullptr;
        logPoster.format(OLUN_TEXT("[TambPipeClient]Fail to GetProcAddress : %s\n"), path.c_str());
        return -2;
    }
    CMekraPipeVarClient* created = create();
    if (created == nullptr) {
        logPoster.line(OLUN_TEXT("[TambPipeClient][DoStart] Fail to create client.\n"));
        return -2;
    }
    // In place before DoInit and Start, so that a client that reports at
    // once finds itself in OnVariableChanged.
    client.Open(created);
    if (created->DoInit(this, kPipeName) == 0) {
        DestroyVendorObject(client.Close());
        logPoster.line(OLUN_TEXT("[TambPipeClient][DoStart] Fail to DoInit()\n"));
        return -2;
    }
    if (created->Start() == 0) {
        logPoster.line(OLUN_TEXT("[TambPipeClient][DoStart]Fail to start client.\n"));
        return -2;
    }
    clientStarted.store(true);
    connected.store(true);
    return 0;
}

void TambPipeClient::DoRelease()
{
    logPoster.line(OLUN_TEXT("[TambPipeClient]DoRelease() start"));
    ReleaseClient();
    logPoster.line(OLUN_TEXT("[TambPipeClient]DoRelease() end"));
}

CountedSlot<CMekraPipeVarClient>::Use TambPipeClient::UsableClient()
{
    CountedSlot<CMekraPipeVarClient>::Use use = client.Acquire();
    if (use && clientStarted.load() && connected.load()) return use;
    return {};
}

// Both forms: handed to the client when the link is usable, else the line.
template <typename Value>
int32_t TambPipeClient::SetVariableOf(const Olun_WChar* name, Value value, int32_t flag)
{
    if (auto use = UsableClient()) {
        use->SetVariable(name, value, flag);
        return 1;
    }
    logPoster.line(OLUN_TEXT("[TambPipeClient]SetVariable() pipe is not connected"));
    return 0;
}

int32_t TambPipeClient::SetVariableBool(const Olun_WChar* name, bool value, int32_t flag)
{
    return SetVariableOf(name, value, flag);
}

int32_t TambPipeClient::SetVariableText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag)
{
    return SetVariableOf(name, text, flag);
}

int32_t TambPipeClient::GetVariable(const Olun_WChar* name, Olun_WChar* buffer, int32_t capacity)
{
    if (auto use = UsableClient()) return use->GetVariable(name, buffer, capacity);
    logPoster.line(OLUN_TEXT("[TambPipeClient]GetVariable() pipe is not connected"));
    return 0;
}

void TambPipeClient::OnLog(int32_t, int32_t, const Olun_WChar*, va_list) {}

// On any thread, inside the client's own operations too. A client being
// stopped finds the slot closed and its change is dropped, as the session is
// ending.
void TambPipeClient::OnVariableChanged(const Olun_WChar* name, int32_t typeCode)
{
    if (typeCode != kMekraVariableText || name == nullptr) return;
    Olun_WChar buffer[kVariableBufferSize];
    {
        const auto use = client.Acquire();
        if (!use || use->GetVariable(name, buffer, kVariableBufferSize) == 0) return;
    }
    buffer[kVariableBufferSize - 1] = 0;  // whatever the client did at the end
    hub.PostStatus(name, buffer);
}

// The state changes before its line is posted: an application that sends a
// pipe command as soon as it sees "Connect Ready" finds the link usable, and
// one that sends after "Not Connect" is told the pipe is not connected.
void TambPipeClient::OnConnectionChanged(int32_t state)
{
    connected.store(state != 0);
    logPoster.format(OLUN_TEXT("[TambPipeClient] %s \n"),
                     state != 0 ? OLUN_TEXT("Connect Ready") : OLUN_TEXT("Not Connect"));
}

}  // namespace olun
