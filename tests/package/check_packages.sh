#!/usr/bin/env bash
# Builds the packages and checks them as a user gets them: the .deb installed
# with dpkg and both programs run from PATH; the Windows zip opened and its
# contents listed. Run as root, after the release and windows builds.
#   tests/package/check_packages.sh [BUILD_DIR] [WINDOWS_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
windows=${2:-build-windows}
version=$(sed -n 's/^project(Tonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/tonvale_${version}_$(dpkg --print-architecture).deb"
dpkg-deb -f "$deb" Package Version Depends Section Maintainer
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ]

dpkg -i "$deb" >/dev/null
trap 'dpkg -r tonvale >/dev/null' EXIT
folder=$(mktemp -d)
for program in tonvale tonvix; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ]
  printf 'a.wav\r\nb.wav\r\nend\r\n\r\nquiet\r\n' > "$folder/$program.dat"
  printf '@copy a.wav x\r\n' > "$folder/$program.bat"
  (cd "$folder" && setsid "$program" </dev/null >"$folder/out" 2>"$folder/err")
  [ ! -s "$folder/out" ] && [ ! -s "$folder/err" ]
  [ "$(od -An -c "$folder/$program.bat" | tr -s ' ')" = "$(printf '@copy b.wav %s.wav /Q\r\n' "$program" | od -An -c | tr -s ' ')" ]
  man -w "$program" >/dev/null
  grep -q "Tonvale $version" /usr/share/man/man1/tonvale.1
done
rm -rf "$folder"
echo "the .deb installs and both programs run from PATH"

if [ -d "$windows" ]; then
  (cd "$windows" && cpack -G ZIP >/dev/null)
  python3 - "$windows/tonvale-$version-windows-x86_64.zip" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
top = "tonvale-" + sys.argv[1].split("tonvale-")[-1][:-4] + "/"
wanted = {top + n for n in ("tonvale.exe", "tonvix.exe", "README.md", "CHANGELOG.md",
                            "example/tonvale.dat", "example/tonvale.bat",
                            "example/tonvix.dat", "example/tonvix.bat")}
missing = wanted - names
if missing:
    sys.exit(f"the zip lacks {sorted(missing)}")
print("the zip holds", ", ".join(sorted(n[len(top):] for n in names)))
PY
fi
