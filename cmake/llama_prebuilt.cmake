# Imports llama.cpp's static libraries as the targets `llama`, `ggml`, `ggml-base` and `ggml-cpu`, building them
# first, once, into TRAVIK_DEPS_DIR when no build for this release and flag set is there yet (cmake/llama/ is that
# build). The folder is named by a digest of everything that decides the objects, so trees and clones with the same
# compiler and flags share one build, and a tree with other flags (the wheel's -O2, a sanitizer) gets its own.
# Concurrent configures wait for one another on a lock instead of building the same folder twice.

function(travik_import_llama deps_dir llama_dir)
  set(wrapper ${PROJECT_SOURCE_DIR}/cmake/llama)
  file(SHA256 ${wrapper}/CMakeLists.txt wrapper_digest)
  file(READ ${llama_dir}/.complete sources_stamp)
  set(key_text "travik-llama 1\n${sources_stamp}\n${wrapper_digest}\n${CMAKE_SYSTEM_PROCESSOR}\n"
    "${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}\n"
    "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\n"
    "${CMAKE_C_FLAGS}\n${CMAKE_CXX_FLAGS}\n${TRAVIK_OPTIMIZE}\n${TRAVIK_SANITIZE}\n")
  string(SHA256 key "${key_text}")
  string(SUBSTRING ${key} 0 16 key)
  set(build_dir ${deps_dir}/llama-build-${TRAVIK_LLAMA_VERSION}-${key})
  set(imports ${build_dir}/travik-llama-imports.cmake)

  file(MAKE_DIRECTORY ${deps_dir})
  file(LOCK ${build_dir}.lock GUARD FUNCTION TIMEOUT 3600 RESULT_VARIABLE locked)
  if(NOT locked STREQUAL "0")
    message(FATAL_ERROR "could not lock ${build_dir}.lock: ${locked}")
  endif()
  if(NOT EXISTS ${build_dir}/.complete)
    file(REMOVE_RECURSE ${build_dir})
    if(TRAVIK_LLAMA_JOBS)
      set(jobs ${TRAVIK_LLAMA_JOBS})
    elseif(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
      set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    else()
      cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    message(STATUS "Building llama.cpp ${TRAVIK_LLAMA_VERSION} once for these flags into ${build_dir} (${jobs} jobs)")
    set(log ${deps_dir}/llama-build-${TRAVIK_LLAMA_VERSION}-${key}.log)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${wrapper} -B ${build_dir} -G ${CMAKE_GENERATOR}
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
        "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
        -DTRAVIK_LLAMA_DIR=${llama_dir} "-DTRAVIK_OPTIMIZE=${TRAVIK_OPTIMIZE}" "-DTRAVIK_SANITIZE=${TRAVIK_SANITIZE}"
      OUTPUT_FILE ${log} ERROR_FILE ${log} RESULT_VARIABLE configured)
    if(configured EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${build_dir} --target travik_llama_libraries -j ${jobs}
        OUTPUT_FILE ${log}.build ERROR_FILE ${log}.build RESULT_VARIABLE built)
      file(READ ${log}.build build_output)
      file(APPEND ${log} "${build_output}")
      file(REMOVE ${log}.build)
    endif()
    if(NOT configured EQUAL 0 OR NOT built EQUAL 0)
      message(FATAL_ERROR "building llama.cpp failed; its output is in ${log}")
    endif()
    file(TOUCH ${build_dir}/.complete)
    file(REMOVE ${log})
  endif()
  include(${imports})

  foreach(target llama ggml ggml-base ggml-cpu)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${travik_llama_${target}_file}"
      INTERFACE_LINK_LIBRARIES "${travik_llama_${target}_links}")
    # As SYSTEM headers, as they were when built in the tree: their warnings are not ours.
    if(travik_llama_${target}_includes)
      set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${travik_llama_${target}_includes}"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${travik_llama_${target}_includes}")
    endif()
    if(travik_llama_${target}_definitions)
      set_target_properties(${target} PROPERTIES
        INTERFACE_COMPILE_DEFINITIONS "${travik_llama_${target}_definitions}")
    endif()
  endforeach()
endfunction()
