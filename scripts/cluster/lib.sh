# scripts/cluster/lib.sh: the plumbing that the cluster runs (soak, faults) share. Sourced, not run.
#
# A run runs itself again inside new network, PID and mount namespaces (cl_enter): the hub
# namespace holds the bridge(s) and the services, and every node gets a namespace of its own,
# kept by a holder process and joined to a bridge by a veth pair. The run's script is PID 1 of
# its PID namespace, so when it ends, however it ends, the kernel kills every process it
# started and with them every namespace, veth and bridge. Nothing is configured on this
# machine's own interfaces. Interface names carry the id of the run (the outer pid).
#
# Every process's output goes through a time stamper into $CL_DIR/<name>.log: each line is
# prefixed by the wall clock in seconds with milliseconds ("1766332800.123 ").

CL_SUBNET=${CL_SUBNET:-10.77}
CL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

cl_die() {
  echo "cluster: $*" >&2
  exit 1
}

cl_say() { printf '%s [run] %s\n' "${EPOCHREALTIME:0:14}" "$*" >>"$CL_DIR/run.log"; }

# cl_enter "$@": outside, checks the tools and runs the calling script again inside fresh
# namespaces, with "--inside ID LOCK" in front of its arguments, and returns its exit status;
# inside, returns. Ctrl-C reaches both: unshare ends at once, the script inside stops its
# processes, reports and cleans up, and the outside waits for that through the lock file.
cl_enter() {
  if [ "${1:-}" = "--inside" ]; then
    CL_ID="$2"
    CL_LOCK="$3"
    exec {CL_LOCK_FD}>"$CL_LOCK"
    flock "$CL_LOCK_FD"
    return 0
  fi
  [ "$(id -u)" = 0 ] || cl_die "needs root (network namespaces)"
  for tool in ip unshare nsenter flock perl curl; do
    command -v "$tool" >/dev/null || cl_die "needs $tool (scripts/install-deps cluster)"
  done
  local lock rc=1 inner=""
  lock="$(mktemp "${TMPDIR:-/tmp}/vrek-cluster.$$.XXXXXX")"
  # With job control the run gets a process group of its own, so a Ctrl-C reaches only this
  # side, which hands it on to the script inside; that one stops its processes in order.
  set -m
  unshare --net --pid --mount-proc --fork -- "$0" --inside "$$" "$lock" "$@" &
  local outer=$!
  for _ in $(seq 200); do
    inner=$(pgrep -P "$outer" | head -1) && [ -n "$inner" ] && break
    sleep 0.02
  done
  trap '[ -n "$inner" ] && kill -INT "$inner" 2>/dev/null' INT
  trap '[ -n "$inner" ] && kill -TERM "$inner" 2>/dev/null' TERM
  while kill -0 "$outer" 2>/dev/null; do wait "$outer" 2>/dev/null || true; done
  # The lock is taken at once inside; it is free again when the script inside has ended.
  flock "$lock" true
  [ -s "$lock.rc" ] && rc=$(cat "$lock.rc")
  rm -f "$lock" "$lock.rc"
  exit "$rc"
}

# cl_setup DIR: the log directory and the shutdown trap (inside).
cl_setup() {
  CL_DIR="$1"
  mkdir -p "$CL_DIR"
  : >"$CL_DIR/run.log"
  : >"$CL_DIR/pids"
  CL_PIDS=()
  CL_HOLDERS=()
  declare -gA CL_HOLDER CL_PID CL_BRIDGE_OF CL_JS_FD CL_JS_ID
  CL_STOPPING=0
  CL_STOPPED=0
  trap cl_on_exit EXIT
  trap 'CL_STOPPING=130' INT
  trap 'CL_STOPPING=143' TERM
  ip link set lo up
}

# cl_bridge NAME IP/LEN: a bridge in the hub namespace (multicast passes unfiltered).
cl_bridge() {
  ip link add "$1" type bridge mcast_snooping 0
  ip addr add "$2" dev "$1"
  ip link set "$1" up
}

# cl_ns KEY BRIDGE ADDR: a namespace for KEY, joined to BRIDGE by the veth pair
# "<KEY>h<id>" (hub side) / eth0, with ADDR/16 and the multicast route.
cl_ns() {
  local key="$1" bridge="$2" addr="$3" holder
  unshare --net sleep infinity &
  holder=$!
  CL_HOLDERS+=("$holder")
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  CL_HOLDER[$key]=$holder
  CL_BRIDGE_OF[$key]=$bridge
  local veth
  veth=$(cl_veth "$key")
  ip link add "$veth" type veth peer name eth0 netns "$holder"
  ip link set "$veth" master "$bridge" up
  nsenter -t "$holder" -n sh -c "
    ip link set lo up &&
    sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1 &&
    ip addr add $addr/16 dev eth0 &&
    ip link set eth0 up &&
    ip route add 224.0.0.0/4 dev eth0"
}

cl_veth() { printf '%sh%s' "$1" "$CL_ID"; }

# cl_in KEY CMD...: runs CMD in KEY's namespace (in the foreground).
cl_in() {
  local key="$1"
  shift
  nsenter -t "${CL_HOLDER[$key]}" -n "$@"
}

# cl_start NAME CMD...: starts CMD in the background with its output stamped into NAME.log and
# its input from $CL_STDIN (/dev/null when unset); CL_PID[NAME] and $CL_LAST are its pid. The stamper ignores SIGINT so that the last lines
# of a process stopped by Ctrl-C are kept.
cl_start() {
  local name="$1"
  shift
  (
    # The js peers' command fifos, the console fifo and the lock stay with this script (a js
    # peer ends when its fifo closes; the lock tells the outside that this script ended).
    for fd in "${CL_JS_FD[@]}" ${CL_CONSOLE_FD:-} ${CL_LOCK_FD:-}; do eval "exec $fd>&-"; done
    exec "$@"
  ) <"${CL_STDIN:-/dev/null}" > >(trap '' INT TERM; exec perl -MTime::HiRes=time -e \
    '$|=1; while (<STDIN>) { printf "%.3f %s", time, $_ }' >>"$CL_DIR/$name.log") 2>&1 &
  CL_LAST=$!
  CL_PID[$name]=$CL_LAST
  CL_PIDS+=("$CL_LAST")
  echo "$name $CL_LAST ${EPOCHREALTIME:0:14}" >>"$CL_DIR/pids"
}

# cl_node NAME KEY ENV...: starts vrek-node in KEY's namespace with a clean environment plus
# the given VAR=value settings.
cl_node() {
  local name="$1" key="$2"
  shift 2
  cl_start "$name" nsenter -t "${CL_HOLDER[$key]}" -n env -i PATH="$PATH" HOME="$CL_DIR" "$@" \
    "$CL_BIN/vrek-node"
}

# cl_js NAME KEY: starts the js-libp2p gossip peer (test/interop/mesh_peer.mjs) in KEY's
# namespace; its commands go to file descriptor CL_JS_FD[NAME] (a fifo held open here).
cl_js() {
  local name="$1" key="$2" fd
  local node_bin="${VREK_INTEROP_NODE:-$CL_ROOT/test/interop/.node/bin/node}"
  [ -x "$node_bin" ] || cl_die "no Node.js at $node_bin (make interop-deps)"
  mkfifo "$CL_DIR/$name.in"
  exec {fd}<>"$CL_DIR/$name.in"
  CL_JS_FD[$name]=$fd
  CL_STDIN="$CL_DIR/$name.in" cl_start "$name" nsenter -t "${CL_HOLDER[$key]}" -n "$node_bin" \
    "$CL_ROOT/test/interop/mesh_peer.mjs" vrek-peer-discovery.local
  # Its identity, the "from" of the envelopes it publishes (the nodes drop any other).
  local id=""
  for _ in $(seq 300); do
    id=$(grep -o '"event":"started","peerId":"[^"]*"' "$CL_DIR/$name.log" 2>/dev/null | head -1 | cut -d'"' -f8) || true
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || cl_die "$name did not start"
  CL_JS_ID[$name]=$id
}

# cl_js_stop NAME: closes the js peer's input (it stops on end of input) and waits for it.
cl_js_stop() {
  local name="$1" fd="${CL_JS_FD[$1]}"
  exec {fd}>&-
  unset "CL_JS_FD[$name]"
  cl_wait_gone "${CL_PID[$name]}" 100 || kill -KILL "${CL_PID[$name]}" 2>/dev/null || true
  wait "${CL_PID[$name]}" 2>/dev/null || true
}

# cl_vde_switch NAME TAP: a vde_switch with its control socket $CL_DIR/NAME and the tap
# interface TAP in the hub namespace. Its console input is a fifo that this script keeps open
# (vde_switch ends on end of input).
cl_vde_switch() {
  if [ ! -p "$CL_DIR/console.in" ]; then
    mkfifo "$CL_DIR/console.in"
    exec {CL_CONSOLE_FD}<>"$CL_DIR/console.in"
  fi
  CL_STDIN="$CL_DIR/console.in" cl_start "$1" vde_switch -s "$CL_DIR/$1" -t "$2"
  for _ in $(seq 100); do
    ip link show "$2" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  cl_die "vde_switch $1 made no tap $2"
}

# cl_publish NAME TOPIC TYPE DATA_JSON: the js peer publishes an envelope {"type","from","data"}.
cl_publish() {
  local fd="${CL_JS_FD[$1]}" envelope
  envelope="{\"type\":\"$3\",\"from\":\"${CL_JS_ID[$1]}\",\"data\":$4}"
  envelope=${envelope//\\/\\\\}
  envelope=${envelope//\"/\\\"}
  printf '{"cmd":"publish","topic":"%s","data":"%s"}\n' "$2" "$envelope" >&"$fd"
}

# cl_wait_gone PID TENTHS: waits up to TENTHS/10 s for PID to end.
cl_wait_gone() {
  for _ in $(seq "$2"); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# cl_stop NAME [SIGNAL]: stops NAME (SIGINT by default) and waits up to 10 s.
cl_stop() {
  local pid="${CL_PID[$1]}"
  kill "-${2:-INT}" "$pid" 2>/dev/null || true
  cl_wait_gone "$pid" 100 || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# cl_sample NAME...: one line per running process into samples: time, name, pid, resident
# memory, open descriptors, and the anonymous and file-backed parts of the resident memory
# (kB; the file-backed part shrinks and grows with the machine's page cache, a leak shows in
# the anonymous part).
cl_sample() {
  local now="${EPOCHREALTIME:0:14}" name pid mem fds rss anon file
  for name in "$@"; do
    pid="${CL_PID[$name]:-}"
    [ -n "$pid" ] && [ -r "/proc/$pid/status" ] || continue
    mem=$(awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} END {print r, a, f}' \
      "/proc/$pid/status" 2>/dev/null) || continue
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    read -r rss anon file <<<"$mem"
    [ -n "${file:-}" ] && echo "$now $name $pid $rss $fds $anon $file" >>"$CL_DIR/samples"
  done
}

# cl_wait_port HOST PORT: until something accepts TCP connections there (10 s at most).
cl_wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  cl_die "nothing listens on $1:$2"
}

# Stops every process of the run.
cl_stop_all() {
  CL_STOPPED=1
  trap - INT TERM
  local name p
  # The nodes and peers first, with SIGINT, so that they shut down in order and print it.
  for p in "${CL_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${CL_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${CL_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${CL_HOLDERS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# The end of the script inside, however it ends: everything stopped, the temporary files
# removed, the exit status left for the outside.
cl_on_exit() {
  local rc=$?
  trap - EXIT
  [ "$CL_STOPPED" = 1 ] || cl_stop_all
  if [ -n "${CL_CLEANUP_HOOK:-}" ]; then "$CL_CLEANUP_HOOK"; fi
  echo "$rc" >"$CL_LOCK.rc"
  exit "$rc"
}
