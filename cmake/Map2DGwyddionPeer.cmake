# Gwyddion's library as a peer of the tests and the benchmarks, found by pkg-config:
# map2d_gwyddion_peer(<prefix>) sets what pkg_check_modules sets under <prefix> (<prefix>_FOUND,
# <prefix>_LINK_LIBRARIES, <prefix>_CFLAGS_OTHER, ...) and <prefix>_EXISTING_INCLUDE_DIRS, the
# include folders that exist: Debian's gwyddion.pc names one that the package does not ship.
macro(map2d_gwyddion_peer prefix)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${prefix} QUIET gwyddion)
  endif()
  set(${prefix}_EXISTING_INCLUDE_DIRS "")
  foreach(_map2d_dir ${${prefix}_INCLUDE_DIRS})
    if(EXISTS "${_map2d_dir}")
      list(APPEND ${prefix}_EXISTING_INCLUDE_DIRS "${_map2d_dir}")
    endif()
  endforeach()
endmacro()
