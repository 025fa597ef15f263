# SPDX-License-Identifier: BSD-3-Clause
# Builds KOLV_W.dll for both Windows architectures beside the host build, and
# checks what each DLL exports and imports.
foreach(arch i686 x86_64)
    find_program(KOLV_MINGW_${arch} ${arch}-w64-mingw32-g++)
    if(NOT KOLV_MINGW_${arch})
        message(WARNING "${arch}-w64-mingw32-g++ not found: KOLV_W.dll (${arch}) is not built")
        continue()
    endif()
    kolv_sibling_build(kolv_w_dll_${arch} ${CMAKE_BINARY_DIR}/windows-${arch}
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/windows/toolchain-${arch}.cmake
        -DCMAKE_BUILD_TYPE=Release -DBRIQ_BUSY_TICK=${BRIQ_BUSY_TICK})
    if(BRIQ_TESTS)
        add_test(NAME dll_exports_${arch}
                 COMMAND sh ${CMAKE_SOURCE_DIR}/tests/check_dll.sh ${arch}-w64-mingw32-objdump
                         ${CMAKE_BINARY_DIR}/windows-${arch}/KOLV_W.dll
                         ${CMAKE_SOURCE_DIR}/windows/KOLV_W_x64.def)
    endif()
endforeach()

# Both DLLs under Wine, against the card simulator process: the export-level
# checks, two processes of different widths on one card, the 32-bit caller.
find_program(KOLV_WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KOLV_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(BRIQ_TESTS AND KOLV_WINE32 AND KOLV_WINE64 AND KOLV_MINGW_i686 AND KOLV_MINGW_x86_64
   AND TARGET briq-cardsim)
    add_test(NAME dlls_under_wine
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/windows/run_wine.sh ${CMAKE_BINARY_DIR}
                     $<TARGET_FILE:briq-cardsim>)
    set_tests_properties(dlls_under_wine PROPERTIES TIMEOUT 600 LABELS wine
                         SKIP_RETURN_CODE 77)
    # The README's Windows recipe, followed as written.
    add_test(NAME readme.wine_recipe
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/readme/wine_recipe.sh ${CMAKE_SOURCE_DIR}/README.md
                     ${CMAKE_BINARY_DIR} $<TARGET_FILE_DIR:briq-cardsim>)
    set_tests_properties(readme.wine_recipe PROPERTIES TIMEOUT 300 LABELS wine
                         SKIP_RETURN_CODE 77)
elseif(BRIQ_TESTS)
    message(STATUS "32-bit or 64-bit Wine, a MinGW-w64 compiler or the card simulator missing: "
                   "the DLLs are not run under Wine")
endif()
