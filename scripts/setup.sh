#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: apt-get
# skips what is already installed.
#
#   scripts/setup.sh                  everything that building and testing need
#   scripts/setup.sh --run-only       only what a node needs to run the
#                                     installed agent (README.md, "Install")
#   scripts/setup.sh --run-only --with-optional
#                                     the same and every client library that
#                                     some settings load on first use
#   --list                            prints the packages of the chosen set,
#                                     one a line, and installs nothing
set -euo pipefail

run_only=0
with_optional=0
list=0
for arg in "$@"; do
  case "$arg" in
    --run-only) run_only=1 ;;
    --with-optional) with_optional=1 ;;
    --list) list=1 ;;
    *)
      echo "setup.sh: unknown argument \"$arg\" (accepted: --run-only, --with-optional, --list)" >&2
      exit 2
      ;;
  esac
done
if [ $with_optional = 1 ] && [ $run_only = 0 ]; then
  echo "setup.sh: --with-optional goes with --run-only (the full set has every library already)" >&2
  exit 2
fi

# What the installed programs need on every node: the libraries the agent
# links (every one its ldd lists; tests/agent/install_agent_test.cc checks the list),
# libcurl and OpenSSL, which every HTTP client and TLS connection loads on
# first use (the OTLP/HTTP exporter of configs/default.yaml among them),
# c-ares, which the Prometheus receiver's lookups of its targets' names load, the
# certificates TLS verifies servers against, and the time-zone database.
runtime_packages=(
  libc6 libgcc-s1 libstdc++6
  libjemalloc2
  libfmt9 libyaml-cpp0.7 libyaml-0-2 libsimdjson14 libre2-9 libpugixml1v5
  libprotobuf-lite32 liblmdb0 libnghttp2-14 libdate-tz3
  zlib1g libzstd1 libsnappy1v5 liblz4-1 libdeflate0 libxxhash0
  libcurl4 libssl3 libc-ares2 ca-certificates tzdata
)
# Loaded on first use by some settings only (README.md, "Install"): the SQL
# drivers of sql_query (postgres, mysql, sqlserver and tds) and ICU
# (localized time names, component names beyond ASCII).
optional_packages=(
  libpq5 libmariadb3 libsybdb5
  librdkafka1 libkrb5-3
  libicu72
  # the mongodb receiver's client
  libmongoc-1.0-0 libbson-1.0-0
  # the Event Hub receiver's AMQP 1.0 client
  libqpid-proton11
)

build_packages=(
  # toolchain
  g++ cmake ninja-build ccache python3 pkg-config
  clang libclang-rt-14-dev lld
  # lint (scripts/lint.sh; clang-tidy 22 checks the names, clang-tools the fixes)
  clang-format clang-tidy-22 clang-tools-14
  # libraries
  libfmt-dev libyaml-cpp-dev libyaml-dev nlohmann-json3-dev libsimdjson-dev
  libcurl4-openssl-dev libssl-dev openssl libc-ares-dev
  libboost1.81-dev libnghttp2-dev
  zlib1g-dev libzstd-dev libsnappy-dev liblz4-dev libdeflate-dev
  libxxhash-dev libre2-dev uuid-dev libcli11-dev libicu-dev
  libhowardhinnant-date-dev
  libprotobuf-dev protobuf-compiler
  liblmdb-dev
  # the allocator the agent links; the memory limiter reads and purges it
  libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the HTTP server load test (bench/httpserver/run_load.sh)
  nghttp2-client nginx-light
  # independent codecs the encoding tests compare against
  python3-zstandard python3-snappy python3-lz4
  # the independent XXH3 digests the hash tests compare against
  python3-xxhash
  # the user-agent rules compiled into the agent, and what reads them at build time
  uap-core
  python3-yaml
  # XML documents and XPath for the XML converters, and the XPath the tests compare against
  libpugixml-dev
  libxml2-utils
  # independent gRPC clients of the interop tests, the reference server of
  # bench/grpc, and its load generator (gRPC's CMake package names its
  # code generator, so that comes too)
  libgrpc++-dev protobuf-compiler-grpc python3-grpcio nghttp2-client
  # real senders and journal files of the network and journald input tests
  bsdutils socat systemd systemd-journal-remote openssl
  # loopback-only network namespaces for the cloud clients' tests
  util-linux iproute2
  # a real relay forwarding in its standard formats (syslog input tests)
  rsyslog
  # the independent scraper of the self-metrics endpoint test
  prometheus
  # the list of the agent's start-up functions (scripts/startup_functions.sh)
  valgrind
  # the reference of the host scrapers' figures (bench/hostmetrics), and
  # the exporters the scraping receivers are measured against (bench/exporters)
  prometheus-node-exporter
  prometheus-nginx-exporter prometheus-apache-exporter prometheus-postgres-exporter
  # the independent exposition parser of the scrape engine's tests
  python3-prometheus-client
  # metrics.proto, compiled for the scrape engine's protobuf oracle
  golang-github-prometheus-client-model-dev
  # an independent cluster API client of the fake API server's tests
  python3-kubernetes
  # an independent engine API client of the fake container engine's tests
  python3-docker
  # the SQL drivers' headers (the libraries load on first use) and the
  # servers the SQL tests start on loopback
  libpq-dev libmariadb-dev freetds-dev
  postgresql mariadb-server
  # the servers the receivers' tests start on loopback
  redis-server redis-tools apache2 rabbitmq-server
  # the requests the RabbitMQ test broker's set-up makes (queues, messages)
  curl
  # the Kafka client's headers (the library loads on first use), a real KDC
  # for its Kerberos logins, and the reference of its IAM token signing
  librdkafka-dev libkrb5-dev libsasl2-modules-gssapi-mit
  krb5-kdc krb5-admin-server krb5-user python3-botocore
  # the MongoDB client's headers (the library loads on first use); the
  # MongoDB test double reads and writes its documents with libbson
  libmongoc-dev libbson-dev
  # the AMQP 1.0 library's headers (loaded on first use by the Event Hub
  # receiver; its fake Event Hubs peer links it)
  libqpid-proton11-dev
)

if [ $run_only = 1 ]; then
  packages=("${runtime_packages[@]}")
  if [ $with_optional = 1 ]; then packages+=("${optional_packages[@]}"); fi
else
  # The tests run the built agent, so a build machine has what a node has.
  packages=("${build_packages[@]}" "${runtime_packages[@]}" "${optional_packages[@]}")
  # kubectl, the other independent client; Debian's package conflicts with
  # other kubectl packages, so only when none is on PATH.
  command -v kubectl >/dev/null 2>&1 || packages+=(kubernetes-client)
  # Node.js and npm for the blob storage emulator installed below; a Node.js
  # from elsewhere that brings its own npm conflicts with Debian's npm, so
  # only when there is none on PATH.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

if [ $list = 1 ]; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The blob storage emulator the Event Hub receiver's checkpoint tests run
# on loopback (tests/testservers/azurite.h looks in the same folder), from
# npm into a per-user folder. 3.35.0 is the last release that runs on
# Node 20.
if [ $run_only = 0 ]; then
  tools_dir="${QUARNEL_TOOLS_DIR:-$HOME/.cache/quarnel-tools}"
  azurite_dir="$tools_dir/azurite"
  if [ ! -x "$azurite_dir/node_modules/.bin/azurite-blob" ]; then
    mkdir -p "$azurite_dir"
    npm install --no-audit --no-fund --prefix "$azurite_dir" azurite@3.35.0
  fi
  echo "setup: azurite in $azurite_dir"
fi
