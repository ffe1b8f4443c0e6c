// Compiled in C++17 and C++20 with every compiler of the build, warnings as
// errors, with exceptions on and off: the C++ layer as an application uses it.
#include <memory>

#include "olun/pc_sdk.hpp"

namespace {

// The session as a member of an object made before the application is ready.
struct Game {
    olun::Session session;
    std::unique_ptr<int> frames = std::make_unique<int>(0);
};

int UseTheLayer()
{
    Game game;
    olun::Session::Options options;
    options.queued = true;
    // A move-only callable.
    options.on_status = [frames = std::make_unique<int>(0)](const olun::StatusEntry& entry) {
        *frames += entry.value_int().value_or(0) + static_cast<int>(entry.value_utf8().size());
    };
    options.on_log = [](olun::Text line) { (void)olun::link_state_after(line); };
    options.on_connection = [](bool) {};
    options.on_error = [](std::string_view, std::exception_ptr error) { (void)olun::describe(error); };
    if (const std::error_code error = game.session.open(std::move(options)))
        return error == olun::Errc::kAnotherSession ? 1 : static_cast<int>(error.message().size());
    olun::Session& session = game.session;
    const olun::Links links = session.wait_links(std::chrono::milliseconds(10));
    int sent = session.enable_passthrough() + session.set_parameters(olun::Device::kHmd, "a=1") +
               session.get_parameters(olun::Device::kRightController, OLUN_TEXT("a"));
    sent += session.status_value(olun::Status::kFps).value_or(0);
    sent += static_cast<int>(session.poll(std::chrono::milliseconds(16)));
    if (const std::optional<olun::OwnedStatusEntry> entry =
            session.wait_for_status(olun::Status::kGetParameterRightControllerResult, std::chrono::seconds(1)))
        sent += static_cast<int>(entry->value_utf8().size()) + static_cast<int>(entry->name().size());
    return sent + (links.both() ? 1 : 0) + (session.connected() ? 1 : 0) +
           static_cast<int>(olun::status_name(olun::Status::kFps).size());
}

#if OLUN_PC_SDK_EXCEPTIONS
int OpenThrowing()
{
    try {
        olun::Session session{olun::Session::Options()};
        return session.connected() ? 1 : 0;
    } catch (const olun::InitError& error) {
        return error.result();
    } catch (const olun::Error& error) {
        return error.code().value();
    }
}
#else
int OpenThrowing() { return 0; }
#endif

}  // namespace

int OlunHppCheck();
int OlunHppCheck() { return UseTheLayer() + OpenThrowing(); }
