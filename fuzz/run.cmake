# Builds the fuzz targets with clang beside the host build, and runs each for
# a fixed number of inputs from a fixed seed as part of the test suite.
find_program(KOLV_CLANGXX clang++)
if(NOT KOLV_CLANGXX)
    message(WARNING "clang++ not found: the fuzz targets are not built")
    return()
endif()
include(ExternalProject)
ExternalProject_Add(kolv_w_fuzz
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz-build
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KOLV_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DBRIQ_FUZZ=ON -DBRIQ_TESTS=OFF -DBRIQ_WINDOWS_DLLS=OFF
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
# Input counts keep each run to seconds: a volume input can walk thousands of
# clusters before the loop bound stops it.
foreach(run fat_locator_fuzz:3000 readers_fuzz:20000)
    string(REPLACE ":" ";" run ${run})
    list(GET run 0 target)
    list(GET run 1 runs)
    add_test(NAME fuzz_${target}
             COMMAND ${CMAKE_BINARY_DIR}/fuzz-build/fuzz/${target} -runs=${runs} -seed=1
                     -max_len=600 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-build/)
    set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
endforeach()
