# SPDX-License-Identifier: BSD-3-Clause
# Debian packages with CPack (cpack -G DEB in the build tree): one package per
# install component, named the way Debian names a library's packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolv-w)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KOLV_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${KOLV_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools and the driver link the library of the runtime package, which
# dpkg-shlibdeps finds in that package's staging folder (under the output
# folder that cpack -B may change, hence set when cpack runs).
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION})
set(KOLV_RUNTIME_STAGED_LIBDIR ${CMAKE_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}/runtime/usr/${CMAKE_INSTALL_LIBDIR})
file(WRITE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake "set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    \"\${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${KOLV_RUNTIME_STAGED_LIBDIR}\")\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(KOLV_RUNTIME_PACKAGE libkolv-w${PROJECT_VERSION_MAJOR})
set(KOLV_RUNTIME_DEPENDENCY "${KOLV_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KOLV_RUNTIME_PACKAGE})
file(WRITE ${CMAKE_BINARY_DIR}/packaging/runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "smart card inside an SD memory card - shared library
KOLV_W lets applications use the smart card built into an SD memory card,
which has no reader interface: commands and answers travel as sectors of a
mailbox file on the card.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkolv-w-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${KOLV_RUNTIME_DEPENDENCY})
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "smart card inside an SD memory card - development files
The header briq.h, the linker name of the shared library, the pkg-config file
kolv_w.pc and the CMake package kolv_w (target kolv_w::kolv_w).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kolv-w-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${KOLV_RUNTIME_DEPENDENCY})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS fuse3)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "smart card inside an SD memory card - tools
briqctl lists drives and card devices, prints a card's IO type, firmware
version, flash id and answer-to-reset, and sends APDUs or APDU scripts.
briq-cardsim hosts simulated cards behind FUSE mounts for testing.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libkolv-w-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_DESCRIPTION
    "smart card inside an SD memory card - API reference
The HTML reference of the library's interface: every export with its
arguments, results and pauses, the result codes, the APDU limits of each IO
type, and the example programs.")

set(CPACK_DEBIAN_PCSC_PACKAGE_NAME libifd-kolvw)
set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS "${KOLV_RUNTIME_DEPENDENCY}, pcscd")
set(CPACK_DEBIAN_PCSC_DESCRIPTION
    "smart card inside an SD memory card - PC/SC reader driver
A reader driver for pcscd: every PC/SC program sees the card of a drive as a
T=1 reader. /etc/reader.conf.d/kolv_w holds one reader of eight slots that
follow the cards of every drive, and commented blocks for single drives.")
# The reader configuration is the administrator's to edit. The packages
# install into /usr, whose reader configuration folder is pcscd's own.
if(IS_ABSOLUTE "${BRIQ_PCSC_CONF_DIR}")
    set(KOLV_PACKAGED_CONF_DIR ${BRIQ_PCSC_CONF_DIR})
elseif(BRIQ_PCSC_CONF_DIR)
    set(KOLV_PACKAGED_CONF_DIR /usr/${BRIQ_PCSC_CONF_DIR})
elseif(KOLV_PCSC_SERIALCONFDIR)
    set(KOLV_PACKAGED_CONF_DIR ${KOLV_PCSC_SERIALCONFDIR})
else()
    set(KOLV_PACKAGED_CONF_DIR /etc/reader.conf.d)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/pcsc/conffiles "${KOLV_PACKAGED_CONF_DIR}/kolv_w\n")
set(CPACK_DEBIAN_PCSC_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/pcsc/conffiles)

include(CPack)
