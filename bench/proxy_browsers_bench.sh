#!/usr/bin/env bash
# A class that has been browsing a while, with real browsers: the proxy worker process
# (tavrel --proxy-worker, its default caps of 600 connections and 48 per machine) against
# tinyproxy, inside private network namespaces (run as root; nothing leaves them).
#   bench/proxy_browsers_bench.sh [--save]   (--save writes bench/results/DATE-proxy-browsers.md)
# The origin is nginx in a namespace of its own behind a veth pair (proxy_bench_common.sh),
# serving a page of 80 pictures from four hosts (a.test … d.test, 20 each) over HTTP and over
# HTTPS (HTTP/1.1, a self-signed certificate). Each of BENCH_BROWSERS (30) headless Chromium
# browsers runs in a student namespace of its own, joined to the teacher's by a veth pair, with
# a fresh profile. Before every page load the proxy holds BENCH_HELD_PER_ADDR (20) idle
# tunnels from each of BENCH_HOLDER_ADDRS (30) other addresses (600: the worker's whole cap),
# opened 6 s before the browsers start; the worker is also measured with none held, which
# tells what the held tunnels cost from what the cap costs by itself. The page writes how many
# pictures loaded and failed, and when the last one finished, into its DOM, which each browser
# dumps.
#   BENCH_ROUNDS (2): rounds; in each, every proxy and scheme once, the order rotating.
# Chromium, tinyproxy and nginx are installed here when missing (benchmarks only).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
BROWSERS="${BENCH_BROWSERS:-30}"
HOLDER_ADDRS="${BENCH_HOLDER_ADDRS:-30}"
HELD_PER_ADDR="${BENCH_HELD_PER_ADDR:-20}"
ROUNDS="${BENCH_ROUNDS:-2}"
RESOURCES=80

source "$HERE/proxy_bench_common.sh"
if [ "${TAVREL_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root (private network namespaces are made)" >&2; exit 2; }
  proxy_bench_install chromium:chromium openssl:openssl
fi
proxy_bench_enter "$0" "$@"
proxy_bench_setup

# ---- the origin: four hosts, HTTP on 80 and HTTPS on 443 -----------------------------------
nsenter -t "$ORIGIN_NS" -n sh -c 'for a in 3 4 5; do ip addr add 10.9.0.$a/24 dev tvo1; done'
printf '10.9.0.2 a.test\n10.9.0.3 b.test\n10.9.0.4 c.test\n10.9.0.5 d.test\n' >> "$W/hosts"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=a.test \
  -addext "subjectAltName=DNS:a.test,DNS:b.test,DNS:c.test,DNS:d.test" \
  -keyout "$W/key.pem" -out "$W/cert.pem" 2>/dev/null
mkdir -p "$W/site/r"
python3 - "$W/site" "$RESOURCES" <<'PY'
import random, struct, sys, zlib
site, n = sys.argv[1], int(sys.argv[2])
def png(w, h, rnd):
    raw = b"".join(b"\0" + bytes(rnd.getrandbits(8) for _ in range(3 * w)) for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
rnd = random.Random(7)
for i in range(n):
    side = 24 + 12 * (i % 6)  # 2 to 18 KiB of noise each
    open(f"{site}/r/{i}.png", "wb").write(png(side, side, rnd))
open(f"{site}/index.html", "w").write(f"""<!doctype html><html><head><meta charset="utf-8"><title>class page</title></head>
<body><div id="r">RESULT pending</div><script>
var hosts = ["a.test", "b.test", "c.test", "d.test"], ok = 0, fail = 0, last = 0;
function done(good) {{ if (good) ok++; else fail++; last = performance.now(); }}
for (var i = 0; i < {n}; i++) {{
  var im = new Image();
  im.onload = function () {{ done(true); }};
  im.onerror = function () {{ done(false); }};
  im.src = location.protocol + "//" + hosts[i % 4] + "/r/" + i + ".png";
  document.body.appendChild(im);
}}
window.addEventListener("load", function () {{
  document.getElementById("r").textContent = "RESULT ok=" + ok + " fail=" + fail + " ms=" + Math.round(last);
}});
</script></body></html>
""")
PY
chmod -R a+rX "$W/site" "$W/cert.pem" "$W/key.pem"
cat > "$W/nginx-site.conf" <<NGINX
worker_processes 4;
pid $W/nginx-site.pid;
error_log $W/nginx-site-error.log;
events { worker_connections 8192; }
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
    listen 10.9.0.2:80 backlog=4096; listen 10.9.0.3:80; listen 10.9.0.4:80; listen 10.9.0.5:80;
    listen 10.9.0.2:443 ssl backlog=4096; listen 10.9.0.3:443 ssl; listen 10.9.0.4:443 ssl; listen 10.9.0.5:443 ssl;
    root $W/site;
  }
}
NGINX
nsenter -t "$ORIGIN_NS" -n nginx -e "$W/nginx-site-error.log" -p "$W" -c "$W/nginx-site.conf" -g 'daemon off;' &
for _ in $(seq 200); do (exec 3<>/dev/tcp/10.9.0.5/443) 2>/dev/null && break; sleep 0.05; done

# ---- the student machines: one namespace each, 10.10.N.2, the teacher at 10.10.N.1 ----------
declare -a STUDENT
for ((i = 1; i <= BROWSERS; i++)); do
  proxy_bench_host_ns "STUDENT[$i]"
  proxy_bench_link "${STUDENT[$i]}" "tvs$i" "tvt$i" "10.10.$i.1/24" "10.10.$i.2/24"
done

# ---- the proxies --------------------------------------------------------------------------
printf '{"enabled": false, "sites": "", "updated": 0}' > "$W/rules.json"
mkfifo "$W/worker.in"
exec {WORKER_IN}<>"$W/worker.in"
# The tunnels' idle limit is raised from 60 s so that the held ones stay while the browsers
# start on a busy machine; they are closed only to make room.
env SB_PROXY_TUNNEL_IDLE=600 "$BUILD_DIR/src/tavrel" --proxy-worker --port 3128 --bind 0.0.0.0 \
  --rules-file "$W/rules.json" --status-file "$W/worker.json" --status-interval 0.5 \
  <"$W/worker.in" >"$W/worker.out" 2>"$W/worker.log" &
WORKER_PID=$!
for _ in $(seq 100); do grep -q READY "$W/worker.out" 2>/dev/null && break; sleep 0.05; done
grep -q READY "$W/worker.out" || { echo "the worker did not start:" >&2; cat "$W/worker.out" "$W/worker.log" >&2; exit 1; }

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
TINYB_PID=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8899) 2>/dev/null && break; sleep 0.05; done
declare -A PORT=([worker]=3128 [worker-bare]=3128 [tinyproxy]=8899)

# ---- the held tunnels: CONNECT to a.test:80, then silence ------------------------------------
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

quota() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["quota"].get(sys.argv[2], 0))' "$W/worker.json" "$1"; }

# measure PROXY SCHEME TAG: one page load in every browser, with the tunnels held.
RAW="$W/raw.txt"
: > "$RAW"
measure() {
  local proxy=$1 scheme=$2 tag=$3 port=${PORT[$1]} i per=$HELD_PER_ADDR
  [ "$proxy" = worker-bare ] && per=0
  rm -f "$W/hold.stop" "$W/hold.out"
  python3 "$W/hold.py" "$port" "$HOLDER_ADDRS" "$per" "$W/hold.stop" "$W/hold.out" &
  local hold_pid=$!
  for _ in $(seq 1200); do [ -s "$W/hold.out" ] && break; sleep 0.05; done
  sleep 6
  local ev0=0 rf0=0
  if [ "$proxy" != tinyproxy ]; then ev0=$(quota evicted); rf0=$(quota refused); fi
  mkdir -p "$W/dom/$tag"
  local browsers=()
  for ((i = 1; i <= BROWSERS; i++)); do
    (
      t0=$(date +%s.%N)
      nsenter -t "${STUDENT[$i]}" -n timeout 180 chromium --headless=new --no-sandbox --disable-gpu --disable-quic \
        --no-first-run --disable-background-networking --disable-component-update --disable-sync \
        --ignore-certificate-errors --user-data-dir="$W/profile/$tag/$i" \
        --proxy-server="http://10.10.$i.1:$port" --dump-dom "$scheme://a.test/" >"$W/dom/$tag/$i" 2>/dev/null || true
      t1=$(date +%s.%N)
      echo "$t0 $t1" >"$W/dom/$tag/$i.t"
    ) &
    browsers+=($!)
  done
  wait "${browsers[@]}" || true
  touch "$W/hold.stop"
  wait "$hold_pid" || true
  local ev=0 rf=0
  if [ "$proxy" != tinyproxy ]; then sleep 1; ev=$(($(quota evicted) - ev0)); rf=$(($(quota refused) - rf0)); fi
  for ((i = 1; i <= BROWSERS; i++)); do
    local res t
    res=$(grep -o 'RESULT ok=[0-9]* fail=[0-9]* ms=[0-9]*' "$W/dom/$tag/$i" | head -1 || true)
    t=$(awk '{printf "%.3f", $2 - $1}' "$W/dom/$tag/$i.t")
    if [ -n "$res" ]; then
      echo "$tag $proxy $scheme $i loaded=1 $(sed 's/RESULT //' <<<"$res") wall=$t" >>"$RAW"
    else
      echo "$tag $proxy $scheme $i loaded=0 ok=0 fail=$RESOURCES ms=0 wall=$t" >>"$RAW"
    fi
  done
  echo "$tag $proxy $scheme held $(tr '\n' ' ' <"$W/hold.out") evicted=$ev refused=$rf load=$(cut -d' ' -f1 /proc/loadavg)" >>"$RAW"
  rm -rf "$W/profile/$tag"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
combos=("worker https" "worker-bare https" "tinyproxy https" "worker http" "worker-bare http" "tinyproxy http")
for ((round = 0; round < ROUNDS; round++)); do
  for ((k = 0; k < ${#combos[@]}; k++)); do
    c=${combos[$(((k + round) % ${#combos[@]}))]}
    echo "round $((round + 1)) of $ROUNDS: $c ..." >&2
    measure ${c% *} ${c#* } "r$round-${c/ /-}"
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

OUT="$W/report.md"
{
  echo "# $BROWSERS browsers of a class with $((HOLDER_ADDRS * HELD_PER_ADDR)) idle tunnels held: the proxy worker" \
       "against tinyproxy, $(date +%F)"
  echo
  echo "Command: \`BENCH_ROUNDS=$ROUNDS BENCH_BROWSERS=$BROWSERS BENCH_HOLDER_ADDRS=$HOLDER_ADDRS" \
       "BENCH_HELD_PER_ADDR=$HELD_PER_ADDR bench/proxy_browsers_bench.sh${*:+ $*}\`" \
       "(as root, in $(basename "$TOP") at $(git -C "$TOP" describe --always --dirty 2>/dev/null || echo "?"))."
  proxy_bench_machine
  echo "Browsers: $(chromium --version 2>/dev/null | head -1), headless (\`--headless=new --no-sandbox --disable-gpu" \
       "--disable-quic --no-first-run --disable-background-networking --disable-component-update --disable-sync" \
       "--ignore-certificate-errors\`), a fresh profile each, $BROWSERS at once, each in a network namespace of its own" \
       "(10.10.N.2) joined to the teacher's by a veth pair; the proxy given as http://10.10.N.1:PORT."
  echo "Origin: nginx $(nginx -v 2>&1 | sed 's/.*\///') in a namespace of its own behind a veth pair, hosts a.test … d.test" \
       "(10.9.0.2–5), HTTP on 80 and HTTPS (HTTP/1.1, self-signed) on 443; the page on a.test loads $RESOURCES PNG" \
       "pictures of 2–18 KiB, 20 from each host."
  echo "Proxies: \`tavrel --proxy-worker --bind 0.0.0.0\` with its default caps (\`SB_PROXY_MAX_CONN\` 600," \
       "\`SB_PROXY_MAX_PER_IP\` 48) and \`SB_PROXY_TUNNEL_IDLE=600\`; $(tinyproxy -v 2>&1 | head -1) with MaxClients 2000" \
       "and Timeout 600."
  echo "Before each page load the proxy holds $((HOLDER_ADDRS * HELD_PER_ADDR)) idle tunnels ($HELD_PER_ADDR from each of" \
       "$HOLDER_ADDRS addresses 127.0.1.N, CONNECT a.test:80 and then nothing), opened 6 s before the browsers start."
  echo "The same worker is also measured with no tunnels held (worker, none held)."
  echo "Load average (1, 5, 15 min) before the first measurement: $LOAD_BEFORE; after the last: $LOAD_AFTER" \
       "(the machine is shared)."
  echo "Page time: from the start of the navigation to the last picture's load or error, as the page measured it;" \
       "a page that did not load counts all its $RESOURCES pictures as failed and has no page time."
  echo
  python3 - "$RAW" "$RESOURCES" <<'PY'
import statistics, sys
raw, n_res = sys.argv[1], int(sys.argv[2])
pages, held, pages_by_tag = {}, {}, {}
for line in open(raw):
    w = line.split()
    tag, proxy, scheme = w[0], w[1], w[2]
    kv = dict(x.split("=") for x in w[4:] if "=" in x)
    if w[3] == "held":
        held.setdefault((proxy, scheme), []).append(kv)
    else:
        rec = {k: float(v) for k, v in kv.items()}
        pages.setdefault((proxy, scheme), []).append(rec)
        pages_by_tag.setdefault(tag, []).append(rec)
def q(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))] if v else float("nan")
names = {"worker": "worker", "worker-bare": "worker, none held", "tinyproxy": "tinyproxy"}
print("| scheme | proxy | pages loaded | pictures failed | page time median ms | p90 ms | max ms | median vs tinyproxy | tunnels held | held closed by the proxy | evicted | refused |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")
for scheme in ("https", "http"):
    base = [p["ms"] for p in pages.get(("tinyproxy", scheme), []) if p["loaded"]]
    for proxy in ("worker", "worker-bare", "tinyproxy"):
        ps = pages.get((proxy, scheme), [])
        if not ps:
            continue
        ms = [p["ms"] for p in ps if p["loaded"]]
        failed = sum(int(p["fail"]) for p in ps)
        h = held.get((proxy, scheme), [])
        est = sum(int(x.get("established", 0)) for x in h)
        cl = sum(int(x.get("closed", 0)) for x in h)
        ev = sum(int(x.get("evicted", 0)) for x in h)
        rf = sum(int(x.get("refused", 0)) for x in h)
        ratio = f"{statistics.median(ms) / statistics.median(base):.2f}" if ms and base else "-"
        med = f"{statistics.median(ms):.0f}" if ms else "-"
        evs = f"{ev}" if proxy != "tinyproxy" else "-"
        rfs = f"{rf}" if proxy != "tinyproxy" else "-"
        print(f"| {scheme} | {names[proxy]} | {sum(int(p['loaded']) for p in ps)}/{len(ps)} | {failed}/{len(ps) * n_res} | {med} | "
              f"{q(ms, 0.9):.0f} | {max(ms) if ms else float('nan'):.0f} | {ratio} | {est} | {cl} | {evs} | {rfs} |")
print()
print("Tunnels held, closed, evicted and refused are summed over the rounds. Each measurement:")
print()
print("| measurement | pictures failed | page time median ms | tunnels held | evicted | refused | load average after |")
print("|---|---|---|---|---|---|---|")
for line in open(raw):
    w = line.split()
    if w[3] != "held":
        continue
    kv = dict(x.split("=") for x in w[4:] if "=" in x)
    ps = [p for p in pages_by_tag.get(w[0], [])]
    ms = [p["ms"] for p in ps if p["loaded"]]
    med = f"{statistics.median(ms):.0f}" if ms else "-"
    other = w[1] != "tinyproxy"
    print(f"| {w[0]} | {sum(int(p['fail']) for p in ps)}/{len(ps) * n_res} | {med} | {kv.get('established', '?')} | "
          f"{kv.get('evicted', '-') if other else '-'} | {kv.get('refused', '-') if other else '-'} | {kv.get('load', '?')} |")
PY
} >"$OUT"

cat "$OUT"
if [ "${1:-}" = "--save" ]; then
  mkdir -p "$HERE/results"
  cp "$OUT" "$HERE/results/$(date +%F)-proxy-browsers.md"
fi
