#!/usr/bin/env bash
# The nightly job under a real systemd, with the units the Debian package installs: a Debian
# guest (debootstrap, minbase, with systemd) booted by qemu with Debian's kernel, the packages
# installed in it, a sample BBS that the user bbs owns, /etc/dulvan/nightly.conf and the drop-in
# the README shows. The guest starts the hardened service, as the timer would, and says what the
# journal got; a sandboxing setting that breaks the night shows as a failed unit or a missing
# summary line.
#
# usage: systemd_guest.sh BUILD-FOLDER PACKAGES-FOLDER WORK-FOLDER
# Needs root (debootstrap, chroot). Exit status 0 when the night ran and said so, 1 when it did
# not, 77 when the host cannot run it (DULVAN_REQUIRE_SYSTEMD_GUEST=1 makes that a failure).
set -euo pipefail
build=$(cd "$1" && pwd)
packages=$(cd "$2" && pwd)
work=$3
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "skipped: $*"
    if [ -n "${DULVAN_REQUIRE_SYSTEMD_GUEST:-}" ]; then exit 1; fi
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, for debootstrap and chroot"
[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86-64 one"
for tool in qemu-system-x86_64:qemu-system-x86 debootstrap:debootstrap mkfs.ext4:e2fsprogs \
    cpio:cpio; do
    command -v "${tool%%:*}" >/dev/null || skip "needs ${tool%%:*} (Debian package ${tool#*:})"
done
. "$here/../guest/kernel.sh"
find_static_busybox
ls "$packages"/dulvan_*.deb >/dev/null 2>&1 || skip "needs the dulvan package built in $packages"
mkdir -p "$work"
work=$(cd "$work" && pwd)

fetch_kernel "$work"

# The guest's system, made once.
base=$work/base
if [ ! -x "$base/lib/systemd/systemd" ]; then
    rm -rf "$base"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,zlib1g bookworm "$base" \
        http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
        skip "debootstrap could not make a Debian system (see $work/debootstrap.log)"
fi
root=$work/root
rm -rf "$root" && cp -a "$base" "$root"

# The packages, the BBS's user and sample, the settings and the drop-in, as the README says.
cp "$packages"/dulvan_*.deb "$root/tmp/"
chroot "$root" sh -c 'dpkg -i /tmp/dulvan_*.deb && rm /tmp/dulvan_*.deb' >/dev/null
chroot "$root" useradd --system --create-home --home-dir /home/bbs bbs
mkdir -p "$root/srv/dosbox"
"$build/make-sample" "$root/srv/dosbox/c" >/dev/null
chroot "$root" chown -R bbs:bbs /srv/dosbox
mkdir -p "$root/etc/dulvan"
sed -e 's|^NIGHTLY_KEEP=.*|NIGHTLY_KEEP=3|' "$root/usr/share/doc/dulvan/examples/nightly.conf" \
    > "$root/etc/dulvan/nightly.conf"
mkdir -p "$root/etc/systemd/system/dulvan-nightly.service.d"
printf '[Unit]\nRequiresMountsFor=/srv/dosbox/c\n[Service]\nUser=bbs\nGroup=bbs\nReadWritePaths=/srv/dosbox/c\n' \
    > "$root/etc/systemd/system/dulvan-nightly.service.d/bbs.conf"
cp "$here/dulvan-guest-check.service" "$root/etc/systemd/system/"
ln -sf /etc/systemd/system/dulvan-guest-check.service \
    "$root/etc/systemd/system/multi-user.target.wants/dulvan-guest-check.service"
# No login is needed: the check powers the guest off.
ln -sf /dev/null "$root/etc/systemd/system/getty@.service"
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@.service"

disk=$work/disk.img
rm -f "$disk" && truncate -s 1536M "$disk"
mkfs.ext4 -q -F -d "$root" "$disk"

# An initramfs that loads the disk's modules and hands over to systemd on it.
initrd=$work/initrd
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,modules,proc,sys,dev,newroot}
cp "$busybox" "$initrd/bin/busybox"
add_modules "$initrd/modules" kernel/drivers/virtio/virtio_pci.ko kernel/drivers/block/virtio_blk.ko \
    kernel/fs/ext4/ext4.ko kernel/crypto/crc32c_generic.ko
cat > "$initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r module; do insmod "/modules/$module" 2>/dev/null; done < /modules/order
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 0.2; done
mount -t ext4 /dev/vda /newroot || { echo "GUEST-RESULT no root"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /lib/systemd/systemd
EOF
chmod 755 "$initrd/init"
(cd "$initrd" && find . | cpio -o -H newc --quiet) > "$work/initrd.cpio"

accel=kvm
boot() {
    timeout "$1" qemu-system-x86_64 -accel "$accel" -m 1024 -nodefaults -display none \
        -serial stdio -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 panic=-1 systemd.show_status=false $2" \
        -drive "file=$disk,format=raw,if=virtio,cache=unsafe" > "$work/console" 2>&1 || true
}
boot 30 "quiet"
if ! grep -q GUEST-RESULT "$work/console"; then
    echo "KVM ran no guest here (or too slowly): qemu's emulation instead"
    accel=tcg
    rm -f "$disk" && truncate -s 1536M "$disk" && mkfs.ext4 -q -F -d "$root" "$disk"
    boot 900 "quiet"
fi
grep -a 'GUEST-' "$work/console" | tr -d '\r'
if grep -aq 'GUEST-RESULT Result=success' "$work/console" &&
    grep -aqE 'GUEST-JOURNAL .*: purge status 0, 4 records removed, backup BINLOG-[0-9-]+\.BAK;' \
        "$work/console"; then
    echo "the hardened nightly ran under systemd ($accel)"
    exit 0
fi
tr -d '\r' < "$work/console" | tail -n 60
echo "the nightly did not run well under systemd"
exit 1
