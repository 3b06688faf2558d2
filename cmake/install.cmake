# Where an installation (cmake --install, the Debian package) puts the
# package: programs in the usual bin and sbin, the libraries only they use in
# a private folder that each program finds through its RUNPATH, the driver
# packages beside them, the service's files where the service manager and udev
# read them, and the manual pages.
include(GNUInstallDirs)

# Relative to the prefix. The driver packages carry shared objects, so they
# live with the libraries; the data folder names them by a link.
set(ZEL_INSTALL_PRIVATE_DIR lib/zeldaq)
set(ZEL_INSTALL_PACKAGES_DIR ${ZEL_INSTALL_PRIVATE_DIR}/package)
set(ZEL_INSTALL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/zeldaq)
# The service's machine root, which installed programs take by default (a
# program run from the build tree keeps $HOME/.zeldaq).
set(ZEL_STATE_ROOT ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/zeldaq)

# The system's own places for units, udev rules, sysusers and tmpfiles
# entries, as its systemd announces them (absolute: they do not follow the
# prefix).
find_package(PkgConfig REQUIRED)
pkg_get_variable(_zel_unit_dir systemd systemdsystemunitdir)
pkg_get_variable(_zel_sysusers_dir systemd sysusersdir)
pkg_get_variable(_zel_tmpfiles_dir systemd tmpfilesdir)
pkg_get_variable(_zel_root_prefix systemd rootprefix)
pkg_get_variable(_zel_udev_dir udev udevdir)
if(NOT _zel_unit_dir)
  set(_zel_unit_dir /usr/lib/systemd/system)
  set(_zel_sysusers_dir /usr/lib/sysusers.d)
  set(_zel_tmpfiles_dir /usr/lib/tmpfiles.d)
  set(_zel_root_prefix /usr)
endif()
if(NOT _zel_udev_dir)
  set(_zel_udev_dir ${_zel_root_prefix}/lib/udev)
endif()
set(ZEL_SYSTEMD_UNIT_DIR ${_zel_unit_dir} CACHE PATH "Where zeldaqd.service is installed")
set(ZEL_SYSUSERS_DIR ${_zel_sysusers_dir} CACHE PATH "Where the service's sysusers entry is installed")
set(ZEL_TMPFILES_DIR ${_zel_tmpfiles_dir} CACHE PATH "Where the service's tmpfiles entry is installed")
set(ZEL_UDEV_RULES_DIR ${_zel_udev_dir}/rules.d CACHE PATH "Where the modules' udev rule is installed")

# Everything an installation takes, so that a package build builds only that
# (cmake --build ... --target zel_installed), not the tests.
add_custom_target(zel_installed)

# zel_install_program(target destination [FRAMEWORK]): a program, which finds
# the private libraries relative to where it is installed; with FRAMEWORK also
# the framework library, a public one in the library folder, so that it is
# found beside the program's prefix in a root other than / too.
function(zel_install_program target destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "FRAMEWORK" "" "")
  file(RELATIVE_PATH to_private /${destination} /${ZEL_INSTALL_PRIVATE_DIR})
  set(rpath "$ORIGIN/${to_private}")
  if(arg_FRAMEWORK)
    file(RELATIVE_PATH to_libdir /${destination} /${CMAKE_INSTALL_LIBDIR})
    list(APPEND rpath "$ORIGIN/${to_libdir}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  add_dependencies(zel_installed ${target})
endfunction()

# zel_install_private_library(target): a library of the private folder; the
# libraries it needs are its neighbours.
function(zel_install_private_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${ZEL_INSTALL_PRIVATE_DIR})
  add_dependencies(zel_installed ${target})
endfunction()

# zel_man_page(source.scd [COMPONENT name]): the manual page written in scdoc,
# generated into the build's man/ folder (its footer names the release) and
# installed. The section is the source's second suffix: zeldaqd.8.scd is
# zeldaqd(8).
find_program(ZEL_SCDOC scdoc REQUIRED)
add_custom_target(zel_man_pages ALL)
add_dependencies(zel_installed zel_man_pages)
function(zel_man_page source)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  get_filename_component(input ${source} ABSOLUTE)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX MATCH "[1-9]$" section ${page})
  if(NOT section)
    message(FATAL_ERROR "${source}: name it NAME.SECTION.scd")
  endif()
  set(configured ${CMAKE_BINARY_DIR}/man/${page}.scd)
  set(output ${CMAKE_BINARY_DIR}/man/${page})
  configure_file(${input} ${configured} @ONLY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${ZEL_SCDOC} -DINPUT=${configured} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/scdoc.cmake
    DEPENDS ${configured} ${PROJECT_SOURCE_DIR}/cmake/scdoc.cmake
    COMMENT "Generating the manual page ${page}"
    VERBATIM)
  add_custom_target(zel_man_${page} DEPENDS ${output})
  add_dependencies(zel_man_pages zel_man_${page})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} ${component})
endfunction()
