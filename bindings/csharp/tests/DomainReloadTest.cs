// The script reload of the Unity editor, as stock Mono's AppDomain.Unload
// stands in for it, against the emulator:
//   mono DomainReloadTest.exe EMULATOR
// Twenty rounds: each loads this program (and so OlunPcSdk.cs) into a new
// domain, opens a session there and takes its first dispatch, then unloads
// the domain: half the rounds dispose the session first, half leave it open
// with status entries and log lines arriving every 10 ms. Each unload must
// return, each round's first dispatch must hold only its own session's
// entries, and the program must end by returning from Main. A round that
// does not come back within HangMs fails the program (a hang, not a timing).
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Olun.PcSdk;
using Olun.PcSdk.Testing;

internal static class DomainReloadTest
{
    private const int Rounds = 20;
    private const int HangMs = 60000;

    // The values that mark a round's own entries: the emulator greets each
    // round's status viewer with its server state and reports its frame rate.
    private static int ServerStateOf(int round) { return 100 + round; }
    private static int FpsOf(int round) { return 200 + round; }

    [DllImport("libc", EntryPoint = "_exit")]
    private static extern void HardExit(int status);

    private static int Main(string[] args)
    {
        if (args.Length == 3 && args[0] == "--round")
            return RunRound(int.Parse(args[1]), args[2] == "dispose");
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: DomainReloadTest.exe EMULATOR");
            return 2;
        }

        using (var emulator = new OlunEmulator(new[] { "--exit-on-eof", "--fps-interval", "10", "--battery-interval", "10" },
                                               args[0]))
        {
            // Log lines every 10 ms, whichever domain's callbacks the library
            // holds: a refused device type makes the library post one.
            var stop = new ManualResetEvent(false);
            var logger = new Thread(() =>
            {
                do OlunNative.Olun_QuorSetParameters(99, "x");
                while (!stop.WaitOne(10));
            }) { IsBackground = true, Name = "log lines" };
            logger.Start();

            string program = typeof(DomainReloadTest).Assembly.Location;
            for (int round = 0; round < Rounds; round++)
            {
                bool dispose = round % 2 == 0;
                emulator.Command("server-state " + ServerStateOf(round));
                emulator.Command("fps " + FpsOf(round));

                var returned = new ManualResetEvent(false);
                int current = round;
                var watchdog = new Thread(() =>
                {
                    if (returned.WaitOne(HangMs)) return;
                    Console.WriteLine("FAIL round " + current + ": the domain did not unload within " + HangMs + " ms");
                    Console.Out.Flush();
                    HardExit(1);
                }) { IsBackground = true, Name = "watchdog" };
                watchdog.Start();

                AppDomain domain = AppDomain.CreateDomain("round " + round);
                int result = domain.ExecuteAssembly(program, new[] { "--round", round.ToString(), dispose ? "dispose" : "open" });
                AppDomain.Unload(domain);
                returned.Set();
                watchdog.Join();
                if (result != 0)
                {
                    Console.WriteLine("FAIL round " + round);
                    return 1;
                }
                Console.WriteLine("ok   round " + round + (dispose ? ": disposed, then unloaded" : ": unloaded with the session open"));
            }
            stop.Set();
            logger.Join();
        }
        Console.WriteLine(Rounds + " rounds passed");
        return 0;
    }

    // In the round's own domain.
    private static int RunRound(int round, bool dispose)
    {
        var batch = new List<OlunEvent>();
        OlunSdk.StatusReceived += (code, value) => batch.Add(new OlunEvent(false, code, value));
        OlunSdk.LogReceived += line => batch.Add(new OlunEvent(true, 0, line));
        try
        {
            var session = OlunSdk.Open(queued: true);
            string state = ServerStateOf(round).ToString(), fps = FpsOf(round).ToString();
            bool first = true, greeted = false, reported = false;
            while (!greeted || !reported)
            {
                batch.Clear();
                if (OlunSdk.Dispatch(10000) == 0) throw new Exception("no entry within 10 s");
                foreach (var e in batch)
                {
                    greeted |= !e.IsLog && e.Code == StatusCode.ServerState && e.Text == state;
                    reported |= !e.IsLog && e.Code == StatusCode.Fps && e.Text == fps;
                }
                if (!first) continue;
                first = false;
                var stale = batch.Where(e => e.IsLog ? e.Text.StartsWith(OlunCodes.ReleaseStartLine) ||
                                                       e.Text.StartsWith(OlunCodes.ReleaseEndLine)
                                                     : (e.Code == StatusCode.ServerState && e.Text != state) ||
                                                       (e.Code == StatusCode.Fps && e.Text != fps)).ToList();
                if (stale.Count > 0)
                    throw new Exception("the first dispatch holds another session's " + string.Join(", ", stale));
            }
            if (dispose) session.Dispose();
            return 0;
        }
        catch (Exception error)
        {
            Console.WriteLine("round " + round + ": " + error.Message);
            return 1;
        }
    }
}
