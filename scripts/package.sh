#!/usr/bin/env bash
# Builds the Debian packages:
#   skyrel               falcrin, its systemd unit, the default configuration under /etc/skyrel,
#                        the dashboard pages under /usr/share/skyrel, and skyrelmgr with its desktop and autostart entries when it is built;
#   skyrel-server-tools  skyrel-server, skyrel-operator, skyrel-pack and skyrel-backend (those
#                        that are built).
# usage: scripts/package.sh [BUILD_DIR [OUT_DIR]]
#   Without BUILD_DIR the release build is made first (build/release). OUT_DIR defaults to
#   BUILD_DIR/packages. Prints the path of each package built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    bash "$root/scripts/build.sh" release
    build="$root/build/release"
fi
out="${2:-$build/packages}"
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^project(skyrel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
maintainer="Skyrel developers <dev@skyrel.invalid>"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$build/falcrin" ] || { echo "package.sh: $build/falcrin is not built" >&2; exit 1; }

# --- helpers
# Time stamp of the packaged sources, for reproducible dates.
epoch() { echo "${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"; }

install_binary() {  # SRC DEST
    install -D -m 0755 "$1" "$2"
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$2"
}

# Shared-library dependencies of the staged binaries, as dpkg-shlibdeps computes them.
shlib_depends() {  # STAGE
    local files=() f
    for f in "$1"/usr/bin/*; do files+=("-e$f"); done
    mkdir -p "$work/shlibs/debian"
    printf 'Source: skyrel\n\nPackage: skyrel\nArchitecture: any\n' > "$work/shlibs/debian/control"
    (cd "$work/shlibs" && dpkg-shlibdeps -O "${files[@]}" 2>/dev/null) |
        sed -n 's/^shlibs:Depends=//p'
}

write_doc() {  # STAGE PACKAGE
    local doc="$1/usr/share/doc/$2"
    install -d -m 0755 "$doc"
    cat > "$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: skyrel
Source: the Skyrel for Linux repository

Files: *
Copyright: $(date -u +%Y -d @"$(epoch)") Skyrel developers
License: proprietary
 All rights reserved by the Skyrel developers.
EOF
    cat > "$work/changelog" <<EOF
skyrel ($version) unstable; urgency=medium

  * Package of the Skyrel node and tools.

 -- $maintainer  $(date -R -d @"$(epoch)")
EOF
    gzip -9n -c "$work/changelog" > "$doc/changelog.gz"
    chmod 0644 "$doc/copyright" "$doc/changelog.gz"
}

build_deb() {  # STAGE
    find "$1" -type d -exec chmod 0755 {} +
    local name
    name=$(sed -n 's/^Package: //p' "$1/DEBIAN/control")
    local deb="$out/${name}_${version}_${arch}.deb"
    dpkg-deb --root-owner-group -Zxz --build "$1" "$deb" >/dev/null
    echo "$deb"
}

# --- skyrel
stage="$work/skyrel"
install_binary "$build/falcrin" "$stage/usr/bin/falcrin"
have_manager=0
if [ -x "$build/skyrelmgr" ]; then
    have_manager=1
    install_binary "$build/skyrelmgr" "$stage/usr/bin/skyrelmgr"
    for dest in usr/share/applications etc/xdg/autostart; do
        install -d "$stage/$dest"
        cat > "$stage/$dest/skyrelmgr.desktop" <<'EOF'
[Desktop Entry]
Type=Application
Name=Skyrel Manager
Comment=Shows and controls the Skyrel service
Exec=skyrelmgr
Icon=skyrelmgr
Terminal=false
Categories=Network;AudioVideo;
EOF
        chmod 0644 "$stage/$dest/skyrelmgr.desktop"
    done
fi

install -d "$stage/usr/share/man/man1"
cat > "$work/falcrin.1" <<EOF
.TH FALCRIN 1 "$(date -u +%Y-%m-%d -d @"$(epoch)")" "skyrel $version" "User Commands"
.SH NAME
falcrin \- Skyrel peer-to-peer video-on-demand node
.SH SYNOPSIS
.B falcrin
[\fB\-c\fR \fIFILE\fR] [\fB\-D\fR \fIFILE\fR] [\fB\-L\fR \fIDIR\fR] [\fB\-i\fR | \fB\-u\fR]
.SH DESCRIPTION
Runs the Skyrel node in the foreground until SIGINT, SIGTERM or SIGHUP, or as the
systemd service skyrel.service.
.SH OPTIONS
.TP
.BI \-c " FILE"
user configuration; the service uses /etc/skyrel/config.xml.
.TP
.BI \-D " FILE"
deployment document replacing the built-in configuration; the service uses
/etc/skyrel/deployment.xml.
.TP
.BI \-L " DIR"
directory of the single-instance lock file (default /run/lock).
.TP
.B \-i
install the service (or switch an installed one to the skyrel account) and enable it.
.TP
.B \-u
disable and remove the service installed with \-i.
.TP
.B \-\-help, \-\-version, \-\-print\-unit \fIEXE\fR, \-\-print\-config
usage, version, the unit \-i would write, the built-in configuration.
EOF
gzip -9n -c "$work/falcrin.1" > "$stage/usr/share/man/man1/falcrin.1.gz"
chmod 0644 "$stage/usr/share/man/man1/falcrin.1.gz"

# The node dashboard: the pages of the local HTTP service's document root.
install -d "$stage/usr/share/skyrel/falcrin_www"
install -m 0644 "$root"/falcrin_www/* "$stage/usr/share/skyrel/falcrin_www/"

install -d "$stage/etc/skyrel" "$stage/lib/systemd/system"
"$build/falcrin" --print-config > "$stage/etc/skyrel/deployment.xml"
cat > "$stage/etc/skyrel/config.xml" <<'EOF'
<!-- User configuration of the Skyrel node. Keys set here override the keys of
     /etc/skyrel/deployment.xml that are not marked final="1". Example:
  <log><globallevel>INFO</globallevel><filelevel>INFO</filelevel></log>
  <sk_storage><root>/var/lib/falcrin</root></sk_storage>
-->
<config>
</config>
EOF
chmod 0644 "$stage/etc/skyrel/"*.xml
"$build/falcrin" --print-unit /usr/bin/falcrin -c /etc/skyrel/config.xml \
    -D /etc/skyrel/deployment.xml > "$stage/lib/systemd/system/skyrel.service"
chmod 0644 "$stage/lib/systemd/system/skyrel.service"
write_doc "$stage" skyrel

install -d "$stage/DEBIAN"
printf '/etc/skyrel/config.xml\n/etc/skyrel/deployment.xml\n' > "$stage/DEBIAN/conffiles"
if [ -f "$stage/etc/xdg/autostart/skyrelmgr.desktop" ]; then
    echo /etc/xdg/autostart/skyrelmgr.desktop >> "$stage/DEBIAN/conffiles"
fi
depends=$(shlib_depends "$stage")
# The node loads libcurl at run time: dpkg-shlibdeps cannot see it.
case ", $depends," in
    *", libcurl4 "* | *", libcurl4,"*) ;;
    *) depends="${depends:+$depends, }libcurl4" ;;
esac
recommends=""
[ "$have_manager" = 1 ] && recommends="Recommends: pkexec"$'\n'
cat > "$stage/DEBIAN/control" <<EOF
Package: skyrel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Section: net
Priority: optional
Depends: ${depends:+$depends, }passwd
${recommends}Description: peer-to-peer video-on-demand node of the Skyrel network
 The falcrin node keeps a local store of movie content, streams movies from
 other nodes while they are watched and serves its content to the network.
 It runs as the systemd service skyrel.service under the skyrel account.
EOF

cat > "$stage/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = "configure" ]; then
    if ! getent passwd skyrel >/dev/null; then
        useradd --system --user-group --no-create-home --home-dir /var/lib/falcrin \
            --shell /usr/sbin/nologin --comment "Skyrel node" skyrel
    fi
    install -d -o skyrel -g skyrel -m 0750 /var/lib/falcrin
    if command -v deb-systemd-helper >/dev/null; then
        deb-systemd-helper unmask skyrel.service >/dev/null || true
        if deb-systemd-helper --quiet was-enabled skyrel.service; then
            deb-systemd-helper enable skyrel.service >/dev/null || true
        else
            deb-systemd-helper update-state skyrel.service >/dev/null || true
        fi
    fi
    if [ -d /run/systemd/system ]; then
        systemctl --system daemon-reload >/dev/null || true
        if [ -n "$2" ]; then
            deb-systemd-invoke try-restart skyrel.service >/dev/null || true
        else
            deb-systemd-invoke start skyrel.service >/dev/null || true
        fi
    fi
fi
exit 0
EOF
cat > "$stage/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ "$1" = "remove" ]; then
    deb-systemd-invoke stop skyrel.service >/dev/null || true
fi
exit 0
EOF
# Removal and purge leave the account and /var/lib/falcrin: they hold the user's content.
cat > "$stage/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
fi
if [ "$1" = "remove" ] && command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper mask skyrel.service >/dev/null || true
fi
if [ "$1" = "purge" ] && command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge skyrel.service >/dev/null || true
    deb-systemd-helper unmask skyrel.service >/dev/null || true
fi
exit 0
EOF
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"
build_deb "$stage"

# --- skyrel-server-tools
stage="$work/tools"
tools=0
for tool in skyrel-server skyrel-operator skyrel-pack skyrel-backend; do
    if [ -x "$build/$tool" ]; then
        install_binary "$build/$tool" "$stage/usr/bin/$tool"
        tools=$((tools + 1))
    fi
done
if [ "$tools" -gt 0 ]; then
    write_doc "$stage" skyrel-server-tools
    install -d "$stage/DEBIAN"
    depends=$(shlib_depends "$stage")
    cat > "$stage/DEBIAN/control" <<EOF
Package: skyrel-server-tools
Version: $version
Architecture: $arch
Maintainer: $maintainer
Section: net
Priority: optional
${depends:+Depends: $depends
}Description: operator tools for a Skyrel network
 Programs for running a Skyrel network: the node in the buddy-server or
 super-server role, the operator's command that makes the keys and the
 certificates proving the servers' roles, the media packer that cuts files
 into slices, and a development backend.
EOF
    build_deb "$stage"
fi
