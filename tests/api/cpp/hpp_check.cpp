// Compiled in C++17 and C++20 with every compiler of the build, warnings as
// errors: the C++ layer as an application uses it.
#include "olun/pc_sdk.hpp"

namespace {

int UseTheLayer()
{
    olun::Session::Options options;
    options.queued = true;
    options.on_status = [](const olun::StatusEntry& entry) { (void)entry.value_utf8(); };
    options.on_log = [](olun::Text line) { (void)olun::link_state_after(line); };
    options.on_connection = [](bool) {};
    options.on_error = [](std::string_view, std::exception_ptr error) { (void)olun::describe(error); };
    olun::Session::Opened opened = olun::Session::open(std::move(options));
    if (!opened) return static_cast<int>(opened.refusal);
    olun::Session& session = *opened.session;
    int sent = session.enable_passthrough() + session.set_parameters(olun::Device::kHmd, "a=1") +
               session.get_parameters(olun::Device::kRightController, OLUN_TEXT("a"));
    sent += session.status_value(olun::Status::kFps).value_or(0);
    sent += static_cast<int>(session.poll(std::chrono::milliseconds(16)));
    return sent + (session.connected() ? 1 : 0) + static_cast<int>(olun::status_name(olun::Status::kFps).size());
}

}  // namespace

int OlunHppCheck();
int OlunHppCheck() { return UseTheLayer(); }
