#!/usr/bin/env bash
# A throwaway PostgreSQL for the tests.
#
#   postgres.sh start DIR   starts one and writes, into DIR:
#                             uri             postgresql://lumbra_owner:PASSWORD@127.0.0.1:PORT/lumbra
#                                             (LOGIN CREATEROLE, owner of the database lumbra, not a
#                                             superuser)
#                             superuser-uri   postgresql://postgres:PASSWORD@127.0.0.1:PORT/postgres
#                             port, folder    the port, and the temporary folder of the cluster
#   postgres.sh stop DIR    stops it and removes its folder (nothing to stop is no error)
#   postgres.sh restart DIR restarts it in place (same port and data), as an operator would
#   postgres.sh halt DIR    stops it, keeping its folder, ...
#   postgres.sh resume DIR  ... and starts it again there
#
# The cluster lives in a folder of its own under TMPDIR (not in DIR, whose
# parents the unprivileged user may not be able to enter): initdb and pg_ctl
# run as the user nobody when the caller is root. It listens on 127.0.0.1 only,
# at a free port, with its socket in its folder, and asks for scram-sha-256
# passwords over TCP. fsync is off: the data is thrown away.
#
# It stops by itself, whatever happens to the caller: a watchdog stops it when
# the process that started it (ctest, or the shell) is gone, or after
# LUMBRA_PG_LIFETIME seconds (default 3600).
set -euo pipefail

command=${1:-}
dir=${2:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
  echo "usage: postgres.sh start|stop DIR" >&2
  exit 2
fi
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)

as=()
[ "$(id -u)" -eq 0 ] && as=(runuser -u nobody --)

# Stops the cluster in folder $1 (when it runs) and removes the folder.
stop_folder() {
  local folder=$1
  [ -n "$folder" ] && [ -d "$folder" ] || return 0
  if [ -f "$folder/data/postmaster.pid" ]; then
    "${as[@]}" "$pgbin/pg_ctl" -D "$folder/data" -m immediate -w -t 20 stop >/dev/null 2>&1 ||
      kill -9 "$(head -n 1 "$folder/data/postmaster.pid")" 2>/dev/null || true
  fi
  if [ -f "$folder/watchdog.pid" ]; then
    local watchdog
    watchdog=$(cat "$folder/watchdog.pid")
    [ "$watchdog" != "$$" ] && kill "$watchdog" 2>/dev/null || true
  fi
  rm -rf "$folder"
}

# pg_ctl on the cluster of DIR, as its owner.
cluster() {
  local folder
  folder=$(cat "$dir/folder")
  "${as[@]}" "$pgbin/pg_ctl" -D "$folder/data" "$@"
}

case "$command" in
  restart)
    cluster -m fast -w -t 60 restart >/dev/null
    exit 0
    ;;
  halt)
    cluster -m fast -w -t 60 stop >/dev/null
    exit 0
    ;;
  resume)
    # The options it first started with (postmaster.opts keeps them).
    folder=$(cat "$dir/folder")
    options=$(sed -e 's/^[^ ]* //' "$folder/data/postmaster.opts")
    cluster -l "$folder/server.log" -w -t 60 -o "$options" start >/dev/null
    exit 0
    ;;
  stop)
    [ -f "$dir/folder" ] && stop_folder "$(cat "$dir/folder")"
    rm -f "$dir/folder" "$dir/uri" "$dir/superuser-uri" "$dir/port"
    exit 0
    ;;
  watch)
    # postgres.sh watch DIR FOLDER PARENT LIFETIME (started by start)
    folder=$3 parent=$4 lifetime=$5
    end=$((SECONDS + lifetime))
    while [ -d "$folder" ] && kill -0 "$parent" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
      sleep 2
    done
    stop_folder "$folder"
    exit 0
    ;;
  start) ;;
  *)
    echo "postgres.sh: unknown command $command" >&2
    exit 2
    ;;
esac

if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ]; then
  echo "postgres.sh: no PostgreSQL server programs (install the postgresql package; scripts/setup.sh does)" >&2
  exit 1
fi

mkdir -p "$dir"
[ -f "$dir/folder" ] && stop_folder "$(cat "$dir/folder")"
rm -f "$dir/folder" "$dir/uri" "$dir/superuser-uri" "$dir/port"

folder=$(mktemp -d "${TMPDIR:-/tmp}/lumbra-postgres.XXXXXX")
chmod 755 "$folder"
[ ${#as[@]} -gt 0 ] && chown nobody "$folder"
echo "$folder" >"$dir/folder"
trap 'stop_folder "$folder"; rm -f "$dir/folder"' ERR

secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
super_password=$(secret)
owner_password=$(secret)
printf '%s\n' "$super_password" >"$folder/pwfile"
[ ${#as[@]} -gt 0 ] && chown nobody "$folder/pwfile"

"${as[@]}" "$pgbin/initdb" -D "$folder/data" -U postgres --pwfile="$folder/pwfile" \
  --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C >"$folder/initdb.log" 2>&1 ||
  { cat "$folder/initdb.log" >&2; false; }
rm -f "$folder/pwfile"

# A free port: ask the kernel for one, then let the server take it (a clash
# with another starter in between makes pg_ctl fail, and a second port is tried).
started=false
for attempt in 1 2 3; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  if "${as[@]}" "$pgbin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$folder -c fsync=off \
        -c synchronous_commit=off -c full_page_writes=off -c max_connections=${LUMBRA_PG_MAX_CONNECTIONS:-400} \
        -c shared_buffers=128MB" start >/dev/null 2>&1; then
    started=true
    break
  fi
done
if [ "$started" != true ]; then
  cat "$folder/server.log" >&2
  false
fi

nohup setsid bash "$self" watch "$dir" "$folder" "$PPID" "${LUMBRA_PG_LIFETIME:-3600}" \
  >/dev/null 2>&1 </dev/null &
echo $! >"$folder/watchdog.pid"

"${as[@]}" "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$folder" -p "$port" -U postgres -d postgres >/dev/null <<SQL
CREATE ROLE lumbra_owner LOGIN CREATEROLE PASSWORD '$owner_password';
CREATE DATABASE lumbra OWNER lumbra_owner;
SQL

echo "$port" >"$dir/port"
echo "postgresql://postgres:$super_password@127.0.0.1:$port/postgres" >"$dir/superuser-uri"
echo "postgresql://lumbra_owner:$owner_password@127.0.0.1:$port/lumbra" >"$dir/uri"
echo "postgres.sh: PostgreSQL on 127.0.0.1:$port ($folder)"
