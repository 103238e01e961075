# The allow-list resolver, run at build time. It needs only the facility catalogue, the URL
# pattern parser and the resolver itself, so it does not wait for the whole shell library.
if(NOT TARGET shell_acl_resolve)
  set(_shell_dir ${CMAKE_CURRENT_LIST_DIR}/..)
  add_executable(shell_acl_resolve
    ${_shell_dir}/tools/acl_resolve.cpp
    ${_shell_dir}/src/acl_resolve.cpp
    ${_shell_dir}/src/acl.cpp
    ${_shell_dir}/src/facilities/catalogue.cpp
    ${_shell_dir}/src/facilities/url_pattern.cpp)
  target_include_directories(shell_acl_resolve PRIVATE ${_shell_dir}/include ${_shell_dir}/src)
  target_link_libraries(shell_acl_resolve PRIVATE nlohmann_json::nlohmann_json tl::expected kavrel_options)
endif()
