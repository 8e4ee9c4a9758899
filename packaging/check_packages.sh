#!/usr/bin/env bash
# Unpacks the Debian packages into a scratch root with dpkg-deb -x and uses
# them from there: rdrctl --version, rdrctl against rdraccess-sim, a host
# program built through find_package and through pkg-config, the examples on
# the line library, one on the JSON forms that exchanges a users file with
# rdrctl, and the Python module.
#   check_packages.sh DEB_DIR VERSION SOURCE_DIR
set -euo pipefail
debs=$1
version=$2
source_dir=$3
scratch=$(mktemp -d)
sim_pid=
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

for pkg in librdraccess0 librdraccess-dev rdraccess-tools python3-rdraccess; do
    deb=$(ls "$debs"/${pkg}_"$version"_*.deb 2>/dev/null | head -n 1)
    if [[ -z $deb ]]; then
        [[ $pkg == python3-rdraccess ]] && { echo "no Python package (pybind11 missing)"; continue; }
        echo "package $pkg $version is missing in $debs" >&2
        exit 1
    fi
    dpkg-deb -x "$deb" "$scratch/root"
done
root=$scratch/root
libdir=$(dirname "$(ls "$root"/usr/lib/*/librdraccess.so.* | head -n 1)")
export LD_LIBRARY_PATH=$libdir

# dpkg installs and removes the runtime package (in a database and a root
# of their own, with its scripts run outside a chroot) and a remove leaves
# nothing behind: no maintainer script, no state "rc".
deb=$(ls "$debs"/librdraccess0_"$version"_*.deb | head -n 1)
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Eq '(^|/)(preinst|postinst|prerm|postrm)$'; then
    echo "librdraccess0 has maintainer scripts:" >&2
    dpkg-deb --ctrl-tarfile "$deb" | tar -t >&2
    exit 1
fi
triggers=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers)
grep -qx 'activate-noawait ldconfig' <<<"$triggers"
admin=$scratch/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$scratch/inst"
touch "$admin/status" "$admin/available"
dpkg_scratch=(dpkg "--admindir=$admin" "--instdir=$scratch/inst" --force-not-root --force-script-chrootless
              --force-depends --log=/dev/null)
PATH=/usr/sbin:/sbin:$PATH "${dpkg_scratch[@]}" -i "$deb" >/dev/null 2>&1
[[ $(dpkg-query "--admindir=$admin" -W -f='${db:Status-Abbrev}' librdraccess0) == "ii " ]]
PATH=/usr/sbin:/sbin:$PATH "${dpkg_scratch[@]}" -r librdraccess0 >/dev/null 2>&1
state=$(dpkg-query "--admindir=$admin" -W -f='${db:Status-Abbrev}' librdraccess0 2>/dev/null || true)
if [[ -n $state && $state != "un " ]]; then
    echo "librdraccess0 is left in state '$state' after dpkg -r" >&2
    exit 1
fi
[[ -z $(find "$scratch/inst" -type f) ]]

# The tools.
[[ $("$root/usr/bin/rdrctl" --version) == "rdrctl $version" ]]
[[ $("$root/usr/bin/rdraccess-sim" --version) == "rdraccess-sim $version" ]]
exec 3< <("$root/usr/bin/rdraccess-sim" --tcp 0 --addr 1)
sim_pid=$!
read -r -t 20 line <&3
port=${line##*:}
"$root/usr/bin/rdrctl" --tcp "127.0.0.1:$port" status >/dev/null
[[ -s $root/usr/share/man/man1/rdrctl.1 && -s $root/usr/share/bash-completion/completions/rdrctl ]]

# A host program through the CMake package and through pkg-config.
cmake -S "$source_dir/host" -B "$scratch/host" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/host" >/dev/null
"$scratch/host/host" "$version"
PKG_CONFIG_PATH=$libdir/pkgconfig c++ -o "$scratch/pc_host" "$source_dir/host/main.cpp" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rdraccess)
"$scratch/pc_host" "$version"
# The static library links on its own.
PKG_CONFIG_PATH=$libdir/pkgconfig c++ -o "$scratch/static_host" "$source_dir/host/main.cpp" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags rdraccess) "$libdir/librdraccess.a" -pthread
env -u LD_LIBRARY_PATH "$scratch/static_host" "$version"

# The line library: the examples build against the development package,
# through the CMake package and through pkg-config, and poll the simulated
# reader.
[[ -s $root/usr/include/rdraccess/line.h && -s $libdir/librdraccess_line.a &&
   -s $libdir/pkgconfig/rdraccess-line.pc ]]
examples=$source_dir/../examples
cmake -S "$examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/examples" >/dev/null
PKG_CONFIG_PATH=$libdir/pkgconfig c++ -o "$scratch/pc_poll_status" "$examples/poll_status.cpp" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rdraccess-line)
for poll in "$scratch/examples/poll_status" "$scratch/pc_poll_status"; do
    [[ $("$poll" --tcp "127.0.0.1:$port" 1) =~ ^"reader 1: status "[0-9a-f\ ]+$ ]]
done

# The JSON forms: a host's users file goes into the simulated reader through
# rdrctl, and rdrctl's export of it reads back in the host, through the CMake
# package and through pkg-config.
[[ -s $root/usr/include/rdraccess/json/json_hand.h && -s $libdir/librdraccess_json.a &&
   -s $libdir/pkgconfig/rdraccess-json.pc ]]
"$scratch/host/json_host" write "$scratch/host-users.json"
"$root/usr/bin/rdrctl" --tcp "127.0.0.1:$port" users import "$scratch/host-users.json" >/dev/null
"$root/usr/bin/rdrctl" --tcp "127.0.0.1:$port" users export "$scratch/rdrctl-users.json" >/dev/null
"$scratch/host/json_host" compare "$scratch/rdrctl-users.json" "$scratch/host-users.json"
PKG_CONFIG_PATH=$libdir/pkgconfig c++ -o "$scratch/pc_json_host" "$source_dir/host/json_host.cpp" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rdraccess-json)
"$scratch/pc_json_host" compare "$scratch/rdrctl-users.json" "$scratch/host-users.json"

# The Python module, with the system's interpreter.
if [[ -d $root/usr/lib/python3/dist-packages/rdraccess ]]; then
    PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$version" <<'PY'
import sys
import rdraccess
assert rdraccess.__version__ == sys.argv[1], rdraccess.__version__
with rdraccess.SimLine() as line:
    assert line.hand_reader(1).status().flags == []
PY
fi
echo "packages $version install and work"
