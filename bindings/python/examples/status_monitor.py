#!/usr/bin/env python3
"""Opens a session, waits for the server, turns passthrough on, asks the HMD for its parameters
and prints what the server reports until a frame rate has come in.

    python3 status_monitor.py [--library PATH] [--timeout SECONDS]
"""

import argparse
import queue
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import olun_pc_sdk as olun  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of the SDK library (default: searched)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for a frame rate")
    args = parser.parse_args()

    library = olun.load(args.library)
    print("SDK %s (%d)" % (library.sdk_version(), library.version()))

    # queued=True: the library's worker thread only queues; everything is
    # printed here, on the main thread.
    with olun.Session(queued=True, library=library) as session:
        # Olun_Init's 0 means only that the pipe client started.
        if not session.wait_connected(args.timeout):
            print("no server answers within %g s: is olun-emulator running, with the same OLUN_EMU_DIR?"
                  % args.timeout)
            return 1
        print("pipe link connected")
        print("passthrough on:", session.enable_passthrough())
        print("HMD parameters asked:", session.get_parameters(olun.DeviceType.HMD, ""))
        while True:
            try:
                event = session.events.get(timeout=args.timeout)
            except queue.Empty:
                print("no frame rate within %g s" % args.timeout)
                return 1
            if isinstance(event, olun.LogLine):
                print("log:", event.text.rstrip("\n"))
                continue
            name = event.code.name if isinstance(event.code, olun.Status) else str(event.code)
            print("%s (%d) = %s" % (name, event.code, event.value))
            if event.code == olun.Status.FPS:
                print("frame rate now:", session.get_status_value(olun.Status.FPS))
                return 0


if __name__ == "__main__":
    sys.exit(main())
