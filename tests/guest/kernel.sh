# What the tests that boot a qemu guest share, sourced by them after they define skip():
# Debian's kernel taken from its package, a static busybox, and the modules a guest loads
# in the order their dependencies ask.

# Fails the test's set-up with skip unless a static busybox is on PATH; its path in busybox.
find_static_busybox() {
    busybox=$(command -v busybox || true)
    if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
        skip "needs a static busybox (Debian package busybox-static)"
    fi
}

# Debian's kernel and its modules, unpacked once into FOLDER from the linux-image-amd64
# package (dpkg-deb -x, not installed); sets vmlinuz, version and modules.
fetch_kernel() { # fetch_kernel FOLDER
    local folder=$1 image
    if ! ls "$folder"/kernel/boot/vmlinuz-* >/dev/null 2>&1; then
        rm -rf "$folder/kernel" "$folder/debs" && mkdir -p "$folder/debs"
        image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
        [ -n "$image" ] || skip "the package lists name no linux-image-amd64 (apt-get update first)"
        (cd "$folder/debs" && apt-get download "$image" >/dev/null 2>&1) ||
            skip "the kernel package $image cannot be downloaded"
        dpkg-deb -x "$folder"/debs/"$image"_*.deb "$folder/kernel"
    fi
    vmlinuz=$(ls "$folder"/kernel/boot/vmlinuz-* | head -n 1)
    version=${vmlinuz##*/vmlinuz-}
    modules=$folder/kernel/lib/modules/$version
    "$busybox" depmod -b "$folder/kernel" "$version"
}

# Copies the modules named (paths under the modules folder) and those they need into
# DESTINATION, with DESTINATION/order listing them as they are to be loaded.
add_modules() { # add_modules DESTINATION MODULE...
    local destination=$1 module file needs
    shift
    mkdir -p "$destination"
    : > "$destination/order"
    for module in "$@"; do
        # Each module after those it needs, as modules.dep lists them (the last one first).
        needs=$(awk -v m="$module:" '$1 == m {for (i = NF; i > 1; i--) print $i}' "$modules/modules.dep")
        for file in $needs $module; do
            grep -qx "${file##*/}" "$destination/order" && continue
            cp "$modules/$file" "$destination/"
            echo "${file##*/}" >> "$destination/order"
        done
    done
}
