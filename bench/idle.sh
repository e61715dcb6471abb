#!/usr/bin/env bash
# Idle cost of the real tray beside a bare Qt status item (bench/bare_status_item.cpp, the
# yardstick): runs vt-tray against the stand-in agent and management server (status.json
# rewritten every 2 s, the watchdog on) and the bare item in the same run, and prints for both
#   - the CPU used over the first minute after start-up settles, as % of one core;
#   - the wake-ups (context switches) per second over that minute, per thread of the tray;
#   - the resident memory every 30 s over ten minutes, then the first, last and largest figure;
# and the tray's figures as ratios of the bare item's.
#
#   bash bench/idle.sh                  defaults: 60 s of CPU, 600 s of memory samples
#   VT_IDLE_CPU_SECONDS=60 VT_IDLE_RSS_SECONDS=120 VT_IDLE_RSS_EVERY=10 bash bench/idle.sh
#   bash bench/idle.sh --brief          a few seconds of each: shows that it all still runs (the
#                                       test command does this; as root only); its figures mean
#                                       little
#
# Builds into build/idle (override with VT_IDLE_BUILD); with --no-build it takes the programs
# already built there instead (the test command's own tree). As root it runs in a network
# namespace of its own, so that 127.0.0.1:48620 is free and nothing leaves the machine; otherwise
# the port must be free. The tray draws on Qt's offscreen platform, so no display is needed. The
# macOS programs the tray runs are the project's stand-ins. Everything started here is stopped at
# the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

brief=0
build_it=1
for arg in "$@"; do
  case $arg in
    --brief) brief=1 ;;
    --no-build) build_it=0 ;;
    *) echo "usage: bash bench/idle.sh [--brief] [--no-build]" >&2; exit 2 ;;
  esac
done
if [ "$brief" = 1 ]; then
  cpu_seconds=${VT_IDLE_CPU_SECONDS:-3}
  rss_seconds=${VT_IDLE_RSS_SECONDS:-3}
  rss_every=${VT_IDLE_RSS_EVERY:-1}
  settle_seconds=${VT_IDLE_SETTLE_SECONDS:-2}
else
  cpu_seconds=${VT_IDLE_CPU_SECONDS:-60}
  rss_seconds=${VT_IDLE_RSS_SECONDS:-600}
  rss_every=${VT_IDLE_RSS_EVERY:-30}
  settle_seconds=${VT_IDLE_SETTLE_SECONDS:-10}
fi
build="${VT_IDLE_BUILD:-$root/build/idle}"

if [ -z "${VT_IDLE_INNER:-}" ] && [ "$build_it" = 1 ]; then
  echo "== building (${build#$root/})"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF \
    -DVT_BUILD_BENCH=ON >/dev/null
  ninja -C "$build" vt-tray vt-standin vt-fake-macos-tool bare-status-item >/dev/null
fi
if [ -z "${VT_IDLE_INNER:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  VT_IDLE_INNER=1 VT_IDLE_NETNS=1 exec unshare -n bash "$0" "$@"
fi
# The brief run goes along with tests that may use the agent's port themselves.
if [ "$brief" = 1 ] && [ -z "${VT_IDLE_NETNS:-}" ]; then
  echo "idle: --brief runs only in a network namespace of its own (as root); skipped" >&2
  exit 77
fi
for prog in vt-tray vt-standin standin-bin/vt-fake-macos-tool bench/bare-status-item; do
  [ -x "$build/$prog" ] || { echo "idle: $build/$prog is not built" >&2; exit 1; }
done
if [ -n "${VT_IDLE_NETNS:-}" ]; then
  ip link set lo up
fi

if (exec 3<>/dev/tcp/127.0.0.1/48620) 2>/dev/null; then
  echo "idle: 127.0.0.1:48620 is in use (an agent or a demo?); stop it first." >&2
  exit 1
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/vt-idle-XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$run/home" "$run/bin" "$run/tmp" "$run/xdg"
chmod 700 "$run/tmp" "$run/xdg"
# A pgrep that finds nothing keeps this tray from taking over a tray that runs elsewhere.
for prog in osascript open pbcopy launchctl screencapture netbird route pgrep; do
  ln -s "$build/standin-bin/vt-fake-macos-tool" "$run/bin/$prog"
done

"$build/vt-standin" --install-dir "$run/install" --agent-port 48620 --status-every-ms 2000 \
  --ready-file "$run/standin.ready" >"$run/standin.log" 2>&1 &
pids+=($!)
# The waits for start-up end as soon as a program is up; their bounds leave room for a machine
# busy with other work.
for _ in $(seq 600); do [ -s "$run/standin.ready" ] && break; sleep 0.1; done
[ -s "$run/standin.ready" ] || { echo "idle: the stand-in did not start" >&2; cat "$run/standin.log" >&2; exit 1; }

env HOME="$run/home" VT_INSTALL_DIR="$run/install" PATH="$run/bin:$PATH" TMPDIR="$run/tmp" \
  XDG_RUNTIME_DIR="$run/xdg" QT_QPA_PLATFORM=offscreen VT_TRAY_WATCHDOG=1 \
  VT_STANDIN_LOG="$run/macos-calls.jsonl" \
  "$build/vt-tray" >"$run/tray.stdout" 2>"$run/tray.stderr" &
tray=$!
pids+=($tray)

for _ in $(seq 600); do
  grep -q "Vantor Tray v" "$run/home/.vt-agent/tray.log" 2>/dev/null && break
  kill -0 "$tray" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$tray" 2>/dev/null || { echo "idle: vt-tray ended early" >&2; cat "$run/tray.stderr" >&2; exit 1; }
grep -q "Vantor Tray v" "$run/home/.vt-agent/tray.log" 2>/dev/null ||
  { echo "idle: vt-tray did not start within 60 s" >&2; cat "$run/tray.stderr" >&2; exit 1; }

# The yardstick, started the same way.
env HOME="$run/home" TMPDIR="$run/tmp" XDG_RUNTIME_DIR="$run/xdg" QT_QPA_PLATFORM=offscreen \
  "$build/bench/bare-status-item" >"$run/bare.stdout" 2>"$run/bare.stderr" &
bare=$!
pids+=($bare)
echo "== vt-tray (pid $tray) and the bare status item (pid $bare) running; settling for ${settle_seconds} s"
sleep "$settle_seconds"
kill -0 "$bare" 2>/dev/null || { echo "idle: the bare status item ended early" >&2; cat "$run/bare.stderr" >&2; exit 1; }

hz=$(getconf CLK_TCK)
cpu_ticks() {  # utime + stime of a process, in clock ticks
  # The command name may hold blanks, so count fields after its closing parenthesis.
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
switches() {  # "tid name count" for every thread of a process: voluntary + involuntary switches
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(tr ' ' '_' <"$t/comm")" \
      '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print tid, name, n}' "$t/status" 2>/dev/null || true
  done
}
total_switches() { switches "$1" | awk '{n += $3} END {print n + 0}'; }

# CPU time: counted exactly by perf (task-clock, every thread, those started later included) when
# it is installed; otherwise from the clock ticks the kernel charges, which at these levels are
# few, so the figure is coarse (one tick more or less is shown below).
use_perf=0
if command -v perf >/dev/null 2>&1 && perf stat -e task-clock -x, true >/dev/null 2>&1; then
  use_perf=1
  perf stat -e task-clock -x, -o "$run/tray.perf" -p "$tray" >/dev/null 2>&1 &
  perf_tray=$!
  perf stat -e task-clock -x, -o "$run/bare.perf" -p "$bare" >/dev/null 2>&1 &
  perf_bare=$!
  pids+=("$perf_tray" "$perf_bare")
fi
start_time=$(date +%s.%N)
tray_ticks0=$(cpu_ticks "$tray"); bare_ticks0=$(cpu_ticks "$bare")
switches "$tray" >"$run/tray.switches0"
bare_sw0=$(total_switches "$bare")
tray_first=$(rss_kb "$tray"); bare_first=$(rss_kb "$bare")
tray_max=$tray_first; bare_max=$bare_first; tray_last=$tray_first; bare_last=$bare_first
cpu_done=0
printf '%8s  %12s  %12s\n' "seconds" "tray RSS kB" "bare RSS kB"
printf '%8d  %12d  %12d\n' 0 "$tray_first" "$bare_first"
elapsed=0
start_s=$(date +%s)
next_rss=$rss_every
total=$(( rss_seconds > cpu_seconds ? rss_seconds : cpu_seconds ))
while [ "$elapsed" -lt "$total" ]; do
  sleep 1
  elapsed=$(( $(date +%s) - start_s ))  # wall seconds: on a busy machine a round takes longer than 1 s
  kill -0 "$tray" 2>/dev/null || { echo "idle: vt-tray ended during the run" >&2; exit 1; }
  kill -0 "$bare" 2>/dev/null || { echo "idle: the bare status item ended during the run" >&2; exit 1; }
  if [ "$cpu_done" = 0 ] && [ "$elapsed" -ge "$cpu_seconds" ]; then
    now_time=$(date +%s.%N)
    span=$(awk -v a="$start_time" -v b="$now_time" 'BEGIN {print b - a}')
    tray_cpu=$(awk -v t=$(( $(cpu_ticks "$tray") - tray_ticks0 )) -v hz="$hz" -v s="$span" 'BEGIN {printf "%.4f", 100 * t / hz / s}')
    bare_cpu=$(awk -v t=$(( $(cpu_ticks "$bare") - bare_ticks0 )) -v hz="$hz" -v s="$span" 'BEGIN {printf "%.4f", 100 * t / hz / s}')
    switches "$tray" >"$run/tray.switches1"
    bare_wakes=$(awk -v n=$(( $(total_switches "$bare") - bare_sw0 )) -v s="$span" 'BEGIN {printf "%.2f", n / s}')
    tray_wakes=$(awk -v s="$span" 'NR == FNR {a[$1] = $3; next} {n += $3 - a[$1]} END {printf "%.2f", n / s}' \
      "$run/tray.switches0" "$run/tray.switches1")
    # CPU time is counted in clock ticks: one tick more or less moves the figure by this much.
    tick_pct=$(awk -v hz="$hz" -v s="$span" 'BEGIN {printf "%.4f", 100 / hz / s}')
    how="from clock ticks; one tick: ${tick_pct} %; measure 600 s or more for a figure near 0.03 %"
    if [ "$use_perf" = 1 ]; then
      kill -INT "$perf_tray" "$perf_bare" 2>/dev/null || true
      wait "$perf_tray" "$perf_bare" 2>/dev/null || true
      # perf writes "<not counted>" for a process that never ran in the window.
      task_ms() { awk -F, '$3 ~ /^task-clock/ {print ($1 ~ /^[0-9.]+$/ ? $1 : 0)}' "$1"; }
      tray_ms=$(task_ms "$run/tray.perf"); bare_ms=$(task_ms "$run/bare.perf")
      if [ -n "$tray_ms" ] && [ -n "$bare_ms" ]; then
        tray_cpu=$(awk -v m="$tray_ms" -v s="$span" 'BEGIN {printf "%.4f", m / 10 / s}')
        bare_cpu=$(awk -v m="$bare_ms" -v s="$span" 'BEGIN {printf "%.4f", m / 10 / s}')
        how="counted by perf: tray ${tray_ms} ms, bare ${bare_ms} ms on a CPU"
      fi
    fi
    echo "cpu over $(printf '%.0f' "$span") s: tray ${tray_cpu} %, bare ${bare_cpu} % of one core ($how)"
    echo "wake-ups per second: tray ${tray_wakes}, bare ${bare_wakes}; the tray's by thread:"
    awk -v s="$span" 'NR == FNR {a[$1] = $3; next} {printf "  %-8s %-16s %8.2f/s\n", $1, $2, ($3 - a[$1]) / s}' \
      "$run/tray.switches0" "$run/tray.switches1"
    cpu_done=1
  fi
  if [ "$elapsed" -ge "$next_rss" ] && [ "$next_rss" -le "$rss_seconds" ]; then
    next_rss=$((next_rss + rss_every))
    tray_last=$(rss_kb "$tray"); bare_last=$(rss_kb "$bare")
    [ "$tray_last" -gt "$tray_max" ] && tray_max=$tray_last
    [ "$bare_last" -gt "$bare_max" ] && bare_max=$bare_last
    printf '%8d  %12d  %12d\n' "$elapsed" "$tray_last" "$bare_last"
  fi
done

echo "tray rss: first ${tray_first} kB, last ${tray_last} kB, largest ${tray_max} kB, change $((tray_last - tray_first)) kB over ${rss_seconds} s"
echo "bare rss: first ${bare_first} kB, last ${bare_last} kB, largest ${bare_max} kB"
awk -v tl="$tray_last" -v bl="$bare_last" -v tc="$tray_cpu" -v bc="$bare_cpu" -v tw="$tray_wakes" -v bw="$bare_wakes" 'BEGIN {
  printf "ratio tray/bare: rss %.2f (goal <= 1.20)", tl / bl
  if (bc > 0) printf ", cpu %.2f", tc / bc; else printf ", cpu n/a (bare used none)"
  if (bw > 0) printf ", wake-ups %.2f", tw / bw
  printf "; tray cpu %.4f %% of a core (goal <= 0.03)\n", tc
}'
