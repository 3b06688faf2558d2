# The parts of the tree that make the Windows deliverables, each against the
# system's own libraries (platform/win32/windows) instead of the layer.
enable_language(RC)

# The generators run on this machine: the native build's.
set(ZEL_HOST_BUILD "${CMAKE_SOURCE_DIR}/build/default" CACHE PATH "A native build of this tree, for its generators")

# Tests, the shipped-library checks and the installed layout are the native
# build's.
function(zel_add_test target)
endfunction()
function(zel_shipped_library target)
endfunction()
function(zel_install_program target destination)
endfunction()
function(zel_install_private_library target)
endfunction()
function(zel_man_page source)
endfunction()
set(ZEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

add_subdirectory(platform/win32/windows)
add_subdirectory(common)
# mapkeeper: its objects only, with no SQLite for Windows to link them with
# (mapkeeper/README.md).
add_subdirectory(mapkeeper)
add_subdirectory(setwright)
add_subdirectory(platform/zeldaqutil/windows)
add_subdirectory(devlib)
add_subdirectory(tools/zelreg)
