// A status display for the screen: the pipe link's state, the last value of
// every status code and the last few log lines, drawn with IMGUI. Put it on
// the GameObject of an OlunSessionDriver.
using System.Collections.Generic;
using Olun.PcSdk;
using Olun.PcSdk.Unity;
using UnityEngine;

[RequireComponent(typeof(OlunSessionDriver))]
public sealed class OlunStatusDisplay : MonoBehaviour
{
    private const int LinesShown = 8;

    private OlunSessionDriver driver;
    private readonly SortedDictionary<StatusCode, string> lastValues = new SortedDictionary<StatusCode, string>();
    private readonly Queue<string> lastLines = new Queue<string>();
    private string failure;

    private void OnEnable()
    {
        driver = GetComponent<OlunSessionDriver>();
        driver.statusReceived.AddListener(OnStatus);
        driver.logReceived.AddListener(OnLog);
        driver.openFailed.AddListener(OnOpenFailed);
    }

    private void OnDisable()
    {
        driver.statusReceived.RemoveListener(OnStatus);
        driver.logReceived.RemoveListener(OnLog);
        driver.openFailed.RemoveListener(OnOpenFailed);
    }

    private void OnStatus(StatusCode code, string value) { lastValues[code] = value; }

    private void OnLog(string line)
    {
        lastLines.Enqueue(line.TrimEnd('\n'));
        while (lastLines.Count > LinesShown) lastLines.Dequeue();
    }

    private void OnOpenFailed(string message) { failure = message; }

    private void OnGUI()
    {
        GUILayout.BeginArea(new Rect(10, 10, 560, 480), GUI.skin.box);
        GUILayout.Label("Olun PC SDK " + OlunCodes.SdkVersion + ": " +
                        (failure ?? (!driver.IsOpen ? "opening" : driver.Connected ? "pipe link connected" : "pipe link not connected")));
        foreach (KeyValuePair<StatusCode, string> entry in lastValues)
            GUILayout.Label(entry.Key + " (" + OlunCodes.CodeText(entry.Key) + "): " + entry.Value);
        foreach (string line in lastLines) GUILayout.Label(line);
        GUILayout.EndArea();
    }
}
