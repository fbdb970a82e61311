# Compiler warnings and sanitizers for the project's own targets.
function(tolsow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast
                                           -Wnon-virtual-dtor)
  # g++ 12 misreads Asio's coroutine frame allocator (mismatched new/delete, and at -O3 a
  # delete of a non-heap object): compiler false positives on awaitable frames.
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-free-nonheap-object)
  if(TOLSOW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Exact IEEE arithmetic is part of the tile grid's contract: refuse flags that relax it.
foreach(flags IN ITEMS CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELWITHDEBINFO)
  if("${${flags}}" MATCHES "fast-math|Ofast")
    message(FATAL_ERROR "${flags} relaxes floating-point semantics: ${${flags}}")
  endif()
endforeach()

if(TOLSOW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
