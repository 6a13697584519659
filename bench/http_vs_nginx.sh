#!/bin/bash
# Requests per second of one of the service's GET endpoints against nginx serving the same bytes, on
# loopback, with the servers and the load generator pinned to separate cores. Runs are interleaved
# (service, nginx, service, nginx, ...) and the medians are compared; CPU per request is each server's
# user+system time over the requests it answered.
#
#   bench/http_vs_nginx.sh <helixd_service> [path] [rounds]
#
# Environment: SERVER_CPUS (default 0-3), LOAD_CPUS (4-7), THREADS (service threads and nginx workers,
# 4), CONNECTIONS (wrk connections, 1), DURATION (seconds per run, 5), USB_DEVICES (1: the service runs
# over 60 faked USB devices through with_usb_devices from the service's build, for /api/v1/devices).
# Needs Debian's nginx and wrk. Everything lives in a temporary directory that is removed at the end; the
# service runs with HOME there, so its configuration and log files go there too.
set -euo pipefail

service=${1:?usage: $0 <helixd_service> [path] [rounds]}
path=${2:-/api/v1/version}
rounds=${3:-5}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}
threads=${THREADS:-4}
connections=${CONNECTIONS:-1}
duration=${DURATION:-5}

for tool in nginx wrk curl taskset; do
    command -v "$tool" > /dev/null || { echo "$tool is missing (apt-get install nginx wrk curl)" >&2; exit 1; }
done

prefix=$(mktemp -d /tmp/http_vs_nginx.XXXXXX)
chmod 755 "$prefix"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_listening() {
    for _ in $(seq 1 200); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" --max-time 1 && return 0
        curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1$path" --max-time 1 | grep -q 200 && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# User+system clock ticks of a process and its children threads (a thread's time counts in its process).
ticks_of() {
    local total=0
    for pid in "$@"; do
        read -r -a stat < "/proc/$pid/stat"
        total=$((total + stat[13] + stat[14]))
    done
    echo "$total"
}

# The service, HTTP only, on loopback.
service_port=$(free_port)
mkdir -p "$prefix/home"
wrapper=()
[[ ${USB_DEVICES:-0} == 1 ]] && wrapper=("$(dirname "$service")/with_usb_devices")
HOME="$prefix/home" taskset -c "$server_cpus" "${wrapper[@]}" "$service" -d \
    "{\"httpServer\":{\"enable\":true,\"address\":\"127.0.0.1\",\"port\":$service_port,\"threadCount\":$threads},
      \"httpsServer\":{\"enable\":false}}" > "$prefix/service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")
wait_listening "$service_port"
if ((${#wrapper[@]} > 0)); then
    # The service is the wrapper's child; the wrapper serves the faked devices.
    pids+=("$(pgrep -P "$service_pid")")
    service_pid=${pids[-1]}
    # Until the first USB poll has listed the devices.
    for _ in $(seq 1 200); do
        (($(curl -s "http://127.0.0.1:$service_port$path" | wc -c) > 10000)) && break
        sleep 0.1
    done
fi

# The same bytes for nginx: one reply of the service, served from a file at the same path.
mkdir -p "$prefix/www$(dirname "$path")"
curl -s "http://127.0.0.1:$service_port$path" -o "$prefix/www$path"
chmod -R a+rX "$prefix/www"
bytes=$(stat -c %s "$prefix/www$path")

nginx_port=$(free_port)
mkdir -p "$prefix/nginx"
cat > "$prefix/nginx/nginx.conf" << EOF
worker_processes $threads;
daemon off;
pid $prefix/nginx/nginx.pid;
error_log $prefix/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $prefix/nginx/body;
    proxy_temp_path $prefix/nginx/proxy;
    fastcgi_temp_path $prefix/nginx/fastcgi;
    uwsgi_temp_path $prefix/nginx/uwsgi;
    scgi_temp_path $prefix/nginx/scgi;
    default_type application/json;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$nginx_port;
        root $prefix/www;
    }
}
EOF
taskset -c "$server_cpus" nginx -p "$prefix/nginx" -c "$prefix/nginx/nginx.conf" 2> "$prefix/nginx/start.err" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_listening "$nginx_port"
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }

# One wrk run: prints "requests-per-second cpu-microseconds-per-request".
run() {
    local port=$1
    shift
    local before after out rps requests
    before=$(ticks_of "$@")
    out=$(taskset -c "$load_cpus" wrk -t1 -c"$connections" -d"${duration}s" "http://127.0.0.1:$port$path")
    after=$(ticks_of "$@")
    rps=$(awk '/Requests\/sec:/ {print $2}' <<< "$out")
    requests=$(awk '/requests in/ {print $1}' <<< "$out")
    awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%s %.1f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

echo "path $path, $bytes bytes, $rounds rounds of ${duration}s, $connections connection(s)," \
     "$threads server threads / nginx workers on cpus $server_cpus, wrk on cpus $load_cpus"
printf '%-6s %14s %14s %12s %12s\n' round service/s nginx/s svc-us/req ngx-us/req
service_rps=() nginx_rps=() service_cpu=() nginx_cpu=()
for round in $(seq 1 "$rounds"); do
    read -r s_rps s_cpu < <(run "$service_port" "$service_pid")
    read -r n_rps n_cpu < <(run "$nginx_port" $(nginx_pids))
    service_rps+=("$s_rps") nginx_rps+=("$n_rps") service_cpu+=("$s_cpu") nginx_cpu+=("$n_cpu")
    printf '%-6s %14s %14s %12s %12s\n' "$round" "$s_rps" "$n_rps" "$s_cpu" "$n_cpu"
done
s_med=$(printf '%s\n' "${service_rps[@]}" | median)
n_med=$(printf '%s\n' "${nginx_rps[@]}" | median)
sc_med=$(printf '%s\n' "${service_cpu[@]}" | median)
nc_med=$(printf '%s\n' "${nginx_cpu[@]}" | median)
printf '%-6s %14s %14s %12s %12s\n' median "$s_med" "$n_med" "$sc_med" "$nc_med"
awk -v s="$s_med" -v n="$n_med" -v sc="$sc_med" -v nc="$nc_med" \
    'BEGIN { printf "ratio service/nginx requests per second: %.2f; cpu per request: %.1fx\n", s / n, (nc > 0 ? sc / nc : 0) }'
