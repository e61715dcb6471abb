#!/usr/bin/env bash
# Idle cost of the real tray: runs vt-tray against the stand-in agent and management server
# (status.json rewritten every 2 s, the watchdog on) and prints
#   - the CPU it uses over the first minute after start-up settles, as % of one core;
#   - its resident memory every 30 s over ten minutes, then the first, last and largest figure.
#
#   bash bench/idle.sh                  defaults: 60 s of CPU, 600 s of memory samples
#   VT_IDLE_CPU_SECONDS=60 VT_IDLE_RSS_SECONDS=120 VT_IDLE_RSS_EVERY=10 bash bench/idle.sh
#
# Builds into build/idle (override with VT_IDLE_BUILD). As root it runs in a network namespace of
# its own, so that 127.0.0.1:48620 is free and nothing leaves the machine; otherwise the port must
# be free. The tray draws on Qt's offscreen platform, so no display is needed. The macOS programs
# the tray runs are the project's stand-ins. Everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cpu_seconds=${VT_IDLE_CPU_SECONDS:-60}
rss_seconds=${VT_IDLE_RSS_SECONDS:-600}
rss_every=${VT_IDLE_RSS_EVERY:-30}
settle_seconds=${VT_IDLE_SETTLE_SECONDS:-10}
build="${VT_IDLE_BUILD:-$root/build/idle}"

if [ -z "${VT_IDLE_INNER:-}" ]; then
  echo "== building (${build#$root/})"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF \
    -DVT_BUILD_BENCH=OFF >/dev/null
  ninja -C "$build" vt-tray vt-standin vt-fake-macos-tool >/dev/null
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    VT_IDLE_INNER=1 VT_IDLE_NETNS=1 exec unshare -n bash "$0" "$@"
  fi
fi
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
for _ in $(seq 100); do [ -s "$run/standin.ready" ] && break; sleep 0.1; done
[ -s "$run/standin.ready" ] || { echo "idle: the stand-in did not start" >&2; cat "$run/standin.log" >&2; exit 1; }

env HOME="$run/home" VT_INSTALL_DIR="$run/install" PATH="$run/bin:$PATH" TMPDIR="$run/tmp" \
  XDG_RUNTIME_DIR="$run/xdg" QT_QPA_PLATFORM=offscreen VT_TRAY_WATCHDOG=1 \
  VT_STANDIN_LOG="$run/macos-calls.jsonl" \
  "$build/vt-tray" >"$run/tray.stdout" 2>"$run/tray.stderr" &
tray=$!
pids+=($tray)

for _ in $(seq 200); do
  grep -q "Vantor Tray v" "$run/home/.vt-agent/tray.log" 2>/dev/null && break
  sleep 0.1
done
kill -0 "$tray" 2>/dev/null || { echo "idle: vt-tray ended early" >&2; cat "$run/tray.stderr" >&2; exit 1; }
echo "== vt-tray running (pid $tray); settling for ${settle_seconds} s"
sleep "$settle_seconds"

hz=$(getconf CLK_TCK)
cpu_ticks() {  # utime + stime of the tray, in clock ticks
  # The command name may hold blanks, so count fields after its closing parenthesis.
  sed 's/.*) //' "/proc/$tray/stat" | awk '{print $12 + $13}'
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$tray/status"; }

start_ticks=$(cpu_ticks)
start_time=$(date +%s.%N)
first_rss=$(rss_kb)
max_rss=$first_rss
last_rss=$first_rss
cpu_done=0
printf '%8s  %10s\n' "seconds" "RSS kB"
printf '%8d  %10d\n' 0 "$first_rss"
elapsed=0
total=$(( rss_seconds > cpu_seconds ? rss_seconds : cpu_seconds ))
while [ "$elapsed" -lt "$total" ]; do
  sleep 1
  elapsed=$((elapsed + 1))
  kill -0 "$tray" 2>/dev/null || { echo "idle: vt-tray ended during the run" >&2; exit 1; }
  if [ "$cpu_done" = 0 ] && [ "$elapsed" -ge "$cpu_seconds" ]; then
    now_ticks=$(cpu_ticks)
    now_time=$(date +%s.%N)
    cpu_line=$(awk -v t=$((now_ticks - start_ticks)) -v hz="$hz" -v a="$start_time" -v b="$now_time" \
      'BEGIN { s = b - a; printf "cpu: %.3f %% of one core over %.0f s (%d ticks of 1/%d s)", 100 * t / hz / s, s, t, hz }')
    echo "$cpu_line"
    cpu_done=1
  fi
  if [ $((elapsed % rss_every)) = 0 ] && [ "$elapsed" -le "$rss_seconds" ]; then
    last_rss=$(rss_kb)
    [ "$last_rss" -gt "$max_rss" ] && max_rss=$last_rss
    printf '%8d  %10d\n' "$elapsed" "$last_rss"
  fi
done

echo "${cpu_line}"
echo "rss: first ${first_rss} kB, last ${last_rss} kB, largest ${max_rss} kB, change $((last_rss - first_rss)) kB over ${rss_seconds} s"
