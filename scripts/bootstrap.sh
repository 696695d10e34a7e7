#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the application use.
# Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgit2-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev libssl-dev uuid-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev
  texlive-latex-base texlive-latex-recommended texlive-latex-extra texlive-fonts-recommended
  texlive-xetex texlive-luatex texlive-bibtex-extra biber ghostscript poppler-utils
  xvfb xauth imagemagick xdg-utils unzip zip x11-utils
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"
