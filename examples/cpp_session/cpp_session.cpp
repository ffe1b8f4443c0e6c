// A session with the Olun PC SDK through its C++ layer, in a game loop.
//
//   olun-cpp-session [SECONDS]
//
// Opens a queued session, so that every callback runs in this program's own
// loop (session.poll(), once a frame), never on the SDK's worker thread. It
// waits up to SECONDS (default 5) for the pipe link to connect and for a first
// status entry of the status viewer, asks the HMD for its parameters, and runs
// frames until the answer comes. Exit status: 0 when the server answered, 1
// when the pipe link did not start, 3 when no server answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "olun/pc_sdk.hpp"

namespace {

// What the callbacks learnt; they all run on this program's thread, in poll().
struct Frame {
    std::optional<std::string> hmd_parameters;
};

// The program's own state, made before it is ready to open a session: a
// session made without options is closed until open().
struct Program {
    olun::Session session;
    Frame frame;
};

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    Program program;
    Frame& frame = program.frame;

    olun::Session::Options options;
    options.queued = true;
    options.on_status = [&](const olun::StatusEntry& entry) {
        std::printf("status %d %s = %s\n", static_cast<int>(entry.code), std::string(entry.name).c_str(),
                    entry.value_utf8().c_str());
        if (entry.code == olun::Status::kGetParameterHmdResult) frame.hmd_parameters = entry.value_utf8();
    };
    options.on_log = [](olun::Text line) {
        const std::string text = olun::to_utf8(line);  // some lines end in a line feed, some do not
        std::printf("log: %s%s", text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
    };
    options.on_connection = [](bool connected) {
        std::printf("the pipe link is %s\n", connected ? "connected" : "not connected");
    };

    olun::Session& session = program.session;
    if (const std::error_code error = session.open(std::move(options))) {  // Olun_Init: 1000 ms
        session.poll();  // the log line that says why, when there is one
        std::printf("%s\n", error.message().c_str());
        return 1;
    }
    std::printf("Olun_Init() = 0: the pipe client started; waiting up to %g s for the server\n", seconds);

    // The game loop: poll() hands over what came and waits at most one frame
    // for the first of it. The links' states change as the worker sees them.
    const auto run_frames_until = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            session.poll(std::chrono::milliseconds(16));
            std::fflush(stdout);
        }
        return done();
    };
    if (!run_frames_until([&] { return session.links().both(); })) {
        const olun::Links links = session.links();
        std::printf("no answer: pipe link %s, status viewer %s\n",
                    links.pipe ? "connected" : "without \"Connect Ready\"",
                    links.viewer ? "answering" : "without a status entry");
        std::printf("is the server (olun-emulator) running, with the same OLUN_EMU_DIR as this program?\n");
        return 3;
    }
    std::printf("the pipe link is connected and the status viewer answers\n");

    if (session.get_parameters(olun::Device::kHmd, "") == olun::kCommandSent &&
        run_frames_until([&] { return frame.hmd_parameters.has_value(); })) {
        std::printf("HMD parameters: %s\n",
                    frame.hmd_parameters->empty() ? "(nothing stored yet)" : frame.hmd_parameters->c_str());
    } else {
        std::printf("no answer to the HMD parameter request\n");
    }
    if (const std::optional<int> fps = session.status_value(olun::Status::kFps)) std::printf("frame rate: %d\n", *fps);
    // The session's destructor calls Olun_Release.
    return 0;
}
