# SPDX-License-Identifier: BSD-3-Clause
# CMake package of KOLV_W: find_package(kolv_w) gives the imported target
# kolv_w::kolv_w (the shared library with its header directory).
include("${CMAKE_CURRENT_LIST_DIR}/kolv_w-targets.cmake")
