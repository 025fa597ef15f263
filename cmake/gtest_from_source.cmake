# SPDX-License-Identifier: BSD-3-Clause
# GoogleTest for a cross build. Debian's libgtest-dev ships the host's
# libraries and, beside them, the sources (/usr/src/googletest); a cross build
# compiles those with its own compiler (they name their targets GTest::gtest,
# GTest::gmock and so on, as FindGTest does).
set(BRIQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest and GoogleMock sources")
if(NOT EXISTS ${BRIQ_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${BRIQ_GTEST_SOURCE} (install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${BRIQ_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
