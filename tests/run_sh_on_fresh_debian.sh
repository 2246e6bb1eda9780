#!/usr/bin/env bash
# The README's two commands on a fresh minimal Debian 12, as a new user meets them: a chroot
# made by debootstrap (Debian's required and important packages: systemd installed, not
# running), a user "teacher" with sudo, this checkout (without builds) in its home folder, and
# no locale (su - sets none).
#   1. ./run.sh as the user installs the console's packages and none of
#      scripts/test-packages.txt, showing apt's progress and no debconf line about apt-utils,
#      builds the console alone (no test or benchmark program in the build folder), installs it
#      stripped and starts it on a virtual display;
#   2. a second ./run.sh meanwhile says "程序已经在运行中！" on the terminal and ends with 1,
#      having printed nothing before and left the installed executable as it was;
#   3. with the port right given (setcap), a ./run.sh whose build did not change keeps the
#      installed executable and its right;
#   4. ./test.sh as the user then installs the test packages, builds, and passes every test;
#   5. as root, the tests that need a mount namespace report as skipped with unshare's reason
#      ("/" of a chroot is not a mount point); the rest of them pass;
#   after 1 and after 4: `systemctl is-enabled nginx` does not say enabled, no SysV start link
#   of nginx exists, no nginx runs, nothing listens on port 80; after 4 and after 5 no Xvfb or
#   openbox is left running, and the temporary folder (the chroot's own) holds no X socket, no
#   sb_proxy folder and no test folder.
# The mirror is the machine's own: the first Debian source of its apt sources (sources.list and
# sources.list.d, one-line and deb822 forms) for bookworm, and those for bookworm-updates and
# bookworm-security. The chroot runs in network, mount and PID namespaces of its own: its only
# way out is a relay for each of those mirrors' host and port (the mirror's name stands for a
# loopback address in the chroot's /etc/hosts, so http and https alike go through unchanged),
# so nothing it starts reaches any other host, and whatever listens there is the chroot's own.
# Run by hand as root, with debootstrap installed (apt-get install --no-install-recommends
# debootstrap) and the mirror reachable; about an hour, some 7 GB under WORK_DIR (a fresh folder
# below /var/tmp by default; KEEP=1 keeps it).
#   sudo tests/run_sh_on_fresh_debian.sh [WORK_DIR]
set -euo pipefail
SRC="$(cd "$(dirname "$0")/.." && pwd)"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
say() { printf '\n### %s\n' "$*"; }

# ---- inside the namespaces: the checks ----
if [ -n "${TAVREL_FRESH_DEBIAN_NS:-}" ]; then
  W="$1"
  CH="$W/root"
  ip link set lo up
  mount -t proc proc "$CH/proc"
  mount -t sysfs sysfs "$CH/sys"
  mount --rbind /dev "$CH/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$CH/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$CH/tmp"
  # One relay for each mirror: its name stands for a loopback address of its own in the chroot.
  # A fresh install's /etc/hosts names the machine (sudo looks its name up).
  [ -f "$CH/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$CH/etc/hosts"
  grep -qw -- "$(hostname)" "$CH/etc/hosts" || printf '127.0.1.1\t%s\n' "$(hostname)" >>"$CH/etc/hosts"
  sed -i '/# apt relay$/d' "$CH/etc/hosts"
  i=0
  RELAYS=""
  while read -r host port; do
    i=$((i + 1))
    RELAYS+=" 127.0.0.$((10 + i)):$port"
    python3 "$W/relay.py" listen-tcp "127.0.0.$((10 + i)):$port" "$W/mirror-$i.sock" &
    for _ in $(seq 100); do ss -Hltn "src 127.0.0.$((10 + i)):$port" | grep -q . && break; sleep 0.05; done
    printf '127.0.0.%s\t%s\t# apt relay\n' "$((10 + i))" "$host" >>"$CH/etc/hosts"
  done <"$W/mirrors"
  in_root() { chroot "$CH" "$@"; }
  # The processes of that name that run (zombies not counted).
  running() { ps -e -o pid=,stat=,comm= | awk -v names="$1" '$2 !~ /^Z/ && index(" " names " ", " " $3 " ")'; }
  as_teacher() { chroot "$CH" su - teacher -c "$1"; }

  # What a fresh machine brings besides: a user who may use sudo.
  say "the machine: apt through the relays, sudo, the user teacher"
  while read -r suite uri; do printf 'deb %s %s main\n' "$uri" "$suite"; done <"$W/suites" >"$CH/etc/apt/sources.list"
  cat "$CH/etc/apt/sources.list"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo >/dev/null
  in_root useradd -m -s /bin/bash teacher
  echo 'teacher ALL=(ALL) NOPASSWD:ALL' >"$CH/etc/sudoers.d/teacher"
  chmod 0440 "$CH/etc/sudoers.d/teacher"
  mkdir "$CH/home/teacher/tavrel"
  tar -C "$SRC" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./Testing --exclude=./_internal \
    --exclude=./stu_attendance.xlsx --exclude=./computer_positions.json --exclude=./班级学生信息模板.xlsx -cf - . |
    tar -C "$CH/home/teacher/tavrel" -xf -
  in_root chown -R teacher:teacher /home/teacher/tavrel
  [ -d "$CH/run/systemd/system" ] && fail "the chroot says systemd runs"
  installed() { [ "$(in_root dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
  # The packages of the tests that the fresh machine lacks (Debian's standard set has iproute2).
  # Those that the console's packages bring along (Tk's development files bring fontconfig's)
  # come with ./run.sh all the same.
  console_brings="$(grep -v '^#' "$SRC/scripts/packages.txt" | xargs chroot "$CH" apt-get install -s --no-install-recommends |
    awk '$1 == "Inst" { print $2 }')"
  test_packages=()
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if installed "$pkg"; then
      echo "the fresh machine has $pkg already"
    elif grep -qxF "$pkg" <<<"$console_brings"; then
      echo "the console's packages bring $pkg along"
    else
      test_packages+=("$pkg")
    fi
  done <"$SRC/scripts/test-packages.txt"

  no_web_server() {
    local what="$1" state link listening
    state="$(in_root systemctl is-enabled nginx 2>/dev/null || true)"
    [ "$state" = enabled ] && fail "after $what: systemctl is-enabled nginx says enabled"
    for link in "$CH"/etc/rc[2-5].d/S[0-9][0-9]nginx; do [ -e "$link" ] && fail "after $what: $link starts nginx at boot"; done
    [ -z "$(running nginx)" ] || fail "after $what: nginx runs: $(running nginx)"
    # The relays to the mirrors listen on addresses of their own (port 80 for an http mirror).
    listening="$(ss -Hltnp 'sport = :80' | awk -v relays="$RELAYS" 'index(relays " ", " " $4 " ") == 0')"
    [ -z "$listening" ] || fail "after $what: something listens on port 80: $listening"
    echo "after $what: systemctl is-enabled nginx: ${state:-(no such unit)}; no SysV start link; no nginx runs; nothing on port 80"
  }

  # What a test run must not leave in the temporary folder (the chroot's own): an X socket, the
  # proxy's state folder, a test's folder.
  no_leftovers() {
    local left
    left="$({ find "$CH/tmp/.X11-unix" -type s 2>/dev/null; find "$CH/tmp" -maxdepth 1 \( -name sb_proxy -o -name 'tavrel-test-*' \) 2>/dev/null; } |
      sed "s#^$CH##")"
    [ -z "$left" ] || fail "after $1: left in the temporary folder: $left"
    echo "after $1: no X socket, no sb_proxy folder and no test folder in the temporary folder"
  }
  # apt's own progress was shown, and not debconf's line about apt-utils.
  apt_progress_shown() {
    grep -q '^Setting up ' "$2" || fail "$1 did not show apt's progress"
    ! grep -q 'debconf: delaying package configuration' "$2" || fail "$1 showed debconf's line about apt-utils"
    echo "$1 showed apt's progress ($(grep -c '^Setting up ' "$2") packages set up), no debconf line about apt-utils"
  }

  RUN_ENV='SB_TIME_SERVERS=http://127.0.0.1:9/ SB_ROUTE_PROBE_ADDRESSES=127.0.0.1'
  # Starts ./run.sh as teacher in the background (RUN_PID, its output in LOG=$1) and returns once
  # the console is up (within an hour: the install and the build come first).
  start_run_sh() {
    LOG="$1"
    setsid bash -c "exec chroot '$CH' su - teacher -c 'cd tavrel && $RUN_ENV ./run.sh'" >"$LOG" 2>&1 &
    RUN_PID=$!
    for ((i = 0; i < 36000; i++)); do
      grep -q '站点白名单已更新' "$LOG" && return 0
      kill -0 "$RUN_PID" 2>/dev/null || { cat "$LOG"; fail "./run.sh ended before the console was up"; }
      sleep 0.1
    done
    fail "the console did not start within an hour"
  }

  say "1. ./run.sh as teacher (no locale, no display)"
  start_s=$(date +%s)
  start_run_sh "$W/run.log"
  echo "console up after $(($(date +%s) - start_s)) s"
  grep '^==>' "$LOG"
  for pkg in "${test_packages[@]}"; do installed "$pkg" && fail "./run.sh installed $pkg, a package of the tests only"; done
  echo "none of the ${#test_packages[@]} test packages it lacked is installed: ${test_packages[*]}"
  B="$CH/home/teacher/tavrel/build"
  grep -q '^TAVREL_BUILD_TESTS:BOOL=OFF$' "$B/CMakeCache.txt" || fail "./run.sh configured the tests"
  built="$(find "$B" -type f -perm -u+x \( -name 'test_*' -o -name 'bench_*' -o -name '*fuzz*' \) | head -3)"
  [ -z "$built" ] || fail "./run.sh built test or benchmark programs: $built"
  echo "build folder: $(du -sh "$B" | cut -f1), the tests off, no test or benchmark program"
  EXE="$CH/home/teacher/.local/share/tavrel/tavrel"
  readelf -S "$EXE" | grep -qE '\.(symtab|debug_info)' && fail "the installed console is not stripped"
  echo "installed console: $(du -h "$EXE" | cut -f1), stripped"
  apt_progress_shown "./run.sh" "$LOG"
  no_web_server "./run.sh"

  say "2. a second ./run.sh while the first runs"
  exe_before="$(stat -c '%i %Y' "$EXE")"
  rc=0
  timeout 1800 chroot "$CH" su - teacher -c "cd tavrel && $RUN_ENV ./run.sh" >"$W/run2.log" 2>&1 || rc=$?
  cat "$W/run2.log"
  [ "$rc" -eq 1 ] || fail "the second ./run.sh ended with $rc (1 expected)"
  [ "$(cat "$W/run2.log")" = '程序已经在运行中！' ] || fail "the second ./run.sh said more than that the console runs already"
  [ "$(stat -c '%i %Y' "$EXE")" = "$exe_before" ] || fail "the second ./run.sh installed the console again"
  kill -0 "$RUN_PID" 2>/dev/null || fail "the first console ended"
  kill -TERM -- "-$RUN_PID"
  rc=0
  wait "$RUN_PID" || rc=$?
  echo "the first ./run.sh ended with $rc on SIGTERM"

  say "3. the port right, then ./run.sh with nothing changed"
  setcap cap_net_bind_service=+ep "$EXE"
  right="$(getcap "$EXE")"
  exe_before="$(stat -c '%i' "$EXE")"
  start_run_sh "$W/run3.log"
  grep '^==>' "$LOG"
  grep -q '^==> Installing the console into .*: the executable is this build already and stays as it is (with its cap_net_bind_service=ep)' "$LOG" ||
    fail "./run.sh did not say that it kept the executable and its right"
  [ "$(stat -c '%i' "$EXE")" = "$exe_before" ] || fail "./run.sh replaced the unchanged executable"
  [ "$(getcap "$EXE")" = "$right" ] || fail "./run.sh lost the port right: $(getcap "$EXE")"
  echo "kept: $right"
  kill -TERM -- "-$RUN_PID"
  wait "$RUN_PID" || true
  # The stopped consoles' own state folder: what the tests leave is looked for next.
  rm -rf "$CH/tmp/sb_proxy"

  say "4. ./test.sh as teacher"
  rc=0
  start_s=$(date +%s)
  as_teacher 'cd tavrel && ./test.sh' >"$W/test.log" 2>&1 || rc=$?
  grep '^==>' "$W/test.log"
  grep -E '^[0-9]+% tests passed|tests failed|^The following tests' "$W/test.log" || true
  [ "$rc" -eq 0 ] || { grep -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception' "$W/test.log" | head -40; fail "./test.sh ended with $rc"; }
  echo "./test.sh passed in $(($(date +%s) - start_s)) s"
  apt_progress_shown "./test.sh" "$W/test.log"
  no_web_server "./test.sh"
  left="$(running 'Xvfb openbox')"
  [ -z "$left" ] || fail "left running after ./test.sh: $left"
  echo "no Xvfb or openbox left running"
  no_leftovers "./test.sh"

  say "5. as root: the tests that need private network namespaces"
  rc=0
  in_root bash -c 'cd /home/teacher/tavrel && source scripts/common.sh && FORCE_XVFB=1 ensure_display &&
    export SB_TIME_SERVERS=http://127.0.0.1:9/ SB_ROUTE_PROBE_ADDRESSES=127.0.0.1 &&
    ctest --test-dir build -j"$(nproc)" --output-on-failure --no-tests=error --timeout 600 -R "Net\\.|Classroom|Broadcast" </dev/null' \
    >"$W/root.log" 2>&1 || rc=$?
  grep -E '^[0-9]+% tests passed|tests failed' "$W/root.log" || true
  [ "$rc" -eq 0 ] || { grep -E '\*\*\*Failed|\*\*\*Timeout' "$W/root.log" | head -20; fail "as root, tests failed"; }
  # ctest shows no output of a skipped test: one of them, run directly.
  in_root /home/teacher/tavrel/build/tests/test_proxy --gtest_filter=ProxyNet.PlainGetThroughNginxAndItsAccounting \
    >"$W/skip.log" 2>&1 || { cat "$W/skip.log"; fail "the namespace test did not pass or skip"; }
  grep -q '^\[  SKIPPED \]' "$W/skip.log" || { cat "$W/skip.log"; fail "the namespace test ran in the chroot"; }
  grep -m1 'cannot change root filesystem propagation' "$W/skip.log" || { cat "$W/skip.log"; fail "the skip does not give unshare's reason"; }
  left="$(running 'Xvfb openbox')"
  [ -z "$left" ] || fail "left running after the tests as root: $left"
  no_leftovers "the tests as root"
  echo "PASS"
  exit 0
fi

# ---- outside: debootstrap, the relay, then the namespaces ----
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (debootstrap, chroot, namespaces)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || { echo "needs debootstrap: apt-get install --no-install-recommends debootstrap" >&2; exit 2; }
W="${1:-}"
if [ -z "$W" ]; then
  mkdir -p /var/tmp
  W="$(mktemp -d /var/tmp/tavrel-fresh-debian-XXXXXX)"
fi
mkdir -p "$W"
RELAY_PIDS=()
cleanup() {
  local pid
  for pid in "${RELAY_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$W"; else echo "kept $W"; fi
}
trap cleanup EXIT

# The relay: one TCP connection to the mirror for every connection on a Unix socket (outside),
# and a TCP listener on 127.0.0.1 for every connection to that socket (inside).
cat >"$W/relay.py" <<'EOF'
import os, socket, sys, threading

def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def serve(listener, connect):
    while True:
        conn, _ = listener.accept()
        def run(conn=conn):
            try:
                up = connect()
            except OSError:
                conn.close()
                return
            back = threading.Thread(target=pump, args=(up, conn), daemon=True)
            back.start()
            pump(conn, up)
            back.join()
            conn.close()
            up.close()
        threading.Thread(target=run, daemon=True).start()

mode, a, b = sys.argv[1:4]
if mode == "listen-unix":  # a: socket path, b: host:port
    host, port = b.rsplit(":", 1)
    l = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    l.bind(a)
    l.listen(64)
    serve(l, lambda: socket.create_connection((host, int(port)), timeout=60))
else:  # listen-tcp, a: loopback address:port, b: socket path
    addr, port = a.rsplit(":", 1)
    l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, int(port)))
    l.listen(64)
    def unix():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(b)
        return s
    serve(l, unix)
EOF

# The machine's own apt sources, in apt's order (sources.list, then the files of
# sources.list.d by name), one-line and deb822 forms: for bookworm the first Debian source,
# then the sources of bookworm-updates and bookworm-security. Writes "suite URI" lines to
# $W/suites and the "host port" of each mirror to $W/mirrors.
python3 - "$W" <<'EOF'
import glob, os, sys
from urllib.parse import urlsplit

def one_line(text):
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 3 or words[0] != "deb":
            continue
        words = words[1:]
        if words[0].startswith("["):  # options, up to the word that ends with "]"
            while words and not words[0].endswith("]"):
                words = words[1:]
            words = words[1:]
        if len(words) >= 2:
            yield words[0], [words[1]]

def deb822(text):
    stanza, field = {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza.get("enabled", "yes").lower() != "no" and "deb" in stanza.get("types", "").split():
                for uri in stanza.get("uris", "").split():
                    yield uri, stanza.get("suites", "").split()
            stanza, field = {}, None
        elif line[0] in " \t" and field:
            stanza[field] += " " + line.strip()
        elif ":" in line:
            field, value = line.split(":", 1)
            field = field.strip().lower()
            stanza[field] = value.strip()

entries = []
files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list") + glob.glob("/etc/apt/sources.list.d/*.sources"))
for name in files:
    if os.path.isfile(name):
        text = open(name, encoding="utf-8", errors="replace").read()
        entries += list(deb822(text) if name.endswith(".sources") else one_line(text))
entries = [(uri.rstrip("/"), suites) for uri, suites in entries if urlsplit(uri).scheme in ("http", "https")]

def first(suite, path_end):
    for uri, suites in entries:
        if suite in suites:
            return uri
    for uri, suites in entries:
        if urlsplit(uri).path.rstrip("/").endswith(path_end):
            return uri
    return None

main = first("bookworm", "/debian")
if not main:
    sys.exit("no Debian source in the machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d)")
suites = [("bookworm", main), ("bookworm-updates", first("bookworm-updates", "/debian") or main)]
security = first("bookworm-security", "/debian-security")
if security:
    suites.append(("bookworm-security", security))
mirrors = []
for _, uri in suites:
    u = urlsplit(uri)
    mirror = (u.hostname, u.port or (443 if u.scheme == "https" else 80))
    if mirror not in mirrors:
        mirrors.append(mirror)
with open(os.path.join(sys.argv[1], "suites"), "w") as f:
    f.writelines("%s %s\n" % s for s in suites)
with open(os.path.join(sys.argv[1], "mirrors"), "w") as f:
    f.writelines("%s %d\n" % m for m in mirrors)
EOF
MIRROR_URI="$(awk '$1 == "bookworm" { print $2 }' "$W/suites")"
echo "the mirror (from the machine's apt sources): $MIRROR_URI"

if [ ! -x "$W/root/bin/bash" ]; then
  echo "debootstrap bookworm into $W/root (a few minutes)…"
  include=()
  case "$(cat "$W/suites")" in *https://*) include=(--include=ca-certificates) ;; esac
  debootstrap "${include[@]}" bookworm "$W/root" "$MIRROR_URI" >"$W/debootstrap.log" 2>&1 ||
    { tail -n 20 "$W/debootstrap.log"; fail "debootstrap failed"; }
fi
i=0
while read -r host port; do
  i=$((i + 1))
  rm -f "$W/mirror-$i.sock"
  python3 "$W/relay.py" listen-unix "$W/mirror-$i.sock" "$host:$port" &
  RELAY_PIDS+=($!)
  for _ in $(seq 100); do [ -S "$W/mirror-$i.sock" ] && break; sleep 0.05; done
done <"$W/mirrors"
rc=0
unshare --net --mount --pid --fork --kill-child --mount-proc env TAVREL_FRESH_DEBIAN_NS=1 "$0" "$W" || rc=$?
exit "$rc"
