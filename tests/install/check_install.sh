#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds and runs a
# separate host project against it through find_package and through
# pkg-config. The install must hold each file once; with the simulator
# built (third argument ON) the host's test program on RdrAccess::sim runs too,
# and with the JSON forms built (the build tree holds rdraccess-json.pc) a host
# program writes and reads back a users export through RdrAccess::json and
# through pkg-config's rdraccess-json. With the line library built (the build
# tree holds rdraccess-line.pc) the examples build against the install through
# find_package and through pkg-config's rdraccess-line, and poll the installed
# simulator.
set -euo pipefail
build_dir=$1
source_dir=$2
with_sim=${3:-OFF}
with_json=OFF
[ -f "$build_dir/rdraccess-json.pc" ] && with_json=ON
with_line=OFF
[ -f "$build_dir/rdraccess-line.pc" ] && with_line=ON
scratch=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log"
dups=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$scratch/install.log" | sort | uniq -d)
if [ -n "$dups" ]; then
  echo "installed more than once:"
  echo "$dups"
  exit 1
fi
cmake -S "$source_dir/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCONSUMER_WITH_SIM="$with_sim" -DCONSUMER_WITH_JSON="$with_json" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer"
if [ "$with_sim" = ON ]; then
  "$scratch/consumer/sim_consumer"
fi
if [ "$with_json" = ON ]; then
  "$scratch/consumer/json_consumer" "$scratch/users-cmake.json"
fi
libdir=$(ls -d "$scratch"/prefix/lib*/pkgconfig | head -n 1)
PKG_CONFIG_PATH=$libdir c++ -o "$scratch/pc_consumer" "$source_dir/consumer/main.cpp" \
  $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs rdraccess)
"$scratch/pc_consumer"
if [ "$with_json" = ON ]; then
  PKG_CONFIG_PATH=$libdir c++ -o "$scratch/pc_json_consumer" "$source_dir/consumer/json_main.cpp" \
    $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs rdraccess-json)
  "$scratch/pc_json_consumer" "$scratch/users-pc.json"
fi
if [ "$with_sim" = ON ]; then
  # The simulator's library through its own pkg-config file.
  [ "$(PKG_CONFIG_PATH=$libdir pkg-config --modversion rdraccess-sim)" = \
    "$(PKG_CONFIG_PATH=$libdir pkg-config --modversion rdraccess)" ]
  PKG_CONFIG_PATH=$libdir c++ -o "$scratch/pc_sim_consumer" "$source_dir/consumer/sim_main.cpp" \
    $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs rdraccess-sim)
  "$scratch/pc_sim_consumer"
fi
if [ "$with_line" = ON ]; then
  examples=$source_dir/../../examples
  cmake -S "$examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
  cmake --build "$scratch/examples" >/dev/null
  PKG_CONFIG_PATH=$libdir c++ -o "$scratch/pc_poll_status" "$examples/poll_status.cpp" \
    $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs rdraccess-line)
  exec 3< <("$scratch/prefix/bin/rdraccess-sim" --tcp 0 --addr 1)
  sim_pid=$!
  read -r -t 20 line <&3
  port=${line##*:}
  for poll in "$scratch/examples/poll_status" "$scratch/pc_poll_status"; do
    out=$("$poll" --tcp "127.0.0.1:$port" 1)
    if [[ ! $out =~ ^"reader 1: status "[0-9a-f\ ]+$ ]]; then
      echo "$poll: $out"
      exit 1
    fi
  done
fi
echo "installed package usable"
