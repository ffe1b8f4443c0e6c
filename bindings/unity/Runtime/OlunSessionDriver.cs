// The session of a scene: opens it when enabled, without blocking the main
// thread (Olun_Init pauses for 1000 ms, spent on a thread of the driver's
// own), raises its status entries, log lines and the pipe link's state as
// UnityEvents once a frame on the main thread, and releases it when
// disabled, when the application quits and before the editor reloads
// scripts (the package's editor code calls ReleaseAll then, and when play
// mode ends). The library has one session per process: one driver holds it
// at a time.
using System;
using System.Threading;
using UnityEngine;
using UnityEngine.Events;

namespace Olun.PcSdk.Unity
{
    /// <summary>A status entry: its code and the server's value text.</summary>
    [Serializable]
    public sealed class OlunStatusEvent : UnityEvent<StatusCode, string>
    {
    }

    /// <summary>A log line of the library (some end in a line feed), or the
    /// message of a session that did not open.</summary>
    [Serializable]
    public sealed class OlunTextEvent : UnityEvent<string>
    {
    }

    /// <summary>The pipe link's state: true once connected, false when not
    /// (or no longer) connected.</summary>
    [Serializable]
    public sealed class OlunLinkEvent : UnityEvent<bool>
    {
    }

    [AddComponentMenu("Olun/Olun Session Driver")]
    [DisallowMultipleComponent]
    public sealed class OlunSessionDriver : MonoBehaviour
    {
        [Tooltip("Register the log callback: the library's log lines, and with them the pipe link's state.")]
        public bool logLines = true;

        public OlunStatusEvent statusReceived = new OlunStatusEvent();
        public OlunTextEvent logReceived = new OlunTextEvent();
        public OlunLinkEvent linkStateChanged = new OlunLinkEvent();
        [Tooltip("The session did not open: the library is missing, or the pipe link did not start.")]
        public OlunTextEvent openFailed = new OlunTextEvent();

        /// <summary>The session is open (Init has returned).</summary>
        public bool IsOpen
        {
            get { lock (gate) return session != null; }
        }

        /// <summary>The pipe link's state as last raised by linkStateChanged;
        /// false until the first "Connect Ready" of each session.</summary>
        public bool Connected { get; private set; }

        // The driver that holds the library's one session. Static state
        // outlives play mode when the editor enters it without reloading
        // the domain: ResetOnLoad clears it.
        private static OlunSessionDriver owner;

        // Guards the fields below, which the opening thread sets.
        private readonly object gate = new object();
        private Thread opener;
        private OlunSession session;
        private Exception failure;
        private bool wanted;

        [RuntimeInitializeOnLoadMethod(RuntimeInitializeLoadType.SubsystemRegistration)]
        private static void ResetOnLoad()
        {
            owner = null;
            OlunSdk.ReleaseAll();
        }

        /// <summary>Releases the session of every driver now, waiting for
        /// one still opening (up to 5 s), and lets go of everything else
        /// this domain gave the library (OlunSdk.ReleaseAll). For the moments
        /// before the domain goes: the package's editor code calls it before
        /// scripts are reloaded and when play mode ends.</summary>
        public static void ReleaseAll()
        {
            OlunSessionDriver holder = owner;
            if (holder != null) holder.Close(5000);
            owner = null;
            OlunSdk.ReleaseAll();
        }

        private void OnEnable()
        {
            if (owner != null && owner != this)
            {
                Debug.LogWarning("Olun PC SDK: " + owner.name + " holds the session already; " + name +
                                 "'s OlunSessionDriver opens none", this);
                return;
            }
            owner = this;
            OlunSdk.StatusReceived += OnStatus;
            OlunSdk.LogReceived += OnLog;
            Connected = false;
            bool logs = logLines;
            lock (gate)
            {
                wanted = true;
                if (opener != null || session != null) return;
                opener = new Thread(() => OpenOffTheMainThread(logs)) { IsBackground = true, Name = "Olun session open" };
            }
            opener.Start();
        }

        private void OpenOffTheMainThread(bool logs)
        {
            OlunSession opened = null;
            Exception error = null;
            try
            {
                opened = OlunSdk.Open(queued: true, log: logs);
            }
            catch (Exception e)
            {
                error = e;
            }
            bool keep;
            lock (gate)
            {
                opener = null;
                keep = wanted && opened != null;
                if (keep) session = opened;
                else if (wanted) failure = error;
                Monitor.PulseAll(gate);
            }
            // Closed while it opened: the session goes at once.
            if (!keep && opened != null) opened.Dispose();
        }

        private void Update()
        {
            OlunSession open;
            Exception failed;
            lock (gate)
            {
                open = session;
                failed = failure;
                failure = null;
            }
            if (failed != null)
            {
                Debug.LogError(failed.Message, this);
                openFailed.Invoke(failed.Message);
            }
            if (open == null) return;
            // Raises OnStatus and OnLog here, for what the worker queued.
            OlunSdk.Dispatch();
            bool connected = OlunSdk.Connected;
            if (connected == Connected) return;
            Connected = connected;
            linkStateChanged.Invoke(connected);
        }

        private void OnStatus(StatusCode code, string value) { statusReceived.Invoke(code, value); }

        private void OnLog(string line) { logReceived.Invoke(line); }

        private void OnDisable()
        {
            if (owner != this) return;
            Close(0);
            if (Connected)
            {
                Connected = false;
                linkStateChanged.Invoke(false);
            }
        }

        private void OnApplicationQuit() { Close(0); }

        // Releases the session; one still opening is released by its thread
        // when it has opened, or, with `waitMs`, waited for here first.
        private void Close(int waitMs)
        {
            OlunSession open;
            lock (gate)
            {
                wanted = false;
                if (waitMs > 0)
                {
                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    while (opener != null)
                    {
                        long left = waitMs - clock.ElapsedMilliseconds;
                        if (left <= 0) break;
                        Monitor.Wait(gate, (int)left);
                    }
                }
                open = session;
                session = null;
            }
            OlunSdk.StatusReceived -= OnStatus;
            OlunSdk.LogReceived -= OnLog;
            if (owner == this) owner = null;
            if (open != null) open.Dispose();
        }
    }
}
