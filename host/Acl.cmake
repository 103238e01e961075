# The allow-list of shell facilities, resolved from capabilities/default.json when the program
# is built and compiled into the host as `const shell::Acl& kavrel_acl()` (kavrel_acl.hpp).
include(${PROJECT_SOURCE_DIR}/shell/tools/acl.cmake)

set(KAVREL_ACL_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/acl)
add_custom_command(
  OUTPUT ${KAVREL_ACL_DIR}/kavrel_acl.hpp ${KAVREL_ACL_DIR}/kavrel_acl.cpp
  COMMAND shell_acl_resolve ${CMAKE_CURRENT_SOURCE_DIR}/capabilities/default.json ${KAVREL_ACL_DIR} kavrel_acl
  DEPENDS shell_acl_resolve ${CMAKE_CURRENT_SOURCE_DIR}/capabilities/default.json
  COMMENT "Resolving the capability into the allow-list"
  VERBATIM)
add_library(kavrel_acl STATIC ${KAVREL_ACL_DIR}/kavrel_acl.cpp)
target_include_directories(kavrel_acl PUBLIC ${KAVREL_ACL_DIR})
target_link_libraries(kavrel_acl PUBLIC kavrel_shell)
target_link_libraries(kavrel_host PUBLIC kavrel_acl)
