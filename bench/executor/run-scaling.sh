#!/usr/bin/env bash
# bench/executor/run-scaling.sh <build dir> [max load] [max wait seconds]
#
# Scaling figures need a quiet machine: this waits (up to the given seconds,
# 1800 by default) until the one-minute load average is below the given value
# (1.5 by default), then runs the executor's scaling rows (about three
# minutes) under a real-time policy as the audio thread would run, and prints
# one line per row with its anchor figures beside it. Each row states the
# load it started at.
set -euo pipefail
build=${1:?build dir}
max_load=${2:-1.5}
max_wait=${3:-1800}
waited=0
while awk -v m="$max_load" '{exit !($1 >= m)}' /proc/loadavg && ((waited < max_wait)); do
  sleep 10
  waited=$((waited + 10))
done
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) (waited ${waited}s)"
rows='^(wake_latency|chains|chains_paced|chains_engaged_64|chains_engaged_128|chains_static_anchor|overhead_1024)/'
chrt -f 10 "$build/benchmarks/executor" --benchmark_filter="$rows" --benchmark_min_time=0.5 \
  --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    name = b["name"].replace("/manual_time", "").replace("/iterations:1", "")
    if name.startswith("wake_latency"):
        print("%-30s signal p50 %.1f us  wake p50 %.1f p95 %.1f us (caller busy: %.1f)  load %.1f" % (
            name, b["signal_p50_us"], b["wake_p50_us"], b["wake_p95_us"], b["spun_wake_p50_us"], b["load"]))
        continue
    print("%-30s eff %.3f  parallel %8.1f us  ideal %8.1f us  serial %8.1f us  ns/task %6.0f  wait %6.1f us  load %.1f" % (
        name, b["efficiency"], b["parallel_us"], b["ideal_us"], b["serial_us"], b.get("ns_per_task", 0),
        b.get("wait_us", 0), b["load"]))
'
