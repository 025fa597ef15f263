# SPDX-License-Identifier: BSD-3-Clause
# The thread-safety check: clang's -Wthread-safety (and -beta, which checks
# the order of named locks) over the files whose state more than one thread
# touches, whatever compiler builds the project. Each file is one ctest test
# (label thread-safety) that compiles it with -fsyntax-only -Werror, so a
# guarded field used without its lock, or a lock taken out of its stated
# order, fails the suite.
#
# More files: kolv_thread_safety_check(FILES a.cpp b.c [INCLUDES dir...]
# [DEFINES NAME...] [LANGUAGE C|CXX]). Without LANGUAGE, .c files are checked
# as C11 and the others as C++20.
find_program(KOLV_CLANG clang)
find_program(KOLV_CLANGXX clang++)

function(kolv_thread_safety_check)
    cmake_parse_arguments(TS "" "LANGUAGE" "FILES;INCLUDES;DEFINES" ${ARGN})
    if(NOT KOLV_CLANG OR NOT KOLV_CLANGXX)
        message(STATUS "clang not found: the thread-safety check is not run")
        return()
    endif()
    set(flags -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror
              -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/platform)
    foreach(dir IN LISTS TS_INCLUDES)
        list(APPEND flags -I${dir})
    endforeach()
    foreach(define IN LISTS TS_DEFINES)
        list(APPEND flags -D${define})
    endforeach()
    foreach(file IN LISTS TS_FILES)
        set(language ${TS_LANGUAGE})
        if(NOT language)
            if(file MATCHES "\\.c$")
                set(language C)
            else()
                set(language CXX)
            endif()
        endif()
        if(language STREQUAL "C")
            set(command ${KOLV_CLANG} -std=c11 -x c)
        else()
            set(command ${KOLV_CLANGXX} -std=c++20 -x c++)
        endif()
        add_test(NAME thread_safety.${file}
                 COMMAND ${command} ${flags} ${CMAKE_SOURCE_DIR}/${file})
        set_tests_properties(thread_safety.${file} PROPERTIES LABELS thread-safety TIMEOUT 120)
    endforeach()
endfunction()

# The stand-in's shared state: the drive watcher, the shell's windows and
# registrations, the in-process drive map, the handle table, the cards that
# hold the per-drive locks, the named-lock mappings and the timers.
kolv_thread_safety_check(
    FILES platform/posix/drive_watch.cpp platform/posix/shell.cpp platform/posix/drives.cpp
          platform/posix/handles.cpp platform/posix/card_mutex.cpp platform/posix/sync.cpp
          platform/posix/clock.cpp
    DEFINES BRIQ_BUILDING_LIBRARY)

# The library's own: the device registry, the sequence counter and the I/O
# areas under the registry lock, and the allocator lock (checked against the
# stand-in; on Windows the same critical sections are the system's).
kolv_thread_safety_check(
    FILES frame/lifecycle.cpp frame/registry.cpp channel/sector_io.cpp
    DEFINES BRIQ_BUILDING_LIBRARY)

# The PC/SC driver's reader table and per-reader state (C: each reader's
# guarded fields are reached through a function that requires its lock).
if(TARGET ifd-kolvw)
    get_target_property(KOLV_DRIVER_INCLUDES ifd-kolvw INCLUDE_DIRECTORIES)
    kolv_thread_safety_check(
        FILES pcsc/device_name.c pcsc/readers.c pcsc/events.c pcsc/card.c pcsc/ifd_kolvw.c
              pcsc/log.c
        INCLUDES ${KOLV_DRIVER_INCLUDES}
        DEFINES _POSIX_C_SOURCE=200809L)
endif()
