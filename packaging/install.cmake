# SPDX-License-Identifier: BSD-3-Clause
# Install rules and the Debian packages. Components follow the way Debian
# splits a library: runtime (the shared library), dev (header, linker name,
# pkg-config file, CMake package, the API manual pages), tools (briqctl, briq-cardsim, their man
# pages) and pcsc (the reader driver with its reader.conf.d file).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing and packaging take the tree as built: the default build includes
# the Windows and fuzz sub-builds, which rebuild every time, and must not run
# again under a cpack started while the suite uses them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KOLV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolv_w)
# The packages' maintainer and the changelog's signer: the project team, not a
# person (packaging/copyright's Upstream-Contact says the same).
set(KOLV_MAINTAINER "The KOLV_W developers <developers@kolv-w.example>")

# Where pcscd looks for drivers and reader configurations, used by installs
# into /usr and /usr/local (see install_paths.cmake.in).
set(BRIQ_PCSC_DRIVER_DIR "" CACHE PATH
    "Folder of the installed PC/SC driver (empty: pcscd's usbdropdir/serial in /usr and /usr/local, else PREFIX/lib/pcsc/drivers/serial)")
set(BRIQ_PCSC_CONF_DIR "" CACHE PATH
    "Folder of the installed reader configuration (empty: pcscd's serialconfdir in /usr and /usr/local, else PREFIX/etc/reader.conf.d)")
set(KOLV_PCSC_USBDROPDIR "")
set(KOLV_PCSC_SERIALCONFDIR "")
find_package(PkgConfig QUIET)
if(TARGET ifd-kolvw AND PKG_CONFIG_FOUND)
    pkg_get_variable(KOLV_PCSC_USBDROPDIR libpcsclite usbdropdir)
    pkg_get_variable(KOLV_PCSC_SERIALCONFDIR libpcsclite serialconfdir)
endif()
set(KOLV_INSTALL_PATHS ${CMAKE_BINARY_DIR}/packaging/install_paths.cmake)
configure_file(${CMAKE_SOURCE_DIR}/packaging/install_paths.cmake.in ${KOLV_INSTALL_PATHS} @ONLY)

# briqctl finds the library from its own folder, in any prefix (briq-cardsim
# does not link it).
file(RELATIVE_PATH KOLV_TOOLS_RUNPATH /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(briqctl PROPERTIES INSTALL_RPATH "\$ORIGIN/${KOLV_TOOLS_RUNPATH}")

install(TARGETS kolv_w EXPORT kolv_w-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/briq.h ${CMAKE_SOURCE_DIR}/include/briq_linux.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The API reference's manual pages: kolv_w(3) and one page per export.
if(KOLV_DOCS_BUILT)
    install(DIRECTORY ${KOLV_DOCS_OUT}/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
            COMPONENT dev FILES_MATCHING PATTERN "*.3.gz")
endif()
install(EXPORT kolv_w-targets NAMESPACE kolv_w:: DESTINATION ${KOLV_CMAKE_DIR} COMPONENT dev)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/kolv_w-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kolv_w-config.cmake
              ${CMAKE_BINARY_DIR}/packaging/kolv_w-config-version.cmake
        DESTINATION ${KOLV_CMAKE_DIR} COMPONENT dev)

# Files that name absolute install paths are written at install time, from the
# places of that install (install_paths.cmake.in: @KOLV_PREFIX@,
# @KOLV_PCSC_DRIVER_DIR@ and the rest in the templates); a destination may be
# {pcscconfdir}, the folder of the reader configuration.
function(kolv_install_configured template name destination component)
    install(CODE "
        include(\"${KOLV_INSTALL_PATHS}\")
        string(REPLACE {pcscconfdir} \"\${KOLV_PCSC_CONF_DIR}\" KOLV_DESTINATION
               \"${destination}\")
        if(NOT IS_ABSOLUTE \"\${KOLV_DESTINATION}\")
            set(KOLV_DESTINATION \"\${KOLV_PREFIX}/\${KOLV_DESTINATION}\")
        endif()
        # One scratch folder per target, as installs may run side by side.
        string(MD5 KOLV_STAGE \"\$ENV{DESTDIR}\${KOLV_DESTINATION}\")
        set(KOLV_STAGE \"${CMAKE_BINARY_DIR}/packaging/staged/\${KOLV_STAGE}\")
        configure_file(\"${template}\" \"\${KOLV_STAGE}/${name}\" @ONLY)
        file(INSTALL DESTINATION \"\${KOLV_DESTINATION}\" TYPE FILE
             FILES \"\${KOLV_STAGE}/${name}\")"
            COMPONENT ${component})
endfunction()
kolv_install_configured(${CMAKE_SOURCE_DIR}/packaging/kolv_w.pc.in kolv_w.pc
                        ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)

# Man pages (roff, with the project version filled in) and the packages'
# changelog, compressed as Debian ships them.
set(KOLV_COMPRESSED)
function(kolv_compress template)
    get_filename_component(name ${template} NAME_WE)
    get_filename_component(ext ${template} LAST_EXT)
    if(NOT ext STREQUAL ".in")
        set(name ${name}${ext})
    endif()
    set(plain ${CMAKE_BINARY_DIR}/packaging/docs/${name})
    configure_file(${template} ${plain} @ONLY)
    add_custom_command(OUTPUT ${plain}.gz
        COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${plain} ${plain}.gz
        DEPENDS ${plain} VERBATIM)
    set(KOLV_COMPRESSED ${KOLV_COMPRESSED} ${plain}.gz PARENT_SCOPE)
endfunction()
kolv_compress(${CMAKE_SOURCE_DIR}/tools/briqctl/briqctl.1)
kolv_compress(${CMAKE_SOURCE_DIR}/tools/cardsim/briq-cardsim.1)
kolv_compress(${CMAKE_SOURCE_DIR}/packaging/changelog.in)
add_custom_target(compressed_docs ALL DEPENDS ${KOLV_COMPRESSED})
set(KOLV_DOCS ${CMAKE_BINARY_DIR}/packaging/docs)

install(TARGETS briqctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${KOLV_DOCS}/briqctl.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
if(TARGET briq-cardsim)
    install(TARGETS briq-cardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(FILES ${KOLV_DOCS}/briq-cardsim.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

set(KOLV_COMPONENTS runtime dev tools)
# The HTML reference, in a package of its own as Debian keeps a library's.
if(KOLV_DOCS_BUILT)
    install(DIRECTORY ${KOLV_DOCS_OUT}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkolv-w-doc/html
            COMPONENT doc)
    # Doxygen's pages need its own script bundle, which no Debian package has.
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/doc/lintian-overrides
         "libkolv-w-doc: embedded-javascript-library *\n")
    install(FILES ${CMAKE_BINARY_DIR}/packaging/doc/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME libkolv-w-doc COMPONENT doc)
    list(APPEND KOLV_COMPONENTS doc)
endif()
if(TARGET ifd-kolvw)
    # Its folder is known only when the install runs, so the driver is copied
    # by hand: its run path is set then, into room reserved at link time, and
    # it is stripped as install(TARGETS) would. CMake pads the build tree's run
    # path to the length of INSTALL_RPATH only for a target with an install
    # rule, hence the rule that no install runs (a component of its own,
    # outside a full install and the packages).
    string(REPEAT "../" 40 KOLV_RUNPATH_ROOM)
    set_target_properties(ifd-kolvw PROPERTIES INSTALL_RPATH "\$ORIGIN/${KOLV_RUNPATH_ROOM}")
    install(TARGETS ifd-kolvw LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kolv_w-unused
            COMPONENT runpath-room EXCLUDE_FROM_ALL)
    install(CODE "
        include(\"${KOLV_INSTALL_PATHS}\")
        file(INSTALL DESTINATION \"\${KOLV_PCSC_DRIVER_DIR}\" TYPE SHARED_LIBRARY
             FILES \"$<TARGET_FILE:ifd-kolvw>\")
        set(KOLV_DRIVER \"\$ENV{DESTDIR}\${KOLV_PCSC_DRIVER_DIR}/$<TARGET_FILE_NAME:ifd-kolvw>\")
        file(RPATH_SET FILE \"\${KOLV_DRIVER}\" NEW_RPATH \"\$ORIGIN/\${KOLV_PCSC_RUNPATH}\")
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${KOLV_DRIVER}\" COMMAND_ERROR_IS_FATAL ANY)
        endif()"
        COMPONENT pcsc)
    kolv_install_configured(${CMAKE_SOURCE_DIR}/packaging/reader.conf.in kolv_w {pcscconfdir} pcsc)
    list(APPEND KOLV_COMPONENTS pcsc)
endif()

# Each package's copyright and changelog, where Debian looks for them.
include(${CMAKE_SOURCE_DIR}/packaging/deb.cmake)
foreach(component IN LISTS KOLV_COMPONENTS)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${KOLV_DOCS}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${component})
endforeach()

# The example programs of the reference, with the CMakeLists.txt that builds
# them against the installed library, where Debian keeps a -dev package's
# examples.
file(GLOB KOLV_EXAMPLE_SOURCES ${CMAKE_SOURCE_DIR}/examples/*.c)
install(FILES ${KOLV_EXAMPLE_SOURCES} ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME}/examples
        COMPONENT dev)

# What a user gets: a staged install with consumers built against it, pcscd
# with the installed reader configuration, and the Debian packages.
if(BRIQ_TESTS)
    set(KOLV_WITH_CARDS ${CMAKE_SOURCE_DIR}/pcsc/tests/with_cards.sh)
    set(KOLV_STAGE ${CMAKE_BINARY_DIR}/install-test)
    set(KOLV_CONSUMER_FLAGS "")
    if(BRIQ_SANITIZE)
        set(KOLV_CONSUMER_FLAGS "-fsanitize=address,undefined")
    endif()
    add_test(NAME install.staged
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/staged_install.sh ${CMAKE_COMMAND}
                     ${CMAKE_BINARY_DIR} ${KOLV_STAGE} ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION}
                     ${KOLV_WITH_CARDS} "${KOLV_CONSUMER_FLAGS}")
    set_tests_properties(install.staged PROPERTIES FIXTURES_SETUP kolv_w_stage)
    add_test(NAME install.deb
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/deb_packages.sh ${CMAKE_CPACK_COMMAND}
                     ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/deb-test ${PROJECT_VERSION}
                     ${CMAKE_INSTALL_LIBDIR} ${CMAKE_SOURCE_DIR} ${KOLV_WITH_CARDS}
                     "${KOLV_CONSUMER_FLAGS}")
    # Both install from this tree.
    set_tests_properties(install.staged install.deb PROPERTIES RESOURCE_LOCK kolv_w_install)
    set(KOLV_INSTALL_TESTS install.staged install.deb)
    add_test(NAME install.examples
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/examples.sh ${CMAKE_COMMAND}
                     ${KOLV_STAGE} ${CMAKE_INSTALL_LIBDIR} ${KOLV_WITH_CARDS}
                     "${KOLV_CONSUMER_FLAGS}")
    set_tests_properties(install.examples PROPERTIES FIXTURES_REQUIRED kolv_w_stage)
    list(APPEND KOLV_INSTALL_TESTS install.examples)
    # The README's quick start, run as written against the staged install.
    add_test(NAME readme.quickstart
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/readme/quickstart.sh ${CMAKE_SOURCE_DIR}/README.md
                     ${KOLV_STAGE} ${CMAKE_INSTALL_LIBDIR} "${KOLV_CONSUMER_FLAGS}")
    set_tests_properties(readme.quickstart PROPERTIES FIXTURES_REQUIRED kolv_w_stage)
    list(APPEND KOLV_INSTALL_TESTS readme.quickstart)
    if(TARGET ifd-kolvw)
        add_test(NAME install.pcscd
                 COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/pcscd_installed.sh ${KOLV_STAGE}
                         ${KOLV_WITH_CARDS}
                         ${CMAKE_SOURCE_DIR}/pcsc/tests/pcscd_clients.sh "${KOLV_CONSUMER_FLAGS}")
        set_tests_properties(install.pcscd PROPERTIES FIXTURES_REQUIRED kolv_w_stage)
        list(APPEND KOLV_INSTALL_TESTS install.pcscd)
    endif()
    set_tests_properties(${KOLV_INSTALL_TESTS} PROPERTIES LABELS install SKIP_RETURN_CODE 77
                                                          TIMEOUT 300)
    add_test(NAME release.facts
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/release_facts.sh ${CMAKE_SOURCE_DIR}
                     ${PROJECT_VERSION})
    set_tests_properties(release.facts PROPERTIES LABELS install)
endif()
