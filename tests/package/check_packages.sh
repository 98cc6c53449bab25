#!/usr/bin/env bash
# Builds the packages and checks them as a user gets them: the .deb checked
# by lintian, installed with dpkg and every program run from PATH; the
# install to /usr/local with the README's systemd unit verified against it;
# the Linux tarball unpacked and its static programs run with an empty
# environment; the Windows zip opened and its contents listed. Run as root,
# after the release, linux-static and windows builds.
#   tests/package/check_packages.sh [BUILD_DIR] [WINDOWS_BUILD_DIR] [STATIC_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
windows=${2:-build-windows}
static=${3:-build-static}
version=$(sed -n 's/^project(Tonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/tonvale_${version}_$(dpkg --print-architecture).deb"
dpkg-deb -f "$deb" Package Version Depends Section Maintainer
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ]

echo "lintian:"
lintian --fail-on error,warning "$deb"
echo "lintian: no errors, no warnings"

dpkg -i "$deb" >/dev/null
trap 'dpkg -r tonvale >/dev/null' EXIT
folder=$(mktemp -d)
for program in tonvale tonvix; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ]
  printf 'a.wav\r\nb.wav\r\nend\r\n\r\nquiet\r\n' > "$folder/$program.dat"
  printf '@copy a.wav x\r\n' > "$folder/$program.bat"
  # A 16-bit PCM WAV of one sample, which every login player plays.
  printf 'RIFF&\0\0\0WAVEfmt \20\0\0\0\1\0\1\0\100\37\0\0\200\76\0\0\2\0\20\0data\2\0\0\0b\0' > "$folder/b.wav"
  (cd "$folder" && setsid "$program" </dev/null >"$folder/out" 2>"$folder/err")
  [ ! -s "$folder/out" ] && [ ! -s "$folder/err" ]
  # Whatever the real clock draws, never the previous choice a.wav.
  [ "$(od -An -c "$folder/$program.bat")" = "$(printf '@copy b.wav %s.wav /Q\r\n' "$program" | od -An -c)" ] ||
    { echo "$program wrote: $(od -An -c "$folder/$program.bat")"; exit 1; }
  man -w "$program" >/dev/null
done
zgrep -q "Tonvale $version" /usr/share/man/man1/tonvale.1.gz
# The pages name the README where this install put it.
for page in tonvale toncopy toncheck tonlist; do
  zgrep -q "^\.Pa /usr/share/doc/tonvale/README.md" "/usr/share/man/man1/$page.1.gz"
done
[ -f /usr/share/doc/tonvale/README.md ]
printf '@copy b.wav tonvale.wav /Q\r\n' > "$folder/tonvale.bat"
cp "$folder/b.wav" "$folder/a.wav"
(cd "$folder" && toncopy tonvale.bat && toncheck --quiet >/dev/null)
cmp "$folder/tonvale.wav" "$folder/b.wav"
for program in toncopy toncheck tonlist; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ]
  "$program" --version | grep -q " $version\$"
  man -w "$program" >/dev/null
done
rm -rf "$folder"
echo "the .deb installs and every program runs from PATH"
dpkg -r tonvale >/dev/null
trap - EXIT

# The README's systemd unit names the programs without a directory, so that
# it works with either install; systemd-analyze checks it finds them.
if command -v systemd-analyze >/dev/null; then
  cmake --install "$build" --prefix /usr/local >/dev/null
  trap 'xargs rm -f < "$build/install_manifest.txt"' EXIT
  systemd-analyze verify examples/systemd/tonvale.service examples/systemd/tonvale.timer
  # The login units too (a user unit verifies as one of the system's here).
  systemd-analyze verify examples/login/tonvale-login.service \
    examples/login/tonvale-rotate-at-logout.service
  zgrep -q "^\.Pa /usr/local/share/doc/tonvale/README.md" /usr/local/share/man/man1/tonvale.1.gz
  xargs rm -f < "$build/install_manifest.txt"
  trap - EXIT
  echo "the systemd unit verifies with the programs in /usr/local"
fi

if [ -d "$static" ]; then
  (cd "$static" && cpack -G TGZ >/dev/null)
  tarball="$static/tonvale-$version-linux-$(uname -m).tar.gz"
  unpacked=$(mktemp -d)
  tar -xzf "$tarball" -C "$unpacked"
  top="$unpacked/tonvale-$version-linux-$(uname -m)"
  for program in tonvale tonvix toncopy toncheck tonlist; do
    file "$top/$program" | grep -q "statically linked"
  done
  for name in README.md LICENSE CHANGELOG.md man/tonvale.1 man/tonvix.1 man/toncopy.1 man/toncheck.1 \
      man/tonlist.1 login/tonvale-login.service; do
    [ -f "$top/$name" ]
  done
  # With nothing in the environment, not even PATH, and no terminal.
  (cd "$top/example" && env -i setsid ../tonvale </dev/null >out 2>err && [ ! -s out ] &&
   env -i ../toncopy tonvale.bat >/dev/null && env -i ../toncheck --quiet >/dev/null &&
   env -i setsid ../tonvix </dev/null >/dev/null 2>&1)
  cmp "$top/example/tonvale.wav" "$top/example/$(sed -n 's/^@copy \([^ ]*\) .*/\1/p' "$top/example/tonvale.bat")"
  rm -rf "$unpacked"
  echo "the tarball's static programs run with an empty environment"
fi

if [ -d "$windows" ]; then
  (cd "$windows" && cpack -G ZIP >/dev/null)
  python3 - "$windows/tonvale-$version-windows-x86_64.zip" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
top = "tonvale-" + sys.argv[1].split("tonvale-")[-1][:-4] + "/"
wanted = {top + n for n in ("tonvale.exe", "tonvix.exe", "toncopy.exe", "toncheck.exe",
                            "tonlist.exe", "man/tonlist.1", "man/tonvix.1", "login/tonvale-logon.vbs",
                            "README.md", "CHANGELOG.md", "LICENSE",
                            "man/tonvale.1", "man/toncopy.1", "man/toncheck.1",
                            "example/tonvale.dat", "example/tonvale.bat",
                            "example/tonvix.dat", "example/tonvix.bat")}
missing = wanted - names
if missing:
    sys.exit(f"the zip lacks {sorted(missing)}")
print("the zip holds", ", ".join(sorted(n[len(top):] for n in names)))
PY
fi
