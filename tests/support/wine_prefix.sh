#!/usr/bin/env bash
# The Wine session the Windows programs' tests run in, as a ctest fixture.
#
#   wine_prefix.sh setup PREFIX    ends whatever Wine session this prefix
#                                  still has (a killed test run can leave one
#                                  behind, stuck), then starts a wineserver
#                                  that stays and initialises the prefix, so
#                                  Wine's own services run from here, with no
#                                  test's pipes, for the whole run
#   wine_prefix.sh cleanup PREFIX  ends the session
#
# Without Wine there is nothing to do: the tests skip themselves, saying why.
set -u
action=${1:?usage: wine_prefix.sh setup|cleanup PREFIX}
prefix=${2:?usage: wine_prefix.sh setup|cleanup PREFIX}
export WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all

if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
  echo "wine is not installed: the Windows programs' tests skip themselves"
  exit 0
fi

# The wineserver of this prefix works in a folder named after the prefix's
# device and inode ("server-<dev>-<inode>", in hex).
server_pids() {
  [ -d "$prefix" ] || return 0
  tag=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
  for proc in /proc/[0-9]*; do
    case $(cat "$proc/comm" 2>/dev/null) in
      wineserver*) [ "$(basename "$(readlink "$proc/cwd" 2>/dev/null)")" = "$tag" ] && echo "${proc#/proc/}" ;;
    esac
  done
}

# Asks the server to end every Wine process of the prefix and itself; a
# server that does not answer (as after a client was killed at a bad
# moment) is killed, which ends its clients too.
stop_session() {
  timeout 30 wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
  for pid in $(server_pids); do
    echo "wineserver $pid of $prefix did not end when asked: killing it"
    kill -9 "$pid" 2>/dev/null
  done
  return 0
}

# Wine's server and services outlive this script: they get none of the
# descriptors it was handed beyond the three standard ones.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  # (255: bash reads this script from it, and closes it on exec itself)
  [ "$fd" -gt 2 ] 2>/dev/null && [ "$fd" -ne 255 ] && eval "exec $fd>&-"
done

case $action in
  setup)
    mkdir -p "$prefix"
    # A server that stays until the cleanup: each program the tests run
    # then finds Wine's services already up (the first program of a session
    # would otherwise start them, wait for them, and hand them its pipes).
    # A program still running from a killed run may start a server of its
    # own between the two steps: then again, a few times.
    persistent=no
    for attempt in 1 2 3 4 5; do
      stop_session
      if wineserver -p </dev/null >/dev/null 2>&1; then
        persistent=yes
        break
      fi
      sleep 1
    done
    # Without it the tests still run, only each Wine session is short-lived.
    [ $persistent = yes ] || echo "note: another wineserver keeps starting for $prefix; going on without a lasting one"
    # The prefix's first start takes a while; later ones are quick.
    if ! timeout 300 wineboot -i </dev/null >/dev/null 2>&1; then
      echo "wineboot -i failed or hung for $prefix"
      stop_session
      exit 1
    fi
    echo "Wine session ready in $prefix"
    ;;
  cleanup)
    stop_session
    echo "Wine session of $prefix ended"
    ;;
  *)
    echo "usage: wine_prefix.sh setup|cleanup PREFIX" >&2
    exit 64
    ;;
esac
