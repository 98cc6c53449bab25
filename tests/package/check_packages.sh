#!/usr/bin/env bash
# Builds the packages and checks them as a user gets them: the .deb checked
# by lintian, installed with dpkg and every program run from PATH; the
# install to /usr/local with docs/guide.md's systemd unit verified against it;
# an install into a prefix with a blank, uninstalled, the prefix as before;
# the Linux tarball unpacked and its static programs run with an empty
# environment; the Windows zip opened and its contents listed. From each,
# tonlogin turns the login unit on for a fresh account, systemd-analyze
# verifies it with the system's PATH alone, and "off" leaves the account as
# it was. Run as root, after the release, linux-static and windows builds.
#   tests/package/check_packages.sh [BUILD_DIR] [WINDOWS_BUILD_DIR] [STATIC_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
windows=${2:-build-windows}
static=${3:-build-static}
version=$(sed -n 's/^project(Tonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT

# Every name under a folder, with its kind and mode: what "as before" means.
listing() { (cd "$1" && find . -printf '%p %y %m %l\n' | LC_ALL=C sort); }

# From a fresh account, the login unit that tonlogin writes for the route
# ($3: systemd; the theme route where toncopy cannot play) runs the
# programs of its own install ($2), verifies with the system's PATH, and
# "off" leaves the account as it was.
check_login_route() {
  local tool=$1 programs=$2 route=${3:-systemd} home
  home=$(mktemp -d)
  mkdir "$home/my sounds"
  printf 'a.wav\r\nb.wav\r\nend\r\n\r\n\r\n' > "$home/my sounds/tonvale.dat"
  printf '@copy a.wav tonvale.wav\r\n' > "$home/my sounds/tonvale.bat"
  printf 'RIFF' > "$home/my sounds/a.wav"
  printf 'RIFF' > "$home/my sounds/tonvale.wav"
  local before
  before=$(listing "$home")
  # The runtime folder a session has: the desktop's settings keep theirs there.
  (cd "$home" && env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" "$tool" on "$route" "my sounds" >/dev/null)
  local unit="$home/.config/systemd/user/tonvale-login.service" key=ExecStart
  [ "$route" = theme ] && unit="$home/.config/systemd/user/tonvale-rotate-at-logout.service" key=ExecStop
  grep -qxF "WorkingDirectory=$home/my sounds" "$unit"
  grep -qF "$key=$(case $programs in *' '*) printf '"' ;; esac)$programs/tonvale" "$unit"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" \
    systemd-analyze verify --user "$unit"
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" "$tool" off >/dev/null
  [ "$(listing "$home")" = "$before" ] || { echo "tonlogin off left the account changed"; exit 1; }
  rm -rf "$home"
}

# The folders of login files, as the README names them for each package.
for named in "/usr/share/tonvale/login/" "PREFIX/share/tonvale/login/" "\`login/\`" "\`login\\\`"; do
  grep -qF -- "$named" README.md || { echo "the README does not name $named"; exit 1; }
done

(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/tonvale_${version}_$(dpkg --print-architecture).deb"
dpkg-deb -f "$deb" Package Version Depends Recommends Section Maintainer
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
# toncopy --play plays only through libcanberra's driver of the sound server.
dpkg-deb -f "$deb" Recommends | grep -qw libcanberra-pulse
# tonlist --convert decodes M4A, WMA and the like only through ffmpeg.
dpkg-deb -f "$deb" Recommends | grep -qw ffmpeg

echo "lintian:"
lintian --fail-on error,warning "$deb"
echo "lintian: no errors, no warnings"

dpkg -i "$deb" >/dev/null
trap 'dpkg -r tonvale >/dev/null; rm -rf "$runtime"' EXIT
folder=$(mktemp -d)
for program in tonvale tonvix; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ]
  printf 'a.wav\r\nb.wav\r\nend\r\n\r\nquiet\r\n' > "$folder/$program.dat"
  printf '@copy a.wav x\r\n' > "$folder/$program.bat"
  # A 16-bit PCM WAV of 1024 samples, which every login player plays and
  # is long enough to be heard.
  printf 'RIFF\044\010\0\0WAVEfmt \20\0\0\0\1\0\1\0\100\37\0\0\200\76\0\0\2\0\20\0data\0\010\0\0b\0' > "$folder/b.wav"
  head -c 2046 /dev/zero >> "$folder/b.wav"
  (cd "$folder" && setsid "$program" </dev/null >"$folder/out" 2>"$folder/err")
  [ ! -s "$folder/out" ] && [ ! -s "$folder/err" ]
  # Whatever the real clock draws, never the previous choice a.wav.
  [ "$(od -An -c "$folder/$program.bat")" = "$(printf '@copy b.wav %s.wav /Q\r\n' "$program" | od -An -c)" ] ||
    { echo "$program wrote: $(od -An -c "$folder/$program.bat")"; exit 1; }
  man -w "$program" >/dev/null
done
zgrep -q "Tonvale $version" /usr/share/man/man1/tonvale.1.gz
# The pages name the README where this install put it.
for page in tonvale toncopy toncheck tonlist tonwake; do
  zgrep -q "^\.Pa /usr/share/doc/tonvale/README.md" "/usr/share/man/man1/$page.1.gz"
done
[ -f /usr/share/doc/tonvale/README.md ]
printf '@copy b.wav tonvale.wav /Q\r\n' > "$folder/tonvale.bat"
cp "$folder/b.wav" "$folder/a.wav"
(cd "$folder" && toncopy tonvale.bat && toncheck --quiet >/dev/null)
cmp "$folder/tonvale.wav" "$folder/b.wav"
for program in toncopy toncheck tonlist tonlogin tonwake; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ]
  "$program" --version | grep -q " $version\$"
  man -w "$program" >/dev/null
done
for name in tonvale-login.service tonvale-login.desktop tonvale-rotate-at-logout.service; do
  [ -f "/usr/share/tonvale/login/$name" ]
done
rm -rf "$folder"
check_login_route /usr/bin/tonlogin /usr/bin
# The login files it ships, as their readers take them: the units with the
# system's PATH alone, the autostart entry by its validator and by systemd's
# generator.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" \
  systemd-analyze verify --user /usr/share/tonvale/login/tonvale-login.service \
  /usr/share/tonvale/login/tonvale-rotate-at-logout.service
desktop-file-validate /usr/share/tonvale/login/tonvale-login.desktop
entries=$(mktemp -d)
mkdir -p "$entries/autostart" "$entries/out"
cp /usr/share/tonvale/login/tonvale-login.desktop "$entries/autostart/"
env -i XDG_CONFIG_HOME="$entries" XDG_CONFIG_DIRS=/nonexistent \
  /usr/lib/systemd/user-generators/systemd-xdg-autostart-generator "$entries/out" "$entries/out" "$entries/out"
[ -f "$entries/out/app-tonvale\x2dlogin@autostart.service" ] || { echo "the generator made no unit of the entry"; ls "$entries/out"; exit 1; }
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" \
  systemd-analyze verify --user "$entries/out/app-tonvale\x2dlogin@autostart.service"
rm -rf "$entries"
echo "the .deb installs, every program runs from PATH and tonlogin's unit verifies"
dpkg -r tonvale >/dev/null
# After dpkg -r nothing of the package is left, but for man-db's index, which
# its own trigger updates later (whatis may still name the programs).
[ ! -e /usr/bin/tonlogin ] && [ ! -e /usr/share/tonvale ] && [ ! -e /usr/share/doc/tonvale ]
trap 'rm -rf "$runtime"' EXIT

# cmake --install into a prefix with a blank that holds something already,
# and its own uninstaller: the prefix is as before, empty folders and all.
prefix=$(mktemp -d)/"my prefix"
mkdir -p "$prefix/bin" "$prefix/share"
echo "not ours" > "$prefix/bin/other"
before=$(listing "$prefix")
# An install through sudo leaves nothing in the build folder that its owner's
# later build or cpack cannot replace: it writes there CMake's own
# install_manifest.txt alone, and that as a new file, never through the one it
# finds (another user's, which cpack could not write through).
# A second name of the manifest there tells whether it was written through.
printf 'before\n' > "$build/install_manifest.txt"
ln -f "$build/install_manifest.txt" "$build/install_manifest.before"
since=$(mktemp)
cmake --install "$build" --prefix "$prefix" >/dev/null
written=$(find "$build" -newer "$since" ! -type d ! -name install_manifest.txt)
[ -z "$written" ] || { echo "the install wrote into the build folder: $written"; exit 1; }
[ "$(cat "$build/install_manifest.before")" = before ] ||
  { echo "the install wrote through the build folder's install_manifest.txt"; exit 1; }
rm -f "$since" "$build/install_manifest.before"
[ -x "$prefix/bin/tonlogin" ] && [ -f "$prefix/share/tonvale/login/tonvale-login.service" ]
check_login_route "$prefix/bin/tonlogin" "$prefix/bin"
# A second install over the first is undone by one uninstall all the same.
cmake --install "$build" --prefix "$prefix" >/dev/null
# cpack rewrites the build's install_manifest.txt; the record under the
# prefix is the install's own.
(cd "$build" && cpack -G DEB >/dev/null)
cmake -P "$prefix/share/tonvale/uninstall.cmake" >/dev/null
[ "$(listing "$prefix")" = "$before" ] || { echo "the uninstall left the prefix changed:"; diff <(echo "$before") <(listing "$prefix"); exit 1; }
rm -rf "$(dirname "$prefix")"
echo "cmake --install into \"$prefix\" is undone by its uninstaller"

# docs/guide.md's systemd unit (examples/systemd/) names the programs without
# a directory, so that it works with either install; systemd-analyze checks
# it finds them.
if command -v systemd-analyze >/dev/null; then
  cmake --install "$build" --prefix /usr/local >/dev/null
  trap 'cmake -P /usr/local/share/tonvale/uninstall.cmake >/dev/null; rm -rf "$runtime"' EXIT
  systemd-analyze verify examples/systemd/tonvale.service examples/systemd/tonvale.timer
  zgrep -q "^\.Pa /usr/local/share/doc/tonvale/README.md" /usr/local/share/man/man1/tonvale.1.gz
  cmake -P /usr/local/share/tonvale/uninstall.cmake >/dev/null
  trap 'rm -rf "$runtime"' EXIT
  echo "the systemd unit verifies with the programs in /usr/local"
fi

if [ -d "$static" ]; then
  (cd "$static" && cpack -G TGZ >/dev/null)
  tarball="$static/tonvale-$version-linux-$(uname -m).tar.gz"
  unpacked=$(mktemp -d)/"un packed"
  mkdir "$unpacked"
  tar -xzf "$tarball" -C "$unpacked"
  top="$unpacked/tonvale-$version-linux-$(uname -m)"
  for program in tonvale tonvix toncopy toncheck tonlist; do
    file "$top/$program" | grep -q "statically linked"
  done
  for name in README.md LICENSE CHANGELOG.md man/tonvale.1 man/tonvix.1 man/toncopy.1 man/toncheck.1 \
      man/tonlist.1 man/tonlogin.1 tonlogin login/tonvale-login.service login/tonvale-login.desktop \
      login/tonvale-rotate-at-logout.service; do
    [ -f "$top/$name" ]
  done
  # Its static toncopy plays nothing: the systemd route is refused, with
  # the route that works.
  (cd "$top" && { env -i PATH=/usr/bin:/bin HOME="$(mktemp -d)" ./tonlogin on systemd example 2>&1 >/dev/null || :; } |
   grep -qF "the theme route works with it")
  check_login_route "$top/tonlogin" "$top" theme
  # With nothing in the environment, not even PATH, and no terminal.
  (cd "$top/example" && env -i setsid ../tonvale </dev/null >out 2>err && [ ! -s out ] &&
   env -i ../toncopy tonvale.bat >/dev/null && env -i ../toncheck --quiet >/dev/null &&
   env -i setsid ../tonvix </dev/null >/dev/null 2>&1)
  cmp "$top/example/tonvale.wav" "$top/example/$(sed -n 's/^@copy \([^ ]*\) .*/\1/p' "$top/example/tonvale.bat")"
  rm -rf "$(dirname "$unpacked")"
  echo "the tarball's static programs run with an empty environment, and its tonlogin's unit verifies"
fi

if [ -d "$windows" ]; then
  (cd "$windows" && cpack -G ZIP >/dev/null)
  python3 - "$windows/tonvale-$version-windows-x86_64.zip" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
top = "tonvale-" + sys.argv[1].split("tonvale-")[-1][:-4] + "/"
wanted = {top + n for n in ("tonvale.exe", "tonvix.exe", "toncopy.exe", "toncheck.exe",
                            "tonlist.exe", "man/tonlist.1", "man/tonvix.1", "login/tonvale-logon.vbs",
                            "tonlogin.cmd", "man/tonlogin.1",
                            "README.md", "CHANGELOG.md", "LICENSE",
                            "man/tonvale.1", "man/toncopy.1", "man/toncheck.1",
                            "example/tonvale.dat", "example/tonvale.bat",
                            "example/tonvix.dat", "example/tonvix.bat")}
missing = wanted - names
if missing:
    sys.exit(f"the zip lacks {sorted(missing)}")
# cmd reads a batch file of LF line ends wrongly at its labels.
tool = zipfile.ZipFile(sys.argv[1]).read(top + "tonlogin.cmd")
if tool.count(b"\n") != tool.count(b"\r\n"):
    sys.exit("the zip's tonlogin.cmd has line ends other than CR LF")
print("the zip holds", ", ".join(sorted(n[len(top):] for n in names)))
PY
fi
