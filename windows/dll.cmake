# SPDX-License-Identifier: BSD-3-Clause
# KOLV_W.dll: the library sources over the real Win32 API, the C++ run-time
# linked in so that only system DLLs are imported.
enable_language(RC)

if(BRIQ_WINDOWS_ARCH STREQUAL "i686")
    # __stdcall exports: the .def names the decorated symbols, --kill-at
    # exports them undecorated.
    set(KOLV_DEF ${CMAKE_SOURCE_DIR}/windows/KOLV_W_x86.def)
    set(KOLV_KILL_AT -Wl,--kill-at)
else()
    set(KOLV_DEF ${CMAKE_SOURCE_DIR}/windows/KOLV_W_x64.def)
    set(KOLV_KILL_AT)
endif()

# The version resource carries the project version.
configure_file(${CMAKE_SOURCE_DIR}/windows/version.rc.in ${CMAKE_BINARY_DIR}/version.rc @ONLY)
add_library(KOLV_W SHARED ${KOLV_LIBRARY_SOURCES} ${CMAKE_BINARY_DIR}/version.rc)
set_target_properties(KOLV_W PROPERTIES PREFIX "" OUTPUT_NAME KOLV_W LINK_DEPENDS ${KOLV_DEF})
target_include_directories(KOLV_W PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                                          ${CMAKE_SOURCE_DIR}/platform)
target_compile_definitions(KOLV_W PRIVATE BRIQ_BUILDING_LIBRARY WIN32_LEAN_AND_MEAN
                                          _WIN32_WINNT=0x0601)
target_compile_options(KOLV_W PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KOLV_WARNINGS} -fno-exceptions>)
target_link_options(KOLV_W PRIVATE ${KOLV_DEF} ${KOLV_KILL_AT} -static -static-libgcc
                    -static-libstdc++ -Wl,--no-undefined)
target_link_libraries(KOLV_W PRIVATE advapi32 ole32 shell32 user32)

# Import libraries from the .def: libKOLV_W.dll.a for MinGW (dlltool -k keeps
# the decorated names callers link against, which the linker's own import
# library loses with --kill-at) and KOLV_W.lib in the short import format that
# MSVC's tools write. Both are made in the output folder under a bare name, as
# dlltool builds its member and symbol names from the output path.
find_program(KOLV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(BRIQ_WINDOWS_ARCH STREQUAL "i686")
    set(KOLV_LLVM_MACHINE i386)
else()
    set(KOLV_LLVM_MACHINE i386:x86-64)
endif()
set(KOLV_MSVC_IMPORT_LIB)
if(KOLV_LLVM_DLLTOOL)
    set(KOLV_MSVC_IMPORT_LIB COMMAND ${KOLV_LLVM_DLLTOOL} -m ${KOLV_LLVM_MACHINE} -k -d ${KOLV_DEF}
                             -D KOLV_W.dll -l KOLV_W.lib)
else()
    message(WARNING "llvm-dlltool not found: no MSVC import library KOLV_W.lib")
endif()
add_custom_command(TARGET KOLV_W POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -k -d ${KOLV_DEF} -D KOLV_W.dll -l libKOLV_W.dll.a
    ${KOLV_MSVC_IMPORT_LIB}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:KOLV_W>
    VERBATIM)

# Test programs that link the import library as a caller would; the suite
# runs them under Wine against the card simulator. The export-level checks
# are the ones that also run against libkolv_w.so; on Windows they watch the
# DLL's file calls as well.
function(kolv_test_program name)
    add_executable(${name} ${ARGN})
    add_dependencies(${name} KOLV_W)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include
                                               ${CMAKE_SOURCE_DIR}/tests/windows)
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    target_link_options(${name} PRIVATE -static)
    target_link_libraries(${name} PRIVATE $<TARGET_FILE_DIR:KOLV_W>/libKOLV_W.dll.a)
endfunction()
kolv_test_program(export_checks ${CMAKE_SOURCE_DIR}/tests/exports/export_checks.c
                  ${CMAKE_SOURCE_DIR}/tests/windows/io_guard.c)
if(BRIQ_WINDOWS_ARCH STREQUAL "i686")
    kolv_test_program(stdcall_caller ${CMAKE_SOURCE_DIR}/tests/windows/stdcall_caller.c)
endif()

# The poll tick measured on Windows or under Wine (scripts/bench-wine.sh).
if(BRIQ_BENCH)
    add_executable(tick_probe ${CMAKE_SOURCE_DIR}/bench/windows/tick_probe.cpp channel/tick.cpp
                              platform/calls.cpp)
    target_include_directories(tick_probe PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                                                  ${CMAKE_SOURCE_DIR}/platform)
    target_compile_definitions(tick_probe PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
    target_compile_options(tick_probe PRIVATE ${KOLV_WARNINGS})
    target_link_options(tick_probe PRIVATE -static)
    target_link_libraries(tick_probe PRIVATE advapi32 ole32 shell32 user32)
endif()
