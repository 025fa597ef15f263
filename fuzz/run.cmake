# SPDX-License-Identifier: BSD-3-Clause
# Builds the fuzz targets with clang beside the host build. The suite replays
# each target's committed corpus (fuzz/corpus/TARGET, findings included) and
# adds a short fresh run from a fixed seed; long campaigns are
# scripts/fuzz.sh.
find_program(KOLV_CLANGXX clang++)
find_program(KOLV_CLANG clang)
if(NOT KOLV_CLANGXX OR NOT KOLV_CLANG)
    message(WARNING "clang not found: the fuzz targets are not built")
    return()
endif()
kolv_sibling_build(kolv_w_fuzz ${CMAKE_BINARY_DIR}/fuzz-build
    -DCMAKE_CXX_COMPILER=${KOLV_CLANGXX} -DCMAKE_C_COMPILER=${KOLV_CLANG}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIQ_FUZZ=ON -DBRIQ_TESTS=OFF -DBRIQ_WINDOWS_DLLS=OFF)
# target:fresh inputs:longest input. The fresh inputs keep each run to a few
# seconds on one core; the FAT locator is the slow one (a volume input can
# walk thousands of clusters).
set(KOLV_FUZZ_RUNS fat_locator_fuzz:5000:600 readers_fuzz:100000:800 hex_fuzz:200000:20000
                   plan_fuzz:100000:4096 device_name_fuzz:100000:300
                   pcsc_fuzz:40000:8800)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(KOLV_FUZZ_PCSC QUIET libpcsclite)
endif()
foreach(run ${KOLV_FUZZ_RUNS})
    string(REPLACE ":" ";" run ${run})
    list(GET run 0 target)
    list(GET run 1 runs)
    list(GET run 2 max_len)
    if(target STREQUAL "pcsc_fuzz" AND NOT KOLV_FUZZ_PCSC_FOUND)
        continue()  # built only with the IFD handler headers
    endif()
    # New inputs go to a scratch directory, never into the source tree.
    set(scratch ${CMAKE_BINARY_DIR}/fuzz-build/corpus/${target})
    add_test(NAME fuzz_${target}
             COMMAND sh -c "rm -rf \"$2\" && mkdir -p \"$2\" && exec \"$1\" -runs=$3 -seed=1 -max_len=$4 -timeout=10 -artifact_prefix=\"$5\" \"$2\" \"$6\""
                     fuzz ${CMAKE_BINARY_DIR}/fuzz-build/fuzz/${target} ${scratch} ${runs}
                     ${max_len} ${CMAKE_BINARY_DIR}/fuzz-build/${target}-
                     ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
    set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
endforeach()
