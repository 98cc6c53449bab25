#!/bin/sh
# Points the desktop's own login sound at the target: the active sound
# theme's desktop-login file, in your own sound folder, becomes a link to
# tonvale.wav. GNOME and the other desktops that play their event sounds
# through libcanberra then play the drawn sound at login.
#   sh point-login-sound.sh [FOLDER]     (default: ~/sounds)
set -eu
folder=${1:-"$HOME/sounds"}
target="$folder/tonvale.wav"
[ -f "$target" ] || { echo "point-login-sound: $target does not exist yet: run tonvale && toncopy tonvale.bat in $folder first" >&2; exit 1; }
theme=$(gsettings get org.gnome.desktop.sound theme-name 2>/dev/null | tr -d "'") || theme=
[ -n "$theme" ] || theme=freedesktop
dir="${XDG_DATA_HOME:-$HOME/.local/share}/sounds/$theme/stereo"
mkdir -p "$dir"
# A theme of your own needs an index; the system's themes have theirs.
[ -f "$dir/../index.theme" ] || [ -f "/usr/share/sounds/$theme/index.theme" ] ||
  printf '[Sound Theme]\nName=%s\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n' "$theme" > "$dir/../index.theme"
for old in "$dir"/desktop-login.*; do
  [ -e "$old" ] && [ ! -L "$old" ] && mv "$old" "$old.before-tonvale"
done
rm -f "$dir/desktop-login.oga" "$dir/desktop-login.ogg"
ln -sfn "$target" "$dir/desktop-login.wav"
gsettings set org.gnome.desktop.sound event-sounds true 2>/dev/null || true
echo "the login sound of theme $theme is now $target"
