#!/usr/bin/env bash
# Builds the Debian packages in BUILD_DIR (a shared-library build for the
# prefix /usr), then checks them with check_packages.sh.
#   make_packages.sh SOURCE_DIR BUILD_DIR [JOBS]
set -euo pipefail
source_dir=$1
build_dir=$2
jobs=${3:-2}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DRDR_WERROR=ON -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DRDR_BUILD_TESTS=OFF -DRDR_BUILD_BENCH=OFF \
    -DRDR_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
ls "$build_dir"/*.deb
"$source_dir/packaging/check_packages.sh" "$build_dir" "$version" "$source_dir/packaging"
