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

BUILD_PACKAGES=(g++ cmake make pkg-config libcpp-httplib-dev libmariadb-dev libgtest-dev)
DB_PACKAGES=(mariadb-server mariadb-client)

# Configures and builds into the folder $1 (more cmake arguments may follow).
build_project() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# Prints a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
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
