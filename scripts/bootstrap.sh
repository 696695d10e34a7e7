#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the application use.
# Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential g++ lld cmake ninja-build pkg-config ccache git
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgit2-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev libssl-dev uuid-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcpp-httplib-dev
  texlive-latex-base texlive-latex-recommended texlive-latex-extra texlive-fonts-recommended
  texlive-xetex texlive-luatex texlive-bibtex-extra biber ghostscript poppler-utils
  xvfb xauth imagemagick xdg-utils unzip zip x11-utils jq python3 openssl curl
  python3-venv util-linux fuse3 bindfs
)

# Node.js and npm for the environment report: a machine whose Node.js already carries npm keeps
# it (Debian's npm package would conflict with it).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
fi

# The agent program the tests talk to, pinned (its protocol is experimental), installed once
# from the npm registry into a cache outside the checkout and /tmp. Debian's npm conflicts with
# a Node.js that the machine already ships, so it is installed only when npm is missing.
codex_version=0.171.0
codex_dir="${QUILLORA_CODEX_DIR:-$HOME/.cache/quillora/codex-$codex_version}"
codex_native="$codex_dir/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"
if [ "$("$codex_native" --version 2>/dev/null || true)" != "codex-cli $codex_version" ] ||
   [ ! -x "$codex_dir/node_modules/.bin/codex" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    apt_install nodejs npm
  fi
  mkdir -p "$codex_dir"
  npm install --no-audit --no-fund --cache "$HOME/.cache/quillora/npm-cache" \
    --prefix "$codex_dir" "@openai/codex@$codex_version"
fi
