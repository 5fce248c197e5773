# Fails when a file under src/ includes a header of a layer it does not link.
# Run at build time: cmake -DSOURCE_DIR=<src> -DLAYER_MAP=<map> -DSTAMP=<file> -P layer_includes.cmake
# The map (written by src/CMakeLists.txt) names each layer's directory and the
# layers it may use; a linked library alone cannot catch an upward inline
# function or type, as every layer's include directory is the whole of src/.
cmake_minimum_required(VERSION 3.25)
include(${LAYER_MAP})

function(layer_of dir out)
  set(${out} "" PARENT_SCOPE)
  foreach(layer IN LISTS FERRYPOST_LAYERS)
    if(dir STREQUAL FERRYPOST_LAYER_${layer}_DIR)
      set(${out} ${layer} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.ipp ${SOURCE_DIR}/*.cpp)
list(SORT files)
set(faults "")
set(checked 0)
foreach(file IN LISTS files)
  get_filename_component(dir ${file} DIRECTORY)
  if(dir STREQUAL "")
    continue()  # main.cpp sits above every layer
  endif()
  layer_of("${dir}" from)
  if(from STREQUAL "")
    list(APPEND faults "src/${file} belongs to no layer (src/CMakeLists.txt)")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
    # The compiler looks beside the file first, then in src/.
    cmake_path(SET target NORMALIZE "${dir}/${name}")
    if(NOT line MATCHES "\"" OR NOT EXISTS ${SOURCE_DIR}/${target})
      cmake_path(SET target NORMALIZE "${name}")
    endif()
    if(NOT EXISTS ${SOURCE_DIR}/${target} OR target MATCHES "^\\.\\./")
      continue()  # not one of ours: the standard library, Boost, OpenSSL...
    endif()
    math(EXPR checked "${checked} + 1")
    get_filename_component(to_dir ${target} DIRECTORY)
    layer_of("${to_dir}" to)
    if(to STREQUAL "")
      list(APPEND faults "src/${file} includes \"${name}\", which belongs to no layer")
    elseif(NOT to IN_LIST FERRYPOST_LAYER_${from}_MAY)
      string(REPLACE ";" ", " may "${FERRYPOST_LAYER_${from}_MAY}")
      list(APPEND faults
        "src/${file} includes \"${name}\" of layer ${to}: ${from} may include only ${may}")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  # A check that finds nothing to check has lost its way, not proven the tree clean.
  list(APPEND faults "no include of a layer's header found under ${SOURCE_DIR}")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "An include points up a layer:\n  ${text}")
endif()
file(TOUCH ${STAMP})
