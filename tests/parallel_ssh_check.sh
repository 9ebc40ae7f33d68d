#!/bin/sh
# Runs the README's GNU parallel command for batches over several machines
# against a real ssh login: an sshd of the test's own on a loopback port,
# with its own host key, user key, configuration and PID file in the
# scratch directory, so --transferfile, --return and --cleanup really copy.
# The login's commands run in a "remote" directory of the scratch, with the
# converter on its PATH. Every good frame's picture comes back byte for byte
# the one a single run writes, the broken frame fails its job, and nothing
# is left on the remote side. sshd is stopped by its PID.
# Without sshd, ssh, rsync or GNU parallel the test is skipped (exit 77),
# except in CI.
# Usage: parallel_ssh_check.sh README CMYG2PSD CMYG-SIMULATE
set -eu
readme=$1
converter=$2
simulate=$3

missing() {
  case "${CI:-}" in
    '' | 0 | false) echo "$1 is missing: the README's parallel command over ssh not checked"; exit 77 ;;
    *) echo "$1 is missing, and CI must run the README's parallel command over ssh"; exit 1 ;;
  esac
}
[ -x /usr/sbin/sshd ] || missing "sshd (Debian package openssh-server)"
command -v ssh >/dev/null && command -v ssh-keygen >/dev/null || missing "ssh (Debian package openssh-client)"
command -v rsync >/dev/null || missing "rsync"
parallel --version 2>/dev/null | grep -q '^GNU parallel' || missing "GNU parallel"
line=$(grep -m1 '^parallel ' "$readme") || { echo "no line starting 'parallel ' in $readme"; exit 1; }

work=$(mktemp -d)
sshd_pid=
stop() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
converter=$(cd "$(dirname "$converter")" && pwd)/$(basename "$converter")
simulate=$(cd "$(dirname "$simulate")" && pwd)/$(basename "$simulate")
export HOME="$work/home"
mkdir -p "$HOME/.parallel" "$work/bin" "$work/remote" "$work/local/frames" "$work/single"
touch "$HOME/.parallel/will-cite"
ln -s "$converter" "$work/bin/cmyg2psd"

# sshd checks that its privilege separation directory exists; the
# service (or .ci/run) makes it, never this test.
[ -d /run/sshd ] || missing "the directory /run/sshd, which sshd's service makes"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
user=$(id -un)

start_sshd() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers $user
MaxStartups 64
MaxSessions 64
SetEnv PATH=$work/bin:/usr/local/bin:/usr/bin:/bin HOME=$work/remote
ForceCommand cd $work/remote && exec /bin/sh -c "\$SSH_ORIGINAL_COMMAND"
CONFIG
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  cat >"$work/ssh_config" <<CONFIG
Host remote
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $work/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
CONFIG
  echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" >"$work/known_hosts"
  # Up when a login runs a command; a port taken meanwhile means another try.
  tries=0
  while [ $tries -lt 50 ]; do
    if ssh -F "$work/ssh_config" remote true 2>/dev/null; then return 0; fi
    kill -0 "$sshd_pid" 2>/dev/null || break
    tries=$((tries + 1))
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  return 1
}
started=false
for attempt in 1 2 3; do
  if start_sshd; then started=true; break; fi
done
$started || { echo "sshd did not start:"; cat "$work/sshd.log"; exit 1; }
[ "$(ssh -F "$work/ssh_config" remote pwd)" = "$work/remote" ] || { echo "the login does not run in $work/remote"; exit 1; }

cd "$work/local"
"$simulate" chart frames/a.raw >/dev/null
"$simulate" -g:1 gradient frames/b.raw >/dev/null
"$simulate" flat "frames/with space.raw" >/dev/null
printf 'short' >frames/broken.raw
echo remote >HOSTS
# As the README says for rsync 3.2.4 and later: parallel quotes the names
# it returns for the remote shell itself.
export RSYNC_OLD_ARGS=1
# The README's line, with parallel's ssh reading the test's configuration.
command=$(printf '%s\n' "$line" | sed "s|^parallel |parallel --ssh 'ssh -F $work/ssh_config' |")

status=0
out=$(sh -c "$command" 2>&1) || status=$?
fail() {
  echo "$1"
  echo "command: $command"
  echo "printed: $out"
  echo "exit status: $status"
  echo "job log:"; cat convert.log 2>/dev/null || true
  echo "remote:"; (cd "$work/remote" && find . | sort)
  echo "sshd:"; cat "$work/sshd.log"
  exit 1
}
[ "$status" -eq 1 ] || fail "expected exit status 1, one failed job"
for frame in a b "with space"; do
  cp "frames/$frame.raw" "$work/single/$frame.raw"
  single_status=0
  "$converter" --common-status --threads=1 -i:1 "$work/single/$frame.raw" >/dev/null || single_status=$?
  [ $single_status -eq 0 ] || fail "the single run of $frame.raw failed"
  [ -f "frames/$frame.PSD" ] || fail "frames/$frame.PSD did not come back"
  cmp -s "frames/$frame.PSD" "$work/single/$frame.PSD" || fail "frames/$frame.PSD differs from a single run's"
done
[ ! -e frames/broken.PSD ] || fail "a picture for the broken frame"
# The jobs ran over there: the host column names the login, and the frames
# and pictures are gone from it.
exits=$(awk -F '\t' 'NR > 1 { print $2, $7, ($9 ~ /broken\.raw$/ ? "broken" : "good") }' convert.log | sort)
[ "$exits" = "$(printf 'remote 0 good\nremote 0 good\nremote 0 good\nremote 1 broken')" ] ||
  fail "expected every job on remote, the broken frame alone with a non-zero exit value, got:
$exits"
left=$(cd "$work/remote" && find . -type f | sort)
[ -z "$left" ] || fail "--cleanup left files on the remote side: $left"
echo "batch conversion with GNU parallel over ssh as in the README: OK"
