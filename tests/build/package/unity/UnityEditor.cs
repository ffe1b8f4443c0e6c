// Compile-only declarations of the few UnityEditor types that the Unity
// package's editor code uses (see UnityEngine.cs beside this file).
using System;

namespace UnityEditor
{
    [AttributeUsage(AttributeTargets.Class)]
    public sealed class InitializeOnLoadAttribute : Attribute
    {
    }

    public static class AssemblyReloadEvents
    {
        public delegate void AssemblyReloadCallback();

        public static event AssemblyReloadCallback beforeAssemblyReload
        {
            add { }
            remove { }
        }
    }

    public enum PlayModeStateChange
    {
        EnteredEditMode,
        ExitingEditMode,
        EnteredPlayMode,
        ExitingPlayMode,
    }

    public static class EditorApplication
    {
        public delegate void CallbackFunction();

        public static CallbackFunction delayCall;

        public static event Action<PlayModeStateChange> playModeStateChanged
        {
            add { }
            remove { }
        }
    }

    public class AssetImporter : UnityEngine.Object
    {
        public string assetPath { get { return null; } }
    }

    public sealed class PluginImporter : AssetImporter
    {
        public static PluginImporter[] GetAllImporters() { return new PluginImporter[0]; }
        public bool GetCompatibleWithEditor() { return false; }
    }
}
