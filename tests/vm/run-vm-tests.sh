#!/bin/bash
# Runs the utility's Linux discovery and hidraw link against a real kernel: a QEMU
# guest on Debian's own kernel, where a virtual camera on /dev/uhid stands in for
# the R27 and the guest driver updates it through hidraw and udev.
#
#   run-vm-tests.sh fetch --cache DIR
#       downloads Debian's kernel package into DIR unless it holds one;
#   run-vm-tests.sh prepare --work DIR [--cache DIR] --driver FILE --camera FILE --package-maker FILE
#       fetches the kernel package (cached in DIR/kernel-cache or the --cache DIR),
#       builds the packages and the initramfs;
#   run-vm-tests.sh boot --work DIR SCENARIO...
#       boots the guest once per scenario and checks its verdict;
#   run-vm-tests.sh all --work DIR --driver ... --camera ... --package-maker ...
#       both, with every scenario.
#
# It fails, and says why, when QEMU, the kernel package or any other tool it needs
# cannot be had: a test bed that cannot run does not pass.
set -euo pipefail

readonly ALL_SCENARIOS="startup env-fpga update loader-reset loader-only unplug big-reports empty-line second-copy held-node"
readonly BOOT_TIMEOUT="${VTC_VM_BOOT_TIMEOUT:-240}"
readonly FETCH_SECONDS="${VTC_VM_FETCH_SECONDS:-180}"

die() {
    printf 'run-vm-tests: FAIL: %s\n' "$*" >&2
    exit 1
}
note() { printf 'run-vm-tests: %s\n' "$*" >&2; }

usage() {
    sed -n '2,17p' "$0" >&2
    exit 2
}

mode="${1:-}"
[ -n "$mode" ] || usage
shift
work="" cache="" driver="" camera="" maker=""
scenarios=()
while [ $# -gt 0 ]; do
    case "$1" in
    --work) work="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --driver) driver="$2"; shift 2 ;;
    --camera) camera="$2"; shift 2 ;;
    --package-maker) maker="$2"; shift 2 ;;
    -*) usage ;;
    *) scenarios+=("$1"); shift ;;
    esac
done
if [ "$mode" = fetch ]; then
    [ -n "$cache" ] || usage
    work="$cache"
fi
[ -n "$work" ] || usage
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cache="${cache:-$work/kernel-cache}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
image="$work/image"

need_tool() {
    command -v "$1" >/dev/null 2>&1 ||
        die "'$1' is missing; install the Debian package '$2' (listed in .ci/debian-packages.txt)"
}

# The real Python, not a per-user shim: its lzma module unpacks the kernel.
python() {
    if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else python3 "$@"; fi
}

# The kernel image packages that linux-image-amd64 depends on, one per version apt
# knows of it, newest first (e.g. linux-image-6.1.0-59-amd64 from the security
# archive, then the point release's); empty when apt cannot say.
kernel_package_names() {
    local version
    for version in $(apt-cache madison linux-image-amd64 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }'); do
        apt-cache depends "linux-image-amd64=$version" 2>/dev/null |
            awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9.]+-[0-9]+-amd64$/ { print $2; exit }'
    done | awk '!seen[$0]++'
}

# The newest cached .deb of a package name pattern; empty when none is cached.
cached_deb() {
    { ls -1 "$cache"/$1_*.deb 2>/dev/null || true; } | sort -V | tail -n 1
}

# Downloads one package into the cache, checked against the hash apt's signed index
# gives for it.
download_deb() {
    local name="$1" line uri file size hash
    line="$(apt-get download --print-uris "$name" 2>/dev/null | head -n 1)"
    [ -n "$line" ] || return 1
    read -r uri file size hash <<<"$line"
    uri="${uri//\'/}"
    python "$(dirname "$0")/fetch_kernel.py" --deadline "$FETCH_SECONDS" \
        "$uri" "$size" "$hash" "$cache/$file" >&2
}

# Makes sure the cache holds a kernel package; prints its .deb. Any kernel package
# downloaded before serves, so apt is asked nothing once the cache holds one.
fetch_kernel_deb() {
    local names name deb
    deb="$(cached_deb 'linux-image-*-amd64')"
    if [ -n "$deb" ]; then
        printf '%s\n' "$deb"
        return
    fi
    names="$(kernel_package_names)"
    [ -n "$names" ] || die "apt names no package that linux-image-amd64 depends on (no package index? run apt-get update)"
    for name in $names; do
        note "downloading $name"
        if download_deb "$name"; then
            deb="$(cached_deb "$name")"
            [ -n "$deb" ] || die "the download of $name left no .deb in $cache"
            printf '%s\n' "$deb"
            return
        fi
        note "cannot download $name"
    done
    die "cannot download a kernel package ($(echo $names)) into $cache"
}

# Unpacks the kernel and the three HID modules from the package, and the kernel's
# uncompressed ELF image from its compressed one (booting it skips the kernel's
# slow self-decompression under emulation).
unpack_kernel() {
    local deb="$1" stamp="$cache/unpacked.stamp" tree="$cache/tree"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(basename "$deb")" ] && [ -f "$cache/vmlinux" ]; then
        return
    fi
    rm -rf "$tree" "$cache/vmlinux" "$stamp"
    mkdir -p "$tree"
    # Only the members used here: the whole tree is hundreds of megabytes.
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tree" --wildcards \
        './boot/vmlinuz-*' './lib/modules/*/modules.builtin' './lib/modules/*/modules.order' \
        './lib/modules/*/kernel/drivers/hid/hid.ko' './lib/modules/*/kernel/drivers/hid/hid-generic.ko' \
        './lib/modules/*/kernel/drivers/hid/uhid.ko' || die "cannot unpack $deb"
    local vmlinuz
    vmlinuz="$(ls -1 "$tree"/boot/vmlinuz-* 2>/dev/null | head -n 1)"
    [ -n "$vmlinuz" ] || die "$deb holds no /boot/vmlinuz-*"
    python - "$vmlinuz" "$cache/vmlinux" <<'EOF' || die "cannot extract the kernel from $vmlinuz"
import lzma, sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("no xz stream in " + sys.argv[1])
image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
if image[:4] != b"\x7fELF":
    sys.exit("the xz stream is not an ELF kernel")
open(sys.argv[2], "wb").write(image)
EOF
    local kver
    kver="$(basename "$(ls -d "$tree"/lib/modules/* | head -n 1)")"
    mkdir -p "$cache/modules/$kver"
    local m
    for m in hid hid-generic uhid; do
        cp "$tree/lib/modules/$kver/kernel/drivers/hid/$m.ko" "$cache/modules/$kver/" ||
            die "the kernel package has no $m.ko"
    done
    cp "$tree/lib/modules/$kver/modules.builtin" "$tree/lib/modules/$kver/modules.order" "$cache/modules/$kver/"
    rm -rf "$tree"
    basename "$deb" >"$stamp"
}

# Copies a binary and every library it loads, each at its own path.
copy_with_libraries() {
    local binary="$1" dest="$2"
    mkdir -p "$(dirname "$dest")"
    cp -L "$binary" "$dest"
    if ! ldd "$binary" >/dev/null 2>&1; then
        return # static
    fi
    local lib
    for lib in $(ldd "$binary" | awk '/=> \// { print $3 } /^[ \t]*\// { print $1 }'); do
        mkdir -p "$image$(dirname "$lib")"
        [ -e "$image$lib" ] || cp -L "$lib" "$image$lib"
    done
}

build_image() {
    local kver
    kver="$(basename "$(ls -d "$cache"/modules/* | head -n 1)")"
    rm -rf "$image"
    mkdir -p "$image"/{bin,sbin,usr/bin,usr/sbin,lib/systemd,etc/udev/rules.d,proc,sys,dev,run,tmp,vm/packages}

    local busybox
    busybox="$(command -v busybox)"
    ! ldd "$busybox" >/dev/null 2>&1 || die "$busybox is not static; install busybox-static"
    cp "$busybox" "$image/bin/busybox"
    local applet
    for applet in $("$busybox" --list); do
        [ "$applet" = busybox ] || ln -sf busybox "$image/bin/$applet"
    done

    # udevadm is also the udev daemon, chosen by the name it is started under.
    copy_with_libraries "$(command -v udevadm)" "$image/usr/bin/udevadm"
    ln -sf /usr/bin/udevadm "$image/lib/systemd/systemd-udevd"
    cp -a /usr/lib/udev/rules.d/. "$image/etc/udev/rules.d/"
    if [ -d /etc/udev/rules.d ]; then cp -a /etc/udev/rules.d/. "$image/etc/udev/rules.d/"; fi
    printf 'root:x:0:0:root:/:/bin/sh\n' >"$image/etc/passwd"
    cut -d: -f1,3 /etc/group | sed 's/:/:x:/; s/$/:/' >"$image/etc/group"

    mkdir -p "$image/lib/modules/$kver"
    cp "$cache/modules/$kver"/* "$image/lib/modules/$kver/"
    depmod -b "$image" "$kver" 2>/dev/null || die "depmod failed for the guest's modules"

    copy_with_libraries "$driver" "$image/vm/guest_driver"
    copy_with_libraries "$camera" "$image/vm/virtual_camera"
    cp "$work"/packages/* "$image/vm/packages/"
    cp "$(dirname "$0")/guest-init.sh" "$image/init"
    chmod 755 "$image/init"

    (cd "$image" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initrd.cpio.new"
    mv "$work/initrd.cpio.new" "$work/initrd.cpio"
    cp "$cache/vmlinux" "$work/vmlinux"
}

prepare() {
    [ -n "$driver" ] && [ -n "$camera" ] && [ -n "$maker" ] || usage
    local f
    for f in "$driver" "$camera" "$maker"; do [ -x "$f" ] || die "$f is not an executable"; done
    need_tool qemu-system-x86_64 qemu-system-x86
    need_tool busybox busybox-static
    need_tool udevadm udev
    need_tool depmod kmod
    need_tool cpio cpio
    need_tool dpkg-deb dpkg
    need_tool apt-get apt
    python -c 'import lzma' 2>/dev/null || die "python3 with its lzma module is missing; install python3"

    rm -f "$work/initrd.cpio" "$work/vmlinux"
    local deb
    deb="$(fetch_kernel_deb)" || exit 1
    unpack_kernel "$deb"
    rm -rf "$work/packages"
    mkdir -p "$work/packages"
    "$maker" "$work/packages" || die "the package maker failed"
    build_image
    note "guest image ready: $work/vmlinux, $work/initrd.cpio ($(du -h "$work/initrd.cpio" | cut -f1))"
}

# The host's TSC rate in kHz. Under emulation the guest's TSC runs at the host's rate,
# and the guest kernel's own calibration against the PIT fails on a loaded host, after
# which its boot hangs; told the rate, it skips that calibration. A rate a little off
# only skews the guest's clock.
host_tsc_khz() {
    local khz=""
    if [ -r /sys/devices/system/cpu/cpu0/tsc_freq_khz ]; then
        khz="$(cat /sys/devices/system/cpu/cpu0/tsc_freq_khz)"
    fi
    if [ -z "$khz" ]; then
        khz="$(dmesg 2>/dev/null | sed -n 's/.*tsc: Refined TSC clocksource calibration: \([0-9.]*\) MHz.*/\1/p; s/.*tsc: Detected \([0-9.]*\) MHz processor.*/\1/p' |
            tail -n 1 | awk '{ printf "%d", $1 * 1000 }')"
    fi
    if [ -z "$khz" ] && grep -qw constant_tsc /proc/cpuinfo; then
        khz="$(awk -F: '/^cpu MHz/ { printf "%d", $2 * 1000; exit }' /proc/cpuinfo)"
    fi
    case "$khz" in
    '' | *[!0-9]* | 0) echo 2000000 ;;
    *) echo "$khz" ;;
    esac
}

# Boots the guest for one scenario; the guest writes its driver's exit code to
# port 0xf4, and QEMU exits with twice that plus one.
boot() {
    local scenario="$1" log="$work/log-$1.txt" status=0
    need_tool qemu-system-x86_64 qemu-system-x86
    need_tool timeout coreutils
    [ -f "$work/vmlinux" ] && [ -f "$work/initrd.cpio" ] ||
        die "no guest image in $work; run '$0 prepare' first"
    local tsc
    tsc="$(host_tsc_khz)"
    note "booting scenario $scenario (guest TSC ${tsc} kHz)"
    timeout --kill-after=10 "$BOOT_TIMEOUT" qemu-system-x86_64 \
        -accel tcg -cpu max -M microvm -m 512 -smp 1 -nodefaults -no-user-config \
        -display none -serial stdio -nic none \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 -no-reboot \
        -kernel "$work/vmlinux" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 quiet panic=-1 tsc_early_khz=$tsc vtc_scenario=$scenario" \
        </dev/null 2>&1 | tr -d '\r' | tee "$log" || status=${PIPESTATUS[0]}
    case "$status" in
    1)
        grep -qx 'vm-guest: driver exit 0' "$log" ||
            die "scenario $scenario: QEMU ended without the guest's verdict (log: $log)"
        note "scenario $scenario: PASS"
        ;;
    124 | 137) die "scenario $scenario: the guest did not finish within ${BOOT_TIMEOUT}s (log: $log)" ;;
    0) die "scenario $scenario: the guest ended without a verdict (kernel panic or init died; log: $log)" ;;
    *)
        if [ $((status % 2)) -eq 1 ] && [ "$status" -lt 256 ]; then
            die "scenario $scenario: the guest driver failed with exit code $(((status - 1) / 2)) (log: $log)"
        fi
        die "scenario $scenario: QEMU failed with status $status (log: $log)"
        ;;
    esac
}

case "$mode" in
fetch)
    need_tool apt-get apt
    deb="$(fetch_kernel_deb)" || exit 1
    note "kernel package ready: $deb"
    ;;
prepare) prepare ;;
boot)
    [ ${#scenarios[@]} -gt 0 ] || usage
    for s in "${scenarios[@]}"; do boot "$s"; done
    ;;
all)
    prepare
    [ ${#scenarios[@]} -gt 0 ] || read -r -a scenarios <<<"$ALL_SCENARIOS"
    for s in "${scenarios[@]}"; do boot "$s"; done
    ;;
*) usage ;;
esac
