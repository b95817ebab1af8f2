#!/bin/sh
# /init of the test guest: the kernel's HID modules, the udev daemon with the host's
# rules, then the guest driver on the scenario named on the kernel command line.
# The driver's exit code leaves the guest through QEMU's debug-exit port 0xf4.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp

report() {
    echo "vm-guest: driver exit $1"
    # Writing 0 makes QEMU exit with 1, writing n with 2n+1.
    printf "\\$(printf '%03o' "$1")" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
    # Only reached when the port is missing: end without a verdict.
    echo "vm-guest: cannot write the exit port"
    poweroff -f
}

scenario=""
for arg in $(cat /proc/cmdline); do
    case "$arg" in
    vtc_scenario=*) scenario="${arg#vtc_scenario=}" ;;
    esac
done

for m in hid hid-generic uhid; do
    modprobe "$m" || { echo "vm-guest: cannot load $m"; report 90; }
done
# The virtual camera keeps pace with the host's reports at a real-time priority (see
# virtual_camera.cpp). The kernel's throttling of real-time tasks would stop it for 50 ms
# whenever it has run 0.95 s of a second, which a slow, emulated CPU on a loaded host
# counts up to: the host's reports then overflow uhid's queue and are lost.
echo -1 >/proc/sys/kernel/sched_rt_runtime_us || { echo "vm-guest: cannot lift real-time throttling"; report 93; }
/lib/systemd/systemd-udevd --daemon || { echo "vm-guest: udevd did not start"; report 91; }
udevadm control --ping || { echo "vm-guest: udevd does not answer"; report 92; }

echo "vm-guest: scenario $scenario"
/vm/guest_driver --scenario "$scenario" --camera /vm/virtual_camera --packages /vm/packages
rc=$?
[ "$rc" -le 100 ] || rc=100
# uhid has no flow control and drops what overflows its queue: a test bed that lost
# host reports proves nothing, whatever the driver found.
if dmesg | grep -q 'Output queue is full'; then
    echo "vm-guest: the kernel dropped host reports on the way to the virtual camera"
    [ "$rc" -ne 0 ] || rc=95
fi

echo "vm-guest: kernel HID and real-time throttling messages:"
dmesg | grep -i -E 'hid|uhid|throttl' | sed 's/^/vm-guest:   /'
report "$rc"
