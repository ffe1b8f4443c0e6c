# The Unity package's checks of scripts/test-package, which sources this
# file after its helpers (its usage says what is checked).
# shellcheck shell=bash
test_unity_package() {
  local tarball=$packages/com.olun.pc-sdk-$version.tgz unity=$work/unity
  local stubs=$source_dir/tests/build/package/unity
  echo "=== test-package: unity ==="
  [ -f "$tarball" ] || fail "no Unity package for $version in $packages"
  if tar tzf "$tarball" | grep -v '^package/'; then fail "$(basename "$tarball") holds files outside package/"; fi
  unpack "$unity" "$tarball"
  local pkg=$unity/package out=$unity/compiled
  python3 "$stubs/check_unity_package.py" "$pkg" "$version" bindings/csharp/OlunPcSdk.cs ||
    fail "the Unity package's files are not as the editor needs them (above)"
  mkdir -p "$out/player" "$out/editor"
  mcs -nologo -warnaserror -target:library -out:"$out/UnityEngine.dll" "$stubs/UnityEngine.cs"
  mcs -nologo -warnaserror -target:library -r:"$out/UnityEngine.dll" -out:"$out/UnityEditor.dll" "$stubs/UnityEditor.cs"
  unity_cs() { mcs -nologo -warnaserror -target:library -define:UNITY_5_3_OR_NEWER -r:"$out/UnityEngine.dll" "$@"; }
  unity_cs -out:"$out/player/Olun.PcSdk.dll" "$pkg"/Runtime/*.cs
  unity_cs -define:UNITY_EDITOR -out:"$out/editor/Olun.PcSdk.dll" "$pkg"/Runtime/*.cs
  unity_cs -define:UNITY_EDITOR -r:"$out/UnityEditor.dll" -r:"$out/editor/Olun.PcSdk.dll" \
    -out:"$out/editor/Olun.PcSdk.Editor.dll" "$pkg"/Editor/*.cs
  # A sample, once imported, is compiled into the project's own assembly.
  unity_cs -define:UNITY_EDITOR -r:"$out/editor/Olun.PcSdk.dll" -out:"$out/editor/Assembly-CSharp.dll" \
    "$pkg"/Samples~/*/*.cs
  cp "$out/UnityEngine.dll" "$out/player/"
  mcs -nologo -warnaserror -out:"$out/CallbackCheck.exe" bindings/csharp/tests/CallbackCheck.cs
  mono "$out/CallbackCheck.exe" "$out/player/Olun.PcSdk.dll" || fail "a delegate handed to the library would not survive IL2CPP"
  echo "ok: the Unity package"
}
test_unity_package
