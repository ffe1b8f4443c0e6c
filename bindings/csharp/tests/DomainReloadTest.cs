// The script reload of the Unity editor, as stock Mono's AppDomain.Unload
// stands in for it, against the emulator:
//   mono DomainReloadTest.exe EMULATOR
// Twenty rounds: each loads this program (and so OlunPcSdk.cs) into a new
// domain, opens a session there and takes its first dispatch, then unloads
// the domain: half the rounds dispose the session first, half leave it open
// with status entries and log lines arriving every 10 ms. Each round's first
// dispatch must hold only its own session's entries. Then three rounds in
// which the domain goes while a handler of the session runs on the worker
// thread. Each unload must return, and at the end the program leaves a
// session open in its own domain and returns from Main: the process must
// end by itself, with Main's status. A round that does not come back within
// HangMs fails the program (a hang, not a timing).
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
    private const int HandlerRounds = 3;
    private const int HangMs = 60000;
    public const string EndLine = "returning from Main with a session open";

    // The values that mark a round's own entries: the emulator greets each
    // round's status viewer with its server state and reports its frame rate.
    private static int ServerStateOf(int round) { return 100 + round; }
    private static int FpsOf(int round) { return 200 + round; }

    [DllImport("libc", EntryPoint = "_exit")]
    private static extern void HardExit(int status);

    private static int Main(string[] args)
    {
        if (args.Length == 3 && args[0] == "--round")
            return QueuedRound(int.Parse(args[1]), args[2] == "dispose");
        if (args.Length == 2 && args[0] == "--handler-round")
            return HandlerRound(int.Parse(args[1]));
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: DomainReloadTest.exe EMULATOR");
            return 2;
        }

        var emulator = new OlunEmulator(new[] { "--exit-on-eof", "--fps-interval", "10", "--battery-interval", "10" },
                                        args[0]);
        // Log lines every 10 ms, whichever domain's callbacks the library
        // holds: a refused device type makes the library post one.
        var stop = new ManualResetEvent(false);
        var logger = new Thread(() =>
        {
            do OlunNative.Olun_QuorSetParameters(99, "x");
            while (!stop.WaitOne(10));
        }) { IsBackground = true, Name = "log lines" };
        logger.Start();

        for (int round = 0; round < Rounds + HandlerRounds; round++)
        {
            bool dispose = round % 2 == 0;
            string[] roundArgs = round < Rounds
                ? new[] { "--round", round.ToString(), dispose ? "dispose" : "open" }
                : new[] { "--handler-round", round.ToString() };
            emulator.Command("server-state " + ServerStateOf(round));
            emulator.Command("fps " + FpsOf(round));
            if (!InDomain(round, roundArgs)) return 1;
            Console.WriteLine("ok   round " + round + (round >= Rounds ? ": unloaded while a handler ran on the worker"
                                                       : dispose ? ": disposed, then unloaded"
                                                                 : ": unloaded with the session open"));
        }
        stop.Set();
        logger.Join();
        Console.WriteLine(Rounds + HandlerRounds + " rounds passed");

        // This domain is the process's first: it never unloads, and the
        // runtime ends the process only once the worker has ended.
        OlunSdk.Open(queued: true);
        OlunSdk.WaitForStatus(StatusCode.Fps);
        emulator.Dispose();
        Console.WriteLine(EndLine);
        return 0;
    }

    // Runs this program with `args` in a new domain, then unloads it; false
    // when the round failed. Ends the process when the round does not come
    // back.
    private static bool InDomain(int round, string[] args)
    {
        var returned = new ManualResetEvent(false);
        var watchdog = new Thread(() =>
        {
            if (returned.WaitOne(HangMs)) return;
            Console.WriteLine("FAIL round " + round + ": the domain did not unload within " + HangMs + " ms");
            Console.Out.Flush();
            HardExit(1);
        }) { IsBackground = true, Name = "watchdog" };
        watchdog.Start();
        AppDomain domain = AppDomain.CreateDomain("round " + round);
        int result = domain.ExecuteAssembly(typeof(DomainReloadTest).Assembly.Location, args);
        AppDomain.Unload(domain);
        returned.Set();
        watchdog.Join();
        if (result != 0) Console.WriteLine("FAIL round " + round);
        return result == 0;
    }

    // In the round's own domain: a queued session whose first dispatch must
    // hold no entry of another round and no release line.
    private static int QueuedRound(int round, bool dispose)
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

    // In the round's own domain: events raised on the worker, whose handler
    // is still at work when the domain begins to unload (this domain's own
    // DomainUnload handler, added before the binding's, runs first).
    private static int HandlerRound(int round)
    {
        var inside = new ManualResetEvent(false);
        var unloading = new ManualResetEvent(false);
        AppDomain.CurrentDomain.DomainUnload += (sender, e) => unloading.Set();
        int calls = 0;
        OlunSdk.StatusReceived += (code, value) =>
        {
            if (Interlocked.Increment(ref calls) != 1) return;
            inside.Set();
            unloading.WaitOne(HangMs);
            // The rest of a slow handler's work.
            Thread.Sleep(200);
        };
        OlunSdk.Open(queued: false);
        if (inside.WaitOne(10000)) return 0;
        Console.WriteLine("round " + round + ": no status entry within 10 s");
        return 1;
    }
}
