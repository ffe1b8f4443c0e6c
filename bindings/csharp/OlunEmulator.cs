// The server emulator in an application's own tests (not for shipping: add
// this file to the test project beside OlunPcSdk.cs).
//
//   using (var emu = new OlunEmulator())
//   using (OlunSdk.Open())
//   {
//       MyApp.PressPassthrough();
//       emu.ExpectCommand("EnablePassthrough", true);
//   }
//
// The constructor starts olun-emulator with its endpoints in a fresh private
// folder, points this process's OLUN_EMU_DIR there (the SDK's stand-in
// libraries read it; open sessions only inside), and waits for its ready
// line. Dispose stops it, removes the folder and puts OLUN_EMU_DIR back. The
// Expect methods wait for a line from the cursor on and move the cursor past
// it, so successive expectations match in order.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Text;
using System.Threading;

namespace Olun.PcSdk.Testing
{
    /// <summary>An expected line did not come, or the emulator refused a command.</summary>
    public sealed class OlunEmulatorException : Exception
    {
        public OlunEmulatorException(string message) : base(message) { }
    }

    public sealed class OlunEmulator : IDisposable
    {
        /// <summary>ExpectCommand(name, OlunEmulator.Any): whatever the value.</summary>
        public static readonly object Any = new object();

        private static readonly UTF8Encoding Utf8 = new UTF8Encoding(false);

        private readonly Process process;
        private readonly Thread reader;
        private readonly List<Dictionary<string, object>> lines = new List<Dictionary<string, object>>();
        private readonly string savedDirectory;
        private readonly bool scripted;
        private int cursor;
        private bool ended;

        /// <summary>The endpoint folder (OLUN_EMU_DIR) of this emulator.</summary>
        public readonly string Directory;

        /// <summary>The default wait of the Expect methods and of Command.</summary>
        public int TimeoutMs = 10000;

        /// <param name="args">olun-emulator's options, e.g. "--quiet", "--script", "run.olun".</param>
        /// <param name="executable">its path; by default FindExecutable's.</param>
        public OlunEmulator(string[] args = null, string executable = null)
        {
            args = args ?? new string[0];
            scripted = args.Contains("--script");
            Directory = Path.Combine(Path.GetTempPath(), "olun-emu-" + Guid.NewGuid().ToString("N"));
            System.IO.Directory.CreateDirectory(Directory);
            savedDirectory = Environment.GetEnvironmentVariable("OLUN_EMU_DIR");
            Environment.SetEnvironmentVariable("OLUN_EMU_DIR", Directory);
            try
            {
                var start = new ProcessStartInfo(executable ?? FindExecutable(),
                                                 string.Join(" ", args.Select(Quote)))
                {
                    UseShellExecute = false,
                    RedirectStandardInput = true,
                    RedirectStandardOutput = true,
                };
                start.EnvironmentVariables["OLUN_EMU_DIR"] = Directory;
                process = Process.Start(start);
                reader = new Thread(Read) { IsBackground = true, Name = "olun-emulator output" };
                reader.Start();
                Expect(line => Is(line, "event", "ready"), TimeoutMs, "its ready line");
            }
            catch
            {
                Dispose();
                throw;
            }
        }

        /// <summary>olun-emulator beside the SDK's library that this process loaded (OlunSdk.LibraryPath:
        /// wherever the runtime found it, through a dllmap too), in its folder or in the bin/ folder next to
        /// it (the SDK's installed Linux layout: the library and the bindings in lib/, the emulator in bin/);
        /// else the same beside the program; else on PATH. Loads the SDK's library.</summary>
        public static string FindExecutable()
        {
            bool windows = Path.DirectorySeparatorChar == '\\';
            string name = windows ? "olun-emulator.exe" : "olun-emulator";
            var libraries = new List<string>();
            string unloadable = null;
            try
            {
                string loaded = OlunSdk.LibraryPath;
                if (loaded != null) libraries.Add(Path.GetDirectoryName(loaded));
            }
            catch (OlunLibraryNotFoundException error)
            {
                unloadable = error.Message;
            }
            libraries.Add(AppDomain.CurrentDomain.BaseDirectory);
            var searched = new List<string>();
            foreach (string library in libraries)
            {
                string full = Path.GetFullPath(library);
                if (full.Length > 1) full = full.TrimEnd(Path.DirectorySeparatorChar);
                string beside = Path.Combine(Path.GetDirectoryName(full) ?? full, "bin");
                foreach (string folder in new[] { full, beside })
                {
                    string path = Path.Combine(folder, name);
                    if (File.Exists(path)) return path;
                    if (!searched.Contains(folder)) searched.Add(folder);
                }
            }
            foreach (string folder in SearchPath("PATH"))
            {
                string path = Path.Combine(folder, name);
                if (File.Exists(path)) return path;
            }
            throw new FileNotFoundException(name + " not found in " + string.Join(", ", searched) +
                                            " nor on PATH; pass executable" +
                                            (unloadable == null ? "" : ". " + unloadable));
        }

        private static IEnumerable<string> SearchPath(string variable)
        {
            return (Environment.GetEnvironmentVariable(variable) ?? "").Split(Path.PathSeparator).Where(f => f.Length > 0);
        }

        private static string Quote(string arg)
        {
            return arg.Length > 0 && arg.IndexOfAny(new[] { ' ', '"', '\t' }) < 0
                ? arg : "\"" + arg.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        }

        private void Read()
        {
            // Bytes, not the runtime's idea of the console's encoding: the
            // emulator writes UTF-8.
            var input = new StreamReader(process.StandardOutput.BaseStream, Utf8);
            for (string text; (text = input.ReadLine()) != null;)
            {
                Dictionary<string, object> line;
                try { line = Json.Parse(text); }
                catch (FormatException) { line = new Dictionary<string, object> { { "text", text } }; }
                lock (lines)
                {
                    lines.Add(line);
                    Monitor.PulseAll(lines);
                }
            }
            lock (lines)
            {
                ended = true;
                Monitor.PulseAll(lines);
            }
        }

        /// <summary>Every line the emulator printed so far, parsed.</summary>
        public List<Dictionary<string, object>> Lines
        {
            get { lock (lines) return new List<Dictionary<string, object>>(lines); }
        }

        /// <summary>Moves the cursor past every line so far.</summary>
        public void Mark()
        {
            lock (lines) cursor = lines.Count;
        }

        private static bool Is(Dictionary<string, object> line, string key, object value)
        {
            object found;
            return line.TryGetValue(key, out found) && Equals(found, value);
        }

        /// <summary>The first line from the cursor on that `match` accepts; throws
        /// OlunEmulatorException, listing what came, when none does within the time-out.</summary>
        public Dictionary<string, object> Expect(Func<Dictionary<string, object>, bool> match, int timeoutMs = -1,
                                                 string what = null)
        {
            var deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs < 0 ? TimeoutMs : timeoutMs);
            lock (lines)
            {
                for (int next = cursor;;)
                {
                    for (; next < lines.Count; next++)
                    {
                        if (!match(lines[next])) continue;
                        cursor = next + 1;
                        return lines[next];
                    }
                    var left = deadline - DateTime.UtcNow;
                    if (ended || left <= TimeSpan.Zero)
                        throw new OlunEmulatorException(
                            "the emulator never printed " + (what ?? "the line expected") + "; from the cursor on it printed:\n  " +
                            string.Join("\n  ", lines.Skip(cursor).Select(Json.Show)));
                    Monitor.Wait(lines, left);
                }
            }
        }

        /// <summary>What the application sent, by name: a command on the status channel
        /// ("EnablePassthrough") or a variable set on the pipe ("SET_O2T_PARAMETER_HMD"),
        /// with `value` (bool, long or string; Any for whatever).</summary>
        public Dictionary<string, object> ExpectCommand(string name, object value, int timeoutMs = -1)
        {
            if (value is int) value = (long)(int)value;
            return Expect(line => (Is(line, "op", "command") || Is(line, "op", "set")) && Is(line, "name", name) &&
                                  (value == Any || Is(line, "value", value)),
                          timeoutMs, "the application's " + name + (value == Any ? "" : " = " + value));
        }

        public Dictionary<string, object> ExpectCommand(string name) { return ExpectCommand(name, Any); }

        /// <summary>A client of "status" or "pipe" was greeted.</summary>
        public Dictionary<string, object> ExpectConnected(string channel, int timeoutMs = -1)
        {
            return Expect(line => Is(line, "channel", channel) && Is(line, "event", "connected"), timeoutMs,
                          "a connected " + channel + " client");
        }

        /// <summary>One line of the emulator's command language, not waited for.</summary>
        public void Send(string line)
        {
            if (line.IndexOfAny(new[] { '\n', '\r' }) >= 0)
                throw new ArgumentException("one command at a time, without line ends (escape texts with Status and Var)");
            var bytes = Utf8.GetBytes(line + "\n");
            process.StandardInput.BaseStream.Write(bytes, 0, bytes.Length);
            process.StandardInput.BaseStream.Flush();
        }

        /// <summary>Sends a command and waits for its ack; throws for its error line.
        /// Does not move the cursor.</summary>
        public void Command(string line)
        {
            int from;
            lock (lines) from = lines.Count;
            Send(line);
            string shown = line.TrimEnd(' ', '\r');
            var deadline = DateTime.UtcNow.AddMilliseconds(TimeoutMs);
            lock (lines)
            {
                for (;;)
                {
                    for (; from < lines.Count; from++)
                    {
                        if (!Is(lines[from], "command", shown)) continue;
                        if (Is(lines[from], "event", "ack")) return;
                        if (Is(lines[from], "event", "error"))
                            throw new OlunEmulatorException("the emulator refused " + line + ": " + lines[from]["reason"]);
                    }
                    var left = deadline - DateTime.UtcNow;
                    if (ended || left <= TimeSpan.Zero) throw new OlunEmulatorException("the emulator did not answer " + line);
                    Monitor.Wait(lines, left);
                }
            }
        }

        /// <summary>A status entry under the server's name ("FPS", "HMD Name"), any text.</summary>
        public void Status(string name, string value) { Command("status " + Escape(name, true) + "=" + Escape(value, false)); }

        /// <summary>A text variable ("Battery", "GET_O2T_PARAMETER_HMD_RES") to every pipe client.</summary>
        public void Var(string name, string value) { Command("var " + Escape(name, true) + "=" + Escape(value, false)); }

        /// <summary>A name or value in the script language's escaped form (docs/emulator.md).</summary>
        public static string Escape(string text, bool isName)
        {
            var out_ = new StringBuilder();
            for (int i = 0; i < text.Length; i++)
            {
                char c = text[i];
                bool edge = (isName && i == 0) || i == text.Length - 1;
                if (c == '\\') out_.Append("\\\\");
                else if (c == '=' && isName) out_.Append("\\=");
                else if (c == '\n') out_.Append("\\n");
                else if (c == '\r') out_.Append("\\r");
                else if (c == '\t') out_.Append("\\t");
                else if (c < 0x20 || c > 0x7E || (c == ' ' && edge)) out_.Append("\\u").Append(((int)c).ToString("x4"));
                else out_.Append(c);
            }
            return out_.ToString();
        }

        public void Dispose()
        {
            if (process != null)
            {
                try
                {
                    if (scripted)
                        process.Kill();  // it reads its script, not its input
                    else
                        Send("quit");
                    process.StandardInput.Close();
                }
                catch (Exception) { }
                if (!process.WaitForExit(TimeoutMs))
                {
                    try { process.Kill(); } catch (Exception) { }
                    process.WaitForExit();
                }
                if (reader != null) reader.Join(TimeoutMs);
                process.Dispose();
            }
            Environment.SetEnvironmentVariable("OLUN_EMU_DIR", savedDirectory);
            try { System.IO.Directory.Delete(Directory, true); } catch (Exception) { }
        }

        // The emulator's lines are flat objects of strings, numbers and Booleans.
        private static class Json
        {
            public static Dictionary<string, object> Parse(string text)
            {
                int i = 0;
                var result = new Dictionary<string, object>();
                Skip(text, ref i);
                Expect(text, ref i, '{');
                Skip(text, ref i);
                if (Peek(text, i) == '}') return result;
                for (;;)
                {
                    Skip(text, ref i);
                    string key = ParseString(text, ref i);
                    Skip(text, ref i);
                    Expect(text, ref i, ':');
                    Skip(text, ref i);
                    result[key] = ParseValue(text, ref i);
                    Skip(text, ref i);
                    if (Peek(text, i) == ',') { i++; continue; }
                    Expect(text, ref i, '}');
                    return result;
                }
            }

            private static char Peek(string s, int i) { return i < s.Length ? s[i] : '\0'; }

            private static void Skip(string s, ref int i)
            {
                while (i < s.Length && char.IsWhiteSpace(s[i])) i++;
            }

            private static void Expect(string s, ref int i, char c)
            {
                if (Peek(s, i) != c) throw new FormatException("expected " + c);
                i++;
            }

            private static object ParseValue(string s, ref int i)
            {
                char c = Peek(s, i);
                if (c == '"') return ParseString(s, ref i);
                if (string.CompareOrdinal(s, i, "true", 0, 4) == 0) { i += 4; return true; }
                if (string.CompareOrdinal(s, i, "false", 0, 5) == 0) { i += 5; return false; }
                int start = i;
                while (i < s.Length && (s[i] == '-' || char.IsDigit(s[i]))) i++;
                long number;
                if (!long.TryParse(s.Substring(start, i - start), NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture,
                                   out number))
                    throw new FormatException("not a value");
                return number;
            }

            private static string ParseString(string s, ref int i)
            {
                Expect(s, ref i, '"');
                var out_ = new StringBuilder();
                for (;;)
                {
                    if (i >= s.Length) throw new FormatException("unterminated string");
                    char c = s[i++];
                    if (c == '"') return out_.ToString();
                    if (c != '\\') { out_.Append(c); continue; }
                    char e = Peek(s, i++);
                    switch (e)
                    {
                    case 'n': out_.Append('\n'); break;
                    case 'r': out_.Append('\r'); break;
                    case 't': out_.Append('\t'); break;
                    case 'b': out_.Append('\b'); break;
                    case 'f': out_.Append('\f'); break;
                    case 'u':
                        if (i + 4 > s.Length) throw new FormatException("short \\u escape");
                        out_.Append((char)int.Parse(s.Substring(i, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                        i += 4;
                        break;
                    default: out_.Append(e); break;
                    }
                }
            }

            public static string Show(Dictionary<string, object> line)
            {
                return "{" + string.Join(", ", line.Select(kv => kv.Key + ": " + kv.Value)) + "}";
            }
        }
    }
}
