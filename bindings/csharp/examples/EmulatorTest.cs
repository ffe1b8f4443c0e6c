// An application's own test, with the emulator as its server: the code under
// test (here two small methods) sends through the SDK, the test checks what
// the emulator received and what came back.
//   mcs -out:EmulatorTest.exe OlunPcSdk.cs OlunEmulator.cs EmulatorTest.cs
//   mono EmulatorTest.exe      (olun-emulator beside the SDK's library, or on PATH)
using System;
using Olun.PcSdk;
using Olun.PcSdk.Testing;

internal static class EmulatorTest
{
    // The application's code under test.
    private static bool OnPassthroughButton() { return OlunSdk.EnablePassthrough(); }
    private static bool AskHmd() { return OlunSdk.GetParameters(DeviceType.Hmd, "brightness"); }

    private static int Main()
    {
        using (var emu = new OlunEmulator(new[] { "--no-periodic" }))
        using (var session = OlunSdk.Open())
        {
            // The server is there on both channels.
            session.WaitForStatus(StatusCode.HmdReady);
            if (!OlunSdk.WaitConnected(10000)) throw new Exception("the pipe did not connect");

            if (!OnPassthroughButton()) throw new Exception("passthrough not sent");
            emu.ExpectCommand("EnablePassthrough", true);

            emu.Status("HMD Name", "Rig 7");
            session.WaitForStatus(StatusCode.HmdName, 10000, "Rig 7");

            if (!AskHmd()) throw new Exception("parameter request not sent");
            emu.ExpectCommand("GET_O2T_PARAMETER_HMD", "brightness");
            // The emulator answers from what was set: nothing yet.
            session.WaitForStatus(StatusCode.GetParameterHmdResult, 10000, "brightness=");
            // An answer of the test's own choosing.
            emu.Var("GET_O2T_PARAMETER_HMD_RES", "brightness=80");
            session.WaitForStatus(StatusCode.GetParameterHmdResult, 10000, "brightness=80");
        }
        Console.WriteLine("EmulatorTest passed");
        return 0;
    }
}
