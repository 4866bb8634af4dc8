#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages Pallex needs.
#   install-deps.sh        everything: building, running, testing, fuzzing, packaging
#   install-deps.sh --run  only what building and running pallex and korvane need
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Building and running pallex and korvane.
run_packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ca-certificates
  # application
  qt6-base-dev qt6-declarative-dev qt6-base-dev-tools libqt6svg6
  # the QML module's type registration and its lint (qmltyperegistrar, qmllint)
  qt6-declarative-dev-tools
  libx11-dev libxtst-dev libxi-dev libxfixes-dev libxcb1-dev libxkbcommon-dev libgl-dev
  libpulse-dev libicu-dev nlohmann-json3-dev
  # Wayland sessions: the keyboard devices, read when the user allows it
  libevdev-dev
  # Wayland sessions: the protocol bindings (wayland-scanner, KWin's protocol files)
  libwayland-dev libwayland-bin plasma-wayland-protocols qt6-wayland
  # engine
  libsndfile1-dev libsoxr-dev libopenblas-dev libdnnl-dev libcurl4-openssl-dev libssl-dev
  libarchive-dev libyaml-cpp-dev libsentencepiece-dev libkissfft-dev ocl-icd-opencl-dev opencl-headers
  # QML runtime and the views' fonts
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtqml fonts-dejavu-core fonts-jetbrains-mono
)
# Developing: formatting, a compiler cache, fuzzing, the Debian package, the tests and
# benchmarks and the test rig.
develop_packages=(
  git clang-format ccache
  # fuzzing: clang with libFuzzer and the sanitizer runtimes, and its OpenMP
  clang libclang-rt-14-dev libomp-14-dev
  # the Debian package (scripts/package.sh)
  dpkg-dev
  qt6-multimedia-dev qml6-module-qttest qml6-module-qtquick-dialogs
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth x11-utils x11-xserver-utils x11-xkb-utils xdotool xclip xterm rxvt-unicode
  pulseaudio pulseaudio-utils espeak-ng sox trayer xcompmgr libgl1-mesa-dri
  # as on a desktop: a session bus can start for any X display; the rig's servers must
  # not depend on it
  dbus-x11
  # the engine tests on emulated processors without AVX-512 and without AVX
  qemu-user
  # the Wayland rig (scripts/rig-wayland.sh): compositor, terminal, clipboard tools, PipeWire
  sway xwayland foot wl-clipboard grim dbus-daemon pipewire pipewire-pulse wireplumber
  # ... and its KDE Plasma variant (PALLEX_RIG_COMPOSITOR=kwin), with Plasma's desktop
  # portal for the shortcut
  kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde
  # the shortcut portal's tests: a stand-in portal on a private session bus
  python3-dbusmock
  # the update check's test serves its feed over https
  openssl
)

case "${1:-}" in
  "") packages=("${run_packages[@]}" "${develop_packages[@]}") ;;
  --run) packages=("${run_packages[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} packages"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
