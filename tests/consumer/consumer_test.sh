#!/usr/bin/env bash
# Builds and runs a small consumer program against the library as another
# project would get it:
#   find-package      cmake --install into a fresh prefix, then find_package(brelvik)
#   pkg-config        the same install moved to another folder, then pkg-config
#   add-subdirectory  a parent project that adds the source tree
# usage: consumer_test.sh MODE SOURCE_DIR BUILD_DIR WORK_DIR CXX
set -euo pipefail
mode=$1 src=$2 build=$3 work=$4 cxx=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

install_to() {
  cmake --install "$build" --prefix "$1" >"$work/install.log"
}

case $mode in
  find-package)
    install_to "$work/prefix"
    cmake -S "$here/app" -B "$work/app" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log"
    cmake --build "$work/app" -j "$jobs" >"$work/build.log"
    "$work/app/consumer"
    ;;
  pkg-config)
    command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 77; }
    # Installed under one prefix, used from another: the .pc file must not
    # name the folder it was installed to.
    install_to "$work/first"
    mv "$work/first" "$work/moved"
    export PKG_CONFIG_PATH="$work/moved/lib/pkgconfig:$work/moved/lib64/pkgconfig"
    for dir in $(pkg-config --cflags-only-I brelvik | sed 's/-I//g'); do
      [ -d "$dir" ] || { echo "pkg-config names a missing include folder: $dir"; exit 1; }
    done
    "$cxx" -std=c++20 -o "$work/consumer" "$here/app/main.cpp" $(pkg-config --cflags --libs brelvik)
    "$work/consumer"
    ;;
  add-subdirectory)
    cmake -S "$here/parent" -B "$work/parent" -DCMAKE_CXX_COMPILER="$cxx" -DBRELVIK_SOURCE_DIR="$src" \
      >"$work/configure.log"
    cmake --build "$work/parent" -j "$jobs" --target consumer >"$work/build.log"
    "$work/parent/consumer"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
