#!/usr/bin/env bash
# Power cuts under a real Linux kernel. A qemu guest runs Debian's kernel (taken from the
# linux-image-amd64 package with dpkg-deb -x, not installed), a small initramfs with busybox
# and the two programs, and a disk image that bypasses the host's cache (cache=none). The
# guest runs dulvan -k, or dulvan-nightly, on vfat (a Pi's SD card) and on ext4 mounted with
# noauto_da_alloc; the host kills the guest at moments spread over the run and right after it
# ended 0. Between the two boots the vfat disk is checked and repaired as a host's boot does
# (fsck.vfat -a, for a filesystem whose /etc/fstab line has a pass number): FAT keeps no journal,
# so a cut while a folder grows or a file is freed can leave its tables at odds, and the kernel
# turns such a disk read-only at the first error; ext4 replays its journal when mounted. The
# next boot judges what the cut left, runs the program again and judges again.
#
# usage: power_cut.sh BUILD-FOLDER WORK-FOLDER [CUTS-A-RUN]
# POWER_CUT_FILESYSTEMS and POWER_CUT_PROGRAMS narrow the trials ("vfat ext4", "purge nightly");
# POWER_CUT_ACCEL=tcg runs qemu's own emulation even where KVM runs guests.
# Exit status 0 when every judgement held, 1 when one did not, 77 when the host cannot run it
# (set DULVAN_REQUIRE_POWER_CUT=1 to make that a failure).
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
cuts=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "skipped: $*"
    if [ -n "${DULVAN_REQUIRE_POWER_CUT:-}" ]; then exit 1; fi
    exit 77
}
[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86-64 one"
command -v qemu-system-x86_64 >/dev/null || skip "needs qemu-system-x86_64 (Debian package qemu-system-x86)"
for tool in mkfs.vfat:dosfstools fsck.vfat:dosfstools mkfs.ext4:e2fsprogs cpio:cpio dpkg-deb:dpkg; do
    command -v "${tool%%:*}" >/dev/null || skip "needs ${tool%%:*} (Debian package ${tool#*:})"
done
. "$here/../guest/kernel.sh"
find_static_busybox
[ -x "$build/dulvan" ] && [ -x "$build/dulvan-nightly" ] || skip "needs dulvan and dulvan-nightly built"

mkdir -p "$work"
work=$(cd "$work" && pwd)

fetch_kernel "$work"

# The initramfs: busybox, the programs and the libraries they load, the modules in the order
# their dependencies ask, and the sums of the data the judgement looks for.
root=$work/root
rm -rf "$root" && mkdir -p "$root"/{bin,usr/bin,modules,proc,sys,dev,tmp}
cp "$busybox" "$root/bin/busybox"
cp "$here/guest-init" "$root/init"
chmod 755 "$root/init"
for program in dulvan dulvan-nightly; do
    cp "$build/$program" "$root/usr/bin/"
    for library in $(ldd "$build/$program" | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
done
add_modules "$root/modules" kernel/drivers/virtio/virtio_pci.ko kernel/drivers/block/virtio_blk.ko \
    kernel/fs/ext4/ext4.ko kernel/fs/fat/vfat.ko kernel/fs/nls/nls_cp437.ko \
    kernel/fs/nls/nls_ascii.ko kernel/crypto/crc32c_generic.ko

# The installation laid out on each disk: a log of 20,000 records (4 MB), a purge of which
# removes 4 in 10; for the nightly a backup an earlier run left beside the log and the
# earlier night's backup, which tonight compresses. The purge's list of removed records is
# tonight's list, which the night ends with its own line: what the switch kept, and its CRC-32
# (the CRC that gzip's trailer holds).
template=$work/template
rm -rf "$template" && mkdir -p "$template"
"$build/make-sample" "$template/purge/c" >/dev/null
log=$template/purge/c/BBS/BINLOG.PB
for _ in $(seq 11); do cat "$log" "$log" > "$log.twice" && mv "$log.twice" "$log"; done
cp -r "$template/purge" "$template/nightly"
head -c 200000 "$log" > "$template/nightly/c/BBS/BINLOG.BAK"
mkdir -p "$template/nightly/c/BBS/backups"
earlier=$template/nightly/c/BBS/backups/BINLOG-2026-12-24.BAK
tail -c 1400000 "$log" > "$earlier"
echo "Removing 'Old Member'..." > "${earlier%.BAK}.txt"
rm -rf "$work/purged" && cp -r "$template/purge" "$work/purged"
(cd "$work/purged" && PROBOARD='C:\BBS' DOS_DRIVE_C=c "$build/dulvan" -k >"$work/removed.txt" 2>/dev/null)
purged_log=$work/purged/c/BBS/BINLOG.PB
printf 'Kept %d bytes of the log, made of the first %d of its backup, CRC-32 %s\n' \
    "$(stat -c %s "$purged_log")" "$(stat -c %s "$log")" \
    "$(gzip -c < "$purged_log" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' \n')" \
    >> "$work/removed.txt"
sum() { md5sum < "$1" | cut -d' ' -f1; }
cat > "$root/expected" <<EOF
original=$(sum "$log")
purged=$(sum "$work/purged/c/BBS/BINLOG.PB")
by_hand=$(sum "$template/nightly/c/BBS/BINLOG.BAK")
earlier=$(sum "$earlier")
list=$(sum "$work/removed.txt")
EOF
mkdir -p "$root/template" && cp -r "$template"/* "$root/template/"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initrd.cpio"

# One boot: the kernel's command line words after the first argument; what the guest said in
# $work/console. cut: "" (none), "exit" (right after the program ended 0) or seconds after
# it began.
accel=${POWER_CUT_ACCEL:-kvm}
boot() { # boot DISK CUT WORDS...
    local disk=$1 cut=$2
    shift 2
    local fifo=$work/console.fifo
    rm -f "$fifo" && mkfifo "$fifo"
    local drive=()
    if [ -n "$disk" ]; then drive=(-drive "file=$disk,format=raw,if=virtio,cache=none"); fi
    qemu-system-x86_64 -accel "$accel" -m 512 -nodefaults -display none -serial stdio -no-reboot \
        -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 quiet panic=-1 $*" "${drive[@]}" > "$fifo" 2>&1 &
    local qemu=$! began="" line
    : > "$work/console"
    local timer=""
    while IFS= read -r -t "${timeout:-300}" line; do
        line=${line%$'\r'}
        echo "$line" >> "$work/console"
        case $line in
        *RUN-BEGIN*) # the console's first line may start with the firmware's escapes
            began=$EPOCHREALTIME
            if [ -n "$cut" ] && [ "$cut" != exit ]; then
                (sleep "$cut"; kill -KILL "$qemu" 2>/dev/null) &
                timer=$!
            fi
            ;;
        *"EXIT "*)
            ran=$(awk "BEGIN { print $EPOCHREALTIME - $began }")
            if [ "$cut" = exit ]; then kill -KILL "$qemu" 2>/dev/null || true; fi
            ;;
        esac
    done < "$fifo"
    kill -KILL "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    if [ -n "$timer" ]; then wait "$timer" 2>/dev/null || true; fi
}

# Whether KVM runs guests here: on a nested host it may open and still run none. Else qemu's
# own emulation, about ten times slower.
timeout=20 boot "" "" dulvan.step=probe
if [ "$accel" = kvm ] && ! grep -q GUEST-END "$work/console"; then
    echo "KVM ran no guest here: qemu's emulation instead"
    accel=tcg
fi

# A disk for each filesystem, laid out by a boot of its own.
make_disk() { # make_disk FILESYSTEM
    local disk=$work/$1.img
    rm -f "$disk" && truncate -s 64M "$disk"
    if [ "$1" = vfat ]; then mkfs.vfat -F 32 "$disk" >/dev/null; else mkfs.ext4 -q -F "$disk"; fi
    boot "$disk" "" dulvan.step=setup dulvan.fs="$1"
    grep -q "SETUP-DONE" "$work/console" || { cat "$work/console"; echo "the $1 disk was not laid out"; exit 1; }
    mv "$disk" "$work/$1.pristine"
}

failed=0
trials=0
trial() { # trial FILESYSTEM PROGRAM CUT
    local disk=$work/trial.img
    cp "$work/$1.pristine" "$disk"
    boot "$disk" "$3" dulvan.step=run dulvan.fs="$1" dulvan.program="$2"
    local ran_to=$(grep -o '^EXIT [0-9]*' "$work/console" || echo "cut while running")
    local finished=0
    if [ "$3" = exit ]; then
        grep -qx 'EXIT 0' "$work/console" || { cat "$work/console"; echo "$2 on $1 did not end 0"; failed=1; return; }
        finished=1
    fi
    local repaired=""
    if [ "$1" = vfat ]; then
        # 0: nothing to mend, 1: mended; anything else leaves a disk no host would mount.
        local status=0
        fsck.vfat -a -w "$disk" > "$work/fsck" 2>&1 || status=$?
        [ $status -le 1 ] || { cat "$work/fsck"; echo "$2 on $1, cut $3: the boot's check cannot mend the disk"; failed=1; return; }
        # Every cut leaves the dirty bit (and the boot sector's copy of it) set and the count of
        # free clusters, a hint, stale; anything else the check says is a repair.
        awk '/^fsck\.fat |boot sector and its backup|mostly harmless|^  [0-9]+:[0-9a-f]+\/|Not automatically fixing|[Dd]irty bit|: [0-9]+ files, / { next }
             /^Free cluster summary wrong/ { getline; next }
             { print }' "$work/fsck" > "$work/mended"
        if [ -s "$work/mended" ]; then repaired=" the boot's check mended the filesystem:"; fi
    fi
    boot "$disk" "" dulvan.step=check dulvan.fs="$1" dulvan.program="$2" dulvan.finished=$finished
    trials=$((trials + 1))
    local verdicts=$(grep '^VERDICT' "$work/console" || true)
    echo "$2 on $1, cut ${3}${3:+ }($ran_to):$repaired"
    if [ -n "$repaired" ]; then
        sed 's/^/  fsck | /' "$work/mended"
        # A program that ended 0 had flushed all it did: nothing of it is left to mend.
        if [ "$3" = exit ]; then verdicts="$verdicts"$'\n'"VERDICT bad (finished): the disk needed mending"; fi
    fi
    echo "${verdicts:-VERDICT bad: the check said nothing}" | sed 's/^/  /'
    if [ -z "$verdicts" ] || grep -q '^VERDICT bad' <<< "$verdicts"; then
        failed=1
        sed 's/^/  | /' "$work/console"
    fi
}

for filesystem in ${POWER_CUT_FILESYSTEMS:-vfat ext4}; do
    make_disk "$filesystem"
    for program in ${POWER_CUT_PROGRAMS:-purge nightly}; do
        ran=0
        trial "$filesystem" "$program" exit
        # Cuts spread over the run as the uncut one took it, the first one early.
        for i in $(seq "$cuts"); do
            trial "$filesystem" "$program" "$(awk "BEGIN { printf \"%.3f\", $ran * ($i - 0.5) / $cuts }")"
        done
    done
done
echo "$trials power cuts ($accel), $([ $failed = 0 ] && echo "every judgement held" || echo "a judgement failed")"
exit $failed
