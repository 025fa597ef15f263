# SPDX-License-Identifier: BSD-3-Clause
# The API reference (target docs, part of the default build where doxygen is
# found): doxygen turns include/briq.h, include/briq_linux.h and docs/overview.md
# into HTML and section-3 manual pages, with every warning an error. The pages
# are compressed as Debian ships them; packaging/install.cmake installs them and
# windows/sdk.cmake puts the HTML into the Windows SDK folder. Without doxygen
# the build goes on without them (KOLV_DOCS_BUILT off), unless they are
# required, as the suite requires them.
option(BRIQ_DOCS_REQUIRED "Fail to configure when doxygen is missing, instead of skipping the API reference" OFF)
set(KOLV_DOCS_OUT ${CMAKE_BINARY_DIR}/docs)
set(KOLV_DOCS_BUILT OFF)
find_program(KOLV_DOXYGEN doxygen)
if(NOT KOLV_DOXYGEN)
    if(BRIQ_DOCS_REQUIRED)
        message(FATAL_ERROR "doxygen not found (scripts/install-deps.sh test installs it)")
    endif()
    message(WARNING "doxygen not found: the API reference (HTML and man pages) is skipped")
    return()
endif()
set(KOLV_DOCS_BUILT ON)
set(KOLV_DOCS_STAMP ${KOLV_DOCS_OUT}/generated.stamp)
# docs/generate.sh runs doxygen and docs/manpages.py, which gives the export
# pages their SYNOPSIS and SEE ALSO, and dates every page reproducibly.
find_program(KOLV_DOCS_PYTHON3 python3 REQUIRED)
file(GLOB KOLV_DOCS_EXAMPLES ${CMAKE_SOURCE_DIR}/examples/*.c)
set(KOLV_DOCS_INPUTS ${CMAKE_SOURCE_DIR}/docs/Doxyfile ${CMAKE_SOURCE_DIR}/docs/overview.md
                     ${CMAKE_SOURCE_DIR}/docs/examples.dox ${CMAKE_SOURCE_DIR}/docs/generate.sh
                     ${CMAKE_SOURCE_DIR}/docs/manpages.py ${CMAKE_SOURCE_DIR}/include/briq.h
                     ${CMAKE_SOURCE_DIR}/include/briq_linux.h ${KOLV_DOCS_EXAMPLES})
set(KOLV_DOCS_GENERATE sh ${CMAKE_SOURCE_DIR}/docs/generate.sh ${CMAKE_SOURCE_DIR})
set(KOLV_DOCS_TOOLS ${PROJECT_VERSION} ${KOLV_DOXYGEN} ${KOLV_DOCS_PYTHON3})
add_custom_command(OUTPUT ${KOLV_DOCS_STAMP}
    COMMAND ${KOLV_DOCS_GENERATE} ${KOLV_DOCS_OUT} ${KOLV_DOCS_TOOLS}
    COMMAND ${CMAKE_COMMAND} -E touch ${KOLV_DOCS_STAMP}
    DEPENDS ${KOLV_DOCS_INPUTS}
    COMMENT "API reference (doxygen)" VERBATIM)
add_custom_target(docs ALL DEPENDS ${KOLV_DOCS_STAMP})

if(BRIQ_TESTS)
    add_test(NAME docs.reference
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/check_reference.sh ${CMAKE_SOURCE_DIR}
                     ${CMAKE_BINARY_DIR}/docs-test ${KOLV_DOCS_TOOLS})
    set_tests_properties(docs.reference PROPERTIES LABELS docs TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
