# SPDX-License-Identifier: BSD-3-Clause
# The Windows SDK folder (target windows-sdk, built with the DLLs):
# include/briq.h, the API reference in doc/html (where doxygen is found) and,
# per architecture, the DLL, the .def, the MinGW import library and the MSVC
# import library, as a Windows developer takes them.
set(KOLV_SDK_DIR ${CMAKE_BINARY_DIR}/windows-sdk/KOLV_W-${PROJECT_VERSION})
set(KOLV_SDK_COMMANDS COMMAND ${CMAKE_COMMAND} -E rm -rf ${KOLV_SDK_DIR}
                      COMMAND ${CMAKE_COMMAND} -E make_directory ${KOLV_SDK_DIR}/include
                      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/include/briq.h
                              ${KOLV_SDK_DIR}/include/)
if(KOLV_DOCS_BUILT)
    list(APPEND KOLV_SDK_COMMANDS COMMAND ${CMAKE_COMMAND} -E copy_directory ${KOLV_DOCS_OUT}/html
                                          ${KOLV_SDK_DIR}/doc/html)
endif()
set(KOLV_SDK_ARCHS)
foreach(arch i686 x86_64)
    if(NOT TARGET kolv_w_dll_${arch})
        continue()
    endif()
    if(arch STREQUAL "i686")
        set(folder x86)
    else()
        set(folder x64)
    endif()
    set(from ${CMAKE_BINARY_DIR}/windows-${arch})
    list(APPEND KOLV_SDK_COMMANDS
         COMMAND ${CMAKE_COMMAND} -E make_directory ${KOLV_SDK_DIR}/${folder}
         COMMAND ${CMAKE_COMMAND} -E copy ${from}/KOLV_W.dll ${from}/KOLV_W.lib
                 ${from}/libKOLV_W.dll.a ${KOLV_SDK_DIR}/${folder}/
         COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/windows/KOLV_W_${folder}.def
                 ${KOLV_SDK_DIR}/${folder}/KOLV_W.def)
    list(APPEND KOLV_SDK_ARCHS ${arch})
endforeach()
if(NOT KOLV_SDK_ARCHS)
    return()
endif()
add_custom_target(windows-sdk ALL ${KOLV_SDK_COMMANDS} VERBATIM)
if(KOLV_DOCS_BUILT)
    add_dependencies(windows-sdk docs)
endif()
foreach(arch IN LISTS KOLV_SDK_ARCHS)
    add_dependencies(windows-sdk kolv_w_dll_${arch})
endforeach()

find_program(KOLV_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-16 llvm-readobj-15 llvm-readobj-14)
find_program(KOLV_PYTHON3 python3)
if(BRIQ_TESTS AND KOLV_LLVM_READOBJ AND KOLV_PYTHON3)
    add_test(NAME windows.sdk
             COMMAND ${KOLV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/install/check_windows_sdk.py
                     ${KOLV_SDK_DIR} ${PROJECT_VERSION} ${KOLV_LLVM_READOBJ}
                     ${CMAKE_SOURCE_DIR}/tests/install/all_exports.c ${CMAKE_SOURCE_DIR}
                     ${CMAKE_BINARY_DIR})
elseif(BRIQ_TESTS)
    message(WARNING "llvm-readobj or python3 missing: the Windows SDK folder is not checked")
endif()
