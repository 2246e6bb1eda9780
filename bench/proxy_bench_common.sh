# Shared by the proxy benchmarks (sourced). proxy_bench_enter re-runs the calling script in a
# private network, mount and process namespace (as root; nothing leaves the namespace);
# proxy_bench_setup then starts, inside it, the origin: nginx on 10.9.0.2:8080 (and on
# 100.64.0.2:8080, a host the site rules restrict) serving a 1 KiB page and a 64 MiB file,
# with origin.test and public.test naming the two; and tinyproxy on 127.0.0.1:8888.
# Afterwards $W is the run's folder, $LOAD the load generator and $TINY_PID tinyproxy.
# Needs: cmake --build build --target benchmarks, nginx, and tinyproxy (apt-get install
# tinyproxy-bin; the benchmarks only).

proxy_bench_enter() {
  if [ "${TAVREL_BENCH_INSIDE:-}" = 1 ]; then return; fi
  [ "$(id -u)" -eq 0 ] || { echo "run as root (a private network namespace is made)" >&2; exit 2; }
  command -v tinyproxy >/dev/null || { echo "tinyproxy is missing: apt-get install tinyproxy-bin" >&2; exit 2; }
  cmake --build "$BUILD_DIR" --target benchmarks >/dev/null
  exec env TAVREL_BENCH_INSIDE=1 unshare --net --mount --pid --fork --kill-child -- bash "$@"
}

proxy_bench_setup() {
  LOAD="$BUILD_DIR/bench/proxy_load"
  W="$(mktemp -d /tmp/tavrel-proxy-bench-XXXXXX)"
  chmod 755 "$W"
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$W"' EXIT

  ip link set lo up
  ip addr add 10.9.0.2/32 dev lo
  ip addr add 100.64.0.2/32 dev lo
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
  nginx -e "$W/nginx-error.log" -p "$W" -c "$W/nginx.conf" -g 'daemon off;' &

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
  sleep 0.3
  # /proc is the host's: processes are found by their command lines (unique to this run's folder).
  TINY_PID=$(pgrep -f "tinyproxy -d -c $W" | head -1)
}

proxy_bench_machine() {
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r);" \
       "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')."
}

mem() { awk '/VmRSS|VmHWM/ {printf "%s %s kB  ", $1, $2}' "/proc/$1/status"; }
val() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
