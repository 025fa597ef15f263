# SPDX-License-Identifier: BSD-3-Clause
# A second build of this source tree beside the host build, with other
# compilers or options (sanitizers that cannot share one build, clang's
# fuzzer, the Windows cross compilers). It is rebuilt whenever the host build
# is, so its outputs never go stale; nothing is installed from it.
include(ExternalProject)
function(kolv_sibling_build name binary_dir)
    ExternalProject_Add(${name}
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${binary_dir}
        CMAKE_ARGS ${ARGN}
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
endfunction()
