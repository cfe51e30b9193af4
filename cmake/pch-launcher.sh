#!/bin/sh
# Runs a compile command (ccache and the compiler) given as arguments. When the command builds
# a precompiled header, the previous one is removed first: ccache would otherwise take the
# stale header beside the one being built for an input, so each build directory would get a
# header of its own and the cache could serve neither it nor the sources that use it.
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in
      *.gch) rm -f "$arg" ;;
    esac
  fi
  prev=$arg
done
exec "$@"
