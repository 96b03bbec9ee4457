#!/usr/bin/env bash
# Sets up, builds the agent and runs it on the configuration the repository
# ships (configs/default.yaml): OTLP in over gRPC (localhost:4317) and HTTP
# (localhost:4318), batched, sent on as OTLP/HTTP to QUARNEL_EXPORT_ENDPOINT
# (default http://localhost:14318); the agent's own metrics at
# http://localhost:8888/metrics. Extra arguments go to the agent, e.g.
#   bash scripts/run.sh --set=exporters::otlp_http::compression=zstd
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target quarnel-agent
if [ -z "${QUARNEL_EXPORT_ENDPOINT:-}" ]; then
  echo "run.sh: QUARNEL_EXPORT_ENDPOINT is not set, so the agent exports to http://localhost:14318; set it to send elsewhere, e.g. QUARNEL_EXPORT_ENDPOINT=https://collector.example:4318 bash scripts/run.sh" >&2
fi
exec "$root/build/main/quarnel-agent" --config="file:$root/configs/default.yaml" "$@"
