#!/usr/bin/env bash
# Fetches a 32 MB file over 127.0.0.1 from our tftp and from tftpd-hpa's in.tftpd and prints
# the times and ratios. Installs tftpd-hpa when it is missing, without letting the package
# start its system service: the benchmark runs in.tftpd itself, in the foreground, on
# 127.0.0.1 with a free port and a temporary folder, and ends it afterwards.
# Extra arguments go to the benchmark (--runs N, --mb N). BUILD_DIR picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

hpa=/usr/sbin/in.tftpd
if [ ! -x "$hpa" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # invoke-rc.d asks policy-rc.d whether to start services; 101 means "no".
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    guard=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  status=0
  { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends tftpd-hpa >/dev/null; } || status=$?
  [ -z "$guard" ] || $sudo rm -f /usr/sbin/policy-rc.d
  [ "$status" -eq 0 ] || { echo "tftp_bench: installing tftpd-hpa failed" >&2; exit 1; }
  # Under systemd the unit would still be enabled for the next boot.
  if [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now tftpd-hpa >/dev/null 2>&1 || true
  fi
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" tftp tftp_bench >/dev/null
exec "$build/bench/tftp_bench" --tftp "$build/bin/tftp" --in-tftpd "$hpa" "$@"
