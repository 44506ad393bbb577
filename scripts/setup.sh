#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Fast when everything is already present: apt is only called for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential clang-14 lld-14 cmake ninja-build ccache pkg-config git
  # base, runtime, logging, command lines
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libcli11-dev
  # crypto and QUIC
  libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev nettle-dev
  # HTTP client and the test servers. libcurl on GnuTLS, which QUIC loads anyway: the OpenSSL
  # flavour would load libssl and initialise OpenSSL in the service (the two conflict, so apt
  # replaces the OpenSSL one where it is installed); libssh2's headers, to start the libssh2
  # libcurl loads without its crypto library.
  libcurl4-gnutls-dev libssh2-1-dev libcpp-httplib-dev
  # files, images, video, audio
  libzip-dev libarchive-dev libpng-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  libopus-dev libpulse-dev
  # the audio tests run a PulseAudio server of their own
  pulseaudio
  # the encoder benchmark compares with the ffmpeg program's own libx264
  ffmpeg
  # X11 capture and input under Xvfb; several monitors under Xorg's dummy driver
  libx11-dev libx11-xcb-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev libxdamage-dev xvfb xauth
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
  # the real desktop of the system tests: Debian 12's Xfce (session, window manager, desktop, panel,
  # settings) with light-locker and the user's PulseAudio (pactl, paplay, parec); logind's tools
  # (loginctl, systemd-inhibit) and the checks' X tools (xinput, xfconf-query, xprop)
  xfce4-session xfwm4 xfdesktop4 xfce4-panel xfce4-settings xfconf light-locker pulseaudio-utils
  systemd xinput x11-xserver-utils libxcb1-dev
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

# The desk frontend's tools name the oldest Node.js they run on in its package.json (Debian 12's
# own nodejs is enough); an older one would fail later, deep in the build, with a cryptic error.
frontend=bins/brimvale-desk/frontend/package.json
node_min=$(sed -n 's/^ *"node": *">= *\([0-9][0-9.]*\)".*/\1/p' "$(dirname "$0")/../$frontend")
node_found=$(node --version 2>/dev/null | sed 's/^v//') || node_found=
if [ -z "$node_found" ] ||
   [ "$(printf '%s\n%s\n' "$node_min" "$node_found" | sort -V | head -n1)" != "$node_min" ]; then
  echo "scripts/setup.sh: the desk frontend ($frontend) needs Node.js $node_min or later;" \
       "found ${node_found:-no node} at $(command -v node || echo 'nowhere on PATH')." >&2
  echo "Install Debian's nodejs and npm (18.20 on Debian 12) or a newer Node.js, or configure" \
       "CMake by hand with -DBRIMVALE_BUILD_DESK_FRONTEND=OFF to build without the frontend." >&2
  exit 1
fi
