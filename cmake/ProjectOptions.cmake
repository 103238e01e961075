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

# Our copies of inline member functions stay ours. libstdc++'s inline templates (shared_ptr's
# reference count, for one) are also compiled into the libraries we link, and an executable's
# definition is exported whenever a library has the same symbol, so every library would call the
# program's copy. In the sanitizer build that copy checks the dynamic type of the objects it is
# handed, and JavaScriptCore's (built without type information) fail the check: the program
# ended a few seconds after a page's JS context was released. Hidden, each side keeps its own.
add_library(kavrel_visibility INTERFACE)
target_compile_options(kavrel_visibility INTERFACE -fvisibility-inlines-hidden)

add_library(kavrel_options INTERFACE)
target_link_libraries(kavrel_options INTERFACE kavrel_warnings kavrel_sanitizers kavrel_visibility)
