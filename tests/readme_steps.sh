#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's walk-through as a newcomer would: every ```sh block marked
# <!-- readme-step --> in order, in a copy of the tree as a fresh clone holds it, with only the
# port (9000) and the install prefix ($HOME/.local) replaced. A block marked
# <!-- readme-step: background --> is started and left running, like a second terminal. Each
# step is bounded in time.
#   tests/readme_steps.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
background=()
cleanup() {
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

mkdir "$work/clone"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 cp --parents -t "$work/clone")
prefix="$work/prefix"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The marked blocks, NUL-separated, each prefixed by its mode.
python3 - "$source/README.md" >"$work/steps" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for mode, body in re.findall(r"<!-- readme-step(: background)? -->\n```sh\n(.*?)```", text, re.S):
    sys.stdout.write(("background" if mode else "run") + "\n" + body + "\0")
PY
count=$(tr -cd '\0' <"$work/steps" | wc -c)
[ "$count" -ge 8 ] || { echo "readme: only $count marked steps found" >&2; exit 1; }

# wait_for_port: the background server listens before the next step, as a reader would see.
wait_for_port() {
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "readme: nothing listens on port $port" >&2
  return 1
}

cd "$work/clone"
n=0
while IFS= read -r -d '' step; do
  n=$((n + 1))
  mode=${step%%$'\n'*}
  body=${step#*$'\n'}
  body=${body//9000/$port}
  body=${body//'$HOME/.local'/$prefix}
  echo "== step $n ($mode)"
  printf '%s' "$body"
  if [ "$mode" = background ]; then
    setsid bash -c "$body" >"$work/background$n.log" 2>&1 &
    background+=($!)
    wait_for_port
  elif ! timeout 600 bash -euo pipefail -c "$body" >"$work/step$n.log" 2>&1; then
    echo "readme: step $n failed:" >&2
    cat "$work/step$n.log" >&2
    exit 1
  fi
done <"$work/steps"
# The receivers of the walk-through print what they received; the last one is the C++ example.
grep -q "received 20 of 20" "$work/step$n.log"
echo "readme: $n steps ran"
