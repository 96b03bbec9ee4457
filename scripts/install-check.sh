#!/usr/bin/env bash
# The install path of README.md ("Install") tried on a fresh Debian 12 root.
# Run by hand as root, not in CI: it downloads a minimal Debian 12 system
# (debootstrap) and the run-only packages from Debian's mirror.
#
#   1. builds quarnel-agent and quarnel-agent-launch in BUILD_DIR (default
#      build/, configured with the shipped flags when it has no tree yet);
#   2. `cmake --install` into a staging folder, prefix /usr/local;
#   3. debootstrap --variant=minbase bookworm into a new folder, then
#      scripts/setup.sh --run-only inside it (apt-get in the root);
#   4. copies the staged tree into the root and, in a network and mount
#      namespace of its own (loopback only, the root's /proc):
#      - ldd, run in the root, finds every library of both programs;
#      - the agent starts on the installed default.yaml, carries one OTLP/HTTP
#        log request to a loopback sink (libcurl then loads from the root),
#        and ends with status 0 on SIGTERM;
#      - the launcher, with that file in /etc/quarnel-agent/conf.d, starts
#        the installed agent, which ends the same way.
#
#   bash scripts/install-check.sh [BUILD_DIR]
#   QUARNEL_NO_BUILD=1         install what BUILD_DIR holds, without building
#   QUARNEL_KEEP_ROOT=1        keep the root afterwards (its path is printed)
#   QUARNEL_DEBIAN_MIRROR=URL  the mirror (default http://deb.debian.org/debian)
#
# Prints each step's outcome; exits non-zero when a step or a check fails.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root_dir/build}
mirror=${QUARNEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
prefix=/usr/local

if [ "$(id -u)" -ne 0 ]; then
  echo "install-check.sh: run as root (debootstrap, chroot and namespaces need it)" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi
for tool in unshare chroot ip ss curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "install-check.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d /tmp/quarnel-install-check.XXXXXX)
cleanup() {
  if [ "${QUARNEL_KEEP_ROOT:-0}" = 1 ]; then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
step() { echo; echo "=== $*"; }

step "build ($build)"
if [ "${QUARNEL_NO_BUILD:-0}" = 1 ]; then
  echo "not built (QUARNEL_NO_BUILD=1)"
elif [ ! -f "$build/build.ninja" ]; then
  # The flags of the shipped tree (scripts/test.sh).
  cmake -S "$root_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_WERROR=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DQUARNEL_TEST_SET=optimised -DQUARNEL_TEST_LINKER=lld >/dev/null
fi
if [ "${QUARNEL_NO_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target quarnel-agent quarnel-agent-launch
fi

step "cmake --install (prefix $prefix, staged in $work/stage)"
DESTDIR="$work/stage" cmake --install "$build" --prefix "$prefix"
(cd "$work/stage" && find . -type f | sort)

step "debootstrap --variant=minbase bookworm ($mirror)"
debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; exit 1; }
echo "packages in the fresh root: $(chroot "$work/root" dpkg-query -W | wc -l)"
# debootstrap writes no /etc/hosts, which every installed system has (the
# installer, cloud images and container engines write it); without it
# "localhost" has no address. The installer's lines:
if [ ! -e "$work/root/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$work/root/etc/hosts"
  echo "wrote /etc/hosts (localhost)"
fi

step "scripts/setup.sh --run-only in the root"
cp "$root_dir/scripts/setup.sh" "$work/root/tmp/setup.sh"
chroot "$work/root" bash /tmp/setup.sh --run-only >"$work/setup.log" 2>&1 || { tail -n 20 "$work/setup.log"; exit 1; }
echo "packages after it: $(chroot "$work/root" dpkg-query -W | wc -l)"

step "copy the installed tree into the root"
cp -a "$work/stage/." "$work/root/"

# The checks, in namespaces of their own: nothing they start can reach
# beyond loopback, and the root's /proc goes away with them.
cat >"$work/checks.sh" <<'EOF'
set -euo pipefail
r=$1
prefix=$2
ip link set lo up
mount -t proc proc "$r/proc"
status=0

echo "--- ldd in the root"
for prog in quarnel-agent quarnel-agent-launch; do
  out=$(chroot "$r" ldd "$prefix/bin/$prog" 2>&1) || { echo "$out"; exit 1; }
  echo "$prog:"
  echo "$out" | sed 's/^/  /'
  if echo "$out" | grep -q "not found"; then echo "FAIL: $prog: a library is missing"; status=1; fi
done

# A loopback OTLP/HTTP sink outside the root (the agent's default endpoint):
# answers 200 and notes each request's path.
python3 - "$r/../sink.log" <<'PY' &
import http.server, sys
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()
        with open(log, "a") as f:
            f.write(f"{self.path} {n} bytes\n")
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 14318), H).serve_forever()
PY
sink=$!
trap 'kill $sink 2>/dev/null || true' EXIT
for i in $(seq 1 100); do
  ss -ltnH | grep -q "127.0.0.1:14318 " && break
  sleep 0.1
done

# Starts a program in the root, waits until the agent is ready, sends one
# log record to it, waits for the export, stops it with SIGTERM.
run() {
  local name=$1
  shift
  local log="$r/../$name.log"
  : >"$r/../sink.log"
  chroot "$r" env -i PATH=/usr/local/bin:/usr/bin:/bin "$@" >"$log" 2>&1 &
  local pid=$!
  local i
  for i in $(seq 1 150); do
    grep -q "Everything is ready" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -q "Everything is ready" "$log"; then
    echo "FAIL: $name did not get ready"; tail -n 20 "$log"; status=1; kill -KILL "$pid" 2>/dev/null || true; return
  fi
  echo "$name: ready, listening on: $(ss -ltnH | awk '{print $4}' | sort | tr '\n' ' ')"
  local body='{"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"install check"}}]}]}]}'
  echo "POST /v1/logs to the agent: $(curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "$body" http://localhost:4318/v1/logs)"
  for i in $(seq 1 100); do
    grep -q "^/v1/logs" "$r/../sink.log" && break
    sleep 0.1
  done
  if grep -q "^/v1/logs" "$r/../sink.log"; then
    echo "exported to the sink: $(head -n 1 "$r/../sink.log")"
    echo "libcurl mapped from: $(grep -m 1 -o '/[^ ]*libcurl[^ ]*' "/proc/$pid/maps" || echo nothing)"
  else
    echo "FAIL: $name exported nothing"; status=1
  fi
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  echo "$name: exit status $rc after SIGTERM"
  [ "$rc" = 0 ] || { echo "FAIL: $name did not end cleanly"; tail -n 20 "$log"; status=1; }
  echo "$name: its last lines:"
  tail -n 3 "$log" | cut -c1-200 | sed 's/^/  /'
}

echo "--- quarnel-agent --config=file:$prefix/share/quarnel-agent/default.yaml"
run agent "$prefix/bin/quarnel-agent" "--config=file:$prefix/share/quarnel-agent/default.yaml"

echo "--- quarnel-agent-launch, default.yaml in /etc/quarnel-agent/conf.d"
mkdir -p "$r/etc/quarnel-agent/conf.d"
cp "$r$prefix/share/quarnel-agent/default.yaml" "$r/etc/quarnel-agent/conf.d/default.yaml"
run launcher "$prefix/bin/quarnel-agent-launch"

exit $status
EOF
step "checks in the root (own network and mount namespace)"
unshare --net --mount --fork bash "$work/checks.sh" "$work/root" "$prefix"
echo
echo "install check: passed"
