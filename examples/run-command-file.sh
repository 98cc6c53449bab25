#!/bin/sh
# Does on Linux what the Windows shell does with the command file: copies the
# sound it names over the target. For folders whose entries and directory
# line hold no blanks, as the command line itself requires.
#   run-command-file.sh [tonvale.bat]
set -eu
file=${1:-tonvale.bat}
tr -d '\r' < "$file" | {
  read -r copy from to rest || true
  [ "$copy" = "@copy" ] || { echo "$file: not a copy command" >&2; exit 1; }
  cp -- "$from" "$to"
}
