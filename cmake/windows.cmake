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
add_subdirectory(platform/zeldaqutil/windows)
add_subdirectory(mapkeeper)
add_subdirectory(setwright)
add_subdirectory(devlib)
add_subdirectory(tools/zelreg)

# zel_windows_image(target description [MANIFEST template]): the image's
# version resource (file and product version from VERSION, four parts as the
# driver packages' DriverVer has them) and, given a template, its application
# manifest (resource 1 of type RT_MANIFEST).
set(ZEL_RC_COMPANY "Torvelle")
set(ZEL_RC_PRODUCT "MXR-7200DIO driver package")
set(ZEL_RC_VERSION "${PROJECT_VERSION}.0")
string(REPLACE "." "," ZEL_RC_VERSION_COMMAS "${ZEL_RC_VERSION}")
function(zel_windows_image target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MANIFEST" "")
  get_target_property(type ${target} TYPE)
  get_target_property(prefix ${target} PREFIX)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(ZEL_RC_FILE_TYPE VFT_APP)
    set(ZEL_RC_FILE_NAME ${name}${CMAKE_EXECUTABLE_SUFFIX})
  else()
    if(prefix STREQUAL "prefix-NOTFOUND")
      set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
    endif()
    set(ZEL_RC_FILE_TYPE VFT_DLL)
    set(ZEL_RC_FILE_NAME ${prefix}${name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  set(ZEL_RC_DESCRIPTION "${description}")
  set(ZEL_RC_INTERNAL_NAME ${name})
  set(dir ${CMAKE_BINARY_DIR}/resources/${target})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in ${dir}/version.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/version.rc)
  if(arg_MANIFEST)
    set(ZEL_RC_MANIFEST ${dir}/${ZEL_RC_FILE_NAME}.manifest)
    configure_file(${arg_MANIFEST} ${ZEL_RC_MANIFEST} @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/manifest.rc.in ${dir}/manifest.rc @ONLY)
    target_sources(${target} PRIVATE ${dir}/manifest.rc)
    set_property(SOURCE ${dir}/manifest.rc TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${ZEL_RC_MANIFEST})
  endif()
endfunction()

zel_windows_image(setwright "MXR-7200DIO driver installation utility"
                  MANIFEST ${CMAKE_SOURCE_DIR}/cmake/windows/setwright.exe.manifest.in)
zel_windows_image(setwright_ops "MXR-7200DIO driver installation operations")
zel_windows_image(mapkeeper "MXR-7200DIO configuration database editor")
zel_windows_image(zelreg "Registry tool of the MXR-7200DIO driver package")
zel_windows_image(zel7200dio "MXR-7200DIO device library")
zel_windows_image(zeldaqutil "Kernel-device utility library")

# The family's driver package as a Windows installer ships it.
add_subdirectory(package packaging)
