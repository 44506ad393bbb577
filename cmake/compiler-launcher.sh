#!/usr/bin/env bash
# Runs a compile through ccache so that a build in another clone folder of the same commit
# hits the cache: paths below the source folder are hashed relative to it, the working folder
# is not hashed, and a precompiled header is known by the checksum of its inputs (a ".sum"
# file written at configure time) rather than by its bytes, which hold the folder's paths.
# A consumer of the precompiled header is handed it as "-include <header>" (the compiler then
# takes "<header>.pch" beside it), a form in which ccache can make the path relative.
# Usage: compiler-launcher.sh <source folder> <ccache> <compiler> <arguments...>
set -euo pipefail
export CCACHE_BASEDIR="$1" CCACHE_NOHASHDIR=true CCACHE_PCH_EXTSUM=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
ccache="$2"
shift 2
args=()
uses_pch=0
for a in "$@"; do [[ "$a" == -include-pch ]] && uses_pch=1; done
if ((uses_pch)); then
  while (($#)); do
    if [[ "$1" == -Xclang && $# -ge 4 && "$3" == -Xclang && ( "$2" == -include-pch || "$2" == -include ) ]]; then
      [[ "$2" == -include ]] && args+=(-include "$4")
      shift 4
    else
      args+=("$1")
      shift
    fi
  done
else
  args=("$@")
fi
exec "$ccache" "${args[@]}"
