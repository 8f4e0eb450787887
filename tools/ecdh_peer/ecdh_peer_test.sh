#!/usr/bin/env bash
# ecdh_peer's two ends over UDP on 127.0.0.1: the client's hello and data
# packages all decode at the server and every answer decodes at the client.
set -euo pipefail
# Generous waits: under a loaded machine the client may start seconds after the server.
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" --server --port 0 --port-file "$dir/port" --key-file "$dir/key" --count 4 \
  --timeout 60000 >"$dir/server.log" 2>&1 &
server=$!
# The server writes the key file once it listens.
for _ in $(seq 1200); do
  [[ -s "$dir/key" ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[[ -s "$dir/key" ]] || { cat "$dir/server.log"; echo "server did not start" >&2; exit 1; }
status=0
"$tool" --client --port "$(cat "$dir/port")" --key-file "$dir/key" --count 4 --timeout 60000 \
  >"$dir/client.log" 2>&1 ||
  status=$?
wait "$server" || status=$?
cat "$dir/server.log" "$dir/client.log"
grep -q "server: decoded request package, 20 bytes: hello from ecdh_peer" "$dir/server.log"
grep -q "server: decoded data package, 9 bytes: message 4" "$dir/server.log"
[[ $(grep -c "client: decoded: answer to: " "$dir/client.log") -eq 5 ]]
exit $status
