// Stand-in pipe-variable client library: exchanges named variables with the
// emulator over the variable pipe, keeps the current value of each, and
// reports connection changes and changed variables to its host.
#include <stdarg.h>

#include <map>
#include <mutex>
#include <string>

#include "client/client_link.h"
#include "client/wide.h"
#include "vendor/MekraPipeVarClient.h"

#if defined(_WIN32)
#  define MEKRA_PIPE_VAR_CLIENT_EXPORT __declspec(dllexport)
#else
#  define MEKRA_PIPE_VAR_CLIENT_EXPORT __attribute__((visibility("default")))
#endif

namespace olun::emu {
namespace {

struct Variable {
    wire::ValueKind kind = wire::ValueKind::kText;
    bool boolValue = false;
    int32_t intValue = 0;
    wire::Text text;

    wire::Text AsText() const
    {
        switch (kind) {
        case wire::ValueKind::kBool: return boolValue ? u"1" : u"0";
        case wire::ValueKind::kInt: return wire::FromUtf8(std::to_string(intValue));
        case wire::ValueKind::kText: break;
        }
        return text;
    }
};

// The table of variables holds at most this many names, and this many code
// units of names and text values together: what a server pushes beyond is
// refused.
constexpr size_t kMaxVariables = 1024;
constexpr size_t kMaxTableUnits = 8 * wire::kMaxTextUnits;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

int32_t TypeCode(wire::ValueKind kind)
{
    switch (kind) {
    case wire::ValueKind::kBool: return kMekraVariableBool;
    case wire::ValueKind::kInt: return kMekraVariableInt;
    case wire::ValueKind::kText: break;
    }
    return kMekraVariableText;
}

// The host's OnLog takes a printf-style format and a va_list: the message
// goes as the format, with every '%' doubled, and an empty argument list.
void PassLog(CMekraPipeVarClientHost* host, int32_t level, int32_t line, const Olun_WChar* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    host->OnLog(level, line, format, arguments);
    va_end(arguments);
}

class PipeVarClient final : public CMekraPipeVarClient, private LinkEvents {
public:
    PipeVarClient() : link_(this, wire::Role::kPipeClient) {}
    ~PipeVarClient() { link_.Stop(); }

    void* DeletingDestructor(uint32_t flags) override { return EndVendorObject(this, flags); }

    int32_t DoInit(CMekraPipeVarClientHost* host, const Olun_WChar* pipeName) override
    {
        if (!host || !pipeName || started_) return 0;
        const wire::Text name = FromWide(pipeName, 256);
        for (char16_t c : name)
            if (c >= 0x80) return 0;
        host_ = host;
        pipeName_ = wire::ToUtf8(name);
        return 1;
    }

    int32_t Start() override
    {
        if (!host_) return 0;
        if (started_) return 1;
        started_ = link_.Start(pipeName_);
        return started_ ? 1 : 0;
    }

    void Stop() override
    {
        link_.Stop();
        started_ = false;
    }

    int32_t IsConnected() override { return link_.IsConnected() ? 1 : 0; }

    int32_t SetVariableBool(const Olun_WChar* name, bool value, int32_t flag) override
    {
        if (!name) return 0;
        return link_.Send(
                   wire::BoolValueView(wire::MessageType::kSet, WideView(name, wire::kMaxNameUnits), value, flag))
                   ? 1
                   : 0;
    }

    int32_t SetVariableInt(const Olun_WChar* name, int32_t value, int32_t flag) override
    {
        if (!name) return 0;
        return link_.Send(wire::IntValueView(wire::MessageType::kSet, WideView(name, wire::kMaxNameUnits), value, flag))
                   ? 1
                   : 0;
    }

    int32_t SetVariableText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag) override
    {
        if (!name || !text) return 0;
        return link_.Send(wire::TextValueView(wire::MessageType::kSet, WideView(name, wire::kMaxNameUnits),
                                              WideView(text), flag))
                   ? 1
                   : 0;
    }

    int32_t GetVariableBool(const Olun_WChar* name, bool* value) override
    {
        if (!name || !value) return 0;
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = table_.find(FromWide(name, wire::kMaxNameUnits));
        if (it == table_.end() || it->second.kind != wire::ValueKind::kBool) return 0;
        *value = it->second.boolValue;
        return 1;
    }

    int32_t GetVariable(const Olun_WChar* name, Olun_WChar* buffer, int32_t capacity) override
    {
        if (!name || !buffer || capacity <= 0) return 0;
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = table_.find(FromWide(name, wire::kMaxNameUnits));
        if (it == table_.end()) return 0;
        const wire::Text value = it->second.AsText();
        size_t n = std::min(value.size(), static_cast<size_t>(capacity) - 1);
        // A cut between the two halves of a surrogate pair would hand the
        // caller half a character.
        if (n < value.size() && n > 0 && IsHighSurrogate(value[n - 1]) && IsLowSurrogate(value[n])) --n;
        for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<Olun_WChar>(value[i]);
        buffer[n] = 0;
        return 1;
    }

private:
    void OnLinkDown() override { host_->OnConnectionChanged(0); }

    void OnLinkLog(int level, int line, const std::string& text) override
    {
        wire::Text format = u"[MekraPipeVarClient] ";
        for (char16_t c : wire::FromUtf8(text)) {
            format.push_back(c);
            if (c == u'%') format.push_back(c);
        }
        format.push_back(u'\n');
        PassLog(host_, level, line, AsOlunText(format));
    }

    void OnLinkUp() override
    {
        tableFullReported_ = false;
        host_->OnConnectionChanged(1);
    }

    void OnLinkMessage(const wire::Message& message) override
    {
        if (message.type != wire::MessageType::kVariable) return;
        if (!Store(message)) {
            // A server that pushes names without end is told about once
            // per connection; the host hears nothing of what is refused.
            if (!tableFullReported_)
                link_.Log(kLinkWarning, __LINE__,
                          "variable table full (" + std::to_string(kMaxVariables) + " names or " +
                              std::to_string(kMaxTableUnits) + " code units): \"" + wire::ToUtf8(message.name) +
                              "\" refused, and every variable that does not fit after it on this connection");
            tableFullReported_ = true;
            return;
        }
        host_->OnVariableChanged(AsOlunText(message.name), TypeCode(message.kind));
    }

    // Keeps the variable's new value unless the table would grow past its
    // bounds; false when refused (a known variable then keeps its value).
    bool Store(const wire::Message& message)
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const size_t units = message.name.size() + message.text.size();
        auto it = table_.find(message.name);
        const size_t old = it == table_.end() ? 0 : message.name.size() + it->second.text.size();
        if (it == table_.end() && table_.size() >= kMaxVariables) return false;
        if (tableUnits_ - old + units > kMaxTableUnits) return false;
        if (it == table_.end()) it = table_.emplace(message.name, Variable()).first;
        Variable& v = it->second;
        v.kind = message.kind;
        v.boolValue = message.boolValue;
        v.intValue = message.intValue;
        v.text = message.text;
        tableUnits_ = tableUnits_ - old + units;
        return true;
    }

    // host_ and pipeName_ are written by DoInit before Start and only read
    // afterwards, on the I/O thread among others.
    CMekraPipeVarClientHost* host_ = nullptr;
    std::string pipeName_;
    bool started_ = false;
    std::mutex tableMutex_;
    std::map<wire::Text, Variable> table_;
    size_t tableUnits_ = 0;           // of the names and text values in table_
    bool tableFullReported_ = false;  // I/O thread only
    ClientLink link_;
};

}  // namespace
}  // namespace olun::emu

extern "C" MEKRA_PIPE_VAR_CLIENT_EXPORT CMekraPipeVarClient* CreatePipeVarClient()
{
    try {
        return new olun::emu::PipeVarClient();
    } catch (...) {
        return nullptr;
    }
}
