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
set(KOLV_DOCS_INPUTS ${CMAKE_SOURCE_DIR}/docs/Doxyfile ${CMAKE_SOURCE_DIR}/docs/overview.md
                     ${CMAKE_SOURCE_DIR}/include/briq.h ${CMAKE_SOURCE_DIR}/include/briq_linux.h)
add_custom_command(OUTPUT ${KOLV_DOCS_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KOLV_DOCS_OUT}/html ${KOLV_DOCS_OUT}/man
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOLV_DOCS_OUT}
    COMMAND ${CMAKE_COMMAND} -E env KOLV_DOCS_OUT=${KOLV_DOCS_OUT} KOLV_VERSION=${PROJECT_VERSION}
            ${KOLV_DOXYGEN} docs/Doxyfile
    COMMAND sh -c "for page in \"$0\"/man/man3/*.3; do gzip -9n -c \"$page\" > \"$page.gz\"; done"
            ${KOLV_DOCS_OUT}
    COMMAND ${CMAKE_COMMAND} -E touch ${KOLV_DOCS_STAMP}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${KOLV_DOCS_INPUTS}
    COMMENT "API reference (doxygen)" VERBATIM)
add_custom_target(docs ALL DEPENDS ${KOLV_DOCS_STAMP})
