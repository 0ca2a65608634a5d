#!/bin/sh
# Installs with apt-get what building kavrel and running its tests need, on Debian 12 or
# Ubuntu: run it as root, or as a user who may use sudo. Package names given as arguments are
# installed with them (CI adds its own tools so).
set -eu

# cmake, make and g++ build the tool and the tests; libgtest-dev is GoogleTest; groff-base
# renders the manual pages, which the tests check; mount holds losetup, which attaches the loop
# device the block device test scans. kavrel-recover decodes with libjpeg-turbo
# (libjpeg62-turbo-dev), writes its report with libxml2 (libxml2-dev; the tests read it back with
# it too, and validate it with xmllint from libxml2-utils) and hashes with OpenSSL's libcrypto
# (libssl-dev); python3 runs bench/make_inputs.py, which makes a test's disk image, and
# bench/make_cards.py, which makes the camera cards of the tests that rebuild photos stored in
# pieces: with mtools (FAT, written without mounting), exfatprogs (exFAT) and jpegtran from
# libjpeg-turbo-progs (the photos, lossless crops of the test photos); dosfstools' mkfs.vfat
# formats the cards that mtools' mformat then formats anew with another layout.
# kavrel-cluster runs on Dask distributed (python3-distributed), and so do its tests. The tests
# of the evidence's safety make an ext4 file system to mount (e2fsprogs). CPack makes the Debian
# packages with dpkg-shlibdeps (dpkg-dev), which needs file. The test of a read error makes a
# device whose reads fail with dmsetup (dmsetup), as root where the kernel has device-mapper.
# The tests of the NTFS record reader make their volumes with mkntfs and write them with ntfscp
# and the ntfs-3g driver (ntfs-3g); those of the ext4 reader use mke2fs and debugfs (e2fsprogs).
# The test of the gallery page loads it in a headless browser, chromium (as root it runs with
# --no-sandbox), and reads the page as rendered.
set -- cmake make g++ libgtest-dev groff-base mount libjpeg62-turbo-dev libxml2-dev \
  libxml2-utils libssl-dev python3 mtools dosfstools exfatprogs libjpeg-turbo-progs \
  python3-distributed e2fsprogs dpkg-dev file dmsetup ntfs-3g chromium "$@"

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1; then
  as_root=sudo
else
  echo "$0: run this as root, or install sudo first" >&2
  exit 1
fi

$as_root apt-get update
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
