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
#   cron        the cron example's job hands cdnlog the right arguments, and
#               the logrotate example rotates its log and nothing beside it.
#   image       scripts/image makes the OCI image of the package, which skopeo
#               and umoci read; its root file system, started as a runtime
#               would (unshare, its user and working directory), prints
#               -version and fetches one day whole from fakecloud. Skipped
#               (status 77) where the Debian archive cannot be reached, or
#               the test does not run as root.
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
  share/doc/cdnlog/examples/cdnlog.logrotate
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
  expect_eq "Recommends" "$(dpkg-deb -f "$deb" Recommends)" bash-completion
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libcurl4 libssl3 libisal2 libc6; do
    [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
  done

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
  # Sourced into this plain, non-interactive bash: it needs nothing of the
  # bash-completion package.
  # shellcheck source=/dev/null
  source "$src/completion/cdnlog.bash"
  expect_eq "registered" "$(complete -p cdnlog)" "complete -F _cdnlog cdnlog"
  # bash's compopt works only while bash itself completes: this one records
  # what the completion asks of it.
  compopt() { compopt_args+="$*;"; }
  yesterday=$(date -d yesterday +%F)
  all="-date -domain -h -help -host -id -port -report -secret -version"
  mkdir -p "$tmp/reports/old runs" "$tmp/ca" && touch "$tmp/reports/run.json" "$tmp/reports/my run.json" "$tmp/ca/ca.pem"
  # Each case: the expected offer, then the words up to the cursor (the
  # last one is the word being completed; readline splits at "="). The
  # value of -report is completed as file names, nothing else is.
  cases=(
    "$all|cdnlog -"
    "-date -domain|cdnlog -d"
    "--date --domain|cdnlog --d"
    "-secret|cdnlog -id k -s"
    "-report|cdnlog -r"
    "--version|cdnlog --v"
    "-h -help -host|cdnlog -h"
    "--h --help --host|cdnlog --h"
    "$tmp/reports/run.json|cdnlog -report $tmp/reports/r"
    "$tmp/reports/run.json|cdnlog -date 2015-01-01 --report = $tmp/reports/r"
    "-domain|cdnlog -version -do"
    "-domain|cdnlog -h -do"
    "true|cdnlog -version = t"
    "|cdnlog -secret "
    "|cdnlog -secret x"
    "|cdnlog -id "
    "|cdnlog -port "
    "$yesterday|cdnlog -date "
    "$yesterday|cdnlog -date = "
    "$yesterday|cdnlog --date ${yesterday:0:4}"
    "|cdnlog -date -"
    "-h -help -host|cdnlog -date = 2015-01-01 -h"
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
    COMPREPLY=() compopt_args=
    _cdnlog || true  # compgen fails when nothing matches
    expect_eq "completion of [${c#*|}]" "${COMPREPLY[*]}" "$want"
    want_opts=
    [[ "${c#*|}" == *"report "* ]] && want_opts="-o filenames;"
    expect_eq "options for [${c#*|}]" "$compopt_args" "$want_opts"
  done
  # File arguments (-report, -cacert): each name is one offer, spaces and
  # all, and bash is told they are file names. Each case: the option, the
  # word being completed, and the offers, one a line.
  file_cases=(
    "-report|$tmp/reports/|$tmp/reports/my run.json"$'\n'"$tmp/reports/old runs"$'\n'"$tmp/reports/run.json"
    "-report|$tmp/reports/o|$tmp/reports/old runs"
    "--report|$tmp/reports/my|$tmp/reports/my run.json"
    "-cacert|$tmp/ca/|$tmp/ca/ca.pem"
    "-cacert|$tmp/nothing/|"
  )
  for c in "${file_cases[@]}"; do
    IFS='|' read -r option word want <<<"${c%%$'\n'*}"
    [[ "$c" == *$'\n'* ]] && want+=$'\n'"${c#*$'\n'}"
    COMP_WORDS=(cdnlog -date 2015-01-01 "$option" "$word")
    COMP_CWORD=4
    COMPREPLY=() compopt_args=
    _cdnlog || true
    expect_eq "completion of [$option $word]" "$(printf '%s\n' "${COMPREPLY[@]}" | sort)" "$want"
    expect_eq "options for [$option $word]" "$compopt_args" "-o filenames;"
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
 "days": [{"date": "2015-01-01", "complete": false, "files_failed": 2},
          {"date": "say \"hi\"\\", "complete": true, "files_failed": 0},
          {"date": "2015-01-03", "complete": false, "listing_error": "HTTP 200 OK: unexpected end of JSON input", "files_failed": 0}]}
REPORT
  env -i PATH=/usr/bin:/bin bash -c "$stop_post" || fail "ExecStopPost failed: $stop_post"
  expect_eq "files in the textfile directory" "$(ls -A "$tmp/textfile")" "cdnlog-$domain.prom"
  expect_eq "the textfile" "$(grep -v '^#' "$tmp/textfile/cdnlog-$domain.prom" 2>/dev/null)" \
"cdnlog_last_run_timestamp_seconds{domain=\"$domain\"} 1420171925
cdnlog_last_exit_status{domain=\"$domain\"} 3
cdnlog_day_complete{domain=\"$domain\",date=\"2015-01-01\"} 0
cdnlog_day_complete{domain=\"$domain\",date=\"say \\\"hi\\\"\\\\\"} 1
cdnlog_day_complete{domain=\"$domain\",date=\"2015-01-03\"} 0
cdnlog_day_files_failed{domain=\"$domain\",date=\"2015-01-01\"} 2
cdnlog_day_files_failed{domain=\"$domain\",date=\"say \\\"hi\\\"\\\\\"} 0
cdnlog_day_files_failed{domain=\"$domain\",date=\"2015-01-03\"} 0"
  for metric in cdnlog_last_run_timestamp_seconds cdnlog_last_exit_status cdnlog_day_complete cdnlog_day_files_failed; do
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

  # The rotation of that log (examples/cdnlog.logrotate), forced twice, with
  # its directory moved under $tmp and run as this user: cdnlog.out is
  # rotated, the older log compressed, and nothing else in the directory
  # (day files, downloads) is touched.
  need logrotate
  dir=$tmp/var/lib/cdnlog/$domain
  sed -e "s|/var/lib/cdnlog/|$tmp/var/lib/cdnlog/|" -e "s|^\([[:space:]]*su\) .*|\1 $(id -un) $(id -gn)|" \
    "$src/examples/cdnlog.logrotate" >"$tmp/logrotate.conf"
  grep -q "^[[:space:]]*su $(id -un) " "$tmp/logrotate.conf" || fail "the rotation does not run as a user of its own (su)"
  printf 'day file\n' >"$dir/${domain}_2015_01_01"
  printf 'download\n' >"$dir/${domain}_2015_01_02_0000_0100.gz"
  for run in first second; do
    printf '%s run\n' "$run" >"$dir/cdnlog.out"
    logrotate -f -s "$tmp/logrotate.state" "$tmp/logrotate.conf" 2>&1 || fail "logrotate failed ($run)"
  done
  expect_eq "the directory after two rotations" "$(cd "$dir" && ls)" \
"cdnlog.out.1
cdnlog.out.2.gz
${domain}_2015_01_01
${domain}_2015_01_02_0000_0100.gz"
  expect_eq "the newest rotated log" "$(cat "$dir/cdnlog.out.1" 2>/dev/null)" "second run"
  expect_eq "the older one" "$(gzip -dc "$dir/cdnlog.out.2.gz" 2>/dev/null)" "first run"
  expect_eq "the day file" "$(cat "$dir/${domain}_2015_01_01")" "day file"
  ;;

kubernetes)
  # The image it runs is the one scripts/image makes of this version.
  grep -qE "^ +image: ([^ ]+/)?cdnlog:$version\$" "$src/examples/kubernetes/cronjob.yaml" ||
    fail "examples/kubernetes/cronjob.yaml does not run the image cdnlog:$version"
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

image)
  # scripts/image makes the image of this build's package; it is then read as
  # a registry and a runtime read it, and run as a runtime starts it.
  need cpack dpkg-deb mmdebstrap umoci skopeo jq unshare
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: making and running the image needs root (mmdebstrap, unshare)" >&2
    exit 77
  fi
  arch=$(dpkg --print-architecture)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; exit 1; }
  status=0
  bash "$src/scripts/image" --deb "$tmp/out/cdnlog_${version}_${arch}.deb" --out "$tmp/image" \
    >"$tmp/image.log" 2>&1 || status=$?
  if [[ $status -eq 75 ]]; then
    echo "SKIP: the Debian archive cannot be reached:"$'\n'"$(cat "$tmp/image.log")" >&2
    exit 77
  fi
  [[ $status -eq 0 ]] || { cat "$tmp/image.log" >&2; fail "scripts/image failed"; exit 1; }
  archive=$tmp/image/cdnlog_${version}_${arch}.oci.tar
  [[ -f "$archive" ]] || { fail "no $archive; made: $(ls "$tmp/image")"; exit 1; }

  # Its name, and its configuration as skopeo reads it (which a push copies).
  expect_eq "the image's name" \
    "$(tar -xOf "$archive" ./index.json | jq -r '.manifests[].annotations["org.opencontainers.image.ref.name"]')" \
    "cdnlog:$version"
  config=$(skopeo inspect --config "oci-archive:$archive") || { fail "skopeo cannot read $archive"; exit 1; }
  expect_eq "entrypoint" "$(jq -c .config.Entrypoint <<<"$config")" '["/usr/bin/cdnlog"]'
  expect_eq "user" "$(jq -r .config.User <<<"$config")" "10001:10001"
  expect_eq "working directory" "$(jq -r .config.WorkingDir <<<"$config")" /var/lib/cdnlog
  expect_eq "version label" "$(jq -r '.config.Labels["org.opencontainers.image.version"]' <<<"$config")" "$version"
  expect_eq "architecture" "$(jq -r .architecture <<<"$config")" "$arch"

  # Unpacked as a runtime does (every blob checked against its digest).
  mkdir "$tmp/layout"
  tar -C "$tmp/layout" -xf "$archive"
  umoci unpack --image "$tmp/layout:cdnlog:$version" "$tmp/bundle" >"$tmp/unpack.log" 2>&1 ||
    { cat "$tmp/unpack.log" >&2; fail "umoci unpack failed"; exit 1; }
  rootfs=$tmp/bundle/rootfs
  # Debian's packages and ours, the CAs, no package manager.
  expect_eq "cdnlog's package in the image" \
    "$(dpkg-query --admindir="$rootfs/var/lib/dpkg" -W -f='${Version}' cdnlog 2>&1)" "$version"
  [[ -s "$rootfs/etc/ssl/certs/ca-certificates.crt" ]] || fail "no CA bundle in the image"
  [[ "$(dpkg-query --admindir="$rootfs/var/lib/dpkg" -W -f='${db:Status-Status}' apt 2>/dev/null)" != installed ]] ||
    fail "apt is in the image"

  # The process the runtime starts: user, working directory, arguments and
  # environment from the image (the bundle's config.json), in namespaces of
  # its own but the host's network (fakecloud is on its loopback), with no
  # capability.
  bundle=$tmp/bundle/config.json
  uid=$(jq -r .process.user.uid "$bundle") gid=$(jq -r .process.user.gid "$bundle")
  cwd=$(jq -r .process.cwd "$bundle")
  mapfile -t entrypoint < <(jq -r '.process.args[]' "$bundle")
  mapfile -t image_env < <(jq -r '.process.env[]' "$bundle")
  [[ $uid -ne 0 ]] || fail "the image runs as root"
  run_image() {  # [NAME=VALUE...] ARGS...: the entrypoint with ARGS
    local assignments=()
    while [[ ${1-} == *=* && ${1-} != -* ]]; do assignments+=("$1"); shift; done
    unshare --mount --pid --uts --ipc --fork --kill-child --mount-proc=/proc --root="$rootfs" --wd="$cwd" \
      /usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs --bounding-set=-all \
      /usr/bin/env -i "${image_env[@]}" "${assignments[@]}" "${entrypoint[@]}" "$@"
  }
  expect_eq "-version in the image" "$(run_image -version 2>&1)" "cdnlog $version"

  # One day whole, against fakecloud on this machine's loopback. The key pair
  # is mounted as the Kubernetes example mounts its Secret: files readable by
  # the run's group.
  domain=www.example.com
  day=$tmp/service/$domain/2015-01-01
  mkdir -p "$day" "$rootfs/etc/cdnlog/key"
  printf '%s\n' "$key_id" >"$rootfs/etc/cdnlog/key/id"
  printf '%s\n' "$key_secret" >"$rootfs/etc/cdnlog/key/secret"
  chgrp -R "$gid" "$rootfs/etc/cdnlog/key"
  chmod 0440 "$rootfs/etc/cdnlog/key/id" "$rootfs/etc/cdnlog/key/secret"
  want=
  for hour in 00 01 02; do
    text=$(for i in $(seq 200); do printf '203.0.113.%d - - [01/Jan/2015:%s:00:00 +0000] "GET /%d HTTP/1.1" 200 %d\n' \
      "$((i % 250))" "$hour" "$i" "$((i * 7))"; done)
    # The second file in two gzip members.
    if [[ $hour == 01 ]]; then
      { head -n 50 <<<"$text" | gzip -c; tail -n +51 <<<"$text" | gzip -c; } >"$day/${domain}_2015_01_01_${hour}00_${hour}59.gz"
    else
      gzip -c <<<"$text" >"$day/${domain}_2015_01_01_${hour}00_${hour}59.gz"
    fi
    want+=$text$'\n'
  done
  # Plain HTTP, as the tool speaks it today. Over TLS, this is the one line
  # to change: fakecloud's certificate options, and -cacert with its CA
  # copied into the image.
  fake_tls=() cdnlog_tls=()
  "$build/testing/fakecloud/fakecloud" --root "$tmp/service" --id "$key_id" --secret "$key_secret" \
    "${fake_tls[@]}" --port-file "$tmp/port" >"$tmp/fakecloud.log" 2>&1 &
  fake_pid=$!
  trap 'kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
  for _ in $(seq 100); do
    [[ -s "$tmp/port" ]] && break
    sleep 0.1
  done
  [[ -s "$tmp/port" ]] || { cat "$tmp/fakecloud.log" >&2; fail "fakecloud did not start"; exit 1; }
  status=0
  run_image CREDENTIALS_DIRECTORY=/etc/cdnlog/key -host 127.0.0.1 -port "$(cat "$tmp/port")" "${cdnlog_tls[@]}" \
    -domain "$domain" -date 2015-01-01 -report cdnlog-report.json >"$tmp/run.out" 2>"$tmp/run.err" || status=$?
  expect_eq "the day's exit status" "$status" 0
  expect_eq "the day's standard error" "$(cat "$tmp/run.err")" ""
  [[ "$(tail -n 1 "$tmp/run.out")" == *" [INFO] [Done]" ]] || fail "the run did not end with Done:"$'\n'"$(cat "$tmp/run.out")"
  data=$rootfs$cwd
  cmp -s "$data/${domain}_2015_01_01" <(printf '%s' "$want") ||
    fail "the day file is not the day's three files in name order"
  expect_eq "the day file's owner" "$(stat -c %u:%g "$data/${domain}_2015_01_01" 2>&1)" "$uid:$gid"
  expect_eq "files left in the working directory" "$(cd "$data" && ls)" \
"cdnlog-report.json
${domain}_2015_01_01"
  expect_eq "the report's exit status" "$(jq .exit_status "$data/cdnlog-report.json" 2>&1)" 0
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
