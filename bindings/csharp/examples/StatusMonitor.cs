// Opens a session, waits for the server, turns passthrough on, asks the HMD for its parameters and
// prints what the server reports until a frame rate has come in.
// Built into the folder of the SDK's library, where Mono finds it:
//   mcs -out:build/bind-dev/bin/StatusMonitor.exe bindings/csharp/OlunPcSdk.cs bindings/csharp/examples/StatusMonitor.cs
//   mono build/bind-dev/bin/StatusMonitor.exe
using System;
using Olun.PcSdk;

internal static class StatusMonitor
{
    private static int Main()
    {
        try
        {
            return Run();
        }
        catch (OlunLibraryNotFoundException error)
        {
            Console.Error.WriteLine(error.Message);
            return 1;
        }
    }

    private static int Run()
    {
        Console.WriteLine("SDK " + OlunSdk.SdkVersion + " (" + OlunSdk.Version + ")");
        bool gotFps = false;
        OlunSdk.StatusReceived += (code, value) =>
        {
            Console.WriteLine(code + " (" + (int)code + ") = " + value);
            if (code == StatusCode.Fps)
            {
                Console.WriteLine("frame rate now: " + OlunSdk.GetStatusValue(StatusCode.Fps));
                gotFps = true;
            }
        };
        OlunSdk.LogReceived += line => Console.WriteLine("log: " + line.TrimEnd('\n'));

        // Queued: the handlers above run here, inside Dispatch, on this
        // thread (in Unity: call Dispatch() from Update()).
        using (var session = OlunSdk.Open(queued: true))
        {
            // Open's Olun_Init succeeding means only that the pipe client started.
            if (!session.WaitConnected(10000))
            {
                Console.WriteLine("no server answers within 10 s: is olun-emulator running, with the same OLUN_EMU_DIR?");
                return 1;
            }
            Console.WriteLine("pipe link connected");
            Console.WriteLine("passthrough on: " + OlunSdk.EnablePassthrough());
            Console.WriteLine("HMD parameters asked: " + OlunSdk.GetParameters(DeviceType.Hmd, ""));
            while (!gotFps)
            {
                if (OlunSdk.Dispatch(10000) == 0)
                {
                    Console.WriteLine("no frame rate within 10 s");
                    return 1;
                }
            }
        }
        return 0;
    }
}
