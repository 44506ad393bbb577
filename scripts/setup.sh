#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Fast when everything is already present: apt is only called for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential clang-14 lld-14 cmake ninja-build ccache pkg-config git
  # base, runtime, logging, command lines
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  # crypto and QUIC
  libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  # HTTP client and the test servers
  libcurl4-openssl-dev libcpp-httplib-dev
  # files, images, video, audio
  libzip-dev libarchive-dev libpng-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  libopus-dev libpulse-dev
  # the audio tests run a PulseAudio server of their own
  pulseaudio
  # the encoder benchmark compares with the ffmpeg program's own libx264
  ffmpeg
  # X11 capture and input under Xvfb; several monitors under Xorg's dummy driver
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev libxdamage-dev xvfb xauth
  xserver-xorg-core xserver-xorg-video-dummy
  # the blackout overlay's text, and a reparenting window manager for the window-scan tests
  libcairo2-dev libpango1.0-dev twm
  # the local user of the clipboard tests
  xclip
  # input-device blocking (XInput 2); ARGB cursors in the cursor tests (XRender)
  libxi-dev libxrender-dev
  # desk app window and tray, and its frontend tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  chromium
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # system tests
  iproute2 procps
  # the update progress window: logind's shutdown inhibitor, and a user at the keyboard in tests
  libsystemd-dev xdotool
  # the desk app's asset packing; its windows and tray under Xvfb (window queries, a private session bus)
  libbrotli-dev x11-utils dbus-daemon
)

# Node.js and npm may come from another source than Debian's; only ask apt when absent.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
