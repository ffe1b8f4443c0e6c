// Tests of OlunPcSdk.cs against the Linux library and the server emulator.
//   mono OlunPcSdkTest.exe BIN_DIR [CODE_TABLE]
// BIN_DIR holds olun-emulator; CODE_TABLE is tools/code_names/table.txt,
// whose names the greeting's codes must have; the library is found by the runtime
// (LD_LIBRARY_PATH). Exits 1 when a test fails; the last line says
// "N passed, N failed".
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using System.Threading;
using Olun.PcSdk;

internal sealed class Emulator : IDisposable
{
    private readonly Process process;
    private readonly List<string> lines = new List<string>();

    public Emulator(string executable, string directory)
    {
        var start = new ProcessStartInfo(executable, "--no-periodic")
        {
            UseShellExecute = false,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
            StandardOutputEncoding = new UTF8Encoding(false),
        };
        start.EnvironmentVariables["OLUN_EMU_DIR"] = directory;
        process = Process.Start(start);
        process.OutputDataReceived += (sender, e) =>
        {
            lock (lines)
            {
                lines.Add(e.Data ?? "{\"event\":\"output-ended\"}");
                Monitor.PulseAll(lines);
            }
        };
        process.BeginOutputReadLine();
        WaitFor(0, "\"event\":\"ready\"");
    }

    public int Mark()
    {
        lock (lines) return lines.Count;
    }

    public List<string> Since(int mark)
    {
        lock (lines) return lines.Skip(mark).ToList();
    }

    // The first line from `since` on that contains every fragment.
    public string WaitFor(int since, params string[] fragments)
    {
        var deadline = DateTime.UtcNow.AddSeconds(10);
        lock (lines)
        {
            for (int next = since;;)
            {
                for (; next < lines.Count; next++)
                    if (fragments.All(lines[next].Contains)) return lines[next];
                var left = deadline - DateTime.UtcNow;
                if (left <= TimeSpan.Zero || (lines.Count > 0 && lines[lines.Count - 1].Contains("output-ended")))
                    throw new Exception("emulator never printed " + string.Join(" ", fragments) + "; it printed:\n  " +
                                        string.Join("\n  ", lines.Skip(since)));
                Monitor.Wait(lines, left);
            }
        }
    }

    public void Command(string text)
    {
        int mark = Mark();
        // The emulator reads UTF-8; the redirected stream's encoding is the
        // runtime's default, so the bytes are written directly.
        var bytes = new UTF8Encoding(false).GetBytes(text + "\n");
        process.StandardInput.BaseStream.Write(bytes, 0, bytes.Length);
        process.StandardInput.BaseStream.Flush();
        string answer = WaitFor(mark, "\"command\":");
        if (!answer.Contains("\"event\":\"ack\"")) throw new Exception("emulator refused " + text + ": " + answer);
    }

    public void Dispose()
    {
        try
        {
            process.StandardInput.BaseStream.Write(new byte[] { (byte)'q', (byte)'u', (byte)'i', (byte)'t', 10 }, 0, 5);
            process.StandardInput.Close();
            if (!process.WaitForExit(10000)) process.Kill();
        }
        catch (Exception)
        {
            process.Kill();
        }
    }
}

internal static class Program
{
    private static int passed, failed;
    private static Emulator emulator;
    private static string binDirectory;
    private static readonly int MainThread = Thread.CurrentThread.ManagedThreadId;

    private static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception("expected " + what);
    }

    private static void Test(string name, Action body)
    {
        try
        {
            body();
            passed++;
            Console.WriteLine("ok   " + name);
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine("FAIL " + name + ": " + e.Message);
        }
    }

    // Takes queued entries until one matches; the others are dropped.
    private static OlunEvent Take(Func<OlunEvent, bool> match)
    {
        var seen = new List<OlunEvent>();
        OlunEvent e;
        while (OlunSdk.TryTake(out e, 10000))
        {
            if (match(e)) return e;
            seen.Add(e);
        }
        throw new Exception("nothing matching was queued; saw " + string.Join(", ", seen));
    }

    private static OlunEvent TakeStatus(StatusCode code, string value = null)
    {
        return Take(e => !e.IsLog && e.Code == code && (value == null || e.Text == value));
    }

    private static void TakeLog(string line)
    {
        Take(e => e.IsLog && e.Text == line);
    }

    // Drops whatever an earlier test left queued.
    private static void Drain()
    {
        OlunEvent e;
        while (OlunSdk.TryTake(out e)) { }
    }

    private static void Sent(Func<bool> command, params string[] fragments)
    {
        int mark = emulator.Mark();
        Check(command(), "the command to return true");
        emulator.WaitFor(mark, fragments);
    }

    private static void WithoutSession()
    {
        Test("versions", () =>
        {
            Check(OlunSdk.Version == 20240829, "version 20240829");
            Check(OlunSdk.SdkVersion == "1.0.1", "SDK version 1.0.1");
        });
        Test("the library's path is the file the loader mapped", () =>
        {
            string expected = Path.GetFullPath(Path.Combine(binDirectory, "libOlun_PC_SDK.so"));
            Check(OlunSdk.LibraryPath == expected, expected + ", not " + OlunSdk.LibraryPath);
        });
        Test("status values that do not exist", () =>
        {
            foreach (var code in new[] { null, "", "FPS", "2004", "20055" })
                Check(OlunSdk.GetStatusValue(code) == null, "no value for " + (code ?? "null"));
            Check(OlunSdk.GetStatusValue(StatusCode.HmdName) == null, "no value for HmdName");
        });

        OlunSdk.Queued = true;
        OlunSdk.RegisterCallbacks();
        var failures = new[]
        {
            Tuple.Create<Func<bool>, string>(OlunSdk.EnableAntiRecoilMode, "Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK."),
            Tuple.Create<Func<bool>, string>(OlunSdk.DisableAntiRecoilMode, "Olun_DisableAntiRecoilMode() Fail due to Olun_Init() is not OK."),
            Tuple.Create<Func<bool>, string>(OlunSdk.EnablePassthrough, "Olun_EnablePassthrough() Fail due to Olun_Init() is not OK."),
            Tuple.Create<Func<bool>, string>(OlunSdk.DisablePassthrough, "Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."),
            Tuple.Create<Func<bool>, string>(OlunSdk.TriggerEyeCalibration, "[TambPipeClient]SetVariable() pipe is not connected"),
            Tuple.Create<Func<bool>, string>(() => OlunSdk.SetParameters((DeviceType)3, "a"),
                                             "Olun_SetDeviceParameter() not define device type for nDeviceType:3.\n"),
            Tuple.Create<Func<bool>, string>(() => OlunSdk.GetParameters((DeviceType)(-1), "a"),
                                             "Olun_GetDeviceParameter() not define device type for nDeviceType:-1.\n"),
        };
        foreach (var f in failures)
            Test("without a session: " + f.Item2.Trim(), () =>
            {
                Check(!f.Item1(), "false");
                TakeLog(f.Item2);
            });
        Test("null parameters are refused", () =>
        {
            Check(!OlunSdk.SetParameters(DeviceType.Hmd, null), "false for set");
            Check(!OlunSdk.GetParameters(DeviceType.LeftController, null), "false for get");
        });
        OlunSdk.UnregisterCallbacks();
        Drain();
    }

    // Connected and WaitConnected follow the pipe link's lines: a server
    // that starts after the session, stops in the middle and comes back.
    private static void ServerComesAndGoes(string executable, string directory)
    {
        Emulator server = null;
        try
        {
            using (var session = OlunSdk.Open(queued: true))
            {
                Test("Init's 0 is not a connection", () =>
                {
                    Check(session.InitResult == 0, "Init 0: the pipe client started");
                    Check(!session.Connected && !OlunSdk.WaitConnected(0), "not connected without a server");
                });
                Test("a server started late connects, and wakes a waiter", () =>
                {
                    bool woken = false;
                    var waiter = new Thread(() => woken = session.WaitConnected(10000));
                    waiter.Start();
                    server = new Emulator(executable, directory);
                    Check(waiter.Join(20000) && woken, "WaitConnected true on the waiting thread");
                    Check(OlunSdk.Connected, "Connected");
                    TakeLog(OlunSdk.ConnectReadyLine);
                });
                Test("a server that stops disconnects", () =>
                {
                    server.Dispose();
                    server = null;
                    TakeLog(OlunSdk.NotConnectLine);
                    Check(!OlunSdk.Connected, "not Connected after Not Connect");
                });
                Test("a server that comes back connects again", () =>
                {
                    server = new Emulator(executable, directory);
                    Check(OlunSdk.WaitConnected(10000), "WaitConnected true");
                });
            }
            Test("release ends the connection", () =>
                Check(!OlunSdk.Connected && !OlunSdk.WaitConnected(10000), "not connected without a session"));
        }
        finally
        {
            if (server != null) server.Dispose();
        }
        Drain();
    }

    private static void QueuedSession()
    {
        using (OlunSdk.Open(queued: true))
        {
            // The collector must not take the delegates the library holds.
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Test("greeting arrives with codes", () =>
            {
                var expected = new Dictionary<StatusCode, string>
                {
                    { StatusCode.HmdReady, "1" }, { StatusCode.HmdName, "Olun Emulated HMD" },
                    { StatusCode.ServerVersion, "1.0.0-emulator" }, { StatusCode.ConnectType, "1" },
                    { StatusCode.ServerState, "1" }, { StatusCode.Battery, "100" },
                };
                var seen = new Dictionary<StatusCode, string>();
                while (!expected.Keys.All(seen.ContainsKey))
                {
                    var e = Take(x => !x.IsLog);
                    if (!seen.ContainsKey(e.Code)) seen[e.Code] = e.Text;
                }
                foreach (var pair in expected)
                    Check(seen[pair.Key] == pair.Value, pair.Key + " = " + pair.Value + ", not " + seen[pair.Key]);
                // The names of the one table: C, C++, Python and C# spell the same words.
                if (tableRows == null) return;
                foreach (var code in seen.Keys)
                {
                    string[] row = tableRows.FirstOrDefault(r => r[0] == OlunCodes.CodeText(code));
                    Check(row != null, OlunCodes.CodeText(code) + " in the table");
                    string name = string.Concat(row[1].Split(' ').Select(w => char.ToUpperInvariant(w[0]) + w.Substring(1)));
                    Check(code.ToString() == name, code + " named " + name + " as the table says");
                    Check(OlunCodes.ServerName(code) == row[2], code + "'s server name " + row[2]);
                    Check(OlunCodes.IsNumeric(code) == (row[3] == "numeric"), code + " numeric as the table says");
                }
            });
            var numeric = new[]
            {
                Tuple.Create("status FPS=59 fps", StatusCode.Fps, "59 fps", 59),
                Tuple.Create("status ConnectType=wifi", StatusCode.ConnectType, "wifi", 0),
                Tuple.Create("status ServerState=-2147483649", StatusCode.ServerState, "-2147483649", int.MinValue),
            };
            foreach (var n in numeric)
                Test("numeric status: " + n.Item1, () =>
                {
                    emulator.Command(n.Item1);
                    TakeStatus(n.Item2, n.Item3);
                    Check(OlunSdk.GetStatusValue(n.Item2) == n.Item4, n.Item4.ToString());
                    Check(OlunSdk.GetStatusValue(((int)n.Item2).ToString()) == n.Item4, n.Item4 + " by code text");
                });
            Test("text from the server", () =>
            {
                emulator.Command("status HMD Name=Zed \u2603 \U0001F600");
                TakeStatus(StatusCode.HmdName, "Zed \u2603 \U0001F600");
            });
            Test("dispatch raises the events on the caller's thread", () =>
            {
                var threads = new List<int>();
                bool battery = false;
                Action<StatusCode, string> handler = (code, value) =>
                {
                    threads.Add(Thread.CurrentThread.ManagedThreadId);
                    battery |= code == StatusCode.Battery && value == "42";
                };
                OlunSdk.StatusReceived += handler;
                try
                {
                    emulator.Command("var Battery=42");
                    while (!battery) Check(OlunSdk.Dispatch(10000) > 0, "an entry within 10 s");
                }
                finally
                {
                    OlunSdk.StatusReceived -= handler;
                }
                Check(threads.All(t => t == MainThread), "every event on the main thread");
            });
            const string Status = "\"channel\":\"status\",\"op\":\"command\"";
            const string Pipe = "\"channel\":\"pipe\",\"op\":\"set\"";
            Test("anti-recoil on reaches the server", () =>
                Sent(OlunSdk.EnableAntiRecoilMode, Status, "\"name\":\"SET_O2T_PARAMETER\"", "\"value\":\"PLAYER01PUM_GUNMODE=1\""));
            Test("passthrough on reaches the server", () =>
                Sent(OlunSdk.EnablePassthrough, Status, "\"name\":\"EnablePassthrough\"", "\"value\":true"));
            Test("set parameters reach the server", () =>
                Sent(() => OlunSdk.SetParameters(DeviceType.Hmd, "a=1;b=2"), Pipe, "\"name\":\"SET_O2T_PARAMETER_HMD\"",
                     "\"value\":\"a=1;b=2\"", "\"flag\":1"));
            Test("text to the server", () =>
                Sent(() => OlunSdk.SetParameters(DeviceType.LeftController, "\u540d\u524d=\U0001F600"), Pipe,
                     "\"name\":\"SET_O2T_PARAMETER_LCTRL\"", "\"value\":\"\u540d\u524d=\U0001F600\""));
            Test("get parameters reach the server", () =>
                Sent(() => OlunSdk.GetParameters(DeviceType.LeftController, ""), Pipe,
                     "\"name\":\"GET_O2T_PARAMETER_LCTRL\"", "\"value\":\"\""));
            Test("eye calibration reaches the server", () =>
                Sent(OlunSdk.TriggerEyeCalibration, Pipe, "\"name\":\"CMD_EYE_CALIBRATION\"", "\"value\":true"));
            Test("parameter answers come back as status entries", () =>
            {
                Check(OlunSdk.SetParameters(DeviceType.RightController, "x=5;y=6"), "set sent");
                TakeStatus(StatusCode.SetParameterRightControllerResult, "OK");
                Check(OlunSdk.GetParameters(DeviceType.RightController, "x"), "get sent");
                TakeStatus(StatusCode.GetParameterRightControllerResult, "x=5");
            });
        }
        Drain();
    }

    private static void WorkerSession()
    {
        var statuses = new BlockingQueue<Tuple<StatusCode, string, int>>();
        var failures = new BlockingQueue<Exception>();
        Action<StatusCode, string> onStatus = (code, value) =>
        {
            statuses.Add(Tuple.Create(code, value, Thread.CurrentThread.ManagedThreadId));
            if (value == "boom") throw new InvalidOperationException("the application's handler failed");
        };
        Action<Exception> onFailure = failures.Add;
        OlunSdk.StatusReceived += onStatus;
        OlunSdk.CallbackFailed += onFailure;
        try
        {
            using (OlunSdk.Open(queued: false))
            {
                Test("events are raised on the worker thread", () =>
                {
                    emulator.Command("status ServerState=7");
                    var got = statuses.Take(s => s.Item1 == StatusCode.ServerState && s.Item2 == "7");
                    Check(got.Item3 != MainThread, "a thread other than the main thread");
                });
                Test("an exception in a handler is reported and delivery goes on", () =>
                {
                    emulator.Command("status HMD Name=boom");
                    emulator.Command("status Server Version=after");
                    statuses.Take(s => s.Item1 == StatusCode.ServerVersion && s.Item2 == "after");
                    var error = failures.Take(e => true);
                    Check(error is InvalidOperationException, "the handler's exception, not " + error.GetType());
                });
                const string Status = "\"channel\":\"status\",\"op\":\"command\"";
                Test("passthrough off reaches the server", () =>
                    Sent(OlunSdk.DisablePassthrough, Status, "\"name\":\"EnablePassthrough\"", "\"value\":false"));
                Test("anti-recoil off reaches the server", () =>
                    Sent(OlunSdk.DisableAntiRecoilMode, Status, "\"value\":\"PLAYER01PUM_GUNMODE=0\""));
                Test("refused arguments send nothing", () =>
                {
                    int mark = emulator.Mark();
                    Check(!OlunSdk.SetParameters(DeviceType.Hmd, null), "false for null");
                    Check(!OlunSdk.SetParameters((DeviceType)5, "a=1"), "false for device 5");
                    Sent(() => OlunSdk.SetParameters(DeviceType.Hmd, "after=1"), "\"name\":\"SET_O2T_PARAMETER_HMD\"");
                    var sets = emulator.Since(mark).Where(l => l.Contains("\"op\":\"set\"")).ToList();
                    Check(sets[0].Contains("\"value\":\"after=1\""), "the valid request first, not " + sets[0]);
                });
            }
        }
        finally
        {
            OlunSdk.StatusReceived -= onStatus;
            OlunSdk.CallbackFailed -= onFailure;
        }
        Test("commands after the session fail", () => Check(!OlunSdk.EnablePassthrough(), "false"));
    }

    private const string RefusedLine = "Olun_SetDeviceParameter() not define device type for nDeviceType:5.\n";

    // Release and Init from a handler raised on the worker: the handler
    // disposes its session and opens the next one.
    private static void CloseAndOpenFromHandler(bool onStatus)
    {
        var done = new ManualResetEvent(false);
        var sessions = new OlunSession[2];
        Exception error = null;
        int thread = 0;
        Action act = () =>
        {
            if (done.WaitOne(0)) return;
            try
            {
                sessions[0].Dispose();
                sessions[1] = OlunSdk.Open(queued: false);
                thread = Thread.CurrentThread.ManagedThreadId;
            }
            catch (Exception e)
            {
                error = e;
            }
            finally
            {
                done.Set();
            }
        };
        Action<StatusCode, string> status = (code, value) => { if (onStatus && value == "go") act(); };
        Action<string> log = line => { if (!onStatus && line == RefusedLine) act(); };
        OlunSdk.StatusReceived += status;
        OlunSdk.LogReceived += log;
        try
        {
            using (sessions[0] = OlunSdk.Open(queued: false))
            {
                Check(sessions[0].WaitConnected(10000), "the first session to connect");
                if (onStatus) emulator.Command("status HMD Name=go");
                else Check(!OlunSdk.SetParameters((DeviceType)5, "a"), "device 5 refused");
                Check(done.WaitOne(20000), "the handler to return");
            }
            Check(error == null, "no exception, not " + error);
            Check(thread != MainThread, "the handler on the worker thread");
            // The worker raises events again: the next session's link reports in.
            Check(sessions[1].WaitConnected(10000), "the next session to connect");
        }
        finally
        {
            if (sessions[1] != null) sessions[1].Dispose();
            OlunSdk.StatusReceived -= status;
            OlunSdk.LogReceived -= log;
        }
    }

    private static void OpenAndClose()
    {
        Test("a status handler on the worker closes its session and opens another",
             () => CloseAndOpenFromHandler(true));
        Test("a log handler on the worker closes its session and opens another", () => CloseAndOpenFromHandler(false));
        Test("two threads disposing at once: each returns with the session released", () =>
        {
            var session = OlunSdk.Open(queued: true);
            var barrier = new Barrier(2);
            var commandAfter = new bool?[2];
            var closers = Enumerable.Range(0, 2).Select(i => new Thread(() =>
            {
                if (!barrier.SignalAndWait(10000)) return;
                session.Dispose();
                commandAfter[i] = OlunSdk.EnablePassthrough();
            })).ToList();
            closers.ForEach(t => t.Start());
            Check(closers.All(t => t.Join(20000)), "both Dispose calls to return");
            Check(commandAfter.All(r => r == false), "a command to fail after either Dispose");
        });
        Drain();
    }

    // What a session leaves queued is not the next one's: the first session
    // lets its greeting and a marked entry arrive without dispatching them,
    // the second must see only its own. The server state of the greeting
    // says whose an entry is.
    private static void EventsBelongToTheirSession()
    {
        var seen = new List<OlunEvent>();
        Action<StatusCode, string> onStatus = (code, value) => seen.Add(new OlunEvent(false, code, value));
        Action<string> onLog = line => seen.Add(new OlunEvent(true, 0, line));
        OlunSdk.StatusReceived += onStatus;
        OlunSdk.LogReceived += onLog;
        try
        {
            var reopenings = new[] { "Dispose", "OlunSdk.Release", "OlunSdk.ReleaseAll" };
            foreach (var reopening in reopenings)
                Test("events belong to their session: open again after " + reopening, () =>
                {
                    emulator.Command("server-state 41");
                    var first = OlunSdk.Open(queued: true);
                    OlunSdk.WaitForStatus(StatusCode.ServerState, 10000, "41");
                    emulator.Command("status HMD Name=first session");
                    emulator.Command("status Server Version=first marker");
                    // Entries of one viewer come in order: the name is queued.
                    OlunSdk.WaitForStatus(StatusCode.ServerVersion, 10000, "first marker");
                    if (reopening == "Dispose") first.Dispose();
                    else if (reopening == "OlunSdk.Release") OlunSdk.Release();
                    else OlunSdk.ReleaseAll();
                    first.Dispose();
                    Check(OlunSdk.Dispatch() == 0, "nothing queued after the release");

                    emulator.Command("server-state 42");
                    using (OlunSdk.Open(queued: true))
                    {
                        seen.Clear();
                        Check(OlunSdk.Dispatch(10000) > 0, "the second session's first entries");
                        var stale = seen.Where(e => e.IsLog ? e.Text.StartsWith("[TambPipeClient]DoRelease()")
                                                            : e.Text == "first session" || e.Text == "41").ToList();
                        Check(stale.Count == 0, "none of the first session's events, not " + string.Join(", ", stale));
                        // The second session's own greeting, dispatched or still to come.
                        if (!seen.Any(e => !e.IsLog && e.Code == StatusCode.ServerState && e.Text == "42"))
                            OlunSdk.WaitForStatus(StatusCode.ServerState, 10000, "42");
                    }
                    emulator.Command("server-state 1");
                });
        }
        finally
        {
            OlunSdk.StatusReceived -= onStatus;
            OlunSdk.LogReceived -= onLog;
        }
        Test("WaitForStatus takes only its entry and leaves the others queued in order", () =>
        {
            using (OlunSdk.Open(queued: true))
            {
                OlunSdk.WaitForStatus(StatusCode.ServerState);
                emulator.Command("status HMD Name=one");
                emulator.Command("status Server Version=two");
                emulator.Command("status ServerState=3");
                var got = OlunSdk.WaitForStatus(StatusCode.ServerState, 10000, "3");
                Check(got.Code == StatusCode.ServerState && got.Text == "3", "the entry waited for, not " + got);
                var rest = new List<string>();
                OlunEvent e;
                while (OlunSdk.TryTake(out e))
                    if (!e.IsLog) rest.Add(e.Text);
                Check(rest.IndexOf("one") >= 0 && rest.IndexOf("one") < rest.IndexOf("two") && !rest.Contains("3"),
                      "one, then two, still queued; got " + string.Join(", ", rest));
                try
                {
                    OlunSdk.WaitForStatus(StatusCode.Fps, 50, "never");
                    Check(false, "a TimeoutException");
                }
                catch (TimeoutException error)
                {
                    Check(error.Message.Contains("Fps (2005)") && error.Message.Contains("\"never\"") &&
                          error.Message.Contains("50 ms"), "a message that names the entry and the wait: " + error.Message);
                }
            }
            using (OlunSdk.Open(queued: false))
            {
                try
                {
                    OlunSdk.WaitForStatus(StatusCode.Fps, 0);
                    Check(false, "an InvalidOperationException without a queue");
                }
                catch (InvalidOperationException)
                {
                }
            }
        });
    }

    // The status rows of tools/code_names/table.txt, their fields trimmed;
    // null when no table was named.
    private static List<string[]> tableRows;

    private static List<string[]> ReadStatusRows(string path)
    {
        return File.ReadAllLines(path)
            .Where(line => line.StartsWith("status "))
            .Select(line => line.Substring("status ".Length).Split('|').Select(f => f.Trim()).ToArray())
            .ToList();
    }

    private static int Main(string[] args)
    {
        if (args.Length != 1 && args.Length != 2)
        {
            Console.Error.WriteLine("usage: OlunPcSdkTest.exe BIN_DIR [CODE_TABLE]");
            return 2;
        }
        if (args.Length == 2) tableRows = ReadStatusRows(args[1]);
        binDirectory = args[0];
        string directory = Path.Combine(Path.GetTempPath(), "olun-emu-cs-" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(directory);
        // Set before the first session: the stand-in libraries read it.
        Environment.SetEnvironmentVariable("OLUN_EMU_DIR", directory);
        try
        {
            WithoutSession();
            ServerComesAndGoes(Path.Combine(args[0], "olun-emulator"), directory);
            using (emulator = new Emulator(Path.Combine(args[0], "olun-emulator"), directory))
            {
                QueuedSession();
                WorkerSession();
                OpenAndClose();
                EventsBelongToTheirSession();
            }
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine("FAIL setup: " + e);
        }
        finally
        {
            try { Directory.Delete(directory, true); } catch (Exception) { }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}

// A queue the worker thread fills and a test takes from, with a time-out.
internal sealed class BlockingQueue<T>
{
    private readonly System.Collections.Concurrent.BlockingCollection<T> items =
        new System.Collections.Concurrent.BlockingCollection<T>();

    public void Add(T item) { items.Add(item); }

    public T Take(Func<T, bool> match)
    {
        T item;
        while (items.TryTake(out item, 10000))
            if (match(item)) return item;
        throw new Exception("nothing matching came within 10 s");
    }
}
