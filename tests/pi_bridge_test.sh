#!/bin/sh
# Builds the Pi bridge with esbuild and runs its node tests against a stub Pi API.
set -eu
src="$1"
esbuild="$2"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$esbuild" "$src/src/drivers/pi/bridge/tarnwheel-pi-bridge.ts" --format=esm --platform=node --log-level=warning --outfile="$out/bridge.mjs"
BRIDGE_MODULE="$out/bridge.mjs" node --test "$src/src/drivers/pi/bridge/bridge.test.mjs"
