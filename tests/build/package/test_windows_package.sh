# The Windows packages' checks of scripts/test-package, which sources this
# file after its helpers and the Linux checks (its usage says what is
# checked).
# shellcheck shell=bash
echo "=== test-package: windows ==="
unpack_packages windows windows-x64 zip 'TambServerManageAPI|MekraPipeVarClient|olun-emulator' \
  'Olun_PC_SDK\.(dll|lib|h)|cmake/OlunPCSDK'
# The fixtures find the emulator beside the DLL: bin/ holds both, and the
# bindings.
expect_files "$root" bin/Olun_PC_SDK.dll lib/Olun_PC_SDK.lib lib/libOlun_PC_SDK.dll.a bin/olun_pc_sdk/__init__.py \
  bin/olun_pc_sdk/testing.py bin/OlunPcSdk.cs bin/OlunEmulator.cs bin/TambServerManageAPI.dll \
  bin/MekraPipeVarClient64U_MT.dll bin/olun-emulator.exe

tool() {
  local name
  for name in "$@"; do
    command -v "$name" && return 0
  done
  fail "none of $* is installed (scripts/setup-deps msvc)"
}
clang_cl=$(tool clang-cl clang-cl-14 clang-cl-15 clang-cl-16)
lld_link=$(tool lld-link lld-link-14 lld-link-15 lld-link-16)
dlltool=$(tool llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)

app=$work/windows/app
mkdir -p "$app"
printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess\n    CreateEventW\n    SetEvent\n    WaitForSingleObject\n' \
  >"$app/kernel32.def"
"$dlltool" -m i386:x86-64 -d "$app/kernel32.def" -l "$app/kernel32.lib"
# The flags of tests/platform/windows/CMakeLists.txt: no Windows SDK, no C runtime.
"$clang_cl" --target=x86_64-pc-windows-msvc /nologo /X /Zl /GS- /Od /W4 /WX /FIstddef.h /TC \
  /DOLUN_CONSUMER_SESSION "/DOLUN_EXPECTED_SDK_VERSION=\"$version\"" "/I$root/include" \
  /c "/Fo$app/consumer.obj" -- tests/platform/windows/msvc_consumer.c
"$lld_link" /nologo /nodefaultlib /entry:OlunConsumerEntry /subsystem:console "/out:$app/consumer.exe" \
  "$app/consumer.obj" "$root/lib/Olun_PC_SDK.lib" "$app/kernel32.lib"

# The first program as Visual C++ builds it, with Wine's C runtime and
# Windows headers standing in for Visual C++'s and the Windows SDK's, and
# the C runtime of the system (ucrtbase.dll); tests/build/package/msvc_entry.c
# stands in for Visual C++'s start-up code.
wine_include=/usr/include/wine/wine
wine_lib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
[ -f "$wine_include/msvcrt/stdio.h" ] && [ -f "$wine_lib/libucrtbase.a" ] ||
  fail "Wine's headers and import libraries are missing (scripts/setup-deps package)"
msvc_c() {
  "$clang_cl" --target=x86_64-pc-windows-msvc /nologo /X /Zl /GS- /O2 /W4 /WX /TC \
    -imsvc "$wine_include/msvcrt" -imsvc "$wine_include/windows" "$@"
}
msvc_c "/I$root/include" /c "/Fo$app/first_session.obj" -- "$root/$first_program/first_session.c"
msvc_c /c "/Fo$app/msvc_entry.obj" -- tests/build/package/msvc_entry.c
"$lld_link" /nologo /nodefaultlib /entry:OlunEntry /subsystem:console "/out:$app/first-session.exe" \
  "$app/first_session.obj" "$app/msvc_entry.obj" "$root/lib/Olun_PC_SDK.lib" "$wine_lib/libucrtbase.a" \
  "$wine_lib/libkernel32.a"

# Wine finds the SDK and the server-management stand-in through its PATH;
# the SDK loads the pipe-client stand-in from its own folder.
wine_prefix=$source_dir/build/windows/wine
export WINEPREFIX=$wine_prefix WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
# The prefix is started once before the two programs that share it, as
# scripts/test-windows does.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
cmake/wine-run --prefix "$WINEPREFIX" cmd /c exit 0 </dev/null >/dev/null 2>&1
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
export WINEPATH="$(windows_path "$root/bin")"
# A private suffix for the emulator's pipe names, as the tests use.
export OLUN_EMU_DIR="$(windows_path "$work/endpoints-windows")"
start_emulator cmake/wine-run --prefix "$WINEPREFIX" "$root/bin/olun-emulator.exe"
cmake/wine-run --prefix "$WINEPREFIX" "$app/consumer.exe" </dev/null ||
  fail "the Windows consumer failed with exit code $? (the number of its first failed check)"
stop_emulator EnablePassthrough

echo "--- the first program in C, built with clang-cl"
# Exit 3 without a server, 0 with the emulator.
first_session() {
  local expected=$1 text=$2 status=0 output
  shift 2
  output=$(cmake/wine-run --prefix "$WINEPREFIX" "$app/first-session.exe" "$@" </dev/null) || status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" <<<"$output"; then
    printf '%s\n' "$output" >&2
    fail "the Windows first program gave exit status $status (expected $expected, with a line \"$text\")"
  fi
}
export OLUN_EMU_DIR="$(windows_path "$work/no-server-windows")"
first_session 3 'no answer: pipe link without "Connect Ready", status viewer without a status entry' 1
export OLUN_EMU_DIR="$(windows_path "$work/endpoints-windows")"
start_emulator cmake/wine-run --prefix "$WINEPREFIX" "$root/bin/olun-emulator.exe"
first_session 0 "HMD parameters: (nothing stored yet)" 10
stop_emulator GET_O2T_PARAMETER_HMD
echo "ok: first-session.exe"
