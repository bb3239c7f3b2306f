# The splash screen's sources and the background image built into the program.
set(KESTROVA_SPLASH_JPEG ${CMAKE_SOURCE_DIR}/resources/splash_bg.jpg)
set(KESTROVA_SPLASH_JPEG_CPP ${CMAKE_CURRENT_BINARY_DIR}/splash_bg_jpeg.cpp)
add_custom_command(
  OUTPUT ${KESTROVA_SPLASH_JPEG_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KESTROVA_SPLASH_JPEG} -DOUTPUT=${KESTROVA_SPLASH_JPEG_CPP}
          -DSYMBOL=kSplashBackgroundJpeg -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${KESTROVA_SPLASH_JPEG} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding splash_bg.jpg"
  VERBATIM)

target_sources(kestrova_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/splash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splash_${KESTROVA_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splash_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splash_image.cpp
  ${KESTROVA_SPLASH_JPEG_CPP}
)
if(WIN32)
  target_sources(kestrova_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/splash_paint_windows.cpp)
  # The resource script pulls these in; a change to them must rebuild it.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/kestrova.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/resources/kestrova.ico;${CMAKE_SOURCE_DIR}/resources/kestrova.manifest")
endif()
