# Shared by scripts/test, scripts/demo and scripts/bench: installs what is missing,
# builds, and runs a private MariaDB that never touches the machine's own service.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# What building and running the server needs (scripts/demo installs only these).
PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libboost-dev libssl-dev libcurl4-openssl-dev libmariadb-dev libcrypt-dev
  nlohmann-json3-dev libkainjow-mustache-dev prometheus-cpp-dev libsystemd-dev
  mariadb-server mariadb-client openssl ca-certificates
)
# What building the Debian package needs (scripts/package, and scripts/test, which checks it).
PACKAGE_TOOLS=(debhelper dpkg-dev fakeroot python3)
# What only the tests and benchmarks need: their libraries, the browser of the console
# walk-through, php for the removal helper's tests, the package tools and its checker, and
# the real PBX of the end-to-end tests (TANDREL_TEST_ASTERISK): its runtime libraries and
# the unpacker of its tarball.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev chromium php-cli
  "${PACKAGE_TOOLS[@]}" lintian
  libedit2 libjansson4 libxml2 libxslt1.1 libsqlite3-0 libuuid1 libssl3 libsrtp2-1 libicu72 libnss3
  zstd
)

install_missing() {
  local missing=()
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The browser test's Node.js packages (tests/browser, from its lock file), and Node.js
# itself from Debian when the machine has none.
install_browser_test_tools() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "Installing: nodejs npm"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  fi
  if [ ! -d "$ROOT/tests/browser/node_modules/playwright-core" ]; then
    (cd "$ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# ccache keys on paths relative to the checkout, so every clone and work tree of the
# project on this machine shares one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# build DIR BUILD_TYPE [cmake options...]. On a terminal Ninja keeps its progress on
# one line; elsewhere (a log, a pipe) TANDREL_QUIET_BUILD=1 prints only the outcome and,
# when the build fails, its last lines.
build() {
  local dir="$1" type="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  if [ -n "${TANDREL_QUIET_BUILD:-}" ]; then
    echo "Building $(basename "$dir") (the first build takes a few minutes)..."
    cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { tail -40 "$dir/build.log"; return 1; }
  else
    cmake --build "$dir" -j "$(nproc)"
  fi
}

# mariadb_start DIR PORT: a private server with its own data directory, port and socket.
mariadb_start() {
  local dir="$1" port="$2"
  local sock="$dir/mysqld.sock"
  mkdir -p "$dir"
  if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
    return 0
  fi
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log"; return 1; }
  fi
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$sock" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" --max-connections=4000 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci >/dev/null 2>&1 &
  for _ in $(seq 1 60); do
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  echo "MariaDB did not start; see $dir/error.log" >&2
  tail -20 "$dir/error.log" >&2
  return 1
}

mariadb_stop() {
  local dir="$1"
  mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 || true
}
