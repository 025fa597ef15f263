# Install rules and the Debian packages. Components follow the way Debian
# splits a library: runtime (the shared library), dev (header, linker name,
# pkg-config file, CMake package, the API manual pages), tools (briqctl, briq-cardsim, their man
# pages) and pcsc (the reader driver with its commented reader.conf.d block).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing and packaging take the tree as built: the default build includes
# the Windows and fuzz sub-builds, which rebuild every time, and must not run
# again under a cpack started while the suite uses them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KOLV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolv_w)
# pcscd loads non-USB reader drivers from wherever reader.conf points; this is
# the folder its own serial drivers use.
set(KOLV_PCSC_DRIVER_DIR lib/pcsc/drivers/serial)

install(TARGETS kolv_w EXPORT kolv_w-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/briq.h ${CMAKE_SOURCE_DIR}/include/briq_linux.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The API reference's manual pages: kolv_w(3) and one page per export.
install(DIRECTORY ${KOLV_DOCS_OUT}/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT dev FILES_MATCHING PATTERN "*.3.gz")
install(EXPORT kolv_w-targets NAMESPACE kolv_w:: DESTINATION ${KOLV_CMAKE_DIR} COMPONENT dev)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/kolv_w-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kolv_w-config.cmake
              ${CMAKE_BINARY_DIR}/packaging/kolv_w-config-version.cmake
        DESTINATION ${KOLV_CMAKE_DIR} COMPONENT dev)

# Files that name absolute install paths are written at install time, from the
# prefix of that install: CPack installs under its own prefix (/usr), not the
# one the tree was configured with. In the templates, @KOLV_PREFIX@ and
# @KOLV_SYSCONFDIR@ (/etc for /usr, else PREFIX/etc) are those of the install;
# a destination may start with {sysconfdir}.
function(kolv_install_configured template name destination component)
    install(CODE "
        set(KOLV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        if(KOLV_PREFIX STREQUAL \"/usr\")
            set(KOLV_SYSCONFDIR /etc)
        else()
            set(KOLV_SYSCONFDIR \"\${KOLV_PREFIX}/etc\")
        endif()
        set(KOLV_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(KOLV_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
        set(KOLV_PCSC_DRIVER_DIR \"${KOLV_PCSC_DRIVER_DIR}\")
        set(KOLV_VERSION \"${PROJECT_VERSION}\")
        string(REPLACE {sysconfdir} \"\${KOLV_SYSCONFDIR}\" KOLV_DESTINATION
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
if(TARGET ifd-kolvw)
    install(TARGETS ifd-kolvw LIBRARY DESTINATION ${KOLV_PCSC_DRIVER_DIR} COMPONENT pcsc)
    kolv_install_configured(${CMAKE_SOURCE_DIR}/packaging/reader.conf.in kolv_w
                            {sysconfdir}/reader.conf.d pcsc)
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
                     ${KOLV_WITH_CARDS} "${KOLV_CONSUMER_FLAGS}")
    # Both install from this tree.
    set_tests_properties(install.staged install.deb PROPERTIES RESOURCE_LOCK kolv_w_install)
    set(KOLV_INSTALL_TESTS install.staged install.deb)
    add_test(NAME install.examples
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/examples.sh ${CMAKE_COMMAND}
                     ${KOLV_STAGE} ${CMAKE_INSTALL_LIBDIR} ${KOLV_WITH_CARDS}
                     "${KOLV_CONSUMER_FLAGS}")
    set_tests_properties(install.examples PROPERTIES FIXTURES_REQUIRED kolv_w_stage)
    list(APPEND KOLV_INSTALL_TESTS install.examples)
    if(TARGET ifd-kolvw)
        add_test(NAME install.pcscd
                 COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/pcscd_installed.sh ${KOLV_STAGE}
                         ${CMAKE_INSTALL_LIBDIR} ${KOLV_WITH_CARDS}
                         ${CMAKE_SOURCE_DIR}/pcsc/tests/pcscd_clients.sh "${KOLV_CONSUMER_FLAGS}")
        set_tests_properties(install.pcscd PROPERTIES FIXTURES_REQUIRED kolv_w_stage)
        list(APPEND KOLV_INSTALL_TESTS install.pcscd)
    endif()
    set_tests_properties(${KOLV_INSTALL_TESTS} PROPERTIES LABELS install SKIP_RETURN_CODE 77
                                                          TIMEOUT 300)
endif()
