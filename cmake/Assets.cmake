# shell_embed_assets(TARGET <library> DIR <folder> SYMBOL <function> [DEPENDS <files or targets>...])
#
# Packs every file under DIR into a static library that defines
#   const shell::AssetSet& <function>();
# over constant tables (brotli streams, a perfect hash, script hashes). The packer writes a
# dependency file naming every file and folder it read, so adding, removing or changing a file
# repacks; DEPENDS adds what produces the folder (for example a stamp of the page build).
function(shell_embed_assets)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;DIR;SYMBOL" "DEPENDS")
  if(NOT ARG_TARGET OR NOT ARG_DIR OR NOT ARG_SYMBOL)
    message(FATAL_ERROR "shell_embed_assets: TARGET, DIR and SYMBOL are required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.cpp)
  set(dep ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.d)
  add_custom_command(OUTPUT ${out}
    COMMAND asset_packer ${ARG_DIR} ${out} ${ARG_SYMBOL} --depfile ${dep}
    DEPENDS asset_packer ${ARG_DEPENDS}
    DEPFILE ${dep}
    COMMENT "Packing ${ARG_DIR} into ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${out})
  # Only data: built without our warning and sanitizer options (instrumenting megabytes of
  # constants would add start-up work), and without optimisation, which has nothing to do here.
  target_include_directories(${ARG_TARGET} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../shell/include)
  target_compile_options(${ARG_TARGET} PRIVATE -O0 -g0)
  target_link_libraries(${ARG_TARGET} INTERFACE kavrel_shell)
endfunction()
