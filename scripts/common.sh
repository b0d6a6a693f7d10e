# Shared by the run, test and bench commands: package installs, the build and
# a private database.

# Installs the Debian packages that are missing (apt-get update first).
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(g++ cmake make pkg-config libcpp-httplib-dev libmariadb-dev zlib1g-dev libgtest-dev)
# What scripts/run needs to build and run the server alone (no test library).
RUN_PACKAGES=(g++ cmake make pkg-config libcpp-httplib-dev libmariadb-dev zlib1g-dev)
DB_PACKAGES=(mariadb-server mariadb-client)
# Galera for scripts/cluster and the cluster tests; rsync for its state transfer.
CLUSTER_PACKAGES=(galera-4 rsync)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Debug information of the test builds: line tables and function names
# (-g1), which is all that a sanitizer report (file:line per frame) or a
# backtrace needs. Full -g (types and locals, for a debugger) took a third
# to a half of every compile on two cores (tests/app/routes_test.cpp under
# TSan 17.2 s of CPU against 11.5 s, in the plain build 19.9 s against
# 10.9 s). KIV_DEBUG_INFO=-g builds with it.
KIV_DEBUG_INFO=${KIV_DEBUG_INFO:--g1}

# Builds build-$1 with the sanitizers $2 (Debug, so assertions are live).
# The sanitizer builds leave out the benchmark programs, which no test runs.
sanitized_build() {
  build_project "$ROOT/build-$1" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$KIV_DEBUG_INFO -O1" \
    -DKIV_SANITIZE="$2" -DKIV_BENCH=OFF
}

# Builds into build-$1 with the sanitizers $2 (sanitized_build) and runs the
# unit and integration tests there, the server binary of that build
# included, with the database of the caller (its KIV_TEST_* variables). The
# tests labelled "timed" (wall-clock bounds) and the browser tests are left
# to the plain build; the load test runs scaled down. Every sanitizer report
# goes to a file; any report fails the run. More arguments go to ctest.
# ThreadSanitizer is told to ignore the memcpy/memcmp calls that
# uninstrumented libraries (Debian's libcpp-httplib, libmariadb, libstdc++)
# make: their own synchronisation, such as the guard of a function-local
# static std::regex inside the HTTP library, is invisible to it, and it
# reported a race on that regex between two workers, and (rarely, on two
# cores) between two client threads of a test; tests/tsan.supp names that
# regex's internals and nothing else. Our code is instrumented and checked
# in full.
sanitized_tests() {
  local name=$1 sanitize=$2 dir=$ROOT/build-$1
  shift 2
  sanitized_build "$name" "$sanitize"
  local reports
  reports=$(mktemp -d /tmp/kiv-$name-reports.XXXXXX)
  local common="log_path=$reports/report:halt_on_error=1:print_stacktrace=1"
  echo "== tests under $sanitize ($dir)"
  (cd "$dir" &&
    ASAN_OPTIONS="$common:detect_leaks=1" UBSAN_OPTIONS="$common" \
      TSAN_OPTIONS="$common:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$ROOT/tests/tsan.supp" \
      KIV_SERVER_BIN="$dir/kiv-server" KIV_SANITIZED=$sanitize KIV_LOAD_CLIENTS=64 KIV_LOAD_SECONDS=10 \
      ctest --output-on-failure --timeout 600 -LE 'timed|browser' -E '[Bb]rowser' "$@") ||
    { cat "$reports"/* 2>/dev/null | head -n 200; return 1; }
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports under $sanitize:" >&2
    cat "$reports"/* | head -n 200 >&2
    return 1
  fi
  rm -rf "$reports"
}

# Builds the libFuzzer targets of tests/fuzz with clang into build-fuzz;
# fuzz_targets builds them and runs each for $1 seconds from its committed
# seed corpus (new inputs go to a temporary folder, not into the corpus).
fuzz_build() {
  cmake -S "$ROOT/tests/fuzz" -B "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$ROOT/build-fuzz" -j "${KIV_BUILD_JOBS:-$(nproc)}"
}
fuzz_targets() {
  local seconds=$1 dir=$ROOT/build-fuzz
  fuzz_build
  local found
  found=$(mktemp -d /tmp/kiv-fuzz.XXXXXX)
  for target in reader initcheck echo; do
    echo "== fuzzing $target for ${seconds}s"
    mkdir -p "$found/$target"
    (cd "$found" && "$dir/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      "$found/$target" "$ROOT/tests/fuzz/corpus/$target" 2>&1 | tail -n 12) ||
      { rm -rf "$found"; return 1; }
  done
  rm -rf "$found"
}

# Configures and builds into the folder $1 (more cmake arguments may follow).
build_project() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "${KIV_BUILD_JOBS:-$(nproc)}"
}

# Prints a TCP port on 127.0.0.1 that nothing listens on, below the
# ephemeral range, so that no client connection holds it as its own end
# (that blocks a later bind, and a client connecting to its own port talks
# to itself).
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Loads the schema and creates the account $2 with password $3 on the
# private database in folder $1.
provision_database() {
  local dir=$1 user=$2 password=$3
  "$ROOT/scripts/db" sql "$dir" <"$ROOT/sql/schema.sql"
  "$ROOT/scripts/db" sql "$dir" <<SQL
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL ON kiv.* TO '$user'@'localhost';
GRANT ALL ON kiv.* TO '$user'@'127.0.0.1';
GRANT ALL ON kiv.* TO '$user'@'%';
SQL
}
