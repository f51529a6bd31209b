#!/usr/bin/env bash
# CI: the Debian package. Builds it with "make deb" (lintian included),
# installs it with dpkg -i, runs the installed binary, checks the files, their
# modes and the conffiles, removes it (the configuration stays), purges it
# (the configuration and the logs go). Needs root; the unit's systemctl steps
# need systemd running as init and are skipped, with the reason, without it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "package: skipped: installing the package needs root"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive

# The package's version and file, as make deb names them.
read -r package_version deb < <(bash packaging/deb.sh --name)
version=${package_version%-*}
unit=/lib/systemd/system/tolvane.service
wants=/etc/systemd/system/multi-user.target.wants/tolvane.service

# The test installs and purges the package: it takes no other tolvane setup
# on this machine with it.
if dpkg -s tolvane >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "package: purging the tolvane package a former run left installed"
    apt-get purge -y -qq tolvane
  else
    echo "package: the tolvane package is installed on this machine; purge it first (apt-get purge tolvane)" >&2
    exit 1
  fi
fi
if [ -e /etc/tolvane ]; then
  echo "package: /etc/tolvane exists and belongs to no package (make install?); move it away first" >&2
  exit 1
fi

passed=0 failed=0 skipped=0 made_private=""
ok() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }
skip() { echo "skipped: $1"; skipped=$((skipped + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
mode_is() { # mode_is PATH MODE (owner root:root)
  [ "$(stat -c '%a %U:%G' "$1" 2>/dev/null)" = "$2 root:root" ]
}
systemd_up() { [ -d /run/systemd/system ]; }
no_systemd="systemd is not running as init here (no /run/systemd/system)"

# Waits up to 10 s for the unit's state (systemctl is-active) to become $1.
unit_state_becomes() {
  local i
  for i in $(seq 1 20); do
    [ "$(systemctl is-active tolvane.service 2>/dev/null)" = "$1" ] && return 0
    sleep 0.5
  done
  return 1
}

make deb JOBS="${JOBS:-2}"
check "make deb built $deb" test -f "$deb"

dpkg -i "$deb"
check "dpkg -i: the package is installed at $package_version" \
  test "$(dpkg-query -W -f='${Status} ${Version}' tolvane)" = "install ok installed $package_version"
check "Depends come from the shared libraries (libc6, libssl3)" \
  bash -c 'dpkg-query -W -f="\${Depends}" tolvane | grep -q "libc6 .*libssl3"'

check "tolvane --version prints tolvane $version" test "$(tolvane --version)" = "tolvane $version"
check "tolvane is /usr/bin/tolvane" test "$(command -v tolvane)" = /usr/bin/tolvane
if out=$(tolvane --dir /etc/tolvane --check-config 2>&1); then
  ok "tolvane --dir /etc/tolvane --check-config finds no problem"
else
  fail "tolvane --dir /etc/tolvane --check-config: $out"
fi

check "/usr/bin/tolvane: 0755 root:root" mode_is /usr/bin/tolvane 755
check "/etc/tolvane/config.txt: 0600 root:root (it holds manager passwords)" mode_is /etc/tolvane/config.txt 600
check "/etc/tolvane/help.txt: 0644 root:root" mode_is /etc/tolvane/help.txt 644
check "config.txt and help.txt are the conffiles" test "$(dpkg-query -W -f='${Conffiles}\n' tolvane | awk 'NF {print $1}' | sort | tr '\n' ' ')" \
  = "/etc/tolvane/config.txt /etc/tolvane/help.txt "
check "/etc/tolvane/config.txt logs to /var/log/tolvane/" grep -qx 'debug_path = /var/log/tolvane/' /etc/tolvane/config.txt
check "/etc/tolvane/help.txt is the one the binary renders" \
  bash -c 'diff -q <(tolvane --help-commands) /etc/tolvane/help.txt >/dev/null'
check "$unit: 0644 root:root" mode_is "$unit" 644
check "the unit starts /usr/bin/tolvane with its credentials from /etc/tolvane" \
  bash -c "grep -qx 'ExecStart=/usr/bin/tolvane --dir %d' $unit && grep -qx 'LoadCredential=config.txt:/etc/tolvane/config.txt' $unit && grep -qx 'LogsDirectory=tolvane' $unit"
for f in /usr/share/man/man8/tolvane.8.gz /usr/share/doc/tolvane/README.md.gz /usr/share/doc/tolvane/config.txt.gz \
    /usr/share/doc/tolvane/changelog.Debian.gz /usr/share/doc/tolvane/copyright; do
  check "$f: 0644 root:root" mode_is "$f" 644
done

# Enabling is deb-systemd-helper's link, made with or without a running systemd.
check "installing enabled the unit ($wants)" test -L "$wants"
if systemd_up; then
  check "systemctl is-enabled tolvane: enabled" test "$(systemctl is-enabled tolvane.service)" = enabled
  check "installing started the unit (is-active: active)" unit_state_becomes active
  check "systemd made /var/log/tolvane for the unit's DynamicUser" test -d /var/log/tolvane
else
  skip "systemctl is-enabled, is-active and the log directory after start: $no_systemd"
  # What systemd makes for LogsDirectory with DynamicUser, with a log file in
  # it, so that purging has it to remove.
  [ -d /var/log/private ] || { install -d -m 0700 /var/log/private; made_private=yes; }
  install -d -m 0755 /var/log/private/tolvane
  ln -sfn private/tolvane /var/log/tolvane
  echo "a log line" > "/var/log/tolvane/$(date '+%Y-%m-%d %H')_DEBUG.txt"
fi

apt-get remove -y -qq tolvane
check "apt-get remove: the binary is gone" test ! -e /usr/bin/tolvane
check "apt-get remove: the configuration stays" test -f /etc/tolvane/config.txt
if systemd_up; then
  check "apt-get remove stopped the unit" bash -c '! systemctl is-active --quiet tolvane.service'
else
  skip "stopped after remove: $no_systemd"
fi

apt-get purge -y -qq tolvane
check "apt-get purge: the package is gone" bash -c '! dpkg -s tolvane >/dev/null 2>&1'
check "apt-get purge: /etc/tolvane is gone" test ! -e /etc/tolvane
check "apt-get purge: /var/log/tolvane is gone" bash -c '[ ! -e /var/log/tolvane ] && [ ! -L /var/log/tolvane ] && [ ! -e /var/log/private/tolvane ]'
check "apt-get purge: the unit's enabling link is gone" bash -c "[ ! -L $wants ]"
[ -z "${made_private:-}" ] || rmdir /var/log/private

echo "package: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
