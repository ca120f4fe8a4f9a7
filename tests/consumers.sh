#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds the example consumers against
# it, once through pkg-config and once through find_package; then builds the Debian package.
#   tests/consumers.sh BUILD_DIR SOURCE_DIR [-Werror]
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
werror=${3:-} # the build's own choice (Z2_WERROR)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
export LD_LIBRARY_PATH=$prefix/lib

# pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -std=c99 -Wall -Wextra -pedantic ${werror:+"$werror"} "$source/examples/consumer/consumer.c" \
  $(pkg-config --cflags --libs zeva2_roz_ovudid) -o "$work/consumer_c_pc"
"$work/consumer_c_pc"
if [ -f "$source/examples/consumer/consumer.cpp" ]; then
  c++ -std=c++17 -Wall -Wextra -pedantic ${werror:+"$werror"} "$source/examples/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs zeva2_roz_ovudid) -pthread -o "$work/consumer_cpp_pc"
  "$work/consumer_cpp_pc"
fi

# find_package
cmake -S "$source/examples/consumer" -B "$work/consumer-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer_c"
[ ! -x "$work/consumer-build/consumer_cpp" ] || "$work/consumer-build/consumer_cpp"

# Debian package
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null)
deb=$(ls "$work"/*.deb)
# Listed first: grep -q would stop reading early and fail the pipe under pipefail.
contents=$(dpkg-deb -c "$deb")
grep -q 'zeva2_roz_ovudid.so.1$' <<<"$contents"
grep -q 'include/zeva2_roz_ovudid.h$' <<<"$contents"
grep -q 'include/zeva2_roz_ovudid.hpp$' <<<"$contents"
echo "consumers built and ran; package $(basename "$deb")"
