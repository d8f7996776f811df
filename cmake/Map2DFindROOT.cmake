# Finds the ROOT this library builds against and sets what the build needs from it:
#   ROOT_INCDIR, ROOT_LIBDIR, ROOT_BINDIR   headers, libraries, executables (rootcling)
#   ROOT_CXX_STANDARD                       the C++ standard ROOT was built with (17, 20, ...)
#   ROOT_PYTHON, ROOT_PYTHONPATH            a Python that imports ROOT, and what it needs on PYTHONPATH
#   ROOT_ROOT_CONFIG                        a root-config that prints this ROOT's paths (empty if none)
#   ROOT_WHEEL_PACKAGE                      the ROOT package's folder when ROOT is the PyPI wheel
#
# Where from, the first that applies:
#   -DROOT_CONFIG=/path/to/root-config   a ROOT installation through its root-config;
#   -DROOT_DIR=/path/to/ROOT/cmake        the folder of a ROOT's ROOTConfig.cmake;
#   a root-config on PATH whose headers exist (not the wheel's, which prints paths of the
#                                         machine the wheel was built on);
#   -DMAP2D_ROOT_VENV=/path/to/venv       a Python environment holding the ROOT wheel, by default
#                                         the project's .venv (scripts/setup-root.sh makes it).
# The wheel's own CMake configuration (ROOTConfig-targets.cmake) names library files under a
# "mock_site_packages" folder that does not exist, so it is never loaded: the headers,
# libraries and executables are taken from the installed package's folder itself.

set(ROOT_CONFIG "" CACHE FILEPATH "root-config of the ROOT to build against")
set(MAP2D_ROOT_VENV "${CMAKE_SOURCE_DIR}/.venv" CACHE PATH "Python environment holding the ROOT wheel")

# What a finder below sets where it finds ROOT, for its caller: a macro, so that PARENT_SCOPE
# is the finder's.
macro(_map2d_root_found incdir libdir bindir pythonpath python)
  set(ROOT_INCDIR "${incdir}" PARENT_SCOPE)
  set(ROOT_LIBDIR "${libdir}" PARENT_SCOPE)
  set(ROOT_BINDIR "${bindir}" PARENT_SCOPE)
  set(ROOT_PYTHONPATH "${pythonpath}" PARENT_SCOPE)
  set(ROOT_PYTHON "${python}" PARENT_SCOPE)
  set(_found TRUE PARENT_SCOPE)
endmacro()

function(_map2d_root_from_config rc)
  foreach(what incdir libdir bindir)
    execute_process(COMMAND "${rc}" --${what} OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      return()
    endif()
    set(_${what} "${dir}")
  endforeach()
  if(NOT EXISTS "${_incdir}/TH2D.h")
    return()
  endif()
  set(ROOT_ROOT_CONFIG "${rc}" PARENT_SCOPE)
  find_program(_map2d_python3 NAMES python3)
  _map2d_root_found("${_incdir}" "${_libdir}" "${_bindir}" "${_libdir}" "${_map2d_python3}")
endfunction()

# A ROOT laid out as ROOTSYS (include/, lib/, bin/ beside cmake/) or as the wheel's package.
function(_map2d_root_from_layout top python)
  if(NOT EXISTS "${top}/include/TH2D.h")
    return()
  endif()
  _map2d_root_found("${top}/include" "${top}/lib" "${top}/bin" "" "${python}")
endfunction()

set(_found FALSE)
set(ROOT_ROOT_CONFIG "")
set(ROOT_WHEEL_PACKAGE "")
if(ROOT_CONFIG)
  _map2d_root_from_config("${ROOT_CONFIG}")
  if(NOT _found)
    message(FATAL_ERROR "ROOT_CONFIG (${ROOT_CONFIG}) does not name a ROOT whose headers exist")
  endif()
  set(_from "root-config ${ROOT_CONFIG}")
elseif(ROOT_DIR)
  get_filename_component(_dir "${ROOT_DIR}" ABSOLUTE)
  # ROOTSYS/cmake or PREFIX/lib/cmake/ROOT: a working root-config beside it is the surest.
  foreach(rc "${_dir}/../bin/root-config" "${_dir}/../../../bin/root-config")
    if(NOT _found AND EXISTS "${rc}")
      get_filename_component(rc "${rc}" ABSOLUTE)
      _map2d_root_from_config("${rc}")
    endif()
  endforeach()
  if(NOT _found)
    get_filename_component(_top "${_dir}/.." ABSOLUTE)
    get_filename_component(_venv "${_top}/../../../.." ABSOLUTE)
    set(_python "")
    if(EXISTS "${_venv}/bin/python")
      set(_python "${_venv}/bin/python")
    endif()
    _map2d_root_from_layout("${_top}" "${_python}")
    if(_found AND NOT _python)
      find_program(_map2d_python3 NAMES python3)
      set(ROOT_PYTHON "${_map2d_python3}")
      get_filename_component(ROOT_PYTHONPATH "${_top}/.." ABSOLUTE)
    endif()
  endif()
  if(NOT _found)
    message(FATAL_ERROR "ROOT_DIR (${ROOT_DIR}) is not the cmake folder of a ROOT whose headers exist")
  endif()
  set(_from "ROOT_DIR ${ROOT_DIR}")
else()
  find_program(_map2d_root_config NAMES root-config NO_CACHE)
  if(_map2d_root_config)
    _map2d_root_from_config("${_map2d_root_config}")
    set(_from "root-config on PATH (${_map2d_root_config})")
  endif()
  if(NOT _found AND EXISTS "${MAP2D_ROOT_VENV}/bin/python")
    execute_process(
      COMMAND "${MAP2D_ROOT_VENV}/bin/python" -c
              "import importlib.util, os; print(os.path.dirname(importlib.util.find_spec('ROOT').origin))"
      OUTPUT_VARIABLE _pkg OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _failed ERROR_QUIET)
    if(NOT _failed)
      _map2d_root_from_layout("${_pkg}" "${MAP2D_ROOT_VENV}/bin/python")
      set(_from "the ROOT wheel in ${MAP2D_ROOT_VENV}")
    endif()
  endif()
  if(NOT _found)
    message(FATAL_ERROR "No ROOT found. Give -DROOT_CONFIG=/path/to/root-config or "
      "-DROOT_DIR=/path/to/ROOT/cmake, put a root-config on PATH, or run scripts/setup-root.sh "
      "(it installs the ROOT wheel into .venv)")
  endif()
endif()

# The wheel: its package folder holds lib/libCore.so, its root-config prints wrong paths.
if(EXISTS "${ROOT_LIBDIR}/../__init__.py")
  get_filename_component(ROOT_WHEEL_PACKAGE "${ROOT_LIBDIR}/.." ABSOLUTE)
endif()
if(NOT ROOT_ROOT_CONFIG AND NOT ROOT_WHEEL_PACKAGE AND EXISTS "${ROOT_BINDIR}/root-config")
  set(ROOT_ROOT_CONFIG "${ROOT_BINDIR}/root-config")
endif()

# The C++ standard ROOT was built with, from its configuration header (201703L -> 17).
file(STRINGS "${ROOT_INCDIR}/RConfigure.h" _cplusplus REGEX "^#define ROOT__cplusplus ")
string(REGEX REPLACE ".*ROOT__cplusplus 20([0-9][0-9])[0-9][0-9]L.*" "\\1" ROOT_CXX_STANDARD "${_cplusplus}")
if(NOT ROOT_CXX_STANDARD MATCHES "^[0-9][0-9]$")
  message(FATAL_ERROR "Cannot read the C++ standard from ${ROOT_INCDIR}/RConfigure.h")
endif()
# Its version: ROOT/RVersion.hxx in recent releases, RVersion.h before.
set(ROOT_VERSION "")
foreach(header "${ROOT_INCDIR}/ROOT/RVersion.hxx" "${ROOT_INCDIR}/RVersion.h")
  if(NOT ROOT_VERSION AND EXISTS "${header}")
    file(STRINGS "${header}" _lines REGEX "^#define ROOT_(VERSION_(MAJOR|MINOR|PATCH)|RELEASE) ")
    foreach(part MAJOR MINOR PATCH)
      string(REGEX MATCH "ROOT_VERSION_${part} ([0-9]+)" _m "${_lines}")
      set(_${part} "${CMAKE_MATCH_1}")
    endforeach()
    if(NOT "${_MAJOR}" STREQUAL "")
      set(ROOT_VERSION "${_MAJOR}.${_MINOR}.${_PATCH}")
    elseif(_lines MATCHES "ROOT_RELEASE \"([0-9]+)\\.([0-9]+)/([0-9]+)\"")
      set(ROOT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
    endif()
  endif()
endforeach()
message(STATUS "ROOT ${ROOT_VERSION} (C++${ROOT_CXX_STANDARD}) from ${_from}: headers ${ROOT_INCDIR}")
