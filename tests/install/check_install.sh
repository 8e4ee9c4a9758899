#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds and runs a
# separate host project against it through find_package and through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source_dir/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer"
libdir=$(ls -d "$scratch"/prefix/lib*/pkgconfig | head -n 1)
PKG_CONFIG_PATH=$libdir c++ -o "$scratch/pc_consumer" "$source_dir/consumer/main.cpp" \
  $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs rdraccess)
"$scratch/pc_consumer"
echo "installed package usable"
