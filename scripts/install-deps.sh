#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the Debian packages of the named sets, if any is missing:
#   main  what the main job needs: the library, briqctl and briq-cardsim
#         (FUSE) built and run against simulated cards;
#   test  the rest of the suite: the PC/SC driver and pcscd, the API
#         reference, the Windows DLLs under Wine, clang (fuzzing, braces
#         check), the arm64 cross build under qemu, the simulator's card back
#         ends and the packaging checks.
# Without a set, both.
set -euo pipefail
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(main test)
packages=()
need_i386=0
for set in "${sets[@]}"; do
    case $set in
    main)
        packages+=(cmake make g++ pkg-config fuse3 libfuse3-dev)
        ;;
    test)
        packages+=(
            googletest libgtest-dev libgmock-dev libbenchmark-dev
            g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
            dosfstools mtools fdisk
            clang clang-tidy libclang-rt-14-dev wine64 libpcsclite-dev pcscd pcsc-tools opensc
            python3-pyscard llvm lintian python3 doxygen man-db
            g++-aarch64-linux-gnu qemu-user
        )
        # The simulator's card back ends (libcacard's CAC card, its NSS
        # database, the PC/SC relay) and the middleware their tests drive.
        packages+=(libcacard-dev libnss3-dev libnss3-tools opensc-pkcs11 openssl softhsm2)
        # 32-bit Wine runs the i686 DLL; it needs the i386 architecture.
        packages+=(wine wine32:i386)
        need_i386=1
        ;;
    *)
        echo "install-deps.sh: unknown set '$set' (main, test)" >&2
        exit 2
        ;;
    esac
done
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
added_i386=0
if [ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
    added_i386=1
fi
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $added_i386 -eq 1 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo_cmd apt-get update -qq
    $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
