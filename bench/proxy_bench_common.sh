# Shared by the proxy benchmarks (sourced). proxy_bench_enter re-runs the calling script in a
# private network, mount and process namespace (as root; nothing leaves the namespace), which
# is the teacher's machine; proxy_bench_setup then starts the origin in a second network
# namespace joined to it by a veth pair (the proxy refuses its own machine's addresses as
# destinations, so the origin must be another host): nginx on 10.9.0.2:8080 (and on
# 100.64.0.2:8080, a host the site rules restrict) serving a 1 KiB page and a 64 MiB file,
# with origin.test and public.test naming the two; and tinyproxy on 127.0.0.1:8888.
# Afterwards $W is the run's folder, $LOAD the load generator, $TINY_PID tinyproxy and
# $ORIGIN_NS a process in the origin's namespace (`nsenter -t $ORIGIN_NS -n CMD` runs there).
# Needs: cmake --build build --target tavrel proxy_load proxy_bench_engine (done here), nginx
# (scripts/test-packages.txt, installed here as ./test.sh installs it, its system service
# disabled) and tinyproxy (installed here when missing; the benchmarks only, so in neither
# package list of scripts/).

# proxy_bench_install COMMAND:PACKAGE ...: installs each package whose command is missing.
proxy_bench_install() {
  local want=() pair
  for pair in "$@"; do command -v "${pair%%:*}" >/dev/null || want+=("${pair#*:}"); done
  [ ${#want[@]} -eq 0 ] && return
  echo "Installing ${want[*]} for the benchmark ..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${want[@]}" >/dev/null
}

proxy_bench_enter() {
  if [ "${TAVREL_BENCH_INSIDE:-}" = 1 ]; then return; fi
  [ "$(id -u)" -eq 0 ] || { echo "run as root (a private network namespace is made)" >&2; exit 2; }
  source "$TOP/scripts/common.sh"
  ensure_packages packages.txt test-packages.txt
  proxy_bench_install tinyproxy:tinyproxy-bin
  # BENCH_NO_BUILD=1 measures the build in BUILD_DIR as it is (an older one kept aside, say).
  if [ -z "${BENCH_NO_BUILD:-}" ]; then
    configure_tests || true
    cmake --build "$BUILD_DIR" --target tavrel proxy_load proxy_bench_engine >/dev/null
  fi
  exec env TAVREL_BENCH_INSIDE=1 unshare --net --mount --pid --fork --kill-child --mount-proc -- bash "$@"
}

# proxy_bench_host_ns VAR: starts a process in a network namespace of its own and sets VAR to
# its pid; it ends with the run.
proxy_bench_host_ns() {
  unshare --net sleep 1000000 &
  local pid=$!
  for _ in $(seq 100); do
    [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
  done
  printf -v "$1" '%s' "$pid"
}

# proxy_bench_link PID HERE_DEV THERE_DEV "HERE_ADDRS" "THERE_ADDRS": a veth pair between this
# namespace and that of PID, each end up with its addresses (CIDR, blank-separated).
proxy_bench_link() {
  local pid=$1 here=$2 there=$3 a
  ip link add "$here" type veth peer name "$there"
  ip link set "$there" netns "$pid"
  for a in $4; do ip addr add "$a" dev "$here"; done
  ip link set "$here" up
  nsenter -t "$pid" -n sh -c "ip link set lo up; for a in $5; do ip addr add \$a dev $there; done; ip link set $there up"
}

proxy_bench_setup() {
  LOAD="$BUILD_DIR/bench/proxy_load"
  W="$(mktemp -d /tmp/tavrel-proxy-bench-XXXXXX)"
  chmod 755 "$W"
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$W"' EXIT

  ip link set lo up
  proxy_bench_host_ns ORIGIN_NS
  proxy_bench_link "$ORIGIN_NS" tvo0 tvo1 "10.9.0.1/24 100.64.0.1/24" "10.9.0.2/24 100.64.0.2/24"
  printf '127.0.0.1 localhost\n10.9.0.2 origin.test\n100.64.0.2 public.test\n' > "$W/hosts"
  printf 'hosts: files\n' > "$W/nsswitch.conf"
  : > "$W/resolv.conf"
  mount --bind "$W/hosts" /etc/hosts
  mount --bind "$W/nsswitch.conf" /etc/nsswitch.conf
  [ -e /etc/resolv.conf ] && mount --bind "$W/resolv.conf" /etc/resolv.conf

  mkdir -p "$W/www"
  head -c 1024 /dev/urandom | base64 -w 76 > "$W/www/index.html"
  head -c $((64 * 1024 * 1024)) /dev/urandom > "$W/www/big.bin"
  chmod -R a+rX "$W/www"
  cat > "$W/nginx.conf" <<NGINX
worker_processes 4;
pid $W/nginx.pid;
error_log $W/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $W/t1; proxy_temp_path $W/t2; fastcgi_temp_path $W/t3;
  uwsgi_temp_path $W/t4; scgi_temp_path $W/t5;
  sendfile on;
  server { listen 10.9.0.2:8080 backlog=4096; listen 100.64.0.2:8080; root $W/www; }
}
NGINX
  nsenter -t "$ORIGIN_NS" -n nginx -e "$W/nginx-error.log" -p "$W" -c "$W/nginx.conf" -g 'daemon off;' &

  cat > "$W/tinyproxy.conf" <<TINY
User nobody
Group nogroup
Port 8888
Listen 127.0.0.1
Timeout 600
MaxClients 1000
Allow 127.0.0.1
ConnectPort 8080
LogLevel Critical
LogFile "$W/tinyproxy.log"
TINY
  : > "$W/tinyproxy.log"
  chmod 666 "$W/tinyproxy.log"
  tinyproxy -d -c "$W/tinyproxy.conf" &
  TINY_PID=$!
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/10.9.0.2/8080) 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.2
}

# proxy_bench_worker_start BINARY PORT BIND [VAR=VALUE ...]: a worker of its own (rules
# $W/rules.json, its status file $W/worker.json written every 0.2 s), with WORKER_PID set; it
# stops when its standard input ends (proxy_bench_worker_stop).
proxy_bench_worker_start() {
  local bin=$1 port=$2 bind=$3
  shift 3
  rm -f "$W/worker.in" "$W/worker.json" "$W/worker.out"
  mkfifo "$W/worker.in"
  exec {WORKER_IN}<>"$W/worker.in"
  env "$@" "$bin" --proxy-worker --port "$port" --bind "$bind" --rules-file "$W/rules.json" \
    --status-file "$W/worker.json" --status-interval 0.2 <"$W/worker.in" {WORKER_IN}>&- >"$W/worker.out" 2>>"$W/worker.log" &
  WORKER_PID=$!
  for _ in $(seq 200); do grep -q READY "$W/worker.out" 2>/dev/null && return; sleep 0.05; done
  echo "the worker did not start:" >&2
  cat "$W/worker.out" "$W/worker.log" >&2
  exit 1
}
proxy_bench_worker_stop() {
  exec {WORKER_IN}>&-
  wait "$WORKER_PID" || true
}
# proxy_bench_quota KEY: one of the worker's admission counters, from its status file.
proxy_bench_quota() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["quota"].get(sys.argv[2], 0))' "$W/worker.json" "$1"
}

proxy_bench_machine() {
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r);" \
       "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')."
}

mem() { awk '/VmRSS|VmHWM/ {printf "%s %s kB  ", $1, $2}' "/proc/$1/status"; }
val() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
