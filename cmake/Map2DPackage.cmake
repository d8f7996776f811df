# What other projects use, in the build tree and installed (cmake --install):
#   find_package(Map2D)   Map2DConfig.cmake: the targets Map2D::Map2D and Map2D::IO
#   pkg-config map2d      lib/pkgconfig/map2d.pc
#   map2d-config          --cflags, --libs, ... in the manner of root-config
#   env.sh, env.csh       the environment for root, root.exe, python3 and map2d
#   root-config           with the wheel only: a copy of the wheel's that prints the real paths
# The build folder is laid out as the prefix (bin/, lib/, lib/cmake/Map2D/, lib/pkgconfig/), so
# a downstream project finds either with CMAKE_PREFIX_PATH (or PKG_CONFIG_PATH).
include(CMakePackageConfigHelpers)

set(MAP2D_BINDIR ${CMAKE_BINARY_DIR}/bin)
file(MAKE_DIRECTORY ${MAP2D_BINDIR})

# ---- root-config for the wheel ---------------------------------------------------------------
# The wheel's root-config appends "mock_site_packages/ROOT" (the folder it was built in) to its
# own location; the copy names the package folder instead.
if(ROOT_WHEEL_PACKAGE AND EXISTS "${ROOT_BINDIR}/root-config")
  file(READ "${ROOT_BINDIR}/root-config" _rc)
  string(REPLACE "$ROOTSYS/mock_site_packages/ROOT" "${ROOT_WHEEL_PACKAGE}" _rc "${_rc}")
  file(WRITE ${MAP2D_BINDIR}/root-config "${_rc}")
  file(CHMOD ${MAP2D_BINDIR}/root-config PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  execute_process(COMMAND ${MAP2D_BINDIR}/root-config --incdir OUTPUT_VARIABLE _incdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS "${_incdir}/TH2D.h")
    set(ROOT_ROOT_CONFIG ${MAP2D_BINDIR}/root-config)
    install(PROGRAMS ${MAP2D_BINDIR}/root-config DESTINATION bin)
  else()
    file(REMOVE ${MAP2D_BINDIR}/root-config)
    message(STATUS "The wheel's root-config could not be mended: use map2d-config for flags")
  endif()
endif()

# ---- Flags for compiling and linking against the library and ROOT ---------------------------
set(MAP2D_ROOT_LINK_FLAGS "-L${ROOT_LIBDIR}")
foreach(lib ${ROOT_LIB_NAMES})
  string(APPEND MAP2D_ROOT_LINK_FLAGS " -l${lib}")
endforeach()
string(APPEND MAP2D_ROOT_LINK_FLAGS " -Wl,-rpath,${ROOT_LIBDIR}")
if(EXISTS "${ROOT_BUNDLED_LIBDIR}")
  string(APPEND MAP2D_ROOT_LINK_FLAGS " -Wl,-rpath-link,${ROOT_BUNDLED_LIBDIR}")
endif()
string(APPEND MAP2D_ROOT_LINK_FLAGS " -pthread -lm -ldl")
set(MAP2D_ROOT_CFLAGS "-pthread -std=c++${ROOT_CXX_STANDARD} -I${ROOT_INCDIR}")

# One template each, configured for the build tree now and for the prefix at install time
# (where @MAP2D_PREFIX@ becomes the prefix given to cmake --install).
set(MAP2D_STAGE ${CMAKE_BINARY_DIR}/install-stage)
function(map2d_configure_both template name)
  # The build tree.
  set(MAP2D_PREFIX ${CMAKE_BINARY_DIR})
  set(MAP2D_INCLUDE_DIRS "${CMAKE_SOURCE_DIR}/include:${CMAKE_SOURCE_DIR}/tools/io")
  set(MAP2D_LIBDIR ${LIBDIR})
  set(MAP2D_PYTHONDIR ${CMAKE_SOURCE_DIR}/python)
  configure_file(${template} ${ARGV2} @ONLY)
  # The prefix, left as @MAP2D_PREFIX@ for the install step.
  set(MAP2D_PREFIX "@MAP2D_PREFIX@")
  set(MAP2D_INCLUDE_DIRS "@MAP2D_PREFIX@/include")
  set(MAP2D_LIBDIR "@MAP2D_PREFIX@/lib")
  set(MAP2D_PYTHONDIR "@MAP2D_PREFIX@/lib")
  configure_file(${template} ${MAP2D_STAGE}/${name} @ONLY)
endfunction()
# Installs a staged file with the prefix filled in.
function(map2d_install_staged name destination mode)
  install(CODE "
    set(MAP2D_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${MAP2D_STAGE}/${name}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\" @ONLY)
    file(CHMOD \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\" PERMISSIONS ${mode})
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")")
endfunction()
set(MAP2D_MODE_EXEC "OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE")
set(MAP2D_MODE_FILE "OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ")

# The environment: PATH with this library's bin folder first (map2d-config, and the mended
# root-config with the wheel, ahead of the wheel's own), then ROOT's and the wheel's Python.
get_filename_component(ROOT_PYTHON_DIR "${ROOT_PYTHON}" DIRECTORY)
set(MAP2D_ENV_PYTHON_BINDIR "")
if(ROOT_WHEEL_PACKAGE AND EXISTS "${ROOT_PYTHON_DIR}/python3")
  set(MAP2D_ENV_PYTHON_BINDIR "${ROOT_PYTHON_DIR}")
endif()
map2d_configure_both(${CMAKE_SOURCE_DIR}/scripts/env.sh.in env.sh ${CMAKE_BINARY_DIR}/env.sh)
map2d_configure_both(${CMAKE_SOURCE_DIR}/scripts/env.csh.in env.csh ${CMAKE_BINARY_DIR}/env.csh)
map2d_configure_both(${CMAKE_SOURCE_DIR}/scripts/map2d-config.in map2d-config ${MAP2D_BINDIR}/map2d-config)
file(CHMOD ${MAP2D_BINDIR}/map2d-config PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
map2d_install_staged(env.sh bin "${MAP2D_MODE_FILE}")
map2d_install_staged(env.csh bin "${MAP2D_MODE_FILE}")
map2d_install_staged(map2d-config bin "${MAP2D_MODE_EXEC}")

# pkg-config: the installed file finds its prefix from its own folder.
set(MAP2D_PC_CFLAGS "${MAP2D_ROOT_CFLAGS}")
set(MAP2D_PC_LIBS "${MAP2D_ROOT_LINK_FLAGS}")
set(MAP2D_PC_PREFIX ${CMAKE_BINARY_DIR})
set(MAP2D_PC_INCLUDES "-I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/tools/io")
set(MAP2D_PC_LIBDIR ${LIBDIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/map2d.pc.in ${LIBDIR}/pkgconfig/map2d.pc @ONLY)
set(MAP2D_PC_PREFIX "\${pcfiledir}/../..")
set(MAP2D_PC_INCLUDES "-I\${includedir}")
set(MAP2D_PC_LIBDIR "\${prefix}/lib")
configure_file(${CMAKE_SOURCE_DIR}/cmake/map2d.pc.in ${MAP2D_STAGE}/map2d.pc @ONLY)
install(FILES ${MAP2D_STAGE}/map2d.pc DESTINATION lib/pkgconfig)

# find_package(Map2D).
export(EXPORT Map2DTargets NAMESPACE Map2D:: FILE ${MAP2D_CMAKEDIR}/Map2DTargets.cmake)
install(EXPORT Map2DTargets NAMESPACE Map2D:: DESTINATION lib/cmake/Map2D)
configure_file(${CMAKE_SOURCE_DIR}/cmake/Map2DConfig.cmake.in ${MAP2D_CMAKEDIR}/Map2DConfig.cmake @ONLY)
write_basic_package_version_file(${MAP2D_CMAKEDIR}/Map2DConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${MAP2D_CMAKEDIR}/Map2DConfig.cmake ${MAP2D_CMAKEDIR}/Map2DConfigVersion.cmake
  ${MAP2D_CMAKEDIR}/Map2DROOT.cmake DESTINATION lib/cmake/Map2D)

# The numpy bridge, beside the libraries (as ROOT keeps its own Python modules).
install(FILES ${CMAKE_SOURCE_DIR}/python/map2d.py DESTINATION lib)
