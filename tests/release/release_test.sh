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
#   units       the systemd pair passes `systemd-analyze verify`, and its
#               ExecStart line hands cdnlog the right arguments.
#   cron        the cron example's job hands cdnlog the right arguments.
# The last two run the examples' command lines with a stand-in `cdnlog` on
# PATH that records its arguments: no network, no key, no system change.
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

# The arguments that the examples must hand cdnlog, for yesterday: no key.
expected_args() {  # domain
  printf '%s\n' -domain "$1" -date "$(date -d yesterday +%F)"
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
  need cpack dpkg-deb dpkg-shlibdeps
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
  ;;

man)
  need mandoc man
  page=$src/doc/cdnlog.1
  lint=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [[ -z "$lint" ]] || fail "mandoc -T lint:"$'\n'"$lint"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [[ -z "$warnings" ]] || fail "man --warnings:"$'\n'"$warnings"
  grep -q "^\.TH CDNLOG 1 [0-9-]* \"cdnlog $version\"" "$page" || fail ".TH does not name cdnlog $version"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || fail "no $section section in $page"
  done
  ;;

completion)
  # shellcheck source=/dev/null
  source "$src/completion/cdnlog.bash"
  expect_eq "registered" "$(complete -p cdnlog)" "complete -F _cdnlog cdnlog"
  yesterday=$(date -d yesterday +%F)
  all="-date -domain -host -id -port -secret"
  # Each case: the expected offer, then the words up to the cursor (the
  # last one is the word being completed; readline splits at "=").
  cases=(
    "$all|cdnlog -"
    "-date -domain|cdnlog -d"
    "--date --domain|cdnlog --d"
    "-secret|cdnlog -id k -s"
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
  before=$(expected_args "$domain")
  # The line holds only bare words and single-quoted strings, which systemd
  # and the shell split alike. systemd sets CREDENTIALS_DIRECTORY to where
  # it put the LoadCredential= files.
  (cd "$tmp/work" && env -i PATH="$tmp/stub:/usr/bin:/bin" CREDENTIALS_DIRECTORY="$tmp/credentials" \
    bash -c "$command") || fail "the ExecStart line failed: $command"
  after=$(expected_args "$domain")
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
