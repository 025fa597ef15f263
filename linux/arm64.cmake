# SPDX-License-Identifier: BSD-3-Clause
# Builds the library, the tools, the simulated card and the in-process test
# programs for Linux on arm64 beside the host build, and runs those programs
# under qemu-aarch64 as the suite's arm64 label. The arm64 build has no
# sanitizers: their runtimes do not work under qemu's user-mode emulation.
option(BRIQ_ARM64 "Cross-build for Linux on arm64 and run the in-process tests under qemu" ON)
if(NOT BRIQ_ARM64)
    return()
endif()
find_program(KOLV_AARCH64_CXX aarch64-linux-gnu-g++)
find_program(KOLV_QEMU_AARCH64 qemu-aarch64)
if(NOT KOLV_AARCH64_CXX OR NOT KOLV_QEMU_AARCH64)
    message(WARNING "aarch64-linux-gnu-g++ or qemu-aarch64 not found: no arm64 build")
    return()
endif()
set(KOLV_ARM64_DIR ${CMAKE_BINARY_DIR}/arm64)
set(KOLV_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "The arm64 C and C++ runtimes")
kolv_sibling_build(kolv_w_arm64 ${KOLV_ARM64_DIR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/linux/toolchain-aarch64.cmake
    -DKOLV_AARCH64_SYSROOT=${KOLV_AARCH64_SYSROOT}
    -DCMAKE_BUILD_TYPE=Debug -DBRIQ_TESTS=ON -DBRIQ_WINDOWS_DLLS=OFF
    -DBRIQ_BUSY_TICK=${BRIQ_BUSY_TICK})
if(NOT BRIQ_TESTS)
    return()
endif()

# The in-process test programs and the many-thread run, each run whole under
# the emulator, the larger ones split into shards (program:shards) so that
# they share the processors with the rest of the suite. What needs FUSE
# mounts (the card simulator daemon and the tests against it, the PC/SC
# driver under pcscd) or Wine stays on the host build: Debian has libfuse3
# and libpcsclite for arm64 only as packages of a foreign architecture, and
# the host's pcscd cannot load an arm64 driver.
set(KOLV_ARM64_RUNS tests/kolv_w_tests:4 sim/sim_tests:1 tools/briqctl/briqctl_tests:1
                     tests/threads/threads_stress:1)
foreach(run ${KOLV_ARM64_RUNS})
    string(REPLACE ":" ";" run ${run})
    list(GET run 0 program)
    list(GET run 1 shards)
    get_filename_component(name ${program} NAME)
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
        set(test arm64.${name}.${shard})
        add_test(NAME ${test} COMMAND ${KOLV_QEMU_AARCH64} ${KOLV_ARM64_DIR}/${program})
        # Child processes of a test program start through the emulator too;
        # QEMU_LD_PREFIX tells each emulator where the arm64 runtime lies.
        set_tests_properties(${test} PROPERTIES TIMEOUT 300 LABELS arm64 ENVIRONMENT
            "QEMU_LD_PREFIX=${KOLV_AARCH64_SYSROOT};KOLV_TEST_EMULATOR=${KOLV_QEMU_AARCH64};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
    endforeach()
endforeach()

# The arm64 shared library, too, exports nothing but the BRIQ functions.
add_test(NAME arm64.so_exports_only_briq
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/check_so.sh ${KOLV_ARM64_DIR}/libkolv_w.so)
set_tests_properties(arm64.so_exports_only_briq PROPERTIES LABELS arm64)

# A lock made by the host's program and opened by the arm64 one, and the
# other way round.
add_test(NAME arm64.lock_of_the_other_layout
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/arm64/lock_layout.sh $<TARGET_FILE:kolv_w_tests>
                 ${KOLV_ARM64_DIR}/tests/kolv_w_tests ${KOLV_QEMU_AARCH64})
set_tests_properties(arm64.lock_of_the_other_layout PROPERTIES LABELS arm64 TIMEOUT 60
                     ENVIRONMENT "QEMU_LD_PREFIX=${KOLV_AARCH64_SYSROOT}")
