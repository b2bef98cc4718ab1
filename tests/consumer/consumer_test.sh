#!/usr/bin/env bash
# Builds and runs a small consumer program against the library as another
# project would get it. The installed package comes from a build of its own
# without the tests (this build has the test seams compiled in and does not
# install), static or shared:
#   package LINKAGE       configure, build and install that build (the set-up of the next three)
#   find-package LINKAGE  find_package(brelvik) against the install
#   pkg-config LINKAGE    a copy of the install in another folder, then pkg-config
#                         (--static for the static libraries: OpenSSL comes through Requires.private)
#   deb shared            cpack -G DEB in the shared build; the package's files, and its tools run
#   add-subdirectory -    a parent project that adds the source tree
#   no-install -          installing this build (with the test seams) fails
# usage: consumer_test.sh MODE LINKAGE SOURCE_DIR BUILD_DIR WORK_DIR CXX
set -euo pipefail
mode=$1 linkage=$2 src=$3 build=$4 work=$5 cxx=$6
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
pkg=$work/$linkage        # the package build and its install, shared by the modes
run=$work/$linkage-$mode  # this mode's own files
fail() { echo "consumer_test: $*" >&2; exit 1; }

case $mode in
  package)
    rm -rf "$pkg"
    mkdir -p "$pkg"
    shared=OFF
    [ "$linkage" = shared ] && shared=ON
    cmake -S "$src" -B "$pkg/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_SHARED_LIBS=$shared -DBRELVIK_BUILD_TESTS=OFF -DBRELVIK_BUILD_BENCH=OFF \
      -DBRELVIK_BUILD_EXAMPLES=OFF >"$pkg/configure.log"
    cmake --build "$pkg/build" -j "$jobs" >"$pkg/build.log"
    cmake --install "$pkg/build" --prefix "$pkg/prefix" >"$pkg/install.log"
    # What is installed has no test switches.
    for lib in "$pkg"/prefix/lib*/libbrelvik_*; do
      [ -L "$lib" ] && continue
      if nm -C --defined-only "$lib" 2>/dev/null | grep -q testing_seams; then
        fail "$lib has the test seams compiled in"
      fi
    done
    echo "consumer_test: $linkage package installed in $pkg/prefix"
    ;;
  find-package)
    rm -rf "$run"
    cmake -S "$here/app" -B "$run" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$pkg/prefix" >"$run.configure.log"
    cmake --build "$run" -j "$jobs" >"$run.build.log"
    "$run/consumer"
    ;;
  pkg-config)
    command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 77; }
    # Used from another folder than the one it was installed to: the .pc
    # file must not name that folder.
    rm -rf "$run"
    mkdir -p "$run"
    cp -a "$pkg/prefix" "$run/moved"
    export PKG_CONFIG_PATH="$run/moved/lib/pkgconfig:$run/moved/lib64/pkgconfig"
    for dir in $(pkg-config --cflags-only-I brelvik | sed 's/-I//g'); do
      [ -d "$dir" ] || fail "pkg-config names a missing include folder: $dir"
      case $dir in */brelvik | */brelvik/) fail "pkg-config puts the short include form on the path: $dir" ;; esac
    done
    if [ "$linkage" = static ]; then
      flags=$(pkg-config --cflags --libs --static brelvik)
    else
      libdir=$(pkg-config --variable=libdir brelvik)
      flags="$(pkg-config --cflags --libs brelvik) -Wl,-rpath,$libdir"
    fi
    # shellcheck disable=SC2086  # the flags are words
    "$cxx" -std=c++20 -DCONSUMER_INSTALLED=1 -o "$run/consumer" "$here/app/main.cpp" $flags
    "$run/consumer"
    ;;
  deb)
    command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
    rm -rf "$run"
    mkdir -p "$run"
    (cd "$pkg/build" && cpack -G DEB -B "$run" >"$run/cpack.log")
    deb=$(ls "$run"/brelvik_*.deb)
    dpkg-deb -c "$deb" >"$run/contents"
    for want in usr/bin/popfetch usr/bin/popdemo usr/bin/wsinfo usr/share/man/man1/popfetch.1 \
      usr/share/systemd/user/popfetch.service usr/share/systemd/user/popfetch.timer \
      usr/include/brelvik/WSocket.h usr/include/brelvik/Pop3Prot.h \
      'usr/lib/[^ ]*libbrelvik_wsocket\.so\.[0-9]+\.[0-9]+ ' 'usr/lib/[^ ]*pkgconfig/brelvik\.pc' \
      'usr/lib/[^ ]*cmake/brelvik/brelvikConfig\.cmake'; do
      grep -Eq "\./$want" "$run/contents" || fail "the package lacks $want"
    done
    dpkg-deb -f "$deb" Depends | grep -q libssl || fail "the package does not depend on libssl"
    # Unpacked anywhere, the tools find their libraries, and the service runs
    # popfetch where the package puts it.
    dpkg-deb -x "$deb" "$run/root"
    "$run/root/usr/bin/popfetch" --version
    grep -qx 'ExecStart=/usr/bin/popfetch' "$run/root/usr/share/systemd/user/popfetch.service" ||
      fail "popfetch.service does not start /usr/bin/popfetch"
    ;;
  add-subdirectory)
    rm -rf "$run"
    cmake -S "$here/parent" -B "$run" -DCMAKE_CXX_COMPILER="$cxx" -DBRELVIK_SOURCE_DIR="$src" >"$run.configure.log"
    cmake --build "$run" -j "$jobs" --target consumer >"$run.build.log"
    "$run/consumer"
    ;;
  no-install)
    rm -rf "$run"
    if cmake --install "$build" --prefix "$run" >"$run.log" 2>&1; then fail "a build with the test seams installed"; fi
    grep -q "test seams compiled in" "$run.log" || fail "installing failed without saying why: $(cat "$run.log")"
    [ ! -e "$run/lib" ] || fail "a build with the test seams installed libraries before it stopped"
    echo "consumer_test: a build with the test seams refuses to install"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
