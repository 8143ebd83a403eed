# Sourced by the build and test scripts: installs the Debian packages the project needs when
# they are missing, so a fresh Debian 12 machine needs nothing else.
MERROWICK_BUILD_PACKAGES=(cmake ninja-build g++ ccache pkg-config
  libicu-dev libsqlite3-dev libpq-dev libssl-dev libjsoncpp-dev zlib1g-dev libantlr-dev
  libboost-dev)
MERROWICK_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev sqlite3 postgresql
  postgresql-client openssl python3-cryptography libxml2-utils zip unzip binutils e2fsprogs
  attr libdigest-murmurhash3-pureperl-perl iproute2 pgbouncer clang libclang-rt-dev lld)
# The sanitizer passes build with clang: it compiles the instrumented code in about two thirds
# of g++'s time, which is most of a test run's build on a small machine. The optimized build
# that users run stays g++'s.
MERROWICK_SANITIZER_CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
