// The editor's side of the session's lifetime. Before the editor reloads
// scripts, the session and the callbacks go (the library's worker must not
// run in the domain that unloads, nor call into it afterwards); when play
// mode ends, the session goes with it, also when the editor keeps the domain
// (play mode entered without a domain reload). And once the scripts have
// loaded, a warning when the vendor's two libraries are not beside the SDK's
// plug-in: the SDK loads them only from its own folder.
using System.Collections.Generic;
using System.IO;
using System.Linq;
using UnityEditor;
using UnityEngine;

namespace Olun.PcSdk.Unity.Editor
{
    [InitializeOnLoad]
    internal static class OlunEditorHooks
    {
        static OlunEditorHooks()
        {
            AssemblyReloadEvents.beforeAssemblyReload += OlunSessionDriver.ReleaseAll;
            EditorApplication.playModeStateChanged += OnPlayModeStateChanged;
            EditorApplication.delayCall += WarnWhenLibrariesAreMissing;
        }

        private static void OnPlayModeStateChanged(PlayModeStateChange change)
        {
            if (change == PlayModeStateChange.ExitingPlayMode) OlunSessionDriver.ReleaseAll();
        }

        // The SDK's plug-in of this editor and the two libraries it needs
        // beside it.
        private static bool EditorLibraries(out string sdk, out string[] beside)
        {
            if (Application.platform == RuntimePlatform.WindowsEditor)
            {
                sdk = "Olun_PC_SDK.dll";
                beside = new[] { "TambServerManageAPI.dll", "MekraPipeVarClient64U_MT.dll" };
                return true;
            }
            if (Application.platform == RuntimePlatform.LinuxEditor)
            {
                sdk = "libOlun_PC_SDK.so";
                beside = new[] { "libTambServerManageAPI.so", "MekraPipeVarClient64U_MT.so" };
                return true;
            }
            sdk = null;
            beside = null;
            return false;
        }

        internal static void WarnWhenLibrariesAreMissing()
        {
            string sdk;
            string[] beside;
            if (!EditorLibraries(out sdk, out beside)) return;
            foreach (PluginImporter plugin in PluginImporter.GetAllImporters())
            {
                if (Path.GetFileName(plugin.assetPath) != sdk || !plugin.GetCompatibleWithEditor()) continue;
                // The file's own folder, also inside a package (the editor
                // resolves Packages/ paths).
                string folder = Path.GetDirectoryName(Path.GetFullPath(plugin.assetPath));
                List<string> missing = beside.Where(name => !File.Exists(Path.Combine(folder, name))).ToList();
                if (missing.Count == 0) continue;
                Debug.LogWarning("Olun PC SDK: " + string.Join(" and ", missing.ToArray()) + " missing beside " +
                                 plugin.assetPath + " (" + folder + "). The SDK loads the vendor's two libraries only " +
                                 "from its own folder: without them it reaches no server (on Linux it does not " +
                                 "even load). Put the " +
                                 "vendor's libraries there, or, to work with olun-emulator, the stand-ins of the " +
                                 "SDK's emulator package, imported for the Editor only (the package's README says how).");
            }
        }
    }
}
