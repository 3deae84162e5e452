# For -DCMAKE_PROJECT_INCLUDE=<this file>: adds the bench tools once the
# top-level CMakeLists.txt has been read, unless it added bench/ itself.
set(TOVRIN_BENCH_LISTS ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt)
function(tovrin_bench_add)
  if(NOT TARGET bench_apply)
    include(${TOVRIN_BENCH_LISTS})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovrin_bench_add)
