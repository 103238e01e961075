# Warnings and sanitizers live on INTERFACE targets that only our own targets link,
# so third-party code is never built with them.
add_library(kavrel_warnings INTERFACE)
target_compile_options(kavrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${KAVREL_WERROR}>:-Werror>)

add_library(kavrel_sanitizers INTERFACE)
if(KAVREL_SANITIZE)
  target_compile_options(kavrel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kavrel_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

add_library(kavrel_options INTERFACE)
target_link_libraries(kavrel_options INTERFACE kavrel_warnings kavrel_sanitizers)
