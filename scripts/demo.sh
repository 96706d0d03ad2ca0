#!/usr/bin/env bash
# The demo: installs what is missing, builds the plug-in and ovpod-host, and
# lists the offline examples: first the folders (one per feed), then the
# episodes of one of them.
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh host
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVPOD_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target ovpod-host -j "$(nproc)" >/dev/null
host="build/demo/tools/ovpod-host --offline examples --settings examples/settings.json"
echo "\$ ovpod-host --offline examples --settings examples/settings.json list"
$host list
echo
echo "\$ ovpod-host --offline examples --settings examples/settings.json list http://harbourlight.example/feed.rss"
$host list http://harbourlight.example/feed.rss
echo
echo "More: build/demo/tools/ovpod-host --help (play an episode, parse a feed file, stats, --json)"
