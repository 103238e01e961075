# The application context's build-time parts: the icon group carried by the executable.
set(KAVREL_ICON_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/icon_group.cpp)
add_custom_command(OUTPUT ${KAVREL_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico
          -DOUTPUT=${KAVREL_ICON_CPP} -DFUNCTION=kavrel::platform::embedded_icon_group
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
  COMMENT "Embedding the icon group")
target_sources(kavrel_host PRIVATE ${KAVREL_ICON_CPP})
