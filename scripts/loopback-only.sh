#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback
# up, so that a test reaching for an address it was not given (a cloud's
# metadata address, outside DNS) fails instead of leaving the machine. Where
# the kernel allows no user namespaces, the program runs as it is, with a
# note on standard error.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
echo "loopback-only: no user namespaces here; $1 runs with the host's network" >&2
exec "$@"
