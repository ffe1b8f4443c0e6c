# The Linux packages' checks of scripts/test-package, which sources this
# file after its helpers (its usage says what is checked).
# shellcheck shell=bash
echo "=== test-package: linux ==="
unpack_packages linux linux-x86_64 tar.gz 'TambServerManageAPI|MekraPipeVarClient|olun-emulator|olun-console' \
  'Olun_PC_SDK\.(so|h)|cmake/OlunPCSDK'
expect_files "$root" lib/libOlun_PC_SDK.so lib/olun_pc_sdk/__init__.py lib/olun_pc_sdk/testing.py lib/OlunPcSdk.cs \
  lib/OlunEmulator.cs share/doc/OlunPCSDK/docs/quickstart.md share/doc/OlunPCSDK/reference/Olun__PC__SDK_8h.html \
  "$first_program/first_session.cpp" lib/libTambServerManageAPI.so lib/MekraPipeVarClient64U_MT.so bin/olun-emulator \
  bin/olun-console

cmake -S tests/build/install/consumer -B "$work/linux/consumer-build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root" -DOLUN_EXPECTED_PREFIX="$root" -DOLUN_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$work/linux/consumer-build" >/dev/null

# The stand-ins refuse an endpoint folder that others can write.
export OLUN_EMU_DIR=$work/endpoints
mkdir -m 700 "$OLUN_EMU_DIR"
start_emulator "$root/bin/olun-emulator"
env -u LD_LIBRARY_PATH "$work/linux/consumer-build/olun_consumer_c"
env -u LD_LIBRARY_PATH "$work/linux/consumer-build/olun_consumer_cpp" --emulator
stop_emulator EnablePassthrough

echo "--- the first program, with its own CMakeLists.txt"
cmake -S "$root/$first_program" -B "$work/linux/first-session" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$work/linux/first-session" >/dev/null
for language in c cpp; do
  env -u LD_LIBRARY_PATH tests/console/examples/run_first_session.sh "$work/linux/first-session/olun-first-session-$language" \
    "$root/bin/olun-emulator"
done

echo "--- the first program in C, with pkg-config"
export PKG_CONFIG_PATH=$root/lib/pkgconfig
[ "$(pkg-config --modversion olun-pc-sdk)" = "$version" ] || fail "olun-pc-sdk.pc does not give the version $version"
# The prefix is found from the file's folder: the unpacked one, known to no build.
[ "$(cd "$(pkg-config --variable=prefix olun-pc-sdk)" && pwd -P)" = "$(cd "$root" && pwd -P)" ] ||
  fail "olun-pc-sdk.pc gives the prefix $(pkg-config --variable=prefix olun-pc-sdk), not the unpacked folder"
# shellcheck disable=SC2046  # one word per flag
cc -std=c11 -Wall -Wextra -Werror -o "$work/linux/first-session-pc" "$root/$first_program/first_session.c" \
  $(pkg-config --cflags --libs olun-pc-sdk) -pthread -Wl,-rpath,"$(pkg-config --variable=libdir olun-pc-sdk)"
unset PKG_CONFIG_PATH
env -u LD_LIBRARY_PATH tests/console/examples/run_first_session.sh "$work/linux/first-session-pc" "$root/bin/olun-emulator"

echo "--- the emulator as a fixture, from the unpacked bindings"
# Nothing of the tree on the paths: the fixtures must find the emulator in
# the package's bin/ from where the SDK's library is. The Python user test
# is the one the package ships.
plain_path=/usr/bin:/bin
python=/usr/bin/python3
fixture=$work/linux/fixture
mkdir -p "$fixture"
cp "$root/share/doc/OlunPCSDK/bindings/python/examples/test_with_emulator.py" "$fixture/"
# The user test with the interpreter $1 and the environment of the caller's
# subshell: the package it imports must be the one in folder $2, and the
# fixture's own lookup must find the package's emulator.
python_fixture() {
  local interpreter=$1 package expected=$root/bin/olun-emulator found
  package=$(cd "$2" && pwd -P)
  found=$(cd "$fixture" && "$interpreter" -c 'import os, olun_pc_sdk; print(os.path.dirname(olun_pc_sdk.__file__))')
  [ "$(cd "$found" && pwd -P)" = "$package" ] || fail "Python imported olun_pc_sdk from $found, not $package"
  found=$(cd "$fixture" && "$interpreter" -c 'from olun_pc_sdk.testing import find_emulator; print(find_emulator())')
  [ "$found" = "$expected" ] || fail "the Python fixture found the emulator at $found, not $expected"
  (cd "$fixture" && PYTHONDONTWRITEBYTECODE=1 timeout 120 "$interpreter" -m pytest -q -p no:cacheprovider \
    test_with_emulator.py)
}
(
  unset LD_LIBRARY_PATH OLUN_EMU_DIR
  export PATH=$plain_path PYTHONPATH=$root/lib
  python_fixture "$python" "$root/lib/olun_pc_sdk"
)
# pip installs the package's wheel, offline and building nothing, into a
# fresh environment (whose system site packages give pytest only); what it
# installs is the package's olun_pc_sdk/.
wheel=lib/olun_pc_sdk-$version-py3-none-any.whl
expect_files "$root" "$wheel"
"$python" -m venv --system-site-packages "$fixture/venv"
(
  cd "$fixture"
  env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PYTHONPATH PATH=$plain_path "$fixture/venv/bin/pip" install -q \
    --no-index --no-deps "$root/$wheel"
)
site=$("$fixture/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
diff -r -x __pycache__ "$root/lib/olun_pc_sdk" "$site/olun_pc_sdk" ||
  fail "the wheel's olun_pc_sdk differs from the package's lib/olun_pc_sdk"
(
  unset PYTHONPATH OLUN_EMU_DIR
  export PATH=$plain_path LD_LIBRARY_PATH=$root/lib
  python_fixture "$fixture/venv/bin/python" "$site/olun_pc_sdk"
)

echo "--- the sample recordings, built into the emulator"
# Where no such file is, the emulator plays the sample of that name: its
# first command is acknowledged (then it waits for clients, and is ended).
exec 4< <(cd "$work" && exec "$root/bin/olun-emulator" --quiet --script examples/recordings/startup.olun 2>&1)
sample_pid=$!
played=""
while read -r -t 30 line <&4; do
  case "$line" in *'{"event":"ack","command":"greeting off"}'*) played=yes; break ;; esac
done
kill "$sample_pid" 2>/dev/null || true
exec 4<&-
[ -n "$played" ] || fail "olun-emulator --script examples/recordings/startup.olun did not play the built-in sample"
echo "ok: olun-emulator --script examples/recordings/startup.olun"

# C#: a test program beside the library (where Mono finds it), and one
# elsewhere that finds it through LD_LIBRARY_PATH.
mcs -nologo -warnaserror -out:"$root/lib/EmulatorTest.exe" "$root/lib/OlunPcSdk.cs" "$root/lib/OlunEmulator.cs" \
  bindings/csharp/examples/EmulatorTest.cs
mkdir -p "$fixture/csharp"
cp "$root/lib/EmulatorTest.exe" "$fixture/csharp/"
env -u LD_LIBRARY_PATH -u OLUN_EMU_DIR PATH=$plain_path timeout 120 mono "$root/lib/EmulatorTest.exe"
env -u OLUN_EMU_DIR PATH=$plain_path LD_LIBRARY_PATH="$root/lib" timeout 120 mono "$fixture/csharp/EmulatorTest.exe"

# C#, the dllmap route: a program elsewhere whose .config maps the SDK's
# library to the unpacked file (the package's template, with its path); the
# fixture finds bin/olun-emulator from the library Mono loaded.
mkdir -p "$fixture/csharp-mapped"
cp "$root/lib/EmulatorTest.exe" "$fixture/csharp-mapped/"
sed "s#/opt/olun/lib/#$root/lib/#" "$root/lib/OlunPcSdk.dll.config" >"$fixture/csharp-mapped/EmulatorTest.exe.config"
env -u LD_LIBRARY_PATH -u OLUN_EMU_DIR PATH=$plain_path timeout 120 mono "$fixture/csharp-mapped/EmulatorTest.exe"

