#!/usr/bin/env bash
# The build's step for the browser files when the npm registry cannot be
# reached: it must not fail, must say which files are missing, and must
# embed none of them; a file that differs from its pin must stop it. Runs
# the real step (cmake/assets.cmake through the kiv_assets target) in a
# fresh build folder, with npm pointed at loopback port 0 (every connection
# refused at once) and an empty cache, so nothing comes from the network or
# from earlier downloads.
set -euo pipefail
SOURCE=$1
WORK=$(mktemp -d /tmp/kiv-assets-build.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake -S "$SOURCE" -B "$WORK/build" -DKIV_TESTS=OFF -DKIV_BENCH=OFF >/dev/null
export npm_config_registry=http://127.0.0.1:0/ npm_config_cache=$WORK/npm-cache
if ! cmake --build "$WORK/build" --target kiv_assets >"$WORK/out.txt" 2>&1; then
  cat "$WORK/out.txt"
  fail "the build step failed without the registry"
fi
# CMake wraps its warnings: read the message as one line.
message=$(tr '\n' ' ' <"$WORK/out.txt" | tr -s ' ')
for part in "kiv assets: this build has no copy of" echarts/dist/echarts.min.js material-symbols/outlined.css \
    material-symbols/material-symbols-outlined.woff2 "npm ci failed" "assets=local is refused at start"; do
  [[ $message == *"$part"* ]] || { cat "$WORK/out.txt"; fail "the message does not say: $part"; }
done
generated=$WORK/build/generated/embedded_assets.cpp
[ -f "$generated" ] || fail "no $generated"
! grep -q incbin "$generated" || fail "files embedded without npm"
grep -q "std::string_view embeddedFile" "$generated" || fail "no embeddedFile in $generated"
echo "without the registry: the step passes, names the missing files and embeds none"

# A package whose file differs from its pin stops the build. The altered
# copy stands in node_modules with a lock copy that matches, so npm is not
# asked again.
modules=$WORK/build/assets-npm
mkdir -p "$modules/node_modules/echarts/dist" "$modules/node_modules/material-symbols"
cp "$SOURCE/assets/package.json" "$SOURCE/assets/package-lock.json" "$modules/"
echo '{}' >"$modules/node_modules/.package-lock.json"
echo 'window.altered = true;' >"$modules/node_modules/echarts/dist/echarts.min.js"
touch "$modules/node_modules/material-symbols/outlined.css" \
      "$modules/node_modules/material-symbols/material-symbols-outlined.woff2"
if cmake --build "$WORK/build" --target kiv_assets >"$WORK/out2.txt" 2>&1; then
  cat "$WORK/out2.txt"
  fail "an altered file did not stop the build"
fi
message=$(tr '\n' ' ' <"$WORK/out2.txt" | tr -s ' ')
for part in "node_modules/echarts/dist/echarts.min.js has the checksum sha384-" "is not the pinned one"; do
  [[ $message == *"$part"* ]] || { cat "$WORK/out2.txt"; fail "the message does not say: $part"; }
done
echo "an altered file: the build stops and names it"
