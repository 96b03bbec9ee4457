#!/usr/bin/env bash
# Peak memory of the agent under large scrapes: runs the large-scrape tests
# of agent_tests (tests/agent/large_scrape_agent_test.cc) with SIZE tables and pods
# (default 100,000) and prints their figure lines: peak RSS (VmHWM) with a
# backend that takes everything and with one that never answers (the
# sending queue bounded to 32 MiB, or to QUARNEL_LARGE_SCRAPE_QUEUED_BYTES
# when set: the default queue's bound is 268435456), the exit time after SIGTERM during such
# a scrape, and MongoDB's peak over its listDatabases reply (500,000
# databases). The tests' own bounds are asserted only at their default size.
#
#   bash bench/agent/large_scrape_rss.sh [build] [size] [gtest filter]
set -euo pipefail
build=${1:-build}
size=${2:-100000}
filter=${3:-'LargePostgres*:LargeScrapeAgentTest*'}
QUARNEL_LARGE_SCRAPE_SIZE=$size "$build/main/agent_tests" --gtest_filter="$filter" 2>&1 |
  grep -E '^(postgresql|k8s_cluster|mongodb),|^\[ +(FAILED|OK) +\]' || true
