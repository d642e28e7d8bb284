#!/usr/bin/env bash
# Checks what ships beside the binary, from a built tree, one case at a time:
#   release_test.sh CASE SOURCE_DIR BUILD_DIR VERSION DEFAULT_HOST
# CASE is one of:
#   install     `cmake --install` into a temporary DESTDIR lays out every file,
#               and the installed binary runs (-h).
#   deb         cpack makes cdnlog_VERSION_ARCH.deb from the build: its control
#               fields and file list, its binary run from `dpkg -x`, and
#               lintian finds no error and no warning in it.
#   man         doc/cdnlog.1 is clean for `mandoc -T lint` and `man --warnings`.
#   completion  the bash completion offers what it should, word by word.
#   units       the systemd pair passes `systemd-analyze verify`, its
#               ExecStart line hands cdnlog the right arguments, it retries
#               status 3 a bounded number of times and never status 2, and
#               its ExecStopPost line turns a report into a node_exporter
#               textfile (with jq).
#   cron        the cron example's job hands cdnlog the right arguments.
#   kubernetes  examples/kubernetes/ passes the Kubernetes object schemas
#               (the npm package kubernetes-models, offline; see
#               tests/release/kubernetes/), and its wrapper hands cdnlog the
#               right domain, arguments and key pair for each index.
#               Skipped (status 77) where the package is not installed and
#               npm's registry cannot be reached to install it.
# The examples' command lines run with a stand-in `cdnlog` on PATH that
# records its arguments: no network, no key, no system change.
# Everything is written under one temporary directory, removed at the end.
set -euo pipefail

case_name=$1 src=$2 build=$3 version=$4 default_host=$5
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cdnlog-release-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "FAIL: $tool is missing: scripts/setup package installs it" >&2; exit 1; }
  done
}
# expect_eq WHAT GOT WANT
expect_eq() {
  [[ "$2" == "$3" ]] || fail "$1: got [$2], want [$3]"
}

# Runs BINARY -h and checks the usage: status 2, the invoked path, and the
# -host default this build was configured with.
check_help() {
  local bin=$1 status=0 out
  out=$("$bin" -h 2>&1 >/dev/null) || status=$?
  expect_eq "$bin -h: exit status" "$status" 2
  expect_eq "$bin -h: first line" "$(head -n 1 <<<"$out")" "Usage of $bin:"
  grep -qxF "  -host=\"$default_host\": server to fetch log" <<<"$out" ||
    fail "$bin -h: no -host line with the default \"$default_host\" in: $out"
}

# The files that an install lays out, relative to the prefix.
shipped=(
  bin/cdnlog
  share/man/man1/cdnlog.1.gz
  share/bash-completion/completions/cdnlog
  share/doc/cdnlog/README.md
  share/doc/cdnlog/copyright
  share/doc/cdnlog/changelog.gz
  share/doc/cdnlog/examples/cdnlog.cron
  "share/doc/cdnlog/examples/cdnlog@.service"
  "share/doc/cdnlog/examples/cdnlog@.timer"
  share/doc/cdnlog/examples/kubernetes/cronjob.yaml
)

# A stand-in cdnlog that writes its arguments, one per line, to $tmp/args,
# the key pair it would read (the files id and secret in
# $CREDENTIALS_DIRECTORY, and the two variables) to $tmp/keys, and exits with
# the status in $tmp/status (0 if absent).
make_stub() {
  mkdir -p "$tmp/stub"
  cat >"$tmp/stub/cdnlog" <<EOF
#!/bin/sh
printf '%s\n' "\$@" > "$tmp/args"
{ cat "\$CREDENTIALS_DIRECTORY/id" "\$CREDENTIALS_DIRECTORY/secret"
  printf '[%s][%s]\n' "\$CDNLOG_ACCESS_KEY_ID" "\$CDNLOG_ACCESS_KEY_SECRET"; } > "$tmp/keys" 2>&1
exit \$(cat "$tmp/status" 2>/dev/null || echo 0)
EOF
  chmod +x "$tmp/stub/cdnlog"
}

# The arguments that the examples must hand cdnlog, for yesterday: no key;
# then any more that they add.
expected_args() {  # domain [more...]
  printf '%s\n' -domain "$1" -date "$(date -d yesterday +%F)" "${@:2}"
}
# The key pair cdnlog must find: the files in its credentials directory,
# nothing in the environment.
expected_keys() {
  printf '%s\n' "$key_id" "$key_secret" "[][]"
}

# A key pair with characters that bad quoting would break.
key_id='AK id$HOME'
key_secret='s3cr*t "with" $(quotes) and spaces'

case $case_name in
install)
  need cmake gzip dpkg-parsechangelog
  DESTDIR=$tmp/root cmake --install "$build" --prefix /usr/local >"$tmp/install.log"
  for f in "${shipped[@]}"; do
    [[ -f "$tmp/root/usr/local/$f" ]] || fail "not installed: /usr/local/$f"
  done
  [[ -x "$tmp/root/usr/local/bin/cdnlog" ]] && check_help "$tmp/root/usr/local/bin/cdnlog"
  # Compressed as Debian wants: gzip -9 with no name or time in the header.
  for pair in "doc/cdnlog.1:share/man/man1/cdnlog.1.gz" "packaging/changelog:share/doc/cdnlog/changelog.gz"; do
    source_file=$src/${pair%%:*} installed=$tmp/root/usr/local/${pair#*:}
    [[ -f "$installed" ]] || continue
    cmp -s "$source_file" <(gzip -dc "$installed") || fail "$installed differs from $source_file"
    cmp -s "$installed" <(gzip -n9c "$source_file") || fail "$installed is not gzip -n9 of $source_file"
  done
  cmp -s "$src/packaging/copyright" "$tmp/root/usr/local/share/doc/cdnlog/copyright" ||
    fail "the installed copyright file differs from packaging/copyright"
  # The changelog's latest entry is this version.
  expect_eq "changelog version" "$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)" "$version"
  ;;

deb)
  need cpack dpkg-deb dpkg-shlibdeps readelf
  arch=$(dpkg --print-architecture)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; exit 1; }
  deb=$tmp/out/cdnlog_${version}_${arch}.deb
  [[ -f "$deb" ]] || { fail "no $deb; cpack made: $(ls "$tmp/out")"; exit 1; }

  expect_eq "Package" "$(dpkg-deb -f "$deb" Package)" cdnlog
  expect_eq "Version" "$(dpkg-deb -f "$deb" Version)" "$version"
  expect_eq "Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libcurl4 libssl3 libisal2 libc6; do
    [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
  done
  expect_eq "Recommends" "$(dpkg-deb -f "$deb" Recommends)" ca-certificates

  dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
  for f in "${shipped[@]}"; do
    grep -qxF "./usr/$f" "$tmp/contents" || fail "not in the package: /usr/$f"
  done

  dpkg -x "$deb" "$tmp/root"
  check_help "$tmp/root/usr/bin/cdnlog"

  # Debian's own checker: no error, no warning (and no override hides one).
  need lintian
  [[ -z "$(dpkg-deb -c "$deb" | grep lintian-overrides || true)" ]] || fail "the package carries lintian overrides"
  lintian_out=$(lintian --fail-on error,warning --display-level '>=warning' "$deb" 2>&1) ||
    fail "lintian:"$'\n'"$lintian_out"
  # Built hardened as Debian builds its packages, and without cut words that
  # lintian reads as misspellings: none of these tags, which it shows at the
  # info level. "occured" is the word of a message the tool must print as it
  # is ("Occured error when download ...").
  hardening_out=$(lintian --display-level '>=info' \
    --tags hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie,hardening-no-relro,spelling-error-in-binary \
    "$deb" 2>&1 | grep -E '^[EWI]: ' | grep -v 'spelling-error-in-binary occured occurred' || true)
  [[ -z "$hardening_out" ]] || fail "lintian:"$'\n'"$hardening_out"
  bin=$tmp/root/usr/bin/cdnlog
  [[ "$(readelf -h "$bin")" == *"DYN (Position-Independent Executable"* ]] || fail "the binary is no PIE"
  [[ "$(readelf -lW "$bin")" == *GNU_RELRO* ]] || fail "the binary has no RELRO segment"
  [[ "$(readelf -dW "$bin")" =~ FLAGS.*BIND_NOW ]] || fail "the binary is not linked with -z now"
  symbols=$(readelf --dyn-syms -W "$bin")
  [[ "$symbols" == *__stack_chk_fail* ]] || fail "the binary has no stack protector"
  [[ "$symbols" =~ __[a-z]+_chk ]] || fail "the binary calls no fortified function"
  ;;

man)
  need mandoc man
  page=$src/doc/cdnlog.1
  lint=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [[ -z "$lint" ]] || fail "mandoc -T lint:"$'\n'"$lint"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [[ -z "$warnings" ]] || fail "man --warnings:"$'\n'"$warnings"
  grep -q "^\.TH CDNLOG 1 [0-9-]* \"cdnlog $version\"" "$page" || fail ".TH does not name cdnlog $version"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" REPORT ENVIRONMENT FILES EXAMPLES; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || fail "no $section section in $page"
  done
  ;;

completion)
  # shellcheck source=/dev/null
  source "$src/completion/cdnlog.bash"
  expect_eq "registered" "$(complete -p cdnlog)" "complete -F _cdnlog cdnlog"
  yesterday=$(date -d yesterday +%F)
  all="-cacert -date -domain -host -id -port -report -scheme -secret -version"
  mkdir -p "$tmp/reports" && touch "$tmp/reports/run.json"
  # Each case: the expected offer, then the words up to the cursor (the
  # last one is the word being completed; readline splits at "=").
  cases=(
    "$all|cdnlog -"
    "-date -domain|cdnlog -d"
    "--date --domain|cdnlog --d"
    "-scheme -secret|cdnlog -id k -s"
    "https http|cdnlog -scheme "
    "https|cdnlog --scheme = https"
    "$tmp/reports/run.json|cdnlog -cacert $tmp/reports/r"
    "-report|cdnlog -r"
    "--version|cdnlog --v"
    "$tmp/reports/run.json|cdnlog -report $tmp/reports/r"
    "$tmp/reports/run.json|cdnlog -date 2015-01-01 --report = $tmp/reports/"
    "-domain|cdnlog -version -do"
    "true|cdnlog -version = t"
    "|cdnlog -secret "
    "|cdnlog -secret x"
    "|cdnlog -id "
    "|cdnlog -port "
    "$yesterday|cdnlog -date "
    "$yesterday|cdnlog -date = "
    "$yesterday|cdnlog --date ${yesterday:0:4}"
    "|cdnlog -date -"
    "-host|cdnlog -date = 2015-01-01 -h"
    "|cdnlog x"
    "|cdnlog x -"
    "|cdnlog -- -"
    "|cdnlog -date 2015-01-01 extra -"
  )
  for c in "${cases[@]}"; do
    want=${c%%|*}
    read -r -a COMP_WORDS <<<"${c#*|}"
    [[ "${c#*|}" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _cdnlog || true  # compgen fails when nothing matches
    expect_eq "completion of [${c#*|}]" "${COMPREPLY[*]}" "$want"
  done
  ;;

units)
  need systemd-analyze man
  domain=www.example.com
  mkdir -p "$tmp/units" "$tmp/man/man1"
  cp "$src/examples/cdnlog@.service" "$tmp/units/cdnlog@$domain.service"
  cp "$src/examples/cdnlog@.timer" "$tmp/units/cdnlog@$domain.timer"
  # Documentation=man:cdnlog(1) is looked up with man: give it the page.
  cp "$src/doc/cdnlog.1" "$tmp/man/man1/"
  verify=$(cd "$tmp/units" && MANPATH=$tmp/man systemd-analyze verify \
    "./cdnlog@$domain.timer" "./cdnlog@$domain.service" 2>&1) || fail "systemd-analyze verify failed"
  [[ -z "$verify" ]] || fail "systemd-analyze verify:"$'\n'"$verify"

  # ExecStart as systemd hands it over: the specifiers it uses (%i, %%) and
  # "$$" replaced; any other specifier or "$" would need more than this.
  exec_start=$(sed -n 's/^ExecStart=//p' "$src/examples/cdnlog@.service")
  [[ -n "$exec_start" ]] || { fail "no ExecStart= line"; exit 1; }
  rest=${exec_start//%%/}
  rest=${rest//%i/}
  rest=${rest//\$\$/}
  [[ "$rest" != *%* && "$rest" != *\$* ]] || fail "ExecStart has more than %i, %% and \$\$: $exec_start"
  command=${exec_start//%%/%}
  command=${command//%i/$domain}
  command=${command//\$\$/\$}

  make_stub
  mkdir -p "$tmp/credentials" "$tmp/work"
  printf '%s\n' "$key_id" >"$tmp/credentials/id"
  printf '%s\n' "$key_secret" >"$tmp/credentials/secret"
  before=$(expected_args "$domain" -report cdnlog-report.json)
  # The line holds only bare words and single-quoted strings, which systemd
  # and the shell split alike. systemd sets CREDENTIALS_DIRECTORY to where
  # it put the LoadCredential= files.
  (cd "$tmp/work" && env -i PATH="$tmp/stub:/usr/bin:/bin" CREDENTIALS_DIRECTORY="$tmp/credentials" \
    bash -c "$command") || fail "the ExecStart line failed: $command"
  after=$(expected_args "$domain" -report cdnlog-report.json)
  got=$(cat "$tmp/args" 2>/dev/null || true)
  [[ "$got" == "$before" || "$got" == "$after" ]] ||
    fail "ExecStart gave cdnlog:"$'\n'"$got"$'\n'"want:"$'\n'"$after"
  expect_eq "the key pair cdnlog finds" "$(cat "$tmp/keys" 2>/dev/null)" "$(expected_keys)"
  for name in id secret; do
    grep -qx "LoadCredential=$name:/etc/cdnlog/%i/$name" "$src/examples/cdnlog@.service" ||
      fail "the service does not load the credential $name from /etc/cdnlog/DOMAIN/$name"
  done
  grep -qx "WorkingDirectory=/var/lib/cdnlog/%i" "$src/examples/cdnlog@.service" ||
    fail "the service does not work in /var/lib/cdnlog/DOMAIN"
  grep -qx "Persistent=true" "$src/examples/cdnlog@.timer" || fail "the timer is not persistent"

  # A run that ended with 3 (or 1) is tried again later, a bounded number of
  # times; one that ended with 2 never is.
  unit=$src/examples/cdnlog@.service
  for line in Type=oneshot Restart=on-failure RestartPreventExitStatus=2; do
    grep -qx "$line" "$unit" || fail "the service lacks $line"
  done
  grep -qE '^RestartSec=[1-9]' "$unit" || fail "the service retries at once (no RestartSec=)"
  grep -qE '^StartLimitBurst=[2-9]$' "$unit" || fail "the retries are not bounded (StartLimitBurst=)"
  grep -qE '^StartLimitIntervalSec=[1-9]' "$unit" || fail "the retries are not bounded (StartLimitIntervalSec=)"

  # ExecStopPost turns a report into a textfile for node_exporter: run it as
  # systemd would (continuation lines joined, %i, %% and $$ replaced), with
  # its two directories moved under $tmp.
  need jq
  stop_post=$(sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$unit" | sed -n 's/^ExecStopPost=-+//p')
  [[ -n "$stop_post" ]] || { fail "no ExecStopPost=-+ line"; exit 1; }
  stop_post=${stop_post//%%/%}
  stop_post=${stop_post//%i/$domain}
  stop_post=${stop_post//\$\$/\$}
  stop_post=${stop_post//\/var\/lib\/prometheus\/node-exporter/$tmp/textfile}
  stop_post=${stop_post//\/var\/lib\/cdnlog\//$tmp/state/}
  mkdir -p "$tmp/textfile" "$tmp/state/$domain"
  # No report yet (a run that ended with 2): nothing is written, no failure.
  env -i PATH=/usr/bin:/bin bash -c "$stop_post" || fail "ExecStopPost failed without a report"
  expect_eq "textfile without a report" "$(ls -A "$tmp/textfile")" ""
  cat >"$tmp/state/$domain/cdnlog-report.json" <<'REPORT'
{"version": "0.2.0", "domain": "www.example.com", "started": "2015-01-02T04:10:00Z",
 "ended": "2015-01-02T04:12:05Z", "exit_status": 3,
 "days": [{"date": "2015-01-01", "files_failed": 2}, {"date": "say \"hi\"\\", "files_failed": 0}]}
REPORT
  env -i PATH=/usr/bin:/bin bash -c "$stop_post" || fail "ExecStopPost failed: $stop_post"
  expect_eq "files in the textfile directory" "$(ls -A "$tmp/textfile")" "cdnlog-$domain.prom"
  expect_eq "the textfile" "$(grep -v '^#' "$tmp/textfile/cdnlog-$domain.prom" 2>/dev/null)" \
"cdnlog_last_run_timestamp_seconds{domain=\"$domain\"} 1420171925
cdnlog_last_exit_status{domain=\"$domain\"} 3
cdnlog_day_files_failed{domain=\"$domain\",date=\"2015-01-01\"} 2
cdnlog_day_files_failed{domain=\"$domain\",date=\"say \\\"hi\\\"\\\\\"} 0"
  for metric in cdnlog_last_run_timestamp_seconds cdnlog_last_exit_status cdnlog_day_files_failed; do
    grep -qx "# TYPE $metric gauge" "$tmp/textfile/cdnlog-$domain.prom" || fail "no TYPE line for $metric"
  done
  ;;

cron)
  # The job: five time fields, the user, then the command. cron turns "\%"
  # into "%" and would cut the command at a bare "%".
  job=$(grep -E '^[0-9*]' "$src/examples/cdnlog.cron")
  [[ $(wc -l <<<"$job") -eq 1 ]] || { fail "want one job line, got: $job"; exit 1; }
  read -r _ _ _ _ _ user command <<<"$job"
  expect_eq "job user" "$user" cdnlog
  [[ "${command//\\%/}" != *%* ]] || fail "a bare % in the job: $command"
  command=${command//\\%/%}
  domain=$(sed -n 's/.* -domain \([^ ]*\) .*/\1/p' <<<"$command")
  expect_eq "domain" "$domain" www.example.com
  # Its files, moved under $tmp.
  command=${command//\/etc\/cdnlog\//$tmp/etc/cdnlog/}
  command=${command//\/var\/lib\/cdnlog\//$tmp/var/lib/cdnlog/}
  mkdir -p "$tmp/etc/cdnlog/$domain" "$tmp/var/lib/cdnlog/$domain"
  printf '%s\n' "$key_id" >"$tmp/etc/cdnlog/$domain/id"
  printf '%s\n' "$key_secret" >"$tmp/etc/cdnlog/$domain/secret"
  make_stub
  # What cron would mail: nothing after a good run, one line after a failed
  # or incomplete one.
  for status in 0 1 2 3; do
    echo "$status" >"$tmp/status"
    rm -f "$tmp/args" "$tmp/keys"
    before=$(expected_args "$domain")
    mail=$(cd / && env -i PATH="$tmp/stub:/usr/bin:/bin" /bin/sh -c "$command" 2>&1) ||
      fail "status $status: the job itself failed"
    after=$(expected_args "$domain")
    got=$(cat "$tmp/args" 2>/dev/null || true)
    [[ "$got" == "$before" || "$got" == "$after" ]] ||
      fail "the job gave cdnlog:"$'\n'"$got"$'\n'"want:"$'\n'"$after"
    expect_eq "status $status: the key pair cdnlog finds" "$(cat "$tmp/keys" 2>/dev/null)" "$(expected_keys)"
    if [[ $status -eq 0 ]]; then
      expect_eq "mail after status 0" "$mail" ""
    else
      [[ $(wc -l <<<"$mail") -eq 1 && "$mail" == *"status $status"* ]] ||
        fail "mail after status $status: [$mail]"
    fi
  done
  [[ -f "$tmp/var/lib/cdnlog/$domain/cdnlog.out" ]] || fail "the job's output did not go to cdnlog.out"
  ;;

kubernetes)
  need node
  # scripts/setup package installs the checker's packages here; where it
  # could not (npm's registry unreachable then), one more try, else skip.
  modules=${CDNLOG_NODE_MODULES:-${XDG_CACHE_HOME:-$HOME/.cache}/cdnlog/kubernetes-check}
  if [[ ! -f "$modules/node_modules/kubernetes-models/package.json" ]] ||
     ! cmp -s "$src/tests/release/kubernetes/package.json" "$modules/package.json"; then
    need npm
    mkdir -p "$modules"
    cp "$src/tests/release/kubernetes/package.json" "$modules/"
    if ! (cd "$modules" && timeout 300 npm install --no-audit --no-fund --no-package-lock \
            >"$tmp/npm.log" 2>&1); then
      echo "SKIP: the npm packages of tests/release/kubernetes cannot be installed (npm's registry" \
           "unreachable?):"$'\n'"$(tail -n 5 "$tmp/npm.log")" >&2
      exit 77
    fi
  fi
  mkdir -p "$tmp/k8s"
  node "$src/tests/release/kubernetes/check.js" "$modules" "$src/examples/kubernetes/cronjob.yaml" \
    "$tmp/k8s" || fail "examples/kubernetes/cronjob.yaml (above)"
  [[ -f "$tmp/k8s/wrapper.sh" ]] || { fail "no wrapper to run"; exit 1; }

  # The wrapper of each index, as the pod runs it: the mounts moved under
  # $tmp, a stand-in cdnlog, JOB_COMPLETION_INDEX set.
  mapfile -t mounts <"$tmp/k8s/mounts"  # the key, the domain list, the data volume
  wrapper=$(cat "$tmp/k8s/wrapper.sh")
  for i in 0 1 2; do
    wrapper=${wrapper//${mounts[i]}/$tmp/mount$i}
    mkdir -p "$tmp/mount$i"
  done
  printf '%s\n' "$key_id" >"$tmp/mount0/id"
  printf '%s\n' "$key_secret" >"$tmp/mount0/secret"
  cp "$tmp/k8s/domains" "$tmp/mount1/domains"
  make_stub
  mapfile -t domains < <(grep -v '^$' "$tmp/k8s/domains")
  for i in "${!domains[@]}"; do
    rm -f "$tmp/args" "$tmp/keys"
    before=$(TZ=UTC expected_args "${domains[i]}" -report cdnlog-report.json)
    (cd / && env -i PATH="$tmp/stub:/usr/bin:/bin" TZ=UTC JOB_COMPLETION_INDEX="$i" \
      CREDENTIALS_DIRECTORY="$tmp/mount0" sh -c "$wrapper") || fail "index $i: the wrapper failed"
    after=$(TZ=UTC expected_args "${domains[i]}" -report cdnlog-report.json)
    got=$(cat "$tmp/args" 2>/dev/null || true)
    [[ "$got" == "$before" || "$got" == "$after" ]] ||
      fail "index $i gave cdnlog:"$'\n'"$got"$'\n'"want:"$'\n'"$after"
    expect_eq "index $i: the key pair cdnlog finds" "$(cat "$tmp/keys" 2>/dev/null)" "$(expected_keys)"
    [[ -d "$tmp/mount2/${domains[i]}" ]] || fail "index $i: no working directory on the volume"
  done
  # The stand-in's status is the container's; an index past the list is a
  # usage error (2), which fails the index at once.
  for status in 3 1; do
    echo "$status" >"$tmp/status"
    got=0
    (cd / && env -i PATH="$tmp/stub:/usr/bin:/bin" JOB_COMPLETION_INDEX=0 sh -c "$wrapper") || got=$?
    expect_eq "the container's status when cdnlog ends with $status" "$got" "$status"
  done
  rm -f "$tmp/status"
  got=0
  (cd / && env -i PATH="$tmp/stub:/usr/bin:/bin" JOB_COMPLETION_INDEX=${#domains[@]} sh -c "$wrapper" \
    2>/dev/null) || got=$?
  expect_eq "an index past the domain list" "$got" 2
  ;;

*)
  echo "release_test.sh: unknown case $case_name" >&2
  exit 2
  ;;
esac

if ((failures > 0)); then
  echo "$case_name: $failures failure(s)" >&2
  exit 1
fi
echo "$case_name: ok"
