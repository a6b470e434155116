# velm_library(NAME <target> [FOLDER <dir>] [SOURCES <file>...] [DEPS <dep>...])
# velm_program(NAME <target> [FOLDER <dir>] [SOURCES <file>...] [DEPS <dep>...])
#
# A static library (or a program) made of one folder's units; FOLDER is relative
# to the calling CMakeLists.txt and defaults to its own folder. Without SOURCES
# a target takes every *.cc of the folder that no earlier call named, so a new
# unit is built without touching CMake; the targets that name their SOURCES
# come first.
#
# DEPS are what the target's units use. A library's DEPS are public: its
# headers may use them. Headers are reached as "<folder>/<name>.h"; a target
# sees its own folder and the folders of what it links, nothing else.
include_guard(GLOBAL)

# Under src/: a folder of the build tree holding only a link named like the
# source folder, so that "<folder>/" resolves and the neighbours do not.
# Elsewhere (tools): the folder itself, its headers included by plain name.
function(_velm_include_root folder out)
  file(RELATIVE_PATH below_src ${CMAKE_SOURCE_DIR}/src ${folder})
  if(below_src MATCHES "^[^./][^/]*$")
    set(root ${CMAKE_BINARY_DIR}/include/${below_src})
    set(link ${root}/${below_src})
    set(target "")
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} target)
    endif()
    if(NOT target STREQUAL folder)
      file(REMOVE ${link})
      file(MAKE_DIRECTORY ${root})
      file(CREATE_LINK ${folder} ${link} SYMBOLIC)
    endif()
    set(${out} ${root} PARENT_SCOPE)
  else()
    set(${out} ${folder} PARENT_SCOPE)
  endif()
endfunction()

# Sets <prefix>_NAME, _DEPS, _folder, _sources and _root from the call's arguments.
macro(_velm_parse_target prefix)
  cmake_parse_arguments(${prefix} "" "NAME;FOLDER" "SOURCES;DEPS" ${ARGN})
  if(${prefix}_UNPARSED_ARGUMENTS OR NOT ${prefix}_NAME)
    message(FATAL_ERROR "velm target: NAME <target> [FOLDER <dir>] [SOURCES ...] [DEPS ...]; "
                        "got ${ARGN}")
  endif()
  set(${prefix}_folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(${prefix}_FOLDER)
    cmake_path(ABSOLUTE_PATH ${prefix}_FOLDER NORMALIZE OUTPUT_VARIABLE ${prefix}_folder)
  endif()
  _velm_folder_sources(${${prefix}_NAME} ${${prefix}_folder} ${prefix}_sources
                       ${${prefix}_SOURCES})
  _velm_include_root(${${prefix}_folder} ${prefix}_root)
endmacro()

# The target's sources: those named, else the folder's units nobody named.
function(_velm_folder_sources name folder out)
  set(claimed_key velm_claimed_${folder})
  set(rest_key velm_rest_${folder})
  get_property(rest_owner GLOBAL PROPERTY ${rest_key})
  if(rest_owner)
    message(FATAL_ERROR "${name}: ${rest_owner} already took the remaining units of ${folder}; "
                        "declare ${name} before it")
  endif()
  if(ARGN)
    list(TRANSFORM ARGN PREPEND ${folder}/ OUTPUT_VARIABLE sources)
    set_property(GLOBAL APPEND PROPERTY ${claimed_key} ${sources})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cc)
    get_property(claimed GLOBAL PROPERTY ${claimed_key})
    if(claimed)
      list(REMOVE_ITEM sources ${claimed})
    endif()
    set_property(GLOBAL PROPERTY ${rest_key} ${name})
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The standard headers most units use, parsed once for all the libraries: the
# first library builds them, the others reuse them (clang builds only; see the
# top CMakeLists.txt).
function(_velm_precompiled_std target)
  get_property(first GLOBAL PROPERTY velm_pch_std_target)
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    set_property(GLOBAL PROPERTY velm_pch_std_target ${target})
    target_precompile_headers(${target} PRIVATE <algorithm> <chrono> <cstdint> <cstdio>
                              <cstring> <functional> <map> <memory> <mutex> <set> <string>
                              <utility> <vector>)
  endif()
endfunction()

function(velm_library)
  _velm_parse_target(lib ${ARGN})
  add_library(${lib_NAME} STATIC ${lib_sources})
  target_include_directories(${lib_NAME} PUBLIC ${lib_root})
  target_link_libraries(${lib_NAME} PUBLIC ${lib_DEPS})
  _velm_precompiled_std(${lib_NAME})
endfunction()

function(velm_program)
  _velm_parse_target(prog ${ARGN})
  add_executable(${prog_NAME} ${prog_sources})
  target_include_directories(${prog_NAME} PRIVATE ${prog_root})
  target_link_libraries(${prog_NAME} PRIVATE ${prog_DEPS})
endfunction()
