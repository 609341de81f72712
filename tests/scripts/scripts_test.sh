#!/usr/bin/env bash
# scripts/test runs scripts/setup before it builds, in both its forms, so
# the README's test command works on a machine where nothing was set up.
# The scripts of the source tree run with stand-ins for the package tools
# and the build tools on PATH (each records its call); nothing is
# installed or built.
#
#   tests/scripts/scripts_test.sh SOURCE-DIR
set -uo pipefail
src=${1:?usage: scripts_test.sh SOURCE-DIR}
work=$(mktemp -d /tmp/tunvex_scripts_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query -W -f=FORMAT PACKAGE...: every package is installed but those
# named in STUB_MISSING.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "dpkg-query $*" >>"$STUB_LOG"
format='${Package}\n'
status=0
for a in "$@"; do
  case "$a" in
    -W) ;;
    -f=*) format=${a#-f=} ;;
    *)
      if [[ " ${STUB_MISSING:-} " == *" $a "* ]]; then
        echo "dpkg-query: no packages found matching $a" >&2
        status=1
        continue
      fi
      line=${format//'${Package}'/$a}
      line=${line//'${Status}'/install ok installed}
      printf '%b' "$line"
      ;;
  esac
done
exit $status
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
for tool in apt-get cmake ninja ctest cc c++; do
  cat >"$work/bin/$tool" <<'STUB'
#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$STUB_LOG"
[ "$(basename "$0")" = apt-get ] && exit "${STUB_APT_STATUS:-0}"
exit 0
STUB
done
chmod +x "$work/bin"/*

failures=0
fail() {
  echo "FAIL [$case_name]: $*"
  sed 's/^/    log: /' "$STUB_LOG"
  sed 's/^/    out: /' "$work/out"
  failures=$((failures + 1))
}
# The line number of the first call in the log that starts with $1 (0 when none).
first() { grep -n -m1 -F -- "$1" "$STUB_LOG" | cut -d: -f1 || true; }

# name | missing packages | apt-get status | arguments | exit status | build dir (empty: no build)
cases=(
  "missing package, plain|libpq-dev|0|-L unit|0|build"
  "missing package, sanitize|libpq-dev clang-16|0|--sanitize -R logging|0|build-san"
  "nothing missing|||-L unit|0|build"
  "setup fails|libpq-dev|100|-L unit|fail|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r case_name missing apt_status args want_status build <<<"$c"
  export STUB_LOG="$work/log" STUB_MISSING="$missing" STUB_APT_STATUS="$apt_status"
  : >"$STUB_LOG"
  # shellcheck disable=SC2086
  env PATH="$work/bin:$PATH" CC="$work/bin/cc" CXX="$work/bin/c++" CCACHE_DISABLE=1 \
    bash "$src/scripts/test" $args >"$work/out" 2>&1
  status=$?
  if [ "$want_status" = fail ]; then
    [ "$status" -ne 0 ] || fail "exit status 0, want a failure"
  elif [ "$status" -ne "$want_status" ]; then
    fail "exit status $status, want $want_status"
  fi

  query=$(first "dpkg-query ")
  install=$(first "apt-get install")
  configure=$(first "cmake -S . -B ")
  [ -n "$query" ] || fail "scripts/setup did not run"
  if [ -n "$missing" ]; then
    [ -n "$install" ] || fail "the missing packages were not installed"
    for p in $missing; do
      grep -q -- "^apt-get install .* $p\( \|$\)" "$STUB_LOG" || fail "$p not installed"
    done
  else
    [ -z "$install" ] || fail "apt-get install ran with every package present"
    [ "$(cat "$work/out")" = "setup: all packages present" ] || fail "setup printed more than its one line"
  fi
  if [ -z "$build" ]; then
    [ -z "$configure" ] || fail "the build ran after a failed setup"
    continue
  fi
  configure=$(first "cmake -S . -B $build ")
  [ -n "$configure" ] || fail "no build in $build"
  [ -z "$install" ] || [ "$install" -lt "$configure" ] || fail "the packages were installed after the build started"
  grep -q -- "^ctest --test-dir $build .*${args#--sanitize }\$" "$STUB_LOG" || fail "ctest in $build not run with its arguments"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "every case passed"
