#!/usr/bin/env bash
# Installs what is missing, builds the service without sanitizers into build-run/, and runs it in the
# foreground on its built-in defaults (HTTPS on port 9006 with a self-signed certificate; configuration in
# ~/.corvanta/Helixd/config, logs in ~/.corvanta/Helixd/log). Extra arguments go to the service, e.g.
#   ./scripts/run.sh -d '{"httpServer":{"enable":true}}'
# Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-deps.sh

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELIX_SANITIZE= -DHELIX_BUILD_BENCH=OFF
cmake --build build-run -j "$(nproc)" --target helixd_service

rule=helixd/service/Startup/70-helixwork.rules
if [[ ! -e /etc/udev/rules.d/70-helixwork.rules ]]; then
  cat <<MSG
Note: without the udev rule only root can open the hubs. Install it once with
  sudo install -m 0644 $rule /etc/udev/rules.d/
  sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb
MSG
fi

exec ./build-run/bin/helixd_service "$@"
