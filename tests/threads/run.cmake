# SPDX-License-Identifier: BSD-3-Clause
# Builds the library and the many-thread program with ThreadSanitizer beside
# the host build (sanitizers that cannot share one build), and runs it as part
# of the test suite.
kolv_sibling_build(kolv_w_tsan ${CMAKE_BINARY_DIR}/tsan-build
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIQ_TSAN=ON -DBRIQ_TESTS=OFF -DBRIQ_WINDOWS_DLLS=OFF)
add_test(NAME threads_tsan COMMAND ${CMAKE_BINARY_DIR}/tsan-build/tests/threads/threads_stress)
set_tests_properties(threads_tsan PROPERTIES TIMEOUT 300 LABELS tsan
                     ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 exitcode=66 second_deadlock_stack=1")
