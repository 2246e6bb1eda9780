#!/usr/bin/env bash
# A class opening one page, with real browsers: the proxy worker process (tavrel
# --proxy-worker, its default caps of 600 connections and 48 per machine) against tinyproxy,
# inside private network namespaces (run as root; nothing leaves them).
#   bench/proxy_browsers_bench.sh [--save [NAME]]   (--save writes bench/results/DATE-proxy-browsers.md,
#     or DATE-proxy-browsers-NAME.md)
# The origin is nginx in a namespace of its own behind a veth pair (proxy_bench_common.sh),
# serving a page of 80 pictures from several hosts (a.test, b.test, …; the pictures spread
# evenly over them) over HTTP and over HTTPS (HTTP/1.1, a self-signed certificate). Each of
# BENCH_BROWSERS (30) headless Chromium browsers runs in a student namespace of its own,
# joined to the teacher's by a veth pair, with a fresh profile, and loads the page once per
# measurement; the browsers start at the same moment, or one after another evenly over the
# start spread. The page writes how many pictures loaded and failed, and when the last one
# finished, into its DOM, which each browser dumps. While the browsers run, the connections
# each proxy holds are counted from /proc/net/tcp every 20 ms (the class's and each
# browser's peak); the worker, started afresh for every measurement, gives its own counters
# (peak, refused, waited, evicted) from its status file.
#   BENCH_ROUNDS (3): rounds; in each, every combination once, the worker and tinyproxy one
#     after the other, the order rotating from round to round.
#   BENCH_SCHEMES ("https http"), BENCH_HOSTS ("4 8": hosts per page), BENCH_SPREADS ("0 5":
#     seconds over which the browsers start), BENCH_PROXIES ("worker tinyproxy").
#   BENCH_HELD_PER_ADDR (0): idle tunnels held from each of BENCH_HOLDER_ADDRS (30) other
#     addresses, opened 6 s before the browsers start (a class that has been browsing a while).
#   BENCH_WORKER_ENV: VAR=VALUE words added to the worker's environment.
#   BENCH_BACKGROUND (proxy): Chromium's own background requests to Google (they start with the
#     page and, over HTTPS, hold connections of their own) go through the proxies, as a real
#     browser set to the class proxy sends them; "direct" keeps them off the proxies.
#   BENCH_NETLOG (unset): 1 makes each browser write its network log; BENCH_KEEP=DIR keeps
#     those, the worker's log, the dumped pages and the raw figures in DIR.
# Chromium, tinyproxy, openssl and nginx are installed here when missing (benchmarks only).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
BROWSERS="${BENCH_BROWSERS:-30}"
HOLDER_ADDRS="${BENCH_HOLDER_ADDRS:-30}"
HELD_PER_ADDR="${BENCH_HELD_PER_ADDR:-0}"
ROUNDS="${BENCH_ROUNDS:-3}"
SCHEMES="${BENCH_SCHEMES:-https http}"
HOST_COUNTS="${BENCH_HOSTS:-4 8}"
SPREADS="${BENCH_SPREADS:-0 5}"
PROXIES="${BENCH_PROXIES:-worker tinyproxy}"
WORKER_ENV="${BENCH_WORKER_ENV:-}"
NETLOG="${BENCH_NETLOG:-}"
BACKGROUND="${BENCH_BACKGROUND:-proxy}"
# Chromium's own requests to Google (account list, update and safe-browsing checks) start
# with the page; with "direct" they bypass the proxies (and fail at once: the student
# namespaces have no way out), so that each browser's connections are its page's alone.
BYPASS=""
[ "$BACKGROUND" = direct ] && BYPASS="*.google.com;*.googleapis.com;*.gstatic.com;*.gvt1.com;*.googleusercontent.com"
RESOURCES=80
MAX_HOSTS=8

source "$HERE/proxy_bench_common.sh"
if [ "${TAVREL_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root (private network namespaces are made)" >&2; exit 2; }
  proxy_bench_install chromium:chromium openssl:openssl
fi
proxy_bench_enter "$0" "$@"
proxy_bench_setup

# ---- the origin: up to eight hosts, HTTP on 80 and HTTPS on 443 ------------------------------
HOSTNAMES=(a b c d e f g h)
SAN=""
for ((h = 0; h < MAX_HOSTS; h++)); do
  a=$((h + 2))
  [ "$a" -gt 2 ] && nsenter -t "$ORIGIN_NS" -n ip addr add "10.9.0.$a/24" dev tvo1
  echo "10.9.0.$a ${HOSTNAMES[$h]}.test" >> "$W/hosts"
  SAN+="${SAN:+,}DNS:${HOSTNAMES[$h]}.test"
done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=a.test -addext "subjectAltName=$SAN" \
  -keyout "$W/key.pem" -out "$W/cert.pem" 2>/dev/null
mkdir -p "$W/site/r"
python3 - "$W/site" "$RESOURCES" "$HOST_COUNTS" <<'PY'
import random, struct, sys, zlib
site, n, counts = sys.argv[1], int(sys.argv[2]), [int(c) for c in sys.argv[3].split()]
def png(w, h, rnd):
    raw = b"".join(b"\0" + bytes(rnd.getrandbits(8) for _ in range(3 * w)) for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
rnd = random.Random(7)
for i in range(n):
    side = 24 + 12 * (i % 6)  # 2 to 18 KiB of noise each
    open(f"{site}/r/{i}.png", "wb").write(png(side, side, rnd))
names = "abcdefgh"
for k in counts:
    hosts = ", ".join(f'"{names[h]}.test"' for h in range(k))
    open(f"{site}/page{k}.html", "w").write(f"""<!doctype html><html><head><meta charset="utf-8"><title>class page</title></head>
<body><div id="r">RESULT pending</div><script>
var hosts = [{hosts}], ok = 0, fail = 0, last = 0;
function done(good) {{ if (good) ok++; else fail++; last = performance.now(); }}
for (var i = 0; i < {n}; i++) {{
  var im = new Image();
  im.onload = function () {{ done(true); }};
  im.onerror = function () {{ done(false); }};
  im.src = location.protocol + "//" + hosts[i % hosts.length] + "/r/" + i + ".png";
  document.body.appendChild(im);
}}
window.addEventListener("load", function () {{
  document.getElementById("r").textContent = "RESULT ok=" + ok + " fail=" + fail + " ms=" + Math.round(last);
}});
</script></body></html>
""")
PY
chmod -R a+rX "$W/site" "$W/cert.pem" "$W/key.pem"
LISTEN=""
for ((h = 0; h < MAX_HOSTS; h++)); do
  LISTEN+="    listen 10.9.0.$((h + 2)):80 backlog=4096; listen 10.9.0.$((h + 2)):443 ssl backlog=4096;"$'\n'
done
cat > "$W/nginx-site.conf" <<NGINX
worker_processes 4;
pid $W/nginx-site.pid;
error_log $W/nginx-site-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $W/s1; proxy_temp_path $W/s2; fastcgi_temp_path $W/s3;
  uwsgi_temp_path $W/s4; scgi_temp_path $W/s5;
  types { text/html html; image/png png; }
  sendfile on;
  client_header_timeout 600s;
  keepalive_timeout 600s;
  keepalive_requests 100000;
  ssl_certificate $W/cert.pem;
  ssl_certificate_key $W/key.pem;
  server {
$LISTEN
    root $W/site;
  }
}
NGINX
nsenter -t "$ORIGIN_NS" -n nginx -e "$W/nginx-site-error.log" -p "$W" -c "$W/nginx-site.conf" -g 'daemon off;' &
for _ in $(seq 200); do (exec 3<>/dev/tcp/10.9.0.$((MAX_HOSTS + 1))/443) 2>/dev/null && break; sleep 0.05; done

# ---- the student machines: one namespace each, 10.10.N.2, the teacher at 10.10.N.1 ----------
declare -a STUDENT
for ((i = 1; i <= BROWSERS; i++)); do
  proxy_bench_host_ns "STUDENT[$i]"
  proxy_bench_link "${STUDENT[$i]}" "tvs$i" "tvt$i" "10.10.$i.1/24" "10.10.$i.2/24"
done

# ---- the proxies --------------------------------------------------------------------------
printf '{"enabled": false, "sites": "", "updated": 0}' > "$W/rules.json"
WORKER_PORT=3128
# A worker of its own for each measurement, so that its counters (the peak among them) are
# that measurement's.
start_worker() {
  # The tunnels' idle limit is raised from 60 s so that held ones stay while the browsers
  # start on a busy machine.
  # shellcheck disable=SC2086
  proxy_bench_worker_start "$BUILD_DIR/src/tavrel" "$WORKER_PORT" 0.0.0.0 SB_PROXY_TUNNEL_IDLE=600 $WORKER_ENV
}

cat > "$W/tinyproxy-browsers.conf" <<TINY
User nobody
Group nogroup
Port 8899
Listen 0.0.0.0
Timeout 600
MaxClients 2000
Allow 127.0.0.0/8
Allow 10.10.0.0/16
ConnectPort 443
ConnectPort 80
LogLevel Critical
LogFile "$W/tinyproxy-browsers.log"
TINY
: > "$W/tinyproxy-browsers.log"
chmod 666 "$W/tinyproxy-browsers.log"
tinyproxy -d -c "$W/tinyproxy-browsers.conf" &
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8899) 2>/dev/null && break; sleep 0.05; done
declare -A PORT=([worker]=$WORKER_PORT [tinyproxy]=8899)

# ---- the held tunnels (BENCH_HELD_PER_ADDR): CONNECT to a.test:80, then silence --------------
cat > "$W/hold.py" <<'PY'
import os, select, socket, sys, time
port, addrs, per, stop, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
held = []
for a in range(1, addrs + 1):
    for _ in range(per):
        s = socket.socket()
        s.bind((f"127.0.1.{a}", 0))
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(b"CONNECT a.test:80 HTTP/1.1\r\nHost: a.test:80\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                b = s.recv(1)
                if not b:
                    break
                head += b
            if head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200"):
                held.append(s)
                continue
        except OSError:
            pass
        s.close()
with open(out, "w") as f:
    f.write(f"established={len(held)}\n")
closed = 0
open_ = list(held)
while not os.path.exists(stop):
    if not open_:
        time.sleep(0.2)
        continue
    r, _, _ = select.select(open_, [], [], 0.2)
    for s in r:
        try:
            gone = s.recv(4096) == b""
        except OSError:
            gone = True
        if gone:
            closed += 1
            open_.remove(s)
with open(out, "a") as f:
    f.write(f"closed={closed}\n")
PY

# ---- the connection counter: the proxy's open connections from each browser (10.10.N.2), every 20 ms
cat > "$W/count.py" <<'PY'
import os, sys, time
port, stop, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
peak_class, peak = 0, {}
while not os.path.exists(stop):
    seen = {}  # inode: client address (a table that changes while read may list a socket twice)
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            w = line.split()
            # A socket the proxy holds open (an inode; not listening, not in TIME_WAIT).
            if w[9] == "0" or w[3] in ("0A", "06") or int(w[1].split(":")[1], 16) != port:
                continue
            a = w[2].split(":")[0]
            ip = ".".join(str(int(a[i:i + 2], 16)) for i in (6, 4, 2, 0))
            if ip.startswith("10.10."):
                seen[w[9]] = ip
    per = {}
    for ip in seen.values():
        per[ip] = per.get(ip, 0) + 1
    peak_class = max(peak_class, sum(per.values()))
    for ip, n in per.items():
        peak[ip] = max(peak.get(ip, 0), n)
    time.sleep(0.02)
with open(out, "w") as f:
    v = sorted(peak.values())
    f.write(f"class={peak_class} browser_max={v[-1] if v else 0} browser_median={v[len(v) // 2] if v else 0}\n")
    for ip, n in sorted(peak.items()):
        f.write(f"{ip} {n}\n")
PY


# measure PROXY SCHEME HOSTS SPREAD TAG: one page load in every browser.
RAW="$W/raw.txt"
: > "$RAW"
measure() {
  local proxy=$1 scheme=$2 hosts=$3 spread=$4 tag=$5 port=${PORT[$1]} i
  [ "$proxy" = worker ] && start_worker
  local hold_pid=""
  rm -f "$W/hold.stop" "$W/hold.out" "$W/count.stop" "$W/count.out"
  if [ "$HELD_PER_ADDR" -gt 0 ]; then
    python3 "$W/hold.py" "$port" "$HOLDER_ADDRS" "$HELD_PER_ADDR" "$W/hold.stop" "$W/hold.out" &
    hold_pid=$!
    for _ in $(seq 1200); do [ -s "$W/hold.out" ] && break; sleep 0.05; done
    sleep 6
  fi
  python3 "$W/count.py" "$port" "$W/count.stop" "$W/count.out" &
  local count_pid=$!
  mkdir -p "$W/dom/$tag" "$W/netlog"
  local browsers=()
  for ((i = 1; i <= BROWSERS; i++)); do
    local extra=()
    [ -n "$BYPASS" ] && extra+=("--proxy-bypass-list=$BYPASS")
    [ -n "$NETLOG" ] && extra+=("--log-net-log=$W/netlog/$tag-$i.json")
    (
      sleep "$(awk -v i="$i" -v n="$BROWSERS" -v s="$spread" 'BEGIN { printf "%.3f", (i - 1) * s / n }')"
      t0=$(date +%s.%N)
      nsenter -t "${STUDENT[$i]}" -n timeout 180 chromium --headless=new --no-sandbox --disable-gpu --disable-quic \
        --no-first-run --disable-background-networking --disable-component-update --disable-sync \
        --ignore-certificate-errors --user-data-dir="$W/profile/$tag/$i" "${extra[@]}" \
        --proxy-server="http://10.10.$i.1:$port" --dump-dom "$scheme://a.test/page$hosts.html" \
        >"$W/dom/$tag/$i" 2>"$W/dom/$tag/$i.err" || true
      t1=$(date +%s.%N)
      echo "$t0 $t1" >"$W/dom/$tag/$i.t"
    ) &
    browsers+=($!)
  done
  wait "${browsers[@]}" || true
  touch "$W/count.stop" "$W/hold.stop"
  wait "$count_pid" || true
  [ -n "$hold_pid" ] && { wait "$hold_pid" || true; }
  local figures="refused=- waited=- evicted=- wpeak=-"
  if [ "$proxy" = worker ]; then
    sleep 0.5  # the status file's next write
    figures="refused=$(proxy_bench_quota refused) waited=$(proxy_bench_quota waited) evicted=$(proxy_bench_quota evicted) wpeak=$(proxy_bench_quota peak)"
    proxy_bench_worker_stop
  fi
  for ((i = 1; i <= BROWSERS; i++)); do
    local res t
    res=$(grep -o 'RESULT ok=[0-9]* fail=[0-9]* ms=[0-9]*' "$W/dom/$tag/$i" | head -1 || true)
    t=$(awk '{printf "%.3f", $2 - $1}' "$W/dom/$tag/$i.t")
    if [ -n "$res" ]; then
      echo "$tag $proxy $scheme $hosts $spread page $i loaded=1 $(sed 's/RESULT //' <<<"$res") wall=$t" >>"$RAW"
    else
      echo "$tag $proxy $scheme $hosts $spread page $i loaded=0 ok=0 fail=$RESOURCES ms=0 wall=$t" >>"$RAW"
      # What the browser said of it: its page's title, or its last words on standard error.
      local title why
      title=$(grep -o '<title>[^<]*\|ERR_[A-Z_]*' "$W/dom/$tag/$i" | sort -u | tr '\n' ' ' | sed 's/<title>//' || true)
      why=$(grep -v '^$' "$W/dom/$tag/$i.err" | tail -1 | tr -s ' \t' ' ' | cut -c1-160 || true)
      echo "$tag browser $i: not loaded after ${t} s; title \"${title}\"; ${why:-no message}" >>"$W/notloaded.txt"
    fi
  done
  local held=""
  [ -s "$W/hold.out" ] && held=$(tr '\n' ' ' <"$W/hold.out")
  echo "$tag $proxy $scheme $hosts $spread sum - $(head -1 "$W/count.out") $figures $held" \
       "load=$(cut -d' ' -f1 /proc/loadavg)" >>"$RAW"
  rm -rf "$W/profile/$tag"
}
: > "$W/notloaded.txt"

combos=()
for scheme in $SCHEMES; do
  for hosts in $HOST_COUNTS; do
    for spread in $SPREADS; do combos+=("$scheme $hosts $spread"); done
  done
done
read -r -a proxies <<<"$PROXIES"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 0; round < ROUNDS; round++)); do
  for ((k = 0; k < ${#combos[@]}; k++)); do
    c=${combos[$(((k + round) % ${#combos[@]}))]}
    for ((p = 0; p < ${#proxies[@]}; p++)); do
      proxy=${proxies[$(((p + round + k) % ${#proxies[@]}))]}
      echo "round $((round + 1)) of $ROUNDS: $proxy $c ..." >&2
      # shellcheck disable=SC2086
      measure "$proxy" $c "r$round-$proxy-${c// /-}"
    done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

OUT="$W/report.md"
{
  echo "# A class of $BROWSERS browsers opening one page: the proxy worker against tinyproxy, $(date +%F)"
  echo
  echo "Command: \`BENCH_ROUNDS=$ROUNDS BENCH_BROWSERS=$BROWSERS BENCH_SCHEMES=\"$SCHEMES\" BENCH_HOSTS=\"$HOST_COUNTS\"" \
       "BENCH_SPREADS=\"$SPREADS\" BENCH_PROXIES=\"$PROXIES\" BENCH_HELD_PER_ADDR=$HELD_PER_ADDR BENCH_BACKGROUND=$BACKGROUND" \
       "${WORKER_ENV:+BENCH_WORKER_ENV=\"$WORKER_ENV\" }bench/proxy_browsers_bench.sh${*:+ $*}\`" \
       "(as root, in $(basename "$TOP") at $(git -C "$TOP" describe --always --dirty 2>/dev/null || echo "?"))."
  proxy_bench_machine
  echo "Worker: $BUILD_DIR/src/tavrel${BENCH_NO_BUILD:+, as it was (not rebuilt for this run)}."
  echo "Browsers: $(chromium --version 2>/dev/null | head -1), headless (\`--headless=new --no-sandbox --disable-gpu" \
       "--disable-quic --no-first-run --disable-background-networking --disable-component-update --disable-sync" \
       "--ignore-certificate-errors\`), a fresh profile each, each in a network namespace of its own" \
       "(10.10.N.2) joined to the teacher's by a veth pair; the proxy given as http://10.10.N.1:PORT. They start at" \
       "the same moment (spread 0) or one after another, evenly over the spread." \
       "$([ "$BACKGROUND" = direct ] && echo "Chromium's own background requests to Google bypass the proxies (\`--proxy-bypass-list=$BYPASS\`; they fail at once, the student namespaces having no way out)." || echo "Chromium's own background requests to Google go through the proxies, as a real browser set to the class proxy sends them (and fail there: no name resolves outside the test hosts).")"
  echo "Origin: nginx $(nginx -v 2>&1 | sed 's/.*\///') in a namespace of its own behind a veth pair, hosts a.test," \
       "b.test, … (10.9.0.2, 10.9.0.3, …), HTTP on 80 and HTTPS (HTTP/1.1, self-signed) on 443; the page on a.test" \
       "loads $RESOURCES PNG pictures of 2–18 KiB, spread evenly over its hosts."
  echo "Proxies: \`tavrel --proxy-worker --bind 0.0.0.0\` with its default caps (\`SB_PROXY_MAX_CONN\` 600," \
       "\`SB_PROXY_MAX_PER_IP\` 48) and \`SB_PROXY_TUNNEL_IDLE=600\`${WORKER_ENV:+ and $WORKER_ENV}, started afresh" \
       "for each measurement; $(tinyproxy -v 2>&1 | head -1) with MaxClients 2000 and Timeout 600."
  if [ "$HELD_PER_ADDR" -gt 0 ]; then
    echo "Before each page load the proxy holds $((HOLDER_ADDRS * HELD_PER_ADDR)) idle tunnels ($HELD_PER_ADDR from" \
         "each of $HOLDER_ADDRS addresses 127.0.1.N, CONNECT a.test:80 and then nothing), opened 6 s before the" \
         "browsers start."
  fi
  echo "Load average (1, 5, 15 min) before the first measurement: $LOAD_BEFORE; after the last: $LOAD_AFTER" \
       "(the machine is shared)."
  echo "Page time: from the start of the navigation to the last picture's load or error, as the page measured it;" \
       "a page that did not load counts all its $RESOURCES pictures as failed and has no page time."
  echo "Peak connections: the most connections from the browsers that the proxy held open at once (its sockets in" \
       "/proc/net/tcp with an inode, whatever their state but listening and TIME_WAIT), counted every 20 ms, for the" \
       "class and for the browsers (the median and the busiest of their peaks); the worker's own peak (\"peak\" of its status file: connections in its" \
       "slots at once) is given beside it."
  echo "Refused: connections the worker closed unserved (at admission, or after waiting their bound); waited:" \
       "connections that waited for a slot, at the class cap or at their machine's own; evicted: connections closed" \
       "to make room."
  echo
  python3 - "$RAW" "$RESOURCES" <<'PY'
import statistics, sys
raw, n_res = sys.argv[1], int(sys.argv[2])
pages, sums, order = {}, {}, []
for line in open(raw):
    w = line.split()
    tag, proxy, scheme, hosts, spread, what = w[:6]
    key = (scheme, int(hosts), float(spread), proxy)
    kv = dict(x.split("=", 1) for x in w[7:] if "=" in x)
    if what == "page":
        pages.setdefault(key, []).append({k: float(v) for k, v in kv.items()})
        pages.setdefault(tag, []).append({k: float(v) for k, v in kv.items()})
    else:
        sums.setdefault(key, []).append(kv)
        order.append((tag, key, kv))
def num(v):
    try:
        return int(v)
    except ValueError:
        return None
def total(rows, k):
    vals = [num(r.get(k, "-")) for r in rows]
    vals = [v for v in vals if v is not None]
    return str(sum(vals)) if vals else "-"
def peak(rows, k):
    vals = [num(r.get(k, "-")) for r in rows]
    vals = [v for v in vals if v is not None]
    return str(max(vals)) if vals else "-"
print("| scheme | hosts | start spread s | proxy | pages loaded | pictures failed | page time median ms | p90 ms | "
      "median vs tinyproxy | class peak conns | browser peak median / max | worker peak | refused | waited | evicted |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for key in sorted(sums, key=lambda k: (k[0] != "https", k[1], k[2], k[3] != "worker")):
    scheme, hosts, spread, proxy = key
    ps = pages.get(key, [])
    ms = sorted(p["ms"] for p in ps if p["loaded"])
    base = [p["ms"] for p in pages.get((scheme, hosts, spread, "tinyproxy"), []) if p["loaded"]]
    med = f"{statistics.median(ms):.0f}" if ms else "-"
    p90 = f"{ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]:.0f}" if ms else "-"
    ratio = f"{statistics.median(ms) / statistics.median(base):.2f}" if ms and base else "-"
    s = sums[key]
    print(f"| {scheme} | {hosts} | {spread:g} | {proxy} | {sum(int(p['loaded']) for p in ps)}/{len(ps)} | "
          f"{sum(int(p['fail']) for p in ps)}/{len(ps) * n_res} | {med} | {p90} | {ratio} | {peak(s, 'class')} | "
          f"{peak(s, 'browser_median')} / {peak(s, 'browser_max')} | {peak(s, 'wpeak')} | {total(s, 'refused')} | {total(s, 'waited')} | "
          f"{total(s, 'evicted')} |")
print()
print("Pictures and pages are summed over the rounds; peaks are the highest of the rounds; refused, waited and")
print("evicted are summed. Each measurement, in the order run:")
print()
print("| measurement | pictures failed | page time median ms | class peak | browser peak median / max | worker peak | refused | waited | evicted | load average after |")
print("|---|---|---|---|---|---|---|---|---|---|")
for tag, key, kv in order:
    ps = pages.get(tag, [])
    ms = [p["ms"] for p in ps if p["loaded"]]
    med = f"{statistics.median(ms):.0f}" if ms else "-"
    print(f"| {tag} | {sum(int(p['fail']) for p in ps)}/{len(ps) * n_res} | {med} | {kv.get('class', '?')} | "
          f"{kv.get('browser_median', '?')} / {kv.get('browser_max', '?')} | {kv.get('wpeak', '-')} | {kv.get('refused', '-')} | {kv.get('waited', '-')} | "
          f"{kv.get('evicted', '-')} | {kv.get('load', '?')} |")
PY
  if [ -s "$W/notloaded.txt" ]; then
    echo
    echo "Pages that did not load:"
    echo
    sed 's/^/- /' "$W/notloaded.txt"
  fi
} >"$OUT"

cat "$OUT"
if [ -n "${BENCH_KEEP:-}" ]; then
  mkdir -p "$BENCH_KEEP"
  cp -r "$RAW" "$W/dom" "$W/netlog" "$W/worker.log" "$W/count.out" "$BENCH_KEEP/" 2>/dev/null || true
fi
if [ "${1:-}" = "--save" ]; then
  mkdir -p "$HERE/results"
  cp "$OUT" "$HERE/results/$(date +%F)-proxy-browsers${2:+-$2}.md"
fi
