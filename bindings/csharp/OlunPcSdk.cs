// Olun PC SDK for C#: one file for .NET and Unity (Mono and IL2CPP).
//
// Add this file to the project and put the SDK's library where the runtime
// finds native plug-ins: Olun_PC_SDK.dll next to the program (Unity:
// Assets/Plugins/x86_64), with the pipe-variable client library beside it.
// On Linux, Mono finds libOlun_PC_SDK.so in the program's folder too; for a
// library elsewhere, a dllmap in the program's .config file names its path
// (OlunPcSdk.dll.config beside this file shows how).
//
// Threads. The library calls back on its own worker thread, one call at a
// time. With `queued` (the default of OlunSdk.Open) that thread only queues
// status entries and log lines, and OlunSdk.Dispatch() raises StatusReceived
// and LogReceived on the thread that calls it: call it once a frame from
// Unity's main thread. Without `queued` the events are raised on the worker
// thread itself; keep the handlers short. A handler may dispose its session
// and open another (Open's 1000 ms are then spent on the worker); Open,
// Init, Release and Dispose go one at a time, a second waiting for the
// first.
//
// Lifetime. The two delegates handed to the library live in static fields,
// so the garbage collector never frees one that the library may still call.
// Release (or dispose the session) before the program ends and, in the
// Unity editor, before scripts are reloaded.
using System;
using System.Collections.Concurrent;
using System.Runtime.InteropServices;
using System.Threading;

#if !UNITY_5_3_OR_NEWER
namespace AOT
{
    // Unity's ahead-of-time compiler looks for this attribute by name on the
    // static methods handed to native code; outside Unity it does nothing.
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType) { DelegateType = delegateType; }
        public Type DelegateType { get; private set; }
    }
}
#endif

namespace Olun.PcSdk
{
    /// <summary>Status codes of the status entries. Not contiguous.</summary>
    public enum StatusCode
    {
        StreamingGraphicInfo = 2001,
        HmdReady = 2003,
        HmdName = 2004,
        /// <summary>Numeric: readable with OlunSdk.GetStatusValue.</summary>
        Fps = 2005,
        /// <summary>Numeric.</summary>
        ConnectType = 2006,
        ServerVersion = 2007,
        Battery = 2102,
        /// <summary>Numeric.</summary>
        ServerState = 2105,
        SetParameterHmdResult = 3001,
        SetParameterRightControllerResult = 3002,
        SetParameterLeftControllerResult = 3003,
        GetParameterHmdResult = 3011,
        GetParameterRightControllerResult = 3012,
        GetParameterLeftControllerResult = 3013,
    }

    /// <summary>Device types of SetParameters and GetParameters.</summary>
    public enum DeviceType
    {
        Hmd = 0,
        RightController = 1,
        LeftController = 2,
    }

    /// <summary>A status entry (code and value text) or a log line.</summary>
    public struct OlunEvent
    {
        public readonly bool IsLog;
        /// <summary>The status code; 0 for a log line.</summary>
        public readonly StatusCode Code;
        /// <summary>The status value text, unchanged, or the log line.</summary>
        public readonly string Text;

        public OlunEvent(bool isLog, StatusCode code, string text)
        {
            IsLog = isLog;
            Code = code;
            Text = text;
        }

        public override string ToString() { return IsLog ? "log " + Text : (int)Code + " " + Text; }
    }

    /// <summary>The thirteen exports as the library declares them. Texts are
    /// 16-bit (UTF-16) on every platform; the platform's standard calling
    /// convention (Winapi: __stdcall on Windows, the C convention elsewhere;
    /// the same on 64-bit Windows).</summary>
    public static class OlunNative
    {
        public const string Library = "Olun_PC_SDK";
        private const CallingConvention Convention = CallingConvention.Winapi;

        [UnmanagedFunctionPointer(Convention)]
        public delegate void StatusCallback(IntPtr code, IntPtr value);

        [UnmanagedFunctionPointer(Convention)]
        public delegate void LogCallback(IntPtr line);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_Version();

        /// <summary>A text owned by the library: read it with
        /// Marshal.PtrToStringUni, never free it.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern IntPtr Olun_SDKVersion();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_Init();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_Release();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern void Olun_SetCallbackFunction(StatusCallback status, IntPtr ignored, LogCallback log);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_EnableAntiRecoilMode();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_DisableAntiRecoilMode();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_EnablePassthrough();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_DisablePassthrough();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true, CharSet = CharSet.Unicode)]
        public static extern int Olun_QuorSetParameters(int deviceType, [MarshalAs(UnmanagedType.LPWStr)] string parameters);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true, CharSet = CharSet.Unicode)]
        public static extern int Olun_QuorGetParameters(int deviceType, [MarshalAs(UnmanagedType.LPWStr)] string parameters);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int Olun_TriggerEyeCalibration();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true, CharSet = CharSet.Unicode)]
        public static extern int Olun_GetStatusValueInt([MarshalAs(UnmanagedType.LPWStr)] string code, out int value);
    }

#if !UNITY_5_3_OR_NEWER
    // Mono, when it runs a program, waits at exit for every thread that ever
    // ran managed code, background threads too, and the library's worker
    // ends only when the library is unloaded, after the runtime: the process
    // would never end. Once the worker has called in, the program's exit
    // ends the process through the C library instead, with the exit code
    // the program set, after the earlier ProcessExit handlers.
    internal static class MonoExit
    {
        private static int hooked;

        [DllImport("libc", EntryPoint = "exit", CallingConvention = CallingConvention.Cdecl)]
        private static extern void CExit(int code);

        public static void HookOnce()
        {
            if (Interlocked.Exchange(ref hooked, 1) != 0) return;
            if (Type.GetType("Mono.Runtime") == null || Environment.OSVersion.Platform != PlatformID.Unix) return;
            AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
            {
                try
                {
                    Console.Out.Flush();
                    Console.Error.Flush();
                }
                catch (Exception)
                {
                }
                CExit(Environment.ExitCode);
            };
        }
    }
#endif

    /// <summary>Olun_Init returned -2: the pipe link did not start.</summary>
    public sealed class OlunInitException : Exception
    {
        public readonly int Result;

        public OlunInitException(int result)
            : base("Olun_Init returned " + result + ": the pipe link did not start (is the pipe-variable client library next to the SDK?)")
        {
            Result = result;
        }
    }

    /// <summary>The SDK's library could not be loaded. The message names the
    /// file and the folders searched; print it, there is nothing more in the
    /// stack trace.</summary>
    public sealed class OlunLibraryNotFoundException : DllNotFoundException
    {
        public OlunLibraryNotFoundException(string message, Exception inner) : base(message, inner) { }
    }

    /// <summary>An open session; Dispose calls Olun_Release.</summary>
    public sealed class OlunSession : IDisposable
    {
        private bool disposed;

        /// <summary>What Olun_Init returned: 0, or -2 when the pipe link did
        /// not start (the anti-recoil and passthrough commands still work).</summary>
        public readonly int InitResult;

        internal OlunSession(int initResult) { InitResult = initResult; }

        /// <summary>OlunSdk.Connected: the pipe link has a server.</summary>
        public bool Connected { get { return OlunSdk.Connected; } }

        /// <summary>OlunSdk.WaitConnected.</summary>
        public bool WaitConnected(int timeoutMs) { return OlunSdk.WaitConnected(timeoutMs); }

        /// <summary>Olun_Release, once. Also from a handler. A Dispose on
        /// another thread at the same time waits for this one.</summary>
        public void Dispose()
        {
            lock (OlunSdk.SessionLock)
            {
                if (disposed) return;
                disposed = true;
                OlunSdk.Release();
            }
        }
    }

    /// <summary>The SDK for C#. The library is one per process, and so is
    /// this class.</summary>
    public static class OlunSdk
    {
        /// <summary>Status entries: code and the server's value text.</summary>
        public static event Action<StatusCode, string> StatusReceived;

        /// <summary>Log lines of the library; some end in a line feed.</summary>
        public static event Action<string> LogReceived;

        /// <summary>An exception thrown by a StatusReceived or LogReceived
        /// handler on the worker thread. It goes nowhere else: an exception
        /// must not return into the library. Without a handler it is written
        /// to the standard error stream.</summary>
        public static event Action<Exception> CallbackFailed;

        // Held for the life of the program: the library calls them on its
        // worker thread at any time after registration.
        private static readonly OlunNative.StatusCallback StatusThunk = OnStatus;
        private static readonly OlunNative.LogCallback LogThunk = OnLog;

        private static readonly BlockingCollection<OlunEvent> Pending =
            new BlockingCollection<OlunEvent>(new ConcurrentQueue<OlunEvent>());
        private static volatile bool queued;

        /// <summary>True: the worker queues events for Dispatch(). False:
        /// the events are raised on the worker thread.</summary>
        public static bool Queued
        {
            get { return queued; }
            set { queued = value; }
        }

        public static int Version { get { EnsureLoaded(); return OlunNative.Olun_Version(); } }

        public static string SdkVersion
        {
            get { EnsureLoaded(); return Marshal.PtrToStringUni(OlunNative.Olun_SDKVersion()) ?? ""; }
        }

        private static volatile bool loaded;

        // Olun_Init and Olun_Release must not overlap. Neither waits for the
        // worker, so a handler that opens or closes waits here at most for
        // one of them to finish.
        internal static readonly object SessionLock = new object();

        // The runtime loads the library at the first call into it and, when it
        // cannot, says little: turn that into one message that tells the user
        // where to put the file. Called by the members a program uses first.
        private static void EnsureLoaded()
        {
            if (loaded) return;
            try
            {
                OlunNative.Olun_Version();
                loaded = true;
            }
            catch (DllNotFoundException error)
            {
                throw new OlunLibraryNotFoundException(NotFoundMessage(), error);
            }
            catch (EntryPointNotFoundException error)
            {
                throw new OlunLibraryNotFoundException(NotFoundMessage(), error);
            }
        }

        private static string NotFoundMessage()
        {
            string folder = AppDomain.CurrentDomain.BaseDirectory;
            string config = AppDomain.CurrentDomain.SetupInformation.ConfigurationFile;
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            {
                return "Olun PC SDK: Olun_PC_SDK.dll could not be loaded. Searched the program's folder " + folder +
                       ", the Windows system folders and the folders of PATH. Put Olun_PC_SDK.dll there, with " +
                       "TambServerManageAPI.dll and MekraPipeVarClient64U_MT.dll beside it.";
            }
            return "Olun PC SDK: libOlun_PC_SDK.so could not be loaded. Searched the program's folder " + folder +
                   ", the folders of LD_LIBRARY_PATH and of the system's loader (ldconfig), and the dllmap entries of " +
                   config + ". Put libOlun_PC_SDK.so there, with libTambServerManageAPI.so and " +
                   "MekraPipeVarClient64U_MT.so beside it, or map \"Olun_PC_SDK\" to its full path in that file " +
                   "(see OlunPcSdk.dll.config).";
        }

        /// <summary>Olun_SetCallbackFunction with this class's callbacks; with
        /// `log` false the library makes no log lines. Olun_Release forgets
        /// the callbacks: register again before the next Init.</summary>
        public static void RegisterCallbacks(bool log = true)
        {
            EnsureLoaded();
            OlunNative.Olun_SetCallbackFunction(StatusThunk, IntPtr.Zero, log ? LogThunk : null);
        }

        /// <summary>Olun_SetCallbackFunction(NULL, NULL, NULL): no more
        /// events, and no numeric values recorded.</summary>
        public static void UnregisterCallbacks()
        {
            OlunNative.Olun_SetCallbackFunction(null, IntPtr.Zero, null);
        }

        /// <summary>Olun_Init: 0, or -2 when the pipe link did not start.
        /// Takes 1000 ms; from a handler on the worker thread, which raises
        /// nothing meanwhile. 0 does not mean that a server answers: see
        /// Connected and WaitConnected.</summary>
        public static int Init()
        {
            EnsureLoaded();
            lock (SessionLock)
            {
                OpenLink();
                int result = OlunNative.Olun_Init();
                if (result != 0) EndLink();
                return result;
            }
        }

        /// <summary>Olun_Release: ends the session, forgets the callbacks.
        /// Also from a handler: the entries and lines still queued in the
        /// library are then dropped.</summary>
        public static int Release()
        {
            lock (SessionLock)
            {
                EndLink();
                return OlunNative.Olun_Release();
            }
        }

        /// <summary>Registers the callbacks and calls Init. With
        /// `throwOnFailure`, a result of -2 releases again and throws
        /// OlunInitException.</summary>
        public static OlunSession Open(bool queued = true, bool log = true, bool throwOnFailure = true)
        {
            // One step: a Release from a handler must not fall between the
            // registration and Init.
            lock (SessionLock)
            {
                Queued = queued;
                RegisterCallbacks(log);
                int result = Init();
                if (result != 0 && throwOnFailure)
                {
                    Release();
                    throw new OlunInitException(result);
                }
                return new OlunSession(result);
            }
        }

        public static bool EnableAntiRecoilMode() { return OlunNative.Olun_EnableAntiRecoilMode() == 1; }
        public static bool DisableAntiRecoilMode() { return OlunNative.Olun_DisableAntiRecoilMode() == 1; }
        public static bool EnablePassthrough() { return OlunNative.Olun_EnablePassthrough() == 1; }
        public static bool DisablePassthrough() { return OlunNative.Olun_DisablePassthrough() == 1; }

        /// <summary>Olun_QuorSetParameters: `parameters` passed on unchanged
        /// (null: false, nothing sent); the answer comes later as a
        /// SetParameter*Result status. Another device value: false and a log
        /// line.</summary>
        public static bool SetParameters(DeviceType device, string parameters)
        {
            return OlunNative.Olun_QuorSetParameters((int)device, parameters) == 1;
        }

        /// <summary>Olun_QuorGetParameters: asks; the answer comes later as a
        /// GetParameter*Result status.</summary>
        public static bool GetParameters(DeviceType device, string parameters)
        {
            return OlunNative.Olun_QuorGetParameters((int)device, parameters) == 1;
        }

        public static bool TriggerEyeCalibration() { return OlunNative.Olun_TriggerEyeCalibration() == 1; }

        /// <summary>The last value of a numeric status (Fps, ConnectType,
        /// ServerState), or null when none was recorded. Any thread.</summary>
        public static int? GetStatusValue(StatusCode code)
        {
            return GetStatusValue(((int)code).ToString("D4"));
        }

        /// <summary>As above, for a code text such as "2005".</summary>
        public static int? GetStatusValue(string code)
        {
            int value;
            return OlunNative.Olun_GetStatusValueInt(code, out value) == 1 ? value : (int?)null;
        }

        /// <summary>Raises the events for every queued entry on the calling
        /// thread; returns how many. Waits up to `timeoutMs` for the first
        /// when none is queued (0: no wait, -1: no limit). An exception from
        /// a handler propagates; later entries stay queued.</summary>
        public static int Dispatch(int timeoutMs = 0)
        {
            OlunEvent e;
            if (!Pending.TryTake(out e, timeoutMs)) return 0;
            int count = 0;
            do
            {
                count++;
                Deliver(e);
            } while (Pending.TryTake(out e));
            return count;
        }

        /// <summary>Takes one queued entry without raising events; false when
        /// none comes within `timeoutMs`.</summary>
        public static bool TryTake(out OlunEvent e, int timeoutMs = 0)
        {
            return Pending.TryTake(out e, timeoutMs);
        }

        private static void Deliver(OlunEvent e)
        {
            if (e.IsLog)
            {
                var handler = LogReceived;
                if (handler != null) handler(e.Text);
            }
            else
            {
                var handler = StatusReceived;
                if (handler != null) handler(e.Code, e.Text);
            }
        }

        // The worker thread becomes a managed thread when it first calls in;
        // it must not keep the runtime from ending.
        [ThreadStatic] private static bool workerMarked;

        private static void MarkWorker()
        {
            workerMarked = true;
            Thread.CurrentThread.IsBackground = true;
#if !UNITY_5_3_OR_NEWER
            MonoExit.HookOnce();
#endif
        }

        private static void Accept(OlunEvent e)
        {
            if (!workerMarked) MarkWorker();
            if (queued) Pending.Add(e);
            else Deliver(e);
        }

        // Worker thread. Nothing may be thrown back into the library.
        [AOT.MonoPInvokeCallback(typeof(OlunNative.StatusCallback))]
        private static void OnStatus(IntPtr code, IntPtr value)
        {
            try
            {
                string text = Marshal.PtrToStringUni(code);
                int number;
                if (text == null || text.Length != 4 || !int.TryParse(text, System.Globalization.NumberStyles.None,
                        System.Globalization.CultureInfo.InvariantCulture, out number))
                    return;
                Accept(new OlunEvent(false, (StatusCode)number, Marshal.PtrToStringUni(value) ?? ""));
            }
            catch (Exception error)
            {
                Report(error);
            }
        }

        // Worker thread. Nothing may be thrown back into the library.
        [AOT.MonoPInvokeCallback(typeof(OlunNative.LogCallback))]
        private static void OnLog(IntPtr line)
        {
            try
            {
                string text = Marshal.PtrToStringUni(line) ?? "";
                ObserveLink(text);
                Accept(new OlunEvent(true, 0, text));
            }
            catch (Exception error)
            {
                Report(error);
            }
        }

        #region Connection of the pipe link
        // Olun_Init's 0 says only that the pipe client started. Whether a
        // server answers shows in the link's own log lines, which come only
        // while a log callback is registered (RegisterCallbacks with `log`
        // true, as Open does by default). The status viewer reports no
        // connection of its own: its first status entry shows its server.

        /// <summary>The pipe link's line when it connects.</summary>
        public const string ConnectReadyLine = "[TambPipeClient] Connect Ready \n";

        /// <summary>The pipe link's line when it is not (or no longer) connected.</summary>
        public const string NotConnectLine = "[TambPipeClient] Not Connect \n";

        private static readonly object LinkLock = new object();
        private static bool linkOpen;
        private static bool linkConnected;

        /// <summary>True while the pipe link is connected to a server: after
        /// its "Connect Ready" line, until its "Not Connect" line or Release.
        /// Any thread.</summary>
        public static bool Connected
        {
            get { lock (LinkLock) return linkConnected; }
        }

        /// <summary>Waits up to `timeoutMs` (-1: no limit) for the pipe link
        /// to connect; returns Connected. False at once without a session or
        /// when the pipe link did not start. Not from a handler raised on the
        /// worker thread: the line it waits for comes through that thread.</summary>
        public static bool WaitConnected(int timeoutMs)
        {
            var clock = System.Diagnostics.Stopwatch.StartNew();
            lock (LinkLock)
            {
                while (linkOpen && !linkConnected)
                {
                    if (timeoutMs < 0)
                    {
                        Monitor.Wait(LinkLock);
                        continue;
                    }
                    long left = timeoutMs - clock.ElapsedMilliseconds;
                    if (left <= 0) break;
                    Monitor.Wait(LinkLock, (int)left);
                }
                return linkConnected;
            }
        }

        private static void OpenLink()
        {
            lock (LinkLock)
            {
                linkOpen = true;
                linkConnected = false;
                Monitor.PulseAll(LinkLock);
            }
        }

        // Before Olun_Release: a line of this session still on its way must
        // not mark a closed session connected.
        private static void EndLink()
        {
            lock (LinkLock)
            {
                linkOpen = false;
                linkConnected = false;
                Monitor.PulseAll(LinkLock);
            }
        }

        // Worker thread.
        private static void ObserveLink(string line)
        {
            if (line != ConnectReadyLine && line != NotConnectLine) return;
            lock (LinkLock)
            {
                if (!linkOpen) return;
                linkConnected = line == ConnectReadyLine;
                Monitor.PulseAll(LinkLock);
            }
        }
        #endregion

        private static void Report(Exception error)
        {
            try
            {
                var handler = CallbackFailed;
                if (handler != null) handler(error);
                else Console.Error.WriteLine("Olun PC SDK: exception in a callback, ignored: " + error);
            }
            catch
            {
            }
        }
    }
}
