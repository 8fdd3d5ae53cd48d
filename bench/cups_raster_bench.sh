#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# What a phone's receipt costs through the driver's CUPS queue, all the
# processes of the job: a private cupsd (its own folders in a temporary
# one, listening only on a local socket there, stopped by its process id)
# with a queue of the driver's PPD and one of the same PPD without its
# lines for PWG raster and Apple raster (the way of a PDF, as the queues
# printed them before), both printing to file:/dev/null.  JOBS jobs of
# each kind are sent at once with lp; the figure is the CPU time that cupsd
# spent, its own and that of everything it started for them (filters,
# their children), per job, from /proc, and the time until the last one
# ended.  Then the filters alone, as the scheduler runs them
# (tarkel-phone-raster-bench).
#
# Usage: bench/cups_raster_bench.sh [JOBS]
set -euo pipefail
jobs=${1:-20}
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARKEL_BENCH=ON >/dev/null
cmake --build build-bench --target tarkel-phone-raster-bench tarkel-queue-bench rastertotarkel pwgtotarkel ppds \
  tarkel-printer-app >/dev/null
work=$(mktemp -d)
cupsd=
stop() {
  if [ -n "$cupsd" ]; then
    kill "$cupsd" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$cupsd" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$cupsd" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
# cupsd runs the filters as its own unprivileged user, which reads here.
chmod 755 "$work"
bash scripts/cups-serverbin.sh "$work" --filter build-bench/filter/rastertotarkel \
  --filter build-bench/filter/pwgtotarkel
for sub in spool tmp state cache log ppd; do mkdir -p "$work/$sub"; done
chmod 1777 "$work/tmp"
sock=$work/cups.sock
cat >"$work/cupsd.conf" <<EOF
Listen $sock
LogLevel warn
Browsing Off
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >>"$work/cups-files.conf" <<EOF
FileDevice Yes
RequestRoot $work/spool
TempDir $work/tmp
StateDir $work/state
CacheDir $work/cache
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
Printcap $work/printcap
SystemGroup root
EOF
cupsd -f -c "$work/cupsd.conf" -s "$work/cups-files.conf" &
cupsd=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "cupsd did not start" >&2; cat "$work/log/error_log" >&2; exit 1; }
grep -v ' pwgtotarkel"' build-bench/ppd/tr80.ppd >"$work/pdf-way.ppd"
# PrinterStatus off: a file: queue has no backend to answer the filter's
# question on the side channel, which it would wait 10 s for.
lpadmin -h "$sock" -p receipt -E -v file:/dev/null -P build-bench/ppd/tr80.ppd -o PrinterStatus=False 2>/dev/null
lpadmin -h "$sock" -p pdfway -E -v file:/dev/null -P "$work/pdf-way.ppd" -o PrinterStatus=False 2>/dev/null
build-bench/bench/tarkel-phone-raster-bench --write "$work"

ticks=$(getconf CLK_TCK)
# cupsd's CPU time, its own and its reaped children's, in clock ticks.
cpu() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$cupsd/stat"; }
# Sends JOBS jobs of file to queue, waits until all have ended (2 minutes
# at most) and prints the CPU milliseconds a job and the seconds it took.
batch() {
  local queue=$1 file=$2 before start
  before=$(cpu)
  start=$(date +%s.%N)
  for _ in $(seq "$jobs"); do lp -h "$sock" -d "$queue" -o media=custom_80x200mm_80x200mm "$file" >/dev/null; done
  for _ in $(seq 1200); do
    [ -z "$(lpstat -h "$sock" -o "$queue" 2>/dev/null)" ] && break
    sleep 0.1
  done
  [ -z "$(lpstat -h "$sock" -o "$queue" 2>/dev/null)" ] || { echo "the jobs did not end" >&2; exit 1; }
  awk -v t="$(( $(cpu) - before ))" -v n="$jobs" -v hz="$ticks" -v s="$start" -v e="$(date +%s.%N)" \
    'BEGIN { printf "%.1f %.2f\n", t * 1000 / hz / n, e - s }'
}
# A first job of each kind, not counted, so that every way runs warm.
for queue_file in receipt:receipt.ras receipt:receipt.pwg pdfway:receipt.pwg; do
  jobs=1 batch "${queue_file%%:*}" "$work/${queue_file#*:}" >/dev/null
done

echo "Through a private cupsd on this machine ($(nproc) cores), $jobs jobs of each at once, a grey receipt"
echo "drawn on 80 x 200 mm at 180 dpi: CPU a job of cupsd and all it started, and the time for all $jobs"
read -r base base_s < <(batch receipt "$work/receipt.ras")
printf '  %-44s %7.1f ms  (%+6.1f ms)  %5.2f s\n' "CUPS raster, rastertotarkel" "$base" 0 "$base_s"
worst=0
for way in "PWG raster, pwgtotarkel:receipt:receipt.pwg" "Apple raster, pwgtotarkel:receipt:receipt.urf" \
    "PWG raster, the PDF way (4 filters):pdfway:receipt.pwg"; do
  IFS=: read -r name queue file <<<"$way"
  read -r ms s < <(batch "$queue" "$work/$file")
  printf '  %-44s %7.1f ms  (%+6.1f ms)  %5.2f s\n' "$name" "$ms" "$(awk -v a="$ms" -v b="$base" 'BEGIN { print a - b }')" "$s"
  [ "$queue" = receipt ] && worst=$(awk -v a="$ms" -v b="$base" -v w="$worst" 'BEGIN { d = a - b; print (d > w ? d : w) }')
done
awk -v w="$worst" 'BEGIN { printf "goal: phone raster at most 30 ms a job above CUPS raster: %+.1f ms, %s\n", w, w <= 30 ? "met" : "NOT met" }'
echo
echo "The job's filters alone, as the scheduler runs them:"
build-bench/bench/tarkel-phone-raster-bench 15
echo
echo "The printer application taking jobs, beside this scheduler:"
build-bench/bench/tarkel-queue-bench 1000 --cups "$sock" receipt
